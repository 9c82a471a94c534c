"""Training batches without padding: one row of the batch's real tokens, exact per sequence.

    from orvane_sdk.fast.train.packing import padding_free

    train, test, collator = load_dataset("data/", tokenizer, "recipe/")
    model = AutoModelForCausalLM.from_pretrained(..., attn_implementation="orvane_varlen")
    trainer = Trainer(model=model, ..., data_collator=padding_free(collator, model=model))

The wrapped collator builds its batch as it does (any masking mode, any token source), then lays it
out without padding in the same call: ``input_ids`` and ``labels`` of shape ``[1, N]`` for the N real
tokens of the batch, rows in order, each sequence's first label -100 (so that no sequence is trained
to predict the next one's first token); ``position_ids`` restarting at 0 for each sequence;
``cu_seq_lens_q``/``cu_seq_lens_k`` (int32, ``[B+1]``), ``max_length_q``/``max_length_k`` and
``seq_idx`` (int32, ``[1, N]``), as Transformers' varlen attention and linear-attention layers read
them; ``use_cache=False``, since a model that builds a cache skips the detection of packed sequences
and lets them attend to each other; and no ``attention_mask``. Evaluation batches keep the padded
layout (the sample index in label column 0 is a padded-layout contract). Batches with images are
refused, for now.

Exactness needs attention that attends per sequence. Transformers' eager, sdpa and flex attention do,
from ``position_ids``, but compute over the whole packed row; the attention registered here as
``orvane_varlen`` computes each sequence's causal attention alone, with the cost of its real tokens
only; on a GPU, ``flash_attention_2`` reads ``cu_seq_lens`` the same way. Given ``model``, the layout
warns once when its attention would compute over the whole packed row. See docs/padding-free.md.
"""

from __future__ import annotations

import warnings
from typing import Any

from orvane_sdk.fast.train.collate.options import check_padding_free
from orvane_sdk.fast.train.collate.wrapper import CollatorWrapper
from orvane_sdk.fast.train.packing import _attention

_attention.register()
ATTENTION = _attention.NAME


class PaddingFreeCollator(CollatorWrapper):
    """A collator whose training batches are laid out without padding (see the module's text)."""

    def __init__(self, collator: Any, model: Any = None) -> None:
        """Wraps `collator`; with `model`, warns once if its attention computes over the whole packed row."""
        check_padding_free(collator)
        super().__init__(collator, layout="padding_free")
        whole_row = None if model is None else _attention.whole_row_attention(model)
        if whole_row is not None:
            warnings.warn(
                f"the model's attention ({whole_row!r}) computes over the whole packed row, so a batch without "
                f"padding costs more than a padded one; load it with attn_implementation={ATTENTION!r} "
                "(or 'flash_attention_2' on a GPU) to attend to each sequence alone",
                UserWarning,
                stacklevel=3,
            )

    def __repr__(self) -> str:
        return f"padding_free({self.collator!r})"


def padding_free(collator: Any, model: Any = None) -> PaddingFreeCollator:
    """A collator that lays `collator`'s training batches out without padding, exact per sequence;
    `collator` is one that trainfeed's or trainfeed2's load_dataset returned, or a wrapper of one.
    With `model`, warns once when the model's attention would compute over the whole packed row.
    Raises ValueError for a collator with a processor (images)."""
    return PaddingFreeCollator(collator, model)
