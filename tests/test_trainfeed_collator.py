"""trainfeed's completion-only collator: gathering, label masking, the index column."""

from __future__ import annotations

import contextlib
import warnings
from typing import Any

import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane_sdk.fast.train import trainfeed
from tests.support.helpers import encoders_returning

IGNORE = -100

WARNING_HEAD = "Could not find response key `"
WARNING_MIDDLE = "` in the following instance: "
WARNING_TAIL = (
    ". This instance will be ignored in loss calculation. "
    "Note, if this happens often, consider increasing the `max_seq_length`."
)


class IdTokenizer:
    """Text is a space-separated list of token ids; decode writes a row back so."""

    pad_token_id = 0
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
    return [{"prompt": f"p{i}", "images": None, "idx": i, "eval_mode": eval_mode} for i in idxs]


def missing_key_warning(template: str, decoded: str) -> str:
    return WARNING_HEAD + template + WARNING_MIDDLE + decoded + WARNING_TAIL


def reference_labels(rows: list[list[int]], ids: list[int], ignore: int = IGNORE):
    """Masks each row up to the end of its first template occurrence, or whole."""
    labels, unmatched = [], []
    n = len(ids)
    for row in rows:
        start = next((p for p in range(len(row)) if row[p : p + n] == ids), None)
        if start is None:
            labels.append([ignore] * len(row))
            unmatched.append(row)
        else:
            labels.append([ignore] * (start + n) + row[start + n :])
    return labels, unmatched


@pytest.fixture
def encode_as():
    """``encode_as(input_ids, **extra)``: from then on the module's encoders
    return a batch of these tensors; returns the (values, batch) of each call."""
    with contextlib.ExitStack() as stack:
        yield lambda input_ids, **extra: stack.enter_context(encoders_returning(trainfeed, input_ids, **extra))


@pytest.fixture
def id_collator():
    return trainfeed.OrvaneDataCollator(IdTokenizer(), "5 6")


