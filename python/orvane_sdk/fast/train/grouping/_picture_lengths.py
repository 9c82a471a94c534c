"""A row's picture tokens without running the preprocessor: the stored pictures' sizes, read from
their file headers, turned into tokens by the processor's own count (pictures/count.py).

A split stores its pictures in columns of the ``datasets`` Image feature (one picture, or a list of
them, per row): each is the file's bytes or its path. Pillow's ``Image.open`` reads only the
header, where the size is; nothing is decoded. A picture whose header cannot be read counts for
nothing, as does every picture of a processor whose count is not known.
"""

from __future__ import annotations

import io
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from orvane_sdk.fast.train.pictures.count import picture_count

CHUNK_ROWS = 65_536


def picture_columns(split: Any) -> list[str]:
    """The columns of a ``datasets.Dataset`` that hold Image features, alone or in a list."""
    from datasets import Image

    def holds_image(feature: Any) -> bool:
        if isinstance(feature, Image):
            return True
        if isinstance(feature, list | tuple):
            return any(holds_image(inner) for inner in feature)
        inner = getattr(feature, "feature", None)
        return inner is not None and holds_image(inner)

    return [name for name, feature in split.features.items() if holds_image(feature)]


def header_size(stored: dict[str, Any]) -> tuple[int, int] | None:
    """(height, width) of a stored picture ({"bytes", "path"}) from its header, or None."""
    from PIL import Image, UnidentifiedImageError

    source = stored.get("bytes")
    target: Any = io.BytesIO(source) if source else stored.get("path")
    if not target:
        return None
    try:
        with Image.open(target) as picture:  # lazy: the header alone
            width, height = picture.size
    except (OSError, UnidentifiedImageError, ValueError):
        return None
    return height, width


def picture_tokens(dataset: Any, split: Any, processor: Any) -> np.ndarray[Any, np.dtype[np.int64]]:
    """Per row of `dataset` (rows beyond its length left out), the tokens `processor` gives its stored
    pictures; zeros where the processor's count is not known or the split stores no pictures."""
    rows = len(dataset)
    total = np.zeros(rows, np.int64)
    count = picture_count(processor) if processor is not None else None
    columns = picture_columns(split) if count is not None else []
    if count is None or not columns:
        return total
    start = 0
    for table in split.select(range(rows)).with_format("arrow").iter(batch_size=CHUNK_ROWS):
        for name in columns:
            total[start : start + table.num_rows] += _column_tokens(table.column(name), count)
        start += table.num_rows
    return total


def _column_tokens(array: pa.Array | pa.ChunkedArray, count: Any) -> np.ndarray[Any, np.dtype[np.int64]]:
    """The tokens of the pictures under each element of `array` (structs of bytes and path, or lists)."""
    if isinstance(array, pa.ChunkedArray):
        empty = np.zeros(0, np.int64)
        return np.concatenate([empty, *(_column_tokens(chunk, count) for chunk in array.chunks)])
    kind = array.type
    if pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind):
        inner = _column_tokens(array.flatten(), count)
        parents = np.asarray(pc.list_parent_indices(array), dtype=np.int64)
        return np.bincount(parents, weights=inner, minlength=len(array)).astype(np.int64)
    if not pa.types.is_struct(kind):
        return np.zeros(len(array), np.int64)
    tokens = np.zeros(len(array), np.int64)
    for i, stored in enumerate(array.to_pylist()):
        size = header_size(stored) if isinstance(stored, dict) else None
        if size is None:
            continue
        try:
            tokens[i] = count.block(*size).length
        except Exception:  # a size the processor refuses: the row fails when fetched, not here
            continue
    return tokens
