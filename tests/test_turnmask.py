"""turnmask.mask_turns, the label pass of assistant_only, on hand-made rows:
which turns a row trains, when a row counts as not found, and both paths
(the batch's memory and the tensor operations) giving the same labels."""

from __future__ import annotations

import pytest
import torch

from orvane_sdk.fast.train import turnmask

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


def run(case: tuple, path: str, dtype: torch.dtype = torch.int64) -> tuple[list[int], list[int]]:
    ids, mask, expected, last_only, max_length, _, _ = case
    input_ids = torch.tensor([ids], dtype=dtype)
    batch = {
        "input_ids": input_ids if path == "memory" else input_ids.as_subclass(NotExact),
        "labels": torch.full_like(input_ids, 77),
    }
    if mask is not None:
        batch["attention_mask"] = torch.tensor([mask])
    prompt = "<a>" * expected  # the prompt's text holds `expected` openings
    missing = turnmask.mask_turns(batch, [prompt], "<a>", OPEN, CLOSE, last_turn_only=last_only, max_length=max_length)
    return batch["labels"][0].tolist(), missing


@pytest.mark.parametrize("path", ["memory", "tensor"])
@pytest.mark.parametrize("name", list(CASES))
def test_rows_train_their_assistant_turns(name, path):
    case = CASES[name]
    assert run(case, path) == (case[5], case[6])


def test_int32_ids_and_a_multi_token_closing():
    batch = {"input_ids": torch.tensor([[1, 2, 5, 3, 4, 8], [8, 1, 2, 6, 3, 4]], dtype=torch.int32)}
    batch["labels"] = batch["input_ids"].clone()
    assert turnmask.mask_turns(batch, ["<a>", "☃<a>"], "<a>", OPEN, [3, 4], ignore_index=-1) == []
    assert batch["labels"].tolist() == [[-1, -1, 5, 3, 4, -1], [-1, -1, -1, 6, 3, 4]]
    assert batch["labels"].dtype == torch.int32


@pytest.mark.parametrize(
    ("change", "error"),
    [
        (lambda b, a: a.update(opening_ids=[]), TypeError),
        (lambda b, a: a.update(closing_ids=[1.5]), TypeError),
        (lambda b, a: a.update(prompts=[1]), TypeError),
        (lambda b, a: a.update(opening=""), TypeError),
        (lambda b, a: a.update(prompts=["<a>", "<a>"]), ValueError),
        (lambda b, a: a.update(max_length="long"), TypeError),
        (lambda b, a: b.pop("labels"), KeyError),
        (lambda b, a: b.update(attention_mask=torch.ones(1, 3)), ValueError),
        (lambda b, a: b.update(input_ids=torch.tensor([[1.0, 2.0, 5.0, 3.0]])), TypeError),
    ],
)
def test_bad_arguments_raise(change, error):
    batch = {"input_ids": torch.tensor([[1, 2, 5, 3]]), "labels": torch.zeros(1, 4, dtype=torch.int64)}
    arguments = {"prompts": ["<a>"], "opening": "<a>", "opening_ids": OPEN, "closing_ids": CLOSE}
    change(batch, arguments)
    with pytest.raises(error):
        turnmask.mask_turns(batch, **arguments)


def test_labels_that_alias_the_ids_are_written_from_the_row_read_first():
    ids = torch.tensor([[9, 1, 2, 5, 3]])
    batch = {"input_ids": ids, "labels": ids}
    turnmask.mask_turns(batch, ["<a>"], "<a>", OPEN, CLOSE)
    assert ids.tolist() == [[I, I, I, 5, 3]]


def test_the_warning_is_the_collators():
    with pytest.warns(
        UserWarning, match=r"^Could not find response key `<\|a\|>` in the following instance: row\. This"
    ):
        turnmask.warn_missing_template("<|a|>", "row")
