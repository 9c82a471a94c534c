"""Batches of rows of about the same length, without tokenizing the set ahead.

    from orvane_sdk.fast.train.grouping import LengthGroupedSampler, LengthGrouping

    sampler = LengthGroupedSampler(train, batch_size=8)          # DataLoader(train, 8, sampler=sampler, ...)

    class GroupedTrainer(LengthGrouping, Trainer): ...           # group_by_length=True (Transformers 4),
                                                                 # train_sampling_strategy="group_by_length" (5)

A row's length is estimated from its stored strings, nested lists and structs included (chat
messages), read from the split's Arrow columns in one pass: their characters, bytes and number,
weighted by a fit to the tokenizer's counts on 256 of the rows, of each the first 4,096 characters
(the OrvaneDataset's tokenizer, or the one given). The preprocessor does not run, nor does the
tokenizer beyond the sample. Without a tokenizer the length is the strings' UTF-8 bytes. Pictures
stored with the rows (the ``datasets`` Image feature) add the tokens the processor (the
OrvaneDataset's, or the one given) gives them, their sizes read from the files' headers
(grouping/_picture_lengths.py).

Each epoch the rows are shuffled and cut into windows of ``window`` batches; a window's rows are
sorted by length and cut into batches, and its batches are shuffled. Windows are sorted as they are
reached, so the first batch comes after one window's sort.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from functools import partial
from typing import Any

import numpy as np
from torch.utils.data import Sampler

from orvane_sdk.fast.train.grouping._lengths_in_use import lengths_in_use
from orvane_sdk.fast.train.grouping._row_lengths import estimated_lengths, split_of, text_sizes

__all__ = ["LengthGroupedSampler", "LengthGrouping", "estimated_lengths", "text_sizes"]


class LengthGroupedSampler(Sampler[int]):
    """Row indices in batches of about the same length, shuffled within windows."""

    def __init__(
        self,
        dataset: Any,
        batch_size: int,
        window: int = 50,
        seed: int = 0,
        lengths: Sequence[int] | None = None,
        tokenizer: Any = None,
        processor: Any = None,
    ) -> None:
        """Args:
            dataset: an OrvaneDataset or a ``datasets.Dataset``; its lengths are read once, here.
            batch_size: the rows of one batch (of one optimizer step, with gradient accumulation).
            window: the batches sorted together; 1 sorts each batch alone, ``len // batch_size``
                sorts the whole set.
            seed: with the epoch (``set_epoch``), the order's seed.
            lengths: each row's length, in place of the estimate.
            tokenizer: the tokenizer the estimate is fitted to; by default the dataset's
                ``tokenizer``; with neither, the lengths are the text sizes.
            processor: the processor whose count gives the stored pictures their tokens; by default
                the dataset's ``processor``.

        Raises:
            ValueError: ``batch_size`` or ``window`` below 1, or ``lengths`` not one per row.
        """
        if batch_size < 1 or window < 1:
            raise ValueError(f"batch_size and window must be at least 1, not {batch_size} and {window}")
        estimate = partial(estimated_lengths, seed=seed)
        self.lengths = lengths_in_use(dataset, lengths, tokenizer, processor, estimate)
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
    ``train_batch_size * gradient_accumulation_steps``, seeded by ``data_seed`` (else ``seed``),
    and so is an evaluation set, in batches of ``eval_batch_size`` (the setting makes the Trainer
    group those too). Anything else takes the Trainer's own sampler.
    """

    args: Any
    train_dataset: Any

    def _get_train_sampler(self, train_dataset: Any = None) -> Any:
        dataset = self.train_dataset if train_dataset is None else train_dataset
        if self._grouped(dataset):
            batch = self.args.train_batch_size * self.args.gradient_accumulation_steps
            return LengthGroupedSampler(dataset, batch, seed=self._data_seed())
        parent: Any = super()
        return parent._get_train_sampler(train_dataset)

    def _get_eval_sampler(self, eval_dataset: Any) -> Any:
        legacy = getattr(self.args, "use_legacy_prediction_loop", False)
        if eval_dataset is not None and not legacy and self._grouped(eval_dataset):
            return LengthGroupedSampler(eval_dataset, self.args.eval_batch_size, seed=self._data_seed())
        parent: Any = super()
        return parent._get_eval_sampler(eval_dataset)

    def _grouped(self, dataset: Any) -> bool:
        grouped = getattr(self.args, "group_by_length", False) or (
            getattr(self.args, "train_sampling_strategy", None) == "group_by_length"
        )
        return bool(grouped) and split_of(dataset) is not None

    def _data_seed(self) -> int:
        return int(self.args.data_seed if self.args.data_seed is not None else self.args.seed)
