"""The compiled modules of the package and the callables each one offers.

Nothing is listed by hand: a module that is built is found by walking the
package, and its callables are read from its namespace, so a module added later
is covered without a change here.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import inspect
import pkgutil
from dataclasses import dataclass
from types import ModuleType
from typing import Any

import orvane_sdk

# Python modules of the package whose callables drive the compiled ones with
# arguments of their own making: fuzzed beside the extension modules.
DRIVERS = ("orvane_sdk.fast.train.turns",)


def extension_modules() -> list[str]:
    """Dotted names of the package's extension modules, in a stable order."""
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    found = []
    for info in pkgutil.walk_packages(orvane_sdk.__path__, "orvane_sdk."):
        spec = importlib.util.find_spec(info.name)
        if spec is not None and (spec.origin or "").endswith(suffixes):
            found.append(info.name)
    return sorted(found)


@dataclass(frozen=True)
class Target:
    """One public callable: a module function, a class (its construction) or a method."""

    module: str
    qualname: str
    function: Any
    owner: type | None  # the class of a method, else None
    params: tuple[str, ...]  # the parameter names, `self` included for methods

    @property
    def is_method(self) -> bool:
        return self.owner is not None


def _params(function: Any) -> tuple[str, ...]:
    return tuple(inspect.signature(function).parameters)


def _own(module: ModuleType, value: Any) -> bool:
    """Whether `value` is the module's own: its `__module__` names this module,
    by the dotted name or by another name the same module object answers to."""
    reported = getattr(value, "__module__", None)
    if not callable(value) or not isinstance(reported, str):
        return False
    if reported == module.__name__:
        return True
    try:
        return importlib.import_module(reported) is module
    except ImportError:
        return False


def targets(module: ModuleType) -> list[Target]:
    """Module-level callables whose ``__module__`` is the module, and the methods
    that its classes define in their own ``__dict__``. A class counts as a
    callable itself when it defines ``__init__``."""
    found = []
    for name, value in vars(module).items():
        if name.startswith("__") or not _own(module, value):
            continue
        if isinstance(value, type):
            for method_name, method in vars(value).items():
                if callable(method) and not isinstance(method, type):
                    found.append(Target(module.__name__, f"{name}.{method_name}", method, value, _params(method)))
            if "__init__" in vars(value):
                params = _params(vars(value)["__init__"])[1:]
                found.append(Target(module.__name__, name, value, None, params))
        else:
            found.append(Target(module.__name__, name, value, None, _params(value)))
    return found


def load(name: str) -> ModuleType:
    return importlib.import_module(name)
