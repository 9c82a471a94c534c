"""The markers a chat template writes around an assistant message.

Found by rendering a probe chat of two exchanges, whose contents are marks no
real chat holds, with the template the dataset renders its prompts with, and
tokenizing the rendering: the opening is the collator's response template as
the chat writes it before each assistant message, and the closing is what the
template writes after an assistant message whatever follows it (the end of
the chat, or the next user turn), without the whitespace that trails it. Both
are kept as the token ids they have inside the chat, so a template that
injects a system prompt, writes newlines after the end of turn, or whose
opening tokenizes differently alone is read as it is.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

_MARKS = tuple(f"\u2063turn {name}\u2063" for name in ("u1", "a1", "u2", "a2"))
_PROBE = [{"role": role, "content": mark} for role, mark in zip(("user", "assistant") * 2, _MARKS, strict=True)]


@dataclass(frozen=True)
class TurnMarkers:
    """An assistant turn's opening (text and ids in a chat) and closing ids."""

    opening: str
    opening_ids: list[int]
    closing_ids: list[int]


def _template_applier(collator: Any) -> Any:
    """What renders the dataset's prompts: the processor when it has a chat template, else the tokenizer."""
    processor = getattr(collator, "processor", None)
    if processor is not None and getattr(processor, "chat_template", None) is not None:
        return processor
    return collator.tokenizer


class _Probe:
    """The probe chat rendered and tokenized, with the token count of each prefix."""

    def __init__(self, collator: Any) -> None:
        self.tokenizer = collator.tokenizer
        rendered = _template_applier(collator).apply_chat_template(
            _PROBE, tokenize=False, add_generation_prompt=False, enable_thinking=False
        )
        if not isinstance(rendered, str) or not all(mark in rendered for mark in _MARKS):
            raise ValueError("the chat template does not render the contents of a user/assistant chat as given")
        self.text = rendered
        self.ids = self._encode(rendered)

    def _encode(self, text: str) -> list[int]:
        return list(self.tokenizer.encode(text, add_special_tokens=False))

    def tokens_before(self, position: int) -> int:
        """How many of the chat's tokens the text before `position` is."""
        ids = self._encode(self.text[:position])
        if self.ids[: len(ids)] != ids:
            raise ValueError("the chat template's markers tokenize together with the message contents")
        return len(ids)

    def ids_between(self, start: int, stop: int | None) -> list[int]:
        end = len(self.ids) if stop is None else self.tokens_before(stop)
        return self.ids[self.tokens_before(start) : end]


def _common_prefix(a: list[int], b: list[int]) -> list[int]:
    size = next((i for i, (x, y) in enumerate(zip(a, b, strict=False)) if x != y), min(len(a), len(b)))
    return a[:size]


def find_markers(collator: Any) -> TurnMarkers:
    """The markers of the collator's chat template; ValueError when they cannot be found."""
    probe = _Probe(collator)
    opening: str = collator.response_template
    u1, a1, u2, a2 = (probe.text.index(mark) for mark in _MARKS)
    del u1
    openings = []
    for content in (a1, a2):
        if probe.text[max(0, content - len(opening)) : content] != opening:
            raise ValueError(
                f"the chat template does not write the response template {opening!r} before an assistant message"
            )
        openings.append(probe.ids_between(content - len(opening), content))
    if openings[0] != openings[1] or not openings[0]:
        raise ValueError(f"the response template {opening!r} tokenizes differently from one assistant turn to the next")
    # What follows an assistant message before the next user message, and at the end of the chat.
    after_first = probe.ids_between(a1 + len(_MARKS[1]), u2)
    after_last = probe.ids_between(a2 + len(_MARKS[3]), None)
    closing = _common_prefix(after_first, after_last)
    while closing and not probe.tokenizer.decode(closing[-1:]).strip():
        closing.pop()
    if not closing:
        raise ValueError("the chat template writes no end of turn after an assistant message")
    return TurnMarkers(opening, openings[0], closing)
