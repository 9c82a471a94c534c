"""The demos' engine process: when it ends before it answered (killed by the out-of-memory killer
while the demo trains or while it answers, or failed), the demo fails with its exit status and the
tail of its log, at once, instead of waiting. Shown with stand-in serving scripts."""

from __future__ import annotations

import signal
import sys
from pathlib import Path

import pytest

from tests.support.helpers import EXAMPLES

sys.path.insert(0, str(EXAMPLES))
import demo_answers  # noqa: E402

# A stand-in serving process: it logs, then is killed before it reads the prompts or after.
STAND_IN = """
import os, signal, sys
READS_PROMPTS = {reads}
print("engine loading", flush=True)
if READS_PROMPTS:
    sys.stdin.read()
    print("engine answering", flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize(("killed", "logged"), [("before", "engine loading"), ("after", "engine answering")])
def test_an_engine_killed_before_it_answered_fails_the_demo_with_its_status_and_log(
    tmp_path: Path, killed: str, logged: str
) -> None:
    script = tmp_path / "serve.py"
    script.write_text(STAND_IN.format(reads=killed == "after"))
    engine = demo_answers.Engine(script, {"model": "stand-in"}, tmp_path, {"PATH": "/usr/bin:/bin"})
    with pytest.raises(RuntimeError, match=rf"the serving process failed \({-signal.SIGKILL}\)") as failed:
        engine.answers([[1, 2, 3]])
    assert logged in str(failed.value)
    assert not engine.answers_path.exists()
