"""The one masking engine, run over both modules: each label row masked up to the end of the first
template occurrence (whole, with one warning, when there is none), in the labels' memory or by
tensor operations, and the index column of an evaluation batch.

One test body serves both modules; what sets them apart is their policy, below: trainfeed2 masks
the padding before the search (so its search and its warning see the padding masked, and the
warning leaves masked positions out) and zeroes evaluation rows after the index column.
"""

from __future__ import annotations

import copy
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from types import ModuleType
from typing import Any

import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st
from torch.overrides import TorchFunctionMode

from orvane_sdk.fast.inspect import load_code_from_string
from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.collate.modules import MODULES
from tests.support.helpers import PREPROCESSOR_CODE, encoders_returning

IGNORE = -100
PAD = 0


@dataclass(frozen=True)
class Policy:
    """How a module's masking differs from the other's, as these tests expect it."""

    module: ModuleType
    # The padding is masked before the search, which (and whose warning) then sees it masked;
    # else a right-padded row keeps its padding as labels.
    masks_padding: bool
    # An evaluation row's labels are 0 after the index column; else masked as in training.
    zeroes_evaluation_rows: bool

    @property
    def name(self) -> str:
        return self.module.__name__.rsplit(".", 1)[1]

    def searched(self, row: list[int], pad: int = PAD, ignore: int = IGNORE) -> list[int]:
        """The label row the template is searched in."""
        return [ignore if self.masks_padding and token == pad else token for token in row]

    def warned(self, row: list[int], pad: int = PAD, ignore: int = IGNORE) -> list[int]:
        """The row a missing template's warning decodes: the row of input ids, or the searched
        row with the masked positions left out."""
        if not self.masks_padding:
            return row
        return [token for token in self.searched(row, pad, ignore) if token != ignore]


POLICIES = [Policy(trainfeed, False, False), Policy(trainfeed2, True, True)]


@pytest.fixture(scope="module", params=POLICIES, ids=lambda policy: policy.name)
def policy(request: pytest.FixtureRequest) -> Policy:
    return request.param


def test_the_modules_table_states_these_rules(policy):
    rules = MODULES[policy.name]
    assert (rules.masks_padding, rules.zeroes_evaluation_rows) == (policy.masks_padding, policy.zeroes_evaluation_rows)
    assert rules.torch_call is policy.module.OrvaneDataCollator.torch_call


class IdTokenizer:
    """Text is a space-separated list of token ids; decode writes a row back so."""

    pad_token_id = PAD
    eos_token_id = 1
    mask_token = None
    model_max_length = 64

    def encode(self, text: str, add_special_tokens: bool = True) -> list[int]:
        return [int(token) for token in text.split()]

    def decode(self, row: Any) -> str:
        return " ".join(str(int(value)) for value in row.tolist())


class TaggedTensor(torch.Tensor):
    """A tensor subclass: the collator must not treat it as a plain tensor."""


def items(*idxs: Any, eval_mode: Any = False) -> list[dict[str, Any]]:
    """Items either module's collate step takes."""
    return [{"prompt": f"p{i}", "images": None, "messages": [], "idx": i, "eval_mode": eval_mode} for i in idxs]


def missing_key_warning(template: str, decoded: str) -> str:
    return (
        f"Could not find response key `{template}` in the following instance: {decoded}. This instance will be "
        "ignored in loss calculation. Note, if this happens often, consider increasing the `max_seq_length`."
    )


def warned_about(policy: Policy, template: str, rows: list[list[int]], **masking: int) -> list[tuple[type, str]]:
    """The warnings of rows without the template, in order."""
    return [
        (UserWarning, missing_key_warning(template, " ".join(map(str, policy.warned(row, **masking))))) for row in rows
    ]


def reference_labels(
    policy: Policy,
    rows: list[list[int]],
    template: list[int],
    *,
    pad: int = PAD,
    ignore: int = IGNORE,
    eval_mode: bool = False,
) -> tuple[list[list[int]], list[list[int]]]:
    """The labels of `rows` (row i holding item i), and the rows without the template."""
    labels, unmatched = [], []
    n = len(template)
    for i, row in enumerate(rows):
        searched = policy.searched(row, pad, ignore)
        start = next((p for p in range(len(row)) if searched[p : p + n] == template), None)
        if start is None:
            unmatched.append(row)
        stop = len(row) if start is None else start + n
        masked = [ignore] * stop + searched[stop:]
        if eval_mode:
            masked = [i] + ([0] * (len(row) - 1) if policy.zeroes_evaluation_rows else masked[1:])
        labels.append(masked)
    return labels, unmatched


