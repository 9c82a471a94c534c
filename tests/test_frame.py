"""trainfeed's frame: what a load binds, the function type (signatures, argument
binding, method binding, pickling), name lookup at call time, loading and
re-import, and the dataset's construction and length cap."""

from __future__ import annotations

import builtins
import copy
import importlib
import inspect
import json
import pickle
import sys
import textwrap
import weakref
from typing import Any

import pytest

import orvane_sdk.fast.train.trainfeed as m
from tests.support.helpers import Boom, Length, hostile, refcount_changes, run_python
from tests.support.lines import COLLATOR_BASE_SOURCE, TRL_HAS_COMPLETION_COLLATOR, collator_base

MODULE = "orvane_sdk.fast.train.trainfeed"

# Public names in the order a load binds them.
BOUND_NAMES = [
    "Dataset",
    "ModelChatInput",
    "DataCollatorForCompletionOnlyLM",
    "load_from_disk",
    "detect_response_template",
    "os",
    "json",
    "load_code_from_string",
    "torch",
    "print",
    "Qwen2_5_VLProcessor",
    "warnings",
    "load_dataset",
    "default_encoder",
    "default_image_encoder",
    "qwen_vl_encoder",
    "get_encoder",
    "OrvaneDataCollator",
    "detect_processor_type",
    "OrvaneDataset",
    # The module's own rendering, for the turn code and the pre-flight check (not public).
    "_render_chat",
]

# (bound name, module it comes from, attribute of that module or None for the module itself)
IMPORTED = [
    ("Dataset", "torch.utils.data", "Dataset"),
    ("ModelChatInput", "orvane_sdk.dto.model", "ModelChatInput"),
    ("DataCollatorForCompletionOnlyLM", *COLLATOR_BASE_SOURCE),
    ("load_from_disk", "datasets", "load_from_disk"),
    ("detect_response_template", "orvane_sdk.utils.model", "detect_response_template"),
    ("os", "os", None),
    ("json", "json", None),
    ("load_code_from_string", "orvane_sdk.fast.inspect", "load_code_from_string"),
    ("torch", "torch", None),
    ("print", "rich", "print"),
    ("Qwen2_5_VLProcessor", "transformers", "Qwen2_5_VLProcessor"),
    ("warnings", "warnings", None),
]

# Qualified name -> __doc__, which is also the signature line.
SIGNATURES = {
    "load_dataset": (
        "load_dataset(dataset_path, tokenizer, recipe_path, processor=None, max_eval_samples=1000, eval_mode=False)"
    ),
    "default_encoder": "default_encoder(tokenizer, processor, values)",
    "default_image_encoder": "default_image_encoder(tokenizer, processor, values)",
    "qwen_vl_encoder": "qwen_vl_encoder(tokenizer, processor, values)",
    "get_encoder": "get_encoder(processor, tokenizer)",
    "OrvaneDataCollator.__init__": "OrvaneDataCollator.__init__(self, tokenizer, response_template, processor=None)",
    "OrvaneDataCollator.torch_call": "OrvaneDataCollator.torch_call(self, examples)",
    "detect_processor_type": "detect_processor_type(processor)",
    "OrvaneDataset.__init__": (
        "OrvaneDataset.__init__(self, data, tokenizer, preprocessor, processor=None, is_test=False, "
        "max_eval_samples=1000, eval_mode=False)"
    ),
    "OrvaneDataset.__len__": "OrvaneDataset.__len__(self)",
    "OrvaneDataset.add_image_placeholder": "OrvaneDataset.add_image_placeholder(self, messages, images)",
    "OrvaneDataset.format_messages_for_template": "OrvaneDataset.format_messages_for_template(self, messages)",
    "OrvaneDataset.__getitem__": "OrvaneDataset.__getitem__(self, idx)",
    "OrvaneDataset.get_sample_by_index": "OrvaneDataset.get_sample_by_index(self, idx)",
}

