"""The result of a check: findings per split, token counts, histograms and a
few sample rows; as JSON and as a terminal report."""

from __future__ import annotations

import unicodedata
from dataclasses import dataclass, field
from typing import Any

from rich.console import Console
from rich.panel import Panel
from rich.table import Table
from rich.text import Text

from ._findings import Finding
from ._tally import FRACTION_BINS, SplitTally
from ._token_picture import token_line

BAR_WIDTH = 40
LENGTH_BINS = 10
# Characters that steer a terminal or reorder what it shows, besides the control characters.
BIDI_CONTROLS = frozenset("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def escaped(text: str) -> str:
    """``text`` with its control characters (but line breaks and tabs) and bidirectional controls written as
    escapes (``\\x1b``, ``\\u202e``): text from recipes and rows reaches the terminal as text, never as a
    command to it."""
    if text.isprintable():
        return text
    return "".join(
        repr(char)[1:-1]
        if (unicodedata.category(char) == "Cc" and char not in "\n\t") or char in BIDI_CONTROLS
        else char
        for char in text
    )


def escaped_text(text: Text) -> Text:
    """A styled text with its characters escaped as ``escaped`` does, span by span."""
    out = Text(end=text.end)
    position = 0
    for span in sorted(text.spans, key=lambda span: span.start):
        if span.start > position:
            out.append(escaped(text.plain[position : span.start]))
        out.append(escaped(text.plain[max(span.start, position) : span.end]), style=span.style)
        position = max(position, span.end)
    out.append(escaped(text.plain[position:]))
    return out


@dataclass
class SplitReport:
    name: str
    tally: SplitTally
    findings: list[Finding]
    sample_rows: list[int]


@dataclass
class Report:
    module: str
    eval_mode: bool
    tokenizer: Any = field(repr=False)
    splits: list[SplitReport] = field(default_factory=list)
    # What the collator raises once the Trainer's default column removal strips the items.
    trainer_error: str | None = None
    # Tokenizer settings that spoil every row (tokenizer_setup.py).
    setup: list[Finding] = field(default_factory=list)
    # Findings of the splits as a whole (absent, empty, capped, shared), after those of their rows.
    dataset_findings: list[Finding] = field(default_factory=list)

    @property
    def findings(self) -> list[Finding]:
        return [*self.setup, *(finding for split in self.splits for finding in split.findings), *self.dataset_findings]

    @property
    def exit_status(self) -> int:
        """0 when clean, 1 when a finding wastes or breaks training."""
        return 1 if self.findings else 0

    def total(self) -> SplitTally:
        total = SplitTally()
        for split in self.splits:
            total.merge(split.tally)
        return total

    def as_json(self) -> dict[str, Any]:
        total = self.total()
        return {
            "rows": total.rows,
            "splits": {split.name: split.tally.rows for split in self.splits},
            "tokens": {
                "total": total.tokens,
                "trained": total.trained,
                "length_percentiles": total.percentiles(),
            },
            "findings": [finding.as_json() for finding in self.findings],
        }

    def render(self, console: Console) -> None:
        total = self.total()
        console.print(summary_table(self, total))
        console.print(length_histogram(total))
        if not self.eval_mode:
            console.print(fraction_histogram(total))
        for split in self.splits:
            for row in split.sample_rows:
                if row in split.tally.samples:
                    ids, labels = split.tally.samples[row]
                    trained = sum(label != -100 for label in labels)
                    title = f"{split.name} row {row}: {trained} of {len(labels)} positions trained"
                    picture = escaped_text(token_line(ids, labels, self.tokenizer))
                    console.print(Panel(picture, title=Text(title), title_align="left"))
        if total.template_warnings:
            console.print(f"{total.template_warnings} template warning(s) collected, not printed.", style="grey50")
        if self.trainer_error:
            console.print(
                "Trainer: pass TrainingArguments(remove_unused_columns=False). With the default, the Trainer "
                f"strips the items' fields and the collator fails with {escaped(self.trainer_error)}",
                style="yellow",
                markup=False,
            )
        verdict = "[bold red]findings: fix them before training[/]" if self.findings else "[bold green]clean[/]"
        console.print(verdict)


def summary_table(report: Report, total: SplitTally) -> Table:
    splits = ", ".join(f"{split.name} {split.tally.rows:,}" for split in report.splits)
    if report.eval_mode:
        trained = "evaluation mode"
    else:
        trained = f"{total.trained / total.tokens:.1%} trained" if total.trained else "nothing trained"
    title = f"{report.module}: {total.rows:,} rows ({splits}), {total.tokens:,} tokens, {trained}"
    table = Table(title=title, title_justify="left")
    for column in ("code", "split", "rows", "examples", "finding and fix"):
        table.add_column(column, overflow="fold")
    for finding in report.findings:
        examples = ", ".join(map(str, finding.rows[:5])) + (" …" if finding.count > 5 else "")
        count = f"{finding.count:,}"
        table.add_row(Text(finding.code, "bold red"), finding.split, count, examples, Text(escaped(finding.message)))
    if not report.findings:
        table.add_row(Text("none", "bold green"), "", "", "", "every row trains as intended")
    return table


def bars(title: str, labels: list[str], counts: list[int]) -> Table:
    """A histogram as a table of terminal bars."""
    table = Table(title=title, title_justify="left", show_header=False, box=None)
    table.add_column(justify="right")
    table.add_column(justify="right")
    table.add_column()
    top = max(counts, default=0) or 1
    for label, count in zip(labels, counts, strict=True):
        table.add_row(label, f"{count:,}", Text("█" * round(BAR_WIDTH * count / top), "green3"))
    return table


def length_histogram(total: SplitTally) -> Table:
    shortest, longest = min(total.lengths, default=0), max(total.lengths, default=0)
    width = max(1, -(-(longest - shortest + 1) // LENGTH_BINS))
    bins = min(LENGTH_BINS, -(-(longest - shortest + 1) // width))
    counts = [0] * bins
    for length, count in total.lengths.items():
        counts[(length - shortest) // width] += count
    labels = [f"{shortest + i * width}-{shortest + (i + 1) * width - 1}" for i in range(bins)]
    percentiles = ", ".join(f"p{point} {value}" for point, value in total.percentiles().items())
    measured = sum(total.lengths.values())
    cut = f", {total.truncated / measured:.1%} truncated" if total.truncated else ""
    return bars(f"tokens per row before truncation ({percentiles}{cut})", labels, counts)


def fraction_histogram(total: SplitTally) -> Table:
    labels = [f"{i / FRACTION_BINS:.0%}-{(i + 1) / FRACTION_BINS:.0%}" for i in range(FRACTION_BINS)]
    return bars("trained share of each row's tokens", labels, total.fractions)
