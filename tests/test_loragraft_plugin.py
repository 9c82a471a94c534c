"""The package's vLLM plugin: the registration of loragraft, without the
registry's notice that the engine's own Phi-3-vision class is replaced."""

from __future__ import annotations

import json
import tomllib
from importlib.metadata import version
from typing import Any

import pytest
from packaging.version import Version

from tests.support.helpers import ROOT, run_python

SCRIPT = """
import json, sys
from vllm import ModelRegistry
from orvane_sdk.fast.models.phiV3_5 import plugin
from orvane_sdk.fast.models.phiV3_5.loragraft import register_loragraft

(register_loragraft if sys.argv[1] == "direct" else plugin.register)()
entry = ModelRegistry.models["Phi3VForCausalLM"]
print(json.dumps([entry.module_name, entry.class_name]))
"""


def registered(how: str) -> dict[str, Any]:
    # vLLM's default log level, whatever an earlier test of this worker set (the fuzz worker quiets it).
    done = run_python("-c", SCRIPT, how, env={"VLLM_LOGGING_LEVEL": None}, timeout=300)
    assert done.returncode == 0, done.stderr
    *lines, entry = done.stdout.splitlines()
    return {"lines": lines, "entry": json.loads(entry), "log": done.stderr + "\n".join(lines)}


def test_the_entry_point_is_the_plugin() -> None:
    points = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["entry-points"]["vllm.general_plugins"]
    assert points == {"loragraft": "orvane_sdk.fast.models.phiV3_5.plugin:register"}


@pytest.mark.xdist_group("loragraft-plugin")
def test_the_plugin_registers_quietly_and_keeps_the_line() -> None:
    quiet, direct = registered("plugin"), registered("direct")
    for run in (quiet, direct):
        assert run["lines"].count("registering loragraft") == 1
        assert run["entry"] == ["orvane_sdk.fast.models.phiV3_5.loragraft", "Phi3VForCausalLMLora"]
    assert "already registered" not in quiet["log"]
    # vLLM 0.11 warns when called directly; 0.32 logs the replacement at debug level.
    assert ("already registered" in direct["log"]) == (Version(version("vllm")) < Version("0.12"))
