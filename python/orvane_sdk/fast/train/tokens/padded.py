"""Rows of token ids padded into the batch the tokenizer call returns: the one assembly the token cache
and the collate step use.

The collate step pads the batch of a tokenizer without a pad token but with an eos token this way (the
call itself raises "Asking to pad but the tokenizer does not have a padding token"): the rows are
tokenized as the call would tokenize them, with the same ``max_length`` and truncation, and padded on the
tokenizer's ``padding_side`` with its eos id, attention mask 0 there (src/feed/encoders.cpp decides,
for every token source). The tokenizer is not changed.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
from transformers import BatchEncoding

Row = tuple[Any, Any]  # a row's ids and its type ids (None: all 0), int64 arrays


def encode_rows(backend: Any, prompts: list[str], with_types: bool) -> list[Row]:
    """Each prompt's ids (and type ids if asked), truncated as the call truncates, without the batch's padding."""
    encode = getattr(backend, "encode_batch_fast", backend.encode_batch)
    encodings = encode(prompts, add_special_tokens=True, is_pretokenized=False)
    left = backend.padding is not None and backend.padding["direction"] == "left"
    rows = []
    for encoding in encodings:
        ids = np.asarray(encoding.ids, dtype=np.int64)
        real = int(np.count_nonzero(np.asarray(encoding.attention_mask)))
        kept = slice(len(ids) - real, None) if left else slice(0, real)
        types = np.asarray(encoding.type_ids, dtype=np.int64)[kept] if with_types else None
        rows.append((ids[kept], types))
    return rows


def call_rows(tokenizer: Any, prompts: Any, max_length: Any) -> list[Row]:
    """The rows of ``tokenizer(prompts, max_length=max_length, truncation=True)``, the call without padding."""
    encoded = tokenizer(prompts, max_length=max_length, truncation=True)
    ids, types = encoded["input_ids"], encoded.get("token_type_ids")
    if isinstance(prompts, str):  # one text: one row, as the padded call gives it
        ids, types = [ids], None if types is None else [types]
    return [
        (np.asarray(row, dtype=np.int64), None if types is None else np.asarray(types[i], dtype=np.int64))
        for i, row in enumerate(ids)
    ]


def padded_call(tokenizer: Any, prompts: Any, max_length: Any, pad_id: int) -> BatchEncoding:
    """The batch of the call ``tokenizer(prompts, return_tensors="pt", max_length=max_length, truncation=True,
    padding=True)`` for a tokenizer without a pad token, padded with ``pad_id``."""
    return assemble(tokenizer, call_rows(tokenizer, prompts, max_length), pad_id)


def assemble(tokenizer: Any, rows: list[Row], pad_id: int | None = None) -> BatchEncoding:
    """The rows padded as the call pads them: to the longest, on the tokenizer's side, with its pad ids
    (``pad_id`` in their place when given)."""
    names = tokenizer.model_input_names
    width = max(len(ids) for ids, _ in rows)
    if width == 0:  # the call's tensors of empty rows (torch.tensor of empty lists)
        empty: list[list[int]] = [[] for _ in rows]
        data: dict[str, Any] = {"input_ids": empty}
        data |= {name: empty for name in ("token_type_ids", "attention_mask") if name in names}
        return BatchEncoding(data, tensor_type="pt")
    # Filled through numpy: torch's own fill starts its thread pool, which costs milliseconds on a busy machine.
    shape = (len(rows), width)
    ids, types, mask = (torch.empty(shape, dtype=torch.int64) for _ in range(3))
    ids_view, types_view, mask_view = ids.numpy(), types.numpy(), mask.numpy()
    ids_view.fill(tokenizer.pad_token_id if pad_id is None else pad_id)
    types_view.fill(tokenizer.pad_token_type_id)
    mask_view.fill(0)
    left = tokenizer.padding_side == "left"
    for i, (row, type_row) in enumerate(rows):
        kept = slice(width - len(row), width) if left else slice(0, len(row))
        ids_view[i, kept] = row
        types_view[i, kept] = 0 if type_row is None else type_row
        mask_view[i, kept] = 1
    data = {"input_ids": ids}
    if "token_type_ids" in names:
        data["token_type_ids"] = types
    if "attention_mask" in names:
        data["attention_mask"] = mask
    return BatchEncoding(data)
