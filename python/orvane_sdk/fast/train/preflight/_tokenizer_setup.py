"""Tokenizer settings that spoil every row, whatever the rows hold: each a probe
of the tokenizer alone, with its finding code and its fix. A model file can get
them wrong for training.
Whether generation stops at the turn end is the model's generation config's
to say, where the model's folder has one.
A doubled beginning of sequence shows in the rows themselves: the scan's
doubled_bos finding counts and lists them."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from ..tokens.pad_positions import turn_end
from ._findings import Finding

# code -> (what was found, the fix); the fields come from the probe.
SETUP_DESCRIPTIONS: dict[str, tuple[str, str]] = {
    "eos_not_turn_end": (
        "the tokenizer's eos_token {eos!r} is not what ends an assistant turn in its chat template ({end!r}), "
        "and no generation_config.json was found to say generation stops at {end!r}: the model does not learn "
        "to emit the token generation stops at",
        "tokenizer.eos_token = {end!r}; or, when the model's generation_config.json lists {end!r} (id {end_id}) "
        "in eos_token_id, give the model's folder (model=DIR, --model DIR)",
    ),
    "pad_token_missing": (
        "the tokenizer has neither a pad token nor an eos token: no batch can be padded",
        "set tokenizer.eos_token to the token generation stops at (a tokenizer without a pad token has its "
        "batches padded with its eos token, and trainfeed2 masks that padding by position), or "
        "tokenizer.pad_token to an unused token of its vocabulary",
    ),
}

# (code, cause) -> (what was found, the fix) where the cause changes both.
SETUP_CAUSES: dict[tuple[str, str], tuple[str, str]] = {
    ("eos_not_turn_end", "generation_config"): (
        "generation stops at the ids {stops} (eos_token_id of the model's generation_config.json), which leave "
        "out {end!r} (id {end_id}), the token that ends an assistant turn in the chat template: the trained "
        "model writes it and goes on",
        "add {end_id} to eos_token_id in generation_config.json (model.generation_config.eos_token_id = "
        "{with_end}, then save it)",
    ),
}


@dataclass(frozen=True)
class Generation:
    """What the model's folder says about generation: the ids it stops at,
    None when no generation_config.json says."""

    stops: tuple[int, ...] | None = None


Probed = tuple[str, dict[str, Any]] | None  # (cause, the message's fields), or None: set up right


def eos_not_turn_end(tokenizer: Any, generation: Generation) -> Probed:
    """The special token the template ends an assistant turn with (found by
    rendering, as the scan finds it), when generation does not stop at it:
    it is not among the ids of the generation config, or, without one, it is
    not the eos token. A template that ends turns with plain text leaves it to
    the eos token: no finding."""
    end = turn_end(tokenizer)
    if end is None:
        return None
    fields = {"eos": tokenizer.eos_token, "end": end[0], "end_id": end[1]}
    if generation.stops is not None:
        if end[1] in generation.stops:
            return None
        return "generation_config", {**fields, "stops": list(generation.stops), "with_end": [*generation.stops, end[1]]}
    if tokenizer.eos_token is None or end[0] == tokenizer.eos_token:
        return None
    return "", fields


def pad_token_missing(tokenizer: Any, generation: Generation) -> Probed:
    """No pad token and no eos token to pad with in its place (tokens/padded.py)."""
    if tokenizer.pad_token_id is not None or tokenizer.eos_token_id is not None:
        return None
    return "", {}


PROBES: dict[str, Callable[[Any, Generation], Probed]] = {
    "eos_not_turn_end": eos_not_turn_end,
    "pad_token_missing": pad_token_missing,
}


def setup_findings(tokenizer: Any, rows: int, generation: Generation) -> list[Finding]:
    """One finding per setting the tokenizer (or the model's generation config)
    still has wrong; each spoils all `rows` rows checked, so none is listed as
    an example."""
    found: list[Finding] = []
    for code, probe in PROBES.items():
        probed = probe(tokenizer, generation)
        if probed is not None:
            cause, fields = probed
            what, fix = SETUP_CAUSES.get((code, cause), SETUP_DESCRIPTIONS[code])
            message = f"{what.format(**fields)}. Fix: {fix.format(**fields)}"
            found.append(Finding(code, "tokenizer", rows, [], message))
    return found
