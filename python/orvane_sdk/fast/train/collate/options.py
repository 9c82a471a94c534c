"""What a batch is built with: the options of the one collate step both modules share.

A collator of trainfeed or trainfeed2 builds each batch in one call into its compiled collate step,
which reads ``collate_options`` from the object it builds for (absent: the defaults):

- ``masking``: ``"first"`` masks every label up to the end of the first response template (the
  collators' own rule), ``"turns"`` trains every assistant turn, ``"last_turn"`` the last one alone
  (both with the chat template's ``markers``);
- ``tokens``: ``"call"`` is the stock tokenizer call, ``"fast"`` the fast path where it is certain
  to give the call's batch (the default), ``"cache"`` the shared ``token_cache`` before the fast path;
- ``layout``: ``"padded"`` (the default) or ``"padding_free"`` (one row of the batch's real tokens),
  with the ``pictures`` of a batch with pictures laid out by their family (packing/_pictures.py).

The opt-in wrappers (``turns.assistant_only``, ``packing.padding_free``) hold their own options over
the collator they wrap and have the wrapped module's step build the batch for them; ``share_tokens``
sets the token source on whatever it is given. The options of a chain are read at each batch, so
wrappers compose in any order and a change to the wrapped collator reaches the wrappers.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

# The choices, in the order of the compiled step's enums (src/feed/collate_options.hpp).
MASKINGS = ("first", "turns", "last_turn")
TOKEN_SOURCES = ("call", "fast", "cache")
LAYOUTS = ("padded", "padding_free")
CHOICES = (("masking", MASKINGS), ("tokens", TOKEN_SOURCES), ("layout", LAYOUTS))

PICTURES_NEED_THEIR_LAYOUT = (
    "padding_free lays out a batch with images through packing.padding_free(collator, model=model), "
    "which knows the processor's family"
)


@dataclass(frozen=True)
class CollateOptions:
    """The options one batch is built with (see the module's documentation)."""

    masking: str = "first"
    # The turn maskings' markers (turns._markers.TurnMarkers): found by the wrapper that asks for them.
    markers: Any = None
    tokens: str = "fast"
    token_cache: Any = None
    layout: str = "padded"
    pictures: Any = None

    def __post_init__(self) -> None:
        choice_codes(self)
        if (self.masking != "first") != (self.markers is not None):
            raise ValueError("turn markers go with the turn maskings, and only with them")
        if (self.tokens == "cache") != (self.token_cache is not None):
            raise ValueError("a token cache goes with the cache token source, and only with it")
        if self.pictures is not None and self.layout != "padding_free":
            raise ValueError("a pictures layout goes with the padding_free layout, and only with it")


def choice_codes(options: Any) -> tuple[int, ...]:
    """Where the masking, the token source and the layout of `options` (any object with those attributes)
    stand among their choices: what the compiled step reads them as. ValueError for any other value."""
    codes = []
    for name, allowed in CHOICES:
        value = getattr(options, name)
        if not isinstance(value, str) or value not in allowed:
            raise ValueError(f"{name} must be one of {allowed}, not {value!r}")
        codes.append(allowed.index(value))
    return tuple(codes)


def check_padding_free(collator: Any) -> None:
    """ValueError for a collator whose batches the layout without padding cannot take: one with a
    processor (batches with images) whose options carry no layout for its pictures."""
    if getattr(collator, "processor", None) is not None and options_of(collator).pictures is None:
        raise ValueError(PICTURES_NEED_THEIR_LAYOUT)


DEFAULT = CollateOptions()


def options_of(collator: Any) -> CollateOptions:
    """The options `collator`'s batches are built with."""
    options = getattr(collator, "collate_options", DEFAULT)
    if not isinstance(options, CollateOptions):
        raise TypeError(f"collate_options must be a CollateOptions, not {type(options).__name__}")
    return options
