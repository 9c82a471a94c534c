"""A picture's tokens as its processor counts them, and the rows whose pictures truncation would cut.

A processor expands the one placeholder a prompt holds for each picture into the picture's block of
tokens: Idefics3 (SmolVLM) into a grid of image-token runs, one per tile of the split picture and one
for the whole picture, framed by its own markers; Qwen2-VL and Qwen2.5-VL into one image-token per
merged patch of the resized picture. The block's length follows from the picture's size alone, by
the processor's own rules (its image processor's splitting, resizing and merging), so the tokens a
row will take are known before the pictures are processed: the collate step refuses a row that
truncation would cut into or before a picture, where the processor would fail inside itself or hand
the model pixel values without their tokens, and the pre-flight check and the length grouping read
the same counts.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

IDEFICS3 = "idefics3"
QWEN2_VL = "qwen2_vl"
QWEN2_5_VL = "qwen2_5_vl"
FAMILIES = {"Idefics3Processor": IDEFICS3, "Qwen2VLProcessor": QWEN2_VL, "Qwen2_5_VLProcessor": QWEN2_5_VL}


def family_of(processor: Any) -> str | None:
    """The processor's family among FAMILIES' (subclasses included), or None."""
    for cls in type(processor).__mro__:
        if cls.__name__ in FAMILIES and cls.__module__.startswith("transformers."):
            return FAMILIES[cls.__name__]
    return None


# A max length no row reaches: a tokenizer saved without a limit truncates at size_t's largest value.
NO_LIMIT = 1 << 48

# The image processor's settings a picture's tokens depend on, in the families counted here.
SETTINGS = ("do_image_splitting", "size", "max_image_size", "min_pixels", "max_pixels", "patch_size", "merge_size")


@dataclass(frozen=True)
class Block:
    """One picture's tokens in the row: `length` in all, `image_tokens` of them the image token."""

    length: int
    image_tokens: int


class PictureCount:
    """The tokens a processor gives a picture of a given size, by its own rules."""

    def __init__(self, processor: Any, family: str) -> None:
        self.processor = processor
        self.family = family
        self.tokenizer = processor.tokenizer
        self.placeholder = str(processor.image_token)
        self.placeholder_id = int(self.tokenizer.convert_tokens_to_ids(self.placeholder))
        self.image_token_id = int(getattr(processor, "image_token_id", None) or self.placeholder_id)
        self._blocks: dict[tuple[Any, ...], Block] = {}

    def block(self, height: int, width: int) -> Block:
        """The block of a picture of `height` x `width` pixels, with the processor's settings as they are now."""
        key = (int(height), int(width), *self._settings())
        if key not in self._blocks:
            self._blocks[key] = self._block(int(height), int(width))
        return self._blocks[key]

    def _settings(self) -> tuple[str, ...]:
        """The settings a block's length follows from (a user may change them between batches)."""
        image_processor = self.processor.image_processor
        return tuple(repr(getattr(image_processor, name, None)) for name in SETTINGS) + (
            repr(getattr(self.processor, "image_seq_len", None)),
        )

    def _block(self, height: int, width: int) -> Block:
        image_processor = self.processor.image_processor
        if self.family == IDEFICS3:
            patches, rows, cols = image_processor.get_number_of_image_patches(height, width, {})
            if patches <= 1:  # one tile, the picture whole (Transformers 4 reports it as 1 x 1, the prompt as 0 x 0)
                rows = cols = 0
            text = self._idefics3_block_text(rows, cols)
            length = len(self.tokenizer(text, add_special_tokens=False, verbose=False)["input_ids"])
            seq_len = int(self.processor.image_seq_len)
            return Block(length, seq_len * (rows * cols + 1))
        patches = image_processor.get_number_of_image_patches(height, width, {})
        tokens = int(patches) // int(image_processor.merge_size) ** 2
        return Block(tokens, tokens)

    def _idefics3_block_text(self, rows: int, cols: int) -> str:
        """What the processor writes in the placeholder's place for a picture of rows x cols tiles."""
        processor = self.processor
        if hasattr(processor, "replace_image_token"):  # Transformers 5
            return str(processor.replace_image_token({"rows": [[rows]], "cols": [[cols]]}, 0))
        from transformers.models.idefics3 import processing_idefics3

        prompt_string = getattr(processing_idefics3, "get_image_prompt_string")  # noqa: B009 - Transformers 4 only
        return str(
            prompt_string(
                rows,
                cols,
                processor.image_seq_len,
                fake_token_around_image=processor.fake_image_token,
                image_token=processor.image_token,
                global_img_token=processor.global_image_tag,
            )
        )

    def fixes(self) -> str:
        """How to make a picture take fewer tokens, with this family's settings."""
        if self.family == IDEFICS3:
            return (
                "turn off image splitting (processor.image_processor.do_image_splitting = False: one tile per "
                "picture) or give a smaller longest edge (processor.image_processor.size = "
                '{"longest_edge": ...})'
            )
        return "give the pictures fewer pixels (processor.image_processor.max_pixels, or smaller pictures)"


def picture_count(processor: Any) -> PictureCount | None:
    """The count of `processor`'s family, or None for a family whose count is not known here."""
    family = family_of(processor)
    if family is None:
        return None
    for count in _counts:
        if count.processor is processor:
            return count
    count = PictureCount(processor, family)
    _counts[:] = [count, *_counts[: KEPT_COUNTS - 1]]
    return count


# The counts of the last few processors (a run has one): a picture size's block is worked out once.
KEPT_COUNTS = 4
_counts: list[PictureCount] = []


