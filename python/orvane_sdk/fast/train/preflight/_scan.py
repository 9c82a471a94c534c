"""One pass over a split as training sees it: the module's own dataset and
collator, batched by a DataLoader, with each row's statistics read back."""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import Any, NamedTuple

import torch
from torch.utils.data import DataLoader, Dataset

from ..collate.modules import Described, Describer
from ..collate.options import options_of
from ..turns._locate import turns_misread
from . import _probes as probes
from ._findings import CAUSES, MARKERS_NOTE
from ._layout import as_rows
from ._records import ASSISTANT, Texts, message_dropped, record_codes, row_key, user_turn_after_answer
from ._rowstats import row_stats
from ._tally import SplitTally

TEMPLATE_WARNING = "Could not find response key"


def _readable(tensor: torch.Tensor) -> torch.Tensor:
    """The tensor as row_stats reads it: contiguous int64 on the CPU (itself when it already is)."""
    return tensor.to(device="cpu", dtype=torch.int64).contiguous()


def markers_unread(exception: BaseException) -> bool:
    """Whether trainfeed's processor call failed because the processor does not read its image markers
    (the compiled module's note says so; the note's condition is exact)."""
    notes = getattr(exception, "__notes__", [])
    return isinstance(notes, list) and any(isinstance(n, str) and n.startswith(MARKERS_NOTE) for n in notes)


def _error(exception: BaseException) -> tuple[str, str]:
    """The type and the first line of the message, with the notes that name the fix."""
    message = str(exception).splitlines()[0][:300] if str(exception) else ""
    notes = "".join(f" ({note})" for note in getattr(exception, "__notes__", []) if isinstance(note, str))
    return type(exception).__name__, message + notes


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
    """One fetched row: the item, or the error fetching it raised; what its
    record's conversation shows, and the digest of the conversation."""

    row: int
    item: dict[str, Any] | None
    error: tuple[str, str] | None
    roles: list[str] | None  # the conversation's roles, None when the record is not known
    images: list[Any]
    codes: list[str] = field(default_factory=list)
    key: bytes | None = None


@dataclass
class Probe:
    """What the checks need to know beyond the collator."""

    user_ids: list[int] | None
    image_token_id: int | None
    eos_token_id: int | None
    max_length: int
    sample_rows: frozenset[int]
    texts: Texts = field(default_factory=lambda: Texts("", None))
    turn_end_id: int | None = None
    bos_token_id: int | None = None
    placeholder: str | None = None  # the processor's image placeholder text
    foreign_processor: bool = False
    context: int | None = None  # the model's context length, when known


class RowStats(NamedTuple):
    """One row of row_stats' result."""

    tokens: int
    trained: int
    template_end: int
    eos_masked: int
    padding_trained: int
    user_trained: int
    image_tokens: int
    turn_ends: int
    turn_ends_trained: int
    doubled_bos: int


class CheckedDataset(Dataset[Fetched]):
    """The module's dataset, each fetch caught and its record described;
    `rows` are the indices it serves, in order."""

    def __init__(self, dataset: Any, rows: range, describe: Describer, probe: Probe, eval_mode: bool) -> None:
        self.dataset = dataset
        self.rows = rows
        self.describe = describe
        self.probe = probe
        self.eval_mode = eval_mode
        self.recorder = RecordingPreprocessor(dataset.preprocessor)
        dataset.preprocessor = self.recorder

    def __len__(self) -> int:
        return len(self.rows)

    def __getitem__(self, index: int) -> Fetched:
        row = self.rows[index]
        item, error = None, None
        try:
            item = self.dataset[row]
        except (Exception, SystemExit) as exception:  # one bad row must not stop the check, nor exit it
            error = _error(exception)
        fetched = Fetched(row, item, error, None, [])
        if self.recorder.last is not None:
            try:
                described = self.describe(self.recorder.last)
            except Exception:  # what fails here fails in the collator too, and is reported there
                return fetched
            self._note_record(fetched, described)
        return fetched

    def _note_record(self, fetched: Fetched, described: Described) -> None:
        processor = self.dataset.processor
        fetched.roles = [role for role, _ in described.messages]
        fetched.images = described.images if processor else []
        fetched.key = row_key(described)
        fetched.codes = record_codes(described, self.probe.texts, self.eval_mode, bool(processor))
        prompt = fetched.item.get("prompt") if fetched.item is not None else None
        if not isinstance(prompt, str):
            return
        if message_dropped(described, prompt, self.eval_mode):
            fetched.codes.append("message_dropped")
        placeholder = self.probe.placeholder
        placed = prompt.count(placeholder) if placeholder else 0
        if placed and placed != len(fetched.images):
            fetched.codes.append("image_count_mismatch")


