"""The tests' own runner: a child is stopped when it stops making progress, not
after a fixed time, and heavy starts take turns."""

from __future__ import annotations

import itertools
import json
import os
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


# The claims in the ledger (argv[1]) before and after the child says it is ready.
CLAIM_CHECK = """
import json, sys, time

def claims():
    return len(json.loads(open(sys.argv[1]).read() or "[]"))

print(claims())
print("ready", flush=True)
end = time.monotonic() + 30
while claims() and time.monotonic() < end:
    time.sleep(0.2)
print(claims())
"""


def test_a_claim_waits_for_its_memory_and_ends_once_the_child_is_ready(monkeypatch, tmp_path, capfd) -> None:
    readings = itertools.chain([0, memory.GIB // 2], itertools.repeat(memory.GIB))
    monkeypatch.setattr(memory, "available", lambda: next(readings))
    monkeypatch.setattr(memory, "LEDGER", tmp_path / "claims.json")
    done = run_python("-c", CLAIM_CHECK, str(memory.LEDGER), need=memory.GIB, ready="ready", this_package=False)
    assert done.stdout.split() == ["1", "ready", "0"], done.stderr
    assert "waiting for 1.0 GiB, 0.0 GiB free" in capfd.readouterr().err


# The claims in the ledger (argv[1]) as the child starts and just before it ends.
CLAIM_HELD = """
import json, sys, time

def claims():
    return len(json.loads(open(sys.argv[1]).read() or "[]"))

print(claims(), flush=True)
time.sleep(1)
print(claims())
"""


def test_a_claim_without_a_ready_line_lasts_until_the_child_ends(monkeypatch, tmp_path) -> None:
    monkeypatch.setattr(memory, "available", lambda: memory.GIB)
    monkeypatch.setattr(memory, "LEDGER", tmp_path / "claims.json")
    done = run_python("-c", CLAIM_HELD, str(memory.LEDGER), need=memory.GIB, this_package=False)
    assert done.stdout.split() == ["1", "1"], done.stderr
    assert json.loads(memory.LEDGER.read_text()) == []


def test_claims_of_other_processes_count_until_they_end(monkeypatch, tmp_path) -> None:
    """A living process's claim is subtracted from what is available; a dead
    one's and anything malformed in the shared ledger are not."""
    monkeypatch.setattr(memory, "available", lambda: 3 * memory.GIB)
    monkeypatch.setattr(memory, "LEDGER", tmp_path / "claims.json")
    gone = run_python("-c", "import os; print(os.getpid())", this_package=False).stdout.strip()
    other = [os.getppid(), 2 * memory.GIB, "other"]
    memory.LEDGER.write_text(json.dumps([other, [int(gone), 5 * memory.GIB, "gone"], ["x", 1, "bad"], 7]))
    with memory.claim(memory.GIB, "fits beside the other claim"):
        claims = json.loads(memory.LEDGER.read_text())
        assert [claim[:2] for claim in claims] == [other[:2], [os.getpid(), memory.GIB]]
    assert json.loads(memory.LEDGER.read_text()) == [other]
    memory.LEDGER.write_text("not json")
    with memory.claim(3 * memory.GIB, "all of it"):
        pass


def test_claims_taken_together_are_held_whole_or_not_at_all(monkeypatch, tmp_path) -> None:
    """Two engines' claims wait until both fit: none is held meanwhile, so two tests that each
    start two engines cannot each hold one and wait for ever on the other's memory."""
    readings = itertools.chain([memory.GIB, memory.GIB], itertools.repeat(2 * memory.GIB))
    monkeypatch.setattr(memory, "available", lambda: next(readings))
    monkeypatch.setattr(memory, "LEDGER", tmp_path / "claims.json")
    held_while_waiting = []
    monkeypatch.setattr(
        memory.time, "sleep", lambda _: held_while_waiting.append(json.loads(memory.LEDGER.read_text() or "[]"))
    )
    claims = memory.claims({"serve": memory.GIB, "run": memory.GIB}, "two engines")
    assert held_while_waiting == [[], []]
    assert len(json.loads(memory.LEDGER.read_text())) == 2
    claims["run"].close()
    assert [entry[1] for entry in json.loads(memory.LEDGER.read_text())] == [memory.GIB]
    claims["serve"].close()
    assert json.loads(memory.LEDGER.read_text()) == []
