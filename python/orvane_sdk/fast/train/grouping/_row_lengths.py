"""A row's length without running the preprocessor: read from the stored strings in Arrow.

``text_sizes`` is the UTF-8 bytes of every string under a row. ``estimated_lengths`` turns each
row's characters, bytes and number of strings into a token count, weighted by a least-squares fit
to the tokenizer's counts on a sample of the rows: a vocabulary splits each script at a rate of
its own (an English word is about one token in five bytes, a Chinese character one or two tokens
in three bytes), and characters and bytes together tell the scripts' shares apart.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

CHUNK_ROWS = 65_536
SAMPLE_ROWS = 256
# What the fit reads and tokenizes of a sampled row at most: the characters of its first strings, read a few
# rows at a time, so that a row of a long text the recipe may never render costs no more than a short one.
SAMPLE_CHARS = 4096
SAMPLE_CHUNK = 16

Leaf = Callable[[pa.Array], np.ndarray[Any, np.dtype[np.int64]]]


def split_of(dataset: Any) -> Any:
    """The ``datasets.Dataset`` that ``dataset`` is or holds (an OrvaneDataset's ``data``), or None."""
    for candidate in (dataset, getattr(dataset, "data", None)):
        if hasattr(candidate, "with_format") and hasattr(candidate, "select"):
            return candidate
    return None


def _split_or_raise(dataset: Any) -> Any:
    split = split_of(dataset)
    if split is None:
        raise TypeError(f"text sizes are read from a datasets.Dataset, not from {type(dataset).__name__}")
    return split


def text_sizes(dataset: Any) -> np.ndarray[Any, np.dtype[np.int64]]:
    """Per row of ``dataset`` (an OrvaneDataset, or a ``datasets.Dataset``), the UTF-8 bytes of
    all its strings, read from the Arrow columns in chunks; rows beyond ``len(dataset)`` (an
    evaluation split's cap) are left out.

    Raises:
        TypeError: ``dataset`` holds no ``datasets.Dataset``.
    """
    return _string_features(_split_or_raise(dataset), len(dataset), [_bytes])[:, 0]


def estimated_lengths(dataset: Any, tokenizer: Any, seed: int = 0) -> np.ndarray[Any, np.dtype[np.int64]]:
    """Per row of ``dataset``, its token count as ``tokenizer`` would make it, estimated from the
    row's characters, bytes and strings with weights fitted on up to 256 rows, of whose strings the
    tokenizer tokenizes the first 4,096 characters (joined by newlines, without special tokens).
    The template's tokens per message go into the weight of a string.

    Raises:
        TypeError: ``dataset`` holds no ``datasets.Dataset``.
    """
    split = _split_or_raise(dataset)
    rows = len(dataset)
    features = _string_features(split, rows, [_chars, _bytes, _strings]).astype(np.float64)
    if rows == 0:
        return np.zeros(0, np.int64)
    sample = np.random.default_rng(seed).choice(rows, min(rows, SAMPLE_ROWS), replace=False).tolist()
    fitted, counts = [], []
    for start in range(0, len(sample), SAMPLE_CHUNK):
        table = split.select(sample[start : start + SAMPLE_CHUNK]).with_format("arrow")[:]
        for row in pa.table([_cut(column) for column in table.columns], names=table.column_names).to_pylist():
            strings = _first_chars(_strings_in(row))
            fitted.append(
                [sum(map(len, strings)), sum(len(t.encode("utf-8", "surrogatepass")) for t in strings), len(strings)]
            )
            counts.append(len(tokenizer("\n".join(strings), add_special_tokens=False)["input_ids"]))
    weights, *_ = np.linalg.lstsq(np.asarray(fitted, np.float64), np.asarray(counts, np.float64), rcond=None)
    return np.maximum(np.rint(features @ weights), 0).astype(np.int64)


def _first_chars(strings: list[str]) -> list[str]:
    """The strings up to ``SAMPLE_CHARS`` characters in all, the last one cut there."""
    kept, room = [], SAMPLE_CHARS
    for text in strings:
        if room <= 0:
            break
        kept.append(text[:room])
        room -= len(kept[-1])
    return kept


def _cut(array: pa.Array | pa.ChunkedArray) -> Any:
    """``array`` with every string under it cut to its first ``SAMPLE_CHARS`` characters, structure kept."""
    if isinstance(array, pa.ChunkedArray):
        return pa.chunked_array([_cut(chunk) for chunk in array.chunks], type=_cut_type(array.type))
    kind = array.type
    if pa.types.is_dictionary(kind):
        return _cut(array.dictionary_decode())
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return pc.utf8_slice_codeunits(array, 0, SAMPLE_CHARS)
    if pa.types.is_list(kind) or pa.types.is_large_list(kind):
        return type(array).from_arrays(array.offsets, _cut(array.values))  # a null list reads as empty
    if pa.types.is_struct(kind):
        fields = [_cut(field) for field in array.flatten()]
        names = [kind.field(i).name for i in range(kind.num_fields)]
        return pa.StructArray.from_arrays(fields, names=names, mask=array.is_null())
    return array


def _cut_type(kind: pa.DataType) -> pa.DataType:
    """The type ``_cut`` gives an array of ``kind``."""
    if pa.types.is_dictionary(kind):
        return _cut_type(kind.value_type)
    if pa.types.is_list(kind):
        return pa.list_(_cut_type(kind.value_type))
    if pa.types.is_large_list(kind):
        return pa.large_list(_cut_type(kind.value_type))
    if pa.types.is_struct(kind):
        return pa.struct([pa.field(f.name, _cut_type(f.type)) for f in kind])
    return kind


def _strings_in(value: Any) -> list[str]:
    if isinstance(value, str):
        return [value]
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, list | tuple):
        return [s for item in value for s in _strings_in(item)]
    return []