def collate(collator, input_ids, encode_as, examples=None):
    encode_as(input_ids)
    examples = examples if examples is not None else items(*range(len(input_ids)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator.torch_call(examples)
    return batch, [(w.category, str(w.message)) for w in caught]


# --- construction ---


@pytest.mark.parametrize(
    "processor_fixture, expected",
    [(None, "default"), ("llava_processor", "default"), ("qwen_processor", "qwen2_5_vl")],
)
def test_attributes(request, text_tokenizer, processor_fixture, expected):
    processor = request.getfixturevalue(processor_fixture) if processor_fixture else None
    collator = trainfeed.OrvaneDataCollator(text_tokenizer, "<|assistant|>\n", processor=processor)
    assert collator.tokenizer is text_tokenizer and collator.processor is processor
    assert collator.processor_type == expected
    assert collator.response_template == "<|assistant|>\n"
    assert collator.response_token_ids == text_tokenizer.encode("<|assistant|>\n", add_special_tokens=False)
    assert type(collator.response_token_ids) is list and collator.ignore_index == IGNORE


@pytest.mark.parametrize("processor", [0, [], ""])
def test_false_processor_is_default_without_asking_the_detector(monkeypatch, processor):
    asked = []
    monkeypatch.setattr(trainfeed, "detect_processor_type", lambda p: asked.append(p) or "qwen2_5_vl")
    collator = trainfeed.OrvaneDataCollator(IdTokenizer(), "5", processor=processor)
    assert collator.processor_type == "default" and asked == []
    truthy = object()
    assert trainfeed.OrvaneDataCollator(IdTokenizer(), "5", truthy).processor_type == "qwen2_5_vl"
    assert asked == [truthy]


def test_base_initialiser_is_reached_after_the_class_name_is_rebound(monkeypatch):
    original = trainfeed.OrvaneDataCollator
    monkeypatch.setattr(trainfeed, "OrvaneDataCollator", type("Other", (), {}))
    collator = original(tokenizer=IdTokenizer(), response_template="5 6")
    assert collator.response_token_ids == [5, 6] and collator.ignore_index == IGNORE

    class Derived(original):
        pass

    assert Derived(IdTokenizer(), "7").response_token_ids == [7]


# --- label masking ---

MASKING_CASES = {
    "template at position 0": ([[5, 6, 2, 3]], [[IGNORE, IGNORE, 2, 3]]),
    "only the first of two occurrences": (
        [[2, 5, 6, 3, 5, 6, 4]],
        [[IGNORE, IGNORE, IGNORE, 3, 5, 6, 4]],
    ),
    "first token alone then the template": ([[5, 2, 5, 6, 3]], [[IGNORE] * 4 + [3]]),
    "template ends the row": ([[2, 3, 5, 6]], [[IGNORE] * 4]),
    "right padding after the template stays": ([[2, 5, 6, 3, 0, 0]], [[IGNORE] * 3 + [3, 0, 0]]),
    "left padding before the template is masked": ([[0, 0, 2, 5, 6, 3]], [[IGNORE] * 5 + [3]]),
}


@pytest.mark.parametrize("rows, expected", MASKING_CASES.values(), ids=MASKING_CASES.keys())
def test_masking_up_to_the_first_template(id_collator, encode_as, rows, expected):
    input_ids = torch.tensor(rows)
    batch, caught = collate(id_collator, input_ids, encode_as)
    assert batch["labels"].tolist() == expected and caught == []
    assert batch["input_ids"] is input_ids and batch["input_ids"].tolist() == rows


WHOLE_ROW_CASES = {
    "first token without the rest": [2, 5, 3, 6],
    "template cut by the row end": [2, 3, 4, 5],
    "no template token at all": [2, 3, 4, 7],
    "second token before the first": [6, 5, 2, 3],
}


@pytest.mark.parametrize("row", WHOLE_ROW_CASES.values(), ids=WHOLE_ROW_CASES.keys())
def test_row_without_the_template_is_ignored_whole_with_one_warning(id_collator, encode_as, row):
    rows = [[2, 5, 6, 3], row]
    batch, caught = collate(id_collator, torch.tensor(rows), encode_as)
    assert batch["labels"].tolist() == [[IGNORE] * 3 + [3], [IGNORE] * 4]
    assert caught == [(UserWarning, missing_key_warning("5 6", " ".join(map(str, row))))]


def test_batch_without_any_template_warns_once_per_row(id_collator, encode_as):
    rows = [[2, 3, 4], [4, 3, 2], [5, 5, 5]]
    batch, caught = collate(id_collator, torch.tensor(rows), encode_as)
    assert batch["labels"].tolist() == [[IGNORE] * 3] * 3
    assert [message for _, message in caught] == [
        missing_key_warning("5 6", "2 3 4"),
        missing_key_warning("5 6", "4 3 2"),
        missing_key_warning("5 6", "5 5 5"),
    ]


def test_single_token_template(encode_as):
    collator = trainfeed.OrvaneDataCollator(IdTokenizer(), "5")
    batch, caught = collate(collator, torch.tensor([[2, 5, 3, 5], [5, 2, 3, 4]]), encode_as)
    assert batch["labels"].tolist() == [[IGNORE, IGNORE, 3, 5], [IGNORE, 2, 3, 4]] and caught == []


def test_real_tokenizer_padding_and_warning_text(text_tokenizer, monkeypatch):
    """Right padding keeps pad ids after the template; the warning decodes the padded row."""
    collator = trainfeed.OrvaneDataCollator(text_tokenizer, "<|assistant|>\n")
    template = collator.response_token_ids
    long_prompt = "<|user|>\nHow are you?<|end|>\n<|assistant|>\nI'm doing well, thanks!<|end|>\n"
    examples = [
        {"prompt": "<|user|>\nHello<|end|>\n<|assistant|>\nHi<|end|>\n", "images": None, "idx": 0, "eval_mode": False},
        {"prompt": long_prompt, "images": None, "idx": 1, "eval_mode": False},
        {"prompt": "<|user|>\nHello<|end|>\n", "images": None, "idx": 2, "eval_mode": False},
    ]
    for side in ("right", "left"):
        monkeypatch.setattr(text_tokenizer, "padding_side", side)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            batch = collator.torch_call([dict(item) for item in examples])
        rows = batch["input_ids"].tolist()
        expected, unmatched = reference_labels(rows, template)
        assert batch["labels"].tolist() == expected
        assert batch["labels"].data_ptr() != batch["input_ids"].data_ptr()
        # The short row is padded: its pad ids lie after the template on the
        # right and are kept, before it on the left and are masked.
        pads = [i for i, token in enumerate(rows[0]) if token == text_tokenizer.pad_token_id]
        assert pads
        kept = [batch["labels"][0, i].item() for i in pads]
        assert kept == ([text_tokenizer.pad_token_id] * len(pads) if side == "right" else [IGNORE] * len(pads))
        decoded = text_tokenizer.decode(batch["input_ids"][2])
        assert "<pad>" in decoded and unmatched == [rows[2]]
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, missing_key_warning("<|assistant|>\n", decoded))
        ]


