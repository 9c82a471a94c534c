"""trainfeed end to end: image entries and markers, the index column, a split with another processor."""

import base64
import io

import pytest
import torch
from PIL import Image

from orvane_sdk.fast.train import trainfeed
from tests.support.helpers import TWO_ROW_CHATS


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
    for row, labels in zip(batch["input_ids"].tolist(), batch["labels"].tolist(), strict=True):
        end = next(i for i in range(len(row)) if row[i : i + len(template)] == template) + len(template)
        assert labels[:end] == [-100] * end and labels[end:] == row[end:]
