"""The one collate step's options: the opt-in wrappers compose in any order, the token cache serves
every wrapper, and a batch is built by one call into the compiled step, never by a second pass."""

from __future__ import annotations

import pickle
import random
import sys
import warnings
from typing import Any

import pytest
import torch

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.collate.options import CollateOptions, options_of
from orvane_sdk.fast.train.packing import padding_free
from orvane_sdk.fast.train.token_cache import share_tokens
from orvane_sdk.fast.train.turns import assistant_only
from tests.support import offline

MODULES = [trainfeed, trainfeed2]
SENTENCES = offline.TRAINING_SENTENCES[:20]


def module_id(module: Any) -> str:
    return str(module.__name__.rsplit(".", 1)[1])


def chats(seed: int, count: int) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        messages: list[dict[str, str]] = []
        for _ in range(rng.randint(1, 4)):
            messages += [
                {"role": "user", "content": rng.choice(SENTENCES)},
                {"role": "assistant", "content": rng.choice(SENTENCES)},
            ]
        rows.append({"messages": messages})
    return rows


@pytest.fixture(scope="module")
def loaded(make_dataset_dir: Any, make_recipe: Any, chatml_tokenizer: Any) -> dict[Any, Any]:
    rows = chats(3, 12)
    data, recipe = make_dataset_dir(rows, rows[:4]), make_recipe()
    return {module: module.load_dataset(str(data), chatml_tokenizer, str(recipe)) for module in MODULES}


def batch_of(collator: Any, train: Any, count: int) -> dict[str, list[Any]]:
    """The batch of the first `count` items, fetched afresh (the step takes "idx" out of them)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        batch = collator([train[i] for i in range(count)])
    return {key: value.tolist() if isinstance(value, torch.Tensor) else value for key, value in batch.items()}


def cached(collator: Any) -> Any:
    """`collator` once share_tokens gave it a cache."""
    share_tokens(collator)
    return collator


# Each chain of wrappers over a fresh collator, and the chain it must equal without the cache.
CHAINS = {
    "cache over assistant_only": (lambda c: cached(assistant_only(c)), lambda c: assistant_only(c)),
    "assistant_only over a cached collator": (lambda c: assistant_only(cached(c)), lambda c: assistant_only(c)),
    "cache over padding_free(assistant_only)": (
        lambda c: cached(padding_free(assistant_only(c, last_turn_only=True))),
        lambda c: padding_free(assistant_only(c, last_turn_only=True)),
    ),
    "assistant_only over padding_free": (
        lambda c: assistant_only(padding_free(cached(c))),
        lambda c: padding_free(assistant_only(c)),
    ),
}


@pytest.mark.parametrize("module", MODULES, ids=module_id)
@pytest.mark.parametrize("chain", list(CHAINS))
def test_wrappers_compose_in_any_order_and_the_cache_serves_them(loaded, module, chain):
    train, _, collator = loaded[module]
    build, reference = CHAINS[chain]
    made = build(module.OrvaneDataCollator(collator.tokenizer, collator.response_template))
    want = batch_of(reference(module.OrvaneDataCollator(collator.tokenizer, collator.response_template)), train, 6)
    cache = options_of(made).token_cache
    for _ in range(2):  # the second epoch is served from the cache
        assert batch_of(made, train, 6) == want
    assert cache._index, "nothing was ever stored"


@pytest.mark.parametrize("module", MODULES, ids=module_id)
def test_a_wrapper_sees_later_changes_to_the_collator_and_pickles(loaded, module):
    train, _, collator = loaded[module]
    fresh = module.OrvaneDataCollator(collator.tokenizer, collator.response_template)
    wrapped = padding_free(assistant_only(fresh))
    cache = share_tokens(fresh)  # after wrapping: the wrappers read the chain at each batch
    assert options_of(wrapped) == CollateOptions(
        masking="turns", markers=wrapped.markers, tokens="cache", token_cache=cache, layout="padding_free"
    )
    assert repr(wrapped) == f"padding_free(assistant_only({fresh!r}, last_turn_only=False))"
    again = pickle.loads(pickle.dumps(wrapped))
    assert batch_of(again, train, 4) == batch_of(wrapped, train, 4)
    assert options_of(again).token_cache.path == cache.path


@pytest.mark.parametrize(
    "make",
    [
        lambda: assistant_only(object()),
        lambda: share_tokens(object()),
        lambda: padding_free(type("Mine", (trainfeed.OrvaneDataCollator,), {"torch_call": lambda s, e: e})),
    ],
)
def test_objects_no_collate_step_serves_are_refused(make):
    with pytest.raises((TypeError, AttributeError)):
        make()


def test_a_subclass_overriding_torch_call_is_refused(chatml_tokenizer):
    class Mine(trainfeed2.OrvaneDataCollator):
        def torch_call(self, examples: list[Any]) -> Any:
            return super().torch_call(examples)

    with pytest.raises(TypeError, match="expected a collator of trainfeed or trainfeed2"):
        padding_free(Mine(chatml_tokenizer, "<|im_start|>assistant\n"))


@pytest.mark.parametrize("module", MODULES, ids=module_id)
def test_bad_options_raise_before_the_batch_is_built(loaded, module):
    train, _, collator = loaded[module]
    fresh = module.OrvaneDataCollator(collator.tokenizer, collator.response_template)
    fresh.collate_options = type("Options", (), {"masking": "sideways", "tokens": "fast", "layout": "padded"})()
    with pytest.raises(ValueError, match="masking"):
        fresh([train[0]])
    with pytest.raises(ValueError, match="layout"):
        CollateOptions(layout="sideways")


@pytest.mark.parametrize("module", MODULES, ids=module_id)
def test_one_call_into_the_compiled_step_per_batch(loaded, module):
    """Under every wrapper, the Python frames a batch runs are the wrappers' option reading, the
    token source's, one torch_call of the module, and the step's one call locating the turns in the
    prompts: no label pass after the step."""
    train, _, collator = loaded[module]
    fresh = module.OrvaneDataCollator(collator.tokenizer, collator.response_template)
    wrapped = padding_free(assistant_only(fresh))
    share_tokens(wrapped)
    batch_of(wrapped, train, 4)
    called: list[str] = []

    def profile(frame: Any, event: str, arg: Any) -> None:
        if event == "call":
            called.append(f"{'/'.join(frame.f_code.co_filename.rsplit('/', 2)[-2:])}:{frame.f_code.co_name}")

    sys.setprofile(profile)
    try:
        wrapped([train[i] for i in range(4)])
    finally:
        sys.setprofile(None)
    ours = [name for name in called if name.startswith(("collate/", "turns/", "packing/"))]
    assert ours.count("collate/wrapper.py:torch_call") == 1
    assert ours.count("turns/_locate.py:locate") == 1
    assert not any("mask" in name for name in called)
