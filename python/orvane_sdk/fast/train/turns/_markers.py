"""The text a chat template writes around an assistant message.

Found by rendering probe chats, whose contents are marks no real chat holds, as the dataset renders
its prompts: the opening is the collator's response template as the chat writes
it before each assistant message; what comes before it ends the previous turn; the closing is what the
template writes after an assistant message whatever follows it (the end of the chat, or the next user
turn), without the whitespace that trails it; and what follows the closing when another turn comes.
All of it is text, found in a row's prompt by position, never as token ids: a template whose markers
tokenize differently in context than alone is read as it is.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from orvane_sdk.fast.train.turns._render import render

_MARKS = tuple(f"\u2063turn {name}\u2063" for name in ("u1", "a1", "u2", "a2"))


def _message(role: str, mark: str, entries: bool) -> dict[str, Any]:
    return {"role": role, "content": [{"type": "text", "text": mark}] if entries else mark}


def _probe(entries: bool) -> list[dict[str, Any]]:
    """A user/assistant chat of two exchanges, the contents strings or lists of text entries."""
    return [_message(role, mark, entries) for role, mark in zip(("user", "assistant") * 2, _MARKS, strict=True)]


def _twice(entries: bool) -> list[dict[str, Any]]:
    """Two answers in a row; a template may refuse the chat, which then is not read by this shape."""
    return [_message("user", _MARKS[0], entries)] + [_message("assistant", m, entries) for m in _MARKS[1:3]]


@dataclass(frozen=True)
class TurnMarkers:
    """The text around an assistant message in a chat (see the module's text)."""

    opening: str
    closing: str
    # What ends the turn before an assistant opening (the text between a user message and the opening).
    before_opening: str = ""
    # What may follow a closing that ends an assistant turn, when another turn comes after it.
    after_closing: tuple[str, ...] = ()
    # Rendered shapes of chats, by template and message shape (see turns/_layout.py); not compared.
    skeletons: dict[Any, Any] = field(default_factory=dict, compare=False, repr=False)


def _token_ends(tokenizer: Any, text: str) -> set[int]:
    encoded = tokenizer(text, add_special_tokens=False, return_offsets_mapping=True)
    return {end for _, end in encoded["offset_mapping"]}


def _common_prefix(tokenizer: Any, a: str, b: str) -> str:
    """The longest common start of `a` and `b` that ends a token in both."""
    size = next((i for i, (x, y) in enumerate(zip(a, b, strict=False)) if x != y), min(len(a), len(b)))
    ends = _token_ends(tokenizer, a) & _token_ends(tokenizer, b)
    return a[: max((end for end in ends if end <= size), default=0)]


def _follow_to_assistant(collator: Any, opening: str, closing: str, entries: bool) -> str | None:
    """What the template writes from an answer's closing to the next answer's opening, if it renders two."""
    try:
        text = render(collator, _twice(entries))
    except Exception:  # noqa: BLE001 - a template may refuse two answers in a row: that shape is not read
        return None
    if not isinstance(text, str) or not all(mark in text for mark in _MARKS[:3]):
        return None
    between = text[text.index(_MARKS[1]) + len(_MARKS[1]) : text.index(_MARKS[2])]
    if not between.startswith(closing) or not between.endswith(opening):
        return None
    return between[len(closing) :]


def _probe_text(collator: Any) -> tuple[str, bool]:
    """The probe chat rendered, and whether its contents are lists of entries: strings first; a template
    that reads its contents as lists of entries alone (most of the vision models') renders those."""
    for entries in (False, True):
        try:
            text = render(collator, _probe(entries))
        except Exception:  # noqa: BLE001 - a template may refuse one shape of content: the other is tried
            continue
        if isinstance(text, str) and all(mark in text for mark in _MARKS):
            return text, entries
    raise ValueError("the chat template does not render the contents of a user/assistant chat as given")


def find_markers(collator: Any) -> TurnMarkers:
    """The markers of the collator's chat template; ValueError when they cannot be found."""
    if not getattr(collator.tokenizer, "is_fast", False):
        raise ValueError("the assistant turns are found by character offsets, which only a fast tokenizer gives")
    text, entries = _probe_text(collator)
    response: str = collator.response_template
    u1, a1, u2, a2 = (text.index(mark) for mark in _MARKS)
    befores, gaps = [], []
    for user, content in ((u1, a1), (u2, a2)):
        # The opening as the chat writes it: the response template, and the whitespace a template may
        # write between it and the content ("Assistant: " for the generation prompt's "Assistant:").
        head = text[user + len(_MARKS[0]) : content]
        gap = head[len(head.rstrip()) :] if not head.endswith(response) else ""
        start = len(head) - len(gap) - len(response)
        if start < 0 or head[start : len(head) - len(gap)] != response:
            raise ValueError(
                f"the chat template does not write the response template {response!r} before an assistant message"
            )
        befores.append(head[:start])
        gaps.append(gap)
    opening = response + (gaps[0] if gaps[0] == gaps[1] else "")
    # What follows an assistant message before the next user message, and at the end of the chat.
    after_first = text[a1 + len(_MARKS[1]) : u2]
    after_last = text[a2 + len(_MARKS[3]) :]
    closing = _common_prefix(collator.tokenizer, after_first, after_last).rstrip()
    if not closing:
        raise ValueError("the chat template writes no end of turn after an assistant message")
    follows = [after_first[len(closing) :]]
    if (to_assistant := _follow_to_assistant(collator, opening, closing, entries)) is not None:
        follows.append(to_assistant)
    before = befores[0] if befores[0] == befores[1] else ""
    return TurnMarkers(opening, closing, before, tuple(f for f in follows if f))
