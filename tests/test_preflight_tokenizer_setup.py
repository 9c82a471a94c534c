"""The pre-flight check's tokenizer set-up findings: none for SmolLM2's tokenizer
as shipped; each setting that spoils training found while the tokenizer has it
and gone once it is set right; the doubled beginning of sequence is found in the
rows."""

from __future__ import annotations

import copy
import sys
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train.preflight import CODES, check
from orvane_sdk.fast.train.preflight._tokenizer_setup import PROBES, Generation
from tests.support.helpers import TWO_ROW_CHATS

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import demo_smollm2  # noqa: E402

SETUP_CODES = ["eos_not_turn_end", "pad_token_missing"]


@pytest.fixture(scope="module")
def as_shipped() -> Any:
    """SmolLM2's tokenizer by name, as shipped."""
    from transformers import AutoTokenizer

    return AutoTokenizer.from_pretrained(demo_smollm2.HUB_NAME)


def found(tokenizer: Any) -> list[str]:
    return [code for code, probe in PROBES.items() if probe(tokenizer, Generation()) is not None]


def fields(code: str, tokenizer: Any) -> dict[str, Any]:
    probed = PROBES[code](tokenizer, Generation())
    assert probed is not None
    return probed[1]


@pytest.fixture(scope="module")
def set_up() -> Any:
    """The same tokenizer set up for training as the guide shows (padding on the left)."""
    return demo_smollm2.load_tokenizer()


def test_as_shipped_and_set_up(as_shipped: Any, set_up: Any) -> None:
    assert found(as_shipped) == found(set_up) == []


@pytest.mark.parametrize(
    ("code", "setting", "value", "expected"),
    [
        ("eos_not_turn_end", "eos_token", "<|im_start|>", {"eos": "<|im_start|>", "end": "<|im_end|>", "end_id": 2}),
        # Without a pad token the batches are padded with eos: only a tokenizer without either cannot pad.
        ("pad_token_missing", "pad_token", None, None),
        ("pad_token_missing", ("pad_token", "eos_token"), None, {}),
    ],
)
def test_each_setting_is_found_alone(set_up: Any, code: str, setting: Any, value: Any, expected: Any) -> None:
    spoilt = copy.deepcopy(set_up)
    for name in (setting,) if isinstance(setting, str) else setting:
        setattr(spoilt, name, value)
    if expected is None:
        assert found(spoilt) == []
        return
    assert found(spoilt) == [code]
    assert fields(code, spoilt) == expected


def test_offline_tokenizers_set_up_for_training_are_clean(text_tokenizer: Any, chatml_tokenizer: Any) -> None:
    assert found(text_tokenizer) == found(chatml_tokenizer) == []
    wrong_end = copy.deepcopy(text_tokenizer)
    wrong_end.eos_token = "<|user|>"
    assert fields("eos_not_turn_end", wrong_end) == {"eos": "<|user|>", "end": "<|end|>", "end_id": 6}


# code -> the settings that spoil the set-up tokenizer, what the fix says
SPOILT = {
    "eos_not_turn_end": ({"eos_token": "<|im_start|>", "pad_token": None}, "Fix: tokenizer.eos_token = '<|im_end|>'"),
    "pad_token_missing": ({"eos_token": None, "pad_token": None}, "Fix: set tokenizer.eos_token to the token"),
}


@pytest.mark.parametrize("code", SETUP_CODES)
def test_the_check_reports_them_with_their_fixes(
    set_up: Any, make_dataset_dir: Any, make_recipe: Any, code: str
) -> None:
    spoilt = copy.deepcopy(set_up)
    settings, fix = SPOILT[code]
    for name, value in {**settings, "add_bos_token": True}.items():
        setattr(spoilt, name, value)
    report = check(str(make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS)), spoilt, str(make_recipe()))
    setup = {finding.code: finding for finding in report.findings if finding.split == "tokenizer"}
    assert list(setup) == [code] and code in CODES
    assert setup[code].count == 2 and fix in setup[code].message
    assert report.exit_status == 1
    assert report.as_json()["findings"][0]["code"] == code
