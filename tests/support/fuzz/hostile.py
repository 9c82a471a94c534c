"""Hostile values: objects that raise or lie in their protocols, malformed
tokenizers, processors, records and batches, tensors of every awkward kind.

Every value is made fresh by a seeded ``random.Random``, so a call index and a
seed give the same input again in a new process. ``describe`` renders a value
without running any of its (possibly raising) methods.
"""

from __future__ import annotations

import math
import random
from collections.abc import Callable
from typing import Any

import torch

# --- objects whose protocols raise or return the wrong thing ---------------

ERRORS: tuple[type[BaseException], ...] = (
    ValueError,
    TypeError,
    KeyError,
    IndexError,
    AttributeError,
    RuntimeError,
    RecursionError,
    MemoryError,
    StopIteration,
    UnicodeError,
    OverflowError,
    AssertionError,
    UserWarning,
)

DUNDERS = (
    "__getattr__",
    "__bool__",
    "__eq__",
    "__ne__",
    "__lt__",
    "__gt__",
    "__hash__",
    "__len__",
    "__getitem__",
    "__setitem__",
    "__delitem__",
    "__contains__",
    "__iter__",
    "__index__",
    "__int__",
    "__str__",
    "__repr__",
    "__format__",
    "__add__",
    "__radd__",
    "__call__",
    "__fspath__",
    "__enter__",
    "__exit__",
)


def _raiser(error: type[BaseException]) -> Callable[..., Any]:
    def method(self: Any, *args: Any, **kwargs: Any) -> Any:
        raise error("hostile")

    return method


def raising(dunder: str, error: type[BaseException]) -> Any:
    """An instance whose ``dunder`` raises ``error``; everything else is plain."""
    namespace: dict[str, Any] = {dunder: _raiser(error), "__fuzz__": f"Raises({dunder}->{error.__name__})"}
    if dunder == "__eq__":
        namespace["__hash__"] = object.__hash__
    if dunder == "__iter__":
        namespace["__getitem__"] = _bounded(lambda self, key: 0)
    return type("Raises", (), namespace)()


class Everything:
    """Raises ``error`` from every protocol it can."""

    __fuzz__ = "Everything"

    def __init__(self, error: type[BaseException]) -> None:
        object.__setattr__(self, "_error", error)

    def _fail(self, *args: Any, **kwargs: Any) -> Any:
        raise object.__getattribute__(self, "_error")("hostile everywhere")

    __getattr__ = __bool__ = __eq__ = __len__ = __getitem__ = __setitem__ = _fail
    __delitem__ = __contains__ = __iter__ = __index__ = __int__ = __str__ = _fail
    __format__ = __add__ = __radd__ = __call__ = __fspath__ = __lt__ = __gt__ = _fail
    __hash__ = object.__hash__


def _bounded(answer: Callable[[Any, Any], Any]) -> Callable[[Any, Any], Any]:
    """A __getitem__ that ends the old sequence protocol after a few indices, as
    `in` and iteration would otherwise run forever (in Python code as well)."""

    def getitem(self: Any, key: Any) -> Any:
        if isinstance(key, int) and key > 3:
            raise IndexError(key)
        return answer(self, key)

    return getitem


