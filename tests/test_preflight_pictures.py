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
    picture = Image.new("RGB", (row["width"], row["height"]), row["colour"])
    messages = [Message(role=Role.USER, content=row["question"]), Message(role=Role.ASSISTANT, content=row["colour"])]
    return ModelChatInput(messages=messages, images=[picture])
"""
# Split into 4x4 tiles and the whole picture: 17 x 64 image tokens; a long flat one is 1x4 + 1 tiles.
ROWS = [
    {"question": "Colour?", "width": 64, "height": 64, "colour": "red"},
    {"question": "Colour?", "width": 2000, "height": 100, "colour": "blue"},
    {"question": "What colour is it?", "width": 512, "height": 512, "colour": "red"},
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


@pytest.mark.parametrize("fault", [False, True], ids=["exact", "pictures_out_of_order"])
def test_the_packing_probe_runs_rows_with_pictures(
    fault: bool, smolvlm: Any, paths: tuple[Path, Path], tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    """With the model folder, the split's first rows with their pictures run padded and packed through
    a small model of its config; pictures laid out out of row order are found."""
    from transformers import AutoConfig

    from orvane_sdk.fast.train.packing import _pictures

    AutoConfig.from_pretrained(SMOLVLM).save_pretrained(tmp_path / "model")
    smolvlm.image_processor.do_image_splitting = False
    data, recipe = paths
    if fault:
        laid_out = _pictures.PicturesLayout._idefics3

        def flipped(self: Any, batch: Any) -> Any:
            entries = laid_out(self, batch)
            return entries | {"pixel_values": entries["pixel_values"].flip(1)}

        monkeypatch.setattr(_pictures.PicturesLayout, "_idefics3", flipped)
    report = check(
        data,
        smolvlm.tokenizer,
        recipe,
        processor=smolvlm,
        module="trainfeed2",
        model=str(tmp_path / "model"),
        padding_free=True,
    )
    found = [finding for finding in report.findings if finding.code == "packing_not_exact"]
    assert len(found) == fault
    if fault:
        assert "their pictures land in other rows" in found[0].message
