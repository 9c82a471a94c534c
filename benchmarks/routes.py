"""The two routes from a saved chat dataset to batches.

Ours: `load_dataset` and its collator; every item is rendered when it is
fetched and every batch is tokenized when it is collated.

The peer: TRL's `SFTTrainer` preparation, which renders and tokenizes the
whole split with `Dataset.map` before the first batch (writing the results as
cache files beside the dataset), then its own collator pads pre-tokenized rows.
"""

from __future__ import annotations

import importlib
import warnings
from pathlib import Path
from typing import Any

import torch
from datasets import Dataset, load_from_disk
from torch.utils.data import DataLoader

from orvane_sdk.fast.train.workers import WorkerCollator

BATCH = 32
SEED = 0


def quiet_libraries() -> None:
    """No progress bars and no warnings of overlong rows (the encoders truncate them)."""
    import datasets
    import transformers

    datasets.disable_progress_bars()
    transformers.logging.set_verbosity_error()


def loader(dataset: Any, collate_fn: Any, workers: int) -> DataLoader:
    """A shuffled loader, in the same order for every route."""
    return DataLoader(
        dataset,
        batch_size=BATCH,
        shuffle=True,
        num_workers=workers,
        collate_fn=collate_fn,
        generator=torch.Generator().manual_seed(SEED),
    )


def ours(module_name: str, path: Path, tokenizer: Any, recipe: Path) -> tuple[Any, Any]:
    """The training dataset and collator of `load_dataset`."""
    module = importlib.import_module(f"orvane_sdk.fast.train.{module_name}")
    train, _, collator = module.load_dataset(str(path), tokenizer, str(recipe))
    return train, collator


def our_loader(train: Any, collator: Any, workers: int, lean: bool) -> DataLoader:
    return loader(train, WorkerCollator(collator) if lean else collator, workers)


class Peer:
    """An `SFTTrainer` over a tiny model, used for its dataset preparation and collator."""

    def __init__(self, tokenizer: Any, workdir: Path, max_length: int) -> None:
        from transformers import Qwen2Config, Qwen2ForCausalLM
        from trl import SFTConfig, SFTTrainer

        config = Qwen2Config(
            vocab_size=len(tokenizer),
            hidden_size=8,
            intermediate_size=16,
            num_hidden_layers=1,
            num_attention_heads=1,
            num_key_value_heads=1,
        )
        args = SFTConfig(
            output_dir=str(workdir / "sft"),
            max_length=max_length,
            per_device_train_batch_size=BATCH,
            report_to=[],
            use_cpu=True,
            disable_tqdm=True,
        )
        chat = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]
        seed_rows = Dataset.from_dict({"messages": [chat]})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.trainer = SFTTrainer(
                model=Qwen2ForCausalLM(config), args=args, train_dataset=seed_rows, processing_class=tokenizer
            )
        self.tokenizer = tokenizer
        self.prepared: Any = None  # the last split prepared

    def prepare(self, path: Path, num_proc: int) -> Any:
        """The training split as the trainer prepares it, with the columns the trainer keeps."""
        split = load_from_disk(str(path))["train"]
        args = self.trainer.args
        args.dataset_num_proc = num_proc
        prepared = self.trainer._prepare_dataset(split, self.tokenizer, args, False, None, "train")
        return self.kept_columns(prepared)

    def kept_columns(self, prepared: Any) -> Any:
        self.prepared = self.trainer._remove_unused_columns(prepared, description="training")
        return self.prepared

    def loader(self, prepared: Any, workers: int) -> DataLoader:
        return loader(prepared, self.trainer.data_collator, workers)


def cache_files(path: Path) -> list[Path]:
    """The cache files that `Dataset.map` wrote beside the training split."""
    return sorted((path / "train").glob("cache-*.arrow"))


def cache_bytes(path: Path) -> int:
    return sum(f.stat().st_size for f in cache_files(path))


def remove_cache_files(path: Path) -> None:
    for f in cache_files(path):
        f.unlink()
