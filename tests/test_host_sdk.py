"""The host-SDK stand-ins: chat records, recipe code, the response template and the vision helper."""

from __future__ import annotations

import base64
import copy
import io
import json
import multiprocessing
import pickle
from types import SimpleNamespace

import pytest
from PIL import Image

from orvane_sdk.dto.model import Message, ModelChatInput, Role
from orvane_sdk.fast.inspect import load_code_from_string
from orvane_sdk.fast.multimodal.vision import process_vision_info
from orvane_sdk.utils.model import detect_response_template
from tests.support.helpers import PREPROCESSOR_CODE, TWO_ROW_CHATS


def chat(*turns: tuple[str, str]) -> list[Message]:
    return [Message(role=Role(role), content=content) for role, content in turns]


def png_bytes(image: Image.Image) -> bytes:
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return buffer.getvalue()


# Chat records


def test_role_members_and_message_role_string() -> None:
    assert Role("user") is Role.USER
    assert Role("assistant").value == "assistant"
    assert Message(role="system", content="x").role is Role.SYSTEM


@pytest.mark.parametrize(
    ("images", "expected"),
    [
        (None, None),
        ([], []),
        ([None], []),
        ([["a"], ["b", None]], ["a", "b"]),
        ([["a"], [], [None]], ["a"]),
        (["a", None, "b"], ["a", "b"]),
    ],
)
def test_record_images_are_flat_without_none(images, expected) -> None:
    record = ModelChatInput(messages=chat(("user", "Hello")), images=images)
    assert record.images == expected


def test_record_keeps_a_flat_image_list_as_given(red_image, blue_image) -> None:
    images = [red_image, blue_image]
    assert ModelChatInput(messages=[], images=images).images is images


def test_get_messages_without_images_gives_fresh_string_mappings() -> None:
    record = ModelChatInput(messages=chat(("user", "Hello"), ("assistant", "Hi there!")))
    first = record.get_messages()
    assert first == [
        {"role": "user", "content": "Hello"},
        {"role": "assistant", "content": "Hi there!"},
    ]
    first[0]["content"] = "changed"
    del first[1:]
    assert record.get_messages()[0]["content"] == "Hello"
    assert len(record.get_messages()) == 2


@pytest.mark.parametrize("images", [None, []])
def test_get_messages_no_images_leaves_user_content_a_string(images) -> None:
    record = ModelChatInput(messages=chat(("user", "Describe")), images=images)
    assert record.get_messages() == [{"role": "user", "content": "Describe"}]


def test_get_messages_puts_images_in_first_user_message_only(red_image, blue_image) -> None:
    record = ModelChatInput(
        messages=chat(
            ("system", "You are a helpful assistant."),
            ("user", "Describe"),
            ("assistant", "Red and blue."),
            ("user", "Thanks"),
        ),
        images=[[red_image], [blue_image, None]],
    )
    messages = record.get_messages()
    assert messages[0] == {"role": "system", "content": "You are a helpful assistant."}
    assert messages[1] == {
        "role": "user",
        "content": [
            {"type": "image", "image": red_image},
            {"type": "image", "image": blue_image},
            {"type": "text", "text": "Describe"},
        ],
    }
    assert messages[2]["content"] == "Red and blue."
    assert messages[3]["content"] == "Thanks"
    assert record.messages[1].content == "Describe"


def test_record_pickles(red_image) -> None:
    record = ModelChatInput(messages=chat(("user", "Describe")), images=[red_image])
    clone = pickle.loads(pickle.dumps(record))
    assert clone.messages == record.messages
    assert clone.messages[0].role is Role.USER
    assert png_bytes(clone.images[0]) == png_bytes(red_image)


# Recipe loading


def test_loaded_preprocessor_builds_records() -> None:
    preprocess = load_code_from_string(PREPROCESSOR_CODE, "preprocess")
    assert preprocess.__name__ == "preprocess"
    record = preprocess(TWO_ROW_CHATS[1])
    assert isinstance(record, ModelChatInput)
    assert record.images is None
    assert record.get_messages() == TWO_ROW_CHATS[1]["messages"]


@pytest.mark.parametrize(
    ("code", "error", "match"),
    [
        ("def other(x):\n    return x\n", NameError, "'preprocess'"),
        ("preprocess = 3\n", TypeError, "'preprocess'"),
        ("def preprocess(x:\n", SyntaxError, None),
        ("raise RuntimeError('recipe failed')\n", RuntimeError, "recipe failed"),
    ],
)
def test_load_code_errors(code, error, match) -> None:
    with pytest.raises(error, match=match):
        load_code_from_string(code, "preprocess")


