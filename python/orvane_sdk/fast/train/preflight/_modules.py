"""What sets the two training-data modules apart for the check: how a record
gives its conversation and its images. `check` picks the module's describer
once and the scan calls it for every row."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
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


DESCRIBERS: dict[str, Describer] = {"trainfeed": describe_trainfeed, "trainfeed2": describe_trainfeed2}
