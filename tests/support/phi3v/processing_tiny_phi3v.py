"""A small Phi-3-vision processor, loaded from a checkpoint folder through ``auto_map``.

Every image becomes one 336x336 crop beside its global view, so it always takes the
same number of image tokens. Each ``<|image_N|>`` tag in the text is replaced by that
many copies of ``-N``, the placeholder ids the engine's Phi-3-vision expects.
"""

import re

import numpy as np
import torch
from transformers import BatchFeature, ProcessorMixin

CROP = 336
# One 1x1 crop: 12 rows of 12 merged patches and a row separator, for the crop and
# for the global view, with one separator between them.
IMAGE_TOKENS = 2 * 12 * (12 + 1) + 1
IMAGE_TAG = re.compile(r"<\|image_(\d+)\|>")
CLIP_MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
CLIP_STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)


class TinyPhi3VProcessor(ProcessorMixin):
    attributes = ["tokenizer"]
    tokenizer_class = "PreTrainedTokenizerFast"
    img_tokens = [f"<|image_{n}|>" for n in range(1, 5)]

    def __init__(self, tokenizer=None, **kwargs):
        super().__init__(tokenizer, **kwargs)

    def calc_num_image_tokens_from_image_size(self, width, height):
        return IMAGE_TOKENS

    def __call__(self, text=None, images=None, return_tensors=None, **kwargs):
        if images is None:
            return BatchFeature(dict(self.tokenizer(text, return_tensors=return_tensors, **kwargs)))
        images = images if isinstance(images, list) else [images]
        pieces = IMAGE_TAG.split(text)
        input_ids = list(self.tokenizer(pieces[0]).input_ids)
        for number, chunk in zip(pieces[1::2], pieces[2::2], strict=True):
            input_ids += [-int(number)] * IMAGE_TOKENS
            input_ids += self.tokenizer(chunk).input_ids
        pixels = torch.stack([self._crops(image) for image in images])
        return BatchFeature(
            {
                "input_ids": torch.tensor([input_ids]),
                "attention_mask": torch.ones(1, len(input_ids), dtype=torch.long),
                "pixel_values": pixels,
                "image_sizes": torch.tensor([[CROP, CROP]] * len(images)),
            }
        )

    @staticmethod
    def _crops(image):
        """The global view and the one crop: the image resized, in CLIP's normalisation."""
        resized = np.asarray(image.convert("RGB").resize((CROP, CROP)), dtype=np.float32) / 255
        view = torch.from_numpy(((resized - CLIP_MEAN) / CLIP_STD).transpose(2, 0, 1))
        return torch.stack([view, view])
