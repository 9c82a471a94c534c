"""Turn a recipe's preprocessing source into a callable."""

from __future__ import annotations

import builtins
import functools
import hashlib
import linecache
import types
from collections.abc import Callable
from typing import Any


class LoadedFunction:
    """A function compiled from source text that pickles as that source.

    Functions defined by ``exec`` cannot be pickled by reference, yet data
    loader workers started with "spawn" receive the dataset, and with it the
    preprocessor, by pickle. Pickling carries (code_string, fn_name) and the
    worker compiles the code again.
    """

    __wrapped__: Callable[..., Any]  # set by functools.update_wrapper

    def __init__(self, fn: Callable[..., Any], code_string: str, fn_name: str) -> None:
        functools.update_wrapper(self, fn)
        self._code_string = code_string
        self._fn_name = fn_name

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.__wrapped__(*args, **kwargs)

    def __reduce__(self) -> tuple[Any, tuple[str, str]]:
        return load_code_from_string, (self._code_string, self._fn_name)

    def __repr__(self) -> str:
        return f"<LoadedFunction {self._fn_name!r}>"


def _defined_functions_note(namespace: dict[str, Any]) -> str:
    """Which functions the code defines, for a recipe whose meta.json names another."""
    defined = [
        name
        for name, value in namespace.items()
        if isinstance(value, types.FunctionType) and value.__module__ == namespace["__name__"]
    ]
    found = f"code.py defines {', '.join(defined)}" if defined else "code.py defines no function"
    return f'The recipe\'s preprocessor/meta.json names the function as "fn_name"; {found}.'


def load_code_from_string(code_string: str, fn_name: str) -> LoadedFunction:
    """Execute ``code_string`` in a fresh namespace and return its ``fn_name``.

    The code runs unrestricted: recipes are trusted user code.
    """
    digest = hashlib.sha1(code_string.encode()).hexdigest()[:12]
    filename = f"<preprocessor {digest}>"
    # Register the source so tracebacks from inside the recipe show its lines.
    linecache.cache[filename] = (
        len(code_string),
        None,
        code_string.splitlines(keepends=True),
        filename,
    )
    namespace: dict[str, Any] = {"__name__": "__preprocessor__", "__builtins__": builtins}
    exec(compile(code_string, filename, "exec"), namespace)
    if fn_name not in namespace:
        error = NameError(f"function {fn_name!r} is not defined in the preprocessor code")
        error.add_note(_defined_functions_note(namespace))
        raise error
    fn = namespace[fn_name]
    if not callable(fn):
        raise TypeError(f"{fn_name!r} in the preprocessor code is not callable (it is {type(fn).__name__})")
    return LoadedFunction(fn, code_string, fn_name)
