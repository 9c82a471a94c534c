"""vLLM serving Phi-3-vision LoRA adapters through the package's plugin, on the CPU runtime.

A tiny random Phi-3-vision checkpoint, a PEFT adapter on its fused projections, and the
same checkpoint with the adapter merged in: the merged checkpoint served without LoRA is
the oracle for the adapter served with it. Engines run in processes of their own with
the runtime first on PYTHONPATH; none of them imports the package explicitly.
"""

from __future__ import annotations

import base64
import io
import json
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any

import pytest

from tests.support import memory
from tests.support.helpers import run_python
from tests.support.phi3v.checkpoint import Checkpoints, build
from tests.support.phi3v.prompts import QUESTION, sample_image
from tests.support.progress import log_size, stop, watch, watch_each
from tests.support.vllm_cpu import TEST_KV_CACHE_BYTES, free_port, small_kv_cache_env

GENERATE = Path(__file__).parent / "support" / "phi3v" / "generate.py"
OURS = "loragraft:Phi3VForCausalLMLora"
ENGINES = "vllm.model_executor.models.phi3v:Phi3VForCausalLM"
ADAPTER_NAME = "tiny-adapter"
# An engine that goes this long without output or CPU time has hung.
ENGINE_STALL = 300
# The tests of the engines and of the server share one worker (--dist loadgroup),
# so that each engine starts once per run.
ENGINES_ONCE = pytest.mark.xdist_group("vllm-engines")


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory: pytest.TempPathFactory) -> Checkpoints:
    return build(tmp_path_factory.mktemp("phi3v"))


