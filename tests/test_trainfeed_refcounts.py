"""trainfeed holds no stray references: repeated calls, on success and on error."""

from __future__ import annotations

import gc
import json
import sys
import warnings
from collections.abc import Callable
from typing import Any

import pytest
import torch
from transformers import Qwen2_5_VLProcessor

from orvane_sdk.dto.model import Message, ModelChatInput, Role
from orvane_sdk.fast.train import trainfeed
from tests.support.helpers import refcount_changes, substitute_encoders

CALLS = 1000


class Tokenizer:
    eos_token = "<eos>"
    model_max_length = 8
    pad_token_id = 0
    eos_token_id = 1
    mask_token = None

    def __init__(self) -> None:
        self.rendered = counted_text("rendered")
        self.fail_render = False
        self.fail_call = False

    def apply_chat_template(self, messages, **kwargs):
        if self.fail_render:
            raise Failure("template")
        return self.rendered

    def __call__(self, *args, **kwargs):
        if self.fail_call:
            raise Failure("call")
        return {"input_ids": torch.zeros((1, 3), dtype=torch.long)}

    def encode(self, text, add_special_tokens=True):
        return [int(t) for t in text.split()]

    def decode(self, row):
        return "decoded"


class Processor(Tokenizer):
    pass


class QwenProcessor(Qwen2_5_VLProcessor):
    def __init__(self) -> None:
        Tokenizer.__init__(self)  # type: ignore[arg-type]

    apply_chat_template = Tokenizer.apply_chat_template
    __call__ = Tokenizer.__call__


class Image:
    def save(self, buffer, format):
        buffer.write(b"\x89PNG")


class Failure(Exception):
    pass


class Index(int):
    """An index object whose references can be counted (small ints are immortal)."""


class Flag:
    def __init__(self, value: bool) -> None:
        self.value = value

    def __bool__(self) -> bool:
        return self.value


def counted_text(text: str) -> str:
    """A string built at run time: literals are immortal, so their counts say nothing."""
    return "".join(list(text))


def assert_steady(run: Callable[[], Any], *objects: Any, error: type[BaseException] | None = None) -> None:
    """Reference counts of `objects` are the same before and after many runs."""

    def once() -> None:
        if error is None:
            run()
            return
        try:
            run()
        except error:
            pass
        else:
            raise AssertionError(f"expected {error.__name__}")

    objects = tuple(obj for obj in objects if obj is not None)
    assert all(sys.getrefcount(obj) < 1 << 30 for obj in objects), "an immortal object counts nothing"
    assert refcount_changes(once, *objects, repeat=CALLS, warm_up=20) == []


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Keep the libraries' objects out of the collections, which then stay quick."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(trainfeed, "print", lambda *args: None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


class World:
    """The objects one dataset holds, and the objects it hands out."""

    def __init__(self, processor_kind: str | None, *, failing: str | None = None, eval_mode: bool = False) -> None:
        self.tokenizer = Tokenizer()
        self.processor = {None: None, "other": Processor(), "qwen": QwenProcessor()}[processor_kind]
        self.images = [Image(), Image()]
        self.index = Index(0)
        self.eval_mode = Flag(eval_mode)
        self.record = ModelChatInput(
            messages=[Message(role=Role.USER, content="U"), Message(role=Role.ASSISTANT, content="A")],
            images=self.images,
        )
        self.row = object()

        def preprocessor(row):
            if failing == "preprocessor":
                raise Failure("row")  # a fresh one: a re-raised instance grows its traceback
            return self.record

        self.preprocessor = preprocessor
        if failing == "template":
            (self.processor if processor_kind == "qwen" else self.tokenizer).fail_render = True
        if failing == "tokenize":
            (self.processor or self.tokenizer).fail_call = True
        self.dataset = trainfeed.OrvaneDataset(
            [self.row], self.tokenizer, self.preprocessor, processor=self.processor, eval_mode=self.eval_mode
        )

    def held(self) -> tuple:
        return (
            self.tokenizer,
            self.processor,
            self.preprocessor,
            self.images,
            self.record,
            self.row,
            self.tokenizer.rendered,
            self.dataset,
            self.index,
            self.eval_mode,
        )


@pytest.mark.parametrize("processor_kind", [None, "other", "qwen"])
@pytest.mark.parametrize("eval_mode", [False, True])
def test_items(quiet, processor_kind, eval_mode):
    world = World(processor_kind, eval_mode=eval_mode)
    assert_steady(lambda: world.dataset[world.index], *world.held())
    assert_steady(lambda: world.dataset.get_sample_by_index(world.index), *world.held())