CLASS_METHODS = {
    "OrvaneDataCollator": ["__init__", "torch_call"],
    "OrvaneDataset": [
        "__init__",
        "__len__",
        "add_image_placeholder",
        "format_messages_for_template",
        "__getitem__",
        "get_sample_by_index",
    ],
}


def resolve(namespace: Any, qualname: str) -> Any:
    for part in qualname.split("."):
        namespace = getattr(namespace, part) if not isinstance(namespace, dict) else namespace[part]
    return namespace


def parameters(qualname: str) -> str:
    return SIGNATURES[qualname][len(qualname) :]


def reference_namespace() -> dict[str, Any]:
    """Plain Python functions and classes with the same names and signatures."""
    lines: list[str] = []
    for owner in ("", *CLASS_METHODS):
        if owner:
            lines.append(f"class {owner}:")
        for qualname in SIGNATURES:
            head, _, name = qualname.rpartition(".")
            if head == owner:
                lines.append(f"{'    ' if owner else ''}def {name}{parameters(qualname)}: pass")
    namespace: dict[str, Any] = {}
    exec("\n".join(lines), namespace)
    return namespace


REFERENCE = reference_namespace()


def outcome(call: Any) -> str:
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the text is what is compared
        return f"{type(error).__name__}: {error}"
    return "returned"


# What a load binds


def test_public_names_in_binding_order_and_no_docstring() -> None:
    assert [name for name in vars(m) if not name.startswith("__")] == BOUND_NAMES
    assert m.__doc__ is None
    assert m.__name__ == MODULE


@pytest.mark.parametrize(("name", "source", "attribute"), IMPORTED)
def test_imported_names_are_the_objects_themselves(name: str, source: str, attribute: str | None) -> None:
    module = importlib.import_module(source)
    assert vars(m)[name] is (module if attribute is None else getattr(module, attribute))


def test_classes_are_built_like_class_statements() -> None:
    import torch.utils.data

    dataset, collator, base_collator = m.OrvaneDataset, m.OrvaneDataCollator, collator_base()
    assert dataset.__bases__ == (torch.utils.data.Dataset,)
    assert collator.__bases__ == (base_collator,)
    assert issubclass(dataset, torch.utils.data.Dataset) and not issubclass(dataset, collator)
    assert issubclass(collator, base_collator)
    for cls, base in ((dataset, torch.utils.data.Dataset), (collator, base_collator)):
        assert type(cls) is type(base)
        assert cls.__doc__ is None
        assert cls.__module__ == MODULE
        assert cls.__qualname__ == cls.__name__
        # Only the methods, in order; the rest is what type() and Generic add.
        # (copyreg caches __slotnames__ on a class once an instance was copied or pickled.)
        added = ("__module__", "__doc__", "__parameters__", "__slotnames__")
        body = [k for k in cls.__dict__ if k not in added]
        assert body == CLASS_METHODS[cls.__name__]
        assert list(cls.__dict__)[0] == "__module__"


# The function type


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_function_names_doc_and_signature(qualname: str) -> None:
    function = resolve(m, qualname)
    assert function.__doc__ == SIGNATURES[qualname]
    assert function.__qualname__ == qualname
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__module__ == MODULE
    assert str(inspect.signature(function)) == parameters(qualname)
    assert inspect.signature(function) == inspect.signature(resolve(REFERENCE, qualname))
    assert not inspect.isclass(function) and callable(function)


@pytest.mark.parametrize("qualname", [q for q in SIGNATURES if "." in q])
def test_bound_method_signature_drops_self(qualname: str) -> None:
    owner, _, name = qualname.partition(".")
    cls = getattr(m, owner)
    instance = cls.__new__(cls)  # the collator's initialiser is not needed for binding
    method = getattr(instance, name)
    assert method.__func__ is cls.__dict__[name] and method.__self__ is instance
    assert method.__doc__ == SIGNATURES[qualname]
    reference = REFERENCE[owner]
    assert str(inspect.signature(method)) == str(inspect.signature(getattr(reference.__new__(reference), name)))


