"""The collators' in-memory masking against callbacks and namespaces that change
or misreport the labels' memory. The cases of a module run in an interpreter of
their own, each announced before it runs and each on a fresh set-up, so that a
fault shows as a failed test that names its case rather than a crashed suite."""

from __future__ import annotations

import json
import textwrap

import pytest

from tests.support.helpers import run_python

MODULES = ["orvane_sdk.fast.train.trainfeed", "orvane_sdk.fast.train.trainfeed2"]

# The set-up of each case: a collator over a stub tokenizer, every encoder of
# the module rebound for the case to one that returns BATCH() (a fresh batch of 64 rows of 4096 ids
# without the template, so each row takes the warning), and filters that make
# the warning run the hook. With GENERAL set, the ids are a tensor subclass,
# which only the path made of tensor operations serves: the oracle for what the
# in-memory path must do when Python code changes the labels under it.
PRELUDE = """
import importlib, json, sys, types, warnings
import torch
from tests.support.helpers import substitute_encoders
module = importlib.import_module(sys.argv[1])
STATE = {}
GENERAL = False

class Subclass(torch.Tensor):
    pass

class Tokenizer:
    model_max_length = 8
    pad_token_id = 0
    eos_token = None
    def encode(self, text, add_special_tokens=False):
        return [5, 6]
    def decode(self, ids, *args, **kwargs):
        HOOK()
        return "row"

def BATCH():
    ids = torch.ones(64, 4096, dtype=torch.int64)
    return {"input_ids": ids.as_subclass(Subclass) if GENERAL else ids}

def made(values):
    STATE["batch"] = batch = BATCH()
    return batch

REBOUND = substitute_encoders(module, made)  # kept: the driver restores the namespace
REBOUND.__enter__()
HOOK = lambda: None
collator = module.OrvaneDataCollator(Tokenizer(), "t")
items = lambda: [{"prompt": "p", "images": None, "messages": [], "idx": 0, "eval_mode": False}]
warnings.simplefilter("ignore")

def collate():
    try:
        labels = collator.torch_call(items())["labels"]
    except Exception as error:
        return ["raised", type(error).__name__, str(error)]
    return ["returned", list(labels.shape), bool((labels == -100).all())]

def report(**outcomes):
    global FOUND
    FOUND = outcomes
"""

# Cases whose hook changes the labels: the in-memory path must end as the
# tensor-operation path ends on the same case.
AS_THE_GENERAL_PATH = {
    "decode swaps the labels' storage": """
        HOOK = lambda: STATE["batch"]["labels"].set_(torch.zeros(1, dtype=torch.int64))
    """,
    "decode shrinks the labels": """
        HOOK = lambda: STATE["batch"]["labels"].resize_(1, 1)
    """,
    "decode replaces the labels entry": """
        HOOK = lambda: STATE["batch"].__setitem__("labels", torch.zeros(1, 1, dtype=torch.int64))
    """,
    "a warnings hook swaps the labels' storage": """
        warnings.simplefilter("always")
        warnings.showwarning = lambda *a, **k: STATE["batch"]["labels"].set_(torch.zeros(2, dtype=torch.int64))
    """,
}

