"""trainfeed's dataset: items, rendering, evaluation samples and image placeholders."""

from __future__ import annotations

import base64
import copy
import io
from types import SimpleNamespace
from typing import Any

import pytest
import torch
from PIL import Image
from transformers import Qwen2_5_VLProcessor

from orvane_sdk.dto.model import Message, ModelChatInput, Role
from orvane_sdk.fast.train import trainfeed

NO_USER_WARNING = "[yellow]Warning: No user message found in the sample[/yellow]"
URI_PREFIX = "data:image/png;base64,"


class RecordingTemplate:
    """apply_chat_template that records the messages and keywords it receives."""

    def __init__(self, rendered: str = "<rendered>") -> None:
        self.rendered = rendered
        self.rendered_calls: list[tuple[list, list]] = []
        self.calls: list[tuple[tuple, dict]] = []

    def apply_chat_template(self, messages, **kwargs):
        self.rendered_calls.append((copy.deepcopy(messages), list(kwargs.items())))
        return self.rendered

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return {"input_ids": torch.zeros((1, 3), dtype=torch.long)}


class RecordingTokenizer(RecordingTemplate):
    eos_token: str | None = "<eos>"
    model_max_length = 16


class RecordingProcessor(RecordingTemplate):
    """A processor of another family than Qwen2.5-VL."""


class RecordingQwenProcessor(Qwen2_5_VLProcessor):
    """A Qwen2.5-VL processor by class, recording instead of processing."""

    def __init__(self) -> None:  # the real one needs its sub-processors
        RecordingTemplate.__init__(self)  # type: ignore[arg-type]

    apply_chat_template = RecordingTemplate.apply_chat_template
    __call__ = RecordingTemplate.__call__


def record(*turns: tuple[str, str], images: Any = None) -> ModelChatInput:
    return ModelChatInput(messages=[Message(role=Role(r), content=c) for r, c in turns], images=images)


def dataset_of(*records: Any, tokenizer: Any = None, **kwargs: Any) -> Any:
    """A dataset whose rows are chat records, with the identity as preprocessor."""
    return trainfeed.OrvaneDataset(list(records), tokenizer or RecordingTokenizer(), lambda row: row, **kwargs)


def png_pixels(uri: str) -> bytes:
    assert uri.startswith(URI_PREFIX)
    png = base64.b64decode(uri.removeprefix(URI_PREFIX), validate=True)
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    return Image.open(io.BytesIO(png)).convert("RGB").tobytes()


@pytest.fixture
def printed(monkeypatch):
    lines: list[tuple] = []
    monkeypatch.setattr(trainfeed, "print", lambda *args, **kwargs: lines.append(args))
    return lines


SUA = (("system", "S"), ("user", "U"), ("assistant", "A"))


# --- construction and length ---


def test_attributes_are_the_arguments():
    data, tokenizer, processor, flag = [], RecordingTokenizer(), RecordingProcessor(), object()

    def preprocessor(row):
        return row

    dataset = trainfeed.OrvaneDataset(data, tokenizer, preprocessor, processor, True, 1000, flag)
    assert dataset.data is data and dataset.tokenizer is tokenizer and dataset.processor is processor
    assert dataset.preprocessor is preprocessor and dataset.eval_mode is flag
    assert isinstance(dataset, torch.utils.data.Dataset)


# --- items ---


