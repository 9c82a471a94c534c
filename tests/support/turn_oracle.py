"""The labels that train each assistant turn and nothing else, worked out apart
from the masking code: every conversation's growing prefixes are rendered with
the real chat template and tokenized, so each assistant message's tokens and
the end of its turn are known by position."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

IGNORE = -100


def turn_spans(
    render: Callable[[list[Any], bool], str],
    tokens: Callable[[str], list[int]],
    messages: list[Any],
    end_of_turn: str,
    ids: list[int],
) -> list[tuple[int, int]]:
    """(start, stop) token positions of each answered assistant message's content and end of turn
    (an empty or whitespace answer trains nothing of itself).

    `render(messages, add_generation_prompt)` is the chat template, `tokens`
    the tokenization the collator applies, `ids` the row's own tokens (of
    which every prefix's tokens must be the start); `end_of_turn` is the text
    the family's template writes after an assistant message.
    """

    def count(text: str) -> int:
        prefix = tokens(text)
        assert ids[: len(prefix)] == prefix, f"{text!r} does not tokenize as the start of the row"
        return len(prefix)

    spans = []
    for j, message in enumerate(messages):
        if message["role"] != "assistant" or not message["content"].strip():
            continue
        before = render(messages[:j], True)
        through = render(messages[: j + 1], False)
        assert through.startswith(before), "the template's renderings do not grow by prefix"
        # The turn's own end is the last one written: the content may quote it.
        stop = through.rindex(end_of_turn, len(before)) + len(end_of_turn)
        spans.append((count(before), count(through[:stop])))
    return spans


def row_labels(
    ids: list[int],
    spans: Sequence[tuple[int, int]],
    max_length: int,
    width: int,
    padding_side: str,
    truncation_side: str = "right",
) -> list[int]:
    """One row of labels: the untruncated ids cut to `max_length` on `truncation_side`, the spans
    kept, then padded to `width` on `padding_side`."""
    labels = [IGNORE] * len(ids)
    for start, stop in spans:
        labels[start:stop] = ids[start:stop]
    labels = labels[-max_length:] if truncation_side == "left" else labels[:max_length]
    padding = [IGNORE] * (width - len(labels))
    return padding + labels if padding_side == "left" else labels + padding