def test_empty_template_fails_with_index_error(encode_as):
    collator = trainfeed.OrvaneDataCollator(IdTokenizer(), "")
    assert collator.response_token_ids == []
    encode_as(torch.tensor([[1, 2]]))
    with pytest.raises(IndexError):
        collator.torch_call(items(0))


def test_warning_turned_error_stops_at_that_row(id_collator, encode_as):
    rows = [[5, 6, 2], [2, 3, 4], [5, 6, 3]]
    for input_ids in (torch.tensor(rows), torch.tensor(rows).as_subclass(TaggedTensor)):
        calls = encode_as(input_ids)
        examples = items(0, 1, 2)
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            with pytest.raises(UserWarning, match="Could not find response key"):
                id_collator.torch_call(examples)
        labels = calls[-1][1]["labels"]
        assert labels.tolist() == [[IGNORE, IGNORE, 2], [2, 3, 4], [5, 6, 3]]
        assert all("idx" in item for item in examples)


def test_changed_ignore_index_is_used(id_collator, encode_as):
    id_collator.ignore_index = -1
    batch, _ = collate(id_collator, torch.tensor([[2, 5, 6, 3], [2, 2, 2, 2]]), encode_as)
    assert batch["labels"].tolist() == [[-1, -1, -1, 3], [-1] * 4]


# --- the in-memory path and the tensor-operation path agree ---


def as_general_path(input_ids: torch.Tensor, how: str) -> torch.Tensor:
    if how == "subclass":
        return input_ids.clone().as_subclass(TaggedTensor)
    if how == "int16":
        return input_ids.to(torch.int16)
    # Transposed storage: clone() keeps the strides, so the labels are not contiguous.
    return input_ids.t().contiguous().t()


@pytest.fixture
def equal_calls(monkeypatch) -> list[int]:
    """Counts calls of torch.equal, which only the tensor-operation path makes."""
    calls: list[int] = []
    real = torch.equal

    def counting(a: Any, b: Any) -> bool:
        calls.append(1)
        return real(a, b)

    monkeypatch.setattr(torch, "equal", counting)
    return calls


@pytest.mark.parametrize(
    "make, general",
    [
        (lambda ids: ids, False),
        (lambda ids: ids.to(torch.int32), False),
        (lambda ids: as_general_path(ids, "subclass"), True),
        (lambda ids: as_general_path(ids, "int16"), True),
        (lambda ids: as_general_path(ids, "transposed"), True),
    ],
    ids=["int64", "int32", "subclass", "int16", "transposed"],
)
def test_which_path_serves_the_labels(equal_calls, id_collator, encode_as, make, general):
    rows = torch.tensor([[2, 5, 6, 3], [5, 6, 2, 2]])
    input_ids = make(rows)
    calls = encode_as(input_ids)
    id_collator.torch_call(items(0, 1))
    labels = calls[-1][1]["labels"]
    assert bool(equal_calls) is general
    assert labels.tolist() == reference_labels(input_ids.tolist(), [5, 6])[0]


def test_template_ids_other_than_a_list_of_ints_take_the_general_path(equal_calls, id_collator, encode_as):
    id_collator.response_token_ids = (5, 6)
    batch, _ = collate(id_collator, torch.tensor([[2, 5, 6, 3]]), encode_as)
    assert equal_calls and batch["labels"].tolist() == [[IGNORE] * 3 + [3]]


class MeddlingTokenizer(IdTokenizer):
    """A decode that changes the batch or the collator while a batch is masked."""

    def __init__(self, meddle):
        self.meddle = meddle
        self.calls: list = []  # the (values, batch) of each encoder call
        self.collator: Any = None

    @property
    def batch(self) -> dict:
        return self.calls[-1][1]

    def decode(self, row):
        if self.meddle:
            self.meddle(self)
            self.meddle = None
        return super().decode(row)


