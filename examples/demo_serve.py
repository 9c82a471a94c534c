"""Serve a trained LoRA adapter with vLLM and answer prompts greedily.

    python examples/demo_serve.py REQUEST.json ANSWERS.json < PROMPTS.json

REQUEST.json holds {"model": base model's hub name or folder, "adapter": PEFT
adapter folder, "rank": the adapter's rank, "dtype": the dtype it was trained
in, "max_tokens": N}. The engine starts, then
reads the prompts from its standard input (a JSON list of lists of token ids),
so it can load while the adapter is still being trained; the adapter is read
with the prompts. ANSWERS.json receives the engine's completions, one text per
prompt, in order. The demo starts this in a process of its own, whose
environment selects vLLM's CPU runtime.
"""

from __future__ import annotations

import json
import os
import signal
import sys
import threading
from collections.abc import Callable
from pathlib import Path

# vLLM names its engine core and workers "VLLM::EngineCore" and "VLLM::Worker" (the kernel keeps 15
# characters of a process's name).
ENGINE_PROCESS_PREFIX = "VLLM::"
# The exit status of a serving process whose engine ended under it.
ENGINE_ENDED = 3
# How long the answers may take to come in after a process of the engine ended: the engine shuts
# down when its object goes, as the answering function returns them.
SHUTDOWN_SECONDS = 10.0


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
    sent = sys.stdin.read()
    if not sent:  # the demo ended before training did
        raise SystemExit("no prompts: the demo stopped before it sent them")
    prompts = json.loads(sent)
    outputs = engine.generate(
        [TokensPrompt(prompt_token_ids=ids) for ids in prompts],
        sampling,
        lora_request=LoRARequest("demo", 1, request["adapter"]),
        use_tqdm=False,
    )
    return [output.outputs[0].text.strip() for output in outputs]


def descendants(root: int) -> dict[int, tuple[str, str]]:
    """pid -> (name, state) of every process below `root`, read from /proc."""
    children: dict[int, list[int]] = {}
    found: dict[int, tuple[str, str]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:  # ended while read
            continue
        # "pid (name) state ppid ...": the name may hold spaces and parentheses.
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        state, ppid = stat[stat.rindex(")") + 2 :].split()[:2]
        children.setdefault(int(ppid), []).append(int(entry.name))
        found[int(entry.name)] = (name, state)
    below: dict[int, tuple[str, str]] = {}
    waiting = list(children.get(root, []))
    while waiting:
        pid = waiting.pop()
        below[pid] = found[pid]
        waiting.extend(children.get(pid, []))
    return below


def watch_engine(answered: threading.Event, poll_seconds: float = 1.0) -> None:
    """Ends this process when a process of the engine ends and the answers are not in within
    SHUTDOWN_SECONDS.

    A killed engine core or worker (the out-of-memory killer, a signal) can leave the engine's
    client waiting for ever; this says which process ended, stops the rest and exits with
    ENGINE_ENDED, so that the demo reports the failure instead of hanging."""

    def engine_processes() -> dict[int, tuple[str, str]]:
        return {
            pid: seen for pid, seen in descendants(os.getpid()).items() if seen[0].startswith(ENGINE_PROCESS_PREFIX)
        }

    def loop() -> None:
        running: dict[int, str] = {}
        while not answered.wait(poll_seconds):
            now = engine_processes()
            ended = [(pid, name) for pid, name in running.items() if pid not in now or now[pid][1] in "ZX"]
            if ended and not answered.wait(SHUTDOWN_SECONDS):
                pid, name = ended[0]
                print(
                    f"the engine's process {name} (pid {pid}) ended while serving; stopping the engine. "
                    "If the machine ran out of memory (see `dmesg`), free some or lower the engine's "
                    "KV cache (VLLM_CPU_KVCACHE_SPACE) and run the demo again.",
                    file=sys.stderr,
                    flush=True,
                )
                for other in now:
                    try:
                        os.kill(other, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                os._exit(ENGINE_ENDED)
            running.update({pid: name for pid, (name, state) in now.items() if state not in "ZX"})

    threading.Thread(target=loop, name="engine-watch", daemon=True).start()


def main(argv: list[str], answer: Callable[[dict], list[str]] = serve) -> int:
    """REQUEST.json's answers, from `answer`, written to ANSWERS.json; exits with ENGINE_ENDED if a
    process of the engine ends before they are in."""
    request_path, answers_path = map(Path, argv)
    answered = threading.Event()
    watch_engine(answered)
    answers = answer(json.loads(request_path.read_text()))
    answered.set()  # from here on the engine's processes end with it
    answers_path.write_text(json.dumps(answers))
    return 0


if __name__ == "__main__":  # the engine core is a spawned process that imports this file
    sys.exit(main(sys.argv[1:]))
