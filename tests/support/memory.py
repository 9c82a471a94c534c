"""Memory for the tests that start engines or train: they claim it before they start.

A vLLM engine on the CPU fails at start-up when the memory it asks for is not
available, and the machine has no swap. So a test that starts one (or trains)
claims what it needs in a ledger that every process on the machine shares (the
test workers of this run, of a run on the other line, of another clone), and
waits until MemAvailable, less what the other claims have not allocated yet,
covers its need. The claim lasts until what it started holds its memory (an
engine has allocated its KV cache, a training run has taken a step); from then
on MemAvailable shows it. Several starts go side by side when the memory is
there, and take turns when it is not; a test that starts several processes
together claims their memory in one step (``claims``).
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import sys
import tempfile
import time
import uuid
from collections.abc import Iterator
from pathlib import Path

GIB = 1 << 30
# What each kind of start needs, from the peak of its processes' proportional
# set size, with some room.
ENGINE = 3 * GIB  # one vLLM engine on the CPU runtime: its caller, engine core and worker
TINY_TRAINING = 1 * GIB  # the demo's tiny models, a process each
SMOLLM2_TRAINING = 3 * GIB  # SmolLM2-135M with LoRA, and its greedy answers
# How long a claim waits for its memory before it fails: the machine is not
# merely busy but full.
PATIENCE_SECONDS = 20 * 60

LEDGER = Path(tempfile.gettempdir()) / "orvane-sdk-tests" / "memory-claims.json"


def available() -> int:
    """MemAvailable of /proc/meminfo, in bytes: what can be allocated without swapping."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        name, _, value = line.partition(":")
        if name == "MemAvailable":
            return int(value.split()[0]) * 1024
    raise RuntimeError("/proc/meminfo has no MemAvailable")


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process
        return True
    return True


def live_claims(ledger: int) -> list[tuple[int, int, str]]:
    """The claims (pid, bytes, token) of living processes in the ledger. Any
    process may write it: what is not a well-formed claim is left out."""
    os.lseek(ledger, 0, os.SEEK_SET)
    text = b""
    while chunk := os.read(ledger, 65536):
        text += chunk
    try:
        entries = json.loads(text or b"[]")
    except ValueError:
        return []
    claims = []
    for entry in entries if isinstance(entries, list) else []:
        if isinstance(entry, list) and len(entry) == 3:
            pid, need, token = entry
            if type(pid) is int and type(need) is int and pid > 0 and need > 0 and isinstance(token, str):
                claims.append((pid, need, token))
    return [entry for entry in claims if alive(entry[0])]


def write_claims(ledger: int, claims: list[tuple[int, int, str]]) -> None:
    os.ftruncate(ledger, 0)
    os.pwrite(ledger, json.dumps(claims).encode(), 0)


@contextlib.contextmanager
def locked_ledger() -> Iterator[int]:
    LEDGER.parent.mkdir(exist_ok=True)
    ledger = os.open(LEDGER, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        fcntl.flock(ledger, fcntl.LOCK_EX)
        yield ledger
    finally:
        os.close(ledger)  # releases the lock


@contextlib.contextmanager
def claim(need: int, what: str) -> Iterator[None]:
    """Wait until ``need`` bytes are free of other claims, then hold them: the
    block starts ``what`` and returns once it holds its memory. TimeoutError
    after PATIENCE_SECONDS of waiting."""
    with claims({what: need}, what)[what]:
        yield


def claims(needs: dict[str, int], what: str) -> dict[str, contextlib.ExitStack]:
    """Wait until all of ``needs`` (a name for each start -> bytes), which start
    ``what``, are free of other claims at once, then hold each: closing its stack
    gives it back. A test that starts several processes takes their memory in one
    step and never holds some claims while it waits for the rest (two tests doing
    that would each wait for what the other holds). TimeoutError after
    PATIENCE_SECONDS of waiting."""
    entries = {name: (os.getpid(), need, uuid.uuid4().hex) for name, need in needs.items()}
    total = sum(needs.values())
    started = time.monotonic()
    told = False
    while True:
        with locked_ledger() as ledger:
            held = live_claims(ledger)
            free = available() - sum(need for _, need, _ in held)
            if free >= total:
                write_claims(ledger, [*held, *entries.values()])
                break
        waited = time.monotonic() - started
        if waited > PATIENCE_SECONDS:
            raise TimeoutError(f"{what}: {total / GIB:.1f} GiB never became available in {waited:.0f} s")
        if not told:  # shown with the test's captured output
            print(f"{what}: waiting for {total / GIB:.1f} GiB, {free / GIB:.1f} GiB free", file=sys.stderr)
            told = True
        time.sleep(1)
    stacks = {}
    for name, (_, _, token) in entries.items():
        stacks[name] = contextlib.ExitStack()
        stacks[name].callback(release, token)
    return stacks


def release(token: str) -> None:
    """Give back the claim ``token`` names."""
    with locked_ledger() as ledger:
        write_claims(ledger, [entry for entry in live_claims(ledger) if entry[2] != token])
