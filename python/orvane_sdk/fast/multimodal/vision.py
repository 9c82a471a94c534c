"""Extract the visual inputs of a chat in chat-template form."""

from __future__ import annotations

import base64
import io
import os
from collections.abc import Iterable, Mapping
from typing import Any

from PIL import Image

# Keys under which a chat-template image entry may carry its image.
_SOURCE_KEYS = ("image", "url", "path")


def _load_image(source: Any) -> Image.Image:
    if isinstance(source, Image.Image):
        return source if source.mode == "RGB" else source.convert("RGB")
    if isinstance(source, str) and source.startswith("data:image/"):
        header, sep, payload = source.partition(",")
        if not sep or not header.endswith(";base64"):
            raise ValueError("image data URI must be base64-encoded: 'data:image/...;base64,...'")
        source = io.BytesIO(base64.b64decode(payload))
    elif isinstance(source, str) and source.startswith(("http://", "https://")):
        raise ValueError(f"remote images are not fetched: {source}")
    elif isinstance(source, str) and source.startswith("file://"):
        source = source.removeprefix("file://")
    elif not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"unsupported image value of type {type(source).__name__}")
    with Image.open(source) as image:
        converted: Image.Image = image.convert("RGB")
        return converted


def process_vision_info(
    messages: Iterable[Mapping[str, Any]],
) -> tuple[list[Image.Image] | None, None]:
    """Return (images, videos) found in the messages' content entries.

    Images are RGB PIL images in conversation order, or None when the chat has
    none. Videos are not supported, so the second element is always None.
    """
    images: list[Image.Image] = []
    for message in messages:
        content = message.get("content")
        if isinstance(content, str) or content is None:
            continue
        for entry in content:
            if not isinstance(entry, Mapping):
                continue
            if entry.get("type") != "image" and "image" not in entry:
                continue
            source = next((entry[k] for k in _SOURCE_KEYS if k in entry), None)
            if source is None:
                raise ValueError(f"image entry carries no image: {dict(entry)!r}")
            images.append(_load_image(source))
    return (images or None), None