@pytest.mark.parametrize("processor_kind", [None, "other", "qwen"])
@pytest.mark.parametrize("failing", ["preprocessor", "template", "tokenize"])
def test_item_errors(quiet, processor_kind, failing):
    world = World(processor_kind, failing=failing)
    if failing != "tokenize":  # items do not tokenize
        assert_steady(lambda: world.dataset[world.index], *world.held(), error=Failure)
    assert_steady(lambda: world.dataset.get_sample_by_index(world.index), *world.held(), error=Failure)
    assert_steady(lambda: world.dataset[Index(1)], *world.held(), error=IndexError)


@pytest.mark.parametrize("processor_kind", ["other", "qwen"])
def test_image_placeholders(quiet, processor_kind):
    world = World(processor_kind)
    content = counted_text("Describe")
    messages = [{"role": "system", "content": "S"}, {"role": "user", "content": content}]

    def placeholder():
        messages[1]["content"] = content
        return world.dataset.add_image_placeholder(messages, world.images)

    assert_steady(placeholder, *world.held(), messages, content)
    no_user = [{"role": "system", "content": "S"}]
    assert_steady(lambda: world.dataset.add_image_placeholder(no_user, world.images), *world.held(), no_user)
    no_role = [{"content": "S"}, {"role": "user", "content": content}]
    assert_steady(lambda: world.dataset.add_image_placeholder(no_role, world.images), no_role, error=KeyError)
    nested = [world.images]
    if processor_kind == "qwen":
        assert_steady(
            lambda: world.dataset.add_image_placeholder(messages, nested), messages, nested, error=AttributeError
        )
    else:
        messages[1]["content"] = ["not", "text"]
        assert_steady(lambda: world.dataset.add_image_placeholder(messages, nested), messages, nested, error=TypeError)


class TaggedTensor(torch.Tensor):
    pass


@pytest.mark.parametrize("general", [False, True], ids=["in memory", "tensor ops"])
def test_torch_call(quiet, general):
    tokenizer = Tokenizer()
    collator = trainfeed.OrvaneDataCollator(tokenizer, "5 6")
    input_ids = torch.tensor([[2, 5, 6, 3], [1, 1, 1, 1]])
    if general:
        input_ids = input_ids.as_subclass(TaggedTensor)
    prompt, images, flag = counted_text("prompt"), [Image()], Flag(True)
    indices = (Index(7), Index(8))

    def batch():
        return collator.torch_call([{"prompt": prompt, "images": images, "idx": i, "eval_mode": flag} for i in indices])

    with substitute_encoders(trainfeed, lambda values: {"input_ids": input_ids}):
        assert batch()["labels"][:, 0].tolist() == [7, 8]
        held = (tokenizer, collator, input_ids, prompt, images, flag, trainfeed.default_encoder, *indices)
        assert_steady(batch, *held)

        # Error paths: items without "idx", a warning turned error.
        collated = [{"prompt": prompt, "images": images, "eval_mode": flag}]
        assert_steady(lambda: collator.torch_call(collated), *held, collated, error=KeyError)
        assert_steady(lambda: collator.torch_call([]), *held, error=IndexError)
        item = {"prompt": prompt, "images": images, "idx": indices[0], "eval_mode": flag}
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert_steady(lambda: collator.torch_call([item, dict(item)]), *held, item, error=UserWarning)

    def failing(values):
        raise Failure("encoder")

    with substitute_encoders(trainfeed, failing):
        assert_steady(lambda: collator.torch_call([item]), *held, item, error=Failure)


def test_load_dataset(monkeypatch, tmp_path):
    tokenizer, processor = Tokenizer(), Processor()
    preprocessor = object()
    splits = {"train": [1], "test": [2, 3]}
    monkeypatch.setattr(trainfeed, "load_code_from_string", lambda code, name: preprocessor)
    monkeypatch.setattr(trainfeed, "load_from_disk", lambda path: splits)
    monkeypatch.setattr(trainfeed, "detect_response_template", lambda tok: "5 6")
    (tmp_path / "preprocessor").mkdir()
    (tmp_path / "preprocessor" / "code.py").write_text("def f(x):\n    return x\n")
    (tmp_path / "preprocessor" / "meta.json").write_text(json.dumps({"fn_name": "f"}))
    recipe = counted_text(str(tmp_path))
    held = (tokenizer, processor, preprocessor, splits, splits["train"], splits["test"], recipe)
    assert_steady(lambda: trainfeed.load_dataset("d", tokenizer, recipe, processor), *held)

    missing = counted_text(str(tmp_path / "missing"))
    assert_steady(
        lambda: trainfeed.load_dataset("d", tokenizer, missing, processor), *held, missing, error=FileNotFoundError
    )
    del splits["test"]
    assert_steady(lambda: trainfeed.load_dataset("d", tokenizer, recipe, processor), *held, error=KeyError)
    (tmp_path / "preprocessor" / "meta.json").write_text("{}")
    assert_steady(lambda: trainfeed.load_dataset("d", tokenizer, recipe, processor), *held, error=KeyError)
