"""One pass over a split as training sees it: the module's own dataset and
collator, batched by a DataLoader, with each row's statistics read back."""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import torch
from torch.utils.data import DataLoader, Dataset

from . import probes
from .modules import Describer
from .rowstats import row_stats
from .tally import SplitTally

TEMPLATE_WARNING = "Could not find response key"


def _readable(tensor: torch.Tensor) -> torch.Tensor:
    """The tensor as row_stats reads it: contiguous int64 on the CPU (itself when it already is)."""
    return tensor.to(device="cpu", dtype=torch.int64).contiguous()


def _error(exception: BaseException) -> tuple[str, str]:
    return type(exception).__name__, str(exception).splitlines()[0][:300] if str(exception) else ""


class RecordingPreprocessor:
    """The recipe's preprocessor, remembering the record it made last, so the
    check learns a row's messages and images without preprocessing it again."""

    def __init__(self, preprocessor: Any) -> None:
        self.preprocessor = preprocessor
        self.last: Any = None

    def __call__(self, row: Any) -> Any:
        self.last = None
        self.last = self.preprocessor(row)
        return self.last


@dataclass
class Fetched:
    """One fetched row: the item, or the error fetching it raised."""

    row: int
    item: dict[str, Any] | None
    error: tuple[str, str] | None
    messages: int | None  # the conversation's length, in evaluation mode
    images: list[Any]


class CheckedDataset(Dataset[Fetched]):
    """The module's dataset, each fetch caught and described."""

    def __init__(self, dataset: Any, rows: int, describe: Describer, eval_mode: bool) -> None:
        self.dataset = dataset
        self.rows = rows
        self.describe = describe
        self.eval_mode = eval_mode
        self.recorder = RecordingPreprocessor(dataset.preprocessor)
        dataset.preprocessor = self.recorder

    def __len__(self) -> int:
        return self.rows

    def __getitem__(self, row: int) -> Fetched:
        item, error = None, None
        try:
            item = self.dataset[row]
        except Exception as exception:  # one bad row must not stop the check
            error = _error(exception)
        record = self.recorder.last
        messages = images = None
        if record is not None:
            try:
                messages, images = self.describe(record, self.dataset.processor, self.eval_mode)
            except Exception:  # what fails here fails in the collator too, and is reported there
                pass
        return Fetched(row, item, error, messages, images or [])


@dataclass
class Probe:
    """What the batch check needs to know beyond the collator."""

    user_ids: list[int] | None
    image_token_id: int | None
    eos_token_id: int | None
    max_length: int
    sample_rows: frozenset[int]


class BatchChecker:
    """The DataLoader's collate function: collates the fetched rows with the
    module's collator and returns the batch's tally, not the batch."""

    def __init__(self, collator: Any, probe: Probe, eval_mode: bool) -> None:
        self.collator = collator
        self.probe = probe
        self.eval_mode = eval_mode

    def __call__(self, fetched: list[Fetched]) -> SplitTally:
        tally = SplitTally(rows=len(fetched))
        good: list[Fetched] = []
        for row in fetched:
            self._note_images(tally, row)
            if self.eval_mode and row.messages is not None and row.messages < 2:
                tally.flag("eval_single_message", row.row)
            elif row.error is not None:
                tally.error("fetch_error", row.error, row.row)
            else:
                good.append(row)
        if good:
            self._collate(tally, good)
        return tally

    def _note_images(self, tally: SplitTally, row: Fetched) -> None:
        if self.collator.processor is not None:
            (tally.image_rows if row.images else tally.text_rows).add(row.row)

    def _collate(self, tally: SplitTally, rows: list[Fetched]) -> None:
        try:
            batch = self._torch_call(tally, rows)
        except Exception as exception:
            if len(rows) == 1:
                tally.error("collate_error", _error(exception), rows[0].row)
                return
            # Find the rows that fail on their own; if none does, the batch as a whole is at fault.
            alone = [self._collates_alone(row) for row in rows]
            if all(error is None for error in alone):
                for row in rows:
                    tally.error("collate_error", _error(exception), row.row)
                return
            for row, error in zip(rows, alone, strict=True):
                if error is not None:
                    tally.error("collate_error", error, row.row)
                else:
                    self._collate(tally, [row])
            return
        self._measure(tally, rows, batch)

    def _collates_alone(self, row: Fetched) -> tuple[str, str] | None:
        try:
            self._torch_call(SplitTally(), [row])
        except Exception as exception:
            return _error(exception)
        return None

    def _torch_call(self, tally: SplitTally, rows: list[Fetched]) -> Any:
        # The collator removes "idx" from its items: give it copies, so a retry sees them whole.
        items = [dict(row.item) for row in rows if row.item is not None]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            batch = self.collator.torch_call(items)
        others = []
        for warning in caught:
            if str(warning.message).startswith(TEMPLATE_WARNING):
                tally.template_warnings += 1
            else:
                others.append(warning)
        for warning in others:
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
        return batch

    def _measure(self, tally: SplitTally, rows: list[Fetched], batch: Any) -> None:
        collator, probe = self.collator, self.probe
        input_ids, labels = _readable(batch["input_ids"]), _readable(batch["labels"])
        mask = batch.get("attention_mask")
        mask = None if mask is None else _readable(mask)
        stats = row_stats(
            input_ids,
            labels,
            collator.response_token_ids,
            attention_mask=mask,
            user_token_ids=probe.user_ids,
            ignore_index=collator.ignore_index,
            eos_token_id=probe.eos_token_id,
            image_token_id=probe.image_token_id,
        )
        for i, (row, stat) in enumerate(zip(rows, stats, strict=True)):
            tokens, trained, template_end, eos_masked, padding_trained, user_trained, image_tokens = stat
            truncated = tokens >= probe.max_length and self._untruncated(row) > probe.max_length
            if template_end < 0:
                tally.flag("template_truncated" if truncated else "template_missing", row.row)
            elif truncated:
                tally.flag("row_truncated", row.row)
            if row.images and probe.image_token_id is not None and image_tokens == 0:
                tally.flag("image_tokens_missing", row.row)
            if not self.eval_mode:
                if eos_masked:
                    tally.flag("eos_masked_by_padding", row.row)
                if padding_trained:
                    tally.flag("padding_trained", row.row)
                if user_trained:
                    tally.flag("multi_turn_user_trained", row.row)
                    tally.user_trained += user_trained
            tally.measure(tokens, None if self.eval_mode else trained)
            if row.row in probe.sample_rows:
                tally.samples[row.row] = (input_ids[i].tolist(), labels[i].tolist())

    def _untruncated(self, row: Fetched) -> int:
        assert row.item is not None
        tokenizer, processor = self.collator.tokenizer, self.collator.processor
        return probes.untruncated_length(tokenizer, processor, row.item["prompt"], row.images)


def scan(
    dataset: Any,
    checker: BatchChecker,
    rows: int,
    describe: Describer,
    batch_size: int,
    workers: int,
    progress: Any = None,
) -> SplitTally:
    """Fetches and collates rows 0 to `rows` - 1 in order, each record described
    by the module's `describe`; returns their tally."""
    checked = CheckedDataset(dataset, rows, describe, checker.eval_mode)
    loader = DataLoader(
        checked,
        batch_size=batch_size,
        shuffle=False,
        num_workers=workers,
        collate_fn=checker,
        persistent_workers=False,
    )
    total = SplitTally()
    for batch_tally in loader:
        total.merge(batch_tally)
        if progress is not None:
            progress(batch_tally.rows)
    return total
