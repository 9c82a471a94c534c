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
    correct = sum(r["correct"] for r in results)
    table = Table(
        title=f"greedy answers on the test split: {correct} of {len(results)} exact",
        title_justify="left",
    )
    for column in ("idx", "question", "reference", "model", ""):
        table.add_column(column)
    step = max(1, len(results) // max(1, shown))
    for r in results[::step][:shown]:
        mark = Text("✓", "green3") if r["correct"] else Text("✗", "red")
        # Text, not markup: answers may hold square brackets.
        cells = (Text(r["question"]), Text(r["reference"]), Text(r["generated"]))
        table.add_row(str(r["idx"]), *cells, mark)
    return table
