"""Attention that attends to each packed sequence alone (placeholder until the kernel lands)."""

from __future__ import annotations

from typing import Any

NAME = "orvane_varlen"
PER_SEQUENCE = (NAME, "flash_attention_2", "flash_attention_3")


def register() -> str:
    """Registers the attention with Transformers; returns its name."""
    return NAME


def whole_row_attention(model: Any) -> str | None:
    """The model's attention implementation when it computes over the whole packed row, else None."""
    implementation = getattr(getattr(model, "config", None), "_attn_implementation", None)
    return None if implementation in PER_SEQUENCE else str(implementation)
