"""Chat records returned by a recipe's preprocessor for one dataset row."""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Any


class Role(enum.Enum):
    USER = "user"
    ASSISTANT = "assistant"
    SYSTEM = "system"


@dataclass
class Message:
    role: Role
    content: str

    def __post_init__(self) -> None:
        # Accept the plain role string as well; Role(Role.USER) is Role.USER.
        self.role = Role(self.role)


def _flatten_images(images: list[Any]) -> list[Any]:
    flat: list[Any] = []
    for item in images:
        if isinstance(item, (list, tuple)):
            flat.extend(_flatten_images(list(item)))
        elif item is not None:
            flat.append(item)
    return flat


@dataclass
class ModelChatInput:
    """One conversation and its images.

    ``images`` is None or a flat list: nested per-turn lists are flattened and
    None entries dropped, because consumers count and iterate single images.
    A list that is already flat is kept as the caller's object.
    """

    messages: list[Message]
    images: list[Any] | None = field(default=None)

    def __post_init__(self) -> None:
        if self.images is None:
            return
        images = list(self.images) if isinstance(self.images, tuple) else self.images
        if any(item is None or isinstance(item, (list, tuple)) for item in images):
            images = _flatten_images(images)
        self.images = images

    def get_messages(self) -> list[dict[str, Any]]:
        """The conversation as fresh chat-template mappings.

        The images ride in the first user message as image entries followed by
        the message text, the content form multimodal chat templates render and
        ``process_vision_info`` reads back. Other messages keep string content.
        """
        result: list[dict[str, Any]] = []
        images_placed = not self.images
        for message in self.messages:
            content: Any = message.content
            if not images_placed and message.role is Role.USER:
                content = [{"type": "image", "image": image} for image in self.images or ()]
                content.append({"type": "text", "text": message.content})
                images_placed = True
            result.append({"role": message.role.value, "content": content})
        return result
