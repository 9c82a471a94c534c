"""The engine registration module: namespace, class, registration calls and the real engine."""

from __future__ import annotations

import builtins
import importlib
import inspect
import json
import pickle
import sys
import types
from typing import Any

import pytest
from vllm.model_executor.models import interfaces, phi3v
from vllm.model_executor.models.module_mapping import MultiModelKeys

import loragraft
from tests.support.helpers import run_python

DOTTED = "orvane_sdk.fast.models.phiV3_5.loragraft"
CLASS_PATH = DOTTED + ":Phi3VForCausalLMLora"
LORA = loragraft.Phi3VForCausalLMLora

PUBLIC_NAMES = [
    "SupportsLoRA",
    "_BasePhi3V",
    "Phi3VMultiModalProcessor",
    "Phi3VProcessingInfo",
    "Phi3VDummyInputsBuilder",
    "MULTIMODAL_REGISTRY",
    "ModelRegistry",
    "MultiModelKeys",
    "Phi3VForCausalLMLora",
    "register_loragraft",
]

# What a class statement with the same bases and body makes, for comparison.
CLASS_STATEMENT = """
class Phi3VForCausalLMLora(_BasePhi3V, SupportsLoRA):
    embedding_modules = {"tok_embeddings": "embed_tokens", "img_wte": "vision_embed_tokens.wte"}
    embedding_padding_modules = []
    packed_modules_mapping = {"qkv_proj": ["qkv_proj"], "gate_up_proj": ["gate_up_proj"]}

    def get_mm_mapping(self) -> "MultiModelKeys":
        return MultiModelKeys.from_string_field(
            language_model="language_model",
            connector="vision_embed_tokens.img_projection",
            tower_model="vision_embed_tokens.img_processor",
        )
"""

# The parts of the engine's Phi-3-vision, as get_mm_mapping names them.
MM_MAPPING = {
    "language_model": "language_model",
    "connector": "vision_embed_tokens.img_projection",
    "tower_model": "vision_embed_tokens.img_processor",
}

# Pure-Python functions with the same signatures and qualified names: CPython's own error texts.
REFERENCE: dict[str, Any] = {}
exec(
    "class Phi3VForCausalLMLora:\n    def get_mm_mapping(self): pass\ndef register_loragraft(): pass\n",
    REFERENCE,
)


# Module, namespace and class


def test_both_import_names_are_one_module_that_pickles_by_its_short_name() -> None:
    assert importlib.import_module(DOTTED) is loragraft
    assert sys.modules["loragraft"] is sys.modules[DOTTED] is loragraft
    method = vars(LORA)["get_mm_mapping"]
    for obj in (LORA, loragraft.register_loragraft, method):
        assert obj.__module__ == "loragraft"
        assert pickle.loads(pickle.dumps(obj)) is obj


def test_namespace_holds_the_engine_objects_then_its_own_in_load_order() -> None:
    from vllm import ModelRegistry
    from vllm.multimodal import MULTIMODAL_REGISTRY

    assert [name for name in vars(loragraft) if not name.startswith("__")] == PUBLIC_NAMES
    assert loragraft.__doc__ is None
    assert not hasattr(loragraft, "Phi3VForCausalLM")
    assert loragraft._BasePhi3V is phi3v.Phi3VForCausalLM
    assert loragraft.SupportsLoRA is interfaces.SupportsLoRA
    assert loragraft.Phi3VMultiModalProcessor is phi3v.Phi3VMultiModalProcessor
    assert loragraft.Phi3VProcessingInfo is phi3v.Phi3VProcessingInfo
    assert loragraft.Phi3VDummyInputsBuilder is phi3v.Phi3VDummyInputsBuilder
    assert loragraft.MULTIMODAL_REGISTRY is MULTIMODAL_REGISTRY
    assert loragraft.ModelRegistry is ModelRegistry
    assert loragraft.MultiModelKeys is MultiModelKeys


