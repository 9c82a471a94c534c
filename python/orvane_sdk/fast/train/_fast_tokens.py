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

import functools
import os
import types
from typing import TYPE_CHECKING, Any

import torch
from transformers import BatchEncoding, PreTrainedTokenizerBase

from orvane_sdk.fast.train._padded_batch import assemble, encode_rows

if TYPE_CHECKING:
    from orvane_sdk.fast.train.token_cache import TokenCache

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
    without a pad token: the call's rows padded with that id, without encodings (_padded_batch.py)."""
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
