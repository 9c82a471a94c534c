"""Helpers that read facts about a model from its tokenizer."""

from __future__ import annotations

from typing import Any

_PROBE_CHAT = [{"role": "user", "content": "Hello"}]


def _divergence(tokenizer: Any, with_prompt: str, without_prompt: str) -> int:
    """Where the generation prompt starts in ``with_prompt``."""
    if with_prompt.startswith(without_prompt):
        return len(without_prompt)
    # Some templates close the conversation (e.g. with the eos token) when no
    # generation prompt is asked for. The renderings then share a few leading
    # characters of two different tokens ("<|"), so back off to the start of
    # the token the common prefix ends inside.
    common = next(
        (i for i, (a, b) in enumerate(zip(with_prompt, without_prompt, strict=False)) if a != b),
        min(len(with_prompt), len(without_prompt)),
    )
    try:
        encoding = tokenizer(with_prompt, add_special_tokens=False, return_offsets_mapping=True)
    except NotImplementedError:  # slow tokenizers have no offsets
        return common
    offsets: list[tuple[int, int]] = encoding["offset_mapping"]
    for start, end in offsets:
        if end > common:
            return min(start, common)
    return common


def detect_response_template(tokenizer: Any) -> str:
    """The text that opens the assistant's turn in the tokenizer's chat template.

    Renders a one-message chat with and without the generation prompt and
    returns what the generation prompt adds.
    """
    if getattr(tokenizer, "chat_template", None) is None:
        raise ValueError("cannot detect the response template: the tokenizer has no chat template")
    with_prompt = tokenizer.apply_chat_template(_PROBE_CHAT, tokenize=False, add_generation_prompt=True)
    without_prompt = tokenizer.apply_chat_template(_PROBE_CHAT, tokenize=False, add_generation_prompt=False)
    template: str = with_prompt[_divergence(tokenizer, with_prompt, without_prompt) :]
    if not template:
        raise ValueError(
            "cannot detect the response template: the chat template adds nothing for add_generation_prompt=True"
        )
    return template
