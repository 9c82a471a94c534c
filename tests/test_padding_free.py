"""The layout without padding: each training batch is the padded batch's real tokens in one row, with
positions, sequence boundaries and labels that let the model compute each sequence alone."""

from __future__ import annotations

import pickle
import warnings
from typing import Any

import pytest
import torch

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.packing import padding_free
from orvane_sdk.fast.train.turns import assistant_only
from orvane_sdk.fast.train.workers import WorkerCollator
from tests.support.helpers import TWO_ROW_CHATS, substitute_encoders

MODULES = [trainfeed, trainfeed2]
IGNORE = -100
CHATS = [
    *TWO_ROW_CHATS,
    {
        "messages": [
            {"role": "user", "content": "Hi"},
            {"role": "assistant", "content": "Hello, how are you today?"},
            {"role": "user", "content": "Red"},
            {"role": "assistant", "content": "It is red."},
        ]
    },
]


def module_id(module: Any) -> str:
    return str(module.__name__.rsplit(".", 1)[1])


@pytest.fixture(scope="module")
def loaded(make_dataset_dir: Any, make_recipe: Any, chatml_tokenizer: Any) -> dict[Any, Any]:
    data, recipe = make_dataset_dir(CHATS, CHATS), make_recipe()
    return {module: module.load_dataset(str(data), chatml_tokenizer, str(recipe)) for module in MODULES}


def collate(collator: Any, dataset: Any) -> Any:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return collator([dataset[i] for i in range(len(dataset))])


def expected_layout(padded: Any) -> dict[str, Any]:
    """The padded batch's real tokens laid out in one row, computed from the padded batch."""
    ids, labels, positions, sequences, lengths = [], [], [], [], []
    for row, (row_ids, row_labels, mask) in enumerate(
        zip(padded["input_ids"].tolist(), padded["labels"].tolist(), padded["attention_mask"].tolist(), strict=True)
    ):
        real = [i for i, m in enumerate(mask) if m]
        ids += [row_ids[i] for i in real]
        labels += [IGNORE] + [row_labels[i] for i in real[1:]]
        positions += list(range(len(real)))
        sequences += [row] * len(real)
        lengths.append(len(real))
    bounds = [0]
    for length in lengths:
        bounds.append(bounds[-1] + length)
    return {
        "input_ids": [ids],
        "labels": [labels],
        "position_ids": [positions],
        "cu_seq_lens_q": bounds,
        "cu_seq_lens_k": bounds,
        "max_length_q": max(lengths),
        "max_length_k": max(lengths),
        "seq_idx": [sequences],
        "use_cache": False,
    }


def plain(batch: Any) -> dict[str, Any]:
    return {key: value.tolist() if isinstance(value, torch.Tensor) else value for key, value in batch.items()}


@pytest.mark.parametrize("module", MODULES, ids=module_id)
@pytest.mark.parametrize("masking", ["first", "turns"])
@pytest.mark.parametrize("padding_side", ["left", "right"])
def test_a_training_batch_is_the_padded_batchs_real_tokens_in_one_row(loaded, module, masking, padding_side):
    train, _, collator = loaded[module]
    tokenizer = collator.tokenizer
    saved, tokenizer.padding_side = tokenizer.padding_side, padding_side
    try:
        wrap = assistant_only if masking == "turns" else (lambda c: c)
        padded = collate(wrap(collator), train)
        packed = collate(padding_free(wrap(collator)), train)
    finally:
        tokenizer.padding_side = saved
    assert plain(packed) == expected_layout(padded)
    assert {key: packed[key].dtype for key in ("input_ids", "labels", "position_ids")} == dict.fromkeys(
        ("input_ids", "labels", "position_ids"), torch.int64
    )
    assert packed["cu_seq_lens_q"].dtype == packed["seq_idx"].dtype == torch.int32


@pytest.mark.parametrize("module", MODULES, ids=module_id)
def test_both_label_paths_lay_out_the_same_batch(loaded, module):
    class NotExact(torch.Tensor):
        """Ids the memory views do not read."""

    train, _, collator = loaded[module]
    want = plain(collate(padding_free(collator), train))
    encoder = module.get_encoder(None, collator.tokenizer) if module is trainfeed else module.text_only_encoder

    def not_exact(values: Any) -> Any:
        batch = encoder(collator.tokenizer, None, values)
        batch["input_ids"] = batch["input_ids"].as_subclass(NotExact)
        batch["attention_mask"] = batch["attention_mask"].as_subclass(NotExact)
        return batch

    with substitute_encoders(module, not_exact):
        assert plain(collate(padding_free(collator), train)) == want


@pytest.mark.parametrize("module", MODULES, ids=module_id)
def test_evaluation_batches_keep_the_padded_layout(loaded, module):
    _, test, collator = loaded[module]
    test.eval_mode = True
    try:
        assert plain(collate(padding_free(collator), test)) == plain(collate(collator, test))
    finally:
        test.eval_mode = False


def test_batches_with_images_need_the_layout_of_their_family(chatml_tokenizer, qwen_processor):
    """A processor set after wrapping has no layout for its pictures: refused at the batch
    (tests/test_packing_pictures.py has the families' layouts)."""
    wrapped = padding_free(trainfeed2.OrvaneDataCollator(chatml_tokenizer, "<|im_start|>assistant\n"))
    wrapped.collator.processor = qwen_processor
    item = {"prompt": "x", "messages": [{"role": "user", "content": "x"}], "idx": 0, "eval_mode": False}
    with pytest.raises(ValueError, match=r"through packing\.padding_free\(collator, model=model\)"):
        wrapped([item])


def test_a_model_attending_over_the_whole_row_is_warned_about():
    model = type("Model", (), {"config": type("Config", (), {"_attn_implementation": "sdpa"})()})()
    collator = trainfeed.OrvaneDataCollator.__new__(trainfeed.OrvaneDataCollator)
    with pytest.warns(UserWarning, match="'sdpa'.* computes over the whole packed row"):
        padding_free(collator, model=model)


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_dataloader_workers_get_the_same_batches(loaded, start_method):
    train, _, collator = loaded[trainfeed2]
    wrapped = padding_free(assistant_only(collator))
    again = pickle.loads(pickle.dumps(wrapped))
    assert type(again) is type(wrapped) and again.markers == wrapped.markers
    loader = torch.utils.data.DataLoader(
        train,
        batch_size=len(train),
        collate_fn=WorkerCollator(wrapped),
        num_workers=1,
        multiprocessing_context=start_method,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert plain(next(iter(loader))) == plain(collate(wrapped, train))