@pytest.fixture(scope="module")
def engine_env(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """The runtime's environment with private caches (remote-code modules, vLLM's
    own), the KV cache the tests need; the tests read the served model through
    `apply_model`, which pickles."""
    home = tmp_path_factory.mktemp("engine-home")
    environment = small_kv_cache_env()
    environment.pop("VLLM_PLUGINS", None)
    return environment | {
        "HF_HOME": str(home / "hf"),
        "VLLM_CACHE_ROOT": str(home / "vllm"),
        "VLLM_ALLOW_INSECURE_SERIALIZATION": "1",
        "ORVANE_TEST_KV_CACHE_BYTES": str(TEST_KV_CACHE_BYTES),
    }


def tail(log: Path, lines: int = 60) -> str:
    return "\n".join(log.read_text(errors="replace").splitlines()[-lines:])


def healthy(url: str) -> bool:
    try:
        with urllib.request.urlopen(url + "/health", timeout=5) as response:
            return bool(response.status == 200)
    except (urllib.error.URLError, ConnectionError, TimeoutError):
        return False


@pytest.fixture(scope="module")
def engines(checkpoints, engine_env, tmp_path_factory):
    """Three engines started side by side, each under a memory claim: `vllm serve` with the
    adapter under its name on a free port of 127.0.0.1, the base checkpoint with the
    adapter enabled and the merged one without LoRA (generate.py, which write what
    they served and exit). Yields the server's address once it answers, and the two
    results; the server is stopped with its engine processes (its own session)."""
    folder = tmp_path_factory.mktemp("engines")
    port = free_port()
    serve = [
        sys.executable, "-m", "vllm.entrypoints.cli.main", "serve", str(checkpoints.base),
        "--host", "127.0.0.1", "--port", str(port), "--trust-remote-code", "--dtype", "float32",
        "--max-model-len", "1024", "--max-num-seqs", "4", "--seed", "0",
        "--kv-cache-memory-bytes", str(TEST_KV_CACHE_BYTES),
        "--limit-mm-per-prompt", json.dumps({"image": 1}),
        "--enable-lora", "--max-lora-rank", "8", "--lora-modules", f"{ADAPTER_NAME}={checkpoints.adapter}",
    ]  # fmt: skip
    runs = {"lora": [checkpoints.base, checkpoints.adapter], "merged": [checkpoints.merged]}
    commands = {
        label: [sys.executable, str(GENERATE), str(model), str(folder / f"{label}.json"), *map(str, adapter)]
        for label, (model, *adapter) in runs.items()
    }
    processes: dict[str, subprocess.Popen[bytes]] = {}
    url = f"http://127.0.0.1:{port}"
    logs = {label: folder / f"{label}.log" for label in ("serve", *commands)}
    # The three engines' memory at once: holding some claims while waiting for the rest can wait for ever.
    claims = memory.claims(dict.fromkeys(logs, memory.ENGINE), "three engines side by side")
    ready = {label: (lambda log=log: "engine ready" in log.read_text(errors="replace")) for label, log in logs.items()}
    ready["serve"] = lambda: healthy(url)
    try:
        for label, command in {"serve": serve, **commands}.items():
            with open(logs[label], "w") as log:
                processes[label] = subprocess.Popen(
                    command, env=engine_env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
                )
        # Each claim ends once its engine is up.
        output = {label: log_size(log) for label, log in logs.items()}
        watch_each(processes, ENGINE_STALL, output, ready, lambda label: claims[label].close())
        results = {}
        for label in commands:
            watch(processes[label], ENGINE_STALL, output[label])
            assert processes[label].returncode == 0, f"{label} engine failed:\n" + tail(logs[label])
            results[label] = json.loads((folder / f"{label}.json").read_text())
        code = processes["serve"].poll()
        assert code is None, f"vllm serve exited with {code}:\n" + tail(logs["serve"])
        yield url, results
    finally:
        for process in processes.values():
            stop(process)
        for held in claims.values():  # those of processes that never started too
            held.close()


@pytest.fixture(scope="module")
def generated(engines) -> dict[str, dict[str, Any]]:
    """What the two offline engines served."""
    return engines[1]


@pytest.fixture(scope="module")
def server(engines) -> str:
    """The server's address; it answers."""
    return engines[0]


@ENGINES_ONCE
def test_installed_plugin_registers_the_class_in_the_engine_core_process(generated) -> None:
    engine = generated["lora"]["engine"]
    assert engine["class"] == OURS
    assert engine["pid"] != generated["lora"]["caller_pid"]


@ENGINES_ONCE
@pytest.mark.parametrize("kind", ["text", "image"])
def test_adapter_output_equals_the_merged_checkpoints(generated, checkpoints, kind) -> None:
    served = generated["lora"]["outputs"]
    oracle = generated["merged"]["outputs"][f"base/{kind}"]
    # The adapter names the fused projections, as Phi-3 adapters do.
    targets = json.loads((checkpoints.adapter / "adapter_config.json").read_text())["target_modules"]
    assert {"qkv_proj", "gate_up_proj"} <= set(targets)
    assert served[f"lora/{kind}"] == oracle
    assert served[f"base/{kind}"]["prompt"] == oracle["prompt"]
    assert served[f"base/{kind}"]["completion"] != oracle["completion"]


@ENGINES_ONCE
def test_image_prompt_holds_the_image_tokens(generated) -> None:
    prompt = generated["merged"]["outputs"]["base/image"]["prompt"]
    assert prompt.count(32044) == 313


@ENGINES_ONCE
def test_lora_wraps_the_language_model_and_nothing_of_the_vision_part(generated) -> None:
    wrapped = generated["lora"]["engine"]["lora_modules"]
    projections = [name for name in wrapped if name.startswith("language_model.model.layers.")]
    assert len(projections) == 2 * 4, wrapped
    assert not [name for name in wrapped if name.startswith("vision_embed_tokens")], wrapped
    # The rest: the language model's embedding and its logits. The model binds the
    # embedding at the top as well: vLLM 0.11 wraps that name too, 0.32 wraps only
    # what lies under the language model's prefix.
    assert set(wrapped) - set(projections) - {"embed_tokens"} == {
        "language_model.model.embed_tokens",
        "language_model.logits_processor",
    }


# vllm serve


def chat(url: str, model: str) -> dict[str, Any]:
    png = io.BytesIO()
    sample_image().save(png, format="PNG")
    image_url = "data:image/png;base64," + base64.b64encode(png.getvalue()).decode()
    body = {
        "model": model,
        "messages": [
            {
                "role": "user",
                "content": [{"type": "image_url", "image_url": {"url": image_url}}, {"type": "text", "text": QUESTION}],
            }
        ],
        "max_tokens": 8,
        "temperature": 0,
        "return_token_ids": True,
    }
    request = urllib.request.Request(
        url + "/v1/chat/completions", json.dumps(body).encode(), {"Content-Type": "application/json"}
    )
    with urllib.request.urlopen(request, timeout=120) as response:
        return json.loads(response.read())


@ENGINES_ONCE
def test_vllm_serve_answers_a_chat_with_an_image_for_the_adapters_name(server, generated) -> None:
    with urllib.request.urlopen(server + "/v1/models", timeout=30) as response:
        names = [model["id"] for model in json.loads(response.read())["data"]]
    assert ADAPTER_NAME in names
    answer = chat(server, ADAPTER_NAME)
    oracle = generated["merged"]["outputs"]["base/image"]
    assert answer["prompt_token_ids"] == oracle["prompt"]
    assert answer["choices"][0]["token_ids"] == oracle["completion"]


# VLLM_PLUGINS

RESOLVE_SCRIPT = """
import json
from vllm import ModelRegistry
from vllm.plugins import load_general_plugins

load_general_plugins()
cls = ModelRegistry._try_load_model_cls("Phi3VForCausalLM")
print(json.dumps(f"{cls.__module__}:{cls.__qualname__}"))
"""


@pytest.mark.parametrize(
    ("plugins", "resolved"),
    [(None, OURS), ("", ENGINES), ("lora_filesystem_resolver", ENGINES), ("lora_filesystem_resolver,loragraft", OURS)],
)
def test_vllm_plugins_decides_which_class_serves(engine_env, plugins, resolved) -> None:
    environment = dict(engine_env)
    if plugins is not None:
        environment["VLLM_PLUGINS"] = plugins
    process = run_python("-c", RESOLVE_SCRIPT, env=environment)
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout.splitlines()[-1]) == resolved
    assert ("registering loragraft" in process.stdout) == (resolved == OURS)
