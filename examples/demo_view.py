"""Terminal pictures for the demo: the training loss and what the model answers."""

from __future__ import annotations

from typing import Any

from rich.table import Table
from rich.text import Text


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
