"""Train every assistant turn of a multi-turn chat, and nothing else.

The collators of trainfeed and trainfeed2 train everything after the first
assistant opening of a row, later user turns included. `assistant_only` wraps
such a collator so that only each assistant turn's content and the token(s)
that end it in the chat template are trained; everything else is masked:
system prompts (a default one the template injects included), user turns,
the assistant openings, image tokens, what the template writes between turns,
and padding.

    from orvane_sdk.fast.train.turns import assistant_only

    train, test, collator = load_dataset("data/", tokenizer, "recipe/")
    trainer = Trainer(..., data_collator=assistant_only(collator))

The turns are found in each row's token ids by the markers its chat template
writes (orvane_sdk.fast.train._turn_markers), counted against the openings in
the row's prompt text: a row whose turns cannot be found is masked whole,
with the collator's warning for a row without the response template. A row
cut by truncation at `model_max_length` keeps the turns that survive it.
The labels are written by the compiled `turnmask` over the batch's memory, or
by tensor operations for tensors it cannot read directly; both give the same
labels. In evaluation mode the wrapped module's own rules stay: trainfeed's
sample indices in label column 0, trainfeed2's rows of 0 with the indices.
"""

from __future__ import annotations

from typing import Any

from orvane_sdk.fast.train import turnmask
from orvane_sdk.fast.train._turn_markers import TurnMarkers, find_markers

# The module whose collator sets evaluation rows to 0 as a whole.
_ZEROES_EVALUATION_ROWS = "orvane_sdk.fast.train.trainfeed2"


class AssistantOnlyCollator:
    """A collator whose labels train the assistant turns alone (see the module's text)."""

    def __init__(self, collator: Any, last_turn_only: bool = False) -> None:
        """Wraps `collator`; with `last_turn_only`, only the last assistant turn is trained."""
        self.collator = collator
        self.last_turn_only = last_turn_only
        self.markers: TurnMarkers = find_markers(collator)
        self.zeroes_evaluation_rows = any(cls.__module__ == _ZEROES_EVALUATION_ROWS for cls in type(collator).__mro__)

    def __getattr__(self, name: str) -> Any:
        """The wrapped collator's attributes (tokenizer, processor, response_template, ignore_index, ...)."""
        if name == "collator":  # not set yet: an instance being unpickled
            raise AttributeError(name)
        return getattr(self.collator, name)

    def __call__(self, examples: list[Any]) -> Any:
        """The batch of `examples`, as `torch_call` makes it."""
        return self.torch_call(examples)

    def torch_call(self, examples: list[Any]) -> Any:
        """The wrapped collator's batch of `examples`, its labels rewritten to train the assistant turns."""
        batch = self.collator.torch_call(examples)
        evaluating = bool(examples[0]["eval_mode"])
        if evaluating and self.zeroes_evaluation_rows:
            return batch
        labels = batch["labels"]
        index_column = labels[:, 0].clone() if evaluating else None
        markers, tokenizer = self.markers, self.collator.tokenizer
        missing = turnmask.mask_turns(
            batch,
            [item["prompt"] for item in examples],
            markers.opening,
            markers.opening_ids,
            markers.closing_ids,
            self.last_turn_only,
            tokenizer.model_max_length,
            self.collator.ignore_index,
        )
        for row in missing:
            turnmask.warn_missing_template(self.collator.response_template, tokenizer.decode(batch["input_ids"][row]))
        if index_column is not None:
            labels[:, 0] = index_column
        return batch

    def __repr__(self) -> str:
        return f"assistant_only({self.collator!r}, last_turn_only={self.last_turn_only!r})"


def assistant_only(collator: Any, last_turn_only: bool = False) -> AssistantOnlyCollator:
    """A collator that trains every assistant turn of each chat (with `last_turn_only`,
    the last one alone) and masks everything else; `collator` is the one that
    trainfeed's or trainfeed2's load_dataset returned. Raises ValueError when
    the chat template's turn markers cannot be found."""
    return AssistantOnlyCollator(collator, last_turn_only)