@pytest.mark.parametrize(
    "rendered, eos, processor, eval_mode, prompt, flag",
    [
        ("chat", "<eos>", None, False, "chat<eos>", False),
        ("chat\n", "<eos>", None, False, "chat\n<eos>", False),
        ("", "<eos>", None, False, "<eos>", False),
        ("chat<eos>\n", "<eos>", None, False, "chat<eos>\n", True),
        (" chat<eos> \n ", "<eos>", None, False, " chat<eos> \n ", True),
        ("chat<eos>x", "<eos>", None, False, "chat<eos>x<eos>", False),
        ("chat", None, None, False, "chat", True),
        ("chat", "<eos>", None, True, "chat", True),
        # The tokenizer's token also when the processor renders.
        ("chat", "<eos>", "qwen", False, "chat<eos>", False),
    ],
)
def test_end_of_sequence_rule(rendered, eos, processor, eval_mode, prompt, flag):
    tokenizer = RecordingTokenizer()
    tokenizer.eos_token = eos
    processor = RecordingQwenProcessor() if processor else None
    (processor or tokenizer).rendered = rendered
    dataset = dataset_of(
        record(("user", "U"), ("assistant", "A")), tokenizer=tokenizer, processor=processor, eval_mode=eval_mode
    )
    assert dataset[0]["prompt"] == prompt
    assert dataset.print_eos_warning is flag


def test_eos_flag_turns_false_once_and_stays():
    tokenizer = RecordingTokenizer("chat<eos>")
    dataset = dataset_of(record(("user", "U"), ("assistant", "A")), tokenizer=tokenizer)
    dataset[0]
    dataset.get_sample_by_index(0)
    assert dataset.print_eos_warning is True
    tokenizer.rendered = "chat"
    assert dataset[0]["prompt"] == "chat<eos>" and dataset.print_eos_warning is False
    tokenizer.rendered = "chat<eos>"
    dataset[0]
    assert dataset.print_eos_warning is False


TOKENIZER_EVAL = [("tokenize", False), ("add_generation_prompt", True), ("enable_thinking", False)]
TOKENIZER_TRAIN = [("tokenize", False), ("add_generation_prompt", False), ("enable_thinking", False)]
PROCESSOR_EVAL = [("tokenize", False), ("add_generation_prompt", True)]
PROCESSOR_TRAIN = [("tokenize", False), ("add_generation_prompt", False)]


def rendered_user(messages: list[dict]) -> Any:
    return next(m["content"] for m in messages if m["role"] == "user")


@pytest.mark.parametrize(
    "processor_kind, eval_mode, renderer, keywords, roles",
    [
        (None, True, "tokenizer", TOKENIZER_EVAL, ["system", "user"]),
        (None, False, "tokenizer", TOKENIZER_TRAIN, ["system", "user", "assistant"]),
        ("other", True, "tokenizer", TOKENIZER_EVAL, ["system", "user"]),
        ("other", False, "tokenizer", TOKENIZER_TRAIN, ["system", "user", "assistant"]),
        ("qwen", True, "processor", PROCESSOR_EVAL, ["system", "user"]),
        ("qwen", False, "processor", PROCESSOR_TRAIN, ["system", "user", "assistant"]),
    ],
)
def test_item_rendering(red_image, processor_kind, eval_mode, renderer, keywords, roles):
    tokenizer = RecordingTokenizer()
    processor = {None: None, "other": RecordingProcessor(), "qwen": RecordingQwenProcessor()}[processor_kind]
    dataset = dataset_of(
        record(*SUA, images=[red_image]), tokenizer=tokenizer, processor=processor, eval_mode=eval_mode
    )
    dataset[0]
    used, unused = (processor, tokenizer) if renderer == "processor" else (tokenizer, processor)
    assert unused is None or unused.rendered_calls == []
    [(messages, received)] = used.rendered_calls
    assert received == keywords
    assert [m["role"] for m in messages] == roles
    assert all(list(m) == ["role", "content"] for m in messages)
    user = rendered_user(messages)
    if processor_kind is None:
        assert user == "U"
    elif processor_kind == "other":
        assert user == "<|image_1|>\nU"
    else:
        assert [part["type"] for part in user] == ["image", "text"] and user[1]["text"] == "U"
    assert tokenizer.calls == [] and (processor is None or processor.calls == [])


