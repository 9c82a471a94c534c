"""How the datasets render a training chat, as the turn code renders it again to find the turns: the
compiled module's own rule (its ``_render_chat``: the template its policy picks, the keywords, one bos),
never restated here."""

from __future__ import annotations

from typing import Any

from orvane_sdk.fast.train.collate.modules import rules_of_collator
from orvane_sdk.fast.train.collate.wrapper import root_of


def render(collator: Any, messages: list[Any]) -> Any:
    """A training chat rendered as the datasets of `collator`'s module render a prompt for it."""
    root = root_of(collator)
    return rules_of_collator(root).render_chat(root, messages)


def templates(collator: Any) -> tuple[Any, Any]:
    """The chat templates a rendering for `collator` may read: its tokenizer's and its processor's."""
    processor = getattr(collator, "processor", None)
    return getattr(collator.tokenizer, "chat_template", None), getattr(processor, "chat_template", None)
