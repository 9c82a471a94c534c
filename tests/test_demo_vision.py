"""The vision demo, short: a real vision-language model trained through trainfeed2 on pictures,
its adapter served by vLLM on the CPU with the trainer's answers."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from tests.support import memory, vllm_cpu
from tests.support.helpers import EXAMPLES, FIRST_STEP, run_python

# The demo at its peak: its process (SmolVLM-256M, LoRA at batch 1: 2.2 GiB) and the engine it starts.
VLM_RUN = 6 * memory.GIB


# The suite's other long test: a group of its own, handed out early.
@pytest.mark.xdist_group("smolvlm-served")
def test_a_few_lora_steps_on_pictures_are_served_by_vllm_with_the_trainers_answers(tmp_path: Path) -> None:
    """The adapter trains the connector and the language model where the engine takes LoRA on the
    connector (vLLM 0.12 and later, told so: enable_tower_connector_lora), the language model alone
    on vLLM 0.11; the engine cuts the pictures as training did (the processor's size): its greedy
    answer to every test picture is the trainer's, word for word."""
    from packaging.version import Version

    tower_lora = Version(vllm_cpu.runtime_vllm_version()) >= Version("0.12")
    if not tower_lora:
        # Measured: without an adapter, vLLM 0.11's SmolVLM gives the same prompt and picture other
        # first-token log-probabilities than Transformers 4.57's (docs/vision.md).
        pytest.skip("vLLM 0.11's SmolVLM computes other answers than Transformers 4.57's, adapter or none")
    args = ["--steps", "6", "--train-rows", "20", "--test-rows", "4", "--threads", "4", "--output-dir", str(tmp_path)]
    # The claim covers the demo's process and the engine it starts beside training, together: the
    # engine loads while the model answers the test pictures, so by the first step both hold their memory.
    done = run_python(str(EXAMPLES / "demo_vision.py"), *args, timeout=300, need=VLM_RUN, ready=FIRST_STEP)
    assert done.returncode == 0, f"{done.stdout[-3000:]}\n{done.stderr[-5000:]}"
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["targets"] == ("connector" if tower_lora else "language")
    assert len(summary["losses"]) > 1 and min(summary["losses"][1:]) < summary["losses"][0]
    assert summary["exact"]["after"] > summary["exact"]["before"]
    assert summary["served"] == summary["after"]

    request = json.loads((tmp_path / "serve-request.json").read_text())
    assert request["tower_connector_lora"] is tower_lora and request["processor"] == {"size": {"longest_edge": 512}}
    config = json.loads((tmp_path / "adapter" / "adapter_config.json").read_text())
    assert config["base_model_name_or_path"] == "HuggingFaceTB/SmolVLM-256M-Instruct"
    log = (tmp_path / "serve.log").read_text()
    assert "will be ignored" not in log  # no LoRA weight dropped by the engine
