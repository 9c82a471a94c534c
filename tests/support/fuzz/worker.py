"""One batch of fuzzed calls in this process.

    python -m tests.support.fuzz.worker --seed S --start A --count N --progress FILE
    python -m tests.support.fuzz.worker --seed S --replay I        (prints call I, then makes it)

Call i is built from its own generator, seeded by (seed, i), so it can be made
again alone in a fresh process. Before each call the index is written to the
progress file, so that the watching process knows which call a crash was in.
A Python exception is an expected outcome; only the process dying is a fault.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import mmap
import os
import random
import socket
import struct
import sys
import time
import warnings
from collections import Counter
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"
os.environ["HF_DATASETS_OFFLINE"] = "1"
os.environ["HF_DATASETS_DISABLE_PROGRESS_BARS"] = "1"
os.environ.setdefault("VLLM_LOGGING_LEVEL", "ERROR")

from tests.support.fuzz import discover, hostile  # noqa: E402
from tests.support.fuzz.hostile import describe  # noqa: E402

DELETE = object()

# How often each callable is picked: the collators and item access do the most work.
WEIGHTS = {"torch_call": 6, "__getitem__": 3, "get_sample_by_index": 3, "detect_response_template_start_idx": 3}


def block_network() -> None:
    def refuse(*args: Any, **kwargs: Any) -> Any:
        raise OSError("the fuzzer allows no network access")

    socket.socket.connect = refuse  # type: ignore[method-assign]
    socket.socket.connect_ex = refuse  # type: ignore[method-assign]
    socket.create_connection = refuse
    socket.getaddrinfo = refuse


class Recorder:
    """Takes the place of the engine's registries: counts, keeps nothing."""

    __fuzz__ = "Recorder"

    def __init__(self) -> None:
        self.calls = 0

    def register_model(self, *args: Any, **kwargs: Any) -> None:
        self.calls += 1

    def register_processor(self, *args: Any, **kwargs: Any) -> Any:
        self.calls += 1
        return lambda cls: cls


@dataclass
class Case:
    target: discover.Target
    args: list[Any]
    kwargs: dict[str, Any]
    bound: bool  # called through the instance rather than the class
    rebind: list[tuple[ModuleType, str, Any]] = field(default_factory=list)
    function_mode: bool = False

    def describe(self) -> str:
        lines = [f"call {self.target.module}.{self.target.qualname}" + (" (bound)" if self.bound else "")]
        for n, value in enumerate(self.args):
            lines.append(f"  arg {n}: {describe(value)}")
            if n == 0 and self.target.is_method and isinstance(value, self.target.owner):
                state = {k: describe(v) for k, v in vars(value).items()}
                lines.append(f"    instance state: {state}")
        for name, value in self.kwargs.items():
            lines.append(f"  kwarg {describe(name)}: {describe(value)}")
        for module, name, value in self.rebind:
            shown = "deleted" if value is DELETE else describe(value)
            lines.append(f"  {module.__name__}.{name} rebound to {shown}")
        if self.function_mode:
            lines.append("  inside a torch function mode that answers data_ptr() with 16")
        return "\n".join(lines)


