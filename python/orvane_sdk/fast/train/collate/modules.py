"""What sets trainfeed and trainfeed2 apart, in one table read by the pre-flight check, the demo and
the opt-in wrappers of the collate step. The compiled modules hold the same rules as their policy."""

from __future__ import annotations

import importlib
from collections.abc import Callable
from dataclasses import dataclass
from types import ModuleType
from typing import Any


@dataclass
class Described:
    """A record as the check reads it: each message's role and text (image
    entries left out), the row's images, and each message's text parts (the
    template renders each part on its own)."""

    messages: list[tuple[str, str]]
    images: list[Any]
    parts: list[list[str]]

    @classmethod
    def of(cls, messages: list[tuple[str, Any]], images: list[Any]) -> Described:
        """The description of (role, content) pairs and the row's images."""
        parts = [_parts(content) for _, content in messages]
        return cls([(role, "".join(texts)) for (role, _), texts in zip(messages, parts, strict=True)], images, parts)


Describer = Callable[[Any], Described]


def _parts(content: Any) -> list[str]:
    """A message's text parts: the string itself, or the text parts of a list of entries."""
    if isinstance(content, str):
        return [content]
    if isinstance(content, list):
        return [str(part.get("text", "")) for part in content if isinstance(part, dict)]
    return [] if content is None else [str(content)]


def describe_trainfeed(record: Any) -> Described:
    """trainfeed reads the record's messages and images attributes."""
    messages = [(str(getattr(m.role, "value", m.role)), m.content) for m in record.messages]
    return Described.of(messages, list(record.images or []))


def describe_trainfeed2(record: Any) -> Described:
    """trainfeed2 takes the conversation ready-made and its images from the conversation."""
    from orvane_sdk.fast.multimodal.vision import process_vision_info

    conversation = record.get_messages()
    messages = [(str(m.get("role", "")), m.get("content")) for m in conversation]
    return Described.of(messages, list(process_vision_info(conversation)[0] or []))


@dataclass(frozen=True)
class ModuleRules:
    """One training-data module's rules."""

    name: str
    # The demo's short name for it.
    letter: str
    # How a record gives its conversation and images.
    describe: Describer
    # The training rows end with the eos token appended to the rendered chat.
    appends_eos: bool
    # The labels' padding is masked (else a right-padded row trains its padding).
    masks_padding: bool
    # In evaluation mode a row's labels are 0 but for the sample index in column 0
    # (else they are masked as in training, the index in column 0).
    zeroes_evaluation_rows: bool
    # Images are announced by placeholders the module writes into the first user
    # message (else the recipe puts image entries in the messages).
    writes_image_placeholders: bool

    @property
    def path(self) -> str:
        """The module's dotted name."""
        return f"orvane_sdk.fast.train.{self.name}"

    def module(self) -> ModuleType:
        """The compiled module, imported."""
        return importlib.import_module(self.path)

    @property
    def render_chat(self) -> Any:
        """The module's own rendering of a training chat for a collator or dataset: `render_chat(owner, messages)`."""
        return self.module()._render_chat

    @property
    def torch_call(self) -> Any:
        """The module's own collate step: its collator's torch_call."""
        return self.module().OrvaneDataCollator.torch_call


MODULES: dict[str, ModuleRules] = {
    rules.name: rules
    for rules in (
        ModuleRules("trainfeed", "a", describe_trainfeed, True, False, False, True),
        ModuleRules("trainfeed2", "b", describe_trainfeed2, False, True, True, False),
    )
}


def rules_of_collator(collator: Any) -> ModuleRules:
    """The rules of the module whose collate step builds `collator`'s batches: the class that gives
    it `torch_call` must be that module's collator (a subclass that overrides it cannot be served)."""
    owner = next((cls for cls in type(collator).__mro__ if "torch_call" in vars(cls)), None)
    for rules in MODULES.values():
        if owner is not None and vars(owner)["torch_call"] is rules.torch_call:
            return rules
    raise TypeError(
        f"expected a collator of trainfeed or trainfeed2 (or one of this package's wrappers of one), "
        f"not {type(collator).__qualname__}"
    )