def new_storage(tok):
    labels = tok.batch["labels"]
    labels.set_(labels.clone())


def grow(tok):
    labels = tok.batch["labels"]
    labels.resize_(4, 1 << 14)
    labels.fill_(1)


def rebind(tok):
    tok.batch["labels"] = tok.batch["labels"].clone()


def refill(tok):
    tok.collator.ignore_index -= 1


def retemplate(tok):
    tok.collator.response_token_ids = [2]


@pytest.mark.parametrize("meddle", [new_storage, grow, rebind, refill, retemplate])
def test_masking_after_the_decode_changed_things(meddle):
    """Python code run for the warning may change the labels; both paths follow it alike."""
    results = []
    for general in (False, True):
        tokenizer = MeddlingTokenizer(meddle)
        collator = trainfeed.OrvaneDataCollator(tokenizer, "5 6")
        tokenizer.collator = collator
        input_ids = torch.tensor([[1, 1, 1, 1], [2, 5, 6, 3], [1, 1, 1, 1], [3, 2, 5, 6]])
        if general:
            input_ids = input_ids.as_subclass(TaggedTensor)
        with (
            encoders_returning(trainfeed, input_ids) as tokenizer.calls,
            warnings.catch_warnings(record=True) as caught,
        ):
            warnings.simplefilter("always")
            batch = collator.torch_call(items(0, 1, 2, 3))
        results.append((batch["labels"][:, :6].tolist(), [str(w.message) for w in caught]))
    assert results[0] == results[1]
    # The first row is masked whole; the others follow the changed state.
    assert results[0][0][0][:4] == [collator.ignore_index] * 4


TOKENS = st.integers(min_value=0, max_value=4)


@st.composite
def masking_batches(draw):
    template = draw(st.lists(TOKENS, min_size=1, max_size=4))
    width = draw(st.integers(min_value=0, max_value=12))
    rows = []
    for _ in range(draw(st.integers(min_value=1, max_value=5))):
        row = draw(st.lists(TOKENS, min_size=width, max_size=width))
        if width and draw(st.booleans()):
            # Plant the template (possibly cut off by the row end) somewhere.
            at = draw(st.integers(min_value=0, max_value=width - 1))
            row[at:] = (template + row[at:])[: width - at]
        pad = draw(st.integers(min_value=0, max_value=width))
        if pad:
            row = [9] * pad + row[: width - pad] if draw(st.booleans()) else row[: width - pad] + [9] * pad
        rows.append(row)
    ignore = draw(st.sampled_from([IGNORE, -1, 0]))
    return template, rows, ignore


@settings(max_examples=150, deadline=None)
@given(
    case=masking_batches(),
    fast_dtype=st.sampled_from([torch.int64, torch.int32]),
    general=st.sampled_from(["subclass", "int16", "transposed"]),
)
def test_both_masking_paths_agree(case, fast_dtype, general):
    template, rows, ignore = case
    collator = trainfeed.OrvaneDataCollator(IdTokenizer(), " ".join(map(str, template)))
    collator.ignore_index = ignore
    base = torch.tensor(rows, dtype=torch.int64).reshape(len(rows), -1)
    results = []
    for input_ids in (base.to(fast_dtype), as_general_path(base, general)):
        with encoders_returning(trainfeed, input_ids), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            batch = collator.torch_call(items(*range(len(rows))))
        results.append((batch["labels"].tolist(), [(w.category, str(w.message)) for w in caught]))
    expected, unmatched = reference_labels(base.tolist(), template, ignore)
    expected_warnings = [
        (UserWarning, missing_key_warning(" ".join(map(str, template)), " ".join(map(str, row)))) for row in unmatched
    ]
    assert results[0] == results[1] == (expected, expected_warnings)


# --- gathering, the items and the index column ---


