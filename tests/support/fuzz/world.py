"""What the fuzzed calls are made with: real offline tokenizers, processors,
datasets and recipes, built once per process, and per-parameter generators that
mix them with malformed substitutes and hostile values.
"""

from __future__ import annotations

import contextlib
import json
import os
import random
import tempfile
import types
import warnings
from pathlib import Path
from typing import Any

import torch
from PIL import Image

from orvane_sdk.fast.train.collate.options import CollateOptions
from orvane_sdk.fast.train.token_cache import TokenCache
from orvane_sdk.fast.train.turns._markers import TurnMarkers
from tests.support.fuzz import hostile
from tests.support.fuzz.hostile import describe, generic, protocol_breaker

# --- malformed tokenizers, processors, records and batches -------------------


class World:
    """The shared fixtures of one process, and the batch the last substitute made."""

    def __init__(self) -> None:
        from transformers import Qwen2_5_VLProcessor

        from tests.support import offline
        from tests.support.helpers import PREPROCESSOR_CODE, TWO_ROW_CHATS

        self.tmp = Path(tempfile.mkdtemp(prefix="orvane-fuzz-"))
        tokenizer_file = self.tmp / "tokenizer.json"
        offline.train_tokenizer().save(str(tokenizer_file))
        self.text_tokenizer = offline.text_tokenizer(tokenizer_file, model_max_length=64)
        cache = TokenCache(self.tmp / "tokens", max_bytes=1 << 20)
        # A cache whose file is gone: it warns once, then encodes without storing.
        gone = TokenCache(self.tmp / "gone-tokens", max_bytes=1 << 20)
        os.unlink(gone.path)
        markers = TurnMarkers("<|assistant|>\n", "<|end|>", "<|end|>\n", ("\n<|user|>\n",))
        self.collate_options = (
            CollateOptions(tokens="cache", token_cache=cache),
            CollateOptions(tokens="cache", token_cache=gone),
            CollateOptions(tokens="call", layout="padding_free"),
            CollateOptions(masking="turns", markers=markers, tokens="cache", token_cache=cache, layout="padding_free"),
            CollateOptions(masking="last_turn", markers=markers),
            types.SimpleNamespace(masking="turns", markers=None, tokens="cache", token_cache=None, layout="x"),
        )
        # A folder of the user's that feedprobe must not write into: its own dataset/, a link as recipe/.
        self.planted = self.tmp / "planted"
        (self.planted / "dataset").mkdir(parents=True)
        (self.planted / "recipe").symlink_to(self.tmp)
        self.chatml_tokenizer = offline.chatml_tokenizer(tokenizer_file, model_max_length=96)
        self.qwen_processor = offline.qwen_processor(self.chatml_tokenizer)
        self.llava_processor = offline.llava_processor(self.text_tokenizer)
        self.qwen_class = Qwen2_5_VLProcessor
        self.image = Image.new("RGB", (28, 28), (255, 0, 0))
        self.odd_image = Image.new("LA", (3, 70))
        self.template = "<|assistant|>\n"
        self.template_ids = self.text_tokenizer.encode(self.template, add_special_tokens=False)
        self.ids = self.template_ids + [self.text_tokenizer.pad_token_id]
        self.rows = TWO_ROW_CHATS
        self.image_rows = [dict(row, images=[self.image]) for row in TWO_ROW_CHATS]
        self.recipe = self._recipe(PREPROCESSOR_CODE, {"fn_name": "preprocess"})
        self.bad_recipes = [
            self._recipe("def f(:\n", {"fn_name": "f"}),
            self._recipe(PREPROCESSOR_CODE, {"other": 1}),
            self._recipe(PREPROCESSOR_CODE, ["fn_name"]),
            self._recipe(PREPROCESSOR_CODE, {"fn_name": "missing"}),
            self._recipe(PREPROCESSOR_CODE, {"fn_name": 5}),
        ]
        (self.bad_recipes[0] / "preprocessor" / "meta.json").write_text("{not json")
        from datasets import Dataset, DatasetDict

        self.dataset_dir = self.tmp / "dataset"
        DatasetDict({"train": Dataset.from_list(self.rows), "test": Dataset.from_list(self.rows)}).save_to_disk(
            str(self.dataset_dir)
        )
        self.only_train_dir = self.tmp / "only-train"
        DatasetDict({"train": Dataset.from_list(self.rows)}).save_to_disk(str(self.only_train_dir))
        self.split = Dataset.from_list(self.rows)
        from orvane_sdk.fast.inspect import load_code_from_string

        self.preprocess = load_code_from_string(PREPROCESSOR_CODE, "preprocess")
        self.current_batch: Any = None
        self.fake_torch: Any = None  # the stand-in bound as `torch` for this call, if any

    def inside(self) -> Any:
        """The working folder for a call: its temporary folder, so that a relative
        path a call writes to (feedprobe writes samples to any folder) lands there."""
        import contextlib

        return contextlib.chdir(self.tmp)

    def _recipe(self, code: str, meta: Any) -> Path:
        recipe = Path(tempfile.mkdtemp(dir=self.tmp, prefix="recipe-"))
        (recipe / "preprocessor").mkdir()
        (recipe / "preprocessor" / "code.py").write_text(code)
        (recipe / "preprocessor" / "meta.json").write_text(json.dumps(meta))
        return recipe


