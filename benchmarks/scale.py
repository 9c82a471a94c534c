"""Time to first batch and steady tokens/s, ours against the peer's route.

Both routes read the same saved split of realistic chats, in the same shuffled
order, in batches of 32, with the realistic vocabulary.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from benchmarks import routes
from benchmarks.spread import Spread, interleaved, timed
from orvane_sdk.fast.train.token_cache import share_tokens

WARMUP = 2  # batches per worker before the clock starts: the workers are up and the queue is full
MEASURED = 40  # batches timed


@dataclass
class Setup:
    module: str
    tokenizer: Any
    recipe: Path
    peer: routes.Peer


def first_batch(setup: Setup, path: Path, rounds: int, procs: list[int]) -> dict[str, Any]:
    """load_dataset and one batch, against the peer's preparation and one batch with each `num_proc`.

    The peer's cache files are removed before each of its rounds, so that every
    round prepares the split from scratch; their size is reported. The last
    round's files stay for the steady and memory measurements.
    """
    cache_bytes: list[int] = []

    def ours() -> None:
        train, collator = routes.ours(setup.module, path, setup.tokenizer, setup.recipe)
        next(iter(routes.our_loader(train, collator, 0, lean=False)))

    def peer(num_proc: int) -> Callable[[], float]:
        def run() -> None:
            next(iter(setup.peer.loader(setup.peer.prepare(path, num_proc), 0)))

        def measure() -> float:
            routes.remove_cache_files(path)
            seconds = timed(run)()
            cache_bytes.append(routes.cache_bytes(path))
            return seconds

        return measure

    # A single process takes minutes: one round, first, so that the last cache files are those of the others.
    results = interleaved(1, {f"peer num_proc={n}": peer(n) for n in procs if n == 1})
    results |= interleaved(rounds, {"ours": timed(ours)} | {f"peer num_proc={n}": peer(n) for n in procs if n > 1})
    return {"seconds": results, "peer_cache_bytes": max(cache_bytes, default=0)}


@contextlib.contextmanager
def quiet_fork() -> Iterator[None]:
    """Workers forked inside get parallel tokenization disabled, as they would anyway
    once the main process has tokenized, without the tokenizers library's warning."""
    before = os.environ.get("TOKENIZERS_PARALLELISM")
    os.environ["TOKENIZERS_PARALLELISM"] = "false"
    try:
        yield
    finally:
        if before is None:
            del os.environ["TOKENIZERS_PARALLELISM"]
        else:
            os.environ["TOKENIZERS_PARALLELISM"] = before


def tokens_per_second(make_loader: Callable[[], Any], workers: int) -> Callable[[], float]:
    """Real (unpadded) tokens per second over MEASURED batches, after the warm-up."""

    def measure() -> float:
        loader = make_loader()
        if workers:
            with quiet_fork():
                batches = iter(loader)
        else:
            batches = iter(loader)
        for _ in range(WARMUP * max(1, workers)):
            next(batches)
        masks = []
        start = time.perf_counter()
        for _ in range(MEASURED):
            masks.append(next(batches)["attention_mask"])
        elapsed = time.perf_counter() - start
        del batches  # stops the workers
        return sum(int(mask.sum()) for mask in masks) / elapsed

    return measure


def steady(
    setup: Setup, path: Path, rounds: int, workers: list[int], only: tuple[str, ...] | None = None
) -> dict[str, Spread]:
    """Ours as the tokenizer call alone made it, with the fast path, and with the token cache in its first
    epoch and from its second on (every one behind WorkerCollator), against the peer's pre-tokenized rows;
    with ``only``, the routes so named ("ours, fast path", "peer", ...)."""
    train, collator = routes.ours(setup.module, path, setup.tokenizer, setup.recipe)
    _, cached = routes.ours(setup.module, path, setup.tokenizer, setup.recipe)
    _, filling = routes.ours(setup.module, path, setup.tokenizer, setup.recipe)
    share_tokens(cached)

    def first_epoch_loader(n: int) -> Any:  # a new, empty cache each time
        share_tokens(filling)
        return routes.our_loader(train, filling, n, True)

    # The first epoch of the measured batches: every measurement takes them in the same order.
    batches = iter(routes.our_loader(train, cached, 0, True))
    for _ in range(WARMUP * max(workers, default=1) + MEASURED):
        next(batches)
    # The split of the last first-batch round. (The tokenizer's state is part of the
    # peer's cache key, and collating changes it, so a new preparation would start over.)
    prepared = setup.peer.prepared if setup.peer.prepared is not None else setup.peer.prepare(path, 8)
    measured: dict[str, Callable[[], float]] = {}
    for n in workers:
        ours = tokens_per_second(lambda n=n: routes.our_loader(train, collator, n, True), n)
        measured[f"ours, the call alone, {n} workers"] = with_the_call(setup.module, ours)
        measured[f"ours, fast path, {n} workers"] = ours
        measured[f"ours, token cache epoch 1, {n} workers"] = tokens_per_second(lambda n=n: first_epoch_loader(n), n)
        measured[f"ours, token cache epoch 2, {n} workers"] = tokens_per_second(
            lambda n=n: routes.our_loader(train, cached, n, True), n
        )
        measured[f"peer, {n} workers"] = tokens_per_second(lambda n=n: setup.peer.loader(prepared, n), n)
    if only is not None:
        measured = {name: measure for name, measure in measured.items() if name.rpartition(", ")[0] in only}
    return interleaved(rounds, measured)


def the_call(tokenizer: Any, processor: Any, values: Any) -> Any:
    """The text encoder's tokenizer call, with nothing in front of it."""
    prompts = values["prompt"]
    return tokenizer(prompts, return_tensors="pt", max_length=tokenizer.model_max_length, truncation=True, padding=True)


def with_the_call(module_name: str, measure: Callable[[], float]) -> Callable[[], float]:
    """`measure` with the module's text encoder rebound to `the_call` (forked workers inherit it)."""
    module = importlib.import_module(f"orvane_sdk.fast.train.{module_name}")
    name = "default_encoder" if hasattr(module, "default_encoder") else "text_only_encoder"

    def measured() -> float:
        original = getattr(module, name)
        setattr(module, name, the_call)
        try:
            return measure()
        finally:
            setattr(module, name, original)

    return measured


def first_epoch(setup: Setup, path: Path, workers: int, num_proc: int) -> dict[str, float]:
    """Seconds from the saved split to the end of one shuffled epoch: load_dataset with a new token
    cache (and without one), against the peer's preparation with `num_proc` processes and its epoch."""

    def epoch(loader: Any) -> None:
        with quiet_fork():
            for _ in loader:
                pass

    def ours(cache: bool) -> Callable[[], None]:
        def run() -> None:
            train, collator = routes.ours(setup.module, path, setup.tokenizer, setup.recipe)
            if cache:
                share_tokens(collator)
            epoch(routes.our_loader(train, collator, workers, True))

        return run

    def peer() -> None:
        routes.remove_cache_files(path)
        epoch(setup.peer.loader(setup.peer.prepare(path, num_proc), workers))

    kept = setup.peer.prepared  # the split the memory measurement reads next
    seconds = {
        "ours, token cache": timed(ours(True))(),
        "ours, fast path": timed(ours(False))(),
        f"peer num_proc={num_proc}": timed(peer)(),
    }
    setup.peer.prepared = kept
    return seconds