def test_evaluation_rendering_of_a_single_message():
    tokenizer = RecordingTokenizer()
    dataset_of(record(("user", "U")), tokenizer=tokenizer, eval_mode=True)[0]
    assert tokenizer.rendered_calls == [([], TOKENIZER_EVAL)]


def test_item_is_new_and_holds_the_very_objects():
    images, index, flag = object(), ("row", 1), SimpleNamespace()  # a truthy flag object
    rec = SimpleNamespace(messages=[Message(role=Role.USER, content="U")], images=images)
    dataset = trainfeed.OrvaneDataset({index: rec}, RecordingTokenizer("x<eos>"), lambda row: row, eval_mode=flag)
    first, second = dataset[index], dataset[index]
    assert list(first) == ["prompt", "images", "idx", "eval_mode"] and first is not second
    assert first["images"] is images and first["idx"] is index and first["eval_mode"] is flag
    rec.images = None
    assert dataset[index]["images"] is None
    # The mode is read at each call.
    tokenizer = dataset.tokenizer
    dataset.eval_mode = False
    dataset[index]
    assert tokenizer.rendered_calls[-1][1] == TOKENIZER_TRAIN


def test_steps_are_looked_up_at_each_call(monkeypatch):
    """The placeholder and formatting steps through the instance, the type check through the module."""
    seen = []

    class Traced(trainfeed.OrvaneDataset):
        def add_image_placeholder(self, messages, images):
            seen.append(("placeholder", [m["role"] for m in messages], images))
            return [{"role": "user", "content": "replaced"}]

        def format_messages_for_template(self, messages):
            seen.append(("format", messages))
            return messages + [{"role": "assistant", "content": "formatted"}]

    processor = RecordingProcessor()
    kinds = []
    monkeypatch.setattr(
        trainfeed, "detect_processor_type", lambda p: kinds.append(p) or ("default" if p is None else "qwen2_5_vl")
    )
    images = ["x"]
    dataset = Traced([record(*SUA, images=images)], RecordingTokenizer(), lambda row: row, processor=processor)
    dataset[0]
    assert seen[0] == ("placeholder", ["system", "user", "assistant"], images)
    assert seen[1] == ("format", [{"role": "user", "content": "replaced"}])
    assert processor.rendered_calls == [
        ([{"role": "user", "content": "replaced"}, {"role": "assistant", "content": "formatted"}], PROCESSOR_TRAIN)
    ]
    assert kinds == [processor]
    # Without a processor: no placeholder step, the tokenizer renders, the type is still asked.
    dataset.processor = None
    dataset[0]
    assert [step for step, *_ in seen] == ["placeholder", "format", "format"] and kinds == [processor, None]
    assert dataset.tokenizer.rendered_calls[-1][1] == TOKENIZER_TRAIN


def test_last_message_dropped_before_or_after_the_markers(printed):
    """Items in evaluation mode drop it first; get_sample_by_index after the markers."""
    tokenizer = RecordingTokenizer()
    dataset = dataset_of(
        record(("system", "S"), ("user", "U"), images=["x"]),
        tokenizer=tokenizer,
        processor=RecordingProcessor(),
        eval_mode=True,
    )
    messages, _ = dataset.get_sample_by_index(0)
    assert messages[1]["content"] == "<|image_1|>\nU" and printed == []
    assert tokenizer.rendered_calls[-1][0] == [{"role": "system", "content": "S"}]
    dataset[0]
    assert printed == [(NO_USER_WARNING,)]
    assert tokenizer.rendered_calls[-1][0] == [{"role": "system", "content": "S"}]


def test_text_item_from_real_tokenizer(text_tokenizer):
    dataset = dataset_of(record(("user", "Hello"), ("assistant", "Hi there!")), tokenizer=text_tokenizer)
    item = dataset[0]
    assert item["images"] is None and item["eval_mode"] is False
    assert item["prompt"] == "<|user|>\nHello<|end|>\n<|assistant|>\nHi there!<|end|>\n"


