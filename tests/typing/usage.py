"""A training script's use of the compiled modules, checked by `make typecheck`
(mypy --strict against the package's stubs)."""

from __future__ import annotations

from typing import Any

import loragraft
from orvane_sdk.fast.models.phiV3_5.loragraft import Phi3VForCausalLMLora
from orvane_sdk.fast.train import trainfeed


def prepare(tokenizer: Any, dataset_path: str, recipe_path: str) -> tuple[int, int]:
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


def register() -> None:
    loragraft.register_loragraft()
    padding: list[str] = Phi3VForCausalLMLora.embedding_padding_modules
    modules: dict[str, str] = Phi3VForCausalLMLora.embedding_modules
    del padding, modules


def self_check(tokenizer: Any, folder: str) -> bool:
    from orvane_sdk.dto.model import ModelChatInput
    from orvane_sdk.fast.train import feedprobe, trainfeed2

    results: list[feedprobe.CheckResult] = feedprobe.run_checks(tokenizer, module=trainfeed2, folder=folder)
    record: ModelChatInput = feedprobe.dummy_preprocessor(feedprobe.sample_rows(images=True)[0])
    written: list[str] = [feedprobe.write_dataset(folder), feedprobe.write_recipe(folder)]
    del record, written
    return all(result.passed for result in results) and feedprobe.check_eval_indices(tokenizer).passed
