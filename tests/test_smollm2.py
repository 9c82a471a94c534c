"""The real SmolLM2-135M-Instruct tokenizer and ChatML template through both modules."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.utils.model import detect_response_template

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import demo_data  # noqa: E402
import demo_smollm2  # noqa: E402

MODULES = ["orvane_sdk.fast.train.trainfeed", "orvane_sdk.fast.train.trainfeed2"]


@pytest.fixture(scope="module")
def tokenizer() -> Any:
    return demo_smollm2.load_tokenizer()


def test_the_response_template_is_found_behind_the_default_system_prompt(tokenizer: Any) -> None:
    rendered = tokenizer.apply_chat_template([{"role": "user", "content": "Hi"}], tokenize=False)
    assert rendered.startswith("<|im_start|>system\nYou are a helpful AI assistant named SmolLM")
    assert detect_response_template(tokenizer) == "<|im_start|>assistant\n"


@pytest.mark.parametrize("module_name", MODULES)
def test_every_row_is_its_chat_rendered_once_and_trains_its_answer_and_end_of_turn(
    module_name: str, tokenizer: Any, tmp_path: Path
) -> None:
    """Every training row in one batch, padded to the longest: the tokens the
    labels keep decode to the answer and the end of turn after it, and the
    unpadded ids are exactly the chat template's, nothing put in front."""
    module = pytest.importorskip(module_name)
    from datasets import load_from_disk

    rows, _ = demo_data.write_text_data(tmp_path)
    dataset_path, recipe_path = demo_data.text_run_paths(tmp_path)
    assert load_from_disk(str(dataset_path))["train"].to_list() == rows
    train, _, collator = module.load_dataset(str(dataset_path), tokenizer, str(recipe_path))
    batch = collator([train[i] for i in range(len(train))])

    for row, ids, labels, mask in zip(rows, batch["input_ids"], batch["labels"], batch["attention_mask"], strict=True):
        kept = labels != -100
        assert tokenizer.decode(labels[kept]) == row["answer"] + "<|im_end|>\n"
        assert (labels[kept] == ids[kept]).all()
        messages = [{"role": "system", "content": row["system"]}] if row["system"] else []
        messages += [
            {"role": "user", "content": row["question"]},
            {"role": "assistant", "content": row["answer"]},
        ]
        assert ids[mask.bool()].tolist() == tokenizer.apply_chat_template(messages, return_dict=False)


def chat(question: str, answer: str) -> dict[str, Any]:
    return {"messages": [{"role": "user", "content": question}, {"role": "assistant", "content": answer}]}


@pytest.mark.parametrize("side", ["left", "right"])
@pytest.mark.parametrize("module_name", MODULES)
def test_as_shipped_the_answer_and_its_turn_end_are_trained(
    module_name: str, side: str, make_dataset_dir: Any, make_recipe: Any
) -> None:
    """The tokenizer by name, as shipped: its pad token is its eos token and its turn end, <|im_end|>.
    The shorter row is padded: its trained text is its answer and the turn end (trainfeed's right
    padding trains its padding ids after them, its specified rule; its guide pads on the left)."""
    from transformers import AutoTokenizer

    module = pytest.importorskip(module_name)
    tokenizer = AutoTokenizer.from_pretrained(demo_smollm2.HUB_NAME, padding_side=side)
    assert tokenizer.pad_token == tokenizer.eos_token == "<|im_end|>"
    rows = [chat("What is the capital of France?", "Paris."), chat("And of Italy, in a sentence?", "It is Rome.")]
    train, _, collator = module.load_dataset(str(make_dataset_dir(rows, rows)), tokenizer, str(make_recipe()))
    batch = collator([train[0], train[1]])
    paris = batch["labels"][0]
    assert (batch["attention_mask"][0] == 0).any(), "the answer's row was not padded"
    trained = tokenizer.decode(paris[paris != -100])
    padding = "<|im_end|>" * int((batch["attention_mask"][0] == 0).sum())
    trains_padding = module_name.endswith(".trainfeed") and side == "right"
    assert trained == "Paris.<|im_end|>\n" + (padding if trains_padding else "")