def test_qwen_items_are_strings_in_both_modes(qwen_processor, red_image):
    for eval_mode in (False, True):
        rec = record(("user", "Describe"), ("assistant", "It is red."), images=[red_image])
        item = dataset_of(rec, tokenizer=qwen_processor.tokenizer, processor=qwen_processor, eval_mode=eval_mode)[0]
        assert isinstance(item["prompt"], str) and "<|image_pad|>" in item["prompt"]
        assert ("It is red." in item["prompt"]) is not eval_mode


class RowError(Exception):
    pass


def test_preprocessor_error_propagates_and_the_dataset_stays_usable():
    error = RowError("bad row")

    def preprocessor(row):
        if row == "bad":
            raise error
        return record(("user", row), ("assistant", "A"))

    dataset = trainfeed.OrvaneDataset(["ok", "bad"], RecordingTokenizer("x<eos>"), preprocessor)
    for call in (dataset.__getitem__, dataset.get_sample_by_index):
        with pytest.raises(RowError) as caught:
            call(1)
        assert caught.value is error
    assert dataset[0]["idx"] == 0 and dataset.print_eos_warning is True


@pytest.mark.parametrize(
    "bad_record",
    [
        SimpleNamespace(images=None),
        SimpleNamespace(messages=[Message(role=Role.USER, content="U")]),
        SimpleNamespace(messages=[SimpleNamespace(role="user", content="U")], images=None),
    ],
    ids=["no messages", "no images", "role without value"],
)
def test_record_errors_are_attribute_errors(bad_record):
    dataset = trainfeed.OrvaneDataset([bad_record], RecordingTokenizer(), lambda row: row)
    with pytest.raises(AttributeError):
        dataset[0]
    # The images are read after the end-of-sequence rule ran.
    assert dataset.print_eos_warning is (not hasattr(bad_record, "messages") or hasattr(bad_record, "images"))


def test_split_index_errors_are_the_splits_own():
    from datasets import Dataset

    # In memory: datasets 5 cannot load an empty split back from disk.
    empty = Dataset.from_dict({"messages": []})
    for split in ([], empty):
        with pytest.raises(IndexError) as expected:
            split[0]
        dataset = trainfeed.OrvaneDataset(split, RecordingTokenizer(), lambda row: row)
        assert len(dataset) == 0
        with pytest.raises(IndexError) as caught:
            dataset[0]
        assert str(caught.value) == str(expected.value)


def test_index_beyond_a_capped_length_is_served():
    rows = [record(("user", f"U{i}"), ("assistant", "A")) for i in range(5)]
    tokenizer = RecordingTokenizer()
    dataset = trainfeed.OrvaneDataset(rows, tokenizer, lambda row: row, is_test=True, max_eval_samples=2)
    assert len(dataset) == 2
    assert dataset[4]["idx"] == 4
    assert tokenizer.rendered_calls[-1][0][0]["content"] == "U4"


# --- get_sample_by_index ---


def test_sample_by_index_keywords_per_processor(red_image):
    images = [red_image]
    for processor, keywords in (
        (None, TOKENIZER_EVAL),
        (RecordingProcessor(), TOKENIZER_EVAL),
        (RecordingQwenProcessor(), PROCESSOR_EVAL),
    ):
        tokenizer = RecordingTokenizer()
        dataset = dataset_of(record(*SUA, images=images), tokenizer=tokenizer, processor=processor, eval_mode=False)
        messages, length = dataset.get_sample_by_index(0)
        renderer = processor if isinstance(processor, Qwen2_5_VLProcessor) else tokenizer
        [(rendered, received)] = renderer.rendered_calls
        assert received == keywords and [m["role"] for m in rendered] == ["system", "user"]
        assert [m["role"] for m in messages] == ["system", "user", "assistant"] and length == 3
        if processor is None:
            assert tokenizer.calls == [
                (("<rendered>",), {"return_tensors": "pt", "max_length": 16, "truncation": True})
            ]
        else:
            assert tokenizer.calls == []
            [(args, received_call)] = processor.calls
            assert args == ()
            assert list(received_call.items()) == [
                ("text", "<rendered>"),
                ("images", images),
                ("return_tensors", "pt"),
                ("max_length", 16),
                ("truncation", True),
            ]
            assert received_call["images"] is images
        assert dataset.print_eos_warning is True


