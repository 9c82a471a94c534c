"""The realistic-vocabulary benchmarks against the peer's route, as tables.

- first batch: load_dataset and one batch / TRL's SFTTrainer preparation and one batch
- steady:      tokens/s at 0, 2, 4 and 8 DataLoader workers: ours with the tokenizer call alone, with the
               fast path and with the token cache (its first epoch and its second), and the pre-tokenized rows
- first epoch: load_dataset and one epoch at 4 workers / the peer's preparation and one epoch
- memory:      anonymous memory and resident set over a shuffled epoch, each route in its own process
- labels:      label construction at 1 torch thread and at torch's default number

Every figure is a median with its min-max range over interleaved rounds.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
from pathlib import Path
from typing import Any

from benchmarks import labels, realistic, routes, scale
from benchmarks.common import ROOT
from benchmarks.spread import Spread
from benchmarks.vocabulary import qwen_tokenizer

LOADER_ROWS = 100_000  # the loader rows' split without --scale


def add_scale_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("realistic vocabulary against the peer's route")
    group.add_argument(
        "--scale", action="store_true", help="run these: the 100k-row preparations, steady tokens/s, memory, pre-flight"
    )
    group.add_argument("--scale-module", default="trainfeed")
    group.add_argument("--scale-rounds", type=int, default=3)
    group.add_argument("--rows", type=int, nargs="+", default=[100_000], help="first-batch sizes (1000000 on request)")
    group.add_argument("--num-proc", type=int, nargs="+", default=[8, 1], help="the peer's dataset_num_proc values")
    group.add_argument("--workers", type=int, nargs="+", default=[0, 2, 4, 8])
    group.add_argument("--epoch-rows", type=int, default=20_000, help="rows of the first-epoch comparison")
    group.add_argument("--steady-only", action="store_true", help="only steady tokens/s and the first epoch")
    group.add_argument("--no-loader", action="store_true", help="without --scale: leave out the loader's rows")


def scale_benchmarks(args: argparse.Namespace, cache: Path, workdir: Path) -> dict[str, Any]:
    if not (args.scale or args.steady_only):
        return {} if args.no_loader else loader_benchmarks(args, cache, workdir)
    setup, report = set_up(args, cache, workdir)

    steady_path = realistic.saved_realistic_dataset(cache, min(args.rows))
    if args.steady_only:
        return as_json(steady_and_epoch(args, cache, setup, steady_path, report))
    report["first_batch"] = {}
    for rows in sorted(args.rows, reverse=True):  # the default size last: its cache files serve what follows
        path = realistic.saved_realistic_dataset(cache, rows)
        report["first_batch"][rows] = scale.first_batch(setup, path, args.scale_rounds, args.num_proc)
        if path != steady_path:
            routes.remove_cache_files(path)
    print_first_batch(report["first_batch"])

    steady_and_epoch(args, cache, setup, steady_path, report)

    report["memory_mb"] = memory(args, cache, setup.recipe, steady_path, setup.peer)
    print_memory(report["memory_mb"])
    routes.remove_cache_files(steady_path)

    report["label_building_us"] = label_building(setup, steady_path, args.scale_rounds * 10)
    print_spreads("label building, batch 32 x 2,000 (microseconds)", report["label_building_us"], 1)
    return as_json(report)


def set_up(args: argparse.Namespace, cache: Path, workdir: Path) -> tuple[scale.Setup, dict[str, Any]]:
    """Both routes over the realistic vocabulary, and the report that opens with their setting."""
    tokenizer = qwen_tokenizer(cache)
    peer = routes.Peer(tokenizer, workdir, tokenizer.model_max_length)
    setup = scale.Setup(args.scale_module, tokenizer, realistic.recipe(cache), peer)
    report: dict[str, Any] = {"setup": describe(setup, cache, args)}
    print_setup(report["setup"])
    return setup, report


def loader_benchmarks(args: argparse.Namespace, cache: Path, workdir: Path) -> dict[str, Any]:
    """The loader's headline rows at the scale of a few minutes (``make bench`` without ``--scale``): the
    first batch of 100,000 rows against the peer's preparation with 8 processes (one round), steady
    tokens/s at 4 workers of the default route and of the token cache against the pre-tokenized rows,
    and memory over a shuffled epoch."""
    setup, report = set_up(args, cache, workdir)
    path = realistic.saved_realistic_dataset(cache, LOADER_ROWS)
    report["first_batch"] = {LOADER_ROWS: scale.first_batch(setup, path, 1, [8])}
    print_first_batch(report["first_batch"])
    only = ("ours, fast path", "ours, token cache epoch 2", "peer")
    report["steady_tokens_per_second"] = scale.steady(setup, path, args.scale_rounds, [4], only)
    print_steady(report["steady_tokens_per_second"])
    report["memory_mb"] = memory(args, cache, setup.recipe, path, setup.peer)
    print_memory(report["memory_mb"])
    routes.remove_cache_files(path)
    return {"loader": as_json(report)}


def steady_and_epoch(
    args: argparse.Namespace, cache: Path, setup: scale.Setup, steady_path: Path, report: dict[str, Any]
) -> dict[str, Any]:
    report["steady_tokens_per_second"] = scale.steady(setup, steady_path, args.scale_rounds, args.workers)
    print_steady(report["steady_tokens_per_second"])
    epoch_path = realistic.saved_realistic_dataset(cache, args.epoch_rows)
    report["first_epoch_seconds"] = scale.first_epoch(setup, epoch_path, workers=4, num_proc=max(args.num_proc))
    if epoch_path != steady_path:
        routes.remove_cache_files(epoch_path)
    print_first_epoch(args.epoch_rows, report["first_epoch_seconds"])
    return report


def describe(setup: scale.Setup, cache: Path, args: argparse.Namespace) -> dict[str, Any]:
    rows = random.Random(0).sample(realistic.realistic_rows(2000, seed=7), 500)
    lengths = [
        len(setup.tokenizer.apply_chat_template(row["messages"], tokenize=True, return_dict=False)) for row in rows
    ]
    return {
        "vocabulary": len(setup.tokenizer),
        "tokens_per_chat": {"min": min(lengths), "median": statistics.median(lengths), "max": max(lengths)},
        "cpus": os.cpu_count(),
        "load_average": os.getloadavg(),
        "torch_threads": __import__("torch").get_num_threads(),
        "rows": args.rows,
    }


def memory(args: argparse.Namespace, cache: Path, recipe: Path, path: Path, peer: routes.Peer) -> dict[str, Any]:
    prepared_files = [entry["filename"] for entry in peer.prepared.cache_files]
    results = {}
    for route in ("ours", "peer"):
        command = [sys.executable, "-m", "benchmarks.memory", route, "--path", str(path), "--cache", str(cache)]
        command += ["--recipe", str(recipe), "--module", args.scale_module, "--prepared", *prepared_files]
        done = subprocess.run(command, check=True, capture_output=True, text=True, cwd=ROOT)
        results[route] = json.loads(done.stdout.strip().splitlines()[-1])
    return results


def label_building(setup: scale.Setup, path: Path, rounds: int) -> dict[str, Spread]:
    """32 rows of 2,000 realistic tokens, padded to that width where shorter."""
    train, collator = routes.ours(setup.module, path, setup.tokenizer, setup.recipe)
    items = [train[i] for i in range(routes.BATCH)]
    encoded = setup.tokenizer(
        [item["prompt"] for item in items], return_tensors="pt", padding="max_length", truncation=True, max_length=2000
    )
    module = __import__(f"orvane_sdk.fast.train.{setup.module}", fromlist=["_"])
    return labels.by_threads(module, collator, setup.tokenizer, items, encoded["input_ids"], rounds)


def as_json(value: Any) -> Any:
    if isinstance(value, Spread):
        return value.as_dict()
    if isinstance(value, dict):
        return {str(key): as_json(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [as_json(item) for item in value]
    return value


def print_setup(setup: dict[str, Any]) -> None:
    lengths = setup["tokens_per_chat"]
    print(
        f"\nrealistic vocabulary: {setup['vocabulary']:,} entries; chats of {lengths['min']}-{lengths['max']} tokens "
        f"(median {lengths['median']:.0f}); {setup['cpus']} CPUs, load average {setup['load_average'][0]:.1f}, "
        f"{setup['torch_threads']} torch threads"
    )


def print_spreads(title: str, spreads: dict[str, Spread], factor: float) -> None:
    print(f"\n{title}: median (min-max)")
    for name, spread in spreads.items():
        print(f"  {name:<40} {spread.scaled(factor).show()}")


def print_steady(spreads: dict[str, Spread]) -> None:
    print("\nsteady tokens/s, batch 32 (thousands): median (min-max)")
    for name, spread in spreads.items():
        peer = spreads[f"peer, {name.rpartition(', ')[2]}"]
        print(f"  {name:<40} {spread.scaled(1e-3).show():<28} {spread.median / peer.median:>8.2f}x the peer")


def print_first_epoch(rows: int, seconds: dict[str, float]) -> None:
    print(f"\nfirst epoch, {rows:,} rows, 4 workers, preparation included (seconds)")
    peer = next(value for name, value in seconds.items() if name.startswith("peer"))
    for name, value in seconds.items():
        print(f"  {name:<40} {value:>8.1f} {peer / value:>8.2f}x the peer's speed")


def print_first_batch(results: dict[int, dict[str, Any]]) -> None:
    for rows, result in results.items():
        spreads: dict[str, Spread] = result["seconds"]
        print(f"\ntime to first batch, {rows:,} rows (seconds): median (min-max)")
        ours = spreads["ours"].median
        for name, spread in sorted(spreads.items(), key=lambda entry: entry[0] != "ours"):
            print(f"  {name:<40} {spread.show(2):<28} {spread.median / ours:>8.0f}x ours")
        print(f"  the peer's cache files: {result['peer_cache_bytes'] / 1e9:.2f} GB")


KINDS = (("anon", "anonymous"), ("rss", "resident"), ("file", "of it mapped files"))


def print_memory(results: dict[str, Any]) -> None:
    print("\nmemory over a shuffled epoch, every row fetched, 100 batches collated (MB): after load -> peak")
    for route, result in results.items():
        loaded, peak = result["after_load"], result["peak"]
        shown = [
            f"{name} {loaded[key]:,.0f} -> {peak[key]:,.0f} (+{peak[key] - loaded[key]:,.0f})" for key, name in KINDS
        ]
        print(f"  {route:<6} {'   '.join(shown)}")