def test_each_load_gets_a_fresh_namespace() -> None:
    code = "calls = []\ndef count(x):\n    calls.append(x)\n    return len(calls)\n"
    first = load_code_from_string(code, "count")
    first(0)
    assert first(0) == 2
    assert load_code_from_string(code, "count")(0) == 1


def test_loaded_function_runs_in_a_spawned_worker() -> None:
    preprocess = load_code_from_string(PREPROCESSOR_CODE, "preprocess")
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        record = pool.apply(preprocess, (TWO_ROW_CHATS[0],))
    assert record.get_messages() == TWO_ROW_CHATS[0]["messages"]


# Response template


@pytest.mark.parametrize(
    ("tokenizer_name", "expected"),
    [("text_tokenizer", "<|assistant|>\n"), ("chatml_tokenizer", "<|im_start|>assistant\n")],
)
def test_detect_response_template(request, tokenizer_name, expected) -> None:
    tokenizer = request.getfixturevalue(tokenizer_name)
    assert detect_response_template(tokenizer) == expected


def test_response_template_when_template_closes_without_prompt(text_tokenizer) -> None:
    # Without a generation prompt this template ends the chat with the eos
    # token; "<|endoftext|>" and "<|assistant|>" share their first characters.
    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.chat_template = (
        "{% for m in messages %}{{ '<|' + m['role'] + '|>\\n' + m['content'] + '<|end|>\\n' }}"
        "{% endfor %}{% if add_generation_prompt %}{{ '<|assistant|>\\n' }}"
        "{% else %}{{ '<|endoftext|>' }}{% endif %}"
    )
    assert detect_response_template(tokenizer) == "<|assistant|>\n"


@pytest.mark.parametrize(
    ("tokenizer", "match"),
    [
        (SimpleNamespace(chat_template=None), "no chat template"),
        (
            SimpleNamespace(chat_template="", apply_chat_template=lambda *a, **k: "Hello"),
            "adds nothing",
        ),
    ],
)
def test_response_template_errors(tokenizer, match) -> None:
    with pytest.raises(ValueError, match=match):
        detect_response_template(tokenizer)


# Vision info


def test_process_vision_info_reads_record_images_in_order(red_image, blue_image) -> None:
    record = ModelChatInput(
        messages=chat(("user", "Describe"), ("assistant", "Two squares.")),
        images=[red_image, blue_image],
    )
    images, videos = process_vision_info(record.get_messages())
    assert images == [red_image, blue_image]
    assert videos is None


def test_process_vision_info_without_images() -> None:
    record = ModelChatInput(messages=chat(("user", "Hello"), ("assistant", "Hi there!")))
    assert process_vision_info(record.get_messages()) == (None, None)
    assert process_vision_info([]) == (None, None)


@pytest.mark.parametrize("form", ["grey image", "data uri", "path", "file uri"])
def test_process_vision_info_image_sources(tmp_path, red_image, form) -> None:
    grey = red_image.convert("L")
    path = tmp_path / "grey.png"
    grey.save(path)
    source = {
        "grey image": grey,
        "data uri": "data:image/png;base64," + base64.b64encode(png_bytes(grey)).decode(),
        "path": str(path),
        "file uri": f"file://{path}",
    }[form]
    messages = [{"role": "user", "content": [{"type": "image", "image": source}]}]
    (image,), _ = process_vision_info(messages)
    assert image.mode == "RGB"
    assert image.size == grey.size
    assert image.getpixel((0, 0)) == (grey.getpixel((0, 0)),) * 3


@pytest.mark.parametrize(
    "entry",
    [{"type": "image", "image": "https://example.com/a.png"}, {"type": "image"}],
)
def test_process_vision_info_rejects_unusable_entries(entry) -> None:
    with pytest.raises(ValueError):
        process_vision_info([{"role": "user", "content": [entry]}])


def test_recipe_preprocessor_reads_rows_saved_by_datasets(make_recipe, make_dataset_dir, red_image) -> None:
    from datasets import load_from_disk

    recipe = make_recipe()
    code = (recipe / "preprocessor" / "code.py").read_text()
    meta = json.loads((recipe / "preprocessor" / "meta.json").read_text())
    preprocess = load_code_from_string(code, meta["fn_name"])

    image_row = {**TWO_ROW_CHATS[0], "images": [red_image]}
    data = load_from_disk(str(make_dataset_dir(TWO_ROW_CHATS, [image_row])))
    assert len(data["train"]) == 2
    record = preprocess(data["test"][0])
    assert png_bytes(record.images[0]) == png_bytes(red_image)
    assert preprocess(data["train"][1]).images is None