def test_functions_bind_as_methods_like_python_functions() -> None:
    class Holder:
        detect = m.detect_processor_type
        encode = staticmethod(m.get_encoder)

    holder = Holder()
    assert Holder.detect is m.detect_processor_type
    assert Holder.__dict__["detect"].__get__(None, Holder) is m.detect_processor_type
    assert holder.detect() == "default"  # the instance is the processor
    assert holder.encode(None, None) is m.default_encoder
    dataset = m.OrvaneDataset([1, 2, 3], None, None)
    assert len(dataset) == 3 == m.OrvaneDataset.__len__(dataset) == dataset.__len__()


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_functions_pickle_and_copy_by_reference(qualname: str) -> None:
    function = resolve(m, qualname)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.deepcopy(function) is function
    assert weakref.ref(function)() is function


def binding_calls(qualname: str) -> list[tuple[tuple[Any, ...], dict[str, Any]]]:
    """Calls of the callable ``qualname`` that fail to bind (as a Python function would)."""
    reference = resolve(REFERENCE, qualname)
    names = list(inspect.signature(reference).parameters)
    required = sum(p.default is inspect.Parameter.empty for p in inspect.signature(reference).parameters.values())
    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = [
        (tuple(range(len(names) + 1)), {}),
        (tuple(range(len(names) + 1)), {"bogus": 0}),
        (tuple(range(len(names) + 2)), {names[0]: 0}),
        (tuple(range(required)), {"bogus": 0}),
        (tuple(range(required)), {names[-1] + "s": 0}),  # close enough for a suggestion
        (tuple(range(required)), {names[0]: 0}),
        (tuple(range(required)), {names[-1]: 0, names[0]: 0}),
        ((), {names[-1]: 0}),
        *((tuple(range(required - k)), {}) for k in range(1, required + 1)),
    ]
    if required >= 3:
        calls.append(((), {names[1]: 0}))  # missing the first and the third
    return [(args, kwargs) for args, kwargs in calls if outcome(lambda: reference(*args, **kwargs)) != "returned"]


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_binding_errors_match_python_functions(qualname: str) -> None:
    mismatches = []
    for args, kwargs in binding_calls(qualname):
        expected = outcome(lambda: resolve(REFERENCE, qualname)(*args, **kwargs))
        got = outcome(lambda: resolve(m, qualname)(*args, **kwargs))
        if not expected.startswith("TypeError: ") or got != expected:
            mismatches.append((args, kwargs, expected, got))
    assert mismatches == []


def test_binding_calls_cover_every_message() -> None:
    texts = {
        outcome(lambda: resolve(REFERENCE, qualname)(*args, **kwargs))
        for qualname in SIGNATURES
        for args, kwargs in binding_calls(qualname)
    }
    for fragment in (
        "takes 3 positional arguments but 4 were given",
        "takes 1 positional argument but 2 were given",
        "takes from 4 to 8 positional arguments but 9 were given",
        "missing 1 required positional argument",
        "missing 2 required positional arguments",
        "missing 3 required positional arguments",
        "got an unexpected keyword argument 'bogus'",
        "Did you mean",
        "got multiple values for argument",
    ):
        assert any(fragment in text for text in texts), fragment


def method_calls(cls_name: str) -> list[Any]:
    """Class calls and bound-method calls that fail to bind."""
    if cls_name == "OrvaneDataset":
        return [
            lambda c, i: c(),
            lambda c, i: c([], None),
            lambda c, i: c(*range(8)),
            lambda c, i: c([], None, None, bogus=1),
            lambda c, i: c([], None, None, preprocesor=1),
            lambda c, i: c([], None, None, data=1),
            lambda c, i: c([], None, None, self=1),
            lambda c, i: i.__init__(),
            lambda c, i: i.__len__(1),
            lambda c, i: i.__getitem__(),
            lambda c, i: i.__getitem__(0, 1),
            lambda c, i: i.get_sample_by_index(idz=0),
            lambda c, i: i.add_image_placeholder([], images=[], messages=[]),
            lambda c, i: i.format_messages_for_template(self=i, messages=[]),
        ]
    return [
        lambda c, i: c(),
        lambda c, i: c(None),
        lambda c, i: c(1, 2, 3, 4),
        lambda c, i: c(1, 2, tokenizer=1),
        lambda c, i: c(1, 2, procesor=None),
        lambda c, i: i.torch_call(),
        lambda c, i: i.torch_call([], []),
        lambda c, i: i.torch_call(example=[]),
    ]


