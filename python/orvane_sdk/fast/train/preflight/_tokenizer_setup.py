"""Tokenizer settings that spoil every row, whatever the rows hold: each a probe
of the tokenizer alone, with its finding code and its fix. A model file can get
them wrong for training (SmolLM2's GGUF file does, as transformers 4 reads it).
A doubled beginning of sequence shows in the rows themselves: the scan's
doubled_bos finding counts and lists them."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from . import _probes as probes
from ._findings import Finding

# code -> (what was found, the fix); the fields come from the probe.
SETUP_DESCRIPTIONS: dict[str, tuple[str, str]] = {
    "eos_not_turn_end": (
        "the tokenizer's eos_token {eos!r} is not what ends an assistant turn in its chat template ({end!r}): "
        "the model does not learn to emit the token generation stops at",
        "tokenizer.eos_token = {end!r}",
    ),
    "pad_token_missing": (
        "the tokenizer has no pad token: no batch can be padded",
        "set tokenizer.pad_token to a token of its vocabulary other than eos_token {eos!r} "
        "(trainfeed2 masks every pad id, so pad_token = eos_token would mask every end of sequence)",
    ),
}


def eos_not_turn_end(tokenizer: Any) -> dict[str, Any] | None:
    """The eos token, and the special token the template ends an assistant turn
    with (found by rendering, as the scan finds it), when the two differ. A
    template that ends turns with plain text leaves it to the eos token: no
    finding."""
    end = probes.turn_end(tokenizer)
    eos = tokenizer.eos_token
    if end is None or eos is None or end[0] == eos:
        return None
    return {"eos": eos, "end": end[0]}


def pad_token_missing(tokenizer: Any) -> dict[str, Any] | None:
    if tokenizer.pad_token_id is not None:
        return None
    return {"eos": tokenizer.eos_token}


PROBES: dict[str, Callable[[Any], dict[str, Any] | None]] = {
    "eos_not_turn_end": eos_not_turn_end,
    "pad_token_missing": pad_token_missing,
}


def setup_findings(tokenizer: Any, rows: int) -> list[Finding]:
    """One finding per setting the tokenizer still has wrong; each spoils all
    `rows` rows checked, so none is listed as an example."""
    found: list[Finding] = []
    for code, probe in PROBES.items():
        fields = probe(tokenizer)
        if fields is not None:
            what, fix = SETUP_DESCRIPTIONS[code]
            message = f"{what.format(**fields)}. Fix: {fix.format(**fields)}"
            found.append(Finding(code, "tokenizer", rows, [], message))
    return found
