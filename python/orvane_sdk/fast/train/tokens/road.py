"""The tokenizer call's road: the library's steps the fast path (tokens/fast_path.py) takes in its place,
and whether a tokenizer is certain to take them.

A fast tokenizer of the library's generic classes answers the call by the methods named in ``ROAD``;
the fast path answers only when every one of them, on the tokenizer's class and instance, is the
library's own as it was at first use, the backend is a real one and the prompts a non-empty list of
strings. ``prepare`` takes the call's steps before the encoding, for the fast path and the token cache.
"""

from __future__ import annotations

import functools
import os
import types
from typing import Any

from transformers import PreTrainedTokenizerBase

# The methods of the call's road and of the attributes it reads: each must come from a generic class.
ROAD = (
    "__call__",
    "__getattribute__",
    "__getattr__",
    "_call_one",
    "encode_plus",
    "batch_encode_plus",
    "_encode_plus",
    "_batch_encode_plus",
    "_get_padding_truncation_strategies",
    "set_truncation_and_padding",
    "_convert_encoding",
    "_switch_to_input_mode",
    "_switch_to_target_mode",
    "_eventual_warn_about_too_long_sequence",
    "pad",
    "_pad",
    "pad_token",
    "pad_token_id",
    "pad_token_type_id",
    "padding_side",
    "truncation_side",
    "split_special_tokens",
    "model_input_names",
    "backend_tokenizer",
    "model_max_length",
)


@functools.cache
def generic_classes() -> tuple[type, ...]:
    """The library's generic tokenizer classes: the fast base of the installed release first (4.x:
    PreTrainedTokenizerFast, 5.x: TokenizersBackend), then the base and, in 4.x, its special-tokens mixin."""
    import transformers
    from transformers import tokenization_utils_base

    fast = tuple(
        getattr(transformers, n) for n in ("TokenizersBackend", "PreTrainedTokenizerFast") if hasattr(transformers, n)
    )
    mixin = getattr(tokenization_utils_base, "SpecialTokensMixin", None)
    return (*fast[:1], PreTrainedTokenizerBase, *((mixin,) if isinstance(mixin, type) else ()))


MISSING = object()


@functools.cache
def library_road() -> dict[str, Any] | None:
    """What the fast generic class resolves each name of the road to, taken on first use; None (the fast
    path off) when one of them is not the library's own: the generic class was patched before that use."""
    import transformers

    home = os.path.dirname(transformers.__file__) + os.sep
    base = generic_classes()[0]
    road = {name: getattr(base, name, MISSING) for name in ROAD}
    return road if all(library_made(value, home) for value in road.values()) else None


def library_made(value: Any, home: str) -> bool:
    """Plain data, object's own slot, or a function (or property of functions) whose code is the library's."""
    if value is MISSING or plain_data(value):
        return True
    if isinstance(value, property):
        return all(part is None or library_made(part, home) for part in (value.fget, value.fset, value.fdel))
    code = getattr(value, "__code__", None)
    if code is not None:
        return type(value) is types.FunctionType and code.co_filename.startswith(home)
    return type(value) is types.WrapperDescriptorType and value.__objclass__ is object


def plain_data(value: Any) -> bool:
    """A value the call and the fast path read alike (``model_input_names = [...]``): no code of its own."""
    return not callable(value) and not hasattr(type(value), "__get__")


def generic_road(cls: type) -> bool:
    """Whether, at this moment, every name of the call's road resolves in ``cls`` to what the library's fast
    class held at first use, or to plain data. Decided on every call: a method patched onto the class, any
    of its bases or the generic classes themselves after a first batch counts from the next one."""
    road = library_road()
    base = generic_classes()[0]
    if road is None or type(cls) is not type(base) or not issubclass(cls, base):
        return False
    for name, expected in road.items():
        try:
            value = getattr(cls, name, MISSING)
        except Exception:  # a descriptor of the caller's: the call meets it, and raises what it raises
            return False
        if value is not expected and not plain_data(value):
            return False
    return True


def certain(tokenizer: Any, prompts: Any) -> bool:
    """Whether the call on ``prompts`` is known to take the library's generic road for this tokenizer."""
    import tokenizers

    if type(prompts) is not list or not prompts or any(type(p) is not str for p in prompts):
        return False
    if not generic_road(type(tokenizer)):
        return False
    # Settings live in the instance; a method set there would replace the class's.
    own = getattr(tokenizer, "__dict__", None)
    return type(own) is dict and not any(callable(own.get(name)) for name in ROAD) and is_backend(own, tokenizers)


def is_backend(own: dict[str, Any], tokenizers: Any) -> bool:
    return type(own.get("_tokenizer")) is tokenizers.Tokenizer


def prepare(tokenizer: Any, padding: bool = True, max_length: Any = None) -> Any:
    """The call's steps before encoding, with ``max_length`` (``tokenizer.model_max_length`` when None): its
    strategies (and their checks), the backend's truncation and padding set as the call sets them (as the
    call without padding sets them, for ``padding=False``), and special tokens split or not as it asks.
    Returns the backend."""
    strategy, truncation, max_length, _ = tokenizer._get_padding_truncation_strategies(
        padding=padding,
        truncation=True,
        max_length=tokenizer.model_max_length if max_length is None else max_length,
        pad_to_multiple_of=None,
        verbose=True,
    )
    tokenizer.set_truncation_and_padding(
        padding_strategy=strategy,
        truncation_strategy=truncation,
        max_length=max_length,
        stride=0,
        pad_to_multiple_of=None,
        padding_side=None,
    )
    backend = tokenizer._tokenizer
    split = tokenizer.split_special_tokens
    if backend.encode_special_tokens != split:
        backend.encode_special_tokens = split
    return backend
