"""Benchmark of the pre-flight check against fetching and collating the same rows.

- check:   the check / a DataLoader fetching and collating the same rows with
           the module's own collator (same batch size, no workers)
- scaling: speed-up of the check from 1 to 8 DataLoader workers, over 8
           (1.0 is linear), on half the rows, one round
- memory:  the check's peak resident memory on all rows / on a tenth of them
- loader_scaling (context, no target): the same speed-up of the bare loader,
           which bounds the check's on a machine shared with other work

Each run is a fresh process, so peak memory and start-up are its own; each
figure is the best of two rounds, interleaved. The tokenizer is Qwen's
151,643-token BPE vocabulary (vocabulary.py). Run alone:
`python -m benchmarks.preflight_bench`; `make bench` runs it last.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

from benchmarks.common import CACHE, ROOT, TARGET_HEADER, fastest, saved_chats, target_columns, write_recipe
from benchmarks.vocabulary import qwen_tokenizer

ROWS = 100_000
BATCH = 8
TARGETS = {"check": ("<=", 1.2), "scaling": (">=", 0.7), "memory": ("<=", 1.1)}


def dataset_dir(rows: int) -> Path:
    """Two-turn chats of about 180 tokens each, cached across runs."""
    return saved_chats(f"preflight-chats-{rows}", rows, test_rows=100, turns=2, words_per_message=60)


def run_once(kind: str, module: str, rows: int, workers: int) -> dict[str, float]:
    """One timed pass in this process: the check, or the loader it is measured against."""
    dataset, recipe = dataset_dir(ROWS), write_recipe(CACHE / "preflight-recipe")
    tokenizer = qwen_tokenizer(CACHE)
    start = time.perf_counter()
    if kind == "check":
        from orvane_sdk.fast.train.preflight import check

        report = check(dataset, tokenizer, recipe, module=module, batch_size=BATCH, workers=workers, limit=rows)
        assert report.splits[0].tally.rows == rows, "the check saw fewer rows than asked"
    else:
        import importlib

        from torch.utils.data import DataLoader, Subset

        feed = importlib.import_module(f"orvane_sdk.fast.train.{module}")
        train, _, collator = feed.load_dataset(str(dataset), tokenizer, str(recipe))
        loader = DataLoader(Subset(train, range(rows)), batch_size=BATCH, collate_fn=collator, num_workers=workers)
        for _ in loader:
            pass
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "max_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}


def measured(kind: str, module: str, rows: int, workers: int) -> dict[str, float]:
    command = [
        sys.executable,
        "-m",
        "benchmarks.preflight_bench",
        "--run",
        kind,
        "--module",
        module,
        "--rows",
        str(rows),
        "--workers",
        str(workers),
    ]
    env = {**os.environ, "TOKENIZERS_PARALLELISM": "false", "OMP_NUM_THREADS": "1"}
    done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=ROOT, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def best(kind: str, module: str, rows: int, workers: int, rounds: int) -> dict[str, float]:
    """The fastest of `rounds` runs, with the largest peak memory seen."""
    return fastest([measured(kind, module, rows, workers) for _ in range(rounds)])


def bench(module: str, rows: int, rounds: int) -> dict[str, float]:
    qwen_tokenizer(CACHE), dataset_dir(ROWS)
    # Interleaved rounds, so a busy spell on the shared machine hits both sides.
    pairs = [(measured("loader", module, rows, 0), measured("check", module, rows, 0)) for _ in range(rounds)]
    loader = fastest([pair[0] for pair in pairs])["seconds"]
    checked_run = fastest([pair[1] for pair in pairs])
    checked, checked_rss = checked_run["seconds"], checked_run["max_rss_kb"]
    tenth = best("check", module, rows // 10, 0, rounds)
    # Scaling over half the rows, one round each, keeps `make bench` within its ten minutes.
    half = rows // 2
    one, eight = measured("check", module, half, 1), measured("check", module, half, 8)
    loader_one, loader_eight = measured("loader", module, half, 1), measured("loader", module, half, 8)
    return {
        "check": checked / loader,
        "scaling": one["seconds"] / eight["seconds"] / 8,
        "memory": checked_rss / tenth["max_rss_kb"],
        # Context: the bare loader's own scaling on this machine bounds the check's.
        "loader_scaling": loader_one["seconds"] / loader_eight["seconds"] / 8,
        "check_seconds": checked,
        "loader_seconds": loader,
    }


def main(argv: list[str] | None = None) -> dict[str, dict[str, float]]:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--modules", nargs="+", default=["trainfeed", "trainfeed2"])
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--run", choices=("check", "loader"), help=argparse.SUPPRESS)
    parser.add_argument("--module", default="trainfeed", help=argparse.SUPPRESS)
    parser.add_argument("--workers", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.run:
        print(json.dumps(run_once(args.run, args.module, args.rows, args.workers)))
        return {}
    results = {name: bench(name, args.rows, args.rounds) for name in args.modules}
    print_table(results)
    return results


def print_table(results: dict[str, dict[str, Any]]) -> None:
    print(f"{'module':<12} {'preflight':<14} {TARGET_HEADER}")
    for name, ratios in results.items():
        for key, target in TARGETS.items():
            print(f"{name:<12} {key:<14} {target_columns(ratios[key], target)}")
        print(f"{name:<12} {'loader_scaling':<14} {target_columns(ratios['loader_scaling'], None)}")
        seconds = f"{ratios['check_seconds']:.1f} s against {ratios['loader_seconds']:.1f} s"
        print(f"{name:<12} {'seconds':<14} {seconds}")


if __name__ == "__main__":
    main()
