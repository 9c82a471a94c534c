"""The demo a user runs: short versions of it, run as the user runs them."""

from __future__ import annotations

import importlib.util
import json
from pathlib import Path
from typing import Any

import pytest
from helpers import run_demo

MODULE_B = "orvane_sdk.fast.train.trainfeed2"


def split_rows(output_dir: Path, split: str) -> Any:
    from datasets import load_from_disk

    return load_from_disk(str(output_dir / "data"))[split]


def module_b_built() -> bool:
    return importlib.util.find_spec(MODULE_B) is not None


# name: (demo arguments, share of the test questions it must answer exactly).
# text-a is the default run, what `make demo` runs: after it the model answers
# questions in the phrasing that training never showed for that object. The
# other runs are the short versions.
RUNS = {
    "text-a": ([], 0.8),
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
    eos = "<|im_end|>" if vision else "<|end|>"

    losses = [entry["loss"] for entry in summary["losses"]]
    assert len(losses) >= 5
    assert losses[-1] < 0.5 * losses[0], losses
    assert summary["eval_loss_after"] < 0.5 * summary["eval_loss_before"]

    # The shown batch is the first items of the training split. Its labels, and
    # the highlighted part of its picture, are each row's answer with the
    # end-of-turn that closes it: nothing of the prompt, no padding.
    from transformers import AutoTokenizer

    tokenizer_dir = tmp_path / ("processor" if vision else "tokenizer")
    tokenizer = AutoTokenizer.from_pretrained(str(tokenizer_dir))
    train = split_rows(tmp_path, "train")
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

    # Evaluation mode: the index in label column 0 led back to the right
    # sample for every question of the test split.
    test = split_rows(tmp_path, "test")
    answers = summary["answers"]
    assert sorted(a["idx"] for a in answers) == list(range(len(test)))
    for a in answers:
        assert a["reference"] == test[a["idx"]]["answer"]
        assert test[a["idx"]]["question"] in a["question"]
    if exact_share is not None:
        assert summary["exact"] >= exact_share * len(answers), answers
