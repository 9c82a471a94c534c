"""A training script's use of token-budget steps, checked by `make typecheck` (mypy --strict)."""

from __future__ import annotations

from torch.utils.data import DataLoader
from transformers import PreTrainedModel, PreTrainedTokenizerBase, Trainer, TrainingArguments

from orvane_sdk.fast.train import trainfeed
from orvane_sdk.fast.train.token_budget import TokenBudgeting, TokenBudgetSampler


class BudgetTrainer(TokenBudgeting, Trainer):
    pass


def prepare(tokenizer: PreTrainedTokenizerBase, dataset_path: str, recipe_path: str, rank: int, world: int) -> int:
    train, _, collator = trainfeed.load_dataset(dataset_path, tokenizer, recipe_path)
    sampler = TokenBudgetSampler(train, max_tokens=16_384, padded=True, seed=0, world_size=world, rank=rank)
    sampler.set_epoch(1)
    loader = DataLoader(train, batch_sampler=sampler, collate_fn=collator)
    first: list[int] = sampler.steps()[0]
    return len(loader) + sampler.cost(first)


def trainer(model: PreTrainedModel, args: TrainingArguments, dataset: object) -> Trainer:
    return BudgetTrainer(model=model, args=args, train_dataset=dataset, max_tokens=8_192)
