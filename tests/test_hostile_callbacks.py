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
}


def run_isolated(code: str, module: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), *sys.path]))
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), module],
        capture_output=True,
        text=True,
        env=env,
        timeout=240,
    )


@pytest.mark.parametrize("module", COLLATOR_MODULES)
@pytest.mark.parametrize("case", list(CASES))
def test_masking_survives_python_code_run_between_rows(module: str, case: str) -> None:
    done = run_isolated(CASES[case], module)
    assert done.returncode == 0, f"{case}: exit {done.returncode}\n{done.stderr[-3000:]}"
    assert done.stdout.split()[0] in ("returned", "raised"), done.stdout
