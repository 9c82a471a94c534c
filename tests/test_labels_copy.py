"""The labels copy: whichever way it is made, it is the tensor clone() would give.

Both modules make it with one function; trainfeed masks it in place and leaves
every other property alone, so its labels show the copy as it was made.
"""

from __future__ import annotations

from typing import Any

import pytest
import torch

from orvane_sdk.fast.train import trainfeed
from tests.support.helpers import encoders_returning


class IdTokenizer:
    """Text is a space-separated list of token ids."""

    pad_token_id = 0
    model_max_length = 64

    def encode(self, text: str, add_special_tokens: bool = True) -> list[int]:
        return [int(token) for token in text.split()]

    def decode(self, row: Any) -> str:
        return " ".join(str(int(value)) for value in row.tolist())


def collate(input_ids: torch.Tensor) -> torch.Tensor:
    examples = [{"prompt": "p", "images": None, "idx": i, "eval_mode": False} for i in range(3)]
    with encoders_returning(trainfeed, input_ids):
        return trainfeed.OrvaneDataCollator(IdTokenizer(), "5 6").torch_call(examples)["labels"]


def wide_row_stride(ids: torch.Tensor) -> torch.Tensor:
    # One row with a row stride larger than its length: contiguous all the same.
    return torch.empty_strided((1, ids.shape[1]), (3 * ids.shape[1], 1), dtype=ids.dtype).copy_(ids[:1])


# Each layout, and whether torch's clone() makes the copy (the others are copied in memory).
LAYOUTS = {
    "int64": (lambda ids: ids, False),
    "int32": (lambda ids: ids.to(torch.int32), False),
    "storage offset": (lambda ids: torch.cat([ids, ids])[len(ids) :], False),
    "wide row stride": (wide_row_stride, False),
    "no rows": (lambda ids: ids[:0], False),
    "no columns": (lambda ids: ids[:, :0], False),
    "transposed": (lambda ids: ids.t().contiguous().t(), True),
    "int16": (lambda ids: ids.to(torch.int16), True),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("inference", [False, True], ids=["grad mode", "inference mode"])
def test_labels_are_the_clone_of_the_ids(monkeypatch, layout, inference):
    make, cloned_by_torch = LAYOUTS[layout]
    input_ids = make(torch.tensor([[2, 5, 6, 3], [5, 6, 4, 4], [7, 5, 6, 0]]))
    before = input_ids.tolist()
    clones: list[torch.Tensor] = []
    real_clone = torch.Tensor.clone
    monkeypatch.setattr(torch.Tensor, "clone", lambda self, *a, **k: clones.append(self) or real_clone(self, *a, **k))
    # The labels are written to after the copy; the ids must not see it.
    with torch.inference_mode(inference):
        labels = collate(input_ids)
        assert bool(clones) is cloned_by_torch
        expected = input_ids.clone()
        labels.fill_(9)
    assert type(labels) is torch.Tensor
    observed = ("dtype", "shape", "stride", "device", "layout", "requires_grad", "is_inference", "storage_offset")
    for name in observed:
        value, wanted = getattr(labels, name), getattr(expected, name)
        assert (value() if callable(value) else value) == (wanted() if callable(wanted) else wanted), name
    assert input_ids.tolist() == before
    if labels.numel():
        assert labels.untyped_storage().data_ptr() != input_ids.untyped_storage().data_ptr()
        assert labels.untyped_storage().nbytes() == expected.untyped_storage().nbytes()
