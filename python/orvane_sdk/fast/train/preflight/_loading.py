"""The training set as the chosen module builds it, and what its folder says
about the splits before anything is loaded."""

from __future__ import annotations

import importlib
import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

SPLIT_NAMES = ("train", "test")


class UsageError(Exception):
    """Arguments the check cannot run with; the message says which and why."""


@dataclass
class SplitState:
    """What the dataset folder says of the splits: which are saved, and which
    of those are saved empty (a split without data files, which
    `datasets.load_from_disk` of the whole folder cannot load from datasets 5 on)."""

    missing: list[str] = field(default_factory=list)
    empty: list[str] = field(default_factory=list)


def split_state(dataset_path: Path) -> SplitState | None:
    """The splits of a folder saved with DatasetDict.save_to_disk, or None for
    another kind of folder, which load_dataset is left to judge."""
    try:
        saved = json.loads((dataset_path / "dataset_dict.json").read_text())["splits"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    state = SplitState(missing=[name for name in SPLIT_NAMES if name not in saved])
    for name in SPLIT_NAMES:
        if name in saved:
            try:
                files = json.loads((dataset_path / name / "state.json").read_text())["_data_files"]
            except (OSError, ValueError, KeyError, TypeError):
                continue  # load_from_disk reports what is wrong with it
            if not files:
                state.empty.append(name)
    return state


@dataclass
class TrainingSet:
    """The module's two datasets (None for a split that is absent or cannot be
    loaded) and its collator."""

    train: Any
    test: Any
    collator: Any


def _failed(error: BaseException) -> UsageError:
    """The usage error for a failed load_dataset: the error, and the notes with its fix."""
    notes = "".join(f" ({note})" for note in getattr(error, "__notes__", []) if isinstance(note, str))
    return UsageError(f"load_dataset failed: {type(error).__name__}: {error}{notes}")


def load_training_set(
    module: str,
    dataset_path: Path,
    tokenizer: Any,
    recipe_path: Path,
    processor: Any,
    eval_mode: bool,
    max_eval_samples: int | None,
    state: SplitState | None,
) -> TrainingSet:
    """The module's own load_dataset when both splits can be loaded; otherwise
    the same steps over the splits that can, with the module's own classes."""
    feed = importlib.import_module(f"orvane_sdk.fast.train.{module}")
    options = {"processor": processor, "eval_mode": eval_mode}
    try:
        if state is None or not (state.missing or state.empty):
            train, test, collator = feed.load_dataset(
                str(dataset_path), tokenizer, str(recipe_path), max_eval_samples=max_eval_samples, **options
            )
            return TrainingSet(train, test, collator)
        return _load_present_splits(feed, dataset_path, tokenizer, recipe_path, max_eval_samples, state, options)
    except (Exception, SystemExit) as error:  # a recipe's exit is a load failure, not the command's
        raise _failed(error) from error


def _load_present_splits(
    feed: Any,
    dataset_path: Path,
    tokenizer: Any,
    recipe_path: Path,
    max_eval_samples: int | None,
    state: SplitState,
    options: dict[str, Any],
) -> TrainingSet:
    from datasets import load_from_disk

    from orvane_sdk.fast.inspect import load_code_from_string
    from orvane_sdk.utils.model import detect_response_template

    preprocessor_dir = recipe_path / "preprocessor"
    code = (preprocessor_dir / "code.py").read_text()
    meta = json.loads((preprocessor_dir / "meta.json").read_text())
    preprocessor = load_code_from_string(code, meta["fn_name"])
    made: dict[str, Any] = {}
    for name in SPLIT_NAMES:
        if name in state.missing or name in state.empty:
            continue
        split = load_from_disk(str(dataset_path / name))
        capped = {"is_test": True, "max_eval_samples": max_eval_samples} if name == "test" else {}
        made[name] = feed.OrvaneDataset(split, tokenizer, preprocessor, **options, **capped)
    template = detect_response_template(tokenizer)
    collator = feed.OrvaneDataCollator(tokenizer=tokenizer, response_template=template, processor=options["processor"])
    return TrainingSet(made.get("train"), made.get("test"), collator)