class BatchChecker:
    """The DataLoader's collate function: collates the fetched rows with the
    module's collator and returns the batch's tally, not the batch."""

    def __init__(self, collator: Any, probe: Probe, eval_mode: bool) -> None:
        self.collator = collator
        self.probe = probe
        self.eval_mode = eval_mode
        self.by_turns = options_of(collator).markers is not None

    def __call__(self, fetched: list[Fetched]) -> SplitTally:
        tally = SplitTally(rows=len(fetched))
        good: list[Fetched] = []
        for row in fetched:
            self._note_images(tally, row)
            for code in row.codes:
                tally.flag(code, row.row, self._cause(code))
            if self._misread(row):
                tally.flag("turns_misread", row.row)
            if row.key is not None:
                tally.keys.setdefault(row.key, []).append(row.row)
            if self.eval_mode and row.roles is not None and len(row.roles) < 2:
                tally.flag("eval_single_message", row.row)
            elif row.error is not None:
                tally.error("fetch_error", row.error, row.row)
            else:
                good.append(row)
        if good:
            self._collate(tally, good)
        return tally

    def _cause(self, code: str) -> str:
        """The cause of a record's finding: the masking mode, where it changes what the finding means."""
        return "assistant_only" if self.by_turns and (code, "assistant_only") in CAUSES else ""

    def _misread(self, row: Fetched) -> bool:
        """Whether the turn masking reads a training row's turns otherwise than its conversation holds."""
        if not self.by_turns or self.eval_mode or row.item is None or row.roles is None:
            return False
        return turns_misread(self.collator, row.item, row.roles)

    def _note_images(self, tally: SplitTally, row: Fetched) -> None:
        if self.collator.processor is not None:
            (tally.image_rows if row.images else tally.text_rows).add(row.row)

    def _collate(self, tally: SplitTally, rows: list[Fetched]) -> None:
        try:
            batch = self._torch_call(tally, rows)
        except Exception as exception:
            if markers_unread(exception):  # the image rows fail in any batch; the others are checked alone
                for row in rows:
                    if row.images:
                        tally.flag("markers_unread", row.row)
                    elif len(rows) > 1:
                        self._collate(tally, [row])
                return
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
        return as_rows(batch, self.collator.tokenizer.pad_token_id)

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
            turn_end_token_id=probe.turn_end_id,
            bos_token_id=probe.bos_token_id,
        )
        eos = collator.tokenizer.eos_token_id
        eos_trained = (labels == eos).sum(dim=1).tolist() if eos is not None else [0] * len(rows)
        for i, (row, stat) in enumerate(zip(rows, stats, strict=True)):
            self._judge(tally, row, RowStats(*stat), eos_trained[i])
            if row.row in probe.sample_rows:
                tally.samples[row.row] = (input_ids[i].tolist(), labels[i].tolist())

    def _judge(self, tally: SplitTally, row: Fetched, stat: RowStats, eos_trained: int) -> None:
        probe = self.probe
        length = self._untruncated(row) if stat.tokens >= probe.max_length else stat.tokens
        truncated = length > probe.max_length
        if stat.template_end < 0 and truncated:
            tally.flag("template_truncated", row.row, "at_context" if self._at_context() else "")
        elif stat.template_end < 0:
            tally.flag("template_missing", row.row, self._missing_cause(row))
        elif truncated:
            tally.flag("row_truncated", row.row, self._truncation_cause())
        if probe.context is not None and stat.tokens > probe.context:
            tally.flag("row_beyond_context", row.row)
        if row.images and probe.image_token_id is not None and stat.image_tokens == 0:
            tally.flag("image_tokens_missing", row.row)
        if stat.doubled_bos:
            tally.flag("doubled_bos", row.row)
        if not self.eval_mode:
            self._judge_training(tally, row, stat, truncated, eos_trained)
        tally.measure(stat.tokens, None if self.eval_mode else stat.trained, length if truncated else None)

    def _judge_training(
        self, tally: SplitTally, row: Fetched, stat: RowStats, truncated: bool, eos_trained: int
    ) -> None:
        probe, pad = self.probe, self.collator.tokenizer.pad_token_id
        turn_end_is_eos = probe.turn_end_id is not None and probe.turn_end_id == probe.eos_token_id
        if stat.eos_masked and not turn_end_is_eos:
            tally.flag("eos_masked_by_padding", row.row)
        if stat.padding_trained:
            tally.flag("padding_trained", row.row)
        # User openers trained in a chat without a later user message come from an answer's text.
        if stat.user_trained and user_turn_after_answer(row.roles):
            tally.flag("multi_turn_user_trained", row.row)
            tally.user_trained += stat.user_trained
        if stat.template_end < 0:
            return
        if stat.trained == 0:
            in_template = pad is not None and pad in self.collator.response_token_ids
            tally.flag("nothing_trained", row.row, "pad_in_template" if in_template else "")
        elif probe.turn_end_id is not None and stat.turn_ends_trained == 0:
            if stat.turn_ends:
                cause = "masked"
            else:
                cause = ("cut_off_at_context" if self._at_context() else "cut_off") if truncated else "never_written"
            tally.flag("turn_end_untrained", row.row, cause)
        elif probe.turn_end_id is None and not eos_trained and not (truncated or stat.eos_masked):
            # No special token ends the turn, and no eos follows the answer.
            split = getattr(self.collator.tokenizer, "split_special_tokens", False)
            tally.flag("eos_untrained", row.row, "split_special_tokens" if split else "")

    def _missing_cause(self, row: Fetched) -> str:
        """Why a row lacks the template: the processor, the tokenization, the whitespace around it, or the chat."""
        if self.probe.foreign_processor:
            return "foreign_processor"
        prompt = row.item.get("prompt") if row.item is not None else None
        template = self.collator.response_template
        if isinstance(prompt, str) and template in prompt:
            return "tokenized_apart"
        if isinstance(prompt, str) and template.strip() and template.strip() in prompt:
            return "whitespace"
        return "no_assistant" if row.roles is not None and ASSISTANT not in row.roles else ""

    def _at_context(self) -> bool:
        """Whether model_max_length already reaches the model's context length, when that is known."""
        context = self.probe.context
        return context is not None and self.probe.max_length >= context

    def _truncation_cause(self) -> str:
        left = getattr(self.collator.tokenizer, "truncation_side", "right") == "left"
        at_context = self._at_context()
        if left:
            return "left_at_context" if at_context else "left"
        return "at_context" if at_context else ""

    def _untruncated(self, row: Fetched) -> int:
        assert row.item is not None
        tokenizer, processor = self.collator.tokenizer, self.collator.processor
        return probes.untruncated_length(tokenizer, processor, row.item["prompt"], row.images)


def scan(
    dataset: Any,
    checker: BatchChecker,
    rows: range,
    describe: Describer,
    batch_size: int,
    workers: int,
    progress: Any = None,
) -> SplitTally:
    """Fetches and collates `rows` in order, in batches of `batch_size` from
    its start, each record described by the module's `describe`; returns their
    tally. A share that starts on a batch boundary is batched as the whole split is."""
    checked = CheckedDataset(dataset, rows, describe, checker.probe, checker.eval_mode)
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
