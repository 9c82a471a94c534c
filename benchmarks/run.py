"""Benchmarks of the training-data modules.

First the ratio tables, for the tiny vocabulary built here and for the
realistic one (Qwen's 151k entries). Each piece of ours is timed against the
bare library work it cannot avoid on the same inputs, in one run, interleaved,
taking the best of several rounds:

- item:   `__getitem__` / (row fetch + preprocessor + chat template)
- batch:  `torch_call` / (the tokenizer call on the same prompts)
- cache:  `torch_call` with a token cache holding every prompt / the same
          call (cache_bench.py)
- labels: TRL's completion-only label construction / ours, on the same ids
          (on a TRL that has that collator: 0.20 removed it)
- turns:  the assistant-only mode's batch / the collator's own, on the same
          items, tokenization included (turns_bench.py)
- load:   `load_dataset` on 1,000,000 rows / on 1,000 rows (with the same
          ratio for the library's `load_from_disk` alone, which bounds it, and
          for load_dataset with the loading itself taken out)

Then the loader's rows, with the realistic vocabulary and realistic chats, ours
against the route a user would otherwise take, TRL's SFTTrainer preparation and
its collator (scale_report.py): the first batch of 100,000 rows, steady tokens/s
at 4 DataLoader workers (the default route and the token cache against the
pre-tokenized rows) and memory over a shuffled epoch.

Then the training steps (packing_bench.py): padding share per layout, the
token-budget steps' fill, SmolLM2 training steps per layout at one token budget
per step with their ratios to random padded steps, and the compute of batches
of 8 for a 7B shape.

With `--scale`, the loader's rows at full scale instead: time to first batch
(with one process too), steady tokens/s at 0, 2, 4 and 8 workers, the first
epoch, memory, and label building by torch thread count; last, the pre-flight
check against fetching and collating the same rows, its worker scaling and
memory (preflight_bench.py).

Prints the tables and writes benchmarks/results.json. Run: `make bench`, or
`python -m benchmarks.run` from the repository root (within 10 minutes on 15
cores; `--scale` makes it about 25, `--rows 100000 1000000` adds the million-row
first batch to that, `--no-loader` and `--no-packing` leave those parts out).
"""

from __future__ import annotations

import argparse
import importlib
import json
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

from datasets import Dataset, DatasetDict

from benchmarks.cache_bench import cache_ratio
from benchmarks.common import (
    CACHE,
    TARGET_HEADER,
    best_of,
    build_chatml_tokenizer,
    chat_rows,
    saved_chats,
    target_columns,
    write_recipe,
)
from benchmarks.labels import label_builders, prebuilt_ids
from benchmarks.packing_bench import run as packing_bench
from benchmarks.preflight_bench import main as preflight_bench
from benchmarks.routes import quiet_libraries
from benchmarks.scale_report import add_scale_arguments, scale_benchmarks
from benchmarks.turns_bench import turns_ratio
from benchmarks.vocabulary import qwen_tokenizer

BATCH = 32
TARGETS = {
    "item": ("<=", 1.03),
    "batch": ("<=", 1.05),
    "cache": ("<=", 1.0),
    "labels": (">=", 20.0),
    "turns": ("<=", 1.5),
    "load": ("<=", 1.5),
}
# Context rows, no target: the library's load_from_disk alone, and load_dataset
# without it (the loaded datasets handed back by a stand-in loader).
CONTEXT = ("load_from_disk", "load_own")


def saved_dataset(rows: int) -> Path:
    """A saved DatasetDict of short chats with `rows` training rows, cached across runs."""
    return saved_chats(f"chats-{rows}", rows, test_rows=min(rows, 1000), turns=1, max_shard_size="2GB")


# The tiny vocabulary built here (about 400 entries) and the realistic one (151k).
VOCABULARIES: dict[str, Callable[[Path], Any]] = {
    "tiny": build_chatml_tokenizer,
    "qwen": lambda workdir: qwen_tokenizer(CACHE),
}


