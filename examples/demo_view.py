"""Terminal pictures for the demo: what a batch trains on, and what the model answers."""

from __future__ import annotations

from typing import Any

from rich.console import Group
from rich.panel import Panel
from rich.table import Table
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
    return "".join(
        line.plain[span.start : span.end]
        for span in line.spans
        if str(span.style).startswith(TRAINED)
    )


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


def loss_table(history: list[dict[str, Any]]) -> Table:
    table = Table(title="training loss", title_justify="left")
    table.add_column("step", justify="right")
    table.add_column("loss", justify="right")
    table.add_column("", justify="left")
    losses = [entry for entry in history if "loss" in entry]
    top = max((entry["loss"] for entry in losses), default=1.0) or 1.0
    for entry in losses:
        bar = "█" * max(1, round(30 * entry["loss"] / top))
        table.add_row(str(entry["step"]), f"{entry['loss']:.3f}", Text(bar, "green3"))
    return table


def generations_table(results: list[dict[str, Any]], shown: int) -> Table:
    """Answers before training, after it and, if served, from the engine, next
    to the references, with the exact-match counts over all of ``results``."""
    served = bool(results) and "served" in results[0]
    counts = [f"before training {sum(r['before_exact'] for r in results)}",
              f"after {sum(r['after_exact'] for r in results)}"]  # fmt: skip
    if served:
        counts.append(f"served {sum(r['served_exact'] for r in results)}")
    title = f"greedy answers on the test split, exact of {len(results)}: " + ", ".join(counts)
    if served:
        agree = sum(r["served_agrees"] for r in results)
        title += f"; the engine agrees with the trainer on {agree}"
    table = Table(title=title, title_justify="left")
    columns = ["idx", "question", "reference", "before", "after"] + (["served"] if served else [])
    for column in columns:
        table.add_column(column)
    step = max(1, len(results) // max(1, shown))
    for r in results[::step][:shown]:
        # Text, not markup: answers may hold square brackets.
        cells = [Text(r["question"]), Text(r["reference"])]
        for key in columns[3:]:
            cells.append(Text(r[key], "green3" if r[f"{key}_exact"] else "red"))
        table.add_row(str(r["idx"]), *cells)
    return table
