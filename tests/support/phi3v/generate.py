"""Serves a checkpoint with vLLM's offline engine, in its default mode (the engine
core in a process of its own), and writes what it saw as JSON.

    python generate.py MODEL OUT [ADAPTER]

Greedy completions (with their prompt ids) of a text prompt and an image prompt,
without LoRA and, given an ADAPTER, with it; the class the engine serves, its
process, and the modules LoRA wraps. Run in the environment of the CPU runtime; the package is not imported here, so the
engine sees only what vLLM's plugins register.
"""

import json
import os
import sys

from prompts import IMAGE_PROMPT, TEXT_PROMPT, sample_image
from served import served_model
from vllm import LLM, SamplingParams
from vllm.lora.request import LoRARequest


def main(model: str, out: str, adapter: str | None = None) -> None:
    llm = LLM(
        model=model,
        trust_remote_code=True,
        dtype="float32",
        max_model_len=1024,
        max_num_seqs=4,
        # The tests' size (vLLM 0.12 on; 0.11 takes VLLM_CPU_KVCACHE_SPACE's whole GiB).
        kv_cache_memory_bytes=int(os.environ["ORVANE_TEST_KV_CACHE_BYTES"]),
        seed=0,
        limit_mm_per_prompt={"image": 1},
        enable_lora=adapter is not None,
        max_lora_rank=8,
        # With LoRA the CPU engine runs eagerly: the oracle without LoRA runs the same
        # kernels, and vLLM 0.32 does not spend its half-minute compiling the model.
        enforce_eager=True,
    )
    print("engine ready", flush=True)  # it holds its memory: the test's claim ends
    params = SamplingParams(temperature=0.0, max_tokens=8)
    prompts = {
        "text": {"prompt": TEXT_PROMPT},
        "image": {"prompt": IMAGE_PROMPT, "multi_modal_data": {"image": sample_image()}},
    }
    requests = {"base": None}
    if adapter is not None:
        requests["lora"] = LoRARequest("tiny-adapter", 1, adapter)
    outputs = {}
    for label, request in requests.items():
        for kind, prompt in prompts.items():
            (result,) = llm.generate([prompt], params, lora_request=request, use_tqdm=False)
            outputs[f"{label}/{kind}"] = {
                "prompt": list(result.prompt_token_ids),
                "completion": list(result.outputs[0].token_ids),
            }
    (engine,) = llm.apply_model(served_model)
    with open(out, "w") as file:
        json.dump({"outputs": outputs, "engine": engine, "caller_pid": os.getpid()}, file)


if __name__ == "__main__":
    main(*sys.argv[1:])
