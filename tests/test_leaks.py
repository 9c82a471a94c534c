"""Reference and memory leaks of every discovered callable.

Reference counts: each callable is called a thousand times on inputs that the
fuzzer's generators make (some that succeed, some that raise), with the
generator's state reset before each call so that every call takes the same
path; the counts of the arguments, of what they hold and of what the first
result holds must not move. Memory: many item fetch + collate cycles of each
training-data module, in an interpreter of their own, keep the resident set
within 1 MB. The cycle count is
ORVANE_LEAK_CYCLES (default 20,000; `make leaks` runs 100,000).
"""

from __future__ import annotations

import gc
import json
import os
import sys
import time
import warnings
from collections.abc import Iterator
from typing import Any

import pytest

from tests.support.fuzz import discover
from tests.support.fuzz.worker import Fuzzer
from tests.support.helpers import refcount_changes, run_python

CALLS = 1000
WARM_UP = 20
CYCLES = int(os.environ.get("ORVANE_LEAK_CYCLES", "20000"))
# Calls tried per callable when looking for inputs, and inputs kept per outcome.
SEARCH, KEEP = 400, 2
SLOW_CALL = 0.02  # seconds; slower inputs are passed over for faster ones


@pytest.fixture(scope="module")
def fuzzer() -> Iterator[Fuzzer]:
    made = Fuzzer()
    gc.collect()
    gc.freeze()  # the libraries' objects stay out of the collections, which stay quick
    yield made
    made.close()
    gc.unfreeze()


def watched(value: Any, depth: int = 0) -> Iterator[Any]:
    """`value` and what it holds directly, skipping immortal objects."""
    if sys.getrefcount(value) < 1 << 30:
        yield value
    if depth > 0:
        return
    if type(value) in (list, tuple):
        for item in value:
            yield from watched(item, depth + 1)
    elif type(value) is dict:
        for key, item in value.items():
            yield from watched(key, depth + 1)
            yield from watched(item, depth + 1)
    elif str(vars(type(value)).get("__module__", "")).startswith("orvane_sdk") and "__dict__" in dir(value):
        for item in object.__getattribute__(value, "__dict__").values():
            yield from watched(item, depth + 1)


def is_item_list(value: Any) -> bool:
    return type(value) is list and bool(value) and all(type(item) is dict for item in value)


def refresh(made: Any, originals: list[Any]) -> None:
    """Gives the call new copies of its lists of dicts (the collators' items lose
    "idx", message lists gain markers), so that every call takes the same path."""
    made.args = [[dict(item) for item in arg] if is_item_list(arg) else arg for arg in originals]


@pytest.fixture(scope="module")
def catalog(fuzzer: Fuzzer) -> dict[str, list[int]]:
    """Call indices of the fuzzer's inputs, by the callable they call."""
    found: dict[str, list[int]] = {}
    for index in range(SEARCH * len(fuzzer.targets)):
        made, _ = fuzzer.case(0, index)
        found.setdefault(f"{made.target.module}.{made.target.qualname}", []).append(index)
    return found


def inputs_for(fuzzer: Fuzzer, catalog: dict[str, list[int]], target: discover.Target) -> list[tuple[int, str]]:
    """Inputs for `target` whose outcome repeats: KEEP that return and KEEP that raise."""
    found: dict[bool, list[tuple[int, str]]] = {True: [], False: []}
    for index in catalog.get(f"{target.module}.{target.qualname}", []):
        if all(len(kept) >= KEEP for kept in found.values()):
            break
        made, rng = fuzzer.case(0, index)
        state, originals = rng.getstate(), list(made.args)
        started = time.monotonic()
        outcomes = set()
        for _ in range(3):
            rng.setstate(state)
            refresh(made, originals)
            outcomes.add(fuzzer.run(made, rng))
        if len(outcomes) != 1 or time.monotonic() - started > 3 * SLOW_CALL:
            continue
        outcome = outcomes.pop()
        kept = found[outcome == "returned"]
        if len(kept) < KEEP:
            kept.append((index, outcome))
    return found[True] + found[False]


def modules() -> list[Any]:
    return [discover.load(name) for name in discover.extension_modules()]