def collate(collator: Any, module: ModuleType, input_ids: Any, examples: Any = None) -> tuple[dict, list]:
    """The batch of `examples` (one item per row by default) whose encoder returns `input_ids`, and
    the warnings raised."""
    examples = examples if examples is not None else items(*range(len(input_ids)))
    with encoders_returning(module, input_ids), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator.torch_call(examples)
    return batch, [(w.category, str(w.message)) for w in caught]


def id_collator(policy: Policy, template: str = "5 6") -> Any:
    return policy.module.OrvaneDataCollator(IdTokenizer(), template)


# --- the first-template masking ---

# Rows and their labels on a module that masks no padding; one that does masks each pad id (0) too.
MASKING_CASES = {
    "template at position 0": ([[5, 6, 2, 3]], [[IGNORE, IGNORE, 2, 3]]),
    "only the first of two occurrences": (
        [[2, 5, 6, 3, 5, 6, 4]],
        [[IGNORE, IGNORE, IGNORE, 3, 5, 6, 4]],
    ),
    "first token alone then the template": ([[5, 2, 5, 6, 3]], [[IGNORE] * 4 + [3]]),
    "template ends the row": ([[2, 3, 5, 6]], [[IGNORE] * 4]),
    "right padding after the template": ([[2, 5, 6, 3, 0, 0]], [[IGNORE] * 3 + [3, 0, 0]]),
    "left padding before the template is masked": ([[0, 0, 2, 5, 6, 3]], [[IGNORE] * 5 + [3]]),
    "rows of one batch": ([[5, 6, 2, 3], [2, 5, 6, 0]], [[IGNORE, IGNORE, 2, 3], [IGNORE, IGNORE, IGNORE, 0]]),
}


def padding_masked(policy: Policy, rows: list[list[int]], labels: list[list[int]]) -> list[list[int]]:
    """`labels` with each position holding a pad id in `rows` masked, when the module masks padding."""
    return [
        [IGNORE if policy.masks_padding and token == PAD else label for token, label in zip(*pair, strict=True)]
        for pair in zip(rows, labels, strict=True)
    ]


@pytest.mark.parametrize(("rows", "expected"), MASKING_CASES.values(), ids=MASKING_CASES.keys())
def test_masking_up_to_the_first_template(policy, rows, expected):
    input_ids = torch.tensor(rows)
    batch, caught = collate(id_collator(policy), policy.module, input_ids)
    assert batch["labels"].tolist() == padding_masked(policy, rows, expected) and caught == []
    assert batch["input_ids"] is input_ids and batch["input_ids"].tolist() == rows


WHOLE_ROW_CASES = {
    "first token without the rest": [2, 5, 3, 6],
    "template cut by the row end": [2, 3, 4, 5],
    "no template token at all": [2, 3, 4, 7],
    "second token before the first": [6, 5, 2, 3],
    "padded": [2, 3, 0, 0],
}


@pytest.mark.parametrize("row", WHOLE_ROW_CASES.values(), ids=WHOLE_ROW_CASES.keys())
def test_row_without_the_template_is_ignored_whole_with_one_warning(policy, row):
    batch, caught = collate(id_collator(policy), policy.module, torch.tensor([[2, 5, 6, 3], row]))
    assert batch["labels"].tolist() == [[IGNORE] * 3 + [3], [IGNORE] * 4]
    assert caught == warned_about(policy, "5 6", [row])


def test_batch_without_any_template_warns_once_per_row(policy):
    rows = [[2, 3, 4], [4, 3, 2], [5, 5, 5]]
    batch, caught = collate(id_collator(policy), policy.module, torch.tensor(rows))
    assert batch["labels"].tolist() == [[IGNORE] * 3] * 3
    assert caught == warned_about(policy, "5 6", rows)


def test_single_token_template(policy):
    batch, caught = collate(id_collator(policy, "5"), policy.module, torch.tensor([[2, 5, 3, 5], [5, 2, 3, 4]]))
    assert batch["labels"].tolist() == [[IGNORE, IGNORE, 3, 5], [IGNORE, 2, 3, 4]] and caught == []


