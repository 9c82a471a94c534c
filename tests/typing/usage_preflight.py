"""A script's use of the pre-flight check, checked by `make typecheck` (mypy
--strict against the package)."""

from __future__ import annotations

from collections.abc import Callable

from rich.console import Console
from transformers import PreTrainedTokenizerBase

from orvane_sdk.fast.train.preflight import CODES, Finding, Report, UsageError, check


def progress(split: str, rows: int) -> Callable[[int], None]:
    def advance(done: int) -> None:
        print(f"{split}: {done} of {rows}")

    return advance


def preflight(tokenizer: PreTrainedTokenizerBase, dataset_path: str, recipe_path: str) -> int:
    try:
        report: Report = check(
            dataset_path,
            tokenizer,
            recipe_path,
            module="trainfeed2",
            batch_size=4,
            limit=100,
            progress=progress,
            padding_side="left",
            max_eval_samples=500,
        )
    except UsageError as error:
        print(error)
        return 2
    findings: list[Finding] = report.findings
    codes: list[str] = [finding.code for finding in findings if finding.code in CODES]
    shown = {"findings": [finding.as_json() for finding in findings], "codes": codes, **report.as_json()}
    report.render(Console())
    del shown
    return report.exit_status
