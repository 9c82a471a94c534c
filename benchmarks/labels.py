"""Label construction alone: TRL's completion-only collator against ours, on the same token ids.

Tokenization is taken out of both: the module's encoder and the base class's
padding step hand back prebuilt ids. A TRL without the completion-only
collator (0.20 and later) builds labels while it prepares the dataset, not per
batch: there ours is timed alone.
"""

from __future__ import annotations

import contextlib
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import torch

from benchmarks.spread import Spread, interleaved, timed


@contextlib.contextmanager
def prebuilt_ids(module: Any, tokenizer: Any, input_ids: torch.Tensor) -> Iterator[None]:
    from transformers import DataCollatorForLanguageModeling

    base_call = DataCollatorForLanguageModeling.torch_call

    def prebuilt_base(self: Any, examples: Any) -> dict[str, torch.Tensor]:
        # The base class's labels, with its tokenizer padding left out.
        labels = input_ids.clone()
        labels[labels == tokenizer.pad_token_id] = -100
        return {"input_ids": input_ids, "labels": labels}

    def prebuilt_encoder(*_: Any) -> dict[str, torch.Tensor]:
        return {"input_ids": input_ids}

    encoder_name = "get_encoder" if hasattr(module, "get_encoder") else "text_only_encoder"
    real_encoder = getattr(module, encoder_name)
    try:
        DataCollatorForLanguageModeling.torch_call = prebuilt_base
        # get_encoder hands back the encoder; text_only_encoder is the encoder.
        replacement = (lambda *_: prebuilt_encoder) if encoder_name == "get_encoder" else prebuilt_encoder
        setattr(module, encoder_name, replacement)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        DataCollatorForLanguageModeling.torch_call = base_call
        setattr(module, encoder_name, real_encoder)


def trl_completion_collator() -> Any:
    """TRL's DataCollatorForCompletionOnlyLM, or None on a TRL without it."""
    import trl

    return getattr(trl, "DataCollatorForCompletionOnlyLM", None)


def label_builders(collator: Any, tokenizer: Any, items: list) -> tuple[Callable[[], Any] | None, Callable[[], Any]]:
    """TRL's (None on a TRL without it) and ours, each building the labels of `items`
    (to be run under prebuilt_ids)."""
    completion_collator = trl_completion_collator()

    def ours() -> Any:
        return collator.torch_call([dict(item) for item in items])

    if completion_collator is None:
        return None, ours
    trl_collator = completion_collator(collator.response_template, tokenizer=tokenizer)
    return (lambda: trl_collator.torch_call(items)), ours


def by_threads(
    module: Any, collator: Any, tokenizer: Any, items: list, input_ids: torch.Tensor, rounds: int
) -> dict[str, Spread]:
    """Microseconds per batch with one torch thread and with torch's default number.

    torch's own clone() of the ids is timed beside them: the copy ours makes in
    memory instead.
    """
    default = torch.get_num_threads()
    results: dict[str, Spread] = {}
    try:
        with prebuilt_ids(module, tokenizer, input_ids):
            theirs, ours = label_builders(collator, tokenizer, items)
            for threads in (1, default):
                torch.set_num_threads(threads)
                measured = {"ours": timed(ours), "clone() of the ids": timed(input_ids.clone)}
                if theirs is not None:
                    measured = {"trl": timed(theirs)} | measured
                for name, spread in interleaved(rounds, measured).items():
                    results[f"{name}, {threads} torch thread{'s' if threads > 1 else ''}"] = spread.scaled(1e6)
    finally:
        torch.set_num_threads(default)
    return results
