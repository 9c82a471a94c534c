"""Token pictures of collated batches: which tokens a batch trains on.

Trained tokens are lit, tokens labelled with the ignore index dimmed, and
padding drawn as dots.
"""

from __future__ import annotations

from typing import Any

from rich.console import Group
from rich.panel import Panel
from rich.text import Text

IGNORE_INDEX = -100

# Neighbouring tokens alternate between two shades so their borders show.
TRAINED = ("bold black on green3", "bold black on dark_sea_green2")
MASKED = ("grey50", "grey35")
PAD = "grey23"
SPECIAL = "italic"


def _visible(piece: str) -> str:
    return piece.replace("\n", "⏎\n").replace("\t", "⇥")


def token_line(input_ids: list[int], labels: list[int], tokenizer: Any) -> Text:
    """One batch row as styled text: tokens that count towards the loss
    highlighted, tokens labelled with the ignore index dimmed, padding shown as
    dots. The spans are styled by the labels alone, so the picture shows
    exactly what the loss covers. A run of one special token (image patches)
    is written once with its count."""
    special = set(tokenizer.all_special_ids) | {
        i for i, token in tokenizer.added_tokens_decoder.items() if token.special
    }
    text = Text()
    position = 0
    while position < len(input_ids):
        token, label = input_ids[position], labels[position]
        trained = label != IGNORE_INDEX
        if token == tokenizer.pad_token_id and not trained:
            text.append("·", style=PAD)
            position += 1
            continue
        style = (TRAINED if trained else MASKED)[position % 2]
        run = 1
        if token in special:
            style += " " + SPECIAL
            while (
                position + run < len(input_ids)
                and input_ids[position + run] == token
                and (labels[position + run] != IGNORE_INDEX) == trained
            ):
                run += 1
        piece = _visible(tokenizer.decode([token]))
        text.append(piece if run == 1 else f"{piece}×{run}", style=style)
        position += run
    return text


def trained_text(line: Text) -> str:
    """The characters of a token line that carry a trained style."""
    return "".join(line.plain[span.start : span.end] for span in line.spans if str(span.style).startswith(TRAINED))


def batch_picture(batch: Any, tokenizer: Any, rows: int = 4) -> Panel:
    """The first ``rows`` rows of a batch with a legend and per-row counts."""
    input_ids = batch["input_ids"].tolist()
    labels = batch["labels"].tolist()
    parts: list[Any] = [
        Text.assemble(
            ("trained", TRAINED[0]),
            (" counts towards the loss   ", ""),
            ("masked", MASKED[0]),
            (" label -100   ", ""),
            ("·", PAD),
            (" padding", ""),
        ),
        Text(""),
    ]
    for row in range(min(rows, len(input_ids))):
        trained = sum(label != IGNORE_INDEX for label in labels[row])
        parts.append(Text(f"row {row}: {trained} of {len(labels[row])} positions trained", "bold"))
        parts.append(token_line(input_ids[row], labels[row], tokenizer))
    rows_, width = batch["input_ids"].shape
    extra = [
        f"{name} {'x'.join(map(str, value.shape))}"
        for name, value in batch.items()
        if name not in ("input_ids", "labels") and hasattr(value, "shape")
    ]
    if extra:
        parts.insert(1, Text("also in the batch: " + ", ".join(extra), "grey50"))
    title = f"first batch: {rows_} rows of {width} tokens"
    return Panel(Group(*parts), title=title, title_align="left")
