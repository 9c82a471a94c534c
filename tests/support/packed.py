"""A padded training batch in the layout without padding, written out plainly in torch.

The tests compare what a model computes on a padded batch and on this layout
(tests/test_packing_exact.py); tests/test_padding_free.py holds the collators' own layout, on both
modules, every masking mode and both label paths, equal to the one written out here.
"""

from __future__ import annotations

from typing import Any

import torch


def pack(batch: dict[str, Any]) -> dict[str, Any]:
    """The rows' real tokens (attention mask 1), in order, as one row: labels with -100 at each
    sequence's first position, positions restarting at 0, the sequences' bounds and numbers,
    no attention mask and no cache."""
    real = batch["attention_mask"].bool()
    lengths = real.sum(dim=1)
    labels = batch["labels"].masked_fill(real.cumsum(dim=1) == 1, -100)
    cuts = torch.cat([torch.zeros(1, dtype=torch.int32), lengths.cumsum(0).to(torch.int32)])
    packed = {
        "input_ids": batch["input_ids"][real][None],
        "labels": labels[real][None],
        "position_ids": torch.cat([torch.arange(int(n)) for n in lengths])[None],
        "cu_seq_lens_q": cuts,
        "cu_seq_lens_k": cuts.clone(),
        "max_length_q": int(lengths.max()),
        "max_length_k": int(lengths.max()),
        "seq_idx": torch.repeat_interleave(torch.arange(len(lengths), dtype=torch.int32), lengths)[None],
        "use_cache": False,
    }
    if "token_type_ids" in batch:
        packed["token_type_ids"] = batch["token_type_ids"][real][None]
    return packed
