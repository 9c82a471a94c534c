"""Serve a vision-language model's LoRA adapter with vLLM and answer picture questions greedily.

    python examples/demo_vision_serve.py REQUEST.json ANSWERS.json < QUESTIONS.json

REQUEST.json holds {"model": the base model's hub name or folder, "adapter": the PEFT adapter
folder, "rank": its rank, "tower_connector_lora": whether the adapter trains the vision tower and
the connector too, "processor": the processor settings training used (vLLM's mm_processor_kwargs),
"max_tokens": N, "kv_cache_bytes": the KV cache's size (vLLM 0.12 and later; else the runtime's
VLLM_CPU_KVCACHE_SPACE)}. The engine starts, then reads the questions from its standard input,
[{"prompt": the chat rendered with its generation prompt, "image": a picture file}, ...], so it
loads while the adapter is trained; the adapter is read with the questions. ANSWERS.json receives
the engine's completions, one text per question, in order. The vision demo runs this in a process
of its own, whose environment selects vLLM's CPU runtime (tools/vllm-cpu/run).
"""

from __future__ import annotations

import sys
from typing import Any


def engine_options(request: dict[str, Any]) -> dict[str, Any]:
    """What makes the engine see what training saw: the adapter's modules and the processor's settings."""
    options: dict[str, Any] = {
        "model": request["model"],
        "dtype": "float32",  # the dtype the adapter was trained in
        "enable_lora": True,
        "max_lora_rank": request["rank"],
        "max_loras": 1,
        # A question with its picture is under 100 tokens: short sequences, few at a time, keep the
        # engine's buffers (and the vision tower's batch of pictures) small.
        "max_model_len": 512,
        "max_num_seqs": 4,
        "max_num_batched_tokens": 512,
        "limit_mm_per_prompt": {"image": 1},
        "mm_processor_kwargs": request["processor"],
        "seed": 0,
    }
    if "kv_cache_bytes" in request:
        options["kv_cache_memory_bytes"] = request["kv_cache_bytes"]
    if request["tower_connector_lora"]:  # without it vLLM drops those LoRA weights, with a line for each
        options["enable_tower_connector_lora"] = True
    return options


def serve(request: dict[str, Any]) -> list[str]:
    """The engine's greedy answers to the request's questions."""
    import demo_serve
    from PIL import Image
    from vllm import LLM, SamplingParams
    from vllm.lora.request import LoRARequest

    engine = LLM(**engine_options(request))
    sampling = SamplingParams(temperature=0.0, max_tokens=request["max_tokens"])
    prompts = []
    for question in demo_serve.read_prompts():
        with Image.open(question["image"]) as image:
            prompts.append({"prompt": question["prompt"], "multi_modal_data": {"image": image.convert("RGB")}})
    outputs = engine.generate(
        prompts, sampling, lora_request=LoRARequest("demo", 1, request["adapter"]), use_tqdm=False
    )
    return [output.outputs[0].text.strip() for output in outputs]


if __name__ == "__main__":
    import demo_serve

    sys.exit(demo_serve.main(sys.argv[1:], serve))
