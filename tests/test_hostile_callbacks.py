"""The collators' in-memory masking against callbacks and namespaces that change
or misreport the labels' memory. Each case runs in its own interpreter, so that
a fault shows as a failed test rather than a crashed suite."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from fuzz import discover

COLLATOR_MODULES = [
    name for name in discover.extension_modules() if hasattr(discover.load(name), "OrvaneDataCollator")
]

# Shared set-up: a collator over a stub tokenizer, every encoder of the module
# rebound to one that returns BATCH() (a fresh batch of 64 rows of 4096 ids
# without the template, so each row takes the warning), and filters that make
# the warning run the hook.
PRELUDE = """
import importlib, sys, types, warnings
import torch
module = importlib.import_module(sys.argv[1])
STATE = {}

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
    return {"input_ids": torch.ones(64, 4096, dtype=torch.int64)}

def encoder(*args):
    if len(args) == 2:
        return encoder
    STATE["batch"] = batch = BATCH()
    return batch

for name in list(vars(module)):
    if name.endswith("_encoder"):
        setattr(module, name, encoder)
HOOK = lambda: None
collator = module.OrvaneDataCollator(Tokenizer(), "t")
items = lambda: [{"prompt": "p", "images": None, "messages": [], "idx": 0, "eval_mode": False}]
warnings.simplefilter("ignore")

def collate():
    try:
        collator.torch_call(items())
        print("returned")
    except Exception as error:
        print("raised", type(error).__name__)
"""

CASES = {
    "decode swaps the labels' storage": """
        HOOK = lambda: STATE["batch"]["labels"].set_(torch.zeros(1, dtype=torch.int64))
        collate()
    """,
    "decode shrinks the labels": """
        HOOK = lambda: STATE["batch"]["labels"].resize_(1, 1)
        collate()
    """,
    "decode replaces the labels entry": """
        HOOK = lambda: STATE["batch"].__setitem__("labels", torch.zeros(1, 1, dtype=torch.int64))
        collate()
    """,
    "a warnings hook swaps the labels' storage": """
        warnings.simplefilter("always")
        warnings.showwarning = lambda *a, **k: STATE["batch"]["labels"].set_(torch.zeros(2, dtype=torch.int64))
        collate()
    """,
    "a torch function mode answers data_ptr() with a bogus address": """
        class Lying(torch.overrides.TorchFunctionMode):
            def __torch_function__(self, func, types, args=(), kwargs=None):
                if getattr(func, "__name__", "") == "data_ptr":
                    return 16
                return func(*args, **(kwargs or {}))
        BATCH = lambda: {"input_ids": torch.full((4, 1 << 16), 5, dtype=torch.int64)}
        with Lying():
            collate()
    """,
    "the module attribute torch rebound to a stand-in that misnames dtypes": """
        fake = types.SimpleNamespace(**vars(torch))
        fake.int64, fake.int32 = torch.float16, torch.int8
        module.torch = fake
        BATCH = lambda: {"input_ids": torch.full((4, 1 << 16), 5, dtype=torch.float16)}
        collate()
    """,
    "the module attribute torch rebound to a stand-in whose tensors lie about their memory": """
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
        collate()
    """,
}


def script() -> str:
    """All cases in one interpreter, each announced before it runs, each in a
    fresh copy of the set-up so no case sees another's rebinding."""
    parts = []
    for name, code in CASES.items():
        body = textwrap.indent(PRELUDE + textwrap.dedent(code), "    ")
        parts.append(f"print({name!r}, flush=True)\ndef case():\n{body}\ncase()\n")
    return "\n".join(parts)


@pytest.mark.parametrize("module", COLLATOR_MODULES)
def test_masking_survives_python_code_run_between_rows(module: str) -> None:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), *sys.path]))
    done = subprocess.run(
        [sys.executable, "-c", script(), module], capture_output=True, text=True, env=env, timeout=280
    )
    lines = done.stdout.splitlines()
    last_case = next((line for line in reversed(lines) if line in CASES), None)
    assert done.returncode == 0, f"died in case {last_case!r}: exit {done.returncode}\n{done.stderr[-3000:]}"
    outcomes = dict(zip(lines[::2], lines[1::2]))
    assert list(outcomes) == list(CASES), done.stdout
    assert all(outcome.split()[0] in ("returned", "raised") for outcome in outcomes.values()), outcomes
