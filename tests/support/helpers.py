"""Shared test data and tools: a recipe preprocessor, small chat rows, fresh
interpreters, hostile objects and reference-count checks."""

import contextlib
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import subprocess

# The repository root: subprocesses import these helpers as tests.support.
ROOT = Path(__file__).resolve().parents[2]

PREPROCESSOR_CODE = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(x):
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in x["messages"]]
    return ModelChatInput(messages=messages, images=x.get("images"))
"""

TWO_ROW_CHATS = [
    {
        "messages": [
            {"role": "user", "content": "Hello"},
            {"role": "assistant", "content": "Hi there!"},
        ]
    },
    {
        "messages": [
            {"role": "user", "content": "How are you?"},
            {"role": "assistant", "content": "I'm doing well, thanks!"},
        ]
    },
]


def run_python(
    *argv: str,
    env: dict[str, str | None] | None = None,
    launcher: Sequence[str] = (),
    timeout: float = 240,
    this_package: bool = True,
    need: int = 0,
    ready: str | None = None,
) -> "subprocess.CompletedProcess[str]":
    """Run ``python *argv`` (or ``*launcher *argv``: another interpreter, or a
    launcher such as torchrun that starts interpreters itself) in a fresh
    process that imports these test modules and, with ``this_package``, the
    same ``orvane_sdk``; its output captured as text.

    It is stopped (TimeoutExpired) after ``timeout`` seconds without progress:
    no new output and next to no CPU time (tests.support.progress), however
    long it runs. With ``need`` (bytes) it starts under a claim of that much
    memory (tests.support.memory), given back once ``ready`` appears in its
    output, or at its end.

    The package's location is taken from the package this process imported, so
    a staged build (on PYTHONPATH) and an installed one both work. ``env`` adds
    variables to the environment; a value of None removes one. Torch threads
    default to two per child: parallel test workers share the machine.
    """
    import os
    import sys

    import orvane_sdk
    from tests.support import memory, progress

    site = str(Path(orvane_sdk.__file__).resolve().parent.parent)
    root = str(ROOT)
    inherited = os.environ.get("PYTHONPATH", "").split(os.pathsep) if this_package else []
    path = [site, root, *filter(None, inherited)] if this_package else [root]
    # Unbuffered: what it prints is progress as it happens.
    environment = {"OMP_NUM_THREADS": "2", **os.environ, "PYTHONPATH": os.pathsep.join(path), "PYTHONUNBUFFERED": "1"}
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    command = [*(launcher or [sys.executable]), *argv]
    with contextlib.ExitStack() as held:
        if need:
            held.enter_context(memory.claim(need, " ".join(command[1:3])))
        return progress.run(command, environment, timeout, ready, on_ready=held.close)


EXAMPLES = ROOT / "examples"
# What the demo prints once its training has taken its first step.
FIRST_STEP = "{'loss'"


def run_demo(args: list[str], launcher: Sequence[str] = (), timeout: float = 240, need: int = 0) -> str:
    """Run examples/demo.py as a user does, under a memory claim that ends with
    its first training step (``need``: by default what a tiny model's run
    needs); its output, once it succeeded."""
    from tests.support import memory

    done = run_python(
        str(EXAMPLES / "demo.py"), *args, launcher=launcher, timeout=timeout,
        need=need or memory.TINY_TRAINING, ready=FIRST_STEP,
    )  # fmt: skip
    # A negative status is a signal: -9 on a full machine is the kernel's OOM killer.
    failed = f"demo {args} failed ({done.returncode}):\n{done.stdout[-3000:]}\n{done.stderr[-5000:]}"
    assert done.returncode == 0, failed
    return done.stdout


# Substitute encoders. Both collators find their encoder by name at each call:
# trainfeed through its selector get_encoder, trainfeed2 directly. Rebinding
# every module name that ends in "_encoder" reaches both.


def as_encoder(make_batch: Callable[[Any], Any]) -> Callable[..., Any]:
    """An encoder ``(tokenizer, processor, values) -> make_batch(values)`` that
    also serves as the selector ``get_encoder(processor, tokenizer)``, which
    then chooses it."""

    def encoder(*args: Any, **kwargs: Any) -> Any:
        if len(args) == 2:
            return encoder
        return make_batch(args[2])

    return encoder


@contextlib.contextmanager
def substitute_encoders(module: ModuleType, make_batch: Callable[[Any], Any]) -> Iterator[None]:
    """Within the block, every encoder of ``module`` is ``as_encoder(make_batch)``."""
    substitute = as_encoder(make_batch)
    originals = {name: value for name, value in vars(module).items() if name.endswith("_encoder")}
    for name in originals:
        setattr(module, name, substitute)
    try:
        yield
    finally:
        for name, original in originals.items():
            setattr(module, name, original)


@contextlib.contextmanager
def encoders_returning(module: ModuleType, input_ids: Any, **extra: Any) -> Iterator[list[tuple[Any, dict]]]:
    """Within the block, every encoder of ``module`` returns a new batch
    ``{"input_ids": input_ids, **extra}``; yields the (values, batch) of each call."""
    calls: list[tuple[Any, dict]] = []

    def batch(values: Any) -> dict:
        calls.append((values, {"input_ids": input_ids, **extra}))
        return calls[-1][1]

    with substitute_encoders(module, batch):
        yield calls


# Hostile objects and reference counts, for the bad-input tests.


class Boom(Exception):
    """Raised by the hostile objects below."""


def raiser(*_: object, **__: object) -> object:
    raise Boom


def hostile(*methods: str, base: type = object, **attributes: object) -> object:
    """An instance of a fresh class whose listed methods raise Boom."""
    namespace: dict[str, object] = {name: raiser for name in methods}
    namespace.update(attributes)
    return type("Hostile", (base,), namespace)()


def type_name(value: object) -> str:
    """A test id that touches nothing of a hostile value but its type."""
    return type(value).__name__


class Length:
    """An object whose __len__ returns the given value, whatever it is."""

    def __init__(self, value: object) -> None:
        self.value = value

    def __len__(self) -> object:
        return self.value


def refcount_changes(
    run: Callable[[], object], *objects: object, repeat: int = 1000, warm_up: int = 3
) -> list[tuple[int, int, int]]:
    """(index, before, after) for each of ``objects`` whose reference count
    changed over ``repeat`` calls of ``run`` (after ``warm_up`` calls)."""
    import gc
    import sys

    for _ in range(warm_up):
        run()
    gc.collect()
    before = [sys.getrefcount(obj) for obj in objects]
    for _ in range(repeat):
        run()
    gc.collect()
    after = [sys.getrefcount(obj) for obj in objects]
    return [(i, b, a) for i, (b, a) in enumerate(zip(before, after, strict=True)) if b != a]