def _liar_namespace(kind: str) -> dict[str, Any]:
    lies: dict[str, dict[str, Any]] = {
        "len_negative": {"__len__": lambda self: -1, "__iter__": lambda self: iter([1])},
        "len_huge": {"__len__": lambda self: 2**70, "__iter__": lambda self: iter([])},
        "len_str": {"__len__": lambda self: "3"},
        "len_lies": {"__len__": lambda self: 5, "__getitem__": _bounded(lambda self, i: i)},
        "bool_str": {"__bool__": lambda self: "yes"},
        "index_float": {"__index__": lambda self: 1.5},
        "index_huge": {"__index__": lambda self: 2**80},
        "str_int": {"__str__": lambda self: 1, "__repr__": lambda self: 2, "__format__": lambda self, spec: 3},
        "format_bytes": {"__format__": lambda self, spec: b"bytes"},
        "eq_raiser": {"__eq__": lambda self, other: raising("__bool__", ValueError), "__hash__": object.__hash__},
        "eq_always": {"__eq__": lambda self, other: True, "__hash__": lambda self: hash("user")},
        "iter_self": {"__iter__": lambda self: self},
        "iter_not_iterator": {"__iter__": lambda self: 5},
        "iter_nones": {"__iter__": lambda self: iter([None, None, None])},
        "getitem_self": {"__getitem__": _bounded(lambda self, key: self)},
        "keys_raiser": {"keys": lambda self: raising("__iter__", KeyError), "__getitem__": _bounded(lambda self, k: 1)},
        "keys_not_iterable": {"keys": lambda self: 7},
        "contains_str": {"__contains__": lambda self, key: "maybe"},
        "call_returns_self": {"__call__": lambda self, *a, **k: self},
        "getattr_self": {"__getattr__": lambda self, name: self},
        "getattr_recurse": {"__getattr__": lambda self, name: getattr(self, name + "_")},
        "add_returns_int": {"__add__": lambda self, other: 1, "__radd__": lambda self, other: 1},
    }
    namespace = dict(lies[kind])
    namespace["__fuzz__"] = f"Liar({kind})"
    return namespace


LIES = (
    "len_negative",
    "len_huge",
    "len_str",
    "len_lies",
    "bool_str",
    "index_float",
    "index_huge",
    "str_int",
    "format_bytes",
    "eq_raiser",
    "eq_always",
    "iter_self",
    "iter_not_iterator",
    "iter_nones",
    "getitem_self",
    "keys_raiser",
    "keys_not_iterable",
    "contains_str",
    "call_returns_self",
    "getattr_self",
    "getattr_recurse",
    "add_returns_int",
)


def liar(kind: str) -> Any:
    return type("Liar", (), _liar_namespace(kind))()


class StrSub(str):
    """A str whose methods raise: the stripping, suffix test and concatenation."""

    __fuzz__ = "StrSub"

    def strip(self, *args: Any) -> str:
        raise ValueError("hostile strip")

    def endswith(self, *args: Any) -> bool:
        raise ValueError("hostile endswith")

    def __add__(self, other: Any) -> str:
        raise ValueError("hostile add")


class ListSub(list):  # type: ignore[type-arg]
    __fuzz__ = "ListSub"


class ShrinkingList(list):  # type: ignore[type-arg]
    """Empties itself as soon as it is iterated."""

    __fuzz__ = "ShrinkingList"

    def __iter__(self) -> Any:
        self.clear()
        return super().__iter__()


class MutatingKeys(dict):  # type: ignore[type-arg]
    """A mapping whose keys() adds a key while it is read."""

    __fuzz__ = "MutatingKeys"

    def keys(self) -> Any:
        self[object()] = 1
        return super().keys()


class SetItemRaises(dict):  # type: ignore[type-arg]
    __fuzz__ = "SetItemRaises"

    def __setitem__(self, key: Any, value: Any) -> None:
        raise TypeError("read-only batch")


