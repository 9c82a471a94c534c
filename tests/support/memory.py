"""Memory for the tests that start engines or train: they take turns to claim it.

A turn is a lock shared by every process on the machine (test workers of this
run, of a run on the other line, of another clone). Its holder waits until the
memory it needs is available, starts what needs it, and gives the turn back once
that holds its memory (an engine has allocated its KV cache, a training run has
taken its first step), so that the next one sees what is left. A vLLM engine on
the CPU fails at start-up when the memory it asks for is not available, and the
machine has no swap: waiting is what a busy machine needs, not a retry.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

GIB = 1 << 30
# What each kind of start needs available, measured with some room: the processes'
# resident memory once they have started, the KV cache included.
ENGINE = 3 * GIB  # one vLLM engine on the CPU runtime: its caller, engine core and worker
TINY_TRAINING = 1 * GIB  # the demo's tiny models, a process each
SMOLLM2_TRAINING = 4 * GIB  # SmolLM2-135M with LoRA, and its greedy answers
# How long a turn waits for its memory before it fails: the machine is not
# merely busy but full.
PATIENCE_SECONDS = 20 * 60

LOCK = Path(tempfile.gettempdir()) / "orvane-sdk-tests" / "memory-turn.lock"


def available() -> int:
    """MemAvailable of /proc/meminfo, in bytes: what can be allocated without swapping."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        name, _, value = line.partition(":")
        if name == "MemAvailable":
            return int(value.split()[0]) * 1024
    raise RuntimeError("/proc/meminfo has no MemAvailable")


def wait_for(need: int, what: str) -> None:
    """Return once ``need`` bytes are available; TimeoutError after PATIENCE_SECONDS."""
    started = time.monotonic()
    told = False
    while (free := available()) < need:
        waited = time.monotonic() - started
        if waited > PATIENCE_SECONDS:
            raise TimeoutError(f"{what}: {need / GIB:.1f} GiB never became available in {waited:.0f} s")
        if not told:  # shown with the test's captured output
            print(f"{what}: waiting for {need / GIB:.1f} GiB, {free / GIB:.1f} GiB available", file=sys.stderr)
            told = True
        time.sleep(1)


@contextlib.contextmanager
def turn(need: int, what: str) -> Iterator[None]:
    """Hold the machine's turn with ``need`` bytes available; the block starts
    ``what`` and returns once it holds its memory."""
    LOCK.parent.mkdir(exist_ok=True)
    lock = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)  # nothing is read from it
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)  # released when it closes, or its process dies
        wait_for(need, what)
        yield
    finally:
        os.close(lock)
