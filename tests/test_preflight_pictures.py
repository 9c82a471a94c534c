"""The pre-flight check counts each row's picture tokens by the processor's rules: a row whose
pictures truncation would cut is its own picture_cut finding with its counts (and the others are
collated and judged as ever), and a row whose image tokens in the batch differ from the count is an
image_tokens_mismatch finding. On the real SmolVLM."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train.preflight import check

SMOLVLM = "HuggingFaceTB/SmolVLM-256M-Instruct"
RECIPE = """\
from PIL import Image
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    picture = Image.new("RGB", (row["width"], row["height"]), "red")
    messages = [Message(role=Role.USER, content=row["question"]), Message(role=Role.ASSISTANT, content="Red.")]
    return ModelChatInput(messages=messages, images=[picture])
"""
# Split into 4x4 tiles and the whole picture: 17 x 64 image tokens; a long flat one is 1x4 + 1 tiles.
ROWS = [
    {"question": "Colour?", "width": 64, "height": 64},
    {"question": "Colour?", "width": 2000, "height": 100},
    {"question": "What colour is it?", "width": 512, "height": 512},
]


@pytest.fixture
def smolvlm() -> Any:
    from transformers import AutoProcessor

    processor = AutoProcessor.from_pretrained(SMOLVLM)
    processor.tokenizer.model_max_length = 600
    return processor


@pytest.fixture
def paths(make_dataset_dir: Any, make_recipe: Any) -> tuple[Path, Path]:
    return make_dataset_dir(ROWS, ROWS[:1]), make_recipe(RECIPE)


def test_each_row_whose_picture_would_be_cut_is_a_finding_of_its_own(smolvlm: Any, paths: tuple[Path, Path]) -> None:
    data, recipe = paths
    report = check(data, smolvlm.tokenizer, recipe, processor=smolvlm, module="trainfeed2", batch_size=3)
    cuts = [finding for finding in report.findings if finding.code == "picture_cut"]
    assert [finding.rows for finding in cuts] == [[0], [2]]
    assert "row 0: 1 picture(s) taking 1,127 tokens (1,088 image tokens), text " in cuts[0].message
    assert "against a max length of 600" in cuts[0].message
    assert "do_image_splitting = False" in cuts[0].message
    # The row that fits is collated and judged: no error, and its image tokens are the count's.
    codes = {finding.code for finding in report.findings}
    assert "collate_error" not in codes and "image_tokens_mismatch" not in codes
    assert report.splits[0].tally.rows == 3 and report.splits[0].tally.lengths.total() == 1  # one row collated


def test_image_tokens_that_differ_from_the_processors_count_are_found(smolvlm: Any, paths: tuple[Path, Path]) -> None:
    """A planted fault: the count's splitting rule says one tile fewer than the processor makes."""
    data, recipe = paths
    smolvlm.tokenizer.model_max_length = 4096
    image_processor = smolvlm.image_processor
    counted = image_processor.get_number_of_image_patches

    def one_row_fewer(height: int, width: int, kwargs: Any) -> Any:
        patches, rows, cols = counted(height, width, kwargs)
        return patches, rows - 1 if rows > 1 else rows, cols

    image_processor.get_number_of_image_patches = one_row_fewer
    report = check(data, smolvlm.tokenizer, recipe, processor=smolvlm, module="trainfeed2", batch_size=3)
    mismatched = [finding for finding in report.findings if finding.code == "image_tokens_mismatch"]
    assert [finding.rows for finding in mismatched] == [[0], [2]]  # the flat picture has a single row of tiles
    assert "row 0: 1,088 image tokens in the batch, 832 by the processor's count" in mismatched[0].message
