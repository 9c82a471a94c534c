"""The demo a user runs: short versions of it, run as the user runs them."""

from __future__ import annotations

import importlib.util
import json
import sys
from pathlib import Path
from typing import Any

import pytest

from tests.support import memory
from tests.support.helpers import EXAMPLES, run_demo

MODULE_B = "orvane_sdk.fast.train.trainfeed2"


def split_rows(output_dir: Path, split: str) -> Any:
    from datasets import load_from_disk

    return load_from_disk(str(output_dir / "data"))[split]


def module_b_built() -> bool:
    return importlib.util.find_spec(MODULE_B) is not None


# name: (demo arguments, share of the test questions it must answer exactly).
# text-a trains the tiny random model long enough that it answers questions in
# the phrasing that training never showed for that object; the other runs are
# the short versions.
RUNS = {
    "text-a": (["--model", "tiny"], 0.8),
    # The same run on batches without padding, the model attending to each sequence alone.
    "text-a-padding-free": (["--model", "tiny", "--padding-free"], 0.8),
    "text-b": (["--module", "b", "--quick"], None),
    "vision-a": (["--vision", "--quick"], None),
}


@pytest.mark.parametrize("run", list(RUNS))
def test_demo_trains_on_the_answers_only(run: str, tmp_path: Path) -> None:
    args, exact_share = RUNS[run]
    args = [*args, "--output-dir", str(tmp_path)]
    if "b" in args and not module_b_built():
        out = run_demo(args)
        assert "not built" in out and not (tmp_path / "summary.json").exists()
        pytest.skip(f"{MODULE_B} is not built; the demo skipped it with a message")
    run_demo(args)
    summary = json.loads((tmp_path / "summary.json").read_text())
    vision = "--vision" in args
    from transformers import AutoTokenizer

    tokenizer_dir = tmp_path / ("processor" if vision else "tokenizer")
    tokenizer = AutoTokenizer.from_pretrained(str(tokenizer_dir))
    check_run(summary, tmp_path, tokenizer, "<|im_end|>" if vision else "<|end|>")
    assert summary["served"] is None
    assert summary["padding_free"] is ("--padding-free" in args)
    if exact_share is not None:
        assert summary["after"]["exact"] >= exact_share * summary["after"]["total"]


# The suite's longest test: a group of its own is handed out first.
@pytest.mark.xdist_group("smollm2-served")
def test_smollm2_lora_run_is_served_by_vllm_with_the_trainers_answers(tmp_path: Path) -> None:
    """A few LoRA steps of the real model, the adapter saved in PEFT's layout
    and served by vLLM on the CPU: the engine's greedy answers are the
    trainer's, word for word."""
    # Its engine loads while it trains: by the first step both hold their memory.
    need = memory.SMOLLM2_TRAINING + memory.ENGINE
    args = ["--steps", "8", "--batch-size", "8", "--questions", "12", "--threads", "4", "--output-dir", str(tmp_path)]
    run_demo(args, need=need)
    summary = json.loads((tmp_path / "summary.json").read_text())
    tokenizer = load_smollm2_tokenizer()
    check_run(summary, tmp_path, tokenizer, "<|im_end|>")
    assert summary["model"] == "SmolLM2-135M-Instruct"
    assert summary["after"]["exact"] > summary["before"]["exact"]
    total = summary["after"]["total"]
    assert summary["served"]["agree_with_trainer"] == total, summary["answers"]

    # The adapter names the model by its hub name, and records the dtype it was trained in.
    adapter = tmp_path / "adapter"
    config = json.loads((adapter / "adapter_config.json").read_text())
    assert config["peft_type"] == "LORA" and config["base_model_name_or_path"] == "HuggingFaceTB/SmolLM2-135M-Instruct"
    assert (adapter / "adapter_model.safetensors").is_file()
    assert json.loads((adapter / "training.json").read_text()) == {"dtype": "float32"}


def load_smollm2_tokenizer() -> Any:
    sys.path.insert(0, str(EXAMPLES))
    try:
        import demo_smollm2
    finally:
        sys.path.remove(str(EXAMPLES))
    return demo_smollm2.load_tokenizer()


def check_run(summary: dict[str, Any], output_dir: Path, tokenizer: Any, eos: str) -> None:
    """What every run shows: the loss fell; the shown batch trains each row's
    answer and end of turn only; every test question was answered before and
    after training, matched to its sample by the index in label column 0."""
    losses = [entry["loss"] for entry in summary["losses"]]
    assert len(losses) >= 5
    assert losses[-1] < 0.5 * losses[0], losses
    assert summary["eval_loss_after"] < 0.5 * summary["eval_loss_before"]

    # The shown batch is the first items of the training split. Its labels, and
    # the highlighted part of its picture, are each row's answer with the
    # end-of-turn that closes it: nothing of the prompt, no padding.
    train = split_rows(output_dir, "train")
    shown = summary["shown_batch"]
    assert len(shown["labels"]) == 4
    for row, (ids, labels, picture) in enumerate(
        zip(shown["input_ids"], shown["labels"], shown["trained_text"], strict=True)
    ):
        expected = train[row]["answer"] + eos + "\n"
        trained = [token for token, label in zip(ids, labels, strict=True) if label != -100]
        assert tokenizer.decode(trained) == expected
        assert labels == [-100] * (len(ids) - len(trained)) + trained  # one masked prefix
        assert picture.replace("⏎\n", "\n") == expected

    test = split_rows(output_dir, "test")
    answers = summary["answers"]
    asked = min(len(test), summary["questions"])
    assert sorted(a["idx"] for a in answers) == list(range(asked))
    for a in answers:
        assert a["reference"] == test[a["idx"]]["answer"]
        assert test[a["idx"]]["question"] in a["question"]
    for key in ("before", "after"):
        assert summary[key] == {
            "exact": sum(a[key] == a["reference"] for a in answers),
            "total": asked,
        }
