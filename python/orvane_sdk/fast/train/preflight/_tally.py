"""Running totals of a check: counts, histograms and the first few example
rows of each kind, flat in the number of rows, and a 16-byte digest per row
for finding repeated rows."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field

EXAMPLES = 20
FRACTION_BINS = 10


@dataclass
class Examples:
    """A count and the first `EXAMPLES` row indices."""

    count: int = 0
    rows: list[int] = field(default_factory=list)

    def add(self, row: int) -> None:
        self.count += 1
        if len(self.rows) < EXAMPLES:
            self.rows.append(row)

    def merge(self, other: Examples) -> None:
        self.count += other.count
        self.rows = (self.rows + other.rows)[:EXAMPLES]

    @classmethod
    def of(cls, rows: list[int]) -> Examples:
        """The examples of rows given in order."""
        return cls(len(rows), rows[:EXAMPLES])


@dataclass
class SplitTally:
    """Everything one split's check found."""

    rows: int = 0
    tokens: int = 0
    trained: int = 0
    user_trained: int = 0
    template_warnings: int = 0
    # Each row's length before truncation -> the number of rows; how many were truncated.
    lengths: Counter[int] = field(default_factory=Counter)
    truncated: int = 0
    fractions: list[int] = field(default_factory=lambda: [0] * FRACTION_BINS)
    # (code, cause) -> the rows flagged; the cause picks the message's fix, "" for the code's own
    findings: dict[tuple[str, str], Examples] = field(default_factory=dict)
    # (code, exception type, message) -> the rows it happened on
    errors: dict[tuple[str, str, str], Examples] = field(default_factory=dict)
    image_rows: Examples = field(default_factory=Examples)
    text_rows: Examples = field(default_factory=Examples)
    samples: dict[int, tuple[list[int], list[int]]] = field(default_factory=dict)
    # digest of a row's conversation -> the rows that have it
    keys: dict[bytes, list[int]] = field(default_factory=dict)

    def flag(self, code: str, row: int, cause: str = "") -> None:
        self.findings.setdefault((code, cause), Examples()).add(row)

    def flagged(self, code: str) -> bool:
        """Whether any row has the code, whatever its cause."""
        return any(flagged == code for flagged, _ in self.findings)

    def repeated(self) -> list[int]:
        """The rows whose digest an earlier row has, in order."""
        return sorted(row for rows in self.keys.values() for row in sorted(rows)[1:])

    def error(self, code: str, error: tuple[str, str], row: int) -> None:
        self.errors.setdefault((code, *error), Examples()).add(row)

    def measure(self, tokens: int, trained: int | None, length: int | None = None) -> None:
        """A row of `tokens` tokens as collated, `trained` of them trained (None
        in evaluation mode), `length` before truncation when it was cut."""
        self.tokens += tokens
        self.lengths[tokens if length is None else length] += 1
        self.truncated += length is not None
        if trained is not None:
            self.trained += trained
            fraction = trained / tokens if tokens else 0.0
            self.fractions[min(FRACTION_BINS - 1, int(fraction * FRACTION_BINS))] += 1

    def merge(self, other: SplitTally) -> None:
        """Adds a later batch's tally; examples keep row order."""
        self.rows += other.rows
        self.tokens += other.tokens
        self.trained += other.trained
        self.user_trained += other.user_trained
        self.template_warnings += other.template_warnings
        self.lengths.update(other.lengths)
        self.truncated += other.truncated
        self.fractions = [a + b for a, b in zip(self.fractions, other.fractions, strict=True)]
        for code, examples in other.findings.items():
            self.findings.setdefault(code, Examples()).merge(examples)
        for key, examples in other.errors.items():
            self.errors.setdefault(key, Examples()).merge(examples)
        self.image_rows.merge(other.image_rows)
        self.text_rows.merge(other.text_rows)
        self.samples.update(other.samples)
        for digest, rows in other.keys.items():
            self.keys.setdefault(digest, []).extend(rows)

    def percentiles(self, points: tuple[int, ...] = (50, 90, 99, 100)) -> dict[str, int]:
        """Percentiles (nearest rank) of the rows' lengths before truncation."""
        total = sum(self.lengths.values())
        result: dict[str, int] = {}
        if total == 0:
            return result
        ordered = sorted(self.lengths.items())
        for point in points:
            rank = max(1, -(-point * total // 100))
            seen = 0
            for length, count in ordered:
                seen += count
                if seen >= rank:
                    result[str(point)] = length
                    break
        return result