def test_empty_template_fails_with_index_error(policy):
    collator = id_collator(policy, "")
    assert collator.response_token_ids == []
    with encoders_returning(policy.module, torch.tensor([[1, 2]])), pytest.raises(IndexError):
        collator.torch_call(items(0))


def test_changed_ignore_index_is_used(policy):
    collator = id_collator(policy)
    collator.ignore_index = -1
    batch, _ = collate(collator, policy.module, torch.tensor([[2, 5, 6, 3, 0], [2, 2, 2, 2, 0]]))
    assert batch["labels"].tolist() == [[-1, -1, -1, 3, -1 if policy.masks_padding else 0], [-1] * 5]


# Two chats of different lengths, and a prompt without the template.
PROMPTS = [
    "<|user|>\nHello<|end|>\n<|assistant|>\nHi<|end|>\n",
    "<|user|>\nHow are you?<|end|>\n<|assistant|>\nI'm doing well, thanks!<|end|>\n",
    "<|user|>\nHello<|end|>\n",
]


@pytest.mark.parametrize("side", ["right", "left"])
def test_real_tokenizer_padding_and_warning_text(policy, text_tokenizer, monkeypatch, side):
    """Right padding follows the template: kept, unless the module masks padding; left padding comes
    before it and is masked. The warning decodes the padded row as the module's policy shows it."""
    collator = policy.module.OrvaneDataCollator(text_tokenizer, "<|assistant|>\n")
    pad = text_tokenizer.pad_token_id
    monkeypatch.setattr(text_tokenizer, "padding_side", side)
    examples = [dict(item, prompt=prompt) for item, prompt in zip(items(0, 1, 2), PROMPTS, strict=True)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator.torch_call(examples)
    rows = batch["input_ids"].tolist()
    expected, unmatched = reference_labels(policy, rows, collator.response_token_ids, pad=pad)
    assert batch["labels"].tolist() == expected and unmatched == [rows[2]]
    assert batch["labels"].data_ptr() != batch["input_ids"].data_ptr()
    pads = [i for i, token in enumerate(rows[0]) if token == pad]
    kept = [batch["labels"][0, i].item() for i in pads]
    assert pads and kept == [pad if side == "right" and not policy.masks_padding else IGNORE] * len(pads)
    decoded = text_tokenizer.decode(policy.warned(rows[2], pad=pad))
    assert ("<pad>" in decoded) is not policy.masks_padding
    assert [(w.category, str(w.message)) for w in caught] == [
        (UserWarning, missing_key_warning("<|assistant|>\n", decoded))
    ]


def test_padding_that_shares_the_end_of_sequence_id(policy, text_tokenizer):
    """With the pad id the eos id, a module that masks padding masks it by position, where the
    attention mask is 0; one that does not keeps the padding ids. Both keep every end-of-sequence
    mark after the template."""
    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.pad_token = tokenizer.eos_token
    collator = policy.module.OrvaneDataCollator(tokenizer, "<|assistant|>\n")
    chats = [("Hello", "Hi there!"), ("How are you? Please answer briefly and clearly.", "It is red.")]
    dataset = policy.module.OrvaneDataset(
        [{"messages": [{"role": "user", "content": u}, {"role": "assistant", "content": a}]} for u, a in chats],
        tokenizer,
        load_code_from_string(PREPROCESSOR_CODE, "preprocess"),
    )
    batch = collator.torch_call([dataset[0], dataset[1]])
    input_ids, labels = batch["input_ids"], batch["labels"]
    eos = tokenizer.eos_token_id
    assert (input_ids[0] == eos).sum() > 2  # message ends and padding
    expected, unmatched = reference_labels(policy, input_ids.tolist(), collator.response_token_ids, pad=-1)
    padding = batch["attention_mask"] == 0
    assert padding.any()
    if policy.masks_padding:
        expected = torch.tensor(expected).masked_fill(padding, IGNORE).tolist()
    assert labels.tolist() == expected and unmatched == []
    assert bool((labels[padding] == IGNORE).all()) is policy.masks_padding
    assert (labels[~padding & (input_ids == eos)] == eos).any()


# --- the in-memory path and the tensor-operation path ---


def as_general_path(input_ids: torch.Tensor, how: str) -> torch.Tensor:
    """The ids in a form the labels' memory pass does not take."""
    if how == "subclass":
        return input_ids.clone().as_subclass(TaggedTensor)
    if how == "int16":
        return input_ids.to(torch.int16)
    # Transposed storage: the labels copy keeps the strides, so its rows are not contiguous.
    return input_ids.t().contiguous().t()


GENERAL_FORMS = ["subclass", "int16", "transposed"]


def in_each_form(rows: list[list[int]]) -> list[torch.Tensor]:
    """The ids of `rows` as the memory pass takes them, and in two forms only the general path does."""
    ids = torch.tensor(rows)
    return [ids, as_general_path(ids, "subclass"), as_general_path(ids, "int16")]


@pytest.fixture
def tensor_operations(monkeypatch) -> dict[str, int]:
    """Counts the tensor operations only the general path makes: the label writes
    (Tensor.__setitem__) and the template comparisons (torch.equal)."""
    counts = {"setitem": 0, "equal": 0}
    real_setitem, real_equal = torch.Tensor.__setitem__, torch.equal

    def setitem(self: torch.Tensor, key: Any, value: Any) -> None:
        counts["setitem"] += 1
        real_setitem(self, key, value)

    def equal(a: Any, b: Any) -> bool:
        counts["equal"] += 1
        return real_equal(a, b)

    monkeypatch.setattr(torch.Tensor, "__setitem__", setitem)
    monkeypatch.setattr(torch, "equal", equal)
    return counts


# Each form of the ids, and for each module whether the general path serves it: the template searched
# (torch.equal) and the labels written (Tensor.__setitem__) by tensor operations. trainfeed2's padding
# mask gives transposed labels a new contiguous tensor, which the memory pass then takes.
PATH_CASES = {
    "int64": (lambda ids: ids, {"trainfeed": False, "trainfeed2": False}),
    "int32": (lambda ids: ids.to(torch.int32), {"trainfeed": False, "trainfeed2": False}),
    "subclass": (lambda ids: as_general_path(ids, "subclass"), {"trainfeed": True, "trainfeed2": True}),
    "int16": (lambda ids: as_general_path(ids, "int16"), {"trainfeed": True, "trainfeed2": True}),
    "transposed": (lambda ids: as_general_path(ids, "transposed"), {"trainfeed": True, "trainfeed2": False}),
}


@pytest.mark.parametrize(("make", "general"), PATH_CASES.values(), ids=PATH_CASES)
def test_which_path_serves_the_labels(policy, tensor_operations, make, general):
    input_ids = make(torch.tensor([[2, 5, 6, 3], [5, 6, 2, 0]]))
    batch, _ = collate(id_collator(policy), policy.module, input_ids)
    assert (bool(tensor_operations["equal"]), bool(tensor_operations["setitem"])) == (general[policy.name],) * 2
    assert batch["labels"].tolist() == reference_labels(policy, input_ids.tolist(), [5, 6])[0]


def test_template_ids_other_than_a_list_of_ints_take_the_general_path(policy, tensor_operations):
    collator = id_collator(policy)
    collator.response_token_ids = (5, 6)
    batch, _ = collate(collator, policy.module, torch.tensor([[2, 5, 6, 3]]))
    assert tensor_operations["equal"] and batch["labels"].tolist() == [[IGNORE] * 3 + [3]]


TOKENS = st.integers(min_value=0, max_value=4)


@st.composite
def masking_batches(draw: st.DrawFn) -> tuple[list[int], list[list[int]], int, int, bool]:
    """A template, rows of one width padded on either side, the pad id, the ignore index and the
    evaluation flag."""
    template = draw(st.lists(TOKENS, min_size=1, max_size=4))
    eval_mode = draw(st.booleans())
    width = draw(st.integers(min_value=1 if eval_mode else 0, max_value=12))
    pad = draw(st.sampled_from([PAD, 9]))
    rows = []
    for _ in range(draw(st.integers(min_value=1, max_value=5))):
        row = draw(st.lists(TOKENS, min_size=width, max_size=width))
        if width and draw(st.booleans()):
            # Plant the template (possibly cut off by the row end) somewhere.
            at = draw(st.integers(min_value=0, max_value=width - 1))
            row[at:] = (template + row[at:])[: width - at]
        padding = draw(st.integers(min_value=0, max_value=width))
        if padding:
            kept = row[: width - padding]
            row = [pad] * padding + kept if draw(st.booleans()) else kept + [pad] * padding
        rows.append(row)
    ignore = draw(st.sampled_from([IGNORE, -1, 0]))
    return template, rows, pad, ignore, eval_mode


@settings(max_examples=150, deadline=None)
@given(
    case=masking_batches(),
    fast_dtype=st.sampled_from([torch.int64, torch.int32]),
    general=st.sampled_from(GENERAL_FORMS),
)
def test_both_masking_paths_agree(policy, case, fast_dtype, general):
    template, rows, pad, ignore, eval_mode = case
    text = " ".join(map(str, template))
    tokenizer = IdTokenizer()
    tokenizer.pad_token_id = pad
    collator = policy.module.OrvaneDataCollator(tokenizer, text)
    collator.ignore_index = ignore
    base = torch.tensor(rows, dtype=torch.int64).reshape(len(rows), -1)
    examples = lambda: items(*range(len(rows)), eval_mode=eval_mode)  # noqa: E731
    results = [
        collate(collator, policy.module, input_ids, examples())
        for input_ids in (base.to(fast_dtype), as_general_path(base, general))
    ]
    expected, unmatched = reference_labels(policy, rows, template, pad=pad, ignore=ignore, eval_mode=eval_mode)
    warned = warned_about(policy, text, unmatched, pad=pad, ignore=ignore)
    assert [(batch["labels"].tolist(), caught) for batch, caught in results] == [(expected, warned)] * 2


# --- Python code run by a row's warning ---


class HookTokenizer(IdTokenizer):
    """An IdTokenizer whose first decode (the first row's warning) runs `hook`."""

    def __init__(self, hook: Callable[[], None]) -> None:
        self.hook: Callable[[], None] | None = hook

    def decode(self, row: Any) -> str:
        hook, self.hook = self.hook, None
        if hook:
            hook()
        return super().decode(row)


def new_storage(batch: dict, collator: Any) -> None:
    labels = batch["labels"]
    labels.set_(labels.clone())


def rebind(batch: dict, collator: Any) -> None:
    batch["labels"] = batch["labels"].clone()


WIDE = 1 << 12


def grow(batch: dict, collator: Any) -> None:
    batch["labels"].resize_(4, WIDE).fill_(1)


def grow_to_six_rows(batch: dict, collator: Any) -> None:
    batch["labels"].resize_(6, 4).fill_(1)


def replace_with_one_row(batch: dict, collator: Any) -> None:
    batch["labels"] = torch.ones(1, 4, dtype=batch["labels"].dtype)


def refill(batch: dict, collator: Any) -> None:
    collator.ignore_index -= 1


def retemplate(batch: dict, collator: Any) -> None:
    collator.response_token_ids = [2]


M, N = IGNORE, IGNORE - 1  # the ignore index, and the one `refill` sets
# Whatever the first row's warning changes, the masking finishes as the per-row tensor operations
# would, over the row count taken at the start: the labels afterwards (None: the batch fails with
# IndexError, its labels now a single row).
MEDDLES = {
    "new storage": (new_storage, [[M] * 4, [M, M, M, 3], [M] * 4, [M] * 4]),
    "rebind": (rebind, [[M] * 4, [M, M, M, 3], [M] * 4, [M] * 4]),
    "grow": (grow, [[M] * WIDE] * 4),  # rows of ones only: no template left
    "grow to six rows": (grow_to_six_rows, [[M] * 4] * 4 + [[1] * 4] * 2),  # the added rows are not the batch's
    "replace with one row": (replace_with_one_row, None),
    "refill": (refill, [[N] * 4, [N, N, N, 3], [N] * 4, [N] * 4]),
    "retemplate": (retemplate, [[M] * 4, [M, 5, 6, 3], [M] * 4, [M, M, 5, 6]]),
}


def collate_meddled(policy: Policy, input_ids: torch.Tensor, meddle: Callable[[dict, Any], None]) -> tuple:
    """The batch of four items whose first warning runs `meddle` on the batch and the collator, and
    the warnings' texts."""
    with encoders_returning(policy.module, input_ids) as calls, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tokenizer = HookTokenizer(lambda: meddle(calls[0][1], collator))
        collator = policy.module.OrvaneDataCollator(tokenizer, "5 6")
        batch = collator.torch_call(items(0, 1, 2, 3))
    return batch["labels"].tolist(), [str(w.message) for w in caught]


@pytest.mark.parametrize(("meddle", "expected"), MEDDLES.values(), ids=MEDDLES)
def test_masking_after_the_warning_changed_things(policy, meddle, expected):
    forms = in_each_form([[1, 1, 1, 0], [2, 5, 6, 3], [1, 1, 1, 1], [3, 2, 5, 6]])
    if expected is None:
        for input_ids in forms:
            with pytest.raises(IndexError):
                collate_meddled(policy, input_ids, meddle)
        return
    results = [collate_meddled(policy, input_ids, meddle) for input_ids in forms]
    assert results[0][0] == expected
    assert results[1] == results[0] == results[2]


def test_warning_turned_error_stops_at_that_row(policy):
    rows = [[5, 6, 2, 0], [2, 3, 0, 0], [5, 6, 3, 3]]
    # The first row is masked, the padding of each row too if the module masks it before the search.
    first = [IGNORE, IGNORE, 2, IGNORE if policy.masks_padding else 0]
    for input_ids in in_each_form(rows):
        examples = items(0, 1, 2)
        with encoders_returning(policy.module, input_ids) as calls, warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            with pytest.raises(UserWarning, match="Could not find response key"):
                policy.module.OrvaneDataCollator(IdTokenizer(), "5 6").torch_call(examples)
        assert calls[-1][1]["labels"].tolist() == [first, policy.searched(rows[1]), rows[2]]
        assert all("idx" in item for item in examples)


# --- the items and the index column ---


@pytest.mark.parametrize(
    ("flags", "column"),
    [
        ((True, True, True), [7, 8, 9]),
        ((True, False, 0), [7, 8, 9]),
        ((False, True, True), [IGNORE, IGNORE, IGNORE]),
        (([], True, True), [IGNORE, IGNORE, IGNORE]),
        (([1], None, None), [7, 8, 9]),
    ],
)
def test_index_column_follows_the_first_items_flag(policy, flags, column):
    rows = [[2, 5, 6, 3, 0], [2, 5, 6, 3, 3], [1, 1, 1, 1, 1]]
    training = reference_labels(policy, rows, [5, 6])[0]
    evaluating = column[0] != IGNORE
    rest = [[0] * 4] * 3 if evaluating and policy.zeroes_evaluation_rows else [row[1:] for row in training]
    for input_ids in in_each_form(rows):
        examples = [dict(item, eval_mode=flag) for item, flag in zip(items(7, 8, 9), flags, strict=True)]
        batch, caught = collate(id_collator(policy), policy.module, input_ids, examples)
        labels = batch["labels"].tolist()
        assert [row[0] for row in labels] == column
        assert [row[1:] for row in labels] == rest
        assert len(caught) == 1 and all("idx" not in item for item in examples)


@pytest.mark.parametrize(
    ("examples", "error", "match"),
    [
        ([], IndexError, None),
        ([{"prompt": "a", "images": None, "messages": [], "idx": 0}], KeyError, "eval_mode"),
        ([{"prompt": "a", "images": None, "messages": [], "eval_mode": False}], KeyError, "idx"),
        ([*items(0), {"other": 1, **items(1)[0]}], KeyError, "other"),
    ],
    ids=["no items", "no eval_mode", "no idx", "key the first item lacks"],
)
def test_malformed_examples_fail_with_the_lookup_error(policy, examples, error, match):
    with encoders_returning(policy.module, torch.tensor([[5, 6]])) as calls, pytest.raises(error, match=match):
        id_collator(policy).torch_call(examples)
    assert calls == []


class LyingMode(TorchFunctionMode):
    """Answers every tensor's data_ptr with memory no tensor owns."""

    def __torch_function__(self, func: Any, types: Any, args: Any = (), kwargs: Any = None) -> Any:
        if getattr(func, "__name__", None) == "data_ptr":
            return 16
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("state", ["torch function mode", "default device"])
def test_labels_do_not_follow_the_ambient_torch_state(policy, state):
    """A torch function mode is answered through tensor operations; the default device leaves the
    labels on the ids' device."""
    rows = [[2, 5, 6, 3], [5, 6, 0, 0], [1, 1, 1, 1]]
    with LyingMode() if state == "torch function mode" else torch.device("meta"):
        batch, caught = collate(id_collator(policy), policy.module, torch.tensor(rows, device="cpu"))
    assert batch["labels"].device.type == "cpu"
    assert batch["labels"].tolist() == reference_labels(policy, rows, [5, 6])[0] and len(caught) == 1
