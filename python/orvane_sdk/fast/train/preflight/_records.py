"""Checks of one record's conversation, and of the prompt rendered from it:
what the token statistics of the batch cannot tell."""

from __future__ import annotations

import hashlib
import re
import unicodedata
from dataclasses import dataclass
from typing import Any

from ..collate.modules import Described

ASSISTANT = "assistant"
USER = "user"
PROMPT_ROLES = (USER, "system")

# The masking modes a check runs in: the collator's own (everything after the
# first response template), every assistant turn, the last assistant turn.
FIRST_TEMPLATE, ASSISTANT_ONLY, LAST_TURN_ONLY = "first_template", "assistant_only", "last_turn_only"


@dataclass(frozen=True)
class Texts:
    """The template texts the checks look for: the response template without
    its surrounding whitespace, the text of the token that ends a turn, and a
    pattern matching the text of the tokenizer's other special tokens; and
    the masking mode, which decides where such text in a prompt is trained."""

    response: str
    turn_end: str | None
    special: re.Pattern[str] | None = None
    masking: str = FIRST_TEMPLATE


def _misread_prompts(messages: list[tuple[str, str]], masking: str) -> list[tuple[str, str]]:
    """The prompt messages whose text would be read as an assistant's opening:
    before the first answer for the collator's masking, which starts at the
    first template; none for the assistant-only modes, which find each turn
    where the template rendered it (a quoted whole turn boundary, which
    trainfeed's prompt text cannot tell apart, is turns_misread)."""
    if masking in (ASSISTANT_ONLY, LAST_TURN_ONLY):
        return []
    roles = [role for role, _ in messages]
    chosen = messages[: roles.index(ASSISTANT) if ASSISTANT in roles else len(roles)]
    return [(role, text) for role, text in chosen if role in PROMPT_ROLES]


def blank(text: str) -> bool:
    """Whether the text shows nothing: only whitespace and invisible format
    characters (zero-width spaces and joiners, the byte order mark), which
    str.strip() keeps."""
    return all(char.isspace() or unicodedata.category(char) == "Cf" for char in text)


def record_codes(described: Described, texts: Texts, eval_mode: bool, has_processor: bool) -> list[str]:
    """The codes of what is wrong with one record's conversation."""
    messages = described.messages
    roles = [role for role, _ in messages]
    answers = [text for role, text in messages if role == ASSISTANT]
    codes: list[str] = []
    if texts.response and any(texts.response in text for _, text in _misread_prompts(messages, texts.masking)):
        codes.append("template_in_prompt")
    if any(blank(text) for text in answers):
        codes.append("empty_answer")
    if any(a == b == ASSISTANT for a, b in zip(roles, roles[1:], strict=False)):
        codes.append("answers_in_a_row")
    if texts.turn_end and any(texts.turn_end in text for text in answers):
        codes.append("answer_holds_turn_end")
    if texts.special is not None and any(texts.special.search(text) for text in answers):
        codes.append("answer_holds_special_token")
    if eval_mode:
        if len(messages) >= 2 and roles[-1] != ASSISTANT:
            codes.append("eval_reference_not_assistant")
    elif answers and roles[-1] != ASSISTANT:
        codes.append("last_not_assistant")
    if described.images and not has_processor:
        codes.append("images_without_processor")
    return codes


def message_dropped(described: Described, prompt: str, eval_mode: bool) -> bool:
    """Whether the rendered prompt lacks the text of a message (a template may
    trim it); in evaluation mode the module leaves out the last message itself."""
    parts = described.parts[:-1] if eval_mode else described.parts
    return any(not blank(part) and part.strip() not in prompt for texts in parts for part in texts)


def user_turn_after_answer(roles: list[str] | None) -> bool:
    """Whether a user message follows the first assistant message; True when
    the conversation is not known."""
    if roles is None or ASSISTANT not in roles:
        return True
    return USER in roles[roles.index(ASSISTANT) + 1 :]


def _image_bytes(image: Any) -> bytes:
    tobytes = getattr(image, "tobytes", None)
    if callable(tobytes):
        return f"{getattr(image, 'mode', '')}{getattr(image, 'size', '')}".encode() + bytes(tobytes())
    return repr(image).encode()


def row_key(described: Described) -> bytes:
    """A digest of the conversation and its images: equal rows, equal keys."""
    digest = hashlib.blake2b(digest_size=16)
    for role, text in described.messages:
        for part in (role, text):
            encoded = part.encode("utf-8", "surrogatepass")
            digest.update(len(encoded).to_bytes(8, "little") + encoded)
    for image in described.images:
        data = _image_bytes(image)
        digest.update(b"\x00image" + len(data).to_bytes(8, "little") + data)
    return digest.digest()
