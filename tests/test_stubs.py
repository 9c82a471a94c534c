"""The type stubs agree with the compiled modules.

For every extension module found in the package, its stub (the .pyi beside it)
must exist and give each public function, class constructor and method the
parameter names, kinds and defaults that `inspect.signature` reports at run time,
every public callable of the module must be in the stub, and the stub must
declare no function the module lacks. A class of a stub may derive from a class
of a stub-only module of the package (a .pyi beside no module, what the stubs
share): its members count as the class's own. The package is marked typed.
"""

from __future__ import annotations

import ast
import importlib.util
import inspect
from pathlib import Path
from typing import Any

import pytest

import orvane_sdk
from tests.support.fuzz import discover

MODULES = discover.extension_modules()
KINDS = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
}
UNSPECIFIED = object()  # a stub default written as `...`


def stub_path(module_name: str) -> Path:
    spec = importlib.util.find_spec(module_name)
    assert spec is not None and spec.origin is not None
    return Path(spec.origin).parent / (module_name.rpartition(".")[2] + ".pyi")


def stub_params(function: ast.FunctionDef) -> list[tuple[str, Any, Any]]:
    """(name, kind, default) of each parameter the stub declares."""
    arguments = function.args
    positional = [*arguments.posonlyargs, *arguments.args]
    defaults: list[Any] = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults))
    defaults += [default_value(node) for node in arguments.defaults]
    made = []
    for index, arg in enumerate(positional):
        kind = KINDS["posonlyargs"] if index < len(arguments.posonlyargs) else KINDS["args"]
        made.append((arg.arg, kind, defaults[index]))
    if arguments.vararg:
        made.append((arguments.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for arg, default in zip(arguments.kwonlyargs, arguments.kw_defaults, strict=True):
        made.append(
            (arg.arg, KINDS["kwonlyargs"], inspect.Parameter.empty if default is None else default_value(default))
        )
    if arguments.kwarg:
        made.append((arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return made


def default_value(node: ast.expr) -> Any:
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        return UNSPECIFIED
    return ast.literal_eval(node)


def runtime_params(function: Any) -> list[tuple[str, Any, Any]]:
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


def same(stub: list[tuple[str, Any, Any]], runtime: list[tuple[str, Any, Any]]) -> bool:
    if [(name, kind) for name, kind, _ in stub] != [(name, kind) for name, kind, _ in runtime]:
        return False
    for (_, _, declared), (_, _, actual) in zip(stub, runtime, strict=True):
        if declared is UNSPECIFIED:
            if actual is inspect.Parameter.empty:
                return False
        elif declared is not actual and (type(declared) is not type(actual) or declared != actual):
            return False
    return True


def stub_only_path(module_name: str) -> Path | None:
    """The .pyi of a module of the package that exists as a stub alone, or None."""
    if not module_name.startswith("orvane_sdk.") or importlib.util.find_spec(module_name) is not None:
        return None
    path = Path(orvane_sdk.__file__).parent.joinpath(*module_name.split(".")[1:]).with_suffix(".pyi")
    return path if path.is_file() else None


def shared_classes(tree: ast.Module) -> dict[str, ast.ClassDef]:
    """The classes a stub imports from the package's stub-only modules, by the name it uses."""
    found: dict[str, ast.ClassDef] = {}
    for node in tree.body:
        path = stub_only_path(node.module or "") if isinstance(node, ast.ImportFrom) else None
        if path is None:
            continue
        classes = {c.name: c for c in ast.parse(path.read_text(), str(path)).body if isinstance(c, ast.ClassDef)}
        for alias in node.names:  # type: ignore[union-attr]
            assert alias.name in classes, f"{path.name} has no class {alias.name}"
            found[alias.asname or alias.name] = classes[alias.name]
    return found


def members(node: ast.ClassDef, shared: dict[str, ast.ClassDef]) -> list[ast.stmt]:
    """A stub class's body, after the members of the shared classes it derives from."""
    inherited = [
        m for base in node.bases if isinstance(base, ast.Name) and base.id in shared for m in shared[base.id].body
    ]
    return [*inherited, *node.body]


def stub_entries(tree: ast.Module) -> dict[str, ast.FunctionDef]:
    """Qualified name -> definition, for top-level functions and class methods."""
    found: dict[str, ast.FunctionDef] = {}
    shared = shared_classes(tree)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for member in members(node, shared):
                if isinstance(member, ast.FunctionDef):
                    found[f"{node.name}.{member.name}"] = member
    return found


def test_package_is_marked_typed() -> None:
    assert (Path(orvane_sdk.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_signatures_match_the_runtime(module_name: str) -> None:
    path = stub_path(module_name)
    assert path.is_file(), f"no stub for {module_name} at {path}"
    entries = stub_entries(ast.parse(path.read_text(), str(path)))
    module = discover.load(module_name)
    mismatches, missing = [], []
    targets = discover.targets(module)
    unknown = sorted(set(entries) - {target.qualname for target in targets})
    for target in targets:
        # A class's construction is its __init__ without self; compare the method itself.
        if isinstance(target.function, type):
            continue
        declared = entries.get(target.qualname)
        if declared is None:
            missing.append(target.qualname)
            continue
        stub, runtime = stub_params(declared), runtime_params(target.function)
        if not same(stub, runtime):
            mismatches.append(f"{target.qualname}: stub {stub} != runtime {runtime}")
    assert not missing, f"{path.name} lacks {missing}"
    assert not unknown, f"{path.name} declares {unknown}, which the module does not have"
    assert not mismatches, "\n".join(mismatches)


def public_definitions(tree: ast.Module) -> dict[str, ast.FunctionDef | ast.ClassDef]:
    """Qualified name -> definition of every public function, class and method of a stub."""
    found: dict[str, ast.FunctionDef | ast.ClassDef] = {}
    shared = shared_classes(tree)
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_"):
            found[node.name] = node
        if isinstance(node, ast.ClassDef):
            methods = [member for member in members(node, shared) if isinstance(member, ast.FunctionDef)]
            for method in methods:
                if method.name == "__init__" or not method.name.startswith("_"):
                    found[f"{node.name}.{method.name}"] = method
    return found


@pytest.mark.parametrize("module_name", MODULES)
def test_stubs_document_every_public_callable(module_name: str) -> None:
    path = stub_path(module_name)
    tree = ast.parse(path.read_text(), str(path))
    assert ast.get_docstring(tree), f"{path.name} has no module docstring"
    undocumented = [name for name, node in public_definitions(tree).items() if not ast.get_docstring(node)]
    assert not undocumented, f"{path.name}: no docstring for {undocumented}"


def stub_as_module(module_name: str, monkeypatch: pytest.MonkeyPatch) -> Any:
    """The stub run as a module, what help() shows an IDE's reader. Annotations stay
    unevaluated; a TRL without the completion collator lends the line's base class."""
    import __future__

    import sys
    import types

    from tests.support.lines import TRL_HAS_COMPLETION_COLLATOR, collator_base

    def run(path: Path, name: str) -> types.ModuleType:
        code = compile(path.read_text(), str(path), "exec", flags=__future__.annotations.compiler_flag)
        module = types.ModuleType(name)
        exec(code, vars(module))
        return module

    if not TRL_HAS_COMPLETION_COLLATOR:
        monkeypatch.setitem(sys.modules, "trl", types.SimpleNamespace(DataCollatorForCompletionOnlyLM=collator_base()))
    path = stub_path(module_name)
    for node in ast.parse(path.read_text()).body:  # what the stub imports from stub-only modules, run first
        shared = stub_only_path(node.module or "") if isinstance(node, ast.ImportFrom) else None
        if shared is not None:
            monkeypatch.setitem(sys.modules, node.module, run(shared, node.module))  # type: ignore[union-attr]
    return run(path, module_name + "_stub")


@pytest.mark.parametrize("module_name", ["orvane_sdk.fast.train.trainfeed", "orvane_sdk.fast.train.trainfeed2"])
def test_help_on_the_stub_shows_the_docstrings_and_the_module_keeps_its_own(
    module_name: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    import pydoc

    stub = stub_as_module(module_name, monkeypatch)
    shown = pydoc.render_doc(stub, renderer=pydoc.plaintext)
    for text in (
        "The recipe's preprocessor over",
        "TrainingArguments(remove_unused_columns=False)",
        "The completion-only collator of this module's items.",
        "One split through the recipe's preprocessor and the chat template.",
    ):
        assert text in shown
    runtime = importlib.import_module(module_name)
    assert runtime.load_dataset.__doc__ == (
        "load_dataset(dataset_path, tokenizer, recipe_path, processor=None, max_eval_samples=1000, eval_mode=False)"
    )
