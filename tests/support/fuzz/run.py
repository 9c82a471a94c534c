"""Runs seeded fuzz batches in watched subprocesses and reports any that die.

    python -m tests.support.fuzz.run --calls 100000 [--seed S] [--jobs J] [--batch B]

A batch is one `python -m tests.support.fuzz.worker` process over a range of call indices.
A batch that ends by a signal, an abort or a sanitizer report is a fault: the
report names the seed and the call index (read from the batch's progress file),
replays that call alone in a fresh process, which prints its input, and shows
the tail of the batch's error output. A batch whose progress stops for
`--stall` seconds is stopped and reported the same way. Output of the processes
goes to files, never to this terminal, except in the report.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import IO

ROOT = Path(__file__).resolve().parents[3]
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "UndefinedBehaviorSanitizer")


@dataclass
class Batch:
    start: int
    count: int
    process: subprocess.Popen[bytes]
    progress: Path
    stdout: IO[bytes]
    stderr: IO[bytes]
    last_index: int = -1
    last_move: float = 0.0

    def index(self) -> int:
        try:
            (value,) = struct.unpack("<q", self.progress.read_bytes()[:8])
        except (OSError, struct.error):
            return -1
        return value


def worker_command(seed: int, *extra: str) -> list[str]:
    return [sys.executable, "-m", "tests.support.fuzz.worker", "--seed", str(seed), *extra]


def worker_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH", "")]))
    env.setdefault("PYTHONHASHSEED", "0")
    return env


def start(seed: int, first: int, count: int, folder: Path) -> Batch:
    progress = folder / f"progress-{first}"
    stdout = open(folder / f"out-{first}", "w+b")  # noqa: SIM115
    stderr = open(folder / f"err-{first}", "w+b")  # noqa: SIM115
    process = subprocess.Popen(
        worker_command(seed, "--start", str(first), "--count", str(count), "--progress", str(progress)),
        cwd=ROOT,
        env=worker_env(),
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=stderr,
    )
    return Batch(first, count, process, progress, stdout, stderr, last_move=time.monotonic())


def replay(seed: int, index: int, timeout: float) -> str:
    """Makes call `index` alone in a fresh process; returns what it printed and how it ended."""
    try:
        done = subprocess.run(
            worker_command(seed, "--replay", str(index)),
            cwd=ROOT,
            env=worker_env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired as expired:
        shown = (expired.stdout or b"").decode(errors="replace")
        return f"{shown}\nreplay: still running after {timeout:.0f} s"
    ending = describe_exit(done.returncode, done.stderr.decode(errors="replace"))
    return f"{done.stdout.decode(errors='replace').rstrip()}\nreplay alone: {ending}"


def describe_exit(code: int, stderr: str) -> str:
    if code < 0:
        return f"killed by signal {-code}"
    marks = [mark for mark in SANITIZER_MARKS if mark in stderr]
    if marks:
        return f"sanitizer report ({', '.join(marks)}), exit {code}"
    return f"exit {code}"


def failed(code: int, stderr: str) -> bool:
    return code != 0 or any(mark in stderr for mark in SANITIZER_MARKS)


def report(seed: int, batch: Batch, why: str, replay_timeout: float) -> str:
    batch.stderr.flush()
    batch.stderr.seek(0)
    stderr = batch.stderr.read().decode(errors="replace")
    index = batch.index()
    lines = [
        f"FAULT: seed {seed}, batch of calls {batch.start}..{batch.start + batch.count - 1}: {why}",
        f"  failing call index: {index}"
        if index >= 0
        else "  failing call index: unknown (died before the first call)",
        f"  replay: python -m tests.support.fuzz.worker --seed {seed} --replay {index}"
        "   (from the repository root, with PYTHONPATH set)",
    ]
    if index >= 0:
        lines.append(replay(seed, index, replay_timeout))
    tail = stderr[-4000:]
    lines.append("--- error output of the batch (tail) ---\n" + tail)
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=None, help="default: from the clock, printed")
    parser.add_argument("--jobs", type=int, default=max(1, min(16, (os.cpu_count() or 2) - 1)))
    parser.add_argument("--batch", type=int, default=0, help="calls per process (default: calls / jobs, at most 10000)")
    parser.add_argument("--stall", type=float, default=120.0, help="seconds without progress that count as a hang")
    options = parser.parse_args(argv)

    seed = options.seed if options.seed is not None else int(time.time()) % 1_000_000
    batch_size = options.batch or max(100, min(10_000, -(-options.calls // options.jobs)))
    pending = [(first, min(batch_size, options.calls - first)) for first in range(0, options.calls, batch_size)]
    print(
        f"fuzz: seed {seed}, {options.calls} calls, {len(pending)} batches of up to {batch_size}, "
        f"{options.jobs} at a time",
        flush=True,
    )
    started = time.monotonic()
    outcomes: Counter[str] = Counter()
    targets: set[str] = set()
    faults: list[str] = []
    made = 0
    with tempfile.TemporaryDirectory(prefix="orvane-fuzz-run-") as name:
        folder = Path(name)
        running: list[Batch] = []
        while pending or running:
            while pending and len(running) < options.jobs:
                first, count = pending.pop(0)
                running.append(start(seed, first, count, folder))
            time.sleep(0.2)
            for batch in list(running):
                code = batch.process.poll()
                now = time.monotonic()
                index = batch.index()
                if index != batch.last_index:
                    batch.last_index, batch.last_move = index, now
                if code is None:
                    if now - batch.last_move > options.stall:
                        batch.process.kill()
                        batch.process.wait()
                        faults.append(report(seed, batch, f"no progress for {options.stall:.0f} s", options.stall))
                        running.remove(batch)
                    continue
                running.remove(batch)
                batch.stderr.seek(0)
                stderr = batch.stderr.read().decode(errors="replace")
                if failed(code, stderr):
                    faults.append(report(seed, batch, describe_exit(code, stderr), options.stall))
                    continue
                batch.stdout.seek(0)
                summary = json.loads(batch.stdout.read().decode().strip().splitlines()[-1])
                made += summary["calls"]
                outcomes.update(summary["outcomes"])
                targets.update(summary["targets"])
    elapsed = time.monotonic() - started
    print(f"fuzz: {made} calls completed in {elapsed:.1f} s over {len(targets)} callables", flush=True)
    if outcomes:
        print("fuzz: outcomes: " + ", ".join(f"{name} {n}" for name, n in outcomes.most_common()), flush=True)
    for fault in faults:
        print(fault, flush=True)
    if faults:
        print(f"fuzz: {len(faults)} batch(es) failed (seed {seed})", flush=True)
        return 1
    print(f"fuzz: no crash (seed {seed})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
