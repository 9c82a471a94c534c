"""The text encoders' fast path and the shared token cache against the tokenizer call itself: real
tokenizers (SmolLM2's, Qwen's 151k vocabulary, a SentencePiece-style one, the offline BPE with type
ids), both padding and truncation sides, rows past model_max_length, empty and non-Latin text; and the
tokenizers the fast path must leave to the call."""

from __future__ import annotations

import random
import sys
from pathlib import Path
from typing import Any

import pytest
import torch

import orvane_sdk.fast.train.trainfeed as m
import orvane_sdk.fast.train.trainfeed2 as m2
from orvane_sdk.fast.train.token_cache import TokenCache
from orvane_sdk.fast.train.tokens import fast_path, road

ROOT = Path(__file__).resolve().parents[1]
ODD = [
    "",
    " ",
    "日本語のモデルは学習データ",
    "Привет, мир",
    "مرحبا بالعالم",
    "<|im_end|> inside text",
    "e\u0301\u200d\t\n",
]


def the_call(tokenizer: Any, prompts: list[str]) -> Any:
    return tokenizer(prompts, return_tensors="pt", max_length=tokenizer.model_max_length, truncation=True, padding=True)


def assert_same(expected: Any, got: Any, encodings: bool = True) -> None:
    assert type(got) is type(expected)
    assert list(got.keys()) == list(expected.keys())
    for key, tensor in expected.items():
        other = got[key]
        assert (other.dtype, other.shape, other.stride()) == (tensor.dtype, tensor.shape, tensor.stride()), key
        assert torch.equal(other, tensor), key
    if encodings:
        assert got.n_sequences == expected.n_sequences
        assert [(e.ids, e.offsets, e.type_ids) for e in got.encodings] == [
            (e.ids, e.offsets, e.type_ids) for e in expected.encodings
        ]
    else:
        assert got.encodings is None


def realistic_prompts(seed: int, count: int) -> list[str]:
    from benchmarks.realistic import realistic_rows

    rows = realistic_rows(count, seed=seed)
    prompts = ["\n".join(message["content"] for message in row["messages"]) for row in rows]
    rng = random.Random(seed)
    for odd in rng.sample(ODD, 3):
        prompts[rng.randrange(count)] = odd
    return prompts


def sentencepiece_style() -> Any:
    """A Unigram model with Metaspace pre-tokenization, trained here, wrapped as the library's fast tokenizer."""
    from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers
    from transformers import PreTrainedTokenizerFast

    from tests.support.offline import TRAINING_SENTENCES

    backend = Tokenizer(models.Unigram())
    backend.normalizer = normalizers.NFKC()
    backend.pre_tokenizer = pre_tokenizers.Metaspace()
    backend.decoder = decoders.Metaspace()
    trainer = trainers.UnigramTrainer(
        vocab_size=300, special_tokens=["<pad>", "<s>", "</s>", "<unk>"], unk_token="<unk>"
    )
    backend.train_from_iterator(TRAINING_SENTENCES * 3, trainer)
    bos, eos = backend.token_to_id("<s>"), backend.token_to_id("</s>")
    backend.post_processor = processors.TemplateProcessing(
        single="<s> $A </s>", pair="<s> $A </s> $B:1 </s>:1", special_tokens=[("<s>", bos), ("</s>", eos)]
    )
    return PreTrainedTokenizerFast(
        tokenizer_object=backend,
        pad_token="<pad>",
        bos_token="<s>",
        eos_token="</s>",
        unk_token="<unk>",
        model_max_length=96,
    )


def smollm2() -> Any:
    sys.path.insert(0, str(ROOT / "examples"))
    import demo_smollm2

    return demo_smollm2.load_tokenizer()


def qwen() -> Any:
    from benchmarks.common import CACHE
    from benchmarks.vocabulary import qwen_tokenizer

    return qwen_tokenizer(CACHE)


