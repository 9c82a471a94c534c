"""The environment of a process that runs vLLM on the CPU runtime (`make vllm-cpu`).

The environment's vllm is a CUDA build that finds no platform on this machine;
a serving process puts the runtime's folder first on PYTHONPATH and takes the
settings written beside it.
"""

from __future__ import annotations

import os
import socket
import subprocess
from importlib.metadata import distributions, version
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools" / "vllm-cpu"


def running_line() -> str:
    """The dependency line (a folder of lines/) whose lock pins the vllm installed here.
    Self-contained: the demo loads this file by its path, outside the tests package."""
    pin = f"vllm=={version('vllm')} "
    for lock in sorted(ROOT.glob("lines/*/requirements.lock")):
        if any(line.startswith(pin) for line in lock.read_text().splitlines()):
            return lock.parent.name
    raise RuntimeError(f"no line in {ROOT / 'lines'} pins the installed {pin.strip()}")


def runtime_folder() -> Path:
    """The runtime's folder: ``ORVANE_VLLM_CPU`` (set by ``make test``), else
    the folder ``make vllm-cpu`` builds for the line of this environment."""
    configured = os.environ.get("ORVANE_VLLM_CPU")
    if configured:
        return Path(configured)
    printed = subprocess.run([TOOLS / "path", running_line()], capture_output=True, text=True, check=True)
    return Path(printed.stdout.strip())


def serving_env(base: dict[str, str] | None = None) -> dict[str, str]:
    """``base`` (default: this process's environment) with the runtime's settings,
    its site folder first on PYTHONPATH."""
    folder = runtime_folder()
    env_file = folder / "env"
    if not env_file.is_file():
        build = f"make vllm-cpu LINE={running_line()}"
        raise RuntimeError(f"the CPU runtime of vLLM is not built in {folder}: run `{build}`")
    environment = dict(os.environ if base is None else base)
    for line in env_file.read_text().splitlines():
        name, _, value = line.partition("=")
        if name == "PYTHONPATH":
            value = os.pathsep.join(filter(None, [value, environment.get("PYTHONPATH")]))
        environment[name] = value
    return environment


# The KV cache the tests' engines ask for: four sequences of 1,024 tokens of the
# tiny checkpoints take a few MiB, not the runtime's default GiB.
TEST_KV_CACHE_BYTES = 64 << 20


def runtime_vllm_version() -> str:
    """The version of the vLLM the runtime's site folder holds."""
    site = runtime_folder() / "site"
    names = {"vllm", "vllm-cpu", "vllm_cpu"}
    found = [dist.version for dist in distributions(path=[str(site)]) if dist.metadata["Name"].lower() in names]
    if not found:
        raise RuntimeError(f"no vllm distribution in {site}")
    return found[0]


def small_kv_cache_env(base: dict[str, str] | None = None) -> dict[str, str]:
    """``serving_env(base)`` for an engine that asks for TEST_KV_CACHE_BYTES of KV
    cache (``kv_cache_memory_bytes``). vLLM 0.12 and later honour that on the CPU
    unless VLLM_CPU_KVCACHE_SPACE (whole GiB) is set, so it is left out there;
    0.11 reads only that variable, so the runtime's GiB stays."""
    from packaging.version import Version

    environment = serving_env(base)
    if Version(runtime_vllm_version()) >= Version("0.12"):
        environment.pop("VLLM_CPU_KVCACHE_SPACE", None)
    return environment


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])
