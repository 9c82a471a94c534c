"""trainfeed2's collator: its template search, on both paths, and what its collate step does that
trainfeed's does not (images from each item's messages, an overridable search). The masking both
modules share is in test_masking.py.

The in-memory search serves exact CPU int64/int32 contiguous rows; int16, a
tensor subclass or a non-contiguous row takes the search made of tensor
operations. Both must give the same results and warnings.
"""

import copy
import warnings

import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st
from torch.overrides import TorchFunctionMode

from orvane_sdk.fast.inspect import load_code_from_string
from orvane_sdk.fast.train import trainfeed2
from tests.support.helpers import PREPROCESSOR_CODE, encoders_returning, refcount_changes

TEMPLATE = "<|assistant|>\n"
IGNORE = -100


class Subclass(torch.Tensor):
    pass


def general_forms(row):
    """The same int64 row in forms that only the general path accepts."""
    yield row.to(torch.int16)
    yield row.as_subclass(Subclass)
    yield torch.stack([row, row], dim=1)[:, 0]  # non-contiguous unless length <= 1


@pytest.fixture(scope="module")
def collator(text_tokenizer):
    return trainfeed2.OrvaneDataCollator(text_tokenizer, TEMPLATE)


@pytest.fixture(scope="module")
def ids(collator):
    """Template ids (two tokens), a filler token and the padding id."""
    first, second = collator.response_token_ids
    return first, second, collator.tokenizer.convert_tokens_to_ids("<|user|>"), collator.tokenizer.pad_token_id


def items(count, eval_mode=False, first_idx=0):
    return [{"prompt": "p", "messages": [], "idx": first_idx + i, "eval_mode": eval_mode} for i in range(count)]


def search(collator, row):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = collator.detect_response_template_start_idx(row)
    return result, [str(w.message) for w in caught if w.category is UserWarning]


# --- the search method -----------------------------------------------------


@pytest.mark.parametrize(
    "shape, expected",
    [
        ("x x x T t x", 3),
        ("T t x T t", 0),
        ("x T x T t", 3),
        ("T", None),
        ("x x T", None),
        ("t T x", None),
        ("", None),
    ],
    ids=[
        "at 3",
        "two occurrences",
        "after a partial match",
        "first token only",
        "cut off at the end",
        "reversed",
        "empty",
    ],
)
def test_search_finds_the_first_occurrence(collator, ids, shape, expected):
    first, second, filler, _ = ids
    tokens = [{"T": first, "t": second, "x": filler}[c] for c in shape.split()]
    row = torch.tensor(tokens, dtype=torch.long)
    forms = [tokens, row, *(general_forms(row) if tokens else ())]
    for form in forms:
        result, warned = search(collator, form)
        if expected is None:
            assert result is None
            decoded = collator.tokenizer.decode(tokens)
            assert warned == [
                f"Could not find response key `{TEMPLATE}` in the following instance: {decoded}. This instance will "
                "be ignored in loss calculation. Note, if this happens often, consider increasing the `max_seq_length`."
            ]
        else:
            assert warned == []
            assert isinstance(result, torch.Tensor) and result.shape == () and int(result) == expected
            assert (result.dtype, result.device) == (torch.int64, torch.device("cpu"))


def test_warning_leaves_out_masked_positions(collator, ids):
    _, _, filler, _ = ids
    result, warned = search(collator, torch.tensor([filler, IGNORE, IGNORE]))
    assert result is None
    assert f"instance: {collator.tokenizer.decode([filler])}." in warned[0]


# Rows the search turns into a tensor (torch.tensor) and searches with tensor
# operations; what torch or the tokenizer's decode raises reaches the caller.
ODD_ROWS = {
    "None": (None, RuntimeError),
    "str": ("text", TypeError),
    "floats": ([1.5, 2.5], TypeError),  # no template: the tokenizer cannot decode floats
    "nested": ([[1, 2], [3, 4]], "warns"),
    "0-d": (torch.tensor(5), "warns"),
    "2-D": (torch.zeros(2, 3, dtype=torch.long), "warns"),
    "meta": (torch.empty(3, dtype=torch.long, device="meta"), NotImplementedError),
    "huge": ([2**70], "as torch"),
}


def raised_by_torch(row: object) -> type[BaseException]:
    try:
        torch.tensor(row)
    except Exception as error:
        return type(error)
    raise AssertionError(f"torch.tensor({row!r}) succeeded")


@pytest.mark.parametrize(("row", "outcome"), ODD_ROWS.values(), ids=ODD_ROWS.keys())
def test_odd_rows(collator, row, outcome):
    if outcome == "warns":
        result, warned = search(collator, row)
        assert result is None and len(warned) == 1 and warned[0].startswith("Could not find response key")
    else:
        # torch 2.8 raises RuntimeError for an integer too large for int64, later releases ValueError.
        if outcome == "as torch":
            outcome = raised_by_torch(row)
        with pytest.raises(outcome), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            collator.detect_response_template_start_idx(row)


