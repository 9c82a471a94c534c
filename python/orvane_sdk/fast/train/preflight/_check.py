"""`check`: load the training set with the chosen module and check every row."""

from __future__ import annotations

import os
import random
import warnings
from collections.abc import Callable
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

from ..collate.modules import MODULES
from ..tokens.pad_positions import turn_end as template_turn_end
from . import _distributed as distributed
from . import _probes as probes
from ._findings import Facts, Finding, findings_of, message_of
from ._loading import SplitState, TrainingSet, UsageError, load_training_set, split_state
from ._records import ASSISTANT_ONLY, FIRST_TEMPLATE, LAST_TURN_ONLY, Texts
from ._report import Report, SplitReport
from ._sources import local_folder
from ._tally import Examples, SplitTally
from ._tokenizer_setup import Generation, setup_findings

SPLITS = {"train": ("train",), "test": ("test",), "both": ("train", "test")}


def _load(kind: str, source: Any) -> Any:
    """A tokenizer or processor object, or one loaded from a folder saved with save_pretrained (a hub
    model's downloaded folder: _sources.py)."""
    if not isinstance(source, (str, os.PathLike)):
        return source
    from transformers import AutoProcessor, AutoTokenizer

    loader = AutoTokenizer if kind == "tokenizer" else AutoProcessor
    try:
        # AutoProcessor.from_pretrained carries no annotations.
        return loader.from_pretrained(str(source), local_files_only=True)  # type: ignore[no-untyped-call]
    except Exception as error:
        raise UsageError(f"cannot load the {kind} from {source}: {error}") from error


DATASET_FILE_FIX = (
    "load_dataset reads a folder written by DatasetDict.save_to_disk; for a JSON-lines file: "
    "datasets.Dataset.from_json(FILE).train_test_split(test_size=0.1).save_to_disk(FOLDER) "
    '(or DatasetDict({"train": ..., "test": ...}).save_to_disk(FOLDER)), then check FOLDER'
)


def _check_folder(kind: str, path: Any) -> None:
    """A folder the check reads; a file given in its place is named as one."""
    if not isinstance(path, (str, os.PathLike)):
        raise UsageError(f"{kind} must be a folder, not a {type(path).__name__} object")
    if Path(path).is_dir():
        return
    if Path(path).is_file():
        fix = DATASET_FILE_FIX if kind == "dataset" else f"give the {kind}'s folder"
        raise UsageError(f"{kind} {path} is a file, not a folder: {fix}")
    raise UsageError(f"{kind} folder not found: {path}")


def _check_arguments(module: str, split: str, numbers: dict[str, tuple[Any, int]], limit: Any) -> None:
    if module not in MODULES:
        raise UsageError(f"unknown module {module!r}: choose {' or '.join(MODULES)}")
    if split not in SPLITS:
        raise UsageError(f"unknown split {split!r}: choose train, test or both")
    for name, (value, least) in numbers.items():
        if not isinstance(value, int) or value < least:
            raise UsageError(f"{name} must be an integer of at least {least}, not {value!r}")
    if limit is not None and (not isinstance(limit, int) or limit < 0):
        raise UsageError(f"limit must be a non-negative integer, not {limit!r}")


def _chosen_splits(split: str, state: SplitState | None) -> tuple[str, ...]:
    chosen = tuple(name for name in SPLITS[split] if state is None or name not in state.missing)
    if not chosen:
        raise UsageError(f"the dataset has no {split!r} split")
    return chosen


def _set_padding_side(tokenizer: Any, processor: Any, padding_side: str | None) -> None:
    """The run's padding side over the saved one, which save_pretrained may not keep."""
    if padding_side is None:
        return
    if padding_side not in ("left", "right"):
        raise UsageError(f"padding_side must be 'left' or 'right', not {padding_side!r}")
    tokenizer.padding_side = padding_side
    if getattr(processor, "tokenizer", None) is not None:
        processor.tokenizer.padding_side = padding_side


def _rendering(collator: Any) -> probes.Render:
    """A chat rendered as the collator's module renders its datasets' prompts (its policy's template)."""
    from orvane_sdk.fast.train.turns._render import render

    return lambda chat: render(collator, chat)


def _quoted(text: str | None, otherwise: str) -> str:
    return otherwise if text is None else repr(text)