def offline_bpe(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """The offline BPE as a plain fast tokenizer, which also returns token type ids."""
    from transformers import PreTrainedTokenizerFast

    from tests.support.offline import train_tokenizer

    return PreTrainedTokenizerFast(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=40)


@pytest.fixture(scope="module", params=["smollm2", "qwen", "sentencepiece", "offline_bpe"])
def tokenizer(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Any:
    makers = {"smollm2": smollm2, "qwen": qwen, "sentencepiece": sentencepiece_style}
    made = makers[request.param]() if request.param in makers else offline_bpe(tmp_path_factory)
    return made


# Padding side, truncation side, model_max_length (None: the tokenizer's own).
SETTINGS = [("left", "right", None), ("right", "left", None), ("left", "left", 48), ("right", "right", 7)]


@pytest.mark.parametrize(("padding_side", "truncation_side", "max_length"), SETTINGS)
def test_encoders_and_cache_give_the_call_s_batch(
    tokenizer: Any, padding_side: str, truncation_side: str, max_length: int | None, tmp_path: Path
) -> None:
    saved = (tokenizer.padding_side, tokenizer.truncation_side, tokenizer.model_max_length)
    tokenizer.padding_side, tokenizer.truncation_side = padding_side, truncation_side
    if max_length is not None:
        tokenizer.model_max_length = max_length
    cache = TokenCache(tmp_path / "tokens")
    try:
        for seed in range(3):
            prompts = realistic_prompts(seed, 12)
            expected = the_call(tokenizer, prompts)
            assert_same(expected, m.default_encoder(tokenizer, None, {"prompt": prompts}))
            assert_same(expected, m2.text_only_encoder(tokenizer, None, {"prompt": prompts}))
            # Stored on the first pass, read on the second (and a batch mixing both).
            for batch in (prompts, prompts, prompts[:5] + realistic_prompts(seed + 9, 4)):
                encoded = fast_path.encode(tokenizer, batch, cache)
                if not road.certain(tokenizer, batch):
                    # A class that overrides a step of the call (GPT-2's on older lines) keeps the call.
                    assert encoded is None
                    continue
                assert_same(the_call(tokenizer, batch), encoded, encodings=False)
        assert len(cache._index) > 0 or not road.certain(tokenizer, prompts)
    finally:
        tokenizer.padding_side, tokenizer.truncation_side, tokenizer.model_max_length = saved


def test_the_fast_path_is_taken_for_the_library_s_generic_classes(tokenizer: Any) -> None:
    generic = road.generic_road(type(tokenizer))
    assert road.certain(tokenizer, ["a", ""]) is generic
    # The realistic tokenizers of the current line are all generic; on older lines a class of the
    # library's own that overrides a step (GPT-2's batch encoding) keeps the call.
    if hasattr(__import__("transformers"), "TokenizersBackend"):
        assert generic


def test_batches_of_only_empty_rows_keep_the_call_s_dtype(tmp_path: Path) -> None:
    tokenizer = qwen()
    expected = the_call(tokenizer, ["", ""])
    assert_same(expected, m.default_encoder(tokenizer, None, {"prompt": ["", ""]}))
    assert_same(expected, fast_path.encode(tokenizer, ["", ""], TokenCache(tmp_path / "t")), encodings=False)


class Marker(Exception):
    """What an overriding method raises, to show that the call took it."""


SETTING = {"pad_token_id": 0, "padding_side": "left"}


def overriding(base: type, name: str) -> type:
    def method(self: Any, *args: Any, **kwargs: Any) -> Any:
        raise Marker(name)

    # A setting as a property: a fixed value, and a setter the initialiser can use.
    value: Any = property(lambda self: SETTING[name], lambda self, _: None) if name in SETTING else method
    return type(f"Overriding_{name}", (base,), {name: value})


ROAD = [
    "__call__",
    "_encode_plus",
    "_batch_encode_plus",
    "set_truncation_and_padding",
    "_convert_encoding",
    "pad_token_id",
    "padding_side",
]


@pytest.mark.parametrize("name", ROAD)
def test_a_subclass_overriding_a_step_keeps_the_call(name: str, tmp_path: Path) -> None:
    from tests.support.offline import train_tokenizer

    base = type(sentencepiece_style())
    cls = overriding(base, name)
    tokenizer = cls(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=40)
    assert not road.certain(tokenizer, ["Hello"])
    assert fast_path.encode(tokenizer, ["Hello"], TokenCache(tmp_path / "t")) is None


def test_an_instance_method_or_other_inputs_keep_the_call() -> None:
    tokenizer = sentencepiece_style()
    tokenizer._batch_encode_plus = lambda *a, **k: None
    assert not road.certain(tokenizer, ["Hello"])
    plain = sentencepiece_style()
    for prompts in ("Hello", ("Hello",), [], ["Hello", None], [str_subclass("x")]):
        assert not road.certain(plain, prompts)


class str_subclass(str):
    pass


def test_the_call_s_errors_pass_through_unchanged() -> None:
    tokenizer = sentencepiece_style()
    tokenizer.pad_token = None
    with pytest.raises(ValueError) as stock:
        the_call(tokenizer, ["Hello"])
    with pytest.raises(ValueError) as fast:
        m.default_encoder(tokenizer, None, {"prompt": ["Hello"]})
    assert fast.value.args == stock.value.args


@pytest.mark.parametrize("where", ["class", "base", "generic"])
def test_a_method_patched_after_a_batch_takes_the_next_batch_to_the_call(
    where: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    from tests.support.offline import train_tokenizer

    generic = road.generic_classes()[0]
    middle = type("Middle", (generic,), {})
    leaf = type("Leaf", (middle,), {})
    tokenizer = leaf(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=40)
    assert_same(the_call(tokenizer, ["Hello"]), m.default_encoder(tokenizer, None, {"prompt": ["Hello"]}))
    assert road.certain(tokenizer, ["Hello"])

    def patched(self: Any, *args: Any, **kwargs: Any) -> Any:
        raise Marker("patched")

    target = {"class": leaf, "base": middle, "generic": generic}[where]
    monkeypatch.setattr(target, "set_truncation_and_padding", patched, raising=False)
    assert not road.certain(tokenizer, ["Hello"])
    with pytest.raises(Marker):
        m.default_encoder(tokenizer, None, {"prompt": ["Hello"]})
    monkeypatch.undo()
    assert road.certain(tokenizer, ["Hello"])
