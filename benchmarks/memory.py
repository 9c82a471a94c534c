"""Memory of one route over a shuffled epoch, measured in a process of its own.

Every row of the split is fetched once in a random order, in batches of 32,
and the first `--collated` batches are also collated. Anonymous memory (the
process's own heap) and the resident set (anonymous plus the file pages it has
mapped, here the memory-mapped Arrow files) are sampled as it goes. Prints one
JSON object in MB.

Run by run.py: `python -m benchmarks.memory ours|peer --path DIR ...`; the peer's split
is the one the main process prepared, read from its cache files.
"""

from __future__ import annotations

import argparse
import importlib
import json
import tempfile
from pathlib import Path

import torch
from datasets import Dataset, concatenate_datasets

from benchmarks import routes
from benchmarks.vocabulary import qwen_tokenizer

FIELDS = {"RssAnon": "anon", "RssFile": "file", "VmRSS": "rss"}


def sample() -> dict[str, float]:
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in FIELDS:
                values[FIELDS[key]] = int(rest.split()[0]) / 1024
    return values


def prepared_split(files: list[str]) -> Dataset:
    """The peer's prepared split from its cache files: the rows' tables, and the
    indices mapping a filtering step left beside them (newer TRL has one)."""
    tables = [Dataset.from_file(name) for name in files]
    rows = concatenate_datasets([table for table in tables if table.column_names != ["indices"]])
    mappings = [table for table in tables if table.column_names == ["indices"]]
    if not mappings:
        return rows
    return rows.select(concatenate_datasets(mappings)["indices"])


def main(workdir: Path) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("route", choices=["ours", "peer"])
    parser.add_argument("--path", type=Path, required=True)
    parser.add_argument("--cache", type=Path, required=True)
    parser.add_argument("--recipe", type=Path, required=True)
    parser.add_argument("--module", default="trainfeed")
    parser.add_argument("--prepared", nargs="+", default=[], help="the peer's prepared split: its cache files")
    parser.add_argument("--collated", type=int, default=100)
    args = parser.parse_args()
    routes.quiet_libraries()

    tokenizer = qwen_tokenizer(args.cache)
    importlib.import_module(f"orvane_sdk.fast.train.{args.module}")
    importlib.import_module("trl")
    before = sample()
    if args.route == "ours":
        dataset, collate = routes.ours(args.module, args.path, tokenizer, args.recipe)
    else:
        peer = routes.Peer(tokenizer, workdir, tokenizer.model_max_length)
        dataset, collate = peer.kept_columns(prepared_split(args.prepared)), peer.trainer.data_collator
    loaded = sample()
    peak = dict(loaded)
    order = torch.randperm(len(dataset), generator=torch.Generator().manual_seed(routes.SEED)).tolist()
    for number, start in enumerate(range(0, len(order), routes.BATCH)):
        items = [dataset[i] for i in order[start : start + routes.BATCH]]
        if number < args.collated:
            collate(items)
        if number < args.collated or number % 50 == 0:
            peak = {key: max(value, peak[key]) for key, value in sample().items()}
    end = sample()
    print(json.dumps({"before_load": before, "after_load": loaded, "peak": peak, "end": end, "rows": len(order)}))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        main(Path(tmp))