@pytest.mark.parametrize("cls_name", CLASS_METHODS)
def test_method_binding_errors_match_python_methods(cls_name: str) -> None:
    ours, theirs = getattr(m, cls_name), REFERENCE[cls_name]
    mismatches = []
    for call in method_calls(cls_name):
        expected = outcome(lambda: call(theirs, theirs.__new__(theirs)))
        got = outcome(lambda: call(ours, ours.__new__(ours)))
        if not expected.startswith(f"TypeError: {cls_name}.") or got != expected:
            mismatches.append((expected, got))
    assert mismatches == []


def test_keyword_calls_and_defaults() -> None:
    assert m.get_encoder(tokenizer=None, processor=None) is m.default_encoder
    assert m.detect_processor_type(processor=None) == "default"
    data, tokenizer, preprocessor = list(range(1001)), object(), object()
    dataset = m.OrvaneDataset(preprocessor=preprocessor, data=data, tokenizer=tokenizer, is_test=True)
    assert (dataset.processor, dataset.eval_mode, len(dataset)) == (None, False, 1000)
    assert dataset.eval_mode is False
    dataset = m.OrvaneDataset(data, tokenizer, preprocessor, "proc", True, 3, "eval")
    assert (dataset.processor, dataset.eval_mode, len(dataset)) == ("proc", "eval", 3)


def test_binding_error_paths_hold_no_references() -> None:
    tokenizer, values = object(), {"prompt": "x"}
    # Keyword names made at run time: literal names are immortal and would hide a leak.
    misspelt, unknown, repeated = ("".join(parts) for parts in (["val", "uez"], ["bog", "us"], ["token", "izer"]))
    calls = [
        lambda: m.default_encoder(tokenizer, None, values, values),
        lambda: m.default_encoder(tokenizer, None),
        lambda: m.default_encoder(tokenizer, None, **{misspelt: values}),
        lambda: m.default_encoder(tokenizer, None, **{unknown: values}),
        lambda: m.default_encoder(tokenizer, None, values, **{repeated: tokenizer}),
        lambda: m.OrvaneDataset(values, tokenizer),
        lambda: m.OrvaneDataset(values, tokenizer, None, **{unknown: values}),
    ]

    def run() -> None:
        for call in calls:
            try:
                call()
            except TypeError:
                pass

    tracked = (tokenizer, values, misspelt, unknown, repeated, m.default_encoder, m.OrvaneDataset)
    assert refcount_changes(run, *tracked) == []


# Name lookup at call time


@pytest.mark.parametrize(
    ("name", "processor"),
    [
        ("default_encoder", lambda: None),
        ("qwen_vl_encoder", lambda: m.Qwen2_5_VLProcessor.__new__(m.Qwen2_5_VLProcessor)),
        ("default_image_encoder", object),
    ],
)
def test_get_encoder_returns_the_current_binding(monkeypatch, name: str, processor: Any) -> None:
    assert m.get_encoder(processor(), None) is getattr(m, name)
    replacement = object()
    monkeypatch.setattr(m, name, replacement)
    assert m.get_encoder(processor(), None) is replacement


