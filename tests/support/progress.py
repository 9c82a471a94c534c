"""Processes the tests start, stopped when they stop making progress.

A child started with ``start_new_session=True`` leads a session that holds it and
everything it starts (engine cores, workers, compilers). It makes progress while
it writes new output or the session burns CPU time: at least a tenth of a core
over a sample. On a busy machine a child gets a small share of the cores and
still makes progress; one that hangs on a lock, a pipe or a peer that went away
makes none, and is stopped after ``stall`` seconds of that, however long it ran.
"""

from __future__ import annotations

import os
import signal
import subprocess
import threading
import time
from collections.abc import Callable, Sequence
from pathlib import Path

# How often the session's CPU time is read (more often for a short stall limit).
SAMPLE_SECONDS = 5.0
# The share of one core a session must use over a sample to count as working.
MIN_CORE_SHARE = 0.1
TICKS = os.sysconf("SC_CLK_TCK")


def session_cpu_seconds(session: int) -> float:
    """CPU time of the processes in ``session``, with that of their reaped children."""
    ticks = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = Path(entry.path, "stat").read_text()
        except OSError:  # gone meanwhile
            continue
        # After the command's name in parentheses: state, ppid, pgrp, session, ...
        fields = stat.rpartition(")")[2].split()
        if int(fields[3]) == session:
            ticks += sum(int(value) for value in fields[11:15])  # utime stime cutime cstime
    return ticks / TICKS


class Progress:
    """When a session last made progress."""

    def __init__(self, session: int, stall: float) -> None:
        self.session = session
        self.stall = stall
        self.sample = min(SAMPLE_SECONDS, stall / 3)
        self.output = -1
        self.sampled_at = time.monotonic()
        self.cpu = session_cpu_seconds(session)
        self.progressed_at = self.sampled_at

    def stalled(self, output: int) -> bool:
        """Whether the session has made no progress for ``stall`` seconds;
        ``output`` is how much it has written so far."""
        now = time.monotonic()
        if output != self.output:
            self.output, self.progressed_at = output, now
        if now - self.sampled_at >= self.sample:
            cpu = session_cpu_seconds(self.session)
            if cpu - self.cpu >= MIN_CORE_SHARE * (now - self.sampled_at):
                self.progressed_at = now
            self.cpu, self.sampled_at = cpu, now
        return now - self.progressed_at > self.stall


def stop(process: subprocess.Popen[bytes]) -> None:
    """Kill what is left of the session ``process`` leads (it, or what it left
    behind) and reap it. The session's id stays reserved while a member lives."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def watch(
    process: subprocess.Popen[bytes],
    stall: float,
    output: Callable[[], int],
    until: Callable[[], bool] = lambda: False,
) -> None:
    """Return once ``process`` (a session leader) has exited or ``until()`` holds.
    When it goes ``stall`` seconds without progress, its session is killed and
    TimeoutExpired is raised."""
    progress = Progress(process.pid, stall)
    while process.poll() is None and not until():
        if progress.stalled(output()):
            stop(process)
            error = subprocess.TimeoutExpired(process.args, stall)
            error.add_note(f"stopped after {stall:.0f} s without new output or CPU time: it hung")
            raise error
        time.sleep(0.5)


def watch_each(
    processes: dict[str, subprocess.Popen[bytes]],
    stall: float,
    output: dict[str, Callable[[], int]],
    ready: dict[str, Callable[[], bool]],
    on_ready: Callable[[str], None],
) -> None:
    """``watch`` for several processes at once: ``on_ready(name)`` once each
    has exited or its ``ready[name]()`` holds; TimeoutExpired for the first
    that goes ``stall`` seconds without progress (its session killed)."""
    progress = {name: Progress(process.pid, stall) for name, process in processes.items()}
    while progress:
        for name in list(progress):
            if processes[name].poll() is not None or ready[name]():
                del progress[name]
                on_ready(name)
            elif progress[name].stalled(output[name]()):
                stop(processes[name])
                error = subprocess.TimeoutExpired(processes[name].args, stall)
                error.add_note(f"{name}: stopped after {stall:.0f} s without new output or CPU time: it hung")
                raise error
        time.sleep(0.5)


def log_size(path: Path) -> Callable[[], int]:
    """How much a process has written to its log ``path``, for ``watch``."""
    return lambda: path.stat().st_size if path.exists() else 0


def run(
    argv: Sequence[str],
    env: dict[str, str],
    stall: float,
    ready: str | None = None,
    on_ready: Callable[[], None] = lambda: None,
) -> subprocess.CompletedProcess[str]:
    """``subprocess.run(argv, capture_output=True, text=True)`` in a session of
    its own, stopped once it goes ``stall`` seconds without progress.
    ``on_ready`` is called once ``ready`` appears in its output (or at its end)."""
    process = subprocess.Popen(
        list(argv), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True,
    )  # fmt: skip
    chunks: dict[int, list[bytes]] = {1: [], 2: []}
    written = [0]

    def drain(stream: int, pipe: int) -> None:
        while chunk := os.read(pipe, 65536):
            chunks[stream].append(chunk)
            written[0] += len(chunk)

    assert process.stdout is not None and process.stderr is not None
    readers = [
        threading.Thread(target=drain, args=(stream, pipe.fileno()), daemon=True)
        for stream, pipe in ((1, process.stdout), (2, process.stderr))
    ]
    for reader in readers:
        reader.start()

    def text(stream: int) -> str:
        return b"".join(chunks[stream]).decode(errors="replace")

    try:
        if ready is not None:
            watch(process, stall, lambda: written[0], lambda: ready in text(1) + text(2))
            on_ready()  # or at its end, where `ready` never appeared
        watch(process, stall, lambda: written[0])
        if ready is None:
            on_ready()  # at its end
    except subprocess.TimeoutExpired as error:
        stop(process)
        for reader in readers:
            reader.join()
        error.stdout, error.stderr = text(1), text(2)
        raise
    finally:
        stop(process)
        for reader in readers:
            reader.join()
        process.stdout.close()
        process.stderr.close()
    return subprocess.CompletedProcess(process.args, process.returncode, text(1), text(2))
