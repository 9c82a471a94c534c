"""Batches of rows of about the same length, without tokenizing the set ahead.

    from orvane_sdk.fast.train.grouping import LengthGroupedSampler, LengthGrouping

    sampler = LengthGroupedSampler(train, batch_size=8)          # DataLoader(train, 8, sampler=sampler, ...)

    class GroupedTrainer(LengthGrouping, Trainer): ...           # group_by_length=True (Transformers 4),
                                                                 # train_sampling_strategy="group_by_length" (5)

A row's length is its text size: the UTF-8 bytes of every string in the stored row, nested lists and
structs included (chat messages), read from the split's Arrow columns in one pass. Neither the
preprocessor nor the tokenizer runs. Bytes follow tokens more evenly across scripts than characters
do (a CJK character is about one token and three bytes, an English word about one token and five).

Each epoch the rows are shuffled and cut into windows of ``window`` batches; a window's rows are
sorted by size and cut into batches, and its batches are shuffled. Windows are sorted as they are
reached, so the first batch comes after one window's sort.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from torch.utils.data import Sampler

__all__ = ["LengthGroupedSampler", "LengthGrouping", "text_sizes"]

CHUNK_ROWS = 65_536


def text_sizes(dataset: Any) -> np.ndarray[Any, np.dtype[np.int64]]:
    """Per row of ``dataset`` (an OrvaneDataset, or a ``datasets.Dataset``), the UTF-8 bytes of
    all its strings, read from the Arrow columns in chunks; rows beyond ``len(dataset)`` (an
    evaluation split's cap) are left out.

    Raises:
        TypeError: ``dataset`` holds no ``datasets.Dataset``.
    """
    split = _split(dataset)
    if split is None:
        raise TypeError(f"text sizes are read from a datasets.Dataset, not from {type(dataset).__name__}")
    rows = len(dataset)
    sizes = [np.zeros(0, np.int64)]
    for table in split.select(range(rows)).with_format("arrow").iter(batch_size=CHUNK_ROWS):
        total = np.zeros(table.num_rows, np.int64)
        for column in table.columns:
            total += _sizes(column)
        sizes.append(total)
    return np.concatenate(sizes)


def _split(dataset: Any) -> Any:
    """The ``datasets.Dataset`` that ``dataset`` is or holds (an OrvaneDataset's ``data``), or None."""
    for candidate in (dataset, getattr(dataset, "data", None)):
        if hasattr(candidate, "with_format") and hasattr(candidate, "select"):
            return candidate
    return None


def _sizes(array: pa.Array | pa.ChunkedArray) -> np.ndarray[Any, np.dtype[np.int64]]:
    """The string bytes under each element of ``array``."""
    if isinstance(array, pa.ChunkedArray):
        return np.concatenate([np.zeros(0, np.int64), *(_sizes(chunk) for chunk in array.chunks)])
    kind = array.type
    if pa.types.is_dictionary(kind):
        return _sizes(array.dictionary_decode())
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return np.asarray(pc.binary_length(array).fill_null(0), dtype=np.int64)
    if pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind):
        inner = _sizes(array.flatten())
        parents = np.asarray(pc.list_parent_indices(array), dtype=np.int64)
        return np.bincount(parents, weights=inner, minlength=len(array)).astype(np.int64)
    if pa.types.is_struct(kind):
        total = np.zeros(len(array), np.int64)
        for field in array.flatten():
            total += _sizes(field)
        return total
    return np.zeros(len(array), np.int64)


class LengthGroupedSampler(Sampler[int]):
    """Row indices in batches of about the same text size, shuffled within windows."""

    def __init__(
        self, dataset: Any, batch_size: int, window: int = 50, seed: int = 0, lengths: Sequence[int] | None = None
    ) -> None:
        """Args:
            dataset: an OrvaneDataset or a ``datasets.Dataset``; its sizes are read once, here.
            batch_size: the rows of one batch (of one optimizer step, with gradient accumulation).
            window: the batches sorted together; 1 sorts each batch alone, ``len // batch_size``
                sorts the whole set.
            seed: with the epoch (``set_epoch``), the order's seed.
            lengths: each row's length, in place of the text sizes.

        Raises:
            ValueError: ``batch_size`` or ``window`` below 1, or ``lengths`` not one per row.
        """
        if batch_size < 1 or window < 1:
            raise ValueError(f"batch_size and window must be at least 1, not {batch_size} and {window}")
        self.lengths = text_sizes(dataset) if lengths is None else np.asarray(lengths, dtype=np.int64)
        if len(self.lengths) != len(dataset):
            raise ValueError(f"{len(self.lengths)} lengths for a dataset of {len(dataset)} rows")
        self.batch_size, self.window, self.seed, self.epoch = batch_size, window, seed, 0

    def set_epoch(self, epoch: int) -> None:
        """The epoch whose order ``__iter__`` gives next (the Trainer and Accelerate call it)."""
        self.epoch = epoch

    def __len__(self) -> int:
        """The number of rows."""
        return len(self.lengths)

    def __iter__(self) -> Iterator[int]:
        """Every row once: window after window, each window's batches in a shuffled order, the
        last window's short batch last so that the batches stay aligned with the DataLoader's."""
        rng = np.random.default_rng([self.seed, self.epoch])
        order = rng.permutation(len(self.lengths))
        span = self.window * self.batch_size
        for start in range(0, len(order), span):
            rows = order[start : start + span]
            rows = rows[np.argsort(self.lengths[rows], kind="stable")]
            batches = [rows[i : i + self.batch_size] for i in range(0, len(rows), self.batch_size)]
            short = batches.pop() if len(batches[-1]) < self.batch_size else None
            for b in rng.permutation(len(batches)):
                yield from batches[b].tolist()
            if short is not None:
                yield from short.tolist()


class LengthGrouping:
    """A Trainer mixin: with ``group_by_length=True`` (Transformers 4) or
    ``train_sampling_strategy="group_by_length"`` (Transformers 5), a training set backed by a
    ``datasets.Dataset`` (an OrvaneDataset) is ordered by ``LengthGroupedSampler``, batches of
    ``train_batch_size * gradient_accumulation_steps``, seeded by ``data_seed`` (else ``seed``).
    Anything else takes the Trainer's own sampler.
    """

    args: Any
    train_dataset: Any

    def _get_train_sampler(self, train_dataset: Any = None) -> Any:
        dataset = self.train_dataset if train_dataset is None else train_dataset
        grouped = getattr(self.args, "group_by_length", False) or (
            getattr(self.args, "train_sampling_strategy", None) == "group_by_length"
        )
        if grouped and _split(dataset) is not None:
            seed = self.args.data_seed if self.args.data_seed is not None else self.args.seed
            batch = self.args.train_batch_size * self.args.gradient_accumulation_steps
            return LengthGroupedSampler(dataset, batch, seed=seed)
        parent: Any = super()
        return parent._get_train_sampler(train_dataset)