def image_size(image: Any) -> tuple[int, int] | None:
    """(height, width) of a PIL image (its header's size) or of an array or tensor in HWC or CHW
    layout; None for anything else."""
    size = getattr(image, "size", None)
    if isinstance(size, tuple) and len(size) == 2 and all(isinstance(n, int) for n in size):
        return size[1], size[0]
    shape = tuple(getattr(image, "shape", ()))
    if len(shape) == 3:
        return (shape[1], shape[2]) if shape[0] in (1, 3, 4) else (shape[0], shape[1])
    return None


@dataclass(frozen=True)
class PictureRow:
    """One row's tokens as the processor will expand it, before truncation."""

    row: int
    blocks: tuple[Block, ...]
    text_tokens: int
    first_start: int  # where the first picture's block starts
    last_end: int  # where the last picture's block ends (exclusive)

    @property
    def image_tokens(self) -> int:
        """The tokens the row's pictures take (their whole blocks)."""
        return sum(block.length for block in self.blocks)

    @property
    def image_token_ids(self) -> int:
        """How many image tokens the row holds, the model's features fill."""
        return sum(block.image_tokens for block in self.blocks)

    @property
    def length(self) -> int:
        return self.text_tokens + self.image_tokens

    def cut_by(self, max_length: int, side: str) -> bool:
        """Whether truncation at `max_length` from `side` cuts into or before one of its pictures."""
        if not self.blocks or self.length <= max_length:
            return False
        if side == "left":
            return self.length - max_length > self.first_start
        return max_length < self.last_end


def _flat(images: Any) -> list[Any]:
    """The pictures of a batch's image input, in order: a list of pictures, or one list (or None) per row."""
    if images is None:
        return []
    if not isinstance(images, (list, tuple)):
        return [images]
    flat: list[Any] = []
    for entry in images:
        if isinstance(entry, (list, tuple)):
            flat.extend(image for image in entry if image is not None)
        elif entry is not None:
            flat.append(entry)
    return flat


def picture_rows(processor: Any, prompts: Any, images: Any) -> list[PictureRow] | None:
    """Each row's expansion, the pictures taken in order by the rows' placeholders; None when the
    family's count is not known, a picture's size cannot be read, or the placeholders and pictures
    do not pair up (the processor then reports it)."""
    count = picture_count(processor)
    if count is None:
        return None
    texts = [prompts] if isinstance(prompts, str) else list(prompts) if isinstance(prompts, (list, tuple)) else None
    if texts is None or not all(isinstance(text, str) for text in texts):
        return None
    sizes = [image_size(image) for image in _flat(images)]
    if any(size is None for size in sizes):
        return None
    try:
        blocks_of = [count.block(*size) for size in sizes if size is not None]
    except Exception:  # a picture the processor refuses (its call raises its own error for it)
        return None
    ids = count.tokenizer(texts, verbose=False)["input_ids"]
    rows: list[PictureRow] = []
    taken = 0
    for index, row_ids in enumerate(ids):
        places = [i for i, token in enumerate(row_ids) if token == count.placeholder_id]
        if taken + len(places) > len(blocks_of):
            return None
        blocks = tuple(blocks_of[taken : taken + len(places)])
        taken += len(places)
        text_tokens = len(row_ids) - len(places)
        first = places[0] if places else 0
        last = places[-1] - (len(places) - 1) + sum(block.length for block in blocks) if places else 0
        rows.append(PictureRow(index, blocks, text_tokens, first, last))
    return rows if taken == len(blocks_of) else None


def cut_rows(processor: Any, prompts: Any, images: Any, max_length: Any) -> list[PictureRow]:
    """The rows truncation at `max_length` would cut into or before a picture."""
    if not isinstance(max_length, int) or isinstance(max_length, bool) or max_length >= NO_LIMIT:
        return []
    try:
        rows = picture_rows(processor, prompts, images)
    except Exception:  # a processor the count does not read as it expects: the call runs as specified
        return []
    if not rows:
        return []
    side = getattr(processor.tokenizer, "truncation_side", "right")
    return [row for row in rows if row.cut_by(max_length, side)]


def describe_cut(row: PictureRow, max_length: int) -> str:
    """One row's counts against the max length."""
    pictures = len(row.blocks)
    return (
        f"row {row.row}: {pictures} picture(s) taking {row.image_tokens:,} tokens ({row.image_token_ids:,} image "
        f"tokens), text {row.text_tokens:,} tokens, {row.length:,} in all against a max length of {max_length:,}"
    )


def cut_note(processor: Any, prompts: Any, images: Any, max_length: Any) -> str | None:
    """The note naming the rows whose pictures truncation at `max_length` would cut, with the fixes; None
    when truncation cuts no picture."""
    rows = cut_rows(processor, prompts, images, max_length)
    if not rows:
        return None
    count = picture_count(processor)
    assert count is not None
    longest = max(row.length for row in rows)
    counts = "; ".join(describe_cut(row, max_length) for row in rows)
    return (
        f"Truncation at the max length would cut into or before a picture of the batch ({counts}): its image "
        f"tokens would not match its pixel values. Fix: raise the max length (tokenizer.model_max_length) to at "
        f"least {longest:,}; or {count.fixes()}; or shorten the row's text."
    )


def refuse(note: str) -> None:
    """Raises the ValueError of a batch whose pictures truncation would cut, where the processor raises none."""
    error = ValueError("truncation at the max length would cut into a picture: the processor would cut it silently")
    error.add_note(note)
    raise error
