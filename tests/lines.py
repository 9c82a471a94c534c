"""What differs between the two dependency lines (current and 2025), for tests that
expect each line's own library behaviour."""

from __future__ import annotations

from importlib.metadata import version

from packaging.version import Version

# TRL 0.20 removed the completion-only collator the collators derive from.
TRL_HAS_COMPLETION_COLLATOR = Version(version("trl")) < Version("0.20")
TRANSFORMERS_5 = Version(version("transformers")).major >= 5

# Where the collators' base class comes from: (module, attribute).
COLLATOR_BASE_SOURCE = (
    ("trl", "DataCollatorForCompletionOnlyLM")
    if TRL_HAS_COMPLETION_COLLATOR
    else ("orvane_sdk.fast.train.completion_collator", "CompletionOnlyCollator")
)


def collator_base() -> type:
    """The class the collators derive from on the installed line."""
    import importlib

    module, attribute = COLLATOR_BASE_SOURCE
    return getattr(importlib.import_module(module), attribute)
