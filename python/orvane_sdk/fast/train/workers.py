"""Batches from DataLoader worker processes without the tokenizer's encodings.

A collator returns the tokenizer's `BatchEncoding`, which carries one Rust
encoding per row besides the tensors. A worker process pickles the whole object
to hand it to the main process: for 32 rows of 2,000 tokens that is several MB
and milliseconds of pickling in the worker and of unpickling in the main
process, which then becomes the bottleneck. The tensors themselves travel
through shared memory at almost no cost.

    loader = DataLoader(train, batch_size=32, num_workers=4, collate_fn=WorkerCollator(collator))
    trainer = Trainer(..., data_collator=WorkerCollator(collator),
                      args=TrainingArguments(..., dataloader_num_workers=4, remove_unused_columns=False))

In a worker, the batch reaches the main process as a `BatchEncoding` of the
same tensors without the encodings (`batch.encodings` is None, so the
token-to-word helpers such as `word_ids()` are not available). In the main
process (no workers) the collator's own batch is returned unchanged.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from torch.utils.data import get_worker_info
from transformers import BatchEncoding


class WorkerCollator:
    """Calls `collator` on the items; in a DataLoader worker, drops the batch's encodings."""

    def __init__(self, collator: Callable[[list[Any]], Any]) -> None:
        self.collator = collator

    def __call__(self, examples: list[Any]) -> Any:
        batch = self.collator(examples)
        if get_worker_info() is None or not isinstance(batch, BatchEncoding) or batch.encodings is None:
            return batch
        return BatchEncoding(batch.data, n_sequences=batch.n_sequences)

    def __repr__(self) -> str:
        return f"WorkerCollator({self.collator!r})"