def test_selectors_check_against_the_current_class(monkeypatch) -> None:
    class Other:
        pass

    real = m.Qwen2_5_VLProcessor.__new__(m.Qwen2_5_VLProcessor)
    assert m.detect_processor_type(real) == "qwen2_5_vl"
    monkeypatch.setattr(m, "Qwen2_5_VLProcessor", Other)
    assert m.detect_processor_type(Other()) == "qwen2_5_vl"
    assert m.detect_processor_type(real) == "default"
    assert m.get_encoder(Other(), None) is m.qwen_vl_encoder
    assert m.get_encoder(real, None) is m.default_image_encoder


def test_missing_names_fall_back_to_builtins_then_fail(monkeypatch) -> None:
    monkeypatch.delattr(m, "Qwen2_5_VLProcessor")
    with pytest.raises(NameError, match=r"^name 'Qwen2_5_VLProcessor' is not defined$") as caught:
        m.get_encoder(object(), None)
    assert caught.value.name == "Qwen2_5_VLProcessor"
    with pytest.raises(NameError, match="'Qwen2_5_VLProcessor'"):
        m.detect_processor_type(None)
    assert m.get_encoder(None, None) is m.default_encoder  # None is decided before the lookup

    class FromBuiltins:
        pass

    monkeypatch.setattr(builtins, "Qwen2_5_VLProcessor", FromBuiltins, raising=False)
    assert m.detect_processor_type(FromBuiltins()) == "qwen2_5_vl"
    monkeypatch.setattr(m, "Qwen2_5_VLProcessor", int, raising=False)  # the module wins again
    assert m.detect_processor_type(FromBuiltins()) == "default"
    assert m.detect_processor_type(7) == "qwen2_5_vl"

    monkeypatch.delattr(m, "default_encoder")
    with pytest.raises(NameError, match="^name 'default_encoder' is not defined$"):
        m.get_encoder(None, None)


# Loading


def test_reimport_yields_the_same_module_without_running_the_load(monkeypatch) -> None:
    imports: list[str] = []
    real_import = builtins.__import__

    def recording_import(name: str, *args: Any, **kwargs: Any) -> Any:
        imports.append(name)
        return real_import(name, *args, **kwargs)

    marker = object()
    monkeypatch.setattr(m, "default_encoder", marker)  # a load would bind it again
    monkeypatch.delitem(sys.modules, MODULE)
    monkeypatch.setattr(builtins, "__import__", recording_import)
    again = importlib.import_module(MODULE)
    assert again is m and sys.modules[MODULE] is m
    assert imports == [] and m.default_encoder is marker
    monkeypatch.undo()
    del sys.modules[MODULE]
    import orvane_sdk.fast.train.trainfeed as by_statement

    assert by_statement is m and sys.modules[MODULE] is m