def _probe(collator: Any, tokenizer: Any, processor: Any, facts: Facts, turn_end: tuple[str, int] | None) -> Any:
    """What the checks of every row read beyond the collator; no sample rows yet."""
    from ._scan import Probe

    end_text = turn_end[0] if turn_end else None
    return Probe(
        user_ids=probes.token_ids(tokenizer, probes.user_turn_opening(tokenizer, _rendering(collator))),
        image_token_id=probes.image_token_id(processor, tokenizer),
        # The assistant-only mode trains each end of turn by its position, never masked as padding.
        eos_token_id=None if facts.masking != FIRST_TEMPLATE else tokenizer.eos_token_id,
        max_length=tokenizer.model_max_length,
        sample_rows=frozenset(),
        texts=Texts(
            str(collator.response_template).strip(),
            end_text,
            probes.special_tokens(tokenizer, end_text),
            facts.masking,
        ),
        turn_end_id=turn_end[1] if turn_end else None,
        bos_token_id=tokenizer.bos_token_id,
        placeholder=probes.image_token(processor),
        foreign_processor=facts.foreign_processor,
        context=facts.context,
    )


def _split_findings(
    loaded: TrainingSet, state: SplitState | None, tallies: dict[str, SplitTally], limit: int | None, facts: Facts
) -> list[Finding]:
    """What is wrong with the splits as a whole: absent, empty, capped, checked not at all, shared."""
    found: list[Finding] = []

    def add(code: str, split: str, rows: Examples | None = None) -> None:
        examples = rows or Examples()
        found.append(Finding(code, split, examples.count, examples.rows, message_of(code, "", examples.count, facts)))

    for name in ("train", "test"):
        dataset = loaded.train if name == "train" else loaded.test
        if state is not None and name in state.missing:
            add("split_missing", name)
        elif (state is not None and name in state.empty) or (dataset is not None and len(dataset.data) == 0):
            add("split_empty", name)
        elif name in tallies and limit == 0:
            add("nothing_checked", name)
    test = loaded.test
    if test is not None and len(test) < len(test.data):
        add("eval_capped", "test", Examples.of(list(range(len(test), len(test.data)))))
    if "train" in tallies and "test" in tallies:
        train_keys = tallies["train"].keys
        shared = sorted(row for key, rows in tallies["test"].keys.items() if key in train_keys for row in rows)
        if shared:
            add("test_in_train", "test", Examples.of(shared))
    return found


