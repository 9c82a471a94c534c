"""python -m orvane_sdk.fast.train.preflight DATASET RECIPE --tokenizer DIR ..."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ._report import Report

# The check loads everything from local folders: nothing may reach a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")

USAGE_ERROR = 2


def parser() -> argparse.ArgumentParser:
    made = argparse.ArgumentParser(
        prog="python -m orvane_sdk.fast.train.preflight",
        description="Check every row of a training set as the trainer will see it. "
        "Exit status: 0 clean, 1 findings, 2 usage error.",
    )
    made.add_argument("dataset", help="dataset folder saved with DatasetDict.save_to_disk")
    made.add_argument("recipe", help="recipe folder with preprocessor/code.py and meta.json")
    made.add_argument("--tokenizer", required=True, help="tokenizer folder saved with save_pretrained")
    made.add_argument("--processor", help="processor folder saved with save_pretrained")
    made.add_argument(
        "--model", help="the model's folder: its generation_config.json and config.json (default: the tokenizer's)"
    )
    made.add_argument("--module", choices=("trainfeed", "trainfeed2"), default="trainfeed")
    made.add_argument("--split", choices=("train", "test", "both"), default="train")
    made.add_argument("--eval-mode", action="store_true", help="load the data with eval_mode=True")
    made.add_argument("--batch-size", type=positive, default=8)
    made.add_argument("--workers", type=non_negative, default=0, help="DataLoader worker processes")
    made.add_argument("--limit", type=non_negative, help="check only the first N rows of each split")
    made.add_argument("--samples", type=non_negative, default=3, help="sample rows drawn as token pictures")
    made.add_argument("--assistant-only", action="store_true", help="train every assistant turn alone")
    made.add_argument("--last-turn-only", action="store_true", help="train the last assistant turn alone")
    made.add_argument("--json", type=Path, help="also write the report as JSON to FILE")
    made.add_argument(
        "--padding-side", choices=("left", "right"), help="pad on this side, whatever the tokenizer folder says"
    )
    made.add_argument(
        "--max-eval-samples", type=non_negative, default=1000, help="the test split's cap, as given to load_dataset"
    )
    return made


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    return value


def positive(text: str) -> int:
    value = non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def write_json(path: Path, report: Report) -> int:
    """Writes the report; a file that cannot be written is a usage error that
    still says what the check found."""
    try:
        path.write_text(json.dumps(report.as_json(), indent=1) + "\n")
    except OSError as error:
        found = len(report.findings)
        status = f"{found} finding(s), exit status 1 without --json" if found else "clean, exit status 0 without --json"
        print(f"preflight: error: cannot write the report to {path}: {error} (the check: {status})", file=sys.stderr)
        return USAGE_ERROR
    return report.exit_status


def main(argv: list[str] | None = None) -> int:
    """Runs the command; returns its exit status (0 clean, 1 findings, 2 usage error)."""
    args = parser().parse_args(argv)
    if args.workers:
        # Tokenizing in the main process before the workers fork would make each of them warn.
        os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    from rich.console import Console
    from rich.progress import Progress

    from . import UsageError, check

    # Under torchrun every rank takes part and ends with the whole report; rank 0 shows and writes it.
    shown = int(os.environ.get("RANK", "0")) == 0
    console = Console(quiet=not shown)
    with Progress(console=console, transient=True, disable=not console.is_terminal) as progress:

        def track(split: str, rows: int) -> Callable[[int], None]:
            task = progress.add_task(f"checking {split}", total=rows)
            return lambda done: progress.advance(task, done)

        try:
            report = check(
                args.dataset,
                args.tokenizer,
                args.recipe,
                processor=args.processor,
                module=args.module,
                split=args.split,
                eval_mode=args.eval_mode,
                batch_size=args.batch_size,
                workers=args.workers,
                limit=args.limit,
                samples=args.samples,
                assistant_only=args.assistant_only,
                last_turn_only=args.last_turn_only,
                progress=track,
                padding_side=args.padding_side,
                max_eval_samples=args.max_eval_samples,
                model=args.model,
            )
        except UsageError as error:
            print(f"preflight: error: {error}", file=sys.stderr)
            return USAGE_ERROR
    report.render(console)
    if args.json is not None and shown:
        return write_json(args.json, report)
    return report.exit_status


if __name__ == "__main__":
    sys.exit(main())