TARGETS = [target for module in modules() for target in discover.targets(module)]


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: f"{t.module.rpartition('.')[2]}.{t.qualname}")
def test_reference_counts_hold_over_a_thousand_calls(
    fuzzer: Fuzzer, catalog: dict[str, list[int]], target: discover.Target
) -> None:
    chosen = inputs_for(fuzzer, catalog, target)
    assert chosen, f"no repeatable input found for {target.qualname}"
    for seed, outcome in chosen:
        made, rng = fuzzer.case(0, seed)
        state, originals = rng.getstate(), list(made.args)

        def once() -> Any:
            rng.setstate(state)
            refresh(made, originals)
            return fuzzer.run(made, rng)

        result_holder: list[Any] = []
        function = made.target.function
        if outcome == "returned" and not made.rebind and not made.function_mode and not made.bound:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                rng.setstate(state)
                refresh(made, originals)
                try:
                    with fuzzer.world.inside():
                        result_holder.append(function(*made.args, **made.kwargs))
                except Exception:
                    pass
        held = [value for arg in originals if is_item_list(arg) for item in arg for value in item.values()]
        # The module's own names too: every call looks some of them up.
        namespace = [value for name, value in vars(sys.modules[target.module]).items() if not name.startswith("__")]
        values = [*originals, *held, *made.kwargs.values(), *result_holder, *namespace]
        objects = [obj for value in values for obj in watched(value)]
        changes = refcount_changes(once, *objects, repeat=CALLS, warm_up=WARM_UP)
        moved = [(fuzzer_describe(objects[i]), b, a) for i, b, a in changes]
        assert not moved, f"{target.qualname}, input {seed} ({outcome}): counts moved {moved}\n{made.describe()}"


def fuzzer_describe(value: Any) -> str:
    from tests.support.fuzz.hostile import describe

    return describe(value)


COLLATING = [
    module for module in modules() if hasattr(module, "OrvaneDataset") and hasattr(module, "OrvaneDataCollator")
]


# Run in an interpreter of its own: the measured process then does nothing but
# the cycles (a test worker also holds the runner's traffic and other tests' state).
RESIDENT_MEMORY = """
import gc, importlib, json, sys, tempfile, warnings
from pathlib import Path
from tests.support import offline
import psutil
from tests.support.helpers import TWO_ROW_CHATS
from orvane_sdk.dto.model import Message, ModelChatInput, Role

module, cycles_measured, tokens = importlib.import_module(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
tokenizer_file = Path(tempfile.mkdtemp()) / "tokenizer.json"
offline.train_tokenizer().save(str(tokenizer_file))
tokenizer = offline.text_tokenizer(tokenizer_file)

def preprocess(row):
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in row["messages"]]
    return ModelChatInput(messages=messages, images=None)

dataset = module.OrvaneDataset(TWO_ROW_CHATS, tokenizer, preprocess)
collator = module.OrvaneDataCollator(tokenizer, "<|assistant|>\\n")
if tokens == "wrapped":  # every option of the collate step: turns, the cache and no padding
    from orvane_sdk.fast.train.packing import padding_free
    from orvane_sdk.fast.train.turns import assistant_only

    collator = padding_free(assistant_only(collator))
if tokens != "encoded":
    import os, resource, signal
    from orvane_sdk.fast.train.token_cache import share_tokens
    from orvane_sdk.fast.train.tokens.cache import HEADER_BYTES

    cache = share_tokens(collator)
    if tokens == "cache-removed":  # left for good at the first batch
        os.unlink(cache.path)
    elif tokens == "cache-full":  # every store fails: stopped at the first
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (HEADER_BYTES + 16, resource.RLIM_INFINITY))
process = psutil.Process()

def cycles(count):
    for i in range(count):
        batch = collator.torch_call([dataset[i % 2], dataset[(i + 1) % 2]])
        assert "labels" in batch

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    cycles(max(2000, cycles_measured // 10))
    # Two windows of the same cycles: a leak grows both, the allocator's occasional new arena one.
    grown = []
    for _ in range(2):
        gc.collect()
        before = process.memory_info().rss
        cycles(cycles_measured)
        gc.collect()
        grown.append(process.memory_info().rss - before)
    print(json.dumps(min(grown)))
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's quarantine keeps freed memory resident; `make leaks` measures without it",
)
@pytest.mark.parametrize("tokens", ["encoded", "cache", "cache-removed", "cache-full", "wrapped"])
@pytest.mark.parametrize("module", COLLATING, ids=lambda m: m.__name__.rpartition(".")[2])
def test_resident_memory_steady_over_fetch_and_collate_cycles(module: Any, tokens: str) -> None:
    # The tokenizer's batch encoding on one thread: its hand-off to a thread pool is most of a cycle's
    # time (and more than one core's work), and the cycles measure the collate step's memory.
    serial = {"TOKENIZERS_PARALLELISM": "false"}
    done = run_python("-c", RESIDENT_MEMORY, module.__name__, str(CYCLES), tokens, env=serial, timeout=1800)
    assert done.returncode == 0, done.stderr[-3000:]
    grown = json.loads(done.stdout.strip().splitlines()[-1])
    assert grown < 1 << 20, f"resident memory grew by {grown / 1024:.0f} KiB over {CYCLES} cycles"
