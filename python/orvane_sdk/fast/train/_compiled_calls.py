"""The Python the compiled modules call, all of it, in one table: src/feed/python_calls.cpp imports
``CALLS`` once, reads an entry when it calls it, and calls it as a plain function. Nothing else in C++
imports from this package, so a parameter crossing from C++ to Python is followed from here.

- ``collator_base``: the collators' base where the installed TRL has no completion-only collator
  (read as the module loads);
- ``fast_batch(tokenizer, prompts, cache, pad_id, max_length)``: the text encoders' fast path, the
  tokenizer call's batch or None when that is not certain (the encoder then calls);
- ``padded_call(tokenizer, prompts, max_length, pad_id)``: the call's rows padded with ``pad_id``, for a
  tokenizer without a pad token;
- ``choice_codes(options)``: where the masking, token source and layout of a collator's
  ``collate_options`` stand among their choices (ValueError for another value);
- ``check_padding_free(collator)``: ValueError for a collator the layout without padding cannot take;
- ``turn_rows(markers, collator, batch, prompts, messages)``: the turn maskings' rows, each row's
  reference ids (None: the batch row itself) and its assistant turns in those tokens;
- ``pads_real_tokens(tokenizer)``: whether trainfeed2 masks padding by position (real tokens hold the
  padding id too: no pad token, or one that is the eos token or the turn end);
- ``picture_cut_note(processor, prompts, images, max_length)``: the note naming the rows whose pictures
  truncation would cut into, by the processor's own count before the call, or None (cut by none, or a
  family not counted);
- ``refuse_picture_cut(note)``: raises the ValueError for a processor call that cut a picture silently;
- ``rendering_flag()``: the ContextVar the datasets set while they render a chat, so that
  Transformers 5's notice on keywords a processor's template does not read is left out for ours.

This module sits above the rest of the package: it imports from it, nothing imports it.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from orvane_sdk.fast.train._own_renders import rendering_flag
from orvane_sdk.fast.train.collate.completion import CompletionOnlyCollator
from orvane_sdk.fast.train.collate.options import check_padding_free, choice_codes
from orvane_sdk.fast.train.pictures.count import cut_note, refuse
from orvane_sdk.fast.train.tokens.fast_path import encode
from orvane_sdk.fast.train.tokens.pad_positions import pads_real_tokens
from orvane_sdk.fast.train.tokens.padded import padded_call
from orvane_sdk.fast.train.turns._locate import locate

CALLS: dict[str, Callable[..., Any]] = {
    "collator_base": CompletionOnlyCollator,
    "fast_batch": encode,
    "padded_call": padded_call,
    "choice_codes": choice_codes,
    "check_padding_free": check_padding_free,
    "turn_rows": locate,
    "pads_real_tokens": pads_real_tokens,
    "picture_cut_note": cut_note,
    "refuse_picture_cut": refuse,
    "rendering_flag": rendering_flag,
}
