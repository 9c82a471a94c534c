"""A training script's use of length grouping, checked by `make typecheck` (mypy --strict)."""

from __future__ import annotations

from torch.utils.data import DataLoader
from transformers import PreTrainedTokenizerBase, Trainer

from orvane_sdk.fast.train import trainfeed
from orvane_sdk.fast.train.grouping import LengthGroupedSampler, LengthGrouping, text_sizes


class GroupedTrainer(LengthGrouping, Trainer):
    pass


def prepare(tokenizer: PreTrainedTokenizerBase, dataset_path: str, recipe_path: str) -> int:
    train, _, collator = trainfeed.load_dataset(dataset_path, tokenizer, recipe_path)
    sampler = LengthGroupedSampler(train, batch_size=8, window=50, seed=0)
    sampler.set_epoch(1)
    loader = DataLoader(train, batch_size=8, sampler=sampler, collate_fn=collator)
    return len(loader) + int(text_sizes(train).sum())