def test_template_without_tokens_fails_the_search(collator):
    empty = copy.copy(collator)
    empty.response_token_ids = []
    with pytest.raises(IndexError):
        empty.detect_response_template_start_idx([1, 2])


# --- torch_call ------------------------------------------------------------


def test_items_and_values(collator, ids):
    _, _, filler, _ = ids
    batch_items = items(2)
    with encoders_returning(trainfeed2, torch.tensor([[filler], [filler]])) as batches, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        trainfeed2.process_vision_info, real = None, trainfeed2.process_vision_info  # never called
        try:
            collator.torch_call(batch_items)
        finally:
            trainfeed2.process_vision_info = real
    assert batches[0][0] == {"prompt": ["p", "p"]}
    assert batch_items == [{"prompt": "p", "messages": [], "eval_mode": False}] * 2
    with pytest.raises(KeyError, match="idx"):
        collator.torch_call(batch_items)


def test_images_come_from_each_items_messages(text_tokenizer, monkeypatch):
    seen = []

    def vision_info(messages):
        seen.append(messages)
        return f"images of {len(seen)}", None

    monkeypatch.setattr(trainfeed2, "process_vision_info", vision_info)
    collator = trainfeed2.OrvaneDataCollator(text_tokenizer, TEMPLATE, processor="a processor")
    batch_items = items(3)
    messages = [item["messages"] for item in batch_items]
    with encoders_returning(trainfeed2, torch.zeros(3, 3, dtype=torch.long)) as encoded, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        collator.torch_call(batch_items)
    assert all(a is b for a, b in zip(seen, messages, strict=False)) and len(seen) == 3
    assert encoded[0][0] == {"prompt": ["p"] * 3, "images": ["images of 1", "images of 2", "images of 3"]}


def test_vision_helper_errors_propagate_unchanged(text_tokenizer, monkeypatch):
    error = ValueError("unreadable image")

    def vision_info(messages):
        raise error

    monkeypatch.setattr(trainfeed2, "process_vision_info", vision_info)
    collator = trainfeed2.OrvaneDataCollator(text_tokenizer, TEMPLATE, processor="a processor")
    with pytest.raises(ValueError) as raised:
        collator.torch_call(items(2))
    assert raised.value is error


def test_a_batch_without_messages_fails_with_the_lookup_error(collator):
    with pytest.raises(KeyError, match="messages"):
        collator.torch_call([{"prompt": "p", "idx": 0, "eval_mode": False}])


def test_false_processor_reaches_the_multimodal_checks(text_tokenizer):
    class FalseProcessor:
        def __bool__(self):
            return False

    collator = trainfeed2.OrvaneDataCollator(text_tokenizer, TEMPLATE, processor=FalseProcessor())
    with pytest.raises(AssertionError, match=r"Images are not found in the values: \{'prompt': \['p'\]\}"):
        collator.torch_call(items(1))


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.int16])
@pytest.mark.parametrize(
    "answer",
    [None, 1, 0, -1, -9, 10**30, -(10**30), torch.tensor(1), torch.tensor(2, dtype=torch.int32),
     torch.tensor(2**31 - 1, dtype=torch.int32), torch.tensor(2**63 - 1), torch.tensor([1])],
    ids=["None", "1", "0", "-1", "-9", "huge", "huge negative", "tensor", "int32 tensor", "int32 wrapping",
         "int64 wrapping", "1-element"],
)  # fmt: skip
def test_an_override_of_the_search_is_used(collator, ids, dtype, answer):
    first, second, filler, pad = ids
    seen = []

    class Custom(trainfeed2.OrvaneDataCollator):
        def detect_response_template_start_idx(self, row):
            seen.append((super().detect_response_template_start_idx(row), row.clone()))
            return answer

    custom = copy.copy(collator)
    custom.__class__ = Custom
    input_ids = torch.tensor([[first, second, filler, filler, pad], [filler, first, second, pad, pad]], dtype=dtype)
    with encoders_returning(trainfeed2, input_ids), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = custom.torch_call(items(2))["labels"]

    padded = input_ids.masked_fill(input_ids == pad, IGNORE)
    assert [int(found) for found, _ in seen] == [0, 1]
    assert all(torch.equal(row, padded[i]) for i, (_, row) in enumerate(seen))
    expected = padded.clone()
    with warnings.catch_warnings(record=True) as expected_warnings:
        warnings.simplefilter("always")
        for i in range(2):
            if answer is None:
                expected[i, :] = IGNORE
            else:
                expected[i, : answer + 2] = IGNORE
    assert labels.dtype == dtype and torch.equal(labels, expected)
    assert [str(w.message) for w in caught] == [str(w.message) for w in expected_warnings]


def test_a_search_rebound_on_the_class_is_called_for_each_row(collator, ids, monkeypatch):
    first, second, filler, pad = ids
    seen = []
    monkeypatch.setattr(
        trainfeed2.OrvaneDataCollator, "detect_response_template_start_idx", lambda self, row: seen.append(row) or 0
    )
    with encoders_returning(trainfeed2, torch.tensor([[filler, first, second], [filler, filler, pad]])):
        labels = collator.torch_call(items(2))["labels"]
    assert len(seen) == 2 and labels.tolist() == [[IGNORE, IGNORE, second], [IGNORE, IGNORE, IGNORE]]