class Fuzzer:
    def __init__(self) -> None:
        from tests.support.fuzz import world as world_module

        self.w = world_module
        self.world = world_module.World()
        self.modules = [discover.load(name) for name in [*discover.extension_modules(), *discover.DRIVERS]]
        self.targets = [target for module in self.modules for target in discover.targets(module)]
        self.weights = [WEIGHTS.get(target.qualname.rpartition(".")[2], 1) for target in self.targets]
        self.originals = {module: dict(vars(module)) for module in self.modules}
        for module in self.modules:
            # The engine's registries are never touched: register_loragraft records instead.
            for name in ("ModelRegistry", "MULTIMODAL_REGISTRY"):
                if name in vars(module):
                    setattr(module, name, Recorder())
        self.snapshots = {module: dict(vars(module)) for module in self.modules}
        self.outcomes: Counter[str] = Counter()

    # --- building a call ---

    def instance(self, rng: random.Random, owner: type) -> Any:
        """An instance of `owner`: built from plausible arguments, else uninitialised."""
        init = vars(owner).get("__init__")
        obj: Any = None
        if init is not None and rng.random() < 0.85:
            params = discover._params(init)[1:]
            args = [self.w.argument(rng, self.world, name) for name in params]
            if rng.random() < 0.6:  # mostly sane parts, so the method gets far
                args = [self.sane(rng, name) for name in params]
            try:
                obj = owner(*args)
            except Exception:
                obj = None
        if obj is None:
            try:
                obj = owner.__new__(owner)
            except Exception:
                return hostile.generic(rng, self.world.ids)
        if rng.random() < 0.35:
            names = list(vars(obj)) + ["response_token_ids", "ignore_index", "response_template", "eval_mode"]
            names.append("token_cache")
            for _ in range(rng.randint(1, 2)):
                name = rng.choice(names)
                value = (
                    self.w.ids(rng, self.world)
                    if name == "response_token_ids"
                    else self.w.argument(rng, self.world, name)
                )
                if name == "ignore_index":
                    value = rng.choice((-100, 0, 2**40, -(2**70), 2**31, "x", None, 1.5, True, torch_scalar()))
                if name == "token_cache":  # the shared token cache, none, or anything at all
                    value = rng.choice((self.world.token_cache, self.world.gone_cache, None, value))
                with contextlib.suppress(Exception):
                    setattr(obj, name, value)
        return obj

    def sane(self, rng: random.Random, name: str) -> Any:
        world = self.world
        sane = {
            "tokenizer": lambda: rng.choice((world.text_tokenizer, world.chatml_tokenizer)),
            "response_template": lambda: world.template,
            "processor": lambda: rng.choice((None, None, world.qwen_processor, world.llava_processor)),
            "data": lambda: list(world.image_rows if rng.random() < 0.3 else world.rows),
            "preprocessor": lambda: world.preprocess,
            "is_test": lambda: rng.random() < 0.5,
            "max_eval_samples": lambda: rng.choice((1000, 1, None)),
            "eval_mode": lambda: rng.random() < 0.3,
            "collator": lambda: self.w.collator(rng, world),
        }
        made = sane.get(name)
        return made() if made else self.w.argument(rng, self.world, name)

    def case(self, seed: int, index: int) -> tuple[Case, random.Random]:
        rng = random.Random(f"{seed}:{index}")
        target = rng.choices(self.targets, self.weights)[0]
        params = list(target.params)
        args: list[Any] = []
        if target.is_method:
            assert target.owner is not None
            first = rng.random()
            if first < 0.8:
                args.append(self.instance(rng, target.owner))
            elif first < 0.9:
                other = rng.choice([t.owner for t in self.targets if t.owner is not None])
                args.append(self.instance(rng, other))
            else:
                args.append(hostile.generic(rng, self.world.ids))
            params = params[1:]
        args += [self.w.argument(rng, self.world, name) for name in params]
        kwargs: dict[str, Any] = {}
        if rng.random() < 0.12:
            args, kwargs = self.misbind(rng, target, args)
        bound = target.is_method and rng.random() < 0.5 and bool(args) and isinstance(args[0], target.owner)
        made = Case(target, args, kwargs, bound)
        module = sys.modules[target.module]
        names = [name for name in vars(module) if not name.startswith("__")]
        if target.qualname.endswith("torch_call") and rng.random() < 0.6:
            for name in names:
                if name.endswith("_encoder"):
                    made.rebind.append((module, name, self.w.substitute_encoder(rng, self.world)))
        if target.qualname.endswith("torch_call") and "torch" in names and rng.random() < 0.08:
            made.rebind.append((module, "torch", self.w.fake_torch(rng, self.world)))
        if rng.random() < 0.25:
            for _ in range(rng.randint(1, 2)):
                name = rng.choice(names)
                value = DELETE if rng.random() < 0.15 else self.w.namespace_value(rng, self.world, name)
                made.rebind.append((module, name, value))
        made.function_mode = rng.random() < 0.03
        return made, rng

    def misbind(self, rng: random.Random, target: discover.Target, args: list[Any]) -> tuple[list[Any], dict]:
        """Arguments the binding must refuse or accept as CPython would."""
        names = list(target.params)
        kind = rng.randrange(6)
        kwargs: dict[str, Any] = {}
        if kind == 0:
            args = args + [hostile.generic(rng, [])] * rng.randint(1, 9)
        elif kind == 1 and args:
            args = args[: rng.randrange(len(args))]
        elif kind == 2 and names:
            split = rng.randrange(len(args) + 1)
            kwargs = {name: value for name, value in zip(names[split:], args[split:], strict=False)}
            args = args[:split]
        elif kind == 3:
            kwargs = {rng.choice(("x", "Self", "tokenizer_", "", "\udc80", hostile.StrSub("tokenizer"))): 1}
        elif kind == 4 and names and args:
            kwargs = {names[0]: args[0]}
        else:
            keys = [hostile.StrSub(name) if rng.random() < 0.5 else "".join(list(name)) for name in names]
            kwargs = dict(zip(keys, args, strict=False))
            args = []
        return args, kwargs

    # --- making it ---

    def run(self, made: Case, rng: random.Random) -> str:
        target = made.target
        if made.bound:
            function: Any = getattr(made.args[0], target.qualname.rpartition(".")[2])
            args = made.args[1:]
        else:
            function, args = target.function, made.args
        with warnings.catch_warnings():
            self.w.quiet_warnings(rng, self.world)
            try:
                for module, name, value in made.rebind:
                    if value is DELETE:
                        vars(module).pop(name, None)
                    else:
                        vars(module)[name] = value
                mode = hostile.FunctionModeLiar() if made.function_mode else contextlib.nullcontext()
                with mode, self.world.inside():
                    function(*args, **made.kwargs)
                return "returned"
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as error:  # noqa: BLE001 - any Python exception is a fine outcome
                return type(error).__name__
            finally:
                self.restore()
                self.world.current_batch = self.world.fake_torch = None

    def restore(self, snapshots: dict[ModuleType, dict[str, Any]] | None = None) -> None:
        """Puts the namespaces back as they were, in their order (tests read it)."""
        for module, snapshot in (snapshots or self.snapshots).items():
            namespace = vars(module)
            if list(namespace) == list(snapshot) and all(namespace[k] is v for k, v in snapshot.items()):
                continue
            namespace.clear()
            namespace.update(snapshot)

    def close(self) -> None:
        """Gives the modules back their own registries, for a fuzzer run inside a test session."""
        self.restore(self.originals)