@pytest.mark.parametrize("user_text", ["How are you?", "Hello there, how can I help you today? " * 20])
def test_sample_by_index_with_real_tokenizer(text_tokenizer, user_text):
    turns = [
        {"role": "system", "content": "You are welcome."},
        {"role": "user", "content": user_text},
        {"role": "assistant", "content": "I'm doing well, thanks!"},
    ]
    dataset = dataset_of(record(*((t["role"], t["content"]) for t in turns)), tokenizer=text_tokenizer)
    messages, length = dataset.get_sample_by_index(0)
    assert messages == turns
    prompt = text_tokenizer.apply_chat_template(turns[:-1], tokenize=False, add_generation_prompt=True)
    expected = min(len(text_tokenizer(prompt)["input_ids"]), text_tokenizer.model_max_length)
    assert length == expected
    if len(user_text) > 200:
        assert length == text_tokenizer.model_max_length


@pytest.mark.parametrize("processor_fixture", ["llava_processor", "qwen_processor"])
def test_sample_by_index_announces_two_images(request, processor_fixture, red_image, blue_image):
    processor = request.getfixturevalue(processor_fixture)
    rec = record(("system", "S"), ("user", "Describe"), ("assistant", "It is red."), images=[red_image, blue_image])
    dataset = dataset_of(rec, tokenizer=processor.tokenizer, processor=processor)
    messages, length = dataset.get_sample_by_index(0)
    content = messages[1]["content"]
    if processor_fixture == "llava_processor":
        assert content == "<|image_1|>\n<|image_2|>\nDescribe"
    else:
        assert [part["type"] for part in content] == ["image", "image", "text"]
        assert [png_pixels(part["image"]) for part in content[:2]] == [red_image.tobytes(), blue_image.tobytes()]
    assert messages[2] == {"role": "assistant", "content": "It is red."}
    assert [m.content for m in rec.messages] == ["S", "Describe", "It is red."]
    prompt = processor.apply_chat_template(messages[:-1], tokenize=False, add_generation_prompt=True)
    expected = processor(text=prompt, images=[red_image, blue_image], return_tensors="pt")["input_ids"].shape[1]
    assert length == expected


# --- image placeholders ---


def placeholder_dataset(processor: Any) -> Any:
    return trainfeed.OrvaneDataset([], RecordingTokenizer(), None, processor=processor)


def sua_messages() -> list[dict]:
    return [{"role": r, "content": c} for r, c in (("system", "S"), ("user", "Describe"), ("assistant", "A"))]


@pytest.mark.parametrize(
    "count, nested, markers",
    [
        (1, False, "<|image_1|>\n"),
        (2, False, "<|image_1|>\n<|image_2|>\n"),
        (10, False, "".join(f"<|image_{k}|>\n" for k in range(1, 11))),
        (2, True, "<|image_1|>\n"),  # one inner list counts as one image
    ],
)
def test_marker_form(red_image, printed, count, nested, markers):
    messages = sua_messages()
    others = [copy.deepcopy(messages[0]), copy.deepcopy(messages[2])]
    images = [[red_image] * count] if nested else [red_image] * count
    result = placeholder_dataset(RecordingProcessor()).add_image_placeholder(messages, images)
    assert result is messages
    assert messages[1] == {"role": "user", "content": markers + "Describe"}
    assert [messages[0], messages[2]] == others and printed == []