LIFECYCLE_SCRIPT = (
    textwrap.dedent(
        """
    import builtins, importlib, json, sys, types
    import orvane_sdk.fast.train

    NAME = "orvane_sdk.fast.train.trainfeed"
    assert "trl" not in sys.modules
    steps = []
    depth = 0
    real_import = builtins.__import__

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        # Only the load's own imports: not nested in another import, and made by
        # compiled code that the loader called (no Python frame in between).
        global depth
        if depth == 0 and sys._getframe(1).f_code.co_name == "_call_with_frames_removed":
            module = sys.modules.get(NAME)
            bound = [k for k in vars(module) if not k.startswith("__")] if module else None
            steps[-1]["imports"].append([name, list(fromlist) if fromlist else None, bound])
        depth += 1
        try:
            return real_import(name, globals, locals, fromlist, level)
        finally:
            depth -= 1

    builtins.__import__ = recording_import

    def attempt(label):
        steps.append({"label": label, "imports": []})
        try:
            module = importlib.import_module(NAME)
        except BaseException as error:
            steps[-1].update(error=type(error).__name__, message=str(error),
                             error_name=getattr(error, "name", None), in_modules=NAME in sys.modules)
            return None
        steps[-1].update(error=None, in_modules=sys.modules.get(NAME) is module)
        return module

    class BlockTrl:
        def find_spec(self, name, path=None, target=None):
            if name == "trl" or name.startswith("trl."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    blocker = BlockTrl()
    sys.meta_path.insert(0, blocker)
    attempt("without trl")
    sys.meta_path.remove(blocker)

    builtins.__import__ = real_import
    from {base_module} import {base_name} as DataCollatorForCompletionOnlyLM
    import orvane_sdk.fast.train._compiled_calls
    import datasets, rich, torch.utils.data
    real_transformers = sys.modules["transformers"]
    sys.modules["transformers"] = types.ModuleType("transformers")
    try:
        exec("from transformers import Qwen2_5_VLProcessor")
    except ImportError as error:
        expected_message = str(error)
    builtins.__import__ = recording_import
    attempt("transformers without the class")
    sys.modules["transformers"] = real_transformers

    module = attempt("complete")
    builtins.__import__ = real_import
    assert module.DataCollatorForCompletionOnlyLM is DataCollatorForCompletionOnlyLM
    assert module.Qwen2_5_VLProcessor is real_transformers.Qwen2_5_VLProcessor

    # The module now belongs to this interpreter; a second one is refused, twice.
    import _interpreters

    interpreter = _interpreters.create()
    try:
        refusals = [_interpreters.exec(interpreter, f"import {NAME}") for _ in range(2)]
        absent = _interpreters.exec(interpreter, f"import sys\\nassert {NAME!r} not in sys.modules")
    finally:
        _interpreters.destroy(interpreter)
    assert absent is None, absent
    assert module.get_encoder(None, None) is module.default_encoder
    assert module.OrvaneDataset([1, 2], None, None).__len__() == 2

    print(json.dumps({
        "steps": steps,
        "expected_message": expected_message,
        "refusals": [[e.type.__name__, e.msg] for e in refusals],
    }))
    """
    )
    .replace("{base_module}", COLLATOR_BASE_SOURCE[0])
    .replace("{base_name}", COLLATOR_BASE_SOURCE[1])
)

LOAD_STEPS = [
    ["torch.utils.data", ["Dataset"]],
    ["orvane_sdk.dto.model", ["ModelChatInput"]],
    ["trl", ["DataCollatorForCompletionOnlyLM"]],
    # A TRL without the collators' base: ours is taken from the table of what the modules call.
    *([] if TRL_HAS_COMPLETION_COLLATOR else [["orvane_sdk.fast.train._compiled_calls", ["CALLS"]]]),
    ["datasets", ["load_from_disk"]],
    ["orvane_sdk.utils.model", ["detect_response_template"]],
    ["os", None],
    ["json", None],
    ["orvane_sdk.fast.inspect", ["load_code_from_string"]],
    ["torch", None],
    ["rich", ["print"]],
    ["transformers", ["Qwen2_5_VLProcessor"]],
    ["warnings", None],
]


# Its tests share one worker (--dist loadgroup), so the process runs once.
@pytest.fixture(scope="module")
def lifecycle() -> dict[str, Any]:
    """One fresh process: two failed loads, a load, then a second interpreter."""
    result = run_python("-c", LIFECYCLE_SCRIPT)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.xdist_group("lifecycle")