def torch_scalar() -> Any:
    import torch

    return torch.tensor(-100)


def quiet() -> Any:
    """Sends Python-level output to nowhere; sanitizer reports still reach fd 2."""
    real_stdout = sys.stdout
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115
    sys.stderr = open(os.devnull, "w")  # noqa: SIM115
    return real_stdout


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--progress")
    parser.add_argument("--replay", type=int)
    options = parser.parse_args()

    block_network()
    fuzzer = Fuzzer()
    logging.disable(logging.CRITICAL)
    if options.replay is not None:
        made, rng = fuzzer.case(options.seed, options.replay)
        print(f"seed {options.seed} call {options.replay}:\n{made.describe()}", flush=True)
        real_stdout = quiet()
        outcome = fuzzer.run(made, rng)
        print(f"outcome: {outcome}", file=real_stdout, flush=True)
        return

    progress = None
    if options.progress:
        with open(options.progress, "wb") as file:
            file.write(b"\xff" * 8)
        handle = open(options.progress, "r+b")  # noqa: SIM115
        progress = mmap.mmap(handle.fileno(), 8)
    real_stdout = quiet()
    started = time.monotonic()
    for index in range(options.start, options.start + options.count):
        if progress is not None:
            progress[:8] = struct.pack("<q", index)
        made, rng = fuzzer.case(options.seed, index)
        fuzzer.outcomes[fuzzer.run(made, rng)] += 1
    summary = {
        "calls": options.count,
        "seconds": round(time.monotonic() - started, 2),
        "outcomes": dict(fuzzer.outcomes.most_common()),
        "targets": sorted({f"{t.module}.{t.qualname}" for t in fuzzer.targets}),
    }
    print(json.dumps(summary), file=real_stdout, flush=True)


if __name__ == "__main__":
    main()