def test_entry_form(red_image, blue_image):
    messages = sua_messages()
    user = messages[1]
    assert (
        placeholder_dataset(RecordingQwenProcessor()).add_image_placeholder(messages, (red_image, blue_image))
        is messages
    )
    assert messages[1] is user
    image_a, image_b, text = user["content"]
    assert list(image_a) == ["type", "image"] and image_a["type"] == "image"
    assert [png_pixels(image_a["image"]), png_pixels(image_b["image"])] == [red_image.tobytes(), blue_image.tobytes()]
    assert list(text) == ["type", "text"] and text == {"type": "text", "text": "Describe"}
    assert messages[0]["content"] == "S" and messages[2]["content"] == "A"


class BrokenImage:
    def save(self, buffer, format):
        raise OSError("cannot write PNG")


@pytest.mark.parametrize(
    "images, error",
    [([["image"]], AttributeError), (["red", BrokenImage()], OSError)],
    ids=["nested list", "second image fails"],
)
def test_entry_form_failure_stores_nothing(red_image, images, error):
    images = [[red_image] if entry == ["image"] else red_image if entry == "red" else entry for entry in images]
    messages = sua_messages()
    with pytest.raises(error):
        placeholder_dataset(RecordingQwenProcessor()).add_image_placeholder(messages, images)
    assert messages == sua_messages()


def test_marker_form_on_entry_content_is_a_type_error(red_image):
    messages = sua_messages()
    placeholder_dataset(RecordingQwenProcessor()).add_image_placeholder(messages, [red_image])
    entries = messages[1]["content"]
    with pytest.raises(TypeError):
        placeholder_dataset(RecordingProcessor()).add_image_placeholder(messages, [red_image])
    assert messages[1]["content"] is entries


def test_message_without_role_before_the_user():
    messages = [{"content": "S"}, {"role": "user", "content": "U"}]
    with pytest.raises(KeyError, match="role"):
        placeholder_dataset(RecordingProcessor()).add_image_placeholder(messages, ["x"])


@pytest.mark.parametrize("processor", [RecordingProcessor(), RecordingQwenProcessor()], ids=["markers", "entries"])
@pytest.mark.parametrize("images", [None, [], ()], ids=["None", "empty list", "empty tuple"])
def test_no_images_change_nothing(printed, processor, images):
    messages = sua_messages()
    assert placeholder_dataset(processor).add_image_placeholder(messages, images) is messages
    assert messages == sua_messages() and printed == []


@pytest.mark.parametrize("images", [None, ["x", "y"]])
def test_missing_user_message_warns_once(red_image, printed, images):
    messages = [{"role": "system", "content": "S"}, {"role": "assistant", "content": "A"}]
    before = copy.deepcopy(messages)
    for processor in (RecordingProcessor(), RecordingQwenProcessor()):
        printed.clear()
        assert placeholder_dataset(processor).add_image_placeholder(messages, images) is messages
        assert printed == [(NO_USER_WARNING,)] and messages == before


def test_missing_user_message_is_rendered_by_rich(capsys):
    assert trainfeed.print.__module__.startswith("rich")
    placeholder_dataset(RecordingProcessor()).add_image_placeholder([{"role": "system", "content": "S"}], ["x"])
    out = capsys.readouterr().out
    assert out.strip() == "Warning: No user message found in the sample"
    assert "[yellow]" not in out and "[/yellow]" not in out


def test_missing_user_message_through_an_item(printed, red_image):
    tokenizer = RecordingTokenizer("x<eos>")
    rec = record(("system", "S"), ("assistant", "A"), images=[red_image])
    dataset_of(rec, tokenizer=tokenizer, processor=RecordingProcessor())[0]
    assert printed == [(NO_USER_WARNING,)]
    assert tokenizer.rendered_calls[0][0] == [{"role": "system", "content": "S"}, {"role": "assistant", "content": "A"}]


def test_format_messages_for_template_returns_its_argument():
    messages = sua_messages()
    assert placeholder_dataset(None).format_messages_for_template(messages) is messages
    assert messages == sua_messages()
