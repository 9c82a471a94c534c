"""The lengths a sampler orders rows by: the caller's, or the estimate with the stored pictures' tokens.

Length grouping and token budgets take the same choice: the lengths given; else the estimate for
the tokenizer (the dataset's by default), or the strings' sizes without one; in both cases plus the
tokens the processor (the dataset's by default) gives the pictures stored with the rows.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from orvane_sdk.fast.train.grouping._picture_lengths import picture_tokens
from orvane_sdk.fast.train.grouping._row_lengths import split_of, text_sizes

Lengths = np.ndarray[Any, np.dtype[np.int64]]


def lengths_in_use(
    dataset: Any,
    lengths: Sequence[int] | None,
    tokenizer: Any,
    processor: Any,
    estimate: Callable[[Any, Any], Lengths],
) -> Lengths:
    """Per row of ``dataset``: ``lengths`` as given, else ``estimate(dataset, tokenizer)`` (or the
    text sizes where neither ``tokenizer`` nor the dataset has one) with the stored pictures'
    tokens by ``processor``'s count (or the dataset's processor's) added."""
    if lengths is not None:
        return np.asarray(lengths, dtype=np.int64)
    tokenizer = getattr(dataset, "tokenizer", None) if tokenizer is None else tokenizer
    found = estimate(dataset, tokenizer) if tokenizer is not None else text_sizes(dataset)
    processor = getattr(dataset, "processor", None) if processor is None else processor
    if processor is not None:
        found = found + picture_tokens(dataset, split_of(dataset), processor)
    return found
