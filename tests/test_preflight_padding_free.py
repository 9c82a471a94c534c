"""The pre-flight check in the layout without padding: the rows are checked as that layout trains
them, and with the model's folder the layout is run packed and apart through a small model of it."""

from __future__ import annotations

import copy
from pathlib import Path
from typing import Any

import pytest
from transformers import LlamaConfig, Mamba2Config, OPTConfig, Qwen2Config

from orvane_sdk.fast.train import preflight
from tests.support.helpers import TWO_ROW_CHATS


def codes(report: Any) -> set[str]:
    return {finding.code for finding in report.findings}


def test_rows_are_checked_as_the_layout_trains_them(make_dataset_dir, make_recipe, text_tokenizer):
    # Right padding: trainfeed trains the padding of its shorter rows, and the layout has none.
    right = copy.deepcopy(text_tokenizer)
    right.padding_side = "right"
    data, recipe = make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), make_recipe()
    padded = preflight.check(data, right, recipe, module="trainfeed")
    packed = preflight.check(data, right, recipe, module="trainfeed", padding_free=True)
    assert "padding_trained" in codes(padded)
    assert "padding_trained" not in codes(packed)
    assert packed.total().trained > 0


def test_a_processor_is_a_usage_error(make_dataset_dir, make_recipe, chatml_tokenizer, qwen_processor):
    with pytest.raises(preflight.UsageError, match="needs the model"):
        preflight.check(
            make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS),
            chatml_tokenizer,
            make_recipe(),
            processor=qwen_processor,
            module="trainfeed2",
            padding_free=True,
        )


# Model folders as their configs ship (tiny vocabularies: the probe shrinks the rest), and whether
# batches without padding are exact for them under the attention they load with.
FOLDERS = {
    "llama": (LlamaConfig(vocab_size=400), None),
    "qwen2": (Qwen2Config(vocab_size=400), None),
    "opt, whose sdpa ignores the sequence boundaries": (OPTConfig(vocab_size=400), "'orvane_varlen'"),
    "mamba2, whose state runs along the sequence": (Mamba2Config(vocab_size=400), "seq_idx"),
}


@pytest.mark.parametrize("name", list(FOLDERS))
def test_packing_not_exact_names_its_cause(name, tmp_path, make_dataset_dir, make_recipe, text_tokenizer):
    config, cause = FOLDERS[name]
    model = Path(tmp_path) / "model"
    config.save_pretrained(model)
    data, recipe = make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), make_recipe()
    report = preflight.check(data, text_tokenizer, recipe, model=str(model), padding_free=True)
    found = [f for f in report.findings if f.code == "packing_not_exact"]
    if cause is None:
        assert found == []
    else:
        assert len(found) == 1 and cause in found[0].message and "Fix:" in found[0].message
