"""What the benchmarks share: the environment, the cache, their inputs
built locally (a ChatML tokenizer, chats, saved chat datasets, a recipe), the
"best of" measurements and the rows of the target tables.

The package imports this module first (benchmarks/__init__.py), so the
environment is set before any library is loaded; the libraries themselves are
imported where they are used.
"""

from __future__ import annotations

import json
import os
import random
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from transformers import PreTrainedTokenizerFast

# Every dataset is built here; SmolLM2 is downloaded by name on first use (packing_bench.py).
os.environ.setdefault("HF_DATASETS_DISABLE_PROGRESS_BARS", "1")

# The repository root, from which the benchmarks run as modules (python -m benchmarks.run).
ROOT = Path(__file__).resolve().parents[1]
# Built inputs kept across runs: saved datasets and the realistic vocabulary.
CACHE = Path(os.environ.get("ORVANE_BENCH_CACHE", Path.home() / ".cache" / "orvane-sdk" / "bench"))

WORDS = (
    "the model reads a long answer about training data and tokens while the user asks for more detail on "
    "masking labels batches images prompts templates loss gradients optimisers schedules checkpoints "
    "evaluation metrics datasets shards memory speed accuracy alignment"
).split()

CHATML_TEMPLATE = (
    "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n"
    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
)

RECIPE = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in row["messages"]]
    return ModelChatInput(messages=messages, images=None)
"""


def sentence(rng: random.Random, words: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(words))


def chat_rows(count: int, turns: int, words_per_message: int = 70, seed: int = 0) -> list[dict[str, Any]]:
    """Chats alternating user and assistant turns; 6 turns of 70 words are about 512 tokens."""
    rng = random.Random(seed)
    roles = ["user", "assistant"]
    return [
        {"messages": [{"role": roles[t % 2], "content": sentence(rng, words_per_message)} for t in range(turns)]}
        for _ in range(count)
    ]


def saved_chats(
    name: str, rows: int, test_rows: int, turns: int, words_per_message: int = 70, max_shard_size: str | None = None
) -> Path:
    """A saved DatasetDict of `rows` training chats (repeating 1,000 distinct ones)
    and the first `test_rows` of them as its test split, cached across runs as CACHE/name."""
    from datasets import Dataset, DatasetDict

    path = CACHE / name
    if not (path / "dataset_dict.json").exists():
        base = chat_rows(1000, turns=turns, words_per_message=words_per_message)
        train = Dataset.from_dict({"messages": [base[i % len(base)]["messages"] for i in range(rows)]})
        DatasetDict({"train": train, "test": train.select(range(test_rows))}).save_to_disk(
            str(path), max_shard_size=max_shard_size
        )
    return path


def build_chatml_tokenizer(workdir: Path) -> PreTrainedTokenizerFast:
    """A ChatML tokenizer whose BPE model is trained on the benchmark's words
    (with the tests' offline tokenizer trainer)."""
    from transformers import PreTrainedTokenizerFast

    from tests.support.offline import train_tokenizer

    workdir.mkdir(parents=True, exist_ok=True)
    special = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    tokenizer = train_tokenizer([" ".join(WORDS)] * 10 + ["user assistant system"], special, vocab_size=400)
    return PreTrainedTokenizerFast(
        tokenizer_object=tokenizer,
        eos_token="<|im_end|>",
        pad_token="<|endoftext|>",
        model_max_length=1024,
        chat_template=CHATML_TEMPLATE,
    )


def write_recipe(directory: Path) -> Path:
    preprocessor = directory / "preprocessor"
    preprocessor.mkdir(parents=True, exist_ok=True)
    (preprocessor / "code.py").write_text(RECIPE)
    (preprocessor / "meta.json").write_text(json.dumps({"fn_name": "preprocess"}))
    return directory


def best_of(rounds: int, *timed: Callable[[], Any]) -> list[float]:
    """The best time of each callable over interleaved rounds."""
    best = [float("inf")] * len(timed)
    for _ in range(rounds):
        for i, run in enumerate(timed):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def fastest(runs: Sequence[dict[str, float]]) -> dict[str, float]:
    """Of measured runs, the fastest time with the largest peak memory seen."""
    return {"seconds": min(r["seconds"] for r in runs), "max_rss_kb": max(r["max_rss_kb"] for r in runs)}


TARGET_HEADER = f"{'measured':>9} {'target':>9}  met"


def target_columns(value: float, target: tuple[str, float] | None) -> str:
    """A ratio's measured, target and met columns; a context row (no target) shows dashes."""
    if target is None:
        return f"{value:>9.3f} {'-':>9}  -"
    op, bound = target
    met = value <= bound if op == "<=" else value >= bound
    return f"{value:>9.3f} {op + ' ' + str(bound):>9}  {'yes' if met else 'NO'}"
