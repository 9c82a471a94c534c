"""Python code run by a row's warning may resize or replace the labels. Both
collators then finish the batch as their tensor operations would: over the row
count taken at the start, whichever path began the masking."""

import warnings

import pytest
import torch

from orvane_sdk.fast.train import trainfeed, trainfeed2
from tests.support.helpers import substitute_encoders

IGNORE = -100


class HookTokenizer:
    """Ids as text ("5 6" is [5, 6]); the first decode runs `hook`."""

    pad_token_id = 0

    def __init__(self, hook):
        self.hook = hook

    def encode(self, text, add_special_tokens=False):
        return [int(t) for t in text.split()]

    def decode(self, ids):
        hook, self.hook = self.hook, None
        if hook:
            hook()
        return "row"


def collate(module, dtype, change):
    """Three rows, the first without the template (5 6); its warning runs `change`."""
    batches = []
    tokenizer = HookTokenizer(lambda: change(batches[0]))
    collator = module.OrvaneDataCollator(tokenizer, "5 6")

    def make_batch(values):
        batches.append({"input_ids": torch.tensor([[1, 1, 1], [5, 6, 1], [5, 6, 1]], dtype=dtype)})
        return batches[-1]

    with substitute_encoders(module, make_batch), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return collator.torch_call([{"prompt": "p", "images": None, "messages": [], "idx": 0, "eval_mode": False}])


def replace_with_one_row(batch):
    batch["labels"] = torch.ones(1, 3, dtype=batch["labels"].dtype)


def grow_to_five_rows(batch):
    batch["labels"].resize_(5, 3).fill_(1)


@pytest.mark.parametrize("module", [trainfeed, trainfeed2], ids=lambda m: m.__name__.rsplit(".", 1)[1])
@pytest.mark.parametrize("dtype", [torch.int64, torch.int16], ids=["memory path", "tensor path"])
def test_rows_counted_at_the_start(module, dtype):
    with pytest.raises(IndexError):
        collate(module, dtype, replace_with_one_row)
    labels = collate(module, dtype, grow_to_five_rows)["labels"]
    # Rows 1 and 2 now hold no template and are masked whole; the added rows are not the batch's.
    assert labels.tolist() == [[IGNORE] * 3] * 3 + [[1] * 3] * 2
