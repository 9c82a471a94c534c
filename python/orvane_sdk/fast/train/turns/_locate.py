"""A batch's rows as the turn maskings of the collate step read them: each prompt's assistant turns
(turns/_layout.py) carried from character positions to tokens.

The tokens are the batch's own when it keeps its encodings (the tokenizer call and the fast path): a
turn's tokens are then positions of the batch row. Otherwise (the token cache, a processor) the prompts
are tokenized once more, without truncation or padding; the turns are given in those reference tokens,
with their ids, and the collate step aligns them with the row's own: the row's ids are not changed by it.
Either way the encodings' own character offsets place each turn's first and last token.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from orvane_sdk.fast.train.collate.options import options_of
from orvane_sdk.fast.train.turns._layout import Turn, turns_from_messages, turns_from_prompt

if TYPE_CHECKING:
    from orvane_sdk.fast.train.turns._markers import TurnMarkers

# The reference ids (None: the batch row itself) and the turns as (opening, content, end) token indices.
Row = tuple[list[int] | None, list[tuple[int, int, int, bool]]]


def _covered(encoding: Any) -> tuple[int, int]:
    """The characters the encoding's real tokens cover: from its first one's start to its last one's end."""
    mask = encoding.attention_mask

    def chars(order: Any) -> Any:
        return next((span for t in order if mask[t] and (span := encoding.token_to_chars(t)) is not None), None)

    first, last = chars(range(len(mask))), chars(reversed(range(len(mask))))
    return (first[0], last[1]) if first and last else (0, 0)


def _encoding_turns(encoding: Any, turns: list[Turn]) -> list[tuple[int, int, int, bool]]:
    """The turns as positions of the encoding's row: the first token at or after each start, and one past
    the last token before each end; a turn outside what the row covers is empty."""
    low, high = _covered(encoding)

    def first(start: int, stop: int) -> int | None:
        for char in range(max(start, low), min(stop, high)):
            token = encoding.char_to_token(char)
            if token is not None:
                return int(token)
        return None

    def last(start: int, stop: int) -> int | None:
        for char in range(min(stop, high) - 1, max(start, low) - 1, -1):
            token = encoding.char_to_token(char)
            if token is not None:
                return int(token) + 1
        return None

    located = []
    for turn in turns:
        opening, end = first(turn.opening, turn.end), last(turn.opening, turn.end)
        if opening is None or end is None:  # not in the row: kept, so that the last turn stays the chat's
            located.append((0, 0, 0, turn.answered))
            continue
        content = first(turn.content, turn.end)
        located.append((opening, end if content is None else content, end, turn.answered))
    return located


def turns_of(markers: TurnMarkers, collator: Any, prompt: str, messages: list[Any] | None) -> list[Turn]:
    """The assistant turns of one row: from its messages when it carries them, else from its text."""
    if messages is not None:
        found = turns_from_messages(markers, collator, prompt, messages)
        if found is not None:
            return found
    return turns_from_prompt(markers, prompt, getattr(collator.tokenizer, "eos_token", None))


def locate(
    markers: TurnMarkers, collator: Any, batch: Any, prompts: list[str], messages: list[Any] | None
) -> list[Row]:
    """Per row: the reference ids (None for the batch row itself) and its assistant turns in those tokens."""
    prompts = list(prompts)
    chats = [None] * len(prompts) if messages is None else list(messages)
    if len(chats) != len(prompts):
        raise ValueError(f"{len(chats)} conversations for {len(prompts)} prompts")
    turns = [turns_of(markers, collator, prompt, chat) for prompt, chat in zip(prompts, chats, strict=True)]
    encodings = getattr(batch, "encodings", None)
    if isinstance(encodings, list) and len(encodings) == len(prompts):
        return [(None, _encoding_turns(e, t)) for e, t in zip(encodings, turns, strict=True)]
    encoded = collator.tokenizer(prompts, truncation=False, padding=False, verbose=False)
    return [(list(e.ids), _encoding_turns(e, t)) for e, t in zip(encoded.encodings, turns, strict=True)]


def turns_misread(collator: Any, item: dict[str, Any], roles: list[str]) -> bool:
    """Whether `collator`'s turn masking reads another number of assistant turns in a training item's
    prompt than its conversation holds (a message that quotes a whole turn boundary, in a module whose
    items carry no messages); False for a collator without a turn masking."""
    markers = options_of(collator).markers
    if markers is None or not isinstance(item.get("prompt"), str):
        return False
    return len(turns_of(markers, collator, item["prompt"], item.get("messages"))) != roles.count("assistant")
