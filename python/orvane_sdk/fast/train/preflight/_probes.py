"""Facts about the tokenizer and processor that the row checks need."""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any

_MARK = "\u2063preflight\u2063"  # text no real chat contains

# A chat rendered as text: as the datasets render it (turns._render), or by the tokenizer's own template.
Render = Callable[[list[dict[str, str]]], Any]


def _own_template(tokenizer: Any) -> Render:
    return lambda chat: tokenizer.apply_chat_template(chat, tokenize=False)


def user_turn_opening(tokenizer: Any, render: Render | None = None) -> str | None:
    """The text that opens a later user turn in the chat template (`render`'s, else the tokenizer's).

    Renders a user/assistant exchange with and without a following user
    message; what the user message adds before its content is the opening.
    None when the template cannot tell (it fails, or renders differently).
    """
    exchange = [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi"}]
    try:
        render = render or _own_template(tokenizer)
        before = render(exchange)
        after = render([*exchange, {"role": "user", "content": _MARK}])
    except Exception:
        return None
    if not isinstance(before, str) or not isinstance(after, str) or not after.startswith(before):
        return None
    added = after[len(before) :]
    opening = added[: added.find(_MARK)] if _MARK in added else ""
    return opening or None


def special_tokens(tokenizer: Any, leaving_out: str | None) -> re.Pattern[str] | None:
    """A pattern matching the text of any special token of the tokenizer (its
    added special tokens included) but `leaving_out`; None when there is none,
    or when the tokenizer splits such text like any other (split_special_tokens).
    Otherwise such text in a message is tokenized as the token itself."""
    if getattr(tokenizer, "split_special_tokens", False):
        return None
    added = getattr(tokenizer, "added_tokens_decoder", {}).values()
    tokens = set(tokenizer.all_special_tokens) | {str(token) for token in added if getattr(token, "special", False)}
    tokens = {token for token in tokens if token.strip() and token != leaving_out}
    if not tokens:
        return None
    return re.compile("|".join(re.escape(token) for token in sorted(tokens)))


def _json_file(folder: Any, name: str) -> dict[str, Any] | None:
    """The JSON object in `folder`/`name`, or None when there is none or it is not a JSON object."""
    import json
    import os
    from pathlib import Path

    if not isinstance(folder, (str, os.PathLike)):
        return None
    try:
        loaded = json.loads((Path(folder) / name).read_text())
    except (OSError, ValueError):
        return None
    return loaded if isinstance(loaded, dict) else None


def context_length(folders: list[Any]) -> int | None:
    """The model's context length, from the config.json of the first of `folders` that has one."""
    for folder in folders:
        config = _json_file(folder, "config.json")
        if config is None:
            continue
        for name in ("max_position_embeddings", "n_positions", "max_sequence_length"):
            value = config.get(name)
            if isinstance(value, int) and not isinstance(value, bool) and value > 0:
                return value
    return None


def stop_ids(folders: list[Any]) -> tuple[int, ...] | None:
    """The ids generation stops at: `eos_token_id` (an int or a list of ints) of
    the generation_config.json of the first of `folders` that has one; None when
    none says."""
    for folder in folders:
        config = _json_file(folder, "generation_config.json")
        if config is None:
            continue
        value = config.get("eos_token_id")
        ids = value if isinstance(value, list) else [value]
        if ids and all(isinstance(i, int) and not isinstance(i, bool) for i in ids):
            return tuple(ids)
    return None


def bos_setting_ignored(tokenizer: Any) -> bool:
    """Whether the tokenizer still adds its bos token in front of encoded text
    once add_bos_token is False (a post-processor that ignores the setting, as
    PreTrainedTokenizerFast of transformers 4 has)."""
    import copy

    bos = tokenizer.bos_token_id
    if bos is None:
        return False
    try:
        made = copy.deepcopy(tokenizer)
        made.add_bos_token = False
        ids = made.encode("Hello")
    except Exception:
        return False
    return bool(ids) and ids[0] == bos


def foreign_processor(processor: Any, tokenizer: Any) -> bool:
    """Whether the processor's own tokenizer has another vocabulary or chat template than the tokenizer."""
    own = getattr(processor, "tokenizer", None)
    if own is None or own is tokenizer:
        return False
    if getattr(own, "chat_template", None) != getattr(tokenizer, "chat_template", None):
        return True
    try:
        return bool(own.get_vocab() != tokenizer.get_vocab())
    except Exception:
        return False


def token_ids(tokenizer: Any, text: str | None) -> list[int] | None:
    if text is None:
        return None
    ids = tokenizer.encode(text, add_special_tokens=False)
    return list(ids) or None


def image_token(processor: Any) -> str | None:
    """The placeholder text a processor expands into each image's tokens, if it has one."""
    token = getattr(processor, "image_token", None) if processor is not None else None
    return token if isinstance(token, str) and token else None


def image_token_id(processor: Any, tokenizer: Any) -> int | None:
    """The id of the token a processor expands each image into, if it has one."""
    if processor is None:
        return None
    token_id = getattr(processor, "image_token_id", None)
    if isinstance(token_id, int):
        return token_id
    token = image_token(processor)
    if token is None:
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
    except (Exception, SystemExit):  # a fetch error (a recipe's exit included) is reported by the scan
        return None
    stripping = RemoveColumnsCollator(collator, TRAINER_COLUMNS, logging.getLogger(__name__))
    try:
        stripping([item])
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return None
