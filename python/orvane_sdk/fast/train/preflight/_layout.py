"""The check in the layout without padding: a packed batch seen again as rows, so every per-row
statistic reads what that layout trains (each sequence's first label masked, no padding at all)."""

from __future__ import annotations

from itertools import pairwise
from typing import Any

import torch

IGNORE = -100


def as_rows(batch: Any, pad_token_id: int | None) -> Any:
    """`batch` unchanged, or, for a batch laid out without padding, its sequences as right-padded
    rows: input_ids, attention_mask and labels of shape [B, longest]."""
    if "cu_seq_lens_q" not in batch:
        return batch
    sequences = list(pairwise(batch["cu_seq_lens_q"].tolist()))
    ids, labels = batch["input_ids"][0], batch["labels"][0]
    shape = (len(sequences), batch["max_length_q"])
    rows = {
        "input_ids": torch.full(shape, 0 if pad_token_id is None else pad_token_id, dtype=ids.dtype),
        "attention_mask": torch.zeros(shape, dtype=torch.int64),
        "labels": torch.full(shape, IGNORE, dtype=labels.dtype),
    }
    for row, (start, stop) in enumerate(sequences):
        rows["input_ids"][row, : stop - start] = ids[start:stop]
        rows["attention_mask"][row, : stop - start] = 1
        rows["labels"][row, : stop - start] = labels[start:stop]
    return rows
