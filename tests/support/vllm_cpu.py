"""The environment of a process that runs vLLM on the CPU runtime (`make vllm-cpu`).

The environment's vllm is a CUDA build that finds no platform on this machine;
a serving process puts the runtime's folder first on PYTHONPATH and takes the
offline settings written beside it.
"""

from __future__ import annotations

import os
import socket
import subprocess
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools" / "vllm-cpu"


def runtime_folder() -> Path:
    """The runtime's folder: ``ORVANE_VLLM_CPU`` (set by ``make test``), else
    the folder ``make vllm-cpu`` builds for the pins of this clone."""
    configured = os.environ.get("ORVANE_VLLM_CPU")
    if configured:
        return Path(configured)
    printed = subprocess.run([TOOLS / "path"], capture_output=True, text=True, check=True)
    return Path(printed.stdout.strip())


def serving_env(base: dict[str, str] | None = None) -> dict[str, str]:
    """``base`` (default: this process's environment) with the runtime's settings,
    its site folder first on PYTHONPATH."""
    folder = runtime_folder()
    env_file = folder / "env"
    if not env_file.is_file():
        raise RuntimeError(f"the CPU runtime of vLLM is not built in {folder}: run `make vllm-cpu`")
    environment = dict(os.environ if base is None else base)
    for line in env_file.read_text().splitlines():
        name, _, value = line.partition("=")
        if name == "PYTHONPATH":
            value = os.pathsep.join(filter(None, [value, environment.get("PYTHONPATH")]))
        environment[name] = value
    return environment


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])