def test_failed_loads_are_forgotten_and_a_later_load_starts_over(lifecycle: dict[str, Any]) -> None:
    report = lifecycle
    without_trl, without_class, complete = report["steps"]

    def imports(step: dict) -> list:
        return [entry[:2] for entry in step["imports"]]

    def bound_before_each(step: dict) -> list:
        return [entry[2] for entry in step["imports"]]

    # Each import binds its name before the next one starts; the two imports of the
    # collators' base bind one name.
    bound_counts = [i if i < 3 or TRL_HAS_COMPLETION_COLLATOR else i - 1 for i in range(len(LOAD_STEPS))]
    expected_bound = [BOUND_NAMES[:count] for count in bound_counts]
    transformers_step = LOAD_STEPS.index(["transformers", ["Qwen2_5_VLProcessor"]]) + 1

    assert without_trl["error"] == "ModuleNotFoundError"
    assert (without_trl["error_name"], without_trl["in_modules"]) == ("trl", False)
    assert imports(without_trl) == LOAD_STEPS[:3]
    assert bound_before_each(without_trl) == expected_bound[:3]

    assert without_class["error"] == "ImportError"
    assert without_class["message"] == report["expected_message"]
    assert "cannot import name 'Qwen2_5_VLProcessor' from 'transformers'" in without_class["message"]
    assert (without_class["error_name"], without_class["in_modules"]) == ("transformers", False)
    assert imports(without_class) == LOAD_STEPS[:transformers_step]
    assert bound_before_each(without_class) == expected_bound[:transformers_step]

    assert (complete["error"], complete["in_modules"]) == (None, True)
    # Creating OrvaneDataset, a subclass of the generic Dataset, makes the
    # interpreter's own Generic import typing, as a class statement does.
    assert imports(complete) == [*LOAD_STEPS, ["typing", None]]
    assert bound_before_each(complete)[:-1] == expected_bound
    assert "OrvaneDataCollator" in bound_before_each(complete)[-1]


@pytest.mark.xdist_group("lifecycle")
def test_a_second_interpreter_is_refused(lifecycle: dict[str, Any]) -> None:
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert lifecycle["refusals"] == [["ImportError", message]] * 2


def test_a_subinterpreter_loading_first_is_refused_before_any_import() -> None:
    # The dependencies abort the process when imported into a subinterpreter,
    # so only the main interpreter may load the module, even when it is first.
    code = textwrap.dedent(
        f"""
        import _interpreters
        interpreter = _interpreters.create()
        error = _interpreters.exec(interpreter, "import {MODULE}")
        print(error.type.__name__, error.msg, sep="|")
        print("torch" in __import__("sys").modules)
        """
    )
    result = run_python("-c", code)
    assert result.returncode == 0, result.stderr
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert result.stdout.splitlines() == [f"ImportError|{message}", "False"]


# Dataset construction and length


def test_constructor_sets_the_attributes_in_order_unconverted() -> None:
    data, tokenizer, preprocessor, processor, eval_mode = [1, 2], object(), object(), object(), []
    dataset = m.OrvaneDataset(data, tokenizer, preprocessor, processor, eval_mode=eval_mode)
    assert list(vars(dataset)) == [
        "data",
        "num_samples",
        "tokenizer",
        "processor",
        "preprocessor",
        "eval_mode",
        "print_eos_warning",
    ]
    assert dataset.data is data and dataset.tokenizer is tokenizer
    assert dataset.preprocessor is preprocessor and dataset.processor is processor
    assert dataset.eval_mode is eval_mode and dataset.print_eos_warning is True
    assert dataset.num_samples == 2 and type(dataset.num_samples) is int
    dataset.num_samples = 7  # the length is read at each call
    assert len(dataset) == 7


def test_cap_stores_the_max_eval_samples_object_itself() -> None:
    class Cap(int):
        pass

    cap = Cap(3)
    dataset = m.OrvaneDataset(list(range(10)), None, None, is_test=True, max_eval_samples=cap)
    assert dataset.num_samples is cap and len(dataset) == 3
    dataset = m.OrvaneDataset(list(range(10)), None, None, is_test=True, max_eval_samples=2.5)
    assert dataset.num_samples == 2.5
    with pytest.raises(TypeError):
        len(dataset)


def test_dataset_pickles_with_its_attributes() -> None:
    dataset = m.OrvaneDataset([1, 2, 3], "tok", None, is_test=True, max_eval_samples=2, eval_mode=True)
    restored = pickle.loads(pickle.dumps(dataset))
    assert type(restored) is m.OrvaneDataset
    assert vars(restored) == vars(dataset) and len(restored) == 2