def bench_module(name: str, rounds: int, workdir: Path, make_tokenizer: Callable[[Path], Any]) -> dict[str, float]:
    module = importlib.import_module(f"orvane_sdk.fast.train.{name}")
    tokenizer = make_tokenizer(workdir / name)
    recipe = write_recipe(workdir / f"recipe-{name}")
    rows = chat_rows(BATCH * 4, turns=6)
    data_path = workdir / f"data-{name}"
    DatasetDict({"train": Dataset.from_list(rows), "test": Dataset.from_list(rows)}).save_to_disk(str(data_path))
    train, _, collator = module.load_dataset(str(data_path), tokenizer, str(recipe))
    results: dict[str, float] = {}

    # item: ours against the row fetch, the preprocessor and the template alone.
    split, preprocess = train.data, train.preprocessor

    def bare_item(i: int) -> str:
        record = preprocess(split[i])
        if name == "trainfeed":
            messages = [{"role": m.role.value, "content": m.content} for m in record.messages]
        else:
            messages = record.get_messages()
        # The template call with the keywords the dataset must pass.
        return tokenizer.apply_chat_template(
            messages, tokenize=False, add_generation_prompt=False, enable_thinking=False
        )

    indices = range(BATCH)
    ours, bare = best_of(rounds, lambda: [train[i] for i in indices], lambda: [bare_item(i) for i in indices])
    results["item"] = ours / bare

    # batch: torch_call against the tokenizer call on the same prompts.
    items = [train[i] for i in indices]
    prompts = [item["prompt"] for item in items]

    def our_batch() -> Any:
        return collator.torch_call([dict(item) for item in items])

    def bare_batch() -> Any:
        return tokenizer(
            prompts, return_tensors="pt", max_length=tokenizer.model_max_length, truncation=True, padding=True
        )

    ours, bare = best_of(rounds, our_batch, bare_batch)
    results["batch"] = ours / bare
    results["cache"] = cache_ratio(collator, tokenizer, items, rounds, workdir / f"tokens-{name}")

    # labels: label construction alone, both given the same padded token ids.
    encoded = bare_batch()
    labels = label_ratio(module, collator, tokenizer, items, encoded, rounds * 3)
    if labels is not None:
        results["labels"] = labels
    results["turns"] = turns_ratio(collator, items, rounds * 3)

    # load: a million rows against a thousand.
    # The library's own load_from_disk is timed beside it: it bounds this ratio.
    from datasets import load_from_disk

    big, small = saved_dataset(1_000_000), saved_dataset(1_000)
    ours_big, ours_small, library_big, library_small = best_of(
        max(5, rounds // 2),
        lambda: module.load_dataset(str(big), tokenizer, str(recipe)),
        lambda: module.load_dataset(str(small), tokenizer, str(recipe)),
        lambda: load_from_disk(str(big)),
        lambda: load_from_disk(str(small)),
    )
    results["load"] = ours_big / ours_small
    results["load_from_disk"] = library_big / library_small
    # Our own share: load_dataset with the loaded datasets handed back by a stand-in loader.
    loaded = {str(big): load_from_disk(str(big)), str(small): load_from_disk(str(small))}
    real_loader = module.load_from_disk
    module.load_from_disk = loaded.__getitem__
    try:
        own_big, own_small = best_of(
            rounds * 5,
            lambda: module.load_dataset(str(big), tokenizer, str(recipe)),
            lambda: module.load_dataset(str(small), tokenizer, str(recipe)),
        )
    finally:
        module.load_from_disk = real_loader
    results["load_own"] = own_big / own_small
    return results


def label_ratio(module: Any, collator: Any, tokenizer: Any, items: list, encoded: Any, rounds: int) -> float | None:
    """TRL's label construction / ours on the same ids, tokenization excluded from both;
    None on a TRL that builds labels while preparing the dataset instead."""
    theirs, ours = label_builders(collator, tokenizer, items)
    if theirs is None:
        return None
    with prebuilt_ids(module, tokenizer, encoded["input_ids"]):
        their_time, our_time = best_of(rounds, theirs, ours)
    return their_time / our_time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--modules", nargs="+", default=["trainfeed", "trainfeed2"])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument(
        "--vocabularies",
        nargs="*",
        default=list(VOCABULARIES),
        choices=list(VOCABULARIES),
        help="of the ratio tables (none: no ratio tables)",
    )
    parser.add_argument("--output", type=Path, default=Path(__file__).with_name("results.json"))
    parser.add_argument("--no-packing", action="store_true", help="without the layouts' padding and training steps")
    add_scale_arguments(parser)
    args = parser.parse_args()
    quiet_libraries()

    ratios: dict[str, dict[str, dict[str, float]]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        for vocabulary in args.vocabularies:
            for name in args.modules:
                try:
                    results = bench_module(name, args.rounds, Path(tmp) / vocabulary, VOCABULARIES[vocabulary])
                except ModuleNotFoundError as error:
                    print(f"skipping {name}: {error}")
                    continue
                ratios.setdefault(vocabulary, {})[name] = results
        print_ratios(ratios)
        report = {"ratios": ratios} | scale_benchmarks(args, CACHE, Path(tmp))

    if args.scale and not args.steady_only:
        report["preflight"] = preflight_bench(["--modules", *args.modules])
    if not args.no_packing:
        report["packing"] = packing_bench()
    # The vision-language model's training steps come here, beside the text model's.
    args.output.write_text(json.dumps(report, indent=2) + "\n")
    print(f"wrote {args.output}")


def print_ratios(ratios: dict[str, dict[str, dict[str, float]]]) -> None:
    if not ratios:
        return
    print(f"{'vocabulary':<11} {'module':<12} {'ratio':<14} {TARGET_HEADER}")
    for vocabulary, modules in ratios.items():
        for name, results in modules.items():
            for key, value in results.items():
                target = None if key in CONTEXT else TARGETS[key]
                print(f"{vocabulary:<11} {name:<12} {key:<14} {target_columns(value, target)}")


if __name__ == "__main__":
    main()
