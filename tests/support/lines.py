"""What differs between the two dependency lines (current and 2025), for tests that
expect each line's own library behaviour."""

from __future__ import annotations

import re
from importlib.metadata import version
from pathlib import Path

from packaging.version import Version

ROOT = Path(__file__).resolve().parents[2]

# TRL 0.20 removed the completion-only collator the collators derive from.
TRL_HAS_COMPLETION_COLLATOR = Version(version("trl")) < Version("0.20")
TRANSFORMERS_5 = Version(version("transformers")).major >= 5

# Where the collators' base class comes from: (module, attribute).
COLLATOR_BASE_SOURCE = (
    ("trl", "DataCollatorForCompletionOnlyLM")
    if TRL_HAS_COMPLETION_COLLATOR
    else ("orvane_sdk.fast.train.collate.completion", "CompletionOnlyCollator")
)


def collator_base() -> type:
    """The class the collators derive from on the installed line."""
    import importlib

    module, attribute = COLLATOR_BASE_SOURCE
    return getattr(importlib.import_module(module), attribute)


def locked_versions(lock: Path) -> dict[str, str]:
    """Normalised name -> version of every package a lock pins."""
    pins = re.findall(r"^([A-Za-z0-9_.\-]+)==([^\s\\;]+)", lock.read_text(), re.MULTILINE)
    return {re.sub(r"[-_.]+", "-", name).lower(): version for name, version in pins}


def running_line() -> Path:
    """The folder of the line this environment was installed from: the one whose lock
    pins the installed torch and transformers."""
    installed = {name: Version(version(name)).public for name in ("torch", "transformers")}
    for folder in sorted((ROOT / "lines").iterdir()):
        locked = locked_versions(folder / "requirements.lock")
        if all(locked.get(name) == found for name, found in installed.items()):
            return folder
    raise LookupError(f"no line in {ROOT / 'lines'} locks {installed}")
