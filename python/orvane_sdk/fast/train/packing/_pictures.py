"""What a batch with pictures needs beyond its text to be laid out without padding, by family.

The collate step lays the text out (packing.py); the pictures' part is worked out here from the padded
batch, before the text is laid out, and put in the packed batch after:

- Idefics3 (SmolVLM): the pixel values ``[B, I, 3, H, W]`` and their ``pixel_attention_mask``
  ``[B, I, H, W]`` as one row of ``B * I`` pictures, in row order. The model drops the all-zero
  pictures that pad a row with fewer pictures, as it does in the padded batch, and fills the image
  tokens of the packed row with the pictures' features in that order.
- Qwen2-VL and Qwen2.5-VL: their rotary positions are 3-D (time, height, width) over a picture's
  tokens. Each sequence's are computed alone by the model's own rope-index function, so each starts
  at 0 and continues after its pictures as the padded batch's do, and are laid out as these models
  read packed positions: ``[4, 1, N]``, the plain positions (restarting at 0, from which the causal
  mask of each sequence is derived) over the three rotary rows. The pixel values and
  ``image_grid_thw`` are already one list of patches and grids in row order; ``mm_token_type_ids``
  (Transformers 5) becomes the row of the real tokens' types.
"""

from __future__ import annotations

import inspect
from typing import Any

from orvane_sdk.fast.train.pictures.count import IDEFICS3, QWEN2_5_VL, QWEN2_VL, family_of

FAMILY_NAMES = {IDEFICS3: "Idefics3 (SmolVLM)", QWEN2_VL: "Qwen2-VL", QWEN2_5_VL: "Qwen2.5-VL"}
SUPPORTED = ", ".join(FAMILY_NAMES.values())


class PicturesLayout:
    """The pictures' part of a packed batch, for one processor's family (and the model, for Qwen-VL)."""

    def __init__(self, processor: Any, model: Any = None) -> None:
        family = family_of(processor)
        if family is None:
            raise ValueError(
                f"padding_free lays out batches with pictures of {SUPPORTED} processors; batches of "
                f"{type(processor).__name__} keep their padding (train without padding_free)"
            )
        self.family = family
        self.image_token_id = int(processor.image_token_id)
        self.video_token_id = getattr(processor, "video_token_id", None)
        self.rope_index = None
        if family in (QWEN2_VL, QWEN2_5_VL):
            if model is None:
                raise ValueError(
                    f"padding_free of {FAMILY_NAMES[family]} batches needs the model, padding_free(collator, "
                    "model=model): each sequence's 3-D rotary positions come from the model's own get_rope_index"
                )
            self.rope_index = rope_index_of(model)

    def __call__(self, batch: Any) -> dict[str, Any]:
        """The entries of the packed batch that come from the pictures, read from the padded `batch`."""
        if self.family == IDEFICS3:
            return self._idefics3(batch)
        return self._qwen(batch)

    def _idefics3(self, batch: Any) -> dict[str, Any]:
        entries: dict[str, Any] = {}
        pixel_values = batch.get("pixel_values")
        if pixel_values is None:
            return entries
        rows, pictures = pixel_values.shape[:2]
        entries["pixel_values"] = pixel_values.reshape(1, rows * pictures, *pixel_values.shape[2:])
        mask = batch.get("pixel_attention_mask")
        if mask is not None:
            entries["pixel_attention_mask"] = mask.reshape(1, rows * pictures, *mask.shape[2:])
        return entries

    def _qwen(self, batch: Any) -> dict[str, Any]:
        import torch

        ids, real = batch["input_ids"], batch["attention_mask"].bool()
        types = batch.get("mm_token_type_ids")
        if types is None:  # Transformers 4 reads the types from the ids
            types = (ids == self.image_token_id).long()
            if self.video_token_id is not None:
                types = types.masked_fill(ids == self.video_token_id, 2)
        grids = batch.get("image_grid_thw")
        videos = batch.get("video_grid_thw")
        if videos is not None and len(videos):
            raise ValueError("padding_free lays out batches with pictures; batches with videos keep their padding")
        merge = self._merge_size()
        used = 0
        positions = []
        for row in range(ids.shape[0]):
            row_ids, row_types = ids[row][real[row]][None], types[row][real[row]][None]
            count = int((row_ids == self.image_token_id).sum())
            row_grids, used = self._grids_of(grids, used, count, merge)
            rotary = self._row_positions(row_ids, row_types, row_grids)
            plain = torch.arange(row_ids.shape[1], dtype=rotary.dtype)[None, None]
            positions.append(torch.cat([plain, rotary], dim=0))
        entries: dict[str, Any] = {"position_ids": torch.cat(positions, dim=2)}
        if "mm_token_type_ids" in batch:
            entries["mm_token_type_ids"] = batch["mm_token_type_ids"][real][None]
        return entries

    def _merge_size(self) -> int:
        config = getattr(self.rope_index, "__self__", None)
        vision = getattr(getattr(config, "config", None), "vision_config", None)
        return int(getattr(vision, "spatial_merge_size", 2))

    @staticmethod
    def _grids_of(grids: Any, used: int, count: int, merge: int) -> tuple[Any, int]:
        """The grids of the pictures whose `count` image tokens a row holds, from `used` on."""
        if count == 0 or grids is None:
            return None, used
        end, tokens = used, 0
        while tokens < count and end < len(grids):
            tokens += int(grids[end].prod()) // merge**2
            end += 1
        if tokens != count:
            raise ValueError(f"the row's {count} image tokens do not match the pictures' grids (image_grid_thw)")
        return grids[used:end], end

    def _row_positions(self, row_ids: Any, row_types: Any, row_grids: Any) -> Any:
        """One sequence's 3-D rotary positions ``[3, 1, L]``, by the model's own function."""
        assert self.rope_index is not None
        import torch

        if row_grids is None:
            length = row_ids.shape[1]
            return torch.arange(length, dtype=torch.long).view(1, 1, -1).expand(3, 1, -1)
        accepted = inspect.signature(self.rope_index).parameters
        arguments = {"input_ids": row_ids, "image_grid_thw": row_grids, "mm_token_type_ids": row_types}
        positions, _ = self.rope_index(**{name: value for name, value in arguments.items() if name in accepted})
        return positions


def rope_index_of(model: Any) -> Any:
    """The model's `get_rope_index` (of the module that defines it: the model inside a PEFT or
    generation wrapper)."""
    modules = model.modules() if hasattr(model, "modules") else [model]
    for module in modules:
        if "get_rope_index" in type(module).__dict__:
            return module.get_rope_index
    raise ValueError(
        f"padding_free of Qwen-VL batches needs the model's get_rope_index; {type(model).__name__} has none"
    )