def test_hostile_override_that_shrinks_the_labels(collator, ids):
    first, second, filler, _ = ids

    calls = []

    class Shrinking(trainfeed2.OrvaneDataCollator):
        def detect_response_template_start_idx(self, row):
            calls.append(row)
            if len(calls) == 3:  # the last row: its labels row is gone once it returns
                row._base.resize_(1, 1)
            return 0

    shrinking = copy.copy(collator)
    shrinking.__class__ = Shrinking
    with encoders_returning(trainfeed2, torch.tensor([[first, second, filler]] * 3)), pytest.raises(IndexError):
        shrinking.torch_call(items(3))


def test_a_torch_function_mode_is_answered_through_tensor_operations(collator, ids):
    first, second, filler, _ = ids

    class LyingMode(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            if getattr(func, "__name__", None) == "data_ptr":
                return 16  # memory no tensor owns
            return func(*args, **(kwargs or {}))

    with LyingMode():
        found = collator.detect_response_template_start_idx([filler, first, second])
    assert int(found) == 1


def test_results_stay_on_the_rows_device_whatever_the_default_device(collator, ids):
    first, second, filler, _ = ids
    row = torch.tensor([filler, first, second])
    with torch.device("meta"):
        results = [collator.detect_response_template_start_idx(form) for form in (row, *general_forms(row))]
    assert [(int(r), r.device.type, r.dtype) for r in results] == [(1, "cpu", torch.int64)] * 4


TOKENS = st.sampled_from([0, 1, 2, 3])


@settings(max_examples=150, deadline=None)
@given(template=st.lists(TOKENS, min_size=1, max_size=3), tokens=st.lists(TOKENS, max_size=10))
def test_every_form_of_a_row_finds_the_same_start(collator, template, tokens):
    """The search in the row's memory and the one made of tensor operations agree, with the first
    occurrence; the masking paths built on them are compared in test_masking.py."""
    subject = copy.copy(collator)
    subject.response_token_ids = template
    starts = [p for p in range(len(tokens)) if tokens[p : p + len(template)] == template]
    row = torch.tensor(tokens, dtype=torch.long)
    fast, fast_warned = search(subject, row)
    assert (None if fast is None else int(fast)) == (starts[0] if starts else None)
    assert len(fast_warned) == (0 if starts else 1)
    for form in general_forms(row) if tokens else ():
        general, general_warned = search(subject, form)
        assert general_warned == fast_warned
        if fast is None:
            assert general is None
        else:
            assert (general.dtype, general.device, general.shape) == (fast.dtype, fast.device, fast.shape)
            assert int(general) == int(fast)


# --- reference counts ------------------------------------------------------


class TextProcessor:
    """A processor substitute that tokenizes the text and ignores the images."""

    def __init__(self, tokenizer):
        self.tokenizer = tokenizer

    def __call__(self, text, images, **kwargs):
        return self.tokenizer(text, **kwargs)


def test_reference_counts_hold_over_many_calls(text_tokenizer):
    preprocessor = load_code_from_string(PREPROCESSOR_CODE, "preprocess")
    processor = TextProcessor(text_tokenizer)
    row = {"messages": [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi there!"}]}
    dataset = trainfeed2.OrvaneDataset([row], text_tokenizer, preprocessor)
    collator = trainfeed2.OrvaneDataCollator(text_tokenizer, TEMPLATE)
    vision_collator = trainfeed2.OrvaneDataCollator(text_tokenizer, TEMPLATE, processor=processor)
    item = dataset[0]
    prompt, messages = item["prompt"], item["messages"]
    no_template = [2, 2, 2]

    def fresh_items(count=2):
        return [{"prompt": prompt, "messages": messages, "idx": i, "eval_mode": False} for i in range(count)]

    def calls():
        dataset[0]
        dataset.get_sample_by_index(0)
        collator.torch_call(fresh_items())
        vision_collator.torch_call(fresh_items())
        trainfeed2.multimodal_encoder(text_tokenizer, processor, {"prompt": [prompt], "images": [None]})
        for failing in (
            lambda: trainfeed2.text_only_encoder(text_tokenizer, processor, {"prompt": prompt}),
            lambda: trainfeed2.multimodal_encoder(text_tokenizer, None, {"prompt": prompt}),
            lambda: collator.torch_call([{"prompt": prompt, "idx": 0, "eval_mode": False}]),
            lambda: collator.detect_response_template_start_idx(no_template),
            lambda: trainfeed2.OrvaneDataset([None], text_tokenizer, preprocessor)[0],
        ):
            with pytest.raises((AssertionError, KeyError, UserWarning, TypeError)):
                failing()

    watched = (text_tokenizer, processor, preprocessor, prompt, messages, no_template)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        assert refcount_changes(calls, *watched, warm_up=1) == []
