"""Where a prompt's assistant turns are, as character positions.

From the messages when a row carries them: the chat is rendered once more with every text content
replaced by a mark, which gives the text the template writes between the contents; the prompt must be
that text with the contents put back (each as given, or trimmed as a template may trim it). Every
assistant message is then a turn, wherever its content quotes the template's markers. The rendering
depends on the roles and the content's shape only, and is kept per shape.

From the prompt alone otherwise (or when the template renders a content in another way): an opening
counts when the text before it ends a turn as the template ends one, and a closing when what follows it
is what the template writes after an answer (the next turn, or the end of the chat). A message that
quotes the opening or the turn end alone changes nothing; a message that quotes a whole turn boundary
(the end of a turn with the next turn's opening) cannot be told from one by its text.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

from orvane_sdk.fast.train.turns._render import render, templates

if TYPE_CHECKING:
    from orvane_sdk.fast.train.turns._markers import TurnMarkers

_SKELETONS_KEPT = 256


class Turn(NamedTuple):
    """An assistant turn: where its opening starts, where its content starts, where its closing ends,
    and whether its content is more than whitespace."""

    opening: int
    content: int
    end: int
    answered: bool


def _mark(piece: int) -> str:
    return f"\u2063{piece}\u2063"


def _pieces(messages: list[Any]) -> tuple[list[Any], list[tuple[int, str]]] | None:
    """The messages with every text content replaced by a mark (the n-th text by `_mark(n)`), and each
    text with the index of its message; None for messages of another form."""
    marked: list[Any] = []
    texts: list[tuple[int, str]] = []
    for i, message in enumerate(messages):
        if not isinstance(message, dict) or "content" not in message:
            return None
        content = message["content"]
        if isinstance(content, str):
            marked.append({**message, "content": _mark(len(texts))})
            texts.append((i, content))
        elif isinstance(content, list):
            entries = []
            for entry in content:
                if isinstance(entry, dict) and entry.get("type") == "text" and isinstance(entry.get("text"), str):
                    entries.append({**entry, "text": _mark(len(texts))})
                    texts.append((i, entry["text"]))
                else:
                    entries.append(entry)
            marked.append({**message, "content": entries})
        else:
            return None
    return marked, texts


def _fields(mapping: dict[str, Any], content: str) -> tuple[tuple[str, str], ...]:
    return tuple(sorted((k, v) for k, v in mapping.items() if k != content and isinstance(v, str)))


def _shape(templates: tuple[Any, Any], messages: list[Any]) -> Any:
    """What the rendering of marked messages depends on: the templates and all but the text contents."""
    shape = []
    for message in messages:
        content = message["content"]
        kind = "str" if isinstance(content, str) else tuple(_fields(e, "text") for e in content if isinstance(e, dict))
        shape.append((_fields(message, "content"), kind))
    return tuple(t if isinstance(t, str) else None for t in templates), tuple(shape)


def _skeleton(markers: TurnMarkers, collator: Any, messages: list[Any], marked: list[Any], count: int) -> Any:
    """The template's text around the marks (count + 1 segments), or None when it does not render them all."""
    key = _shape(templates(collator), messages)
    kept = markers.skeletons.get(key)
    if kept is not None:
        return kept
    text = render(collator, marked)
    if not isinstance(text, str):
        return None
    segments: list[str] = []
    position = 0
    for n in range(count):
        found = text.find(_mark(n), position)
        if found < 0:
            return None
        segments.append(text[position:found])
        position = found + len(_mark(n))
    segments.append(text[position:])
    if len(markers.skeletons) >= _SKELETONS_KEPT:
        markers.skeletons.clear()
    markers.skeletons[key] = tuple(segments)
    return markers.skeletons[key]


def _contents(prompt: str, texts: list[tuple[int, str]], segments: Any) -> list[tuple[int, int]] | None:
    """Where each text stands in `prompt`, the segments between them; None when the prompt is otherwise."""
    if not prompt.startswith(segments[0]):
        return None
    spans = []
    position = len(segments[0])
    for (_, text), after in zip(texts, segments[1:], strict=True):
        for shown in dict.fromkeys((text, text.strip(), text.lstrip(), text.rstrip())):
            end = position + len(shown)
            if prompt.startswith(shown, position) and prompt.startswith(after, end):
                spans.append((position, end))
                position = end + len(after)
                break
        else:
            return None
    return spans


def turns_from_messages(markers: TurnMarkers, collator: Any, prompt: str, messages: list[Any]) -> list[Turn] | None:
    """The assistant turns of `prompt`, rendered from `messages` for `collator`; None when it is not their
    rendering."""
    pieces = _pieces(messages)
    if pieces is None:
        return None
    marked, texts = pieces
    segments = _skeleton(markers, collator, messages, marked, len(texts))
    spans = None if segments is None else _contents(prompt, texts, segments)
    if spans is None:
        return None
    turns = []
    for i, message in enumerate(messages):
        own = [span for (owner, _), span in zip(texts, spans, strict=True) if owner == i]
        if message.get("role") != "assistant" or not own:
            continue
        begin, end = own[0][0], own[-1][1]
        answered = any(prompt[b:e].strip() for b, e in own)
        opening = begin - len(markers.opening) if prompt.endswith(markers.opening, 0, begin) else begin
        if prompt.startswith(markers.closing, end):
            end += len(markers.closing)
        turns.append(Turn(opening, begin, end, answered))
    return turns


def _at_end(rest: str, eos: str | None) -> bool:
    """Whether `rest` is what a chat's end leaves: whitespace and end-of-sequence tokens."""
    rest = rest.strip()
    while eos and rest.endswith(eos):
        rest = rest[: -len(eos)].rstrip()
    return not rest


def turns_from_prompt(markers: TurnMarkers, prompt: str, eos: str | None) -> list[Turn]:
    """The assistant turns of `prompt` read from its text alone (see the module's text)."""
    opening, closing = markers.opening, markers.closing
    turns = []
    position = 0
    while (start := prompt.find(opening, position)) >= 0:
        if start > 0 and not prompt.endswith(markers.before_opening, 0, start):
            position = start + 1
            continue
        content = start + len(opening)
        end = len(prompt)  # an open turn: an evaluation prompt's, or one cut off
        answer_end = end
        search = content
        while (found := prompt.find(closing, search)) >= 0:
            after = found + len(closing)
            if _at_end(prompt[after:], eos) or any(prompt.startswith(f, after) for f in markers.after_closing):
                end, answer_end = after, found
                break
            search = found + 1
        turns.append(Turn(start, content, end, bool(prompt[content:answer_end].strip())))
        position = end
    return turns
