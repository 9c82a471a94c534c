"""An epoch's steps under a token budget, from the rows' lengths: the plan ``TokenBudgetSampler`` deals.

A step's cost is what its layout computes: ``rows x longest`` for a padded batch, the sum of the rows'
tokens for a batch without padding. Rows are shuffled by the seed and the epoch, taken a window at a
time, sorted by length and cut into steps as full as the budget allows; the rows of a window's last,
unfilled step go on into the next window. Every epoch is then made the same number of steps, a
multiple of the world size (the steps of the most rows split in two, or the cheapest merged), and
steps of about the same cost are dealt together, one to each rank.
"""

from __future__ import annotations

from typing import Any

import numpy as np

Lengths = np.ndarray[Any, np.dtype[np.int64]]
Step = np.ndarray[Any, np.dtype[np.int64]]


def step_cost(lengths: Lengths, padded: bool) -> int:
    """What a step of rows of ``lengths`` computes: its padded positions, or its real tokens."""
    if len(lengths) == 0:
        return 0
    return int(len(lengths) * lengths.max()) if padded else int(lengths.sum())


def cut_epoch(
    lengths: Lengths, max_tokens: int, padded: bool, window: int, rng: np.random.Generator | None
) -> list[Step]:
    """Every row once, in steps within the budget (a row over it alone), in the order they were cut.
    Without ``rng`` the rows keep their order."""
    order = np.arange(len(lengths)) if rng is None else rng.permutation(len(lengths))
    rows_per_step = max(1, max_tokens // max(1, int(np.median(lengths)) if len(lengths) else 1))
    span = window * rows_per_step
    steps: list[Step] = []
    carried = np.zeros(0, np.int64)
    for start in range(0, len(order), span):
        rows = np.concatenate([carried, order[start : start + span]])
        cut = _cut(rows[np.argsort(lengths[rows], kind="stable")], lengths, max_tokens, padded)
        last = start + span >= len(order)
        carried = np.zeros(0, np.int64) if last else cut.pop()
        steps += cut
    return steps


def _cut(rows: Step, lengths: Lengths, max_tokens: int, padded: bool) -> list[Step]:
    """Rows sorted by length, cut into steps: padded, the shortest first, each step as many rows as fit
    under ``rows x longest``; without padding, the longest first, each step filled up with the
    shortest rows left where it still has room."""
    steps: list[Step] = []
    if padded:
        start = 0
        while start < len(rows):
            end = start + 1
            while end < len(rows) and (end + 1 - start) * lengths[rows[end]] <= max_tokens:
                end += 1
            steps.append(rows[start:end])
            start = end
        return steps
    low, high = 0, len(rows) - 1
    while low <= high:
        taken, total = [rows[high]], int(lengths[rows[high]])
        high -= 1
        while high >= low and total + lengths[rows[high]] <= max_tokens:
            total += int(lengths[rows[high]])
            taken.append(rows[high])
            high -= 1
        while low <= high and total + lengths[rows[low]] <= max_tokens:
            total += int(lengths[rows[low]])
            taken.append(rows[low])
            low += 1
        steps.append(np.asarray(taken, np.int64))
    return steps


def multiple_of(count: int, rows: int, world_size: int) -> int:
    """The step count an epoch cut into ``count`` steps is dealt in: the next multiple of
    ``world_size``, or where there are not the rows for it, the one before."""
    up = count - count % -world_size
    return up if up <= rows else count - count % world_size


def to_count(steps: list[Step], lengths: Lengths, padded: bool, count: int) -> list[Step]:
    """``steps`` made ``count`` steps, every row kept once: the steps of the most rows split in two,
    or the cheapest pairs merged."""
    steps = list(steps)
    while len(steps) < count:
        i = max(range(len(steps)), key=lambda j: len(steps[j]))
        if len(steps[i]) < 2:
            raise ValueError(f"{len(lengths)} rows cannot make {count} steps")
        step = steps.pop(i)
        ordered = step[np.argsort(lengths[step], kind="stable")]
        steps += [ordered[: len(step) // 2], ordered[len(step) // 2 :]]
    while len(steps) > count:
        steps.sort(key=lambda s: step_cost(lengths[s], padded))
        merged = [np.concatenate([steps[0], other]) for other in steps[1:9]]
        best = min(range(len(merged)), key=lambda j: step_cost(lengths[merged[j]], padded))
        steps = [merged[best], *(s for j, s in enumerate(steps[1:], 0) if j != best)]
    return steps


def dealt(
    steps: list[Step], lengths: Lengths, padded: bool, world_size: int, rng: np.random.Generator | None
) -> list[Step]:
    """Steps dealt round by round, step ``k * world_size + r`` rank r's k-th: rounds of ``world_size``
    steps of about the same cost (so that no rank waits long on another), in a shuffled order."""
    if rng is None:
        return steps
    steps = [steps[i] for i in rng.permutation(len(steps))]
    steps.sort(key=lambda s: step_cost(lengths[s], padded))
    rounds = [steps[i : i + world_size] for i in range(0, len(steps), world_size)]
    return [step for r in rng.permutation(len(rounds)) for step in rounds[r]]
