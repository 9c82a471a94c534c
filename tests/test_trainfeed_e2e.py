"""Module A end to end: load_dataset, items, the collator, a DataLoader."""

import base64
import io

import pytest
import torch
from PIL import Image
from torch.utils.data import DataLoader

from helpers import TWO_ROW_CHATS
from orvane_sdk.fast.train import trainfeed


@pytest.fixture(scope="module")
def text_split(make_dataset_dir, make_recipe):
    return make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), make_recipe()


def test_two_row_text_split_through_a_data_loader(text_split, text_tokenizer):
    dataset_path, recipe = text_split
    train, test, collator = trainfeed.load_dataset(str(dataset_path), text_tokenizer, str(recipe))
    assert (len(train), len(test)) == (2, 2)
    item = train[0]
    assert list(item) == ["prompt", "images", "idx", "eval_mode"]
    assert item["images"] is None and item["idx"] == 0 and item["eval_mode"] is False
    assert item["prompt"].strip().endswith(text_tokenizer.eos_token)

    loader = DataLoader(train, batch_size=2, collate_fn=collator.torch_call)
    batch = next(iter(loader))
    assert {"input_ids", "attention_mask", "labels"} <= set(batch)
    assert ((batch["labels"] == -100).sum(dim=1) > 0).all()
    template = text_tokenizer.encode("<|assistant|>\n", add_special_tokens=False)
    for row, labels in zip(batch["input_ids"].tolist(), batch["labels"].tolist()):
        start = next(i for i in range(len(row)) if row[i : i + len(template)] == template)
        end = start + len(template)
        assert labels[:end] == [-100] * end
        assert labels[end:] == row[end:]


def test_vision_split_with_qwen_processor(make_dataset_dir, make_recipe, qwen_processor, red_image):
    rows = [dict(chat, images=[red_image]) for chat in TWO_ROW_CHATS]
    train, _, collator = trainfeed.load_dataset(
        str(make_dataset_dir(rows, rows)), qwen_processor.tokenizer, str(make_recipe()), processor=qwen_processor
    )
    item = train[0]
    assert isinstance(item["prompt"], str) and "<|image_pad|>" in item["prompt"]
    batch = collator.torch_call([train[0], train[1]])
    assert "pixel_values" in batch and batch["labels"].shape == batch["input_ids"].shape


def test_qwen_entries_hold_png_data_uris(qwen_processor, red_image):
    dataset = trainfeed.OrvaneDataset([], qwen_processor.tokenizer, None, processor=qwen_processor)
    messages = [{"role": "user", "content": "Describe"}]
    assert dataset.add_image_placeholder(messages, [red_image]) is messages
    image, text = messages[0]["content"]
    assert text == {"type": "text", "text": "Describe"}
    assert image["image"].startswith("data:image/png;base64,")
    png = base64.b64decode(image["image"].removeprefix("data:image/png;base64,"))
    assert Image.open(io.BytesIO(png)).tobytes() == red_image.tobytes()


def test_markers_for_other_processors(llava_processor, red_image, blue_image):
    dataset = trainfeed.OrvaneDataset([], llava_processor.tokenizer, None, processor=llava_processor)
    messages = [
        {"role": "system", "content": "S"},
        {"role": "user", "content": "Describe"},
        {"role": "user", "content": "Again"},
    ]
    dataset.add_image_placeholder(messages, [red_image, blue_image])
    assert messages[1]["content"] == "<|image_1|>\n<|image_2|>\nDescribe"
    assert messages[2]["content"] == "Again" and messages[0]["content"] == "S"


def test_evaluation_index_column(text_tokenizer):
    collator = trainfeed.OrvaneDataCollator(text_tokenizer, "<|assistant|>\n")
    items = [{"prompt": "<|user|>\nHello", "images": None, "idx": i, "eval_mode": True} for i in (7, 8, 9)]
    with pytest.warns(UserWarning, match="Could not find response key"):
        batch = collator.torch_call(items)
    assert batch["labels"][:, 0].tolist() == [7, 8, 9]
    assert all("idx" not in item for item in items)
    assert torch.all(batch["labels"][:, 1:] == -100)


def test_evaluation_run_through_a_data_loader(text_split, text_tokenizer):
    dataset_path, recipe = text_split
    train, test, collator = trainfeed.load_dataset(
        str(dataset_path), text_tokenizer, str(recipe), max_eval_samples=1, eval_mode=True
    )
    assert (len(train), len(test)) == (2, 1)
    item = train[1]
    assert item["eval_mode"] is True and not item["prompt"].endswith("<|end|>")
    assert item["prompt"].endswith("<|assistant|>\n") and "I'm doing well" not in item["prompt"]
    batch = next(iter(DataLoader(train, batch_size=2, collate_fn=collator.torch_call)))
    # Each prompt ends with the template: after the index column only the
    # shorter row's right padding is left, which this module does not mask.
    labels, mask = batch["labels"], batch["attention_mask"]
    assert labels[:, 0].tolist() == [0, 1]
    assert torch.equal(labels[:, 1:][mask[:, 1:] == 1], torch.full_like(labels[:, 1:][mask[:, 1:] == 1], -100))
    assert torch.all(labels[mask == 0] == text_tokenizer.pad_token_id) and (mask == 0).any()
    messages, length = test.get_sample_by_index(0)
    assert messages[-1] == {"role": "assistant", "content": "Hi there!"}
    assert length == len(text_tokenizer(train[0]["prompt"])["input_ids"])


def test_vision_split_with_another_processor(make_dataset_dir, make_recipe, llava_processor, red_image, blue_image):
    rows = [dict(chat, images=[red_image, blue_image]) for chat in TWO_ROW_CHATS]
    train, _, collator = trainfeed.load_dataset(
        str(make_dataset_dir(rows, rows)), llava_processor.tokenizer, str(make_recipe()), processor=llava_processor
    )
    assert collator.processor_type == "default"
    item = train[0]
    assert item["prompt"].startswith("<|user|>\n<|image_1|>\n<|image_2|>\nHello")
    assert len(item["images"]) == 2
    batch = collator.torch_call([train[0], train[1]])
    assert batch["pixel_values"].shape[0] == 4
    template = collator.response_token_ids
    for row, labels in zip(batch["input_ids"].tolist(), batch["labels"].tolist()):
        end = next(i for i in range(len(row)) if row[i : i + len(template)] == template) + len(template)
        assert labels[:end] == [-100] * end and labels[end:] == row[end:]
