"""Steps of about the same number of tokens: rows of about one length, up to a token budget.

    from orvane_sdk.fast.train.token_budget import TokenBudgetSampler, TokenBudgeting

    sampler = TokenBudgetSampler(train, max_tokens=16_384)      # DataLoader(train, batch_sampler=sampler, ...)

    class BudgetTrainer(TokenBudgeting, Trainer): ...
    BudgetTrainer(model=model, args=args, ..., max_tokens=16_384)

A step holds rows whose cost stays within ``max_tokens``, counted as the layout computes it: the
padded positions (rows x the longest row) for padded batches, the real tokens for batches without
padding (``padding_free``). A row longer than the budget is a step alone. The rows' lengths are the
length grouping's estimate, from the stored strings (see ``grouping``), mapped onto the rendered
prompts' token counts of 64 sampled items (the template's own tokens): the set is not tokenized ahead.
Pictures stored with the rows add the tokens the processor gives them, as in length grouping.

Under torchrun every rank gets the same number of steps, and every row is in exactly one step of one
rank per epoch, from the seed and the epoch alone: every rank plans the same epoch and takes its own
share. ``set_epoch`` reshuffles. Given a ``rank``, the sampler yields that rank's steps; without one,
every rank's steps in turn (step ``k * world_size + r`` is rank r's k-th), the order in which the
Trainer's Accelerate deals batches out to the processes.

The loss of an optimizer step should then be the mean over all its trained tokens, whatever each
step holds: the Trainer does that (``num_items_in_batch``, with ``average_tokens_across_devices``)
for a model whose ``forward`` takes the loss's keyword arguments, as Transformers' language models
do; the mixin warns when it would not.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterator, Sequence
from functools import partial
from typing import Any

import numpy as np
from torch.utils.data import DataLoader, Sampler

from orvane_sdk.fast.train.collate.options import options_of
from orvane_sdk.fast.train.grouping._lengths_in_use import lengths_in_use
from orvane_sdk.fast.train.grouping._row_lengths import split_of
from orvane_sdk.fast.train.token_budget._lengths import budget_lengths
from orvane_sdk.fast.train.token_budget._steps import Lengths, Step, cut_epoch, dealt, multiple_of, step_cost, to_count

__all__ = ["TokenBudgetSampler", "TokenBudgeting"]


class TokenBudgetSampler(Sampler[list[int]]):
    """Batches of row indices whose cost stays within a token budget, the same count on every rank."""

    def __init__(
        self,
        dataset: Any,
        max_tokens: int,
        padded: bool = True,
        window: int = 50,
        seed: int = 0,
        shuffle: bool = True,
        world_size: int = 1,
        rank: int | None = None,
        max_length: int | None = None,
        lengths: Sequence[int] | None = None,
        tokenizer: Any = None,
        processor: Any = None,
    ) -> None:
        """Args:
            dataset: an OrvaneDataset or a ``datasets.Dataset``; its lengths are read once, here.
            max_tokens: the budget of one step (one forward and backward): padded positions if
                ``padded``, else real tokens.
            padded: the batches are padded to their longest row (False: laid out without padding).
            window: about the steps whose rows are sorted together.
            seed: with the epoch (``set_epoch``), the order's seed; the same on every rank.
            shuffle: False keeps the rows in order, sorted only within windows (evaluation).
            world_size: the processes that share the steps.
            rank: this process's steps only; None, every rank's steps in turn.
            max_length: the length rows are cut at (the collator truncates at the tokenizer's
                ``model_max_length``, which is the default where the tokenizer has a finite one).
            lengths: each row's length, in place of the estimate.
            tokenizer: the tokenizer the estimate is fitted to; by default the dataset's
                ``tokenizer``; with neither, the lengths are the text sizes. An OrvaneDataset of a
                text model renders 64 sampled items, whose true lengths the estimate is scaled to.
            processor: the processor whose count gives the stored pictures their tokens; by default
                the dataset's ``processor``.

        Raises:
            ValueError: ``max_tokens``, ``window`` or ``world_size`` below 1, ``rank`` outside the
                world, ``lengths`` not one per row, or fewer rows than ranks.
        """
        if max_tokens < 1 or window < 1 or world_size < 1:
            raise ValueError(
                f"max_tokens, window and world_size must be at least 1, not {max_tokens}, {window} and {world_size}"
            )
        if rank is not None and not 0 <= rank < world_size:
            raise ValueError(f"rank {rank} is outside a world of {world_size}")
        tokenizer = getattr(dataset, "tokenizer", None) if tokenizer is None else tokenizer
        estimate = partial(budget_lengths, seed=seed)
        self.lengths: Lengths = lengths_in_use(dataset, lengths, tokenizer, processor, estimate)
        if len(self.lengths) != len(dataset):
            raise ValueError(f"{len(self.lengths)} lengths for a dataset of {len(dataset)} rows")
        if len(self.lengths) < world_size:
            raise ValueError(f"{len(self.lengths)} rows cannot give each of {world_size} ranks a step")
        if max_length is None:
            limit = getattr(tokenizer, "model_max_length", None)
            max_length = limit if isinstance(limit, int) and limit < 1 << 30 else None
        if max_length is not None:
            self.lengths = np.minimum(self.lengths, max_length)
        self.lengths = np.maximum(self.lengths, 1)
        self.max_tokens, self.padded, self.window = max_tokens, padded, window
        self.seed, self.shuffle, self.world_size, self.rank = seed, shuffle, world_size, rank
        self.epoch = 0
        first = self._cut(0)
        self.count = multiple_of(len(first), len(self.lengths), world_size)
        self._planned: tuple[int, list[Step]] = (0, self._dealt(0, first))

    def set_epoch(self, epoch: int) -> None:
        """The epoch whose steps ``__iter__`` gives next (the Trainer and Accelerate call it)."""
        self.epoch = epoch

    @property
    def sampler(self) -> TokenBudgetSampler:
        """This sampler: where Accelerate's loader (1.10) looks for the ``set_epoch`` of a batch sampler's
        sampler, the only place it looks below the batch sampler that deals out the steps."""
        return self

    def steps(self) -> list[list[int]]:
        """The epoch's steps of every rank, dealt in turn (step ``k * world_size + r`` is rank r's)."""
        return [step.tolist() for step in self._plan()]

    def cost(self, step: Sequence[int]) -> int:
        """The estimated cost of a step, as the budget counts it."""
        return step_cost(self.lengths[np.asarray(step, np.int64)], self.padded)

    def __len__(self) -> int:
        """The steps ``__iter__`` yields, the same every epoch: this rank's, or every rank's without a rank."""
        return self.count // (1 if self.rank is None else self.world_size)

    def __iter__(self) -> Iterator[list[int]]:
        steps = self._plan()
        mine = steps if self.rank is None else steps[self.rank :: self.world_size]
        for step in mine:
            yield step.tolist()

    def _plan(self) -> list[Step]:
        epoch = self.epoch if self.shuffle else 0
        if self._planned[0] != epoch:
            self._planned = (epoch, self._dealt(epoch, self._cut(epoch)))
        return self._planned[1]

    def _rng(self, epoch: int, stream: int) -> np.random.Generator | None:
        return np.random.default_rng([self.seed, epoch, stream]) if self.shuffle else None

    def _cut(self, epoch: int) -> list[Step]:
        return cut_epoch(self.lengths, self.max_tokens, self.padded, self.window, self._rng(epoch, 0))

    def _dealt(self, epoch: int, steps: list[Step]) -> list[Step]:
        """The epoch's steps made the count of every epoch, dealt out to the ranks."""
        steps = to_count(steps, self.lengths, self.padded, self.count)
        return dealt(steps, self.lengths, self.padded, self.world_size, self._rng(epoch, 1))