def test_cap_conditions_are_evaluated_in_order_and_stop_early() -> None:
    data = list(range(10))
    never_compared = hostile("__lt__", "__gt__", "__le__", "__ge__", "__eq__", "__ne__")
    assert len(m.OrvaneDataset(data, None, None, is_test=hostile("__bool__"), max_eval_samples=None)) == 10
    assert len(m.OrvaneDataset(data, None, None, is_test=False, max_eval_samples=never_compared)) == 10
    with pytest.raises(Boom):
        m.OrvaneDataset(data, None, None, is_test=hostile("__bool__"))
    with pytest.raises(Boom):
        m.OrvaneDataset(data, None, None, is_test=True, max_eval_samples=never_compared)

    class Answer:
        def __lt__(self, other: Any) -> Any:  # 10 > answer is answer < 10
            return hostile("__bool__")

    with pytest.raises(Boom):
        m.OrvaneDataset(data, None, None, is_test=True, max_eval_samples=Answer())


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: m.OrvaneDataset(hostile("__len__"), None, None), Boom),
        (lambda: m.OrvaneDataset(Length(-1), None, None), ValueError),
        (lambda: m.OrvaneDataset(Length("3"), None, None), TypeError),
        (lambda: m.OrvaneDataset(Length(2**100), None, None), OverflowError),
        (lambda: m.OrvaneDataset(object(), None, None), TypeError),
        (lambda: m.OrvaneDataset(5, None, None), TypeError),
        (lambda: m.OrvaneDataset.__init__(object(), [], None, None), AttributeError),
        (lambda: m.OrvaneDataset.__init__(None, [], None, None), AttributeError),
        (lambda: m.OrvaneDataset.__init__(hostile("__setattr__"), [], None, None), Boom),
        (lambda: m.OrvaneDataset.__len__(object()), AttributeError),
        (lambda: m.OrvaneDataset.__len__(hostile("__getattribute__")), Boom),
        (lambda: m.OrvaneDataset.__len__(hostile("__getattr__")), Boom),
        (lambda: len(m.OrvaneDataset(Length(-1), None, None)), ValueError),
        (lambda: m.load_dataset(None, None, None), TypeError),
        (lambda: m.load_dataset("/nonexistent", None, hostile("__fspath__")), Boom),
        (lambda: m.load_dataset("/nonexistent", None, "/nonexistent/recipe"), FileNotFoundError),
    ],
)
def test_bad_input_raises(call: Any, error: type[BaseException]) -> None:
    with pytest.raises(error):
        call()


def test_a_call_loop_without_python_frames_ends_in_recursion_error() -> None:
    # num_samples is a property whose getter is __len__ itself: each call
    # re-enters through C code only, so nothing but the function type counts it.
    looping = type("Looping", (), {"num_samples": property(m.OrvaneDataset.__len__)})()
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        m.OrvaneDataset.__len__(looping)
    assert m.OrvaneDataset.__len__(m.OrvaneDataset([1], None, None)) == 1


@pytest.mark.parametrize(("value", "error"), [(-1, ValueError), ("3", TypeError), (2**100, OverflowError)])
def test_len_demands_a_non_negative_integer(value: Any, error: type[BaseException]) -> None:
    dataset = m.OrvaneDataset([], None, None)
    dataset.num_samples = value
    with pytest.raises(error):
        len(dataset)


def test_dataset_construction_holds_no_references() -> None:
    data, tokenizer, preprocessor = list(range(300)), object(), object()
    cap, no_cap = int("257"), 10**20  # neither is an immortal small int
    bad = Length(-1)

    def run() -> None:
        dataset = m.OrvaneDataset(data, tokenizer, preprocessor, is_test=True, max_eval_samples=cap)
        assert dataset.num_samples is cap and len(dataset) == 257
        m.OrvaneDataset(data, tokenizer, preprocessor, None, True, no_cap)
        try:
            m.OrvaneDataset(bad, tokenizer, preprocessor)
        except ValueError:
            pass

    assert refcount_changes(run, data, tokenizer, preprocessor, cap, no_cap, bad, m.OrvaneDataset) == []
