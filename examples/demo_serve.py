"""Serve a trained LoRA adapter with vLLM and answer prompts greedily.

    python examples/demo_serve.py REQUEST.json ANSWERS.json < PROMPTS.json

REQUEST.json holds {"model": base model's hub name or folder, "adapter": PEFT
adapter folder, "rank": the adapter's rank, "dtype": the dtype it was trained
in, "max_tokens": N}. The engine starts, then
reads the prompts from its standard input (a JSON list of lists of token ids),
so it can load while the adapter is still being trained; the adapter is read
with the prompts. ANSWERS.json receives the engine's completions, one text per
prompt, in order. The demo starts this in a process of its own, whose
environment selects vLLM's CPU runtime and keeps the engine in this process
(demo_answers.serving_env).
"""

from __future__ import annotations

import json
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any


def serve(request: dict) -> list[str]:
    """The engine's answers to the prompts read from standard input once it is up."""
    from vllm import LLM, SamplingParams
    from vllm.inputs import TokensPrompt
    from vllm.lora.request import LoRARequest

    engine = LLM(
        model=request["model"],
        dtype=request["dtype"],  # the dtype the adapter was trained in: greedy answers are the trainer's
        enable_lora=True,
        max_lora_rank=request["rank"],
        max_loras=1,
        max_model_len=1024,
        seed=0,
    )
    sampling = SamplingParams(temperature=0.0, max_tokens=request["max_tokens"])
    prompts = read_prompts()
    outputs = engine.generate(
        [TokensPrompt(prompt_token_ids=ids) for ids in prompts],
        sampling,
        lora_request=LoRARequest("demo", 1, request["adapter"]),
        use_tqdm=False,
    )
    return [output.outputs[0].text.strip() for output in outputs]


def read_prompts() -> Any:
    """The prompts the demo sends on standard input once training saved the adapter."""
    sent = sys.stdin.read()
    if not sent:  # the demo ended before training did
        raise SystemExit("no prompts: the demo stopped before it sent them")
    return json.loads(sent)


def main(argv: list[str], answer: Callable[[dict], list[str]] = serve) -> int:
    """REQUEST.json's answers, from `answer`, written to ANSWERS.json."""
    request_path, answers_path = map(Path, argv)
    answers = answer(json.loads(request_path.read_text()))
    answers_path.write_text(json.dumps(answers))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
