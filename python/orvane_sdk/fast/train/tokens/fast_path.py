"""The text encoders' fast path: the same batch as the tokenizer call, built without its Python conversion.

The text encoders call ``tokenizer(prompts, return_tensors="pt", max_length=max_length, truncation=True,
padding=True)``, ``max_length`` being ``tokenizer.model_max_length`` or, for a "no limit" value too big for
the backend's truncation, the largest it takes. For a fast tokenizer of the library's generic classes that call sets the
backend's truncation and padding, encodes the batch in Rust, converts every encoding to Python lists and
turns the nested lists into tensors; the last two steps cost as much as the encoding. ``encode`` takes the
same library steps up to the Rust encoding, then copies the ids straight into tensors. It answers only when
nothing can tell its batch from the call's: a tokenizer whose encoding, padding and calling methods all
come from the library's generic classes, a real backend, and a non-empty list of strings. Anything else
gets None, and the encoder makes the call itself.

The batch keeps the call's encodings: callers reach them (``word_ids()``, ``char_to_token()``) and the
call returns them, so the backend encodes with offsets here. The token cache (``token_cache``) has none.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import torch
from transformers import BatchEncoding

from orvane_sdk.fast.train.tokens.padded import assemble, encode_rows
from orvane_sdk.fast.train.tokens.road import certain, prepare

if TYPE_CHECKING:
    from orvane_sdk.fast.train.tokens.cache import TokenCache


def matrix(rows: list[list[int]]) -> torch.Tensor:
    """Rows of one length as a new int64 tensor, the one ``torch.tensor(rows)`` gives."""
    out = torch.empty((len(rows), len(rows[0])), dtype=torch.int64)
    out.numpy()[...] = rows
    return out


def encode(
    tokenizer: Any, prompts: Any, cache: TokenCache | None = None, pad_id: int | None = None, max_length: Any = None
) -> BatchEncoding | None:
    """The call's batch for ``prompts`` with ``max_length`` (``tokenizer.model_max_length`` when None), or
    None when it is not certain to be the same (the caller calls). With ``pad_id``, the batch of a tokenizer
    without a pad token: the call's rows padded with that id, without encodings (tokens/padded.py)."""
    if not certain(tokenizer, prompts):
        return None
    if cache is not None:
        return cache.batch(tokenizer, prompts, pad_id, max_length)
    return uncached(tokenizer, prompts, pad_id, max_length)


def uncached(tokenizer: Any, prompts: list[str], pad_id: int | None, max_length: Any) -> BatchEncoding:
    """``encode``'s batch without a cache, for prompts it is certain of."""
    backend = prepare(tokenizer, padding=pad_id is None, max_length=max_length)
    names = tokenizer.model_input_names
    if pad_id is not None:
        return assemble(tokenizer, encode_rows(backend, prompts, "token_type_ids" in names), pad_id)
    encodings = backend.encode_batch(prompts, add_special_tokens=True, is_pretokenized=False)
    data = {"input_ids": [e.ids for e in encodings]}
    if "token_type_ids" in names:
        data["token_type_ids"] = [e.type_ids for e in encodings]
    if "attention_mask" in names:
        data["attention_mask"] = [e.attention_mask for e in encodings]
    if not data["input_ids"][0]:  # rows of no tokens: the dtype is the library's choice
        return BatchEncoding(data, encodings, tensor_type="pt")
    return BatchEncoding({key: matrix(rows) for key, rows in data.items()}, encodings)
