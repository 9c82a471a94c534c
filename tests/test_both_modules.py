"""What trainfeed and trainfeed2 share, run over both: the dataset's length cap,
and load_dataset end to end through a DataLoader."""

from __future__ import annotations

from typing import Any

import pytest
from torch.utils.data import DataLoader

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.collate.modules import MODULES, ModuleRules
from tests.support.helpers import TWO_ROW_CHATS

IGNORE = -100


@pytest.fixture(params=[trainfeed, trainfeed2], ids=["trainfeed", "trainfeed2"])
def module(request: pytest.FixtureRequest) -> Any:
    return request.param


@pytest.fixture(params=["list", "datasets"])
def make_split(request: pytest.FixtureRequest) -> Any:
    """A split of n rows: a plain list, or a Datasets split of that length."""
    if request.param == "list":
        return lambda n: [{"row": i} for i in range(n)]
    from datasets import Dataset

    return lambda n: Dataset.from_list([{"row": i} for i in range(n)]) if n else Dataset.from_dict({"row": []})


@pytest.mark.parametrize(
    ("rows", "options", "length"),
    [
        (1001, {"is_test": True}, 1000),
        (1001, {}, 1001),
        (1001, {"is_test": False, "max_eval_samples": 5}, 1001),
        (1001, {"is_test": True, "max_eval_samples": None}, 1001),
        (1001, {"is_test": 1}, 1000),
        (10, {"is_test": True}, 10),
        (10, {"is_test": True, "max_eval_samples": 0}, 0),
        (10, {"is_test": True, "max_eval_samples": 10}, 10),
        (2, {}, 2),
        (2, {"is_test": True, "max_eval_samples": 1}, 1),
        (0, {"is_test": True}, 0),
        (0, {"is_test": True, "max_eval_samples": 0}, 0),
    ],
)
def test_length_cap(module: Any, make_split: Any, rows: int, options: dict, length: int) -> None:
    split = make_split(rows)
    dataset = module.OrvaneDataset(split, None, None, **options)
    assert len(dataset) == length == dataset.num_samples
    assert dataset.data is split and dataset.print_eos_warning is True


@pytest.fixture(scope="module")
def text_split(make_dataset_dir: Any, make_recipe: Any) -> Any:
    return make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), make_recipe()


ITEM_KEYS = {
    trainfeed: ["prompt", "images", "idx", "eval_mode"],
    trainfeed2: ["prompt", "messages", "idx", "eval_mode"],
}


def rules(module: Any) -> ModuleRules:
    """The module's rules, as the table of the modules' differences states them (test_masking.py
    holds the table to what the collators do)."""
    return MODULES[module.__name__.rsplit(".", 1)[1]]


def expected_labels(module: Any, row: list[int], template: list[int], pad: int) -> list[int]:
    """Masked up to the end of the first template, and the padding if the module masks it."""
    end = next(i + len(template) for i in range(len(row)) if row[i : i + len(template)] == template)
    masks_padding = rules(module).masks_padding
    return [IGNORE] * end + [IGNORE if masks_padding and token == pad else token for token in row[end:]]


def test_two_row_text_split_through_a_data_loader(module: Any, text_split: Any, text_tokenizer: Any) -> None:
    dataset_path, recipe = text_split
    train, test, collator = module.load_dataset(str(dataset_path), text_tokenizer, str(recipe))
    assert (type(train), type(test), type(collator)) == (
        module.OrvaneDataset,
        module.OrvaneDataset,
        module.OrvaneDataCollator,
    )
    assert (len(train), len(test)) == (2, 2) and train.preprocessor is test.preprocessor
    assert train.tokenizer is text_tokenizer and collator.tokenizer is text_tokenizer
    assert train.processor is None and collator.processor is None
    item = train[0]
    assert list(item) == ITEM_KEYS[module] and item["idx"] == 0 and item["eval_mode"] is False
    assert item["prompt"].endswith(text_tokenizer.eos_token + "\n")

    batch = next(iter(DataLoader(train, batch_size=2, collate_fn=collator.torch_call)))
    assert {"input_ids", "attention_mask", "labels"} <= set(batch)
    template = text_tokenizer.encode("<|assistant|>\n", add_special_tokens=False)
    pad = text_tokenizer.pad_token_id
    assert (batch["input_ids"] == pad).any()
    for row, labels in zip(batch["input_ids"].tolist(), batch["labels"].tolist(), strict=True):
        assert labels == expected_labels(module, row, template, pad)


def test_evaluation_run_through_a_data_loader(module: Any, text_split: Any, text_tokenizer: Any) -> None:
    dataset_path, recipe = text_split
    train, test, collator = module.load_dataset(
        str(dataset_path), text_tokenizer, str(recipe), max_eval_samples=1, eval_mode=True
    )
    assert (len(train), len(test)) == (2, 1)
    item = train[1]
    assert item["eval_mode"] is True and item["prompt"].endswith("<|assistant|>\n")
    assert "I'm doing well" not in item["prompt"]
    batch = next(iter(DataLoader(train, batch_size=2, collate_fn=collator.torch_call)))
    labels, mask = batch["labels"], batch["attention_mask"]
    assert labels[:, 0].tolist() == [0, 1]
    if rules(module).zeroes_evaluation_rows:  # evaluation rows hold the index, then zeros
        assert not labels[:, 1:].any()
    else:  # the rows are masked as in training
        # Each prompt ends with the template: after the index column only the
        # shorter row's right padding is left, which a module that masks no padding keeps.
        assert (labels[:, 1:][mask[:, 1:] == 1] == IGNORE).all()
        assert (labels[mask == 0] == text_tokenizer.pad_token_id).all() and (mask == 0).any()
    messages, length = test.get_sample_by_index(0)
    assert messages[-1] == {"role": "assistant", "content": "Hi there!"}
    assert length == len(text_tokenizer(train[0]["prompt"] + ("" if module is trainfeed else "<|end|>"))["input_ids"])


def test_vision_split_with_qwen_processor(
    module: Any, make_dataset_dir: Any, make_recipe: Any, qwen_processor: Any, red_image: Any
) -> None:
    rows = [dict(chat, images=[red_image]) for chat in TWO_ROW_CHATS]
    train, _, collator = module.load_dataset(
        str(make_dataset_dir(rows, rows)), qwen_processor.tokenizer, str(make_recipe()), processor=qwen_processor
    )
    item = train[0]
    assert list(item) == ITEM_KEYS[module] and "<|image_pad|>" in item["prompt"]
    batch = next(iter(DataLoader(train, batch_size=2, collate_fn=collator.torch_call)))
    # Each 56x56 image is 16 patches, merged into 4 image tokens.
    assert batch["pixel_values"].shape == (2 * 16, 1176)
    image_pad = qwen_processor.tokenizer.convert_tokens_to_ids("<|image_pad|>")
    assert ((batch["input_ids"] == image_pad).sum(dim=1) == 4).all()
    template = collator.response_token_ids
    pad = qwen_processor.tokenizer.pad_token_id
    for row, labels in zip(batch["input_ids"].tolist(), batch["labels"].tolist(), strict=True):
        assert labels == expected_labels(module, row, template, pad)
