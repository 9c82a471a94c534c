"""Tokenizer settings that spoil every row, whatever the rows hold: each a probe
of the tokenizer alone, with its finding code and its fix. A model file can get
them wrong for training (SmolLM2's GGUF file does, as transformers 4 reads it).
A doubled beginning of sequence shows in the rows themselves: the scan's
doubled_bos finding counts and lists them."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from .findings import Finding

_ANSWER = "\u2063answer\u2063"  # text no real chat contains
_EXCHANGE = [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": _ANSWER}]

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


def _rendered_exchange(tokenizer: Any) -> str | None:
    try:
        rendered = tokenizer.apply_chat_template(_EXCHANGE, tokenize=False)
    except Exception:  # a template that cannot render is reported by the scan's fetch errors
        return None
    return rendered if isinstance(rendered, str) and _ANSWER in rendered else None


def eos_not_turn_end(tokenizer: Any) -> dict[str, Any] | None:
    """The eos token, and the token the template ends an assistant turn with,
    when the two differ. A template that writes nothing after the answer leaves
    it to the eos token: no finding."""
    rendered = _rendered_exchange(tokenizer)
    eos = tokenizer.eos_token
    if rendered is None or eos is None:
        return None
    tail = rendered[rendered.rindex(_ANSWER) + len(_ANSWER) :].strip()
    if not tail or tail.startswith(eos):
        return None
    ids = tokenizer.encode(tail, add_special_tokens=False)
    return {"eos": eos, "end": tokenizer.convert_ids_to_tokens(ids[0])}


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
