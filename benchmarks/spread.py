"""Medians with their min-max range over interleaved rounds."""

from __future__ import annotations

import statistics
from collections.abc import Callable, Sequence
from dataclasses import dataclass


@dataclass(frozen=True)
class Spread:
    median: float
    low: float
    high: float

    @classmethod
    def of(cls, values: Sequence[float]) -> Spread:
        return cls(statistics.median(values), min(values), max(values))

    def scaled(self, factor: float) -> Spread:
        return Spread(self.median * factor, self.low * factor, self.high * factor)

    def show(self, digits: int = 0) -> str:
        return f"{self.median:,.{digits}f} ({self.low:,.{digits}f}-{self.high:,.{digits}f})"

    def as_dict(self) -> dict[str, float]:
        return {"median": self.median, "min": self.low, "max": self.high}


def interleaved(rounds: int, measured: dict[str, Callable[[], float]]) -> dict[str, Spread]:
    """Each measurement once per round, in turn, so that a slow spell of the machine hits them all."""
    samples: dict[str, list[float]] = {name: [] for name in measured}
    for _ in range(rounds):
        for name, measure in measured.items():
            samples[name].append(measure())
    return {name: Spread.of(values) for name, values in samples.items()}


def timed(run: Callable[[], object]) -> Callable[[], float]:
    """A measurement of `run`'s time in seconds."""
    from time import perf_counter

    def measure() -> float:
        start = perf_counter()
        run()
        return perf_counter() - start

    return measure