# Cases that lie about the labels' memory: the in-memory path must not trust
# the lie. Each gives the outcome it must end in, per module where they differ.
MASKED = ["returned", [64, 4096], True]
OWN_OUTCOME = {
    "a torch function mode answers data_ptr() with a bogus address": (
        """
        class Lying(torch.overrides.TorchFunctionMode):
            def __torch_function__(self, func, types, args=(), kwargs=None):
                if getattr(func, "__name__", "") == "data_ptr":
                    return 16
                return func(*args, **(kwargs or {}))
        with Lying():
            outcome = collate()
        """,
        {module: MASKED for module in MODULES},
    ),
    # float16 ids named int64: the real dtype decides, and the general path masks every row.
    "the module attribute torch rebound to a stand-in that misnames dtypes": (
        """
        fake = types.SimpleNamespace(**vars(torch))
        fake.int64, fake.int32 = torch.float16, torch.int8
        module.torch = fake
        BATCH = lambda: {"input_ids": torch.full((64, 4096), 5, dtype=torch.float16)}
        outcome = collate()
        """,
        {module: MASKED for module in MODULES},
    ),
    # The stand-in's "tensor" is no torch.Tensor: it goes to the general path,
    # which fails on the first tensor operation it lacks.
    "the module attribute torch rebound to a stand-in whose tensors lie about their memory": (
        """
        class Fake:
            device = types.SimpleNamespace(type="cpu")
            shape = (1, 1 << 20)
            def __init__(self): self.dtype = FAKE.int64
            def clone(self): return self
            def dim(self): return 2
            def is_contiguous(self): return True
            def data_ptr(self): return 16
        FAKE = types.SimpleNamespace(Tensor=Fake, int64=object(), int32=object(), tensor=torch.tensor,
                                     _C=types.SimpleNamespace(_is_torch_function_mode_enabled=lambda: False))
        module.torch = FAKE
        BATCH = lambda: {"input_ids": Fake()}
        outcome = collate()
        """,
        {
            "orvane_sdk.fast.train.trainfeed": ["raised", "TypeError", "object of type 'Fake' has no len()"],
            "orvane_sdk.fast.train.trainfeed2": [
                "raised",
                "AttributeError",
                "'Fake' object has no attribute 'masked_fill'",
            ],
        },
    ),
}


# Runs each case in a fresh namespace, then puts back the module's namespace and
# the warning filters the case changed.
DRIVER = """
import importlib, json, sys, warnings
module = importlib.import_module(sys.argv[1])
found = {}
for name, code in json.loads(sys.argv[2]).items():
    print("case:", name, flush=True)
    saved = dict(vars(module))
    namespace = {}
    with warnings.catch_warnings():
        exec(code, namespace)
    found[name] = namespace["FOUND"]
    for key in set(vars(module)) - set(saved):
        delattr(module, key)
    for key, value in saved.items():
        setattr(module, key, value)
print(json.dumps(found))
"""

CASES = {
    **{
        name: PRELUDE
        + textwrap.dedent(hook)
        + "memory = collate()\nGENERAL = True\nreport(memory=memory, general=collate())\n"
        for name, hook in AS_THE_GENERAL_PATH.items()
    },
    **{name: PRELUDE + textwrap.dedent(code) + "report(outcome=outcome)\n" for name, (code, _) in OWN_OUTCOME.items()},
}

# The cases of one module share a worker (--dist loadgroup), so its interpreter runs once.
IN_ONE_INTERPRETER = [pytest.param(module, marks=pytest.mark.xdist_group(f"hostile-{module}")) for module in MODULES]


@pytest.fixture(scope="module")
def outcomes(request: pytest.FixtureRequest) -> dict[str, dict[str, dict]]:
    """module -> case -> what the case reported, each module's cases run once."""
    found: dict[str, dict[str, dict]] = {}

    def of(module: str) -> dict[str, dict]:
        if module not in found:
            done = run_python("-c", DRIVER, module, json.dumps(CASES), timeout=240)
            announced = [line for line in done.stdout.splitlines() if line.startswith("case: ")]
            last = announced[-1].removeprefix("case: ") if announced else None
            assert done.returncode == 0, f"died in case {last!r}: exit {done.returncode}\n{done.stderr[-3000:]}"
            found[module] = json.loads(done.stdout.strip().splitlines()[-1])
        return found[module]

    return of


@pytest.mark.parametrize("case", AS_THE_GENERAL_PATH)
@pytest.mark.parametrize("module", IN_ONE_INTERPRETER)
def test_labels_changed_by_a_callback_end_as_on_the_tensor_path(outcomes, module: str, case: str) -> None:
    found = outcomes(module)[case]
    assert found["memory"] == found["general"]


@pytest.mark.parametrize("case", OWN_OUTCOME)
@pytest.mark.parametrize("module", IN_ONE_INTERPRETER)
def test_lies_about_the_labels_memory_are_not_believed(outcomes, module: str, case: str) -> None:
    assert outcomes(module)[case]["outcome"] == OWN_OUTCOME[case][1][module]
