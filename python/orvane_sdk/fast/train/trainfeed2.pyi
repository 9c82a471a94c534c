"""Training data for chat and vision-language fine-tuning (variant B).

The same `load_dataset`, classes and collator as trainfeed, with the messages
taken ready-made from the record's `get_messages()` (images travel in them as
image entries and are read back by `process_vision_info`), any processor that
has a chat template, nothing appended to the rendered chat, and padding masked
in the labels: the pad token must not be the eos token. Errors pass through
unchanged; where the cause is certain they carry a note (PEP 678) naming the fix.
"""

import json as json
import os as os
import warnings as warnings
from collections.abc import Mapping
from typing import Any

import torch as torch
from datasets import load_from_disk as load_from_disk
from rich import print as print
from transformers import PreTrainedTokenizerBase as Tokenizer
from transformers import ProcessorMixin as Processor
from transformers import Qwen2_5_VLProcessor as Qwen2_5_VLProcessor

from orvane_sdk.dto.model import ModelChatInput as ModelChatInput
from orvane_sdk.fast.inspect import load_code_from_string as load_code_from_string
from orvane_sdk.fast.multimodal.vision import process_vision_info as process_vision_info
from orvane_sdk.fast.train._feed_classes import FeedCollator, FeedDataset
from orvane_sdk.utils.model import detect_response_template as detect_response_template

def load_dataset(
    dataset_path: Any,
    tokenizer: Tokenizer,
    recipe_path: Any,
    processor: Processor | None = None,
    max_eval_samples: int | None = 1000,
    eval_mode: Any = False,
) -> tuple[OrvaneDataset, OrvaneDataset, OrvaneDataCollator]:
    """The recipe's preprocessor over the splits "train" and "test", and the
    collator: trainfeed.load_dataset with this module's classes.

    Args:
        dataset_path: the folder a DatasetDict with "train" and "test" was saved to.
        tokenizer: the model's tokenizer (chat template, model_max_length, pad token).
        recipe_path: a folder holding preprocessor/code.py and preprocessor/meta.json
            ({"fn_name": the name of the function in code.py}).
        processor: the model's multimodal processor; None for a text model.
        max_eval_samples: at most this many evaluation rows (None: all of "test").
        eval_mode: items without the answer, sample indices in label column 0.

    Returns:
        (dataset_train, dataset_test, collator), for a Trainer run with
        TrainingArguments(remove_unused_columns=False).

    Raises:
        FileNotFoundError, KeyError, ValueError, NameError: the recipe's or the
        dataset's layout is not the one above; unchanged, with a note on the fix.
    """

def text_only_encoder(tokenizer: Tokenizer, processor: Processor | None, values: Mapping[str, Any]) -> Any:
    """Tokenizes a text-only batch: tokenizer(values["prompt"], return_tensors="pt",
    max_length=tokenizer.model_max_length, truncation=True, padding=True); a
    model_max_length too big for truncation (a "no limit" value) is passed as the
    largest truncation takes, 2**64 - 1: no row is cut.

    Raises:
        AssertionError: a processor given, or no "prompt" (checks skipped under -O).
    """

def multimodal_encoder(tokenizer: Tokenizer, processor: Processor | None, values: Mapping[str, Any]) -> Any:
    """Encodes a batch with images: processor(text=values["prompt"], images=values["images"],
    return_tensors="pt", max_length=tokenizer.model_max_length, truncation=True, padding=True).

    Raises:
        AssertionError: no processor, "images" or "prompt" (checks skipped under -O).
    """

def _render_chat(owner: Any, messages: list[dict[str, Any]]) -> Any:
    """A training chat rendered as this module's datasets render a prompt for `owner` (a dataset or a
    collator): the template the module picks for its tokenizer and processor, one bos, no eos appended.
    The turn code and the pre-flight check read the module's rule through it."""

class OrvaneDataCollator(FeedCollator):
    """The completion-only collator of this module's items.

    `collator(items)` extracts each item's images from its messages, tokenizes
    the batch in one call and adds "labels": padding ids set to -100 first, then
    every position up to the end of the first response template (a row without
    it is masked whole, with a UserWarning); evaluation rows hold their index in
    column 0 and zeros elsewhere.
    """

    def detect_response_template_start_idx(self, ids: Any) -> torch.Tensor | None:
        """Where the response template starts in one row of ids (a tensor or a list),
        or None with a UserWarning when the row lacks it."""

class OrvaneDataset(FeedDataset):
    """One split through the recipe's preprocessor and the chat template.

    Each fetch runs the preprocessor on the row (a dict of its columns); the
    ModelChatInput's get_messages() goes to the chat template as it is (the
    processor's when it has one, else the tokenizer's), generation prompt in
    evaluation mode, nothing appended. A prompt whose template writes the bos
    token the encoding tokenizer also adds loses the rendered one, as in
    trainfeed.OrvaneDataset.
    """

    def __getitem__(self, idx: Any) -> dict[str, Any]:
        """The item {"prompt", "messages", "idx", "eval_mode"} of row `idx`.

        Raises:
            AttributeError: the preprocessor did not return a ModelChatInput; the
                error is unchanged, with a note naming what to return.
            Exception: whatever the split, the preprocessor or the template raise.
        """

    def get_sample_by_index(self, idx: Any) -> tuple[Any, int]:
        """(the whole conversation of row `idx`, the token length of its prompt,
        the answer left out in evaluation mode, with the eos token)."""
