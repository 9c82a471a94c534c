"""A self-check through feedprobe, checked by `make typecheck` (mypy --strict
against the package's stubs)."""

from __future__ import annotations

from transformers import PreTrainedTokenizerBase, ProcessorMixin

from orvane_sdk.dto.model import ModelChatInput
from orvane_sdk.fast.train import feedprobe, trainfeed2


def self_check(tokenizer: PreTrainedTokenizerBase, processor: ProcessorMixin | None, folder: str) -> bool:
    results: list[feedprobe.CheckResult] = feedprobe.run_checks(tokenizer, processor, module=trainfeed2, folder=folder)
    record: ModelChatInput = feedprobe.dummy_preprocessor(feedprobe.sample_rows(images=True)[0])
    written: list[str] = [feedprobe.write_dataset(folder), feedprobe.write_recipe(folder)]
    source: str = feedprobe.preprocessor_source()
    del record, written, source
    return all(result.passed for result in results) and feedprobe.check_eval_indices(tokenizer).passed