def test_class_is_made_as_a_class_statement_makes_it() -> None:
    namespace = {name: getattr(loragraft, name) for name in ("_BasePhi3V", "SupportsLoRA", "MultiModelKeys")}
    exec(CLASS_STATEMENT, {"__name__": "loragraft", **namespace}, namespace)
    statement_class = namespace["Phi3VForCausalLMLora"]
    # The compiler adds these two to a class body; a class made at run time has neither.
    compiler_added = {"__firstlineno__", "__static_attributes__"}

    assert LORA.__bases__ == (phi3v.Phi3VForCausalLM, interfaces.SupportsLoRA)
    assert type(LORA) is type(statement_class)
    assert LORA.__mro__[1:] == statement_class.__mro__[1:]
    assert list(vars(LORA)) == [name for name in vars(statement_class) if name not in compiler_added]
    assert (LORA.__name__, LORA.__qualname__, LORA.__module__, LORA.__doc__) == (
        "Phi3VForCausalLMLora",
        "Phi3VForCausalLMLora",
        "loragraft",
        None,
    )
    assert LORA.embedding_modules == {"tok_embeddings": "embed_tokens", "img_wte": "vision_embed_tokens.wte"}
    assert list(LORA.embedding_modules) == ["tok_embeddings", "img_wte"]
    assert type(LORA.embedding_padding_modules) is list
    assert LORA.embedding_padding_modules == []
    assert LORA.packed_modules_mapping == {"qkv_proj": ["qkv_proj"], "gate_up_proj": ["gate_up_proj"]}
    assert interfaces.supports_lora(LORA)
    assert interfaces.supports_multimodal(LORA)


# get_mm_mapping


def test_get_mm_mapping_does_not_consult_its_instance() -> None:
    expected = MultiModelKeys.from_string_field(**MM_MAPPING)
    for instance in (None, 42, "model", object()):
        assert LORA.get_mm_mapping(instance) == expected
    assert types.MethodType(LORA.get_mm_mapping, 42)() == expected


def test_get_mm_mapping_looks_up_multimodelkeys_at_each_call(monkeypatch) -> None:
    calls = []
    result = object()

    def from_string_field(*args: Any, **kwargs: Any) -> object:
        calls.append((args, kwargs))
        return result

    monkeypatch.setattr(loragraft, "MultiModelKeys", types.SimpleNamespace(from_string_field=from_string_field))
    assert LORA.get_mm_mapping(None) is result
    assert calls == [((), MM_MAPPING)]

    monkeypatch.delattr(loragraft, "MultiModelKeys")
    with pytest.raises(NameError, match=r"^name 'MultiModelKeys' is not defined$"):
        LORA.get_mm_mapping(None)


def test_signatures_and_docs() -> None:
    method = LORA.get_mm_mapping
    assert str(inspect.signature(method)) == "(self) -> 'MultiModelKeys'"
    assert method.__doc__ == (
        "Phi3VForCausalLMLora.get_mm_mapping(self) -> MultiModelKeys\nGet the module prefix in multimodal models"
    )
    assert (method.__name__, method.__qualname__) == ("get_mm_mapping", "Phi3VForCausalLMLora.get_mm_mapping")
    assert str(inspect.signature(loragraft.register_loragraft)) == "()"
    assert loragraft.register_loragraft.__doc__ == "register_loragraft()"


