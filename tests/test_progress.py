"""The tests' own runner: a child is stopped when it stops making progress, not
after a fixed time, and heavy starts take turns."""

from __future__ import annotations

import itertools
import subprocess
import time
from pathlib import Path

import pytest

from tests.support import memory
from tests.support.helpers import run_python

# Each child runs for eight seconds, well past the three-second stall limit.
WORKING = {
    "printing": "import time\nfor _ in range(16):\n    print('.', flush=True)\n    time.sleep(0.5)",
    "computing silently": "import time\nend = time.monotonic() + 8\nwhile time.monotonic() < end:\n    pass",
}


@pytest.mark.parametrize("code", list(WORKING.values()), ids=list(WORKING))
def test_a_child_that_makes_progress_runs_past_the_stall_limit(code: str) -> None:
    started = time.monotonic()
    done = run_python("-c", code, timeout=3, this_package=False)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started >= 8


def test_a_silent_idle_child_and_what_it_started_are_stopped() -> None:
    """Its grandchild sleeps in the same session: both go."""
    code = (
        "import subprocess, sys, time\n"
        "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'])\n"
        "print(child.pid, flush=True)\n"
        "time.sleep(600)"
    )
    started = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as raised:
        run_python("-c", code, timeout=3, this_package=False)
    assert time.monotonic() - started < 60
    assert any("without new output or CPU time" in note for note in raised.value.__notes__)
    grandchild = Path("/proc", raised.value.stdout.split()[0])
    end = time.monotonic() + 30  # killed; reaped by init once its parent is gone
    while grandchild.exists() and time.monotonic() < end:
        time.sleep(0.1)
    assert not grandchild.exists()


# Whether the turn's lock (argv[1]) is held, before and after the child says it is ready.
TURN_CHECK = """
import fcntl, sys, time

def held():
    with open(sys.argv[1]) as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        return False

print("held" if held() else "free")
print("ready", flush=True)
end = time.monotonic() + 30
while held() and time.monotonic() < end:
    time.sleep(0.2)
print("held" if held() else "free")
"""


def test_a_turn_waits_for_its_memory_and_is_given_back_once_the_child_is_ready(monkeypatch, tmp_path, capfd) -> None:
    readings = itertools.chain([0, memory.GIB // 2], itertools.repeat(memory.GIB))
    monkeypatch.setattr(memory, "available", lambda: next(readings))
    monkeypatch.setattr(memory, "LOCK", tmp_path / "turn.lock")
    done = run_python("-c", TURN_CHECK, str(memory.LOCK), need=memory.GIB, ready="ready", this_package=False)
    assert done.stdout.split() == ["held", "ready", "free"], done.stderr
    assert "waiting for 1.0 GiB, 0.0 GiB available" in capfd.readouterr().err
