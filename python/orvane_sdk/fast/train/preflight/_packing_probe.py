"""Whether the layout without padding is exact for the user's model: two short rows run packed and
apart through a small random model of the model folder's config, as a plain Trainer calls it."""

from __future__ import annotations

import copy
from pathlib import Path
from typing import Any

# Layers whose state runs along the sequence: without `seq_idx` they carry it from one packed
# sequence into the next.
SEQUENCE_STATE_TYPES = ("mamba", "mamba2", "linear_attention", "conv", "short_conv", "gated_deltanet")
TOLERANCE = 1e-4
PACKING_DESCRIPTIONS = {
    "packing_not_exact": (
        "batches without padding are not exact for this model: {cause}, so packed sequences see each other",
        "load the model with attn_implementation='orvane_varlen' (or 'flash_attention_2' on a GPU), keep "
        "use_cache=False in the batch, or train with padded batches",
    )
}


def packing_finding(model_folder: Path, tokenizer: Any, rows: int) -> Any:
    """The packing_not_exact finding for the model folder's config, or None."""
    from ._findings import Finding

    cause = packing_cause(model_folder, tokenizer)
    if cause is None:
        return None
    what, fix = PACKING_DESCRIPTIONS["packing_not_exact"]
    return Finding("packing_not_exact", "model", rows, [], f"{what.format(cause=cause)}. Fix: {fix}")


def picture_packing_finding(model: Any, padded_collator: Any, packed_collator: Any, dataset: Any, rows: int) -> Any:
    """The packing_not_exact finding for rows with pictures, run through `model`, or None."""
    from ._findings import Finding
    from ._picture_probe import picture_packing_cause, probe_items

    items = probe_items(dataset) if dataset is not None else []
    cause = picture_packing_cause(model, padded_collator, packed_collator, items) if items else None
    if cause is None:
        return None
    what, fix = PACKING_DESCRIPTIONS["packing_not_exact"]
    return Finding("packing_not_exact", "model", rows, [], f"{what.format(cause=cause)}. Fix: {fix}")


def packing_cause(model_folder: Path, tokenizer: Any) -> str | None:
    """None when the packed rows' logits equal the rows' own; otherwise what makes them differ."""
    import torch
    from transformers import AutoConfig, AutoModelForCausalLM

    config = AutoConfig.from_pretrained(str(model_folder))
    layer_types = [str(t) for t in getattr(config, "layer_types", None) or []]
    if any(t in SEQUENCE_STATE_TYPES for t in layer_types) or config.model_type in SEQUENCE_STATE_TYPES:
        return "layers that carry state along the sequence (they need seq_idx to restart at each sequence)"
    small = _small(config)
    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(small, dtype=torch.float32).eval()  # type: ignore[no-untyped-call]
    rows = [_ids(tokenizer, text, small.vocab_size) for text in ("Hello there, how are you?", "Red.")]
    try:
        if _exact(model, rows):
            return None
    except Exception as error:  # the model's own forward refuses the layout: that is the finding
        return f"the model does not take the layout's inputs ({type(error).__name__}: {error})"
    implementation = getattr(model.config, "_attn_implementation", None)
    from orvane_sdk.fast.train.packing import ATTENTION

    try:
        model.set_attn_implementation(ATTENTION)
        per_sequence_exact = _exact(model, rows)
    except Exception:  # the model cannot take another attention
        per_sequence_exact = False
    if per_sequence_exact:
        return (
            f"its attention implementation {implementation!r} attends across the sequence boundaries in this "
            f"model; {ATTENTION!r} attends to each sequence alone and is exact"
        )
    return "the model attends across the sequence boundaries whatever its attention implementation"


def _small(config: Any) -> Any:
    """The config with two layers and a narrow width, its kinds of layers and attention kept."""
    small = copy.deepcopy(config)
    heads, kv_heads = 4, min(4, getattr(config, "num_key_value_heads", 4) or 4)
    changes = {
        "num_hidden_layers": 2,
        "hidden_size": 64,
        "intermediate_size": 128,
        "num_attention_heads": heads,
        "num_key_value_heads": kv_heads if heads % kv_heads == 0 else heads,
        "head_dim": 16,
    }
    for name, value in changes.items():
        if name in vars(small):  # a setting of the config's own, not one it derives
            setattr(small, name, value)
    if isinstance(vars(small).get("layer_types"), list):
        small.layer_types = small.layer_types[:2]
    return small


def _ids(tokenizer: Any, text: str, vocab_size: int) -> list[int]:
    return [i % vocab_size for i in tokenizer.encode(text, add_special_tokens=False)] or [0]


def _exact(model: Any, rows: list[list[int]]) -> bool:
    """Whether the packed batch gives each row the logits it has alone, the model called with its
    default settings and the layout's keys, as a plain Trainer passes them."""
    import torch

    with torch.no_grad():
        alone = [model(input_ids=torch.tensor([row])).logits[0] for row in rows]
        bounds = torch.tensor([0, len(rows[0]), len(rows[0]) + len(rows[1])], dtype=torch.int32)
        packed = model(
            input_ids=torch.tensor([rows[0] + rows[1]]),
            position_ids=torch.tensor([list(range(len(rows[0]))) + list(range(len(rows[1])))]),
            cu_seq_lens_q=bounds,
            cu_seq_lens_k=bounds,
            max_length_q=max(map(len, rows)),
            max_length_k=max(map(len, rows)),
            seq_idx=torch.tensor([[0] * len(rows[0]) + [1] * len(rows[1])], dtype=torch.int32),
            use_cache=False,
        ).logits[0]
    return bool(torch.allclose(torch.cat(alone), packed, atol=TOLERANCE, rtol=TOLERANCE))
