"""The demos' serving process ends, with the process named, when a process of its engine ends under
it: a client whose engine core or worker was killed (the out-of-memory killer) otherwise waits for
ever. Shown with a stand-in engine: a child process named as vLLM names its worker, which the test
kills while the client waits, as a killed engine leaves it."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tests.support.helpers import EXAMPLES

# The serving process: demo_serve.main with an `answer` that starts the stand-in worker and either
# waits for ever on it once it is killed (as the engine's client does) or answers, the worker
# ending as it returns (as the engine shuts down when its object goes).
SERVING = """
import subprocess, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import demo_serve

WORKER = "import ctypes, time; ctypes.CDLL(None).prctl(15, b'VLLM::Worker'); time.sleep(600)"

def answer(request):
    worker = subprocess.Popen([sys.executable, "-c", WORKER])
    while open(f"/proc/{worker.pid}/comm").read().strip() != "VLLM::Worker":
        time.sleep(0.05)
    time.sleep(1.5)  # the watch has seen the worker
    Path(request["pid_file"]).write_text(str(worker.pid))
    if request["hang"]:
        worker.wait()  # killed under us: the client's wait that never ends
        time.sleep(600)
    worker.kill()
    worker.wait()
    time.sleep(1.5)  # the watch has seen it end
    return ["answer"]

sys.exit(demo_serve.main(sys.argv[2:], answer))
"""


def start(tmp_path: Path, hang: bool) -> tuple[subprocess.Popen[str], Path, Path]:
    request, answers, pid_file = tmp_path / "request.json", tmp_path / "answers.json", tmp_path / "worker.pid"
    request.write_text(json.dumps({"pid_file": str(pid_file), "hang": hang}))
    process = subprocess.Popen(
        [sys.executable, "-c", SERVING, str(EXAMPLES), str(request), str(answers)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )  # fmt: skip
    return process, answers, pid_file


def worker_pid(process: subprocess.Popen[str], pid_file: Path) -> int:
    while not pid_file.exists() or not pid_file.read_text():
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    return int(pid_file.read_text())


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="the watch reads /proc")
def test_a_killed_engine_process_ends_the_serving_process_with_its_name(tmp_path: Path) -> None:
    process, answers, pid_file = start(tmp_path, hang=True)
    try:
        os.kill(worker_pid(process, pid_file), signal.SIGKILL)
        # The watch polls each second; a process that hangs instead fails the timeout.
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 3, (out, err)
    assert "the engine's process VLLM::Worker" in err and "ended while serving" in err
    assert not answers.exists()


def test_an_engine_that_ends_after_answering_is_a_success(tmp_path: Path) -> None:
    process, answers, pid_file = start(tmp_path, hang=False)
    try:
        worker_pid(process, pid_file)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 0, (out, err)
    assert "ended while serving" not in err
    assert json.loads(answers.read_text()) == ["answer"]
