"""Truncation never cuts into a picture: the collate step counts each row's picture tokens by the
processor's own rules before the call, and a row truncation would cut into or before a picture fails
as the call fails (or with ValueError where the call cuts it silently), with a note of its counts and
the fixes. A cut in the text after the last picture is the call's own. The count itself must be the
processor's: it is compared with the processor's expansion for pictures of many sizes, on the real
SmolVLM (with and without splitting) and a Qwen2.5-VL processor built offline."""

from __future__ import annotations

from typing import Any

import pytest
from PIL import Image

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.pictures import count

SMOLVLM = "HuggingFaceTB/SmolVLM-256M-Instruct"
SIZES = [(64, 64), (300, 200), (1000, 700), (512, 512), (2000, 100), (56, 56), (31, 400)]


@pytest.fixture(scope="module")
def smolvlm() -> Any:
    from transformers import AutoProcessor

    return AutoProcessor.from_pretrained(SMOLVLM)


@pytest.fixture
def splitting(smolvlm: Any) -> Any:
    """SmolVLM's processor, its splitting setting, max length and truncation side (left) restored after the test."""
    tokenizer = smolvlm.tokenizer
    before = smolvlm.image_processor.do_image_splitting, tokenizer.model_max_length, tokenizer.truncation_side
    yield smolvlm
    smolvlm.image_processor.do_image_splitting, tokenizer.model_max_length, tokenizer.truncation_side = before


def conversation(image: Image.Image, question: str = "What colour is it?") -> list[dict[str, Any]]:
    return [
        {"role": "user", "content": [{"type": "image", "image": image}, {"type": "text", "text": question}]},
        {"role": "assistant", "content": [{"type": "text", "text": "Red, all of it."}]},
    ]


def items(processor: Any, images: list[Image.Image], question: str = "What colour is it?") -> list[dict[str, Any]]:
    """trainfeed2's items, as its dataset makes them."""
    rows = []
    for i, image in enumerate(images):
        messages = conversation(image, question)
        prompt = processor.apply_chat_template(messages, tokenize=False)
        rows.append({"prompt": prompt, "messages": messages, "idx": i, "eval_mode": False})
    return rows


def collator_of(processor: Any) -> Any:
    return trainfeed2.OrvaneDataCollator(processor.tokenizer, "Assistant:", processor)


def direct_call(processor: Any, prompts: list[str], images: list[list[Image.Image]]) -> Any:
    """The specified processor call, as the encoders make it."""
    return processor(
        text=prompts,
        images=images,
        return_tensors="pt",
        max_length=processor.tokenizer.model_max_length,
        truncation=True,
        padding=True,
    )


def specified_error(processor: Any, prompts: list[str], images: list[list[Image.Image]]) -> type[BaseException]:
    """The type the specified call raises for these rows; ValueError where it raises none."""
    try:
        direct_call(processor, prompts, images)
    except Exception as error:
        return type(error)
    return ValueError


@pytest.mark.parametrize("split", [True, False])
def test_the_count_is_the_processors_expansion_for_pictures_of_every_size(splitting: Any, split: bool) -> None:
    processor = splitting
    processor.image_processor.do_image_splitting = split
    for width, height in SIZES:
        image = Image.new("RGB", (width, height), "red")
        prompts = [row["prompt"] for row in items(processor, [image, image], "Short?")]
        prompts[1] += " and a longer text after the picture"
        batch = processor(text=prompts, images=[[image], [image]], return_tensors="pt", padding=True)
        rows = count.picture_rows(processor, prompts, [[image], [image]])
        assert rows is not None
        assert [r.length for r in rows] == batch["attention_mask"].sum(1).tolist(), (width, height)
        image_ids = (batch["input_ids"] == processor.image_token_id).sum(1).tolist()
        assert [r.image_token_ids for r in rows] == image_ids


