"""`check`: load the training set with the chosen module and check every row."""

from __future__ import annotations

import importlib
import os
import random
from collections.abc import Callable
from pathlib import Path
from typing import Any

from . import probes
from .findings import findings_of
from .modules import DESCRIBERS
from .report import Report, SplitReport
from .scan import BatchChecker, Probe, scan
from .tokenizer_setup import setup_findings

SPLITS = {"train": ("train",), "test": ("test",), "both": ("train", "test")}


class UsageError(Exception):
    """Arguments the check cannot run with; the message says which and why."""


def _load(kind: str, source: Any) -> Any:
    """A tokenizer or processor object, or one loaded offline from a folder saved with save_pretrained."""
    if not isinstance(source, (str, os.PathLike)):
        return source
    if not Path(source).is_dir():
        raise UsageError(f"{kind} folder not found: {source}")
    from transformers import AutoProcessor, AutoTokenizer

    loader = AutoTokenizer if kind == "tokenizer" else AutoProcessor
    try:
        # AutoProcessor.from_pretrained carries no annotations.
        return loader.from_pretrained(str(source), local_files_only=True)  # type: ignore[no-untyped-call]
    except Exception as error:
        raise UsageError(f"cannot load the {kind} from {source}: {error}") from error


def _load_training_set(
    module: str, dataset_path: Any, tokenizer: Any, recipe_path: Any, processor: Any, eval_mode: bool
) -> tuple[Any, Any, Any]:
    if module not in DESCRIBERS:
        raise UsageError(f"unknown module {module!r}: choose trainfeed or trainfeed2")
    feed = importlib.import_module(f"orvane_sdk.fast.train.{module}")
    if not Path(dataset_path).is_dir():
        raise UsageError(f"dataset folder not found: {dataset_path}")
    if not Path(recipe_path).is_dir():
        raise UsageError(f"recipe folder not found: {recipe_path}")
    try:
        loaded: tuple[Any, Any, Any] = feed.load_dataset(
            str(dataset_path), tokenizer, str(recipe_path), processor=processor, eval_mode=eval_mode
        )
        return loaded
    except Exception as error:
        raise UsageError(f"load_dataset failed: {type(error).__name__}: {error}") from error


def check(
    dataset_path: Any,
    tokenizer: Any,
    recipe_path: Any,
    processor: Any = None,
    module: str = "trainfeed",
    split: str = "train",
    eval_mode: bool = False,
    batch_size: int = 8,
    workers: int = 0,
    limit: int | None = None,
    samples: int = 3,
    progress: Callable[[str, int], Callable[[int], None] | None] | None = None,
) -> Report:
    """Fetch and collate every row (or the first `limit`) of the chosen splits
    with `module`'s own load_dataset, dataset and collator, batched by a
    DataLoader with `workers` processes, and report what was found.

    `tokenizer` and `processor` are objects or folders saved with
    save_pretrained. `progress(split, rows)` may return a callable that is
    given the number of rows of each batch done. Raises UsageError for
    arguments it cannot run with.
    """
    if split not in SPLITS:
        raise UsageError(f"unknown split {split!r}: choose train, test or both")
    for name, value, least in (("batch_size", batch_size, 1), ("workers", workers, 0), ("samples", samples, 0)):
        if not isinstance(value, int) or value < least:
            raise UsageError(f"{name} must be an integer of at least {least}, not {value!r}")
    if limit is not None and (not isinstance(limit, int) or limit < 0):
        raise UsageError(f"limit must be a non-negative integer, not {limit!r}")
    tokenizer = _load("tokenizer", tokenizer)
    processor = None if processor is None else _load("processor", processor)
    train, test, collator = _load_training_set(module, dataset_path, tokenizer, recipe_path, processor, eval_mode)
    describe = DESCRIBERS[module]

    user_ids = probes.token_ids(tokenizer, probes.user_turn_opening(tokenizer))
    image_token_id = probes.image_token_id(processor, tokenizer)
    report = Report(module=module, eval_mode=eval_mode, tokenizer=tokenizer)
    report.trainer_error = probes.trainer_default_error(train if split != "test" else test, collator)
    for name in SPLITS[split]:
        dataset = train if name == "train" else test
        rows = len(dataset) if limit is None else min(limit, len(dataset))
        chosen = random.Random(0).sample(range(rows), min(samples, rows))
        probe = Probe(
            user_ids=user_ids,
            image_token_id=image_token_id,
            eos_token_id=tokenizer.eos_token_id,
            max_length=tokenizer.model_max_length,
            sample_rows=frozenset(chosen),
        )
        checker = BatchChecker(collator, probe, eval_mode)
        tally = scan(dataset, checker, rows, describe, batch_size, workers, progress and progress(name, rows))
        report.splits.append(SplitReport(name, tally, findings_of(name, tally, batch_size), sorted(chosen)))
    report.setup = setup_findings(tokenizer, report.total().rows)
    return report
