"""Greedy answers to the test questions: from the model in training, and from
vLLM serving the adapter that training saved."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

EXAMPLES = Path(__file__).resolve().parent
MAX_NEW_TOKENS = 16
# What torchrun sets for its workers: the serving process is no rank of theirs.
LAUNCHER_VARIABLES = (
    "RANK", "LOCAL_RANK", "WORLD_SIZE", "LOCAL_WORLD_SIZE", "GROUP_RANK", "GROUP_WORLD_SIZE",
    "ROLE_RANK", "ROLE_NAME", "ROLE_WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT",
    "TORCHELASTIC_RESTART_COUNT", "TORCHELASTIC_MAX_RESTARTS", "TORCHELASTIC_RUN_ID",
    "TORCHELASTIC_USE_AGENT_STORE", "TORCHELASTIC_ERROR_FILE", "TORCH_NCCL_ASYNC_ERROR_HANDLING",
)  # fmt: skip


def greedy_answers(model: Any, tokenizer: Any, dataset: Any, collator: Any) -> list[dict]:
    """The prompt ids and the greedy answer of every sample of an
    evaluation-mode dataset, in index order.

    The collator writes each sample's index into label column 0. Batches are
    padded on the left, so every row's continuation starts at the batch width.
    """
    import torch
    from torch.utils.data import DataLoader

    answers = []
    model.eval()
    for batch in DataLoader(dataset, batch_size=64, collate_fn=collator):
        indices = batch.pop("labels")[:, 0].tolist()
        width = batch["input_ids"].shape[1]
        with torch.no_grad():
            out = model.generate(
                **batch,
                max_new_tokens=MAX_NEW_TOKENS,
                do_sample=False,
                eos_token_id=tokenizer.eos_token_id,
                pad_token_id=tokenizer.pad_token_id,
            )
        for row, idx in enumerate(indices):
            prompt = batch["input_ids"][row][batch["attention_mask"][row].bool()]
            continuation = out[row, width:]
            text = tokenizer.decode(continuation, skip_special_tokens=True).strip()
            ended = tokenizer.eos_token_id in continuation.tolist()
            answers.append({"idx": idx, "prompt_ids": prompt.tolist(), "text": text, "ended": ended})
    return sorted(answers, key=lambda answer: answer["idx"])


class Engine:
    """vLLM in a process of its own, started at once with ``env`` (see ``serving_env``): ``script``
    (demo_serve.py or demo_vision_serve.py) with ``request`` in ``work_dir/serve-request.json``,
    its log in ``work_dir/serve.log``.

    It loads the model while the demo trains; the adapter the request names is read when
    ``answers`` hands it the prompts, after training saved it.
    """

    def __init__(self, script: Path, request: dict[str, Any], work_dir: Path, env: dict[str, str]) -> None:
        self.work_dir = work_dir
        request_path, self.answers_path = work_dir / "serve-request.json", work_dir / "serve-answers.json"
        request_path.write_text(json.dumps(request))
        self.answers_path.unlink(missing_ok=True)
        with open(work_dir / "serve.log", "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, str(script), str(request_path), str(self.answers_path)],
                env=env,
                stdin=subprocess.PIPE,
                stdout=log,
                stderr=subprocess.STDOUT,
                text=True,
            )

    def answers(self, prompts: list[Any]) -> list[str]:
        """The engine's greedy answers to the prompts (as its script reads them); it exits after them."""
        assert self.process.stdin is not None
        try:
            self.process.stdin.write(json.dumps(prompts))
            self.process.stdin.close()
        except BrokenPipeError:  # it failed before it read them: its exit status and log tell why
            pass
        code = self.process.wait()
        if code != 0:
            tail = (self.work_dir / "serve.log").read_text()[-3000:]
            raise RuntimeError(f"the serving process failed ({code}):\n{tail}")
        return json.loads(self.answers_path.read_text())


def serving_env() -> dict[str, str]:
    """The environment of the serving process: this one's, without what
    torchrun set for its workers, with the settings of vLLM's CPU runtime
    (``make vllm-cpu``), the engine in the serving process itself. RuntimeError if
    the runtime is not built."""
    # The runtime's env file leaves vLLM's threads unpinned (by default it pins one
    # to each core, and on shared cores every step waits for the slowest).
    base = {k: v for k, v in os.environ.items() if k not in LAUNCHER_VARIABLES}
    env = runtime_helper().serving_env(base)
    # One interpreter, not three: an engine core and its worker in processes of their own would
    # each import vLLM and torch again (seconds, and more than a GiB beside training), and one of
    # them killed (the out-of-memory killer) would leave the serving process waiting on it. In
    # process, whatever ends the engine ends the process the demo waits on.
    env["VLLM_ENABLE_V1_MULTIPROCESSING"] = "0"
    return env


def runtime_helper() -> Any:
    """tests/support/vllm_cpu.py, which knows where the CPU runtime of vLLM is and what it holds."""
    helper = EXAMPLES.parent / "tests" / "support" / "vllm_cpu.py"
    spec = importlib.util.spec_from_file_location("vllm_cpu", helper)
    assert spec is not None and spec.loader is not None
    runtime = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(runtime)
    return runtime


def answer_rows(dataset: Any, before: list[dict], after: list[dict],
                served: list[str] | None) -> list[dict]:  # fmt: skip
    """One row per test question: the question, the reference and the answers
    before training, after it and from the engine, each marked exact or not."""
    rows = []
    for i, (then, now) in enumerate(zip(before, after, strict=True)):
        messages, _ = dataset.get_sample_by_index(now["idx"])
        question = [m for m in messages if m["role"] == "user"][-1]["content"]
        if not isinstance(question, str):  # image entries followed by the text
            question = " ".join(part.get("text", "(image)") for part in question)
        reference = messages[-1]["content"]
        row = {
            "idx": now["idx"],
            "question": question,
            "reference": reference,
            "before": then["text"],
            "after": now["text"],
            "before_exact": then["text"] == reference,
            "after_exact": now["text"] == reference,
            "after_ended": now["ended"],
        }
        if served is not None:
            row["served"] = served[i]
            row["served_exact"] = served[i] == reference
            row["served_agrees"] = served[i] == now["text"]
        rows.append(row)
    return rows