def test_the_count_is_the_qwen_processors_expansion(qwen_processor: Any) -> None:
    for width, height in SIZES:
        image = Image.new("RGB", (width, height), "red")
        prompts = [qwen_processor.apply_chat_template(conversation(image), tokenize=False)] * 2
        batch = qwen_processor(text=prompts, images=[image, image], return_tensors="pt", padding=True)
        rows = count.picture_rows(qwen_processor, prompts, [image, image])
        assert rows is not None
        assert [r.length for r in rows] == batch["attention_mask"].sum(1).tolist()
        pads = (batch["input_ids"] == qwen_processor.image_token_id).sum(1).tolist()
        assert [r.image_token_ids for r in rows] == pads == [int(g.prod()) // 4 for g in batch["image_grid_thw"]]


def test_a_max_length_below_smolvlms_picture_fails_as_the_call_does_with_the_counts_and_fixes(splitting: Any) -> None:
    """The real SmolVLM: a 64-pixel picture is 1,088 image tokens with splitting; 600 cuts into it."""
    processor = splitting
    processor.tokenizer.model_max_length = 600
    picture = Image.new("RGB", (64, 64), "red")
    small = Image.new("RGB", (20, 20), "blue")
    batch_items = items(processor, [picture, small])
    expected = specified_error(processor, [row["prompt"] for row in batch_items], [[picture], [small]])
    with pytest.raises(expected) as raised:
        collator_of(processor)(batch_items)
    (note,) = raised.value.__notes__
    assert "row 0: 1 picture(s) taking 1,127 tokens (1,088 image tokens), text " in note
    assert "row 1" in note  # a 20-pixel picture is upscaled and split as well
    assert "against a max length of 600" in note
    assert "raise the max length (tokenizer.model_max_length)" in note
    assert "do_image_splitting = False" in note and "longest_edge" in note
    assert "shorten the row's text" in note

    # Without splitting the picture is 64 image tokens, and the same rows are the call's batch.
    processor.image_processor.do_image_splitting = False
    batch = collator_of(processor)(items(processor, [picture, small]))
    direct = direct_call(processor, [row["prompt"] for row in batch_items], [[picture], [small]])
    assert batch["input_ids"].equal(direct["input_ids"])
    assert (batch["input_ids"] == processor.image_token_id).sum(1).tolist() == [64, 64]


def test_a_cut_in_the_text_after_the_last_picture_is_the_calls_own(splitting: Any) -> None:
    processor = splitting
    processor.image_processor.do_image_splitting = False
    processor.tokenizer.truncation_side = "right"  # SmolVLM's own is left: any cut beyond 3 tokens is a picture's
    picture = Image.new("RGB", (64, 64), "red")
    batch_items = items(processor, [picture], "What colour is it? " * 20)
    (row,) = count.picture_rows(processor, [batch_items[0]["prompt"]], [[picture]]) or []
    processor.tokenizer.model_max_length = row.last_end + 3
    assert row.length > processor.tokenizer.model_max_length
    batch = collator_of(processor)(batch_items)
    direct = direct_call(processor, [batch_items[0]["prompt"]], [[picture]])
    assert batch["input_ids"].shape[1] == row.last_end + 3
    assert batch["input_ids"].equal(direct["input_ids"])
    assert batch["pixel_values"].equal(direct["pixel_values"])


@pytest.mark.parametrize("side", ["right", "left"])
def test_qwen_rows_cut_into_a_picture_fail_in_both_modules(qwen_processor: Any, side: str) -> None:
    """The Qwen2.5-VL processor through trainfeed's qwen_vl_encoder and trainfeed2's multimodal_encoder:
    right truncation cutting before the picture's end, or left truncation cutting into its start."""
    tokenizer = qwen_processor.tokenizer
    image = Image.new("RGB", (56, 56), "red")
    prompt = qwen_processor.apply_chat_template(conversation(image, "colour " * 30), tokenize=False)
    (row,) = count.picture_rows(qwen_processor, [prompt], [image]) or []
    before = tokenizer.model_max_length, tokenizer.truncation_side
    tokenizer.truncation_side = side
    tokenizer.model_max_length = row.last_end - 1 if side == "right" else row.length - row.first_start - 1
    try:
        expected = specified_error(qwen_processor, [prompt], [[image]])
        values = {"prompt": [prompt], "images": [[image]]}
        for encoder in (trainfeed.qwen_vl_encoder, trainfeed2.multimodal_encoder):
            with pytest.raises(expected) as raised:
                encoder(tokenizer, qwen_processor, values)
            assert "row 0: 1 picture(s) taking 4 tokens (4 image tokens)" in raised.value.__notes__[-1]
            assert "max_pixels" in raised.value.__notes__[-1]
        # One token more and the picture is whole: the call truncates the text as specified.
        tokenizer.model_max_length += 1
        batch = trainfeed.qwen_vl_encoder(tokenizer, qwen_processor, values)
        assert (batch["input_ids"] == qwen_processor.image_token_id).sum() == 4
    finally:
        tokenizer.model_max_length, tokenizer.truncation_side = before


def test_pictures_of_a_family_not_counted_go_to_the_call_as_they_are(llava_processor: Any) -> None:
    assert count.picture_count(llava_processor) is None
    assert count.cut_note(llava_processor, ["<image> hi"], [Image.new("RGB", (28, 28))], 2) is None
