"""A tokenizer shipped without a pad token (as Llama-3 Instruct is) collates: the batch is padded with
its eos id, on every token source and in every mode, and equals the batch of the same tokenizer given
pad_token = eos_token. trainfeed2 masks such padding by position, and so a pad token that is the eos
token or the turn end: the real ends of sequence stay trained."""

from __future__ import annotations

import copy
import warnings
from typing import Any

import pytest
import torch

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.collate.wrapper import set_options
from orvane_sdk.fast.train.packing import padding_free
from orvane_sdk.fast.train.token_cache import share_tokens
from orvane_sdk.fast.train.turns import assistant_only
from tests.support import offline
from tests.test_collate_step import MODULES, chats, module_id

EOS, OWN_PAD = "<|im_end|>", "<|endoftext|>"
MODES = {"padded": lambda c: c, "assistant_only": assistant_only, "padding_free": padding_free}


@pytest.fixture(scope="module")
def splits(make_dataset_dir: Any, make_recipe: Any, chatml_tokenizer: Any) -> dict[Any, Any]:
    rows = chats(5, 8)
    data, recipe = make_dataset_dir(rows, rows[:5]), make_recipe()
    return {module: module.load_dataset(str(data), chatml_tokenizer, str(recipe)) for module in MODULES}


def tokenizer_with(tokenizer_file: Any, pad_token: str | None, side: str) -> Any:
    # Short enough that the longest chats are truncated.
    tokenizer = offline.chatml_tokenizer(tokenizer_file, model_max_length=72)
    tokenizer.pad_token = pad_token
    tokenizer.padding_side = side
    return tokenizer


def collate(module: Any, tokenizer: Any, items: list[Any], source: str, mode: str) -> dict[str, torch.Tensor]:
    collator = module.OrvaneDataCollator(tokenizer, "<|im_start|>assistant\n")
    if source == "cache":
        share_tokens(collator)
    else:
        set_options(collator, tokens=source)
    wrapped = MODES[mode](collator)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return dict(wrapped(copy.deepcopy(items)))


@pytest.mark.parametrize("module", MODULES, ids=module_id)
@pytest.mark.parametrize("source", ["call", "fast", "cache"])
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("side", ["left", "right"])
@pytest.mark.parametrize("split", ["train", "test"])
def test_a_batch_without_pad_token_is_padded_with_eos(splits, tokenizer_file, module, source, mode, side, split):
    train, test, _ = splits[module]
    dataset = train if split == "train" else test
    items = [dataset[i] for i in range(len(dataset))]
    no_pad = tokenizer_with(tokenizer_file, None, side)
    got = collate(module, no_pad, items, source, mode)
    as_eos = collate(module, tokenizer_with(tokenizer_file, EOS, side), items, source, mode)
    # trainfeed2's labels are those of a pad token of its own, with pad_token = eos_token too: padding
    # masked, every real eos kept.
    labels_like = (
        as_eos
        if module is trainfeed
        else collate(module, tokenizer_with(tokenizer_file, OWN_PAD, side), items, source, mode)
    )
    assert torch.equal(as_eos["labels"], labels_like["labels"])
    assert no_pad.pad_token is None, "the user's tokenizer was changed"
    assert set(got) == set(as_eos)
    for key, value in got.items():
        want = labels_like[key] if key == "labels" else as_eos[key]
        assert torch.is_tensor(value) == torch.is_tensor(want), key
        if torch.is_tensor(value):
            assert value.dtype == want.dtype and torch.equal(value, want), key
        else:
            assert value == want, key
    if mode != "padding_free":
        assert (got["attention_mask"] == 0).any(), "no row was padded"
        assert got["input_ids"].shape[1] == no_pad.model_max_length, "no row was truncated"
        assert got["input_ids"][got["attention_mask"] == 0].eq(no_pad.eos_token_id).all()
    if split == "train":
        real = got["labels"] if mode == "padding_free" else got["labels"][got["attention_mask"] == 1]
        assert real.eq(no_pad.eos_token_id).any(), "no real end of sequence is trained"
        if module is trainfeed2 and mode != "padding_free":
            assert got["labels"][got["attention_mask"] == 0].eq(-100).all()


@pytest.mark.parametrize("side", ["left", "right"])
def test_trainfeed2_masks_a_pad_token_that_ends_the_turns_by_position(splits, tokenizer_file, side):
    """The pad token is the turn end, the eos token another: the padding is masked by position, every
    turn end stays trained. A real token holding a pad id of its own is still masked, by its id."""
    train, _, _ = splits[trainfeed2]
    items = [train[i] for i in range(len(train))]
    turn_end_pad = tokenizer_with(tokenizer_file, EOS, side)
    turn_end_pad.eos_token = "<|system|>"
    got = collate(trainfeed2, turn_end_pad, items, "call", "padded")
    own = collate(trainfeed2, tokenizer_with(tokenizer_file, OWN_PAD, side), items, "call", "padded")
    assert torch.equal(got["labels"], own["labels"])
    assert got["labels"].eq(turn_end_pad.convert_tokens_to_ids(EOS)).any()
    # The specified rule, for every other pad token: its id is masked wherever it is.
    planted = copy.deepcopy(items)
    planted[0]["prompt"] = planted[0]["prompt"].replace("<|im_end|>", OWN_PAD + "<|im_end|>")
    masked = collate(trainfeed2, tokenizer_with(tokenizer_file, OWN_PAD, side), planted, "call", "padded")
    assert masked["input_ids"][0].eq(turn_end_pad.convert_tokens_to_ids(OWN_PAD)).sum() > 0
    assert not masked["labels"].eq(turn_end_pad.convert_tokens_to_ids(OWN_PAD)).any()


@pytest.mark.parametrize("module", MODULES, ids=module_id)
def test_the_encoder_called_by_itself_is_the_call(tokenizer_file, module):
    """Only the collate step pads with eos: the module's text encoder raises the call's error."""
    tokenizer = tokenizer_with(tokenizer_file, None, "right")
    with pytest.raises(ValueError) as stock:
        tokenizer(["Hello", "Hello there"], return_tensors="pt", truncation=True, padding=True)
    encoder = trainfeed.default_encoder if module is trainfeed else trainfeed2.text_only_encoder
    with pytest.raises(ValueError) as encoded:
        encoder(tokenizer, None, {"prompt": ["Hello", "Hello there"]})
    assert encoded.value.args == stock.value.args


@pytest.mark.parametrize("module", MODULES, ids=module_id)
@pytest.mark.parametrize("side", ["left", "right"])
def test_the_check_finds_what_a_pad_token_of_its_own_gives(make_dataset_dir, make_recipe, tokenizer_file, module, side):
    """No pad token is no finding of its own: the check finds what it finds with a pad token of the
    tokenizer's own, trainfeed's right padding trained included (its rule for padding ids)."""
    from orvane_sdk.fast.train import preflight

    rows = chats(7, 6)
    data, recipe = str(make_dataset_dir(rows, rows)), str(make_recipe())

    def found(pad_token: str | None) -> dict[str, list[int]]:
        tokenizer = tokenizer_with(tokenizer_file, pad_token, side)
        report = preflight.check(data, tokenizer, recipe, module=module_id(module), split="both")
        return {f"{f.split}:{f.code}": f.rows for f in report.findings}

    without = found(None)
    assert without == found(OWN_PAD)
    assert ("train:padding_trained" in without) == (module is trainfeed and side == "right")
    assert not any(code.endswith(("collate_error", "pad_token_missing")) for code in without)
