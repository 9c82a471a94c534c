"""The multi-turn run's check: how much of what is trained is user text, with
the collator's own masking and with the assistant-only mode, as the pre-flight
check of the training set reports it."""

from __future__ import annotations

from pathlib import Path
from typing import Any


def user_text_shares(dataset_path: Path, tokenizer: Any, recipe_path: Path, module: str) -> dict[str, Any]:
    """For each masking, the share of trained tokens that are user text and the findings' codes."""
    from orvane_sdk.fast.train import preflight

    shares = {}
    for name, assistant_only in (("first_template", False), ("assistant_only", True)):
        report = preflight.check(
            dataset_path, tokenizer, recipe_path, module=module, assistant_only=assistant_only, samples=0
        )
        tally = report.splits[0].tally
        shares[name] = {
            "user_share": tally.user_trained / tally.trained if tally.trained else 0.0,
            "findings": sorted(finding.code for finding in report.findings),
        }
    return shares
