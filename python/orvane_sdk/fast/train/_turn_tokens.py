"""A batch's rows as the turn maskings of the collate step read them: each prompt's tokens with their
character offsets, and its assistant turns by character position (_turn_layout.py).

The offsets are the batch's own when it keeps its encodings (the tokenizer call and the fast path);
otherwise (the token cache, a processor) the prompts are tokenized once more, with offsets and without
truncation or padding, and the collate step aligns those tokens with the row's: the row's ids are not
changed by it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from orvane_sdk.fast.train._collate_options import options_of
from orvane_sdk.fast.train._turn_layout import Turn, turns_from_messages, turns_from_prompt
from orvane_sdk.fast.train._turn_markers import template_applier

if TYPE_CHECKING:
    from orvane_sdk.fast.train._turn_markers import TurnMarkers

Row = tuple[list[int], list[tuple[int, int]], list[Turn]]


def _batch_tokens(batch: Any, rows: int) -> list[tuple[list[int], list[tuple[int, int]]]] | None:
    """The real tokens and offsets of each row from the batch's encodings, when it has them."""
    encodings = getattr(batch, "encodings", None)
    if not isinstance(encodings, list) or len(encodings) != rows:
        return None
    tokens = []
    for encoding in encodings:
        mask = encoding.attention_mask
        real = sum(mask)
        first = mask.index(1) if real else 0
        tokens.append((encoding.ids[first : first + real], encoding.offsets[first : first + real]))
    return tokens


def _own_tokens(tokenizer: Any, prompts: list[str]) -> list[tuple[list[int], list[tuple[int, int]]]]:
    encoded = tokenizer(prompts, return_offsets_mapping=True, truncation=False, padding=False, verbose=False)
    return [
        (list(ids), [tuple(pair) for pair in offsets])
        for ids, offsets in zip(encoded["input_ids"], encoded["offset_mapping"], strict=True)
    ]


def turns_of(markers: TurnMarkers, collator: Any, prompt: str, messages: list[Any] | None) -> list[Turn]:
    """The assistant turns of one row: from its messages when it carries them, else from its text."""
    if messages is not None:
        found = turns_from_messages(markers, template_applier(collator), prompt, messages)
        if found is not None:
            return found
    return turns_from_prompt(markers, prompt, getattr(collator.tokenizer, "eos_token", None))


def locate(
    markers: TurnMarkers, collator: Any, batch: Any, prompts: list[str], messages: list[Any] | None
) -> list[Row]:
    """Per row: its tokens, their (start, end) character offsets in its prompt, and its assistant turns."""
    prompts = list(prompts)
    tokens = _batch_tokens(batch, len(prompts)) or _own_tokens(collator.tokenizer, prompts)
    chats = [None] * len(prompts) if messages is None else list(messages)
    if len(chats) != len(prompts):
        raise ValueError(f"{len(chats)} conversations for {len(prompts)} prompts")
    return [
        (ids, offsets, turns_of(markers, collator, prompt, chat))
        for (ids, offsets), prompt, chat in zip(tokens, prompts, chats, strict=True)
    ]


def turns_misread(collator: Any, item: dict[str, Any], roles: list[str]) -> bool:
    """Whether `collator`'s turn masking reads another number of assistant turns in a training item's
    prompt than its conversation holds (a message that quotes a whole turn boundary, in a module whose
    items carry no messages); False for a collator without a turn masking."""
    markers = options_of(collator).markers
    if markers is None or not isinstance(item.get("prompt"), str):
        return False
    return len(turns_of(markers, collator, item["prompt"], item.get("messages"))) != roles.count("assistant")
