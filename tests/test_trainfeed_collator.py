"""trainfeed's completion-only collator: its construction, the processor types, the values it hands
its encoders and the encoders it picks. The masking both modules share is in test_masking.py."""

from __future__ import annotations

import contextlib

import pytest
import torch

from orvane_sdk.fast.train import trainfeed
from tests.support.helpers import encoders_returning

IGNORE = -100


class IdTokenizer:
    """Text is a space-separated list of token ids."""

    pad_token_id = 0
    eos_token_id = 1
    mask_token = None
    model_max_length = 64

    def encode(self, text: str, add_special_tokens: bool = True) -> list[int]:
        return [int(token) for token in text.split()]


def first_template_labels(rows: list[list[int]], ids: list[int]) -> list[list[int]]:
    """Each row masked up to the end of its first template occurrence."""
    n = len(ids)
    starts = [next(p for p in range(len(row)) if row[p : p + n] == ids) for row in rows]
    return [[IGNORE] * (start + n) + row[start + n :] for row, start in zip(rows, starts, strict=True)]


@pytest.fixture
def encode_as():
    """``encode_as(input_ids, **extra)``: from then on the module's encoders
    return a batch of these tensors; returns the (values, batch) of each call."""
    with contextlib.ExitStack() as stack:
        yield lambda input_ids, **extra: stack.enter_context(encoders_returning(trainfeed, input_ids, **extra))


@pytest.fixture
def id_collator():
    return trainfeed.OrvaneDataCollator(IdTokenizer(), "5 6")


# --- construction ---


@pytest.mark.parametrize(
    "processor_fixture, expected",
    [(None, "default"), ("llava_processor", "default"), ("qwen_processor", "qwen2_5_vl")],
)
def test_attributes(request, text_tokenizer, processor_fixture, expected):
    processor = request.getfixturevalue(processor_fixture) if processor_fixture else None
    collator = trainfeed.OrvaneDataCollator(text_tokenizer, "<|assistant|>\n", processor=processor)
    assert collator.tokenizer is text_tokenizer and collator.processor is processor
    assert collator.processor_type == expected
    assert collator.response_template == "<|assistant|>\n"
    assert collator.response_token_ids == text_tokenizer.encode("<|assistant|>\n", add_special_tokens=False)
    assert type(collator.response_token_ids) is list and collator.ignore_index == IGNORE


@pytest.mark.parametrize("processor", [0, [], ""])
def test_false_processor_is_default_without_asking_the_detector(monkeypatch, processor):
    asked = []
    monkeypatch.setattr(trainfeed, "detect_processor_type", lambda p: asked.append(p) or "qwen2_5_vl")
    collator = trainfeed.OrvaneDataCollator(IdTokenizer(), "5", processor=processor)
    assert collator.processor_type == "default" and asked == []
    truthy = object()
    assert trainfeed.OrvaneDataCollator(IdTokenizer(), "5", truthy).processor_type == "qwen2_5_vl"
    assert asked == [truthy]


def test_base_initialiser_is_reached_after_the_class_name_is_rebound(monkeypatch):
    original = trainfeed.OrvaneDataCollator
    monkeypatch.setattr(trainfeed, "OrvaneDataCollator", type("Other", (), {}))
    collator = original(tokenizer=IdTokenizer(), response_template="5 6")
    assert collator.response_token_ids == [5, 6] and collator.ignore_index == IGNORE

    class Derived(original):
        pass

    assert Derived(IdTokenizer(), "7").response_token_ids == [7]


# --- the values handed to the encoder ---


def test_values_hold_every_field_but_eval_mode_and_idx(id_collator, encode_as):
    calls = encode_as(torch.tensor([[5, 6], [5, 6]]))
    images = [object()]
    examples = [
        {"prompt": "a", "images": images, "idx": 0, "eval_mode": False, "extra": 1},
        {"extra": 2, "prompt": "b", "idx": 1, "eval_mode": False},
    ]
    kept = [dict(item) for item in examples]
    id_collator.torch_call(examples)
    values, batch = calls[-1]
    assert list(values) == ["prompt", "images", "extra"]
    assert values == {"prompt": ["a", "b"], "images": [images], "extra": [1, 2]}
    assert values["images"][0] is images
    for item, before in zip(examples, kept, strict=True):
        del before["idx"]
        assert item == before
    assert examples[0]["images"] is images
    # Collated items have lost "idx": a second call fails.
    with pytest.raises(KeyError, match="idx"):
        id_collator.torch_call(examples)


# --- through the real encoders ---


def test_default_and_qwen_encoders_are_used(monkeypatch, text_tokenizer, qwen_processor, red_image):
    used = []
    for name in ("default_encoder", "qwen_vl_encoder", "default_image_encoder"):
        real = getattr(trainfeed, name)
        monkeypatch.setattr(trainfeed, name, lambda t, p, v, name=name, real=real: used.append(name) or real(t, p, v))
    text = trainfeed.OrvaneDataCollator(text_tokenizer, "<|assistant|>\n")
    batch = text.torch_call(
        [
            {
                "prompt": "<|user|>\nHello<|end|>\n<|assistant|>\nHi there!<|end|>\n",
                "images": None,
                "idx": 0,
                "eval_mode": False,
            }
        ]
    )
    assert {"input_ids", "attention_mask", "labels"} <= set(batch)
    tokenizer = qwen_processor.tokenizer
    qwen = trainfeed.OrvaneDataCollator(tokenizer, "<|im_start|>assistant\n", processor=qwen_processor)
    prompt = (
        "<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>Describe<|im_end|>\n"
        "<|im_start|>assistant\nIt is red.<|im_end|>\n"
    )
    batch = qwen.torch_call([{"prompt": prompt, "images": [red_image], "idx": 0, "eval_mode": False}])
    assert used == ["default_encoder", "qwen_vl_encoder"]
    assert "pixel_values" in batch and "image_grid_thw" in batch
    assert batch["labels"].tolist() == first_template_labels(batch["input_ids"].tolist(), qwen.response_token_ids)