def _string_features(split: Any, rows: int, leaves: list[Leaf]) -> np.ndarray[Any, np.dtype[np.int64]]:
    """Per row, per leaf function, the sum of the leaf's values over every string under the row."""
    parts = [np.zeros((0, len(leaves)), np.int64)]
    for table in split.select(range(rows)).with_format("arrow").iter(batch_size=CHUNK_ROWS):
        total = np.zeros((table.num_rows, len(leaves)), np.int64)
        for column in table.columns:
            total += _under(column, leaves)
        parts.append(total)
    return np.concatenate(parts)


def _bytes(array: pa.Array) -> np.ndarray[Any, np.dtype[np.int64]]:
    return np.asarray(pc.binary_length(array).fill_null(0), dtype=np.int64)


def _chars(array: pa.Array) -> np.ndarray[Any, np.dtype[np.int64]]:
    return np.asarray(pc.utf8_length(array).fill_null(0), dtype=np.int64)


def _strings(array: pa.Array) -> np.ndarray[Any, np.dtype[np.int64]]:
    return np.asarray(array.is_valid(), dtype=np.int64)


def _under(array: pa.Array | pa.ChunkedArray, leaves: list[Leaf]) -> np.ndarray[Any, np.dtype[np.int64]]:
    """The leaves' sums over the strings under each element of ``array``, shape [len, leaves]."""
    if isinstance(array, pa.ChunkedArray):
        empty = np.zeros((0, len(leaves)), np.int64)
        return np.concatenate([empty, *(_under(chunk, leaves) for chunk in array.chunks)])
    kind = array.type
    if pa.types.is_dictionary(kind):
        return _under(array.dictionary_decode(), leaves)
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return np.stack([leaf(array) for leaf in leaves], axis=1)
    if pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind):
        inner = _under(array.flatten(), leaves)
        parents = np.asarray(pc.list_parent_indices(array), dtype=np.int64)
        summed = [np.bincount(parents, weights=inner[:, i], minlength=len(array)) for i in range(len(leaves))]
        return np.stack(summed, axis=1).astype(np.int64).reshape(len(array), len(leaves))
    if pa.types.is_struct(kind):
        total = np.zeros((len(array), len(leaves)), np.int64)
        for field in array.flatten():
            total += _under(field, leaves)
        return total
    return np.zeros((len(array), len(leaves)), np.int64)
