"""A Trainer with token-budget steps on a tiny model, run by every rank under torchrun (or alone).

    python -m tests.support.budget_ranks DATA RECIPE TOKENIZER OUT [--max-tokens N] [--epochs N]

Writes, into OUT: ``rank{r}.json`` (the row indices of each batch it collated, by phase: "train0",
"train1", ..., "eval"; its steps per epoch) and, from rank 0, ``initial.pt`` and ``step{n}.pt`` (the
weights before training and after each optimizer step) and ``history.json`` (the logged losses).
One optimizer step takes a whole epoch (gradient accumulation over all its steps), plain SGD, so
that the step's update is the learning rate times the gradient of its loss.
"""

from __future__ import annotations

import argparse
import json
import os
from pathlib import Path
from typing import Any

import torch
import transformers
from transformers import AutoTokenizer, Trainer, TrainerCallback, TrainingArguments

from orvane_sdk.fast.train import trainfeed2
from orvane_sdk.fast.train.token_budget import TokenBudgeting

LEARNING_RATE = 0.5


class BudgetTrainer(TokenBudgeting, Trainer):  # type: ignore[misc]
    pass


class Recording:
    """The collator, logging the indices of the items of every batch under the current phase."""

    def __init__(self, collator: Any) -> None:
        self.collator, self.phase, self.batches = collator, "", {}

    def __call__(self, items: list[Any]) -> Any:
        self.batches.setdefault(self.phase, []).append([int(item["idx"]) for item in items])
        return self.collator(items)


class Phases(TrainerCallback):  # type: ignore[misc]
    def __init__(self, recording: Recording, out: Path, rank: int) -> None:
        self.recording, self.out, self.rank = recording, out, rank

    def on_epoch_begin(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        self.recording.phase = f"train{round(state.epoch or 0)}"

    def on_step_end(self, args: Any, state: Any, control: Any, model: Any = None, **kwargs: Any) -> None:
        if self.rank == 0:
            torch.save(weights(model), self.out / f"step{state.global_step}.pt")


def weights(model: Any) -> dict[str, torch.Tensor]:
    return {name: p.detach().clone() for name, p in model.named_parameters()}


def tiny_model(vocabulary: int) -> Any:
    torch.manual_seed(0)
    config = transformers.LlamaConfig(
        vocab_size=vocabulary, hidden_size=32, intermediate_size=64, num_hidden_layers=1,
        num_attention_heads=2, num_key_value_heads=2, max_position_embeddings=4096,
    )  # fmt: skip
    return transformers.LlamaForCausalLM(config)


def main() -> None:
    parser = argparse.ArgumentParser()
    for name in ("data", "recipe", "tokenizer", "out"):
        parser.add_argument(name)
    parser.add_argument("--max-tokens", type=int, default=400)
    parser.add_argument("--epochs", type=int, default=2)
    args = parser.parse_args()
    out, rank = Path(args.out), int(os.environ.get("RANK", "0"))
    tokenizer = AutoTokenizer.from_pretrained(args.tokenizer)
    train, test, collator = trainfeed2.load_dataset(args.data, tokenizer, args.recipe)
    model = tiny_model(len(tokenizer))
    if rank == 0:
        torch.save(weights(model), out / "initial.pt")
    recording = Recording(collator)
    training = TrainingArguments(
        output_dir=str(out / "trainer"), use_cpu=True, report_to=[], remove_unused_columns=False,
        num_train_epochs=args.epochs, gradient_accumulation_steps=1000, optim="sgd", learning_rate=LEARNING_RATE,
        lr_scheduler_type="constant", max_grad_norm=0.0, weight_decay=0.0, logging_steps=1, save_strategy="no",
        data_seed=7, ddp_backend="gloo" if "RANK" in os.environ else None,
    )  # fmt: skip
    trainer = BudgetTrainer(
        model=model, args=training, train_dataset=train, eval_dataset=test, data_collator=recording,
        callbacks=[Phases(recording, out, rank)], max_tokens=args.max_tokens,
    )  # fmt: skip
    steps_per_epoch = len(trainer.get_train_dataloader())
    trainer.train()
    recording.phase = "eval"
    metrics = trainer.evaluate()
    report = {"batches": recording.batches, "steps_per_epoch": steps_per_epoch, "eval_loss": metrics["eval_loss"]}
    (out / f"rank{rank}.json").write_text(json.dumps(report))
    if rank == 0:
        history = [entry["loss"] for entry in trainer.state.log_history if "loss" in entry]
        (out / "history.json").write_text(json.dumps(history))


if __name__ == "__main__":
    main()
