"""The turn maskings of the collate step on hand-made rows, for both modules:
which turns a row trains, when a row counts as not found (masked whole, with
the collators' warning, once), and both paths (the batch's memory and the
tensor operations) giving the same labels."""

from __future__ import annotations

import warnings
from typing import Any

import pytest
import torch

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train._collate_options import CollatorWrapper
from orvane_sdk.fast.train._turn_markers import TurnMarkers
from tests.support.helpers import encoders_returning

MODULES = [trainfeed, trainfeed2]
OPEN, CLOSE = [1, 2], [3]
I = -100  # noqa: E741
PAD = 0

# (ids, attention mask or None, openings in the prompt, last_turn_only, max_length) -> labels, rows not found
CASES = {
    "two turns, everything else masked": (
        [9, 1, 2, 5, 6, 3, 8, 1, 2, 7, 3, 8],
        None,
        2,
        False,
        None,
        [I, I, I, 5, 6, 3, I, I, I, 7, 3, I],
        [],
    ),
    "last turn only": (
        [9, 1, 2, 5, 6, 3, 8, 1, 2, 7, 3, 8],
        None,
        2,
        True,
        None,
        [I, I, I, I, I, I, I, I, I, 7, 3, I],
        [],
    ),
    "left padding is never searched or trained": (
        [3, 1, 2, 9, 1, 2, 5, 3],
        [0, 0, 0, 1, 1, 1, 1, 1],
        1,
        False,
        None,
        [I, I, I, I, I, I, 5, 3],
        [],
    ),
    "right padding after an open turn stays masked": (
        [9, 1, 2, 5, 6, PAD, PAD],
        [1, 1, 1, 1, 1, 0, 0],
        1,
        False,
        5,
        [I, I, I, 5, 6, I, I],
        [],
    ),
    "fewer turns than the prompt holds": ([9, 1, 2, 5, 3, 8], None, 2, False, None, [I] * 6, [0]),
    "more turns than the prompt holds": ([9, 1, 2, 5, 3, 1, 2, 6, 3], None, 1, False, None, [I] * 9, [0]),
    "no turn at all": ([9, 8, 7, 3], None, 0, False, None, [I] * 4, [0]),
    "truncation keeps the turns that survive": (
        [9, 1, 2, 5, 3, 8, 1, 2, 6],
        None,
        3,
        False,
        9,
        [I, I, I, 5, 3, I, I, I, 6],
        [],
    ),
    "truncation took the last turn: last_turn_only trains nothing": (
        [9, 1, 2, 5, 3, 8, 1, 2, 6],
        None,
        3,
        True,
        9,
        [I] * 9,
        [],
    ),
    "an evaluation prompt's open turn at the end": (
        [9, 1, 2, 5, 3, 8, 1, 2],
        None,
        2,
        False,
        None,
        [I, I, I, 5, 3, I, I, I],
        [],
    ),
}


class NotExact(torch.Tensor):
    """Ids the memory pass does not read, so the tensor operations take over."""


class IdTokenizer:
    """Text is a space-separated list of token ids."""

    pad_token_id = PAD

    def __init__(self, max_length: int | None) -> None:
        self.model_max_length = max_length

    def encode(self, text: str, add_special_tokens: bool = True) -> list[int]:
        return [int(token) for token in text.split()]

    def decode(self, row: Any) -> str:
        return " ".join(str(int(value)) for value in row.tolist())


def wrapped(module: Any, last_turn_only: bool = False, max_length: int | None = None, **markers: Any) -> Any:
    """The module's collator under a turn masking with the markers `<a>` = OPEN and CLOSE."""
    collator = module.OrvaneDataCollator(IdTokenizer(max_length), "1 2")
    chosen = {"opening": "<a>", "opening_ids": OPEN, "closing_ids": CLOSE, **markers}
    return CollatorWrapper(collator, masking="last_turn" if last_turn_only else "turns", markers=TurnMarkers(**chosen))


def items(prompts: list[str], eval_mode: bool = False) -> list[dict[str, Any]]:
    return [
        {"prompt": p, "images": None, "messages": [], "idx": i, "eval_mode": eval_mode} for i, p in enumerate(prompts)
    ]


def collate(module: Any, collator: Any, prompts: list[str], input_ids: Any, **extra: Any) -> Any:
    with encoders_returning(module, input_ids, **extra), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator(items(prompts))
    return batch, caught


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
@pytest.mark.parametrize("path", ["memory", "tensor"])
@pytest.mark.parametrize("name", list(CASES))
def test_rows_train_their_assistant_turns(module, name, path):
    ids, mask, expected, last_only, max_length, labels, missing = CASES[name]
    input_ids = torch.tensor([ids])
    extra = {} if mask is None else {"attention_mask": torch.tensor([mask])}
    batch, caught = collate(
        module,
        wrapped(module, last_only, max_length),
        ["<a>" * expected],  # the prompt's text holds `expected` openings
        input_ids if path == "memory" else input_ids.as_subclass(NotExact),
        **extra,
    )
    assert batch["labels"][0].tolist() == labels
    # A row not found is masked whole and warned for once, its ids decoded.
    assert [str(w.message) for w in caught] == [
        "Could not find response key `1 2` in the following instance: "
        + " ".join(map(str, ids))
        + ". This instance will be ignored in loss calculation. Note, if this happens often, consider increasing "
        "the `max_seq_length`."
    ] * len(missing)


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_int32_ids_and_a_multi_token_closing(module):
    collator = wrapped(module, closing_ids=[3, 4])
    collator.collator.ignore_index = -1
    ids = torch.tensor([[1, 2, 5, 3, 4, 8], [8, 1, 2, 6, 3, 4]], dtype=torch.int32)
    batch, caught = collate(module, collator, ["<a>", "\u2603<a>"], ids)
    assert caught == []
    assert batch["labels"].tolist() == [[-1, -1, 5, 3, 4, -1], [-1, -1, -1, 6, 3, 4]]
    assert batch["labels"].dtype == torch.int32


@pytest.mark.parametrize(
    ("markers", "prompts", "extra", "error"),
    [
        ({"opening_ids": []}, ["<a>"], {}, TypeError),
        ({"closing_ids": [1.5]}, ["<a>"], {}, TypeError),
        ({"opening": ""}, ["<a>"], {}, TypeError),
        ({}, ["<a>", "<a>"], {}, ValueError),  # two prompts for a batch of one row
        ({}, ["<a>"], {"attention_mask": torch.ones(1, 3)}, ValueError),
    ],
)
def test_bad_markers_and_batches_raise(markers, prompts, extra, error):
    collator = wrapped(trainfeed, **markers)
    with pytest.raises(error), encoders_returning(trainfeed, torch.tensor([[1, 2, 5, 3]]), **extra):
        collator(items(prompts))


def test_float_ids_raise():
    ids = torch.tensor([[1.0, 2.0, 5.0, 3.0]])
    with pytest.raises(TypeError), encoders_returning(trainfeed, ids), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        wrapped(trainfeed)(items(["<a>"]))
