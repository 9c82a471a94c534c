"""What sets the two training-data modules apart for the check: how a record
gives its conversation and its images. `check` picks the module's describer
once and the scan calls it for every row."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

# (record, the dataset's processor, evaluation mode) -> (the conversation's
# length in evaluation mode, else None; the row's images when there is a
# processor, else None).
Describer = Callable[[Any, Any, bool], tuple[int | None, list[Any] | None]]


def describe_trainfeed(record: Any, processor: Any, eval_mode: bool) -> tuple[int | None, list[Any] | None]:
    """trainfeed reads the record's messages and images attributes."""
    messages = len(record.messages) if eval_mode else None
    return messages, list(record.images or []) if processor else None


def describe_trainfeed2(record: Any, processor: Any, eval_mode: bool) -> tuple[int | None, list[Any] | None]:
    """trainfeed2 takes the conversation ready-made and its images from the conversation."""
    conversation = record.get_messages()
    images = None
    if processor:
        from orvane_sdk.fast.multimodal.vision import process_vision_info

        images = process_vision_info(conversation)[0]
    return (len(conversation) if eval_mode else None), images


DESCRIBERS: dict[str, Describer] = {"trainfeed": describe_trainfeed, "trainfeed2": describe_trainfeed2}
