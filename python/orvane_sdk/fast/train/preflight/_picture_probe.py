"""Whether the layout without padding is exact for a vision-language model folder: the split's first
rows with their pictures, collated padded and packed by the checked collators, run through a small
random model of the folder's config (its vision tower, connector and text model, narrowed)."""

from __future__ import annotations

import copy
from itertools import pairwise
from pathlib import Path
from typing import Any

from ._packing_probe import TOLERANCE, _small

PROBE_ROWS = 2
# The vision settings a small tower keeps small; the rest (patch and picture sizes, merging) stay the
# folder's, so that the processor's picture tokens are the model's.
VISION_CHANGES = {
    "depth": 1,
    "num_hidden_layers": 1,
    "num_heads": 2,
    "num_attention_heads": 2,
    "embed_dim": 32,
    "intermediate_size": 64,
    "fullatt_block_indexes": [0],
}
TEXT_WIDTH = 64  # _small's


def small_picture_model(model_folder: Path) -> Any:
    """A small random model of the folder's vision-language config, float32, in evaluation mode."""
    import torch
    from transformers import AutoConfig, AutoModelForImageTextToText

    config = AutoConfig.from_pretrained(str(model_folder))
    small = copy.deepcopy(config)
    small.text_config = _small(config.text_config)
    for holder in (small.text_config, small):
        for name in ("rope_scaling", "rope_parameters"):
            rope = vars(holder).get(name)
            if isinstance(rope, dict) and "mrope_section" in rope:  # halves of a 16-wide head: time, height, width
                setattr(holder, name, {**rope, "mrope_section": [2, 3, 3]})
    vision = small.vision_config
    for name, value in VISION_CHANGES.items():
        if name in vars(vision):
            setattr(vision, name, value)
    if "hidden_size" in vars(vision):  # Qwen2-VL's is the merger's output, the text model's width
        vision.hidden_size = TEXT_WIDTH if "embed_dim" in vars(vision) else 32
    if "out_hidden_size" in vars(vision):
        vision.out_hidden_size = TEXT_WIDTH
    torch.manual_seed(0)
    model = AutoModelForImageTextToText.from_config(small)  # type: ignore[no-untyped-call]
    return model.float().eval()  # Transformers 4 keeps the config's dtype in parts of it


def picture_packing_cause(model: Any, padded_collator: Any, packed_collator: Any, items: list[Any]) -> str | None:
    """None when each packed row's logits equal its padded row's; otherwise what makes them differ."""
    import torch

    with torch.no_grad():
        padded = padded_collator([dict(item) for item in items])
        packed = packed_collator([dict(item) for item in items])
        try:
            padded_logits = model(**padded).logits
            packed_logits = model(**packed).logits[0]
        except Exception as error:  # the model's own forward refuses the layout: that is the finding
            return f"the model does not take the layout's inputs with pictures ({type(error).__name__}: {error})"
    real = padded["attention_mask"].bool()
    bounds = list(pairwise(packed["cu_seq_lens_q"].tolist()))
    for row, (start, stop) in enumerate(bounds):
        if not torch.allclose(padded_logits[row][real[row]], packed_logits[start:stop], atol=TOLERANCE, rtol=TOLERANCE):
            return "rows with pictures attend across the sequence boundaries, or their pictures land in other rows"
    return None


def probe_items(dataset: Any) -> list[Any]:
    """The first rows of the split that fetch, as the module's items."""
    items = []
    for index in range(len(dataset)):
        try:
            items.append(dataset[index])
        except Exception:  # a row that fails to fetch is a finding of the scan
            continue
        if len(items) == PROBE_ROWS:
            break
    return items
