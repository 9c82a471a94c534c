"""A training script's use of the assistant-only mode, checked by `make
typecheck` (mypy --strict against the package's stubs)."""

from __future__ import annotations

from typing import Any

from transformers import PreTrainedTokenizerBase

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.packing import PaddingFreeCollator, padding_free
from orvane_sdk.fast.train.token_cache import TokenCache, share_tokens
from orvane_sdk.fast.train.turns import AssistantOnlyCollator, assistant_only


def prepare(tokenizer: PreTrainedTokenizerBase, dataset_path: str, recipe_path: str) -> int:
    train, _, collator = trainfeed.load_dataset(dataset_path, tokenizer, recipe_path)
    every_turn: AssistantOnlyCollator = assistant_only(collator)
    _, _, collator_b = trainfeed2.load_dataset(dataset_path, tokenizer, recipe_path)
    last_turn = assistant_only(collator_b, last_turn_only=True)
    items: list[dict[str, Any]] = [train[0], train[1]]
    batch = every_turn(items)
    again = last_turn.torch_call([train[0]])
    packed: PaddingFreeCollator = padding_free(assistant_only(collator), model=None)
    cache: TokenCache = share_tokens(packed)
    flat = packed(items)
    del again, cache
    return len(batch["labels"]) + len(flat["input_ids"][0]) + len(every_turn.markers.opening)
