"""Fixed samples and self-checks of the SDK's dataset module: two text chats (and
the same with one red image each), an example preprocessor, writers of a dataset
and a recipe from them, and checks that load, fetch and collate them with a
training-data module and report each finding as a CheckResult."""

import json as json
import tempfile as tempfile
from collections.abc import Mapping as Mapping
from pathlib import Path as Path
from typing import Any

import datasets as datasets
import torch as torch
from PIL import Image as Image
from transformers import PreTrainedTokenizerBase as Tokenizer
from transformers import ProcessorMixin as Processor

from orvane_sdk.dto.model import Message as Message
from orvane_sdk.dto.model import ModelChatInput as ModelChatInput
from orvane_sdk.dto.model import Role as Role
from orvane_sdk.fast.train import dataset as dataset

class CheckResult:
    """What one check found: its name, whether it passed, and what held or what broke."""

    name: str
    passed: bool
    detail: str
    def __init__(self, name: str, passed: bool, detail: str) -> None:
        """A result of check `name`."""
    def __repr__(self) -> str:
        """CheckResult(name=..., passed=..., detail=...)."""

def sample_rows(images: bool = False) -> list[dict[str, Any]]:
    """The two sample conversations as fresh dataset rows.

    Each row has "messages", a list of {"role", "content"} mappings: one user
    turn and one assistant answer, the second behind a system prompt. With
    `images`, each row also has "images": [[image]], one fresh red 224 x 224
    RGB Pillow image.
    """

def dummy_preprocessor(x: Mapping[str, Any]) -> ModelChatInput:
    """The example preprocessor: one sample row as a chat record.

    Builds a Message for each entry of x["messages"], in order; x.get("images")
    when true becomes a list of its inner lists without None entries.
    """

def text_samples() -> list[ModelChatInput]:
    """The two text conversations as chat records, built fresh on every call."""

def image_samples() -> list[ModelChatInput]:
    """The same two conversations with one fresh red 224 x 224 RGB image each."""

def preprocessor_source() -> str:
    """The source text of dummy_preprocessor, as a recipe's preprocessor/code.py holds it."""

def write_dataset(folder: str | Path, images: bool = False) -> str:
    """Save the sample rows as a DatasetDict with the splits "train" and "test"
    (the same two rows each) under folder/dataset; return that path. The folder
    is feedprobe's own (marked by a .feedprobe file): written whole and moved
    into place, replacing only a folder of its own; anything else there raises
    FileExistsError, and an empty folder ValueError."""

def write_recipe(folder: str | Path) -> str:
    """Write folder/recipe/preprocessor/code.py (preprocessor_source()) and
    meta.json ({"fn_name": "dummy_preprocessor"}); return folder/recipe. The
    recipe folder is feedprobe's own (marked by a .feedprobe file) and its files
    are renamed into place, never written through a symbolic link; anything
    else there raises FileExistsError, and an empty folder ValueError."""

def check_items_render(
    tokenizer: Tokenizer, processor: Processor | None = None, module: Any = None, folder: str | Path | None = None
) -> CheckResult:
    """Every train and test item is a mapping whose "prompt" holds each turn's
    text in order and whose "idx" is its index.

    Every check writes the samples (with a processor, the image samples) into
    `folder` (by default a temporary folder, removed afterwards), loads them
    with `module.load_dataset` (by default the SDK's dataset module, looked up
    at each call) and returns a CheckResult; a failed expectation is a result,
    while errors of the module and the libraries propagate.
    """

def check_batch_fields(
    tokenizer: Tokenizer, processor: Processor | None = None, module: Any = None, folder: str | Path | None = None
) -> CheckResult:
    """The collated training batch has the tensors input_ids, attention_mask and
    labels of one shape, one row per item; with images, a non-empty pixel_values
    and, where the processor has an image_token_id, that token in every row."""

def check_labels_in_answers(
    tokenizer: Tokenizer, processor: Processor | None = None, module: Any = None, folder: str | Path | None = None
) -> CheckResult:
    """Every trained label (not the collator's ignore_index) lies in its row's
    assistant answer: from the answer's first token to the row's last real
    token. Positions come from the prompt tokenized with offsets (a fast
    tokenizer), aligned to the row from its end; trained padding or prompt
    tokens fail."""

def check_answers_trained(
    tokenizer: Tokenizer, processor: Processor | None = None, module: Any = None, folder: str | Path | None = None
) -> CheckResult:
    """Every token of every answer keeps its own id as its label."""

def check_eval_indices(
    tokenizer: Tokenizer, processor: Processor | None = None, module: Any = None, folder: str | Path | None = None
) -> CheckResult:
    """Loaded in evaluation mode, the test items fetched as [1, 0] collate to a
    batch whose label column 0 is [1, 0]."""

def run_checks(
    tokenizer: Tokenizer, processor: Processor | None = None, module: Any = None, folder: str | Path | None = None
) -> list[CheckResult]:
    """Every check, in the order above, with the same arguments."""
