"""Facts about the tokenizer and processor that the row checks need."""

from __future__ import annotations

from typing import Any

_MARK = "\u2063preflight\u2063"  # text no real chat contains


def user_turn_opening(tokenizer: Any) -> str | None:
    """The text that opens a later user turn in the tokenizer's chat template.

    Renders a user/assistant exchange with and without a following user
    message; what the user message adds before its content is the opening.
    None when the template cannot tell (it fails, or renders differently).
    """
    exchange = [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi"}]
    try:
        before = tokenizer.apply_chat_template(exchange, tokenize=False)
        after = tokenizer.apply_chat_template(
            [*exchange, {"role": "user", "content": _MARK}], tokenize=False
        )
    except Exception:
        return None
    if not isinstance(before, str) or not isinstance(after, str) or not after.startswith(before):
        return None
    added = after[len(before) :]
    opening = added[: added.find(_MARK)] if _MARK in added else ""
    return opening or None


def token_ids(tokenizer: Any, text: str | None) -> list[int] | None:
    if text is None:
        return None
    ids = tokenizer.encode(text, add_special_tokens=False)
    return list(ids) or None


def image_token_id(processor: Any, tokenizer: Any) -> int | None:
    """The id of the token a processor expands each image into, if it has one."""
    if processor is None:
        return None
    token_id = getattr(processor, "image_token_id", None)
    if isinstance(token_id, int):
        return token_id
    token = getattr(processor, "image_token", None)
    if not isinstance(token, str):
        return None
    token_id = tokenizer.convert_tokens_to_ids(token)
    return token_id if isinstance(token_id, int) and token_id != tokenizer.unk_token_id else None


def untruncated_length(tokenizer: Any, processor: Any, prompt: str, images: list[Any]) -> int:
    """How many tokens one row has before truncation, as its encoder counts them."""
    if processor is None:
        return len(tokenizer(prompt, verbose=False)["input_ids"])
    encoded = processor(text=[prompt], images=images or None, return_tensors="pt")
    return int(encoded["input_ids"].shape[1])


# What the Trainer keeps of each item by default: the arguments of a causal
# language model's forward, and the label names it always allows.
TRAINER_COLUMNS = ["input_ids", "attention_mask", "labels", "label", "label_ids"]


def trainer_default_error(dataset: Any, collator: Any) -> str | None:
    """The error the collator raises on the first row once the Trainer's
    default `remove_unused_columns=True` has stripped the item, or None."""
    import logging

    from transformers.trainer_utils import RemoveColumnsCollator

    if len(dataset) == 0:
        return None
    try:
        item = dataset[0]
    except Exception:  # a fetch error is reported by the scan
        return None
    stripping = RemoveColumnsCollator(collator, TRAINER_COLUMNS, logging.getLogger(__name__))
    try:
        stripping([item])
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return None