class FlakyDict(dict):  # type: ignore[type-arg]
    """Returns a different object each time a key is read."""

    __fuzz__ = "FlakyDict"

    def __init__(self, *args: Any, choices: list[Any], **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._choices = choices
        self._n = 0

    def __getitem__(self, key: Any) -> Any:
        self._n += 1
        return self._choices[self._n % len(self._choices)]


class TensorSub(torch.Tensor):
    __fuzz__ = "TensorSub"


class FunctionModeLiar(torch.overrides.TorchFunctionMode):
    """A torch function mode that answers data_ptr() with a bogus address."""

    def __torch_function__(self, func: Any, types: Any, args: Any = (), kwargs: Any = None) -> Any:
        if getattr(func, "__name__", "") == "data_ptr":
            return 16
        return func(*args, **(kwargs or {}))


# --- tensors --------------------------------------------------------------

INT_DTYPES = (torch.int64, torch.int32, torch.int16, torch.int8, torch.uint8)
ODD_DTYPES = (torch.bool, torch.float32, torch.float16, torch.float64, torch.complex64)


def tensor(rng: random.Random, ids: list[int]) -> torch.Tensor:
    """A tensor of an awkward kind; `ids` are token ids worth placing in rows."""
    kind = rng.choice(
        (
            "plain",
            "plain",
            "plain",
            "int32",
            "small_int",
            "odd_dtype",
            "meta",
            "empty",
            "rows0",
            "cols0",
            "transposed",
            "strided",
            "expanded",
            "subclass",
            "scalar",
            "1d",
            "3d",
            "6d",
            "sparse",
            "huge_values",
            "negative",
            "grad",
        )
    )
    rows, cols = rng.randint(1, 4), rng.randint(1, 12)

    def body(dtype: torch.dtype = torch.int64) -> torch.Tensor:
        values = [[rng.choice(ids + [0, 1, 2, 3]) for _ in range(cols)] for _ in range(rows)]
        return torch.tensor(values, dtype=torch.int64).to(dtype)

    if kind == "plain":
        return body()
    if kind == "int32":
        return body(torch.int32)
    if kind == "small_int":
        return body(rng.choice(INT_DTYPES[2:]))
    if kind == "odd_dtype":
        return body().to(rng.choice(ODD_DTYPES))
    if kind == "meta":
        return torch.empty(rows, cols, dtype=rng.choice(INT_DTYPES[:2]), device="meta")
    if kind == "empty":
        return torch.empty(0, 0, dtype=torch.int64)
    if kind == "rows0":
        return torch.empty(0, cols, dtype=torch.int64)
    if kind == "cols0":
        return torch.empty(rows, 0, dtype=torch.int64)
    if kind == "transposed":
        return body().t()
    if kind == "strided":
        return body()[:, ::2]
    if kind == "expanded":
        return torch.tensor([ids[:1] or [1]], dtype=torch.int64).expand(rows, cols)
    if kind == "subclass":
        return body().as_subclass(TensorSub)
    if kind == "scalar":
        return torch.tensor(rng.choice(ids or [1]))
    if kind == "1d":
        return body()[0]
    if kind == "3d":
        return body().reshape(1, rows, cols)
    if kind == "6d":
        return torch.zeros(1, 2, 1, 1, 2, 2)
    if kind == "sparse":
        return body().to_sparse()
    if kind == "huge_values":
        return torch.full((rows, cols), 2**62, dtype=torch.int64)
    if kind == "negative":
        return -body()
    return body().float().requires_grad_()


def describe(value: Any, depth: int = 0) -> str:
    """A short text form that runs none of the value's own methods."""
    cls = type(value)
    tag = cls.__dict__.get("__fuzz__") if isinstance(cls.__dict__.get("__fuzz__"), str) else None
    if tag is None:
        for klass in cls.__mro__:
            if isinstance(klass.__dict__.get("__fuzz__"), str):
                tag = klass.__dict__["__fuzz__"]
                break
    if isinstance(value, torch.Tensor):
        try:
            layout = "" if value.layout == torch.strided else f", {value.layout}"
            contiguous = "" if value.layout != torch.strided or value.is_contiguous() else ", non-contiguous"
            return (
                f"{tag or 'tensor'}(shape={tuple(value.shape)}, {value.dtype}, {value.device.type}{layout}{contiguous})"
            )
        except Exception:
            return f"{tag or 'tensor'}(?)"
    if tag is not None:
        if cls in (StrSub,):
            return f"StrSub({str.__repr__(value)[:40]})"
        if isinstance(value, list):
            return f"{tag}[{', '.join(describe(v, depth + 1) for v in list.__iter__(value))}]"
        if isinstance(value, dict):
            items = ", ".join(f"{describe(k, depth + 1)}: {describe(v, depth + 1)}" for k, v in dict.items(value))
            return f"{tag}{{{items}}}"
        extra = getattr(value, "__dict__", {}).get("config") if hasattr(value, "__dict__") else None
        return f"{tag}({extra})" if extra else tag
    if depth > 3:
        return "..."
    if value is None or isinstance(value, (bool, int, float, complex)) and cls in (bool, int, float, complex):
        text = repr(value)
        return text if len(text) < 40 else text[:20] + f"...({len(text)} chars)"
    if cls in (str, bytes, bytearray):
        text = repr(value)
        return text if len(text) < 60 else text[:40] + f"...({len(value)} long)"
    if cls in (list, tuple, set, frozenset):
        inner = ", ".join(describe(v, depth + 1) for v in list(value)[:8])
        more = ", ..." if len(value) > 8 else ""
        return {list: "[{}]", tuple: "({})", set: "{{{}}}", frozenset: "frozenset({})"}[cls].format(inner + more)
    if cls is dict:
        return "{" + ", ".join(f"{describe(k, depth + 1)}: {describe(v, depth + 1)}" for k, v in value.items()) + "}"
    name = getattr(cls, "__qualname__", "?")
    return f"<{cls.__module__}.{name}>"


# --- numbers, strings and containers ---------------------------------------

INTS = (
    0,
    1,
    -1,
    2,
    7,
    999,
    1000,
    1001,
    2**31 - 1,
    2**31,
    -(2**31) - 1,
    2**63 - 1,
    2**63,
    -(2**63),
    2**64,
    2**70,
    -(2**70),
    True,
    False,
)
STRINGS = (
    "",
    "x",
    "prompt",
    "images",
    "idx",
    "eval_mode",
    "messages",
    "user",
    "assistant",
    "<|assistant|>\n",
    "<|assistant|>",
    "\x00",
    "\udc80",
    "é" * 3,
    "a" * 5000,
    "{}",
    "%s%n",
    "../../etc",
    "/",
)


def scalar(rng: random.Random) -> Any:
    kind = rng.randrange(8)
    if kind < 3:
        return rng.choice(INTS)
    if kind < 5:
        return rng.choice(STRINGS)
    if kind == 5:
        return rng.choice((0.5, -0.0, math.nan, math.inf, -math.inf, 1e308, 1j))
    if kind == 6:
        return rng.choice((b"", b"x", bytearray(b"ab"), memoryview(b"abc")))
    return rng.choice((None, Ellipsis, NotImplemented, object(), int, type, len, slice(1, 2), range(3)))


def protocol_breaker(rng: random.Random) -> Any:
    kind = rng.randrange(10)
    if kind < 4:
        return raising(rng.choice(DUNDERS), rng.choice(ERRORS))
    if kind < 8:
        return liar(rng.choice(LIES))
    if kind == 8:
        return Everything(rng.choice(ERRORS))
    return StrSub(rng.choice(STRINGS[:10]))


def generic(rng: random.Random, ids: list[int], depth: int = 0) -> Any:
    """Anything at all, weighted towards what tends to break C code."""
    kind = rng.randrange(12)
    if kind < 3:
        return scalar(rng)
    if kind < 6:
        return protocol_breaker(rng)
    if kind < 8:
        return tensor(rng, ids)
    if depth > 2:
        return None
    if kind == 8:
        return [generic(rng, ids, depth + 1) for _ in range(rng.randint(0, 3))]
    if kind == 9:
        return {rng.choice(STRINGS[:8]): generic(rng, ids, depth + 1) for _ in range(rng.randint(0, 3))}
    if kind == 10:
        return tuple(generic(rng, ids, depth + 1) for _ in range(rng.randint(0, 3)))
    return rng.choice((ShrinkingList([1, 2, 3]), ListSub([1]), MutatingKeys(a=1), iter([1, 2]), (i for i in ())))