def hostile_batch(rng: random.Random, world: World) -> Any:
    """What a tokenizer, processor or substitute encoder returns: usually a
    mapping with "input_ids" of some awkward kind."""
    if world.fake_torch is not None and rng.random() < 0.6:
        world.current_batch = {"input_ids": FakeTensor(world.fake_torch)}
        return world.current_batch
    kind = rng.randrange(10)
    if kind == 0:
        return rng.choice(({}, {"input_ids": "x"}, {"input_ids": None}, [], None, "input_ids", {"labels": 1}))
    if kind == 1:
        return protocol_breaker(rng)
    ids = hostile.tensor(rng, world.ids) if rng.random() < 0.7 else generic(rng, world.ids)
    if kind == 2:
        batch: Any = hostile.SetItemRaises(input_ids=ids)
    elif kind == 3:
        batch = hostile.FlakyDict(input_ids=ids, choices=[ids, generic(rng, world.ids), hostile.tensor(rng, world.ids)])
    elif kind == 4:
        clone_result = rng.choice((None, "x", hostile.tensor(rng, world.ids), protocol_breaker(rng)))
        batch = {"input_ids": types.SimpleNamespace(clone=lambda: clone_result, shape=(1, 1))}
    else:
        batch = {"input_ids": ids}
    if isinstance(batch, dict) and rng.random() < 0.3:
        batch["attention_mask"] = torch.ones(1, 1)
        batch["pixel_values"] = rng.choice((torch.zeros(1, 2, 1, 1, 2, 2), torch.zeros(2, 3), generic(rng, [])))
        if rng.random() < 0.5:
            batch["image_sizes"] = rng.choice((torch.zeros(1, 2, 2), "x", None))
    world.current_batch = batch
    return batch


def disturb_labels(rng: random.Random, world: World) -> None:
    """Changes the labels of the batch being collated, as a callback could."""
    batch = world.current_batch
    if not isinstance(batch, dict) or not isinstance(batch.get("labels"), torch.Tensor):
        return
    labels = batch["labels"]
    action = rng.randrange(6)
    if action == 0:
        labels.set_(torch.zeros(1, dtype=labels.dtype))
    elif action == 1:
        labels.resize_(0)
    elif action == 2:
        labels.resize_(labels.shape[0] + 3, max(labels.shape[-1], 1) * 4 if labels.dim() else 4)
    elif action == 3:
        batch["labels"] = torch.zeros(1, 1, dtype=torch.int64)
    elif action == 4:
        del batch["labels"]
    else:
        batch.clear()


