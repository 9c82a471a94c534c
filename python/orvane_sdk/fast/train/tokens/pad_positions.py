"""Whether trainfeed2 masks a batch's padding by position (where the attention mask is 0) instead of by its
pad id: when real tokens hold that id too.

A tokenizer without a pad token has its batches padded with its eos id (padded.py). One whose pad
token is its eos token, or the special token its chat template ends an assistant turn with (SmolLM2 as
shipped: `<|im_end|>` is all three), pads with an id every answer ends with. Masking that id would mask
each answer's end, and the model would never learn to stop. Every other tokenizer's padding is masked by
its id. src/trainfeed2/collator.cpp asks at each batch (through _compiled_calls.py); the pre-flight
check finds the turn end the same way, in the chat as the collator's module renders it.
"""

from __future__ import annotations

import weakref
from collections.abc import Callable
from typing import Any

_MARK = "\u2063turn end\u2063"  # text no real chat contains

# tokenizer -> (its chat template, its turn end): rendering a probe chat at each batch would cost more
# than the masking. A tokenizer that cannot be a weak key is probed each time.
_turn_ends: weakref.WeakKeyDictionary[Any, tuple[Any, tuple[str, int] | None]] = weakref.WeakKeyDictionary()


def turn_end(tokenizer: Any, render: Callable[[list[dict[str, str]]], Any] | None = None) -> tuple[str, int] | None:
    """The special token that closes an assistant turn in the chat template (as `render` renders a chat,
    else the tokenizer's own), and its id.

    Renders an assistant turn followed by a user turn, so a template that
    leaves the last turn open still closes this one; the first token after the
    answer is the turn end when it is a special token. None when the template
    cannot tell.
    """
    chat = [
        {"role": "user", "content": "Hello"},
        {"role": "assistant", "content": _MARK},
        {"role": "user", "content": "Thanks"},
    ]
    try:
        rendered = render(chat) if render else tokenizer.apply_chat_template(chat, tokenize=False)
    except Exception:  # noqa: BLE001 - a tokenizer without a usable template has no turn end to find
        return None
    if not isinstance(rendered, str) or _MARK not in rendered:
        return None
    after = tokenizer.encode(rendered[rendered.index(_MARK) + len(_MARK) :], add_special_tokens=False)
    if not after:
        return None
    token = tokenizer.convert_ids_to_tokens(after[0])
    special = set(tokenizer.all_special_tokens) | {
        str(added) for added in getattr(tokenizer, "added_tokens_decoder", {}).values()
    }
    return (token, int(after[0])) if token in special else None


def _known_turn_end(tokenizer: Any) -> tuple[str, int] | None:
    """turn_end(tokenizer), probed again when the template changed or the turn end's token has another id."""
    template = getattr(tokenizer, "chat_template", None)
    try:
        known = _turn_ends.get(tokenizer)
    except TypeError:  # not weakly referable, or not hashable
        return turn_end(tokenizer)
    if known is not None and known[0] == template:
        end = known[1]
        if end is None or tokenizer.convert_tokens_to_ids(end[0]) == end[1]:
            return end
    end = turn_end(tokenizer)
    _turn_ends[tokenizer] = (template, end)
    return end


def pads_real_tokens(tokenizer: Any) -> bool:
    """Whether the id the batches are padded with is also a real token of every row: the tokenizer has no
    pad token (the eos id pads), or its pad token is its eos token or its chat template's turn end."""
    pad = tokenizer.pad_token_id
    if pad is None or pad == tokenizer.eos_token_id:
        return True
    end = _known_turn_end(tokenizer)
    return end is not None and end[1] == pad
