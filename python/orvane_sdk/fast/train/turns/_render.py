"""How the datasets render a training chat, as the turn code renders it again to find the turns."""

from __future__ import annotations

from typing import Any

from orvane_sdk.fast.train._own_renders import own_render


def template_applier(collator: Any) -> Any:
    """What renders the dataset's prompts: the processor when it has a chat template, else the tokenizer."""
    processor = getattr(collator, "processor", None)
    if processor is not None and getattr(processor, "chat_template", None) is not None:
        return processor
    return collator.tokenizer


def render(applier: Any, messages: list[Any]) -> Any:
    """A training chat rendered as the datasets render it."""
    with own_render():
        return applier.apply_chat_template(messages, tokenize=False, add_generation_prompt=False, enable_thinking=False)
