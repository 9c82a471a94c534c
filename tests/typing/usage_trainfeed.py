"""A training script's use of trainfeed, checked by `make typecheck` (mypy
--strict against the package's stubs)."""

from __future__ import annotations

from typing import Any

from transformers import PreTrainedTokenizerBase

from orvane_sdk.fast.train import trainfeed


def prepare(tokenizer: PreTrainedTokenizerBase, dataset_path: str, recipe_path: str) -> tuple[int, int]:
    train, test, collator = trainfeed.load_dataset(dataset_path, tokenizer, recipe_path, max_eval_samples=10)
    item: dict[str, Any] = train[0]
    batch = collator.torch_call([item, train[1]])
    messages, input_length = test.get_sample_by_index(0)
    encoder = trainfeed.get_encoder(None, tokenizer)
    encoded = encoder(tokenizer, None, {"prompt": [item["prompt"]]})
    kind: str = trainfeed.detect_processor_type(None)
    marked = train.add_image_placeholder(list(messages), None)
    same: list[dict[str, Any]] = train.format_messages_for_template(marked)
    ids: list[int] = collator.response_token_ids
    dataset = trainfeed.OrvaneDataset([], tokenizer, lambda row: row, is_test=True, max_eval_samples=None)
    own = trainfeed.OrvaneDataCollator(tokenizer, "<|assistant|>\n", processor=None)
    del batch, encoded, kind, same, ids, own
    return len(train) + len(dataset), input_length
