"""The label pass of the assistant-only mode (orvane_sdk.fast.train.turns): each
row's assistant turns found by their markers in the batch's token ids, and the
labels rewritten to train those turns alone."""

from collections.abc import MutableMapping
from typing import Any

def mask_turns(
    batch: MutableMapping[str, Any],
    prompts: list[str],
    opening: str,
    opening_ids: list[int],
    closing_ids: list[int],
    last_turn_only: bool = False,
    max_length: int | None = None,
    ignore_index: int = -100,
) -> list[int]:
    """Rewrites batch["labels"] from batch["input_ids"] so that only the assistant
    turns (content and closing) are trained, each row's turns checked against
    the count of `opening` in its prompt; returns the rows whose turns were not
    found, masked whole."""

def warn_missing_template(response_template: str, decoded_row: str) -> None:
    """The collators' UserWarning for a row without the response template."""
