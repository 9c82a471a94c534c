"""Length grouping and token budgets count the pictures a split stores: their sizes read from the
files' headers (nothing decoded, the preprocessor never run), turned into tokens by the processor's
own count."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from PIL import Image, ImageFile

from orvane_sdk.fast.train import trainfeed2
from orvane_sdk.fast.train.grouping import LengthGroupedSampler, estimated_lengths
from orvane_sdk.fast.train.pictures import count
from orvane_sdk.fast.train.token_budget import TokenBudgetSampler

SMOLVLM = "HuggingFaceTB/SmolVLM-256M-Instruct"
SIZES = [(64, 64), (2000, 100), (300, 200), (30, 900)]
# Each sampler's lengths over a training set of trainfeed2 with SmolVLM's processor.
SAMPLERS = {
    "grouped": lambda train: LengthGroupedSampler(train, batch_size=2).lengths,
    "token budget": lambda train: TokenBudgetSampler(train, max_tokens=4096).lengths,
}
RECIPE = """\
def preprocess(row):
    raise AssertionError("the preprocessor ran")
"""


@pytest.fixture(scope="module")
def smolvlm() -> Any:
    from transformers import AutoProcessor

    return AutoProcessor.from_pretrained(SMOLVLM)


@pytest.fixture
def no_decoding(monkeypatch: pytest.MonkeyPatch) -> None:
    """A picture's pixels are decoded by load(): here that fails."""

    def refuse(self: Any) -> Any:
        raise AssertionError("a picture was decoded")

    monkeypatch.setattr(ImageFile.ImageFile, "load", refuse)


def rows(tmp_path: Path, as_paths: bool) -> list[dict[str, Any]]:
    made = []
    for i, (width, height) in enumerate(SIZES):
        picture = Image.new("RGB", (width, height), "red")
        if as_paths:
            path = tmp_path / f"{i}.png"
            picture.save(path)
            made.append({"question": "Colour?", "image": {"path": str(path), "bytes": None}, "more": [str(path)]})
        else:
            made.append({"question": "Colour?", "image": picture, "more": [picture, picture]})
    return made


def expected_tokens(processor: Any) -> list[int]:
    """One picture in "image" and two in "more" per row, with bytes; one and one with paths."""
    return [count.picture_count(processor).block(h, w).length for w, h in SIZES]  # type: ignore[union-attr]


@pytest.mark.parametrize("sampler", list(SAMPLERS))
def test_an_orvane_dataset_counts_its_stored_pictures_by_the_processor(
    sampler: str, smolvlm: Any, make_dataset_dir: Any, make_recipe: Any, tmp_path: Path, no_decoding: None
) -> None:
    from datasets import Features, List, Value
    from datasets import Image as ImageFeature

    features = Features({"question": Value("string"), "image": ImageFeature(), "more": List(ImageFeature())})
    data = make_dataset_dir(rows(tmp_path, False), rows(tmp_path, False)[:1], features=features)
    train, _, _ = trainfeed2.load_dataset(str(data), smolvlm.tokenizer, str(make_recipe(RECIPE)), processor=smolvlm)
    text_only = estimated_lengths(train, smolvlm.tokenizer)
    grouped = SAMPLERS[sampler](train)
    assert (grouped - text_only).tolist() == [3 * tokens for tokens in expected_tokens(smolvlm)]
    # The picture tokens order the rows: the 64-pixel one (17 tiles) is the longest, the flat one the shortest.
    assert grouped.argmax() == 0 and grouped.argmin() == 1


def test_pictures_stored_as_paths_are_read_from_their_files(smolvlm: Any, tmp_path: Path, no_decoding: None) -> None:
    from datasets import Dataset, Features, List, Value
    from datasets import Image as ImageFeature

    features = Features({"question": Value("string"), "image": ImageFeature(), "more": List(Value("string"))})
    split = Dataset.from_list(rows(tmp_path, True), features=features)
    lengths = LengthGroupedSampler(split, 2, tokenizer=smolvlm.tokenizer, processor=smolvlm).lengths
    text_only = estimated_lengths(split, smolvlm.tokenizer)
    assert (lengths - text_only).tolist() == expected_tokens(smolvlm)  # paths in a string column are text
