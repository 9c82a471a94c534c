"""Pre-flight check of a training set: every row fetched and collated as the
trainer will see it, with what would waste or break training reported before
it starts.

    report = check("data/", "tokenizer/", "recipe/", module="trainfeed2")
    report.exit_status  # 0 clean, 1 findings

Command line: ``python -m orvane_sdk.fast.train.preflight --help``.
"""

from __future__ import annotations

from ._check import check
from ._findings import DESCRIPTIONS, Finding
from ._loading import UsageError
from ._packing_probe import PACKING_DESCRIPTIONS
from ._report import Report
from ._tokenizer_setup import SETUP_DESCRIPTIONS

CODES = (*SETUP_DESCRIPTIONS, *DESCRIPTIONS, *PACKING_DESCRIPTIONS)

__all__ = ["CODES", "Finding", "Report", "UsageError", "check"]