class TokenBudgeting:
    """A Trainer mixin: training and evaluation batches from ``TokenBudgetSampler``, each step within
    ``max_tokens`` (the constructor's keyword argument), the same number of steps on every process.

    ``per_device_train_batch_size`` no longer sets a step's rows; gradient accumulation still adds
    steps up. The budget counts real tokens when the collator lays batches out without padding
    (``padding_free``, a dataset not in evaluation mode), padded positions otherwise. The order is
    seeded by ``data_seed`` (else ``seed``). A dataset not backed by a ``datasets.Dataset`` takes
    the Trainer's own loader.
    """

    args: Any
    train_dataset: Any
    eval_dataset: Any
    data_collator: Any
    accelerator: Any
    model_accepts_loss_kwargs: bool
    compute_loss_func: Any

    def __init__(self, *args: Any, max_tokens: int, **kwargs: Any) -> None:
        """The Trainer's arguments, and ``max_tokens``, the token budget of one step on one process.

        Raises:
            ValueError: ``max_tokens`` below 1.
        """
        if max_tokens < 1:
            raise ValueError(f"max_tokens must be at least 1, not {max_tokens}")
        self.max_tokens = max_tokens
        super().__init__(*args, **kwargs)
        if not self.args.average_tokens_across_devices or not (
            self.model_accepts_loss_kwargs or self.compute_loss_func is not None
        ):
            warnings.warn(
                "steps of different numbers of tokens weigh alike unless the loss is divided by the optimizer "
                "step's trained tokens: set average_tokens_across_devices=True, with a model whose forward "
                "takes **kwargs (num_items_in_batch) or a compute_loss_func",
                UserWarning,
                stacklevel=2,
            )

    def budget_sampler(self, dataset: Any, training: bool) -> TokenBudgetSampler:
        """The sampler of ``dataset``'s batches, every process's steps in turn (Accelerate deals them)."""
        seed = self.args.data_seed if self.args.data_seed is not None else self.args.seed
        # A padding-free collator pads the items of an evaluation-mode dataset.
        padded = options_of(self.data_collator).layout != "padding_free" or bool(getattr(dataset, "eval_mode", False))
        world = self.accelerator.num_processes
        return TokenBudgetSampler(dataset, self.max_tokens, padded, seed=seed, shuffle=training, world_size=world)

    def get_train_dataloader(self) -> Any:
        if split_of(self.train_dataset) is None:
            parent: Any = super()
            return parent.get_train_dataloader()
        return self._budget_loader(self.train_dataset, "Training")

    def get_eval_dataloader(self, eval_dataset: Any = None) -> Any:
        chosen = self.eval_dataset if eval_dataset is None else eval_dataset
        if isinstance(chosen, str):
            chosen = self.eval_dataset[chosen]
        if split_of(chosen) is None:
            parent: Any = super()
            return parent.get_eval_dataloader(eval_dataset)
        return self._budget_loader(chosen, "Evaluation")

    def _budget_loader(self, dataset: Any, description: str) -> Any:
        from transformers.trainer_utils import seed_worker

        training = description == "Training"
        parent: Any = super()
        collator = parent._get_collator_with_removed_columns(self.data_collator, description=description)
        workers = self.args.dataloader_num_workers
        loader = DataLoader(
            dataset,
            batch_sampler=self.budget_sampler(dataset, training),
            collate_fn=collator,
            num_workers=workers,
            pin_memory=self.args.dataloader_pin_memory,
            persistent_workers=self.args.dataloader_persistent_workers,
            prefetch_factor=self.args.dataloader_prefetch_factor if workers else None,
            # Transformers 5's start method for the workers (4.57 has none)
            multiprocessing_context=getattr(self.args, "dataloader_multiprocessing_context", None) if workers else None,
            worker_init_fn=partial(seed_worker, num_workers=workers, rank=self.args.process_index)
            if training
            else None,
        )
        # Every process has the same number of steps: nothing is to be evened out by repeating steps
        # (and Accelerate 1.10 refuses a batch sampler without a batch size unless told so).
        even, self.accelerator.even_batches = self.accelerator.even_batches, False
        try:
            return self.accelerator.prepare(loader)
        finally:
            self.accelerator.even_batches = even