def _assistant_only(collator: Any, last_turn_only: bool) -> Any:
    from orvane_sdk.fast.train.turns import assistant_only

    try:
        return assistant_only(collator, last_turn_only=last_turn_only)
    except ValueError as error:
        raise UsageError(f"cannot train the assistant turns alone: {error}") from error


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
    assistant_only: bool = False,
    last_turn_only: bool = False,
    progress: Callable[[str, int], Callable[[int], None] | None] | None = None,
    padding_side: str | None = None,
    max_eval_samples: int | None = 1000,
    model: Any = None,
    padding_free: bool = False,
) -> Report:
    """Fetch and collate every row (or the first `limit`) of the chosen splits
    with `module`'s own load_dataset, dataset and collator, batched by a
    DataLoader with `workers` processes, and report what was found.

    `tokenizer` and `processor` are objects, folders saved with
    save_pretrained or model names on the hub (their files downloaded, no
    weights); `padding_side`, when given, overrides theirs.
    `max_eval_samples` caps the test split as load_dataset does. `model` is
    the model's folder (saved with save_pretrained) or hub name: its config.json and
    generation_config.json say the context length and the ids generation
    stops at; without it they are read from the tokenizer's folder. With
    `assistant_only` the collator trains every assistant turn alone
    (orvane_sdk.fast.train.turns), with `last_turn_only` the last one. With
    `padding_free` the rows are collated in the layout without padding
    (orvane_sdk.fast.train.packing), and with `model` two short rows are run
    packed and apart through a small random model of its config: a difference
    is the finding packing_not_exact, with its cause.
    `progress(split, rows)` may return a callable that is given the number of
    rows of each batch done. Under torchrun each rank checks a share of the
    rows and every rank returns the report of all. Raises UsageError for
    arguments it cannot run with.
    """
    numbers = {"batch_size": (batch_size, 1), "workers": (workers, 0), "samples": (samples, 0)}
    _check_arguments(module, split, numbers, limit)
    for kind, path in (("dataset", dataset_path), ("recipe", recipe_path)):
        if path is not None:
            _check_folder(kind, path)
    if model is not None:
        if not isinstance(model, (str, os.PathLike)):
            raise UsageError(f"model must be a folder or a hub name, not a {type(model).__name__} object")
        model = local_folder("model", model)
    tokenizer, processor = (
        local_folder(kind, source) if isinstance(source, (str, os.PathLike)) else source
        for kind, source in (("tokenizer", tokenizer), ("processor", processor))
    )
    model_folders = [folder for folder in (model, tokenizer) if isinstance(folder, (str, os.PathLike))]
    context = probes.context_length(model_folders)
    tokenizer = _load("tokenizer", tokenizer)
    processor = None if processor is None else _load("processor", processor)
    _set_padding_side(tokenizer, processor, padding_side)
    state = split_state(Path(dataset_path))
    chosen = _chosen_splits(split, state)
    loaded = load_training_set(
        module, Path(dataset_path), tokenizer, Path(recipe_path), processor, eval_mode, max_eval_samples, state
    )
    # The collator every row is checked with, in the masking mode asked for.
    collator = loaded.collator
    masking_mode = assistant_only or last_turn_only
    if masking_mode:
        collator = _assistant_only(collator, last_turn_only)
    padded_collator = collator
    picture_model = None
    if padding_free:
        if processor is not None and model is not None:
            from ._picture_probe import small_picture_model

            picture_model = small_picture_model(Path(model))
        with warnings.catch_warnings():  # the probe's model is the check's own: its attention is not the user's
            warnings.simplefilter("ignore", UserWarning)
            collator = _padding_free(collator, picture_model)
    turn_end = template_turn_end(tokenizer, _rendering(collator))
    facts = Facts(
        turn_end=turn_end[0] if turn_end else "the turn end",
        max_eval_samples=max_eval_samples,
        context=context,
        no_pad=tokenizer.pad_token is None and tokenizer.eos_token_id is None,
        foreign_processor=processor is not None and probes.foreign_processor(processor, tokenizer),
        image_token=_quoted(probes.image_token(processor), "its own image token"),
        bos_setting_ignored=probes.bos_setting_ignored(tokenizer),
        masking=LAST_TURN_ONLY if last_turn_only else ASSISTANT_ONLY if assistant_only else FIRST_TEMPLATE,
    )
    report = Report(module=module, eval_mode=eval_mode, tokenizer=tokenizer)
    first = loaded.train if "train" in chosen and loaded.train is not None else loaded.test
    if first is not None:
        report.trainer_error = probes.trainer_default_error(first, collator)
    run = Run(module, eval_mode, batch_size, workers, limit, samples)
    probe = _probe(collator, tokenizer, processor, facts, turn_end)
    tallies: dict[str, SplitTally] = {}
    with distributed.ranks() as (rank, size):
        for name in chosen:
            dataset = loaded.train if name == "train" else loaded.test
            if dataset is None or len(dataset.data) == 0:  # absent or empty: a finding of the split as a whole
                continue
            rows = len(dataset) if limit is None else min(limit, len(dataset))
            sample_rows = sorted(random.Random(0).sample(range(rows), min(samples, rows)))
            share = distributed.share(rows, batch_size, rank, size)
            track = progress(name, len(share)) if progress is not None and rank == 0 else None
            chosen_probe = replace(probe, sample_rows=frozenset(sample_rows))
            tally = _scan_split(dataset, collator, chosen_probe, run, share, track)
            tally = tallies[name] = distributed.gathered(tally, size)
            repeated = tally.repeated()
            if repeated:
                tally.findings[("duplicate_rows", "")] = Examples.of(repeated)
            report.splits.append(SplitReport(name, tally, findings_of(name, tally, batch_size, facts), sample_rows))
    report.dataset_findings = _split_findings(loaded, state, tallies, limit, facts)
    report.setup = setup_findings(tokenizer, report.total().rows, Generation(probes.stop_ids(model_folders)))
    if padding_free and model is not None:
        from ._packing_probe import packing_finding, picture_packing_finding

        if picture_model is None:
            found = packing_finding(Path(model), tokenizer, report.total().rows)
        else:
            found = picture_packing_finding(picture_model, padded_collator, collator, first, report.total().rows)
        if found is not None:
            report.setup.append(found)
    return report


def _padding_free(collator: Any, model: Any = None) -> Any:
    from orvane_sdk.fast.train.packing import padding_free

    try:
        return padding_free(collator, model)
    except ValueError as error:
        raise UsageError(f"cannot check the layout without padding: {error}") from error


@dataclass(frozen=True)
class Run:
    """The options of a check that shape each split's scan."""

    module: str
    eval_mode: bool
    batch_size: int
    workers: int
    limit: int | None
    samples: int


def _scan_split(dataset: Any, collator: Any, probe: Any, run: Run, rows: range, track: Any) -> SplitTally:
    from ._scan import BatchChecker, scan

    checker = BatchChecker(collator, probe, run.eval_mode)
    return scan(dataset, checker, rows, MODULES[run.module].describe, run.batch_size, run.workers, track)
