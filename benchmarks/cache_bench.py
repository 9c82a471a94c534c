"""The token sources against the tokenizer call, on the same prompts: the fast path, and the shared token
cache once every prompt is stored (its second epoch), both through the collator's torch_call.

- fast:  torch_call with the fast path / the tokenizer call on the batch's prompts
- cache: torch_call with a token cache that holds every prompt / the same call

Both include everything the source checks per batch (the fast path's guard, the cache's tokenizer
fingerprint, the file's identity and each row's checksum). `make bench` reports the first as its "batch"
ratio and the second as "cache". Run alone: `python -m benchmarks.cache_bench` from the repository root.
"""

from __future__ import annotations

import argparse
import importlib
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

from benchmarks.common import (
    CACHE,
    TARGET_HEADER,
    best_of,
    build_chatml_tokenizer,
    chat_rows,
    target_columns,
    write_recipe,
)

TARGETS = {"fast": ("<=", 1.05), "cache": ("<=", 1.0)}
BATCH = 32


def the_call(tokenizer: Any, prompts: list[str]) -> Callable[[], Any]:
    return lambda: tokenizer(
        prompts, return_tensors="pt", max_length=tokenizer.model_max_length, truncation=True, padding=True
    )


def cache_ratio(collator: Any, tokenizer: Any, items: list[Any], rounds: int, path: Path) -> float:
    """torch_call's time with a token cache that holds every prompt / the tokenizer call's."""
    from orvane_sdk.fast.train.collate.options import options_of
    from orvane_sdk.fast.train.token_cache import share_tokens

    before = options_of(collator)
    share_tokens(collator, path)
    try:
        collator.torch_call([dict(item) for item in items])  # stores every prompt
        cached, bare = best_of(
            rounds,
            lambda: collator.torch_call([dict(item) for item in items]),
            the_call(tokenizer, [item["prompt"] for item in items]),
        )
    finally:
        collator.collate_options = before
    return cached / bare


def source_ratios(collator: Any, tokenizer: Any, items: list[Any], rounds: int, path: Path) -> dict[str, float]:
    """torch_call's time with each token source / the tokenizer call's on the same prompts."""
    fast, bare = best_of(
        rounds,
        lambda: collator.torch_call([dict(item) for item in items]),
        the_call(tokenizer, [item["prompt"] for item in items]),
    )
    return {"fast": fast / bare, "cache": cache_ratio(collator, tokenizer, items, rounds, path)}


def bench_module(name: str, workdir: Path, make_tokenizer: Callable[[Path], Any], rounds: int) -> dict[str, float]:
    from datasets import Dataset, DatasetDict

    module = importlib.import_module(f"orvane_sdk.fast.train.{name}")
    tokenizer = make_tokenizer(workdir / name)
    rows = chat_rows(BATCH, turns=6)
    data = workdir / f"data-{name}"
    DatasetDict({"train": Dataset.from_list(rows), "test": Dataset.from_list(rows)}).save_to_disk(str(data))
    recipe = write_recipe(workdir / f"recipe-{name}")
    train, _, collator = module.load_dataset(str(data), tokenizer, str(recipe))
    items = [train[i] for i in range(BATCH)]
    return source_ratios(collator, tokenizer, items, rounds, workdir / f"tokens-{name}")


def main() -> None:
    from benchmarks.vocabulary import qwen_tokenizer

    vocabularies: dict[str, Callable[[Path], Any]] = {
        "tiny": build_chatml_tokenizer,
        "qwen": lambda workdir: qwen_tokenizer(CACHE),
    }
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--modules", nargs="+", default=["trainfeed", "trainfeed2"])
    parser.add_argument("--vocabularies", nargs="+", default=list(vocabularies), choices=list(vocabularies))
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()
    print(f"{'vocabulary':<11} {'module':<12} {'ratio':<14} {TARGET_HEADER}")
    with tempfile.TemporaryDirectory() as tmp:
        for vocabulary in args.vocabularies:
            for name in args.modules:
                workdir = Path(tmp) / vocabulary / name
                ratios = bench_module(name, workdir, vocabularies[vocabulary], args.rounds)
                for key, value in ratios.items():
                    print(f"{vocabulary:<11} {name:<12} {key:<14} {target_columns(value, TARGETS[key])}")


if __name__ == "__main__":
    main()