class HostileTokenizer:
    """A tokenizer whose every answer is chosen by the fuzzer."""

    __fuzz__ = "HostileTokenizer"

    def __init__(self, rng: random.Random, world: World) -> None:
        self._rng, self._world = rng, world
        self.config = {
            "call": rng.choice(("real", "hostile")),
            "encode": rng.choice(("real", "empty", "strings", "huge", "tuple", "subclass", "none", "tensor", "raise")),
            "decode": rng.choice(("real", "raise", "int", "huge", "disturb")),
            "template": rng.choice(("real", "int", "StrSub", "raise", "none", "list")),
            "eos": rng.choice(("real", "none", "int", "breaker", "empty", "long")),
        }
        self.model_max_length = rng.choice((64, 0, -1, None, 2**70, "x", 1.5, protocol_breaker(rng)))
        self.pad_token_id = rng.choice((0, world.text_tokenizer.pad_token_id, None, -100, 2**70, "x"))
        self.eos_token_id = 1

    @property
    def eos_token(self) -> Any:
        return {
            "real": "<|end|>",
            "none": None,
            "int": 5,
            "breaker": protocol_breaker(self._rng),
            "empty": "",
            "long": "x" * 3000,
        }[self.config["eos"]]

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        if self.config["call"] == "real":
            return self._world.text_tokenizer(*args, **kwargs)
        return hostile_batch(self._rng, self._world)

    def encode(self, text: Any, *args: Any, **kwargs: Any) -> Any:
        kind = self.config["encode"]
        if kind == "real":
            return self._world.text_tokenizer.encode(str(text), add_special_tokens=False)
        if kind == "raise":
            raise ValueError("hostile encode")
        return {
            "empty": [],
            "strings": ["a"],
            "huge": [2**70],
            "tuple": tuple(self._world.template_ids),
            "subclass": hostile.ListSub(self._world.template_ids),
            "none": None,
            "tensor": torch.tensor(self._world.template_ids),
        }[kind]

    def decode(self, ids: Any, *args: Any, **kwargs: Any) -> Any:
        kind = self.config["decode"]
        if kind == "raise":
            raise RuntimeError("hostile decode")
        if kind == "disturb":
            disturb_labels(self._rng, self._world)
            return "disturbed"
        if kind == "int":
            return 42
        if kind == "huge":
            return "z" * 100_000
        return "decoded"

    def apply_chat_template(self, messages: Any, *args: Any, **kwargs: Any) -> Any:
        kind = self.config["template"]
        if kind == "real":
            return self._world.text_tokenizer.apply_chat_template(messages, *args, **kwargs)
        if kind == "raise":
            raise TypeError("hostile template")
        return {"int": 7, "StrSub": hostile.StrSub("<|user|>\nhi"), "none": None, "list": [1, 2]}[kind]


class HostileProcessor:
    """A processor whose call and template answers are chosen by the fuzzer."""

    __fuzz__ = "HostileProcessor"

    def __init__(self, rng: random.Random, world: World) -> None:
        self._rng, self._world = rng, world
        self.config = rng.choice(("batch", "raise", "template_raise"))
        if rng.random() < 0.5:
            self.chat_template = "x"
        self.tokenizer = world.text_tokenizer

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        if self.config == "raise":
            raise ValueError("hostile processor")
        return hostile_batch(self._rng, self._world)

    def apply_chat_template(self, messages: Any, *args: Any, **kwargs: Any) -> Any:
        if self.config == "template_raise":
            raise KeyError("hostile template")
        return "<|user|>\nhi<|end|>\n"


def qwen_like(rng: random.Random, world: World) -> Any:
    """An instance of a Qwen2.5-VL processor subclass that was never initialised."""
    cls = type(
        "QwenLike",
        (world.qwen_class,),
        {
            "__init__": lambda self: None,
            "__call__": lambda self, *a, **k: hostile_batch(rng, world),
            "apply_chat_template": lambda self, *a, **k: rng.choice(("<|im_start|>user\nhi", 3, None)),
            "__fuzz__": "QwenLike",
        },
    )
    return cls()


class BadImage:
    __fuzz__ = "BadImage"

    def __init__(self, kind: str) -> None:
        self.config = kind

    def save(self, buffer: Any, format: Any = None) -> None:
        if self.config == "raise":
            raise OSError("cannot write")
        if self.config == "text":
            buffer.write("not bytes")
        if self.config == "nothing":
            return
        buffer.close()


