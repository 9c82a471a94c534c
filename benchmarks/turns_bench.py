"""The assistant-only mode's batch against the collator's own, on the same items.

Both take the real road, tokenization included: the mode finds each assistant
turn where the chat template rendered it and carries it to tokens by the
batch's own offsets, so what it adds is that location and the labels written
in C++. (On a road without offsets, the token cache or prebuilt ids, the mode
tokenizes the prompts once more for them.)
Run alone: `python -m benchmarks.turns_bench` from the repository root.
"""

from __future__ import annotations

import argparse
import importlib
import tempfile
from pathlib import Path
from typing import Any

from benchmarks.common import TARGET_HEADER, best_of, build_chatml_tokenizer, chat_rows, target_columns, write_recipe

TARGET = ("<=", 1.5)
BATCH = 32


def turns_ratio(collator: Any, items: list[Any], rounds: int) -> float:
    """Time of the mode's torch_call / the collator's, on the same items."""
    from orvane_sdk.fast.train.turns import assistant_only

    wrapped = assistant_only(collator)
    ours, today = best_of(
        rounds,
        lambda: wrapped.torch_call([dict(item) for item in items]),
        lambda: collator.torch_call([dict(item) for item in items]),
    )
    return ours / today


def bench_module(name: str, workdir: Path, rounds: int) -> float:
    from datasets import Dataset, DatasetDict

    module = importlib.import_module(f"orvane_sdk.fast.train.{name}")
    tokenizer = build_chatml_tokenizer(workdir / name)
    rows = chat_rows(BATCH, turns=6)
    data = workdir / f"data-{name}"
    DatasetDict({"train": Dataset.from_list(rows), "test": Dataset.from_list(rows)}).save_to_disk(str(data))
    train, _, collator = module.load_dataset(str(data), tokenizer, str(write_recipe(workdir / f"recipe-{name}")))
    return turns_ratio(collator, [train[i] for i in range(BATCH)], rounds)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--modules", nargs="+", default=["trainfeed", "trainfeed2"])
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    print(f"{'module':<12} {'ratio':<14} {TARGET_HEADER}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.modules:
            ratio = bench_module(name, Path(tmp), args.rounds)
            print(f"{name:<12} {'turns':<14} {target_columns(ratio, TARGET)}")


if __name__ == "__main__":
    main()