@pytest.mark.parametrize(
    ("target", "args", "kwargs"),
    [
        ("register_loragraft", (1,), {}),
        ("register_loragraft", (), {"x": 1}),
        ("get_mm_mapping", (), {}),
        ("get_mm_mapping", (1, 2), {}),
        ("get_mm_mapping", (1,), {"self": 2}),
        ("get_mm_mapping", (), {"slef": 1}),
    ],
)
def test_wrong_arguments_get_cpythons_texts(target, args, kwargs) -> None:
    if target == "register_loragraft":
        ours, theirs = loragraft.register_loragraft, REFERENCE["register_loragraft"]
    else:
        ours, theirs = LORA.get_mm_mapping, REFERENCE["Phi3VForCausalLMLora"].get_mm_mapping
    with pytest.raises(TypeError) as expected:
        theirs(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        ours(*args, **kwargs)
    assert str(got.value) == str(expected.value)


# register_loragraft with recording registries


class RegistryError(Exception):
    pass


class Registries:
    """Recording substitutes for the engine's model and multimodal registries.

    Each call is noted with what was printed since the previous one, then
    raises the exception that `failures` holds for it, if any.
    """

    def __init__(self, capsys: pytest.CaptureFixture[str]) -> None:
        self.capsys = capsys
        self.calls: list[tuple[str, tuple[Any, ...], dict[str, Any], str]] = []
        self.failures: dict[str, Exception] = {}

    def note(self, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self.calls.append((name, args, kwargs, self.capsys.readouterr().out))
        if name in self.failures:
            raise self.failures[name]

    def register_model(self, *args: Any, **kwargs: Any) -> str:
        self.note("register_model", args, kwargs)
        return "ignored"

    def register_processor(self, *args: Any, **kwargs: Any) -> Any:
        self.note("register_processor", args, kwargs)
        return lambda *args, **kwargs: self.note("attach", args, kwargs)


EXPECTED_CALLS = [
    ("register_model", ("Phi3VForCausalLM", CLASS_PATH), {}, "registering loragraft\n"),
    (
        "register_processor",
        (phi3v.Phi3VMultiModalProcessor,),
        {"info": phi3v.Phi3VProcessingInfo, "dummy_inputs": phi3v.Phi3VDummyInputsBuilder},
        "",
    ),
    ("attach", (LORA,), {}, ""),
]


@pytest.fixture
def registries(monkeypatch, capsys) -> Registries:
    substitute = Registries(capsys)
    monkeypatch.setattr(loragraft, "ModelRegistry", substitute)
    monkeypatch.setattr(loragraft, "MULTIMODAL_REGISTRY", substitute)
    return substitute


def test_register_prints_then_registers_model_and_processor(registries, capsys) -> None:
    assert loragraft.register_loragraft() is None
    assert registries.calls == EXPECTED_CALLS
    # A second call repeats everything, the line included.
    assert loragraft.register_loragraft() is None
    assert registries.calls == EXPECTED_CALLS * 2
    assert capsys.readouterr().out == ""


def test_register_prints_with_the_builtin_print_found_at_load(registries, monkeypatch) -> None:
    others: list[tuple[Any, ...]] = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: others.append(args))
    monkeypatch.setattr(loragraft, "print", lambda *args, **kwargs: others.append(args), raising=False)
    loragraft.register_loragraft()
    assert others == []
    assert registries.calls == EXPECTED_CALLS


@pytest.mark.parametrize(("failing", "made"), [("register_model", 1), ("register_processor", 2), ("attach", 3)])
def test_registry_errors_propagate_after_the_line_and_earlier_calls(registries, failing, made) -> None:
    error = RegistryError(failing)
    registries.failures[failing] = error
    with pytest.raises(RegistryError) as raised:
        loragraft.register_loragraft()
    assert raised.value is error
    assert registries.calls == EXPECTED_CALLS[:made]


@pytest.mark.parametrize(
    ("name", "made"),
    [
        ("ModelRegistry", 0),
        ("MULTIMODAL_REGISTRY", 1),
        ("Phi3VMultiModalProcessor", 1),
        ("Phi3VProcessingInfo", 1),
        ("Phi3VDummyInputsBuilder", 1),
        ("Phi3VForCausalLMLora", 2),
    ],
)
def test_register_looks_names_up_at_call_time(registries, monkeypatch, capsys, name, made) -> None:
    monkeypatch.delattr(loragraft, name)
    with pytest.raises(NameError) as raised:
        loragraft.register_loragraft()
    assert str(raised.value) == f"name '{name}' is not defined"
    assert raised.value.name == name
    assert registries.calls == EXPECTED_CALLS[:made]
    printed = "".join(call[3] for call in registries.calls) + capsys.readouterr().out
    assert printed == "registering loragraft\n"


# Loading in a fresh process

# Stand-ins for the engine's modules, one name missing, so that the load fails.
FAILING_LOAD_SCRIPT = """
import importlib, json, sys, types

names = {
    "vllm": ["ModelRegistry"],
    "vllm.model_executor": [],
    "vllm.model_executor.models": [],
    "vllm.model_executor.models.interfaces": ["SupportsLoRA"],
    "vllm.model_executor.models.phi3v": [
        "Phi3VForCausalLM", "Phi3VMultiModalProcessor", "Phi3VProcessingInfo", "Phi3VDummyInputsBuilder",
    ],
    "vllm.multimodal": ["MULTIMODAL_REGISTRY"],
    "vllm.model_executor.models.module_mapping": [],
}
for module_name, attributes in names.items():
    module = sys.modules[module_name] = types.ModuleType(module_name)
    for attribute in attributes:
        setattr(module, attribute, type(attribute, (), {}))

DOTTED = "orvane_sdk.fast.models.phiV3_5.loragraft"
errors = []
for name in ("loragraft", DOTTED):
    try:
        importlib.import_module(name)
    except ImportError as error:
        errors.append(str(error))
left = [name for name in ("loragraft", DOTTED) if name in sys.modules]
sys.modules["vllm.model_executor.models.module_mapping"].MultiModelKeys = keys = type("MultiModelKeys", (), {})
module = importlib.import_module(DOTTED)
json.dump({
    "errors": errors,
    "left": left,
    "loaded": module is importlib.import_module("loragraft") and module.MultiModelKeys is keys,
}, sys.stdout)
"""


def test_a_failed_load_leaves_neither_name_behind() -> None:
    process = run_python("-c", FAILING_LOAD_SCRIPT)
    assert process.returncode == 0, process.stderr
    message = "cannot import name 'MultiModelKeys' from 'vllm.model_executor.models.module_mapping' (unknown location)"
    assert json.loads(process.stdout) == {"errors": [message, message], "left": [], "loaded": True}


# The engine's modules are imported first, so what the module's load does is all
# that is left when it runs. The class arrives pickled from the test process:
# unpickling it imports the module by its short name.
ENGINE_SCRIPT = """
import builtins, contextlib, io, json, pickle, sys

from vllm import ModelRegistry
from vllm.model_executor.models import interfaces, module_mapping, phi3v, registry
from vllm.multimodal import MULTIMODAL_REGISTRY

models_before = dict(ModelRegistry.models)


# The processor factories registered for this very class: vLLM 0.11 keeps them
# in the multimodal registry, 0.32 in the class's own namespace.
def factories_of(cls):
    if hasattr(MULTIMODAL_REGISTRY, "_processor_factories"):
        return MULTIMODAL_REGISTRY._processor_factories.data.get(cls)
    return vars(cls).get("_processor_factory")


imports = []
host_import = builtins.__import__

def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
    if name.startswith("vllm"):
        imports.append([name, list(fromlist or ())])
    return host_import(name, globals, locals, fromlist, level)

printed = io.StringIO()
builtins.__import__ = recording_import
with contextlib.redirect_stdout(printed):
    with open(sys.argv[2], "rb") as pickled:
        cls = pickle.load(pickled)
builtins.__import__ = host_import

import loragraft
import orvane_sdk.fast.models.phiV3_5.loragraft as dotted

result = {
    "import_printed": printed.getvalue(),
    "imports": imports,
    "one_module": loragraft is dotted and cls is dotted.Phi3VForCausalLMLora,
    "models_unchanged": dict(ModelRegistry.models) == models_before,
    "no_factories": factories_of(cls) is None,
}

# Count the registry's inspections in a subprocess of its own.
inspections = []
run_in_subprocess = registry._run_in_subprocess
def counting_run_in_subprocess(fn):
    inspections.append(fn)
    return run_in_subprocess(fn)
registry._run_in_subprocess = counting_run_in_subprocess

printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    loragraft.register_loragraft()
entry = ModelRegistry.models["Phi3VForCausalLM"]
info = ModelRegistry._try_inspect_model_cls("Phi3VForCausalLM")
factories = factories_of(cls)
result.update(
    register_printed=printed.getvalue(),
    supported="Phi3VForCausalLM" in ModelRegistry.get_supported_archs(),
    entry=[type(entry).__name__, entry.module_name + ":" + entry.class_name],
    loaded=ModelRegistry._try_load_model_cls("Phi3VForCausalLM") is cls,
    inspected=None if info is None else [info.architecture, info.supports_multimodal, info.is_text_generation_model],
    inspections=len(inspections),
    supports_lora=interfaces.supports_lora(cls),
    supports_multimodal=interfaces.supports_multimodal(cls),
    factories=None if factories is None else [
        factories.processor is phi3v.Phi3VMultiModalProcessor,
        factories.info is phi3v.Phi3VProcessingInfo,
        factories.dummy_inputs is phi3v.Phi3VDummyInputsBuilder,
    ],
)
with open(sys.argv[1], "w") as out:
    json.dump(result, out)
"""


# Its tests share one worker (--dist loadgroup), so the engine starts once.
@pytest.fixture(scope="module")
def engine_run(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """The script above in a fresh process, with the engine's cache in a temporary folder."""
    folder = tmp_path_factory.mktemp("engine")
    result_path, pickled = folder / "result.json", folder / "class.pickle"
    pickled.write_bytes(pickle.dumps(LORA))
    process = run_python(
        "-c", ENGINE_SCRIPT, str(result_path), str(pickled), env={"VLLM_CACHE_ROOT": str(folder / "cache")}
    )
    assert process.returncode == 0, process.stderr
    result = json.loads(result_path.read_text())
    result["output"] = process.stdout + process.stderr
    return result


@pytest.mark.xdist_group("engine-run")
def test_import_prints_nothing_registers_nothing_and_imports_in_load_order(engine_run) -> None:
    assert engine_run["import_printed"] == ""
    assert engine_run["models_unchanged"]
    assert engine_run["no_factories"]
    assert engine_run["one_module"]
    assert engine_run["imports"] == [
        ["vllm.model_executor.models.interfaces", ["SupportsLoRA"]],
        [
            "vllm.model_executor.models.phi3v",
            ["Phi3VForCausalLM", "Phi3VMultiModalProcessor", "Phi3VProcessingInfo", "Phi3VDummyInputsBuilder"],
        ],
        ["vllm.multimodal", ["MULTIMODAL_REGISTRY"]],
        ["vllm", ["ModelRegistry"]],
        ["vllm.model_executor.models.module_mapping", ["MultiModelKeys"]],
    ]


@pytest.mark.xdist_group("engine-run")
def test_registration_reaches_the_real_engine(engine_run) -> None:
    assert engine_run["register_printed"] == "registering loragraft\n"
    assert engine_run["supported"]
    assert engine_run["entry"] == ["_LazyRegisteredModel", CLASS_PATH]
    assert engine_run["loaded"], engine_run["output"]
    # The registry imports the class by its path in a fresh process of its own.
    assert engine_run["inspected"] == ["Phi3VForCausalLMLora", True, True], engine_run["output"]
    assert engine_run["inspections"] == 1
    assert engine_run["supports_lora"]
    assert engine_run["supports_multimodal"]
    assert engine_run["factories"] == [True, True, True]