def image(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(6)
    if kind < 3:
        return world.image
    if kind == 3:
        return world.odd_image
    if kind == 4:
        return BadImage(rng.choice(("raise", "text", "nothing", "close")))
    return generic(rng, [])


def images(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(8)
    if kind == 0:
        return None
    if kind == 1:
        return []
    if kind < 5:
        return [image(rng, world) for _ in range(rng.randint(1, 3))]
    if kind == 5:
        return [[world.image, None], [], [world.image]]
    if kind == 6:
        return [[image(rng, world)] for _ in range(rng.randint(1, 2))]
    return generic(rng, [])


def role(rng: random.Random) -> Any:
    from orvane_sdk.dto.model import Role

    kind = rng.randrange(6)
    if kind < 3:
        return rng.choice(list(Role))
    if kind == 3:
        return rng.choice(("user", "assistant"))
    if kind == 4:
        return types.SimpleNamespace(value=rng.choice(("user", "assistant", None, 5, hostile.StrSub("user"))))
    return protocol_breaker(rng)


def record(rng: random.Random, world: World) -> Any:
    """What a preprocessor returns: usually a chat record, often broken."""
    from orvane_sdk.dto.model import Message, ModelChatInput, Role

    kind = rng.randrange(8)
    texts = ("Hello", "Hi there!", "Describe", "", hostile.StrSub("x"))
    if kind < 3:
        messages = [
            Message(role=rng.choice((Role.USER, Role.ASSISTANT, Role.SYSTEM)), content=rng.choice(texts[:4]))
            for _ in range(rng.randint(0, 4))
        ]
        pictures = images(rng, world) if rng.random() < 0.5 else None
        try:
            return ModelChatInput(messages=messages, images=pictures)
        except Exception:  # the record refuses images it cannot flatten
            return types.SimpleNamespace(messages=messages, images=pictures)
    if kind < 6:
        messages_value: Any = [
            types.SimpleNamespace(role=role(rng), content=rng.choice(texts + (None, 5, [1], protocol_breaker(rng))))
            for _ in range(rng.randint(0, 3))
        ]
        if rng.random() < 0.2:
            messages_value = rng.choice((generic(rng, []), hostile.ShrinkingList(messages_value)))
        fields: dict[str, Any] = {"messages": messages_value, "images": images(rng, world)}
        if rng.random() < 0.7:
            got = rng.choice(
                (
                    lambda: [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi"}],
                    lambda: [
                        {
                            "role": "user",
                            "content": [{"type": "image", "image": world.image}, {"type": "text", "text": "Describe"}],
                        }
                    ],
                    lambda: generic(rng, []),
                    lambda: [generic(rng, [])],
                    lambda: "not a list",
                )
            )
            fields["get_messages"] = got
        if rng.random() < 0.2:
            del fields[rng.choice(("messages", "images"))]
        return types.SimpleNamespace(**fields)
    if kind == 6:
        return None
    return protocol_breaker(rng)


def preprocessor(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(6)
    if kind < 2:
        return world.preprocess
    if kind < 4:
        made = record(rng, world)
        return lambda row: made
    if kind == 4:
        return lambda row: (_ for _ in ()).throw(KeyError("row has no messages"))
    return generic(rng, [])


# --- per-parameter generators ----------------------------------------------


def tokenizer(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(10)
    if kind < 3:
        return world.text_tokenizer
    if kind == 3:
        return world.chatml_tokenizer
    if kind < 8:
        return HostileTokenizer(rng, world)
    return generic(rng, world.ids)


def processor(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(12)
    if kind < 3:
        return None
    if kind == 3:
        return world.qwen_processor
    if kind == 4:
        return world.llava_processor
    if kind < 8:
        return HostileProcessor(rng, world)
    if kind == 8:
        return qwen_like(rng, world)
    if kind == 9:
        return rng.choice((False, 0, "", [], {}))
    return generic(rng, world.ids)


def index(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(6)
    if kind < 2:
        return rng.choice((0, 1, -1, -2, 2, 1000, 2**63, -(2**70)))
    if kind == 2:
        return rng.choice((slice(None), slice(0, 1), slice(None, None, -1), [0, 1], (0,), "messages"))
    if kind == 3:
        return rng.choice((torch.tensor(0), torch.tensor([0, 1]), torch.tensor(1.5), True))
    return generic(rng, world.ids)


def data(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(8)
    if kind < 2:
        return world.split
    if kind < 4:
        return list(world.image_rows if rng.random() < 0.3 else world.rows)
    if kind == 4:
        return []
    if kind == 5:
        return {0: world.rows[0], "x": 1}
    return generic(rng, world.ids)


def message_list(rng: random.Random, world: World) -> Any:
    if rng.random() < 0.2:
        return generic(rng, world.ids)
    roles = ("user", "assistant", "system", None, hostile.StrSub("user"), 5)
    made = []
    for _ in range(rng.randint(0, 4)):
        entry: Any = {
            "role": rng.choice(roles),
            "content": rng.choice(("Describe", "", None, [1], protocol_breaker(rng))),
        }
        if rng.random() < 0.1:
            entry = rng.choice(({"content": "no role"}, generic(rng, []), hostile.MutatingKeys(role="user")))
        made.append(entry)
    return hostile.ShrinkingList(made) if rng.random() < 0.05 else made


def prompt(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(6)
    if kind < 3:
        return rng.choice(
            (
                "<|user|>\nHello<|end|>\n<|assistant|>\nHi there!<|end|>\n",
                "<|user|>\nHello",
                "",
                "<|assistant|>\n" * 3,
                "x" * 300,
            )
        )
    if kind == 3:
        return hostile.StrSub("<|user|>\nhi")
    return generic(rng, world.ids)


def item(rng: random.Random, world: World, idx: int) -> Any:
    """One dataset item as trainfeed or trainfeed2 makes it, often damaged."""
    made: dict[str, Any] = {"prompt": prompt(rng, world)}
    if rng.random() < 0.5:
        made["images"] = images(rng, world)
    else:
        made["messages"] = rng.choice(
            (
                [
                    {
                        "role": "user",
                        "content": [{"type": "image", "image": world.image}, {"type": "text", "text": "hi"}],
                    }
                ],
                [{"role": "user", "content": "Hello"}],
                message_list(rng, world),
            )
        )
    made["idx"] = idx if rng.random() < 0.8 else index(rng, world)
    made["eval_mode"] = rng.choice((False, True, False, 1, None, protocol_breaker(rng)))
    damage = rng.randrange(10)
    if damage == 0:
        made.pop(rng.choice(list(made)))
    elif damage == 1:
        made["extra"] = generic(rng, [])
    elif damage == 2:
        return rng.choice((hostile.MutatingKeys(made), hostile.FlakyDict(made, choices=[1, None]), generic(rng, [])))
    return made


def examples(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(10)
    if kind == 0:
        return rng.choice(([], (), None, {}))
    if kind == 1:
        return generic(rng, world.ids)
    made = [item(rng, world, i) for i in range(rng.randint(1, 4))]
    if kind == 2:
        return rng.choice((tuple(made), hostile.ShrinkingList(made), iter(made), {0: made[0]}))
    return made


def values(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(8)
    if kind == 0:
        return generic(rng, world.ids)
    made: dict[str, Any] = {}
    if rng.random() < 0.85:
        made["prompt"] = (
            [prompt(rng, world) for _ in range(rng.randint(1, 3))] if rng.random() < 0.8 else prompt(rng, world)
        )
    if rng.random() < 0.8:
        made["images"] = (
            [images(rng, world) for _ in range(rng.randint(0, 3))] if rng.random() < 0.8 else images(rng, world)
        )
    if kind == 1:
        return hostile.MutatingKeys(made)
    return made


def path(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(10)
    if kind < 3:
        return str(world.recipe)
    if kind == 3:
        return str(rng.choice(world.bad_recipes))
    if kind < 6:
        return rng.choice((str(world.dataset_dir), str(world.only_train_dir), world.dataset_dir))
    if kind == 6:
        return rng.choice(("", "/nonexistent/orvane", str(world.tmp), os.fsencode(str(world.recipe)), "\x00"))
    return generic(rng, world.ids)


def flag(rng: random.Random, world: World) -> Any:
    return rng.choice((True, False, False, 0, 1, None, "", [], protocol_breaker(rng), protocol_breaker(rng)))


def count(rng: random.Random, world: World) -> Any:
    return rng.choice((1000, 0, 1, 2, None, -1, 2**70, 1.5, "3", protocol_breaker(rng), torch.tensor(1)))


def template_text(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(6)
    if kind < 3:
        return rng.choice((world.template, "<|assistant|>", "<|user|>", "", "zzz", "x" * 500))
    if kind == 3:
        return rng.choice((list(world.template_ids), [], ["a"]))
    return generic(rng, world.ids)


def ids(rng: random.Random, world: World) -> Any:
    kind = rng.randrange(5)
    if kind == 0:
        return [rng.choice(world.ids + [0, 1]) for _ in range(rng.randint(0, 10))]
    if kind == 1:
        return rng.choice(([], [2**70], ["a"], [1.5], [True, False], (5, 6)))
    if kind < 4:
        return hostile.tensor(rng, world.ids)
    return generic(rng, world.ids)


def dataset_module(rng: random.Random, world: World) -> Any:
    """The module feedprobe checks: a real one, None (its default), or one whose load_dataset misbehaves."""
    import importlib

    kind = rng.randrange(6)
    if kind < 2:
        return importlib.import_module(f"orvane_sdk.fast.train.{rng.choice(('trainfeed', 'trainfeed2'))}")
    if kind == 2:
        return None
    if kind == 3:
        made = rng.choice(((1, 2, 3), [world.split] * 3, (world.split, world.split, generic(rng, world.ids)), None))
        return types.SimpleNamespace(load_dataset=lambda *a, **k: made)
    if kind == 4:
        return types.SimpleNamespace(load_dataset=generic(rng, world.ids))
    return generic(rng, world.ids)


def folder(rng: random.Random, world: World) -> Any:
    """Where feedprobe writes its samples: a folder of its own (made by the writing),
    none (a temporary one), or somewhere it cannot."""
    kind = rng.randrange(7)
    if kind < 3:
        made = world.tmp / f"probe-{rng.getrandbits(64):016x}"
        return str(made) if kind < 2 else made
    if kind == 3:
        return None
    if kind == 4:
        return rng.choice((str(world.dataset_dir / "dataset_dict.json"), "\x00", b"bytes", ""))
    if kind == 5:  # written before (its own folders, replaced), or holding the user's (refused)
        return rng.choice((world.tmp / "probe-again", world.planted))
    return generic(rng, world.ids)


def sample_row(rng: random.Random, world: World) -> Any:
    """A row for feedprobe's preprocessor: usually a sample row, often broken."""
    kind = rng.randrange(6)
    if kind < 2:
        return dict(rng.choice(world.rows + world.image_rows))
    if kind == 2:
        return dict(world.rows[0], images=rng.choice(([[world.image, None], [], [None]], [world.image], "x", None)))
    if kind == 3:
        return {"messages": message_list(rng, world)}
    if kind == 4:
        return rng.choice(({}, {"images": [[world.image]]}, hostile.MutatingKeys(messages=[])))
    return generic(rng, world.ids)


def turn_batch(rng: random.Random, world: World) -> Any:
    """A batch for the turn pass: hostile ids, with labels of their own kind or not."""
    try:
        batch = hostile_batch(rng, world)
    except Exception:  # a read-only batch refused its attention mask
        return generic(rng, world.ids)
    if isinstance(batch, dict) and rng.random() < 0.8:
        # Hostile ids may raise anything on attribute access, a clone may fail, a batch may be read-only.
        with contextlib.suppress(Exception):
            labels = getattr(batch.get("input_ids"), "clone", None)
            batch["labels"] = labels() if callable(labels) and rng.random() < 0.7 else generic(rng, world.ids)
    return batch


def prompts(rng: random.Random, world: World) -> Any:
    if rng.random() < 0.8:
        return [prompt(rng, world) for _ in range(rng.randint(0, 3))]
    return generic(rng, world.ids)


def collator(rng: random.Random, world: World) -> Any:
    """One of the modules' collators over a world tokenizer, or anything."""
    import importlib

    if rng.random() < 0.2:
        return generic(rng, world.ids)
    module = importlib.import_module(f"orvane_sdk.fast.train.{rng.choice(('trainfeed', 'trainfeed2'))}")
    tokenizer = rng.choice((world.text_tokenizer, world.chatml_tokenizer))
    template = world.template if tokenizer is world.text_tokenizer else "<|im_start|>assistant\n"
    try:
        return module.OrvaneDataCollator(tokenizer, template, rng.choice((None, world.qwen_processor)))
    except Exception:
        return generic(rng, world.ids)


PARAMETERS = {
    "tokenizer": tokenizer,
    "processor": processor,
    "idx": index,
    "data": data,
    "preprocessor": preprocessor,
    "messages": message_list,
    "images": images,
    "examples": examples,
    "values": values,
    "dataset_path": path,
    "recipe_path": path,
    "is_test": flag,
    "eval_mode": flag,
    "max_eval_samples": count,
    "response_template": template_text,
    "ids": ids,
    "module": dataset_module,
    "folder": folder,
    "x": sample_row,
    "batch": turn_batch,
    "prompts": prompts,
    "opening": template_text,
    "last_turn_only": flag,
    "max_length": count,
    "decoded_row": template_text,
    "collator": collator,
}


def argument(rng: random.Random, world: World, name: str) -> Any:
    """A value for parameter `name`: mostly one of its own kind, else anything."""
    made = PARAMETERS.get(name)
    if made is not None and rng.random() < 0.75:
        return made(rng, world)
    return generic(rng, world.ids)


# --- substitutes bound in the module namespace -------------------------------


def substitute_encoder(rng: random.Random, world: World) -> Any:
    """Both an encoder (three arguments) and a selector (two) that returns itself."""
    from tests.support.helpers import as_encoder

    return as_encoder(lambda values: hostile_batch(rng, world))


class FakeTensor:
    """Looks like a CPU int64 tensor to anyone asking by the namespace's names."""

    __fuzz__ = "FakeTensor"
    device = types.SimpleNamespace(type="cpu")
    shape = (1, 1 << 20)

    def __init__(self, fake_torch: Any) -> None:
        self.dtype = fake_torch.int64

    def clone(self) -> FakeTensor:
        return self

    def dim(self) -> int:
        return 2

    def is_contiguous(self) -> bool:
        return True

    def data_ptr(self) -> int:
        return 16

    def __len__(self) -> int:
        return 1

    def __getitem__(self, key: Any) -> Any:
        return self

    def __iter__(self) -> Any:
        return iter(())


class FakeTorch(types.SimpleNamespace):
    __fuzz__ = "FakeTorch"


def fake_torch(rng: random.Random, world: World) -> Any:
    """A stand-in for the namespace's `torch`: its Tensor type is FakeTensor, or
    its dtypes are real dtypes under the wrong names."""
    kind = rng.randrange(3)
    fake = FakeTorch(
        config=("FakeTensor type", "float dtypes named int64/int32", "int8/int16 named int64/int32")[kind],
        Tensor=FakeTensor,
        int64=object(),
        int32=object(),
        tensor=torch.tensor,
        equal=torch.equal,
        _C=types.SimpleNamespace(_is_torch_function_mode_enabled=lambda: False),
    )
    if kind == 0:
        world.fake_torch = fake  # substitute encoders now return FakeTensor ids
    elif kind == 1:
        fake.Tensor, fake.int64, fake.int32 = torch.Tensor, torch.float32, torch.float16
    else:
        fake.Tensor, fake.int64, fake.int32 = torch.Tensor, torch.int8, torch.int16
    return fake


def namespace_value(rng: random.Random, world: World, name: str) -> Any:
    """What a module attribute is rebound to for one call."""
    if name == "torch" and rng.random() < 0.5:
        return fake_torch(rng, world)
    if name.endswith("_encoder") or name == "get_encoder":
        return substitute_encoder(rng, world)
    if name == "warnings" and rng.random() < 0.5:
        return types.SimpleNamespace(warn=lambda *a, **k: disturb_labels(rng, world))
    kind = rng.randrange(4)
    if kind == 0:
        made = generic(rng, world.ids)
        return lambda *a, **k: made
    if kind == 1:
        return lambda *a, **k: (_ for _ in ()).throw(RuntimeError("rebound"))
    return generic(rng, world.ids)


def showwarning(rng: random.Random, world: World) -> Any:
    """A warnings hook: silent, raising, or changing the batch being collated."""
    kind = rng.randrange(3)
    if kind == 0:
        return lambda *a, **k: None
    if kind == 1:
        return lambda *a, **k: (_ for _ in ()).throw(ValueError("hook"))
    return lambda *a, **k: disturb_labels(rng, world)


def quiet_warnings(rng: random.Random, world: World) -> None:
    """Sets this call's warning filter (inside a catch_warnings block)."""
    warnings.showwarning = showwarning(rng, world)
    warnings.simplefilter(rng.choice(("ignore", "ignore", "error", "always")))


__all__ = ["World", "argument", "describe", "namespace_value", "quiet_warnings", "hostile_batch"]