def test_values_hold_every_field_but_eval_mode_and_idx(id_collator, encode_as):
    calls = encode_as(torch.tensor([[5, 6], [5, 6]]))
    images = [object()]
    examples = [
        {"prompt": "a", "images": images, "idx": 0, "eval_mode": False, "extra": 1},
        {"extra": 2, "prompt": "b", "idx": 1, "eval_mode": False},
    ]
    kept = [dict(item) for item in examples]
    id_collator.torch_call(examples)
    values, batch = calls[-1]
    assert list(values) == ["prompt", "images", "extra"]
    assert values == {"prompt": ["a", "b"], "images": [images], "extra": [1, 2]}
    assert values["images"][0] is images
    for item, before in zip(examples, kept, strict=True):
        del before["idx"]
        assert item == before
    assert examples[0]["images"] is images
    # Collated items have lost "idx": a second call fails.
    with pytest.raises(KeyError, match="idx"):
        id_collator.torch_call(examples)


@pytest.mark.parametrize(
    "examples, error",
    [
        ([], IndexError),
        ([{"prompt": "a", "images": None, "idx": 0}], KeyError),
        ([{"prompt": "a", "images": None, "eval_mode": False}], KeyError),
        ([*items(0), {"prompt": "b", "idx": 1, "eval_mode": False, "other": 1}], KeyError),
    ],
    ids=["no items", "no eval_mode", "no idx", "key the first item lacks"],
)
def test_malformed_examples(id_collator, encode_as, examples, error):
    calls = encode_as(torch.tensor([[5, 6]]))
    with pytest.raises(error):
        id_collator.torch_call(examples)
    assert calls == []


@pytest.mark.parametrize(
    "flags, column",
    [
        ((True, True, True), [7, 8, 9]),
        ((True, False, 0), [7, 8, 9]),
        ((False, True, True), [IGNORE, IGNORE, IGNORE]),
        (([], True, True), [IGNORE, IGNORE, IGNORE]),
        (([1], None, None), [7, 8, 9]),
    ],
)
def test_index_column_follows_the_first_items_flag(id_collator, encode_as, flags, column):
    examples = [dict(item, eval_mode=flag) for item, flag in zip(items(7, 8, 9), flags, strict=True)]
    batch, caught = collate(id_collator, torch.tensor([[2, 5, 6, 3]] * 3), encode_as, examples)
    assert batch["labels"][:, 0].tolist() == column
    assert batch["labels"][:, 1:].tolist() == [[IGNORE, IGNORE, 3]] * 3
    assert all("idx" not in item for item in examples)


def test_index_column_on_the_general_path(id_collator, encode_as):
    input_ids = torch.tensor([[2, 5, 6, 3], [1, 1, 1, 1]]).as_subclass(TaggedTensor)
    batch, caught = collate(id_collator, input_ids, encode_as, items(4, 5, eval_mode=True))
    assert batch["labels"].tolist() == [[4, IGNORE, IGNORE, 3], [5, IGNORE, IGNORE, IGNORE]]
    assert len(caught) == 1


# --- through the real encoders ---


def test_default_and_qwen_encoders_are_used(monkeypatch, text_tokenizer, qwen_processor, red_image):
    used = []
    for name in ("default_encoder", "qwen_vl_encoder", "default_image_encoder"):
        real = getattr(trainfeed, name)
        monkeypatch.setattr(trainfeed, name, lambda t, p, v, name=name, real=real: used.append(name) or real(t, p, v))
    text = trainfeed.OrvaneDataCollator(text_tokenizer, "<|assistant|>\n")
    batch = text.torch_call(
        [
            {
                "prompt": "<|user|>\nHello<|end|>\n<|assistant|>\nHi there!<|end|>\n",
                "images": None,
                "idx": 0,
                "eval_mode": False,
            }
        ]
    )
    assert {"input_ids", "attention_mask", "labels"} <= set(batch)
    tokenizer = qwen_processor.tokenizer
    qwen = trainfeed.OrvaneDataCollator(tokenizer, "<|im_start|>assistant\n", processor=qwen_processor)
    prompt = (
        "<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>Describe<|im_end|>\n"
        "<|im_start|>assistant\nIt is red.<|im_end|>\n"
    )
    batch = qwen.torch_call([{"prompt": prompt, "images": [red_image], "idx": 0, "eval_mode": False}])
    assert used == ["default_encoder", "qwen_vl_encoder"]
    assert "pixel_values" in batch and "image_grid_thw" in batch
    expected, _ = reference_labels(batch["input_ids"].tolist(), qwen.response_token_ids)
    assert batch["labels"].tolist() == expected
