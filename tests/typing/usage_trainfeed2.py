"""A training script's use of trainfeed2, checked by `make typecheck` (mypy
--strict against the package's stubs)."""

from __future__ import annotations

from typing import Any

import torch
from transformers import PreTrainedTokenizerBase, ProcessorMixin

from orvane_sdk.fast.train import trainfeed2


def prepare(
    tokenizer: PreTrainedTokenizerBase, processor: ProcessorMixin | None, dataset_path: str, recipe_path: str
) -> tuple[int, int]:
    train, test, collator = trainfeed2.load_dataset(
        dataset_path, tokenizer, recipe_path, processor=processor, max_eval_samples=10, eval_mode=False
    )
    item: dict[str, Any] = train[0]
    batch = collator.torch_call([item, train[1]])
    messages, input_length = test.get_sample_by_index(0)
    encoded = trainfeed2.text_only_encoder(tokenizer, None, {"prompt": [item["prompt"]]})
    images = trainfeed2.multimodal_encoder(tokenizer, processor, {"prompt": [item["prompt"]], "images": [[]]})
    ids: list[int] = collator.response_token_ids
    start: torch.Tensor | None = collator.detect_response_template_start_idx(torch.tensor(ids))
    dataset = trainfeed2.OrvaneDataset([], tokenizer, lambda row: row, processor=processor, is_test=True)
    own = trainfeed2.OrvaneDataCollator(tokenizer, "<|assistant|>\n", processor=processor)
    rows: int = dataset.num_samples
    del batch, messages, encoded, images, start, own
    return len(train) + rows, input_length
