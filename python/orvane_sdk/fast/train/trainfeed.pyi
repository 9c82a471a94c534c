"""Training data for chat and vision-language fine-tuning (variant A).

`load_dataset` turns a dataset saved with `DatasetDict.save_to_disk` (splits
"train" and "test") and a recipe folder (`preprocessor/code.py`, and
`preprocessor/meta.json` naming its function as "fn_name") into a training
dataset, an evaluation dataset and a completion-only collator for the Trainer.
Items are rendered when fetched and batches tokenized when collated; the labels
are -100 up to the end of the assistant's opening. Errors of the libraries and
of the recipe pass through unchanged; where the cause is certain they carry a
note (PEP 678) naming the fix.
"""

import json as json
import os as os
import warnings as warnings
from collections.abc import Callable, Mapping
from typing import Any

import torch as torch
from datasets import load_from_disk as load_from_disk
from rich import print as print
from transformers import PreTrainedTokenizerBase as Tokenizer
from transformers import ProcessorMixin as Processor
from transformers import Qwen2_5_VLProcessor as Qwen2_5_VLProcessor

from orvane_sdk.dto.model import ModelChatInput as ModelChatInput
from orvane_sdk.fast.inspect import load_code_from_string as load_code_from_string
from orvane_sdk.fast.train._feed_classes import FeedCollator, FeedDataset
from orvane_sdk.utils.model import detect_response_template as detect_response_template

Encoder = Callable[[Tokenizer, Processor | None, Mapping[str, Any]], Any]

def load_dataset(
    dataset_path: Any,
    tokenizer: Tokenizer,
    recipe_path: Any,
    processor: Processor | None = None,
    max_eval_samples: int | None = 1000,
    eval_mode: Any = False,
) -> tuple[OrvaneDataset, OrvaneDataset, OrvaneDataCollator]:
    """The recipe's preprocessor over the two splits, and the collator.

    Args:
        dataset_path: the folder a DatasetDict with "train" and "test" was saved to.
        tokenizer: the model's tokenizer: its chat template renders the prompts, its
            `model_max_length` truncates them, its `eos_token` ends training prompts.
        recipe_path: a folder holding preprocessor/code.py and preprocessor/meta.json
            ({"fn_name": the name of the function in code.py}).
        processor: the model's multimodal processor; None for a text model.
        max_eval_samples: at most this many evaluation rows (None: all of "test").
        eval_mode: items without the answer, sample indices in label column 0.

    Returns:
        (dataset_train, dataset_test, collator). Train with
        TrainingArguments(remove_unused_columns=False): the items carry text fields.

    Raises:
        FileNotFoundError, KeyError, ValueError, NameError: a recipe file missing,
        meta.json without "fn_name", a split missing, a Dataset saved instead of a
        DatasetDict, a function code.py does not define; unchanged, with a note.
    """

def default_encoder(tokenizer: Tokenizer, processor: Processor | None, values: Mapping[str, Any]) -> Any:
    """Tokenizes the prompts of a text-only batch.

    Args:
        tokenizer: called as tokenizer(values["prompt"], return_tensors="pt",
            max_length=tokenizer.model_max_length, truncation=True, padding=True); a
            model_max_length too big for truncation (a "no limit" value) is passed
            as the largest truncation takes, 2**64 - 1: no row is cut.
        processor: must be None.
        values: {"prompt": a text or a list of texts}.

    Returns:
        The tokenizer's BatchEncoding ("input_ids", "attention_mask").

    Raises:
        AssertionError: a processor given, or no "prompt" (checks skipped under -O).
    """

def default_image_encoder(tokenizer: Tokenizer, processor: Processor | None, values: Mapping[str, Any]) -> Any:
    """Encodes prompts and images with a processor of a family other than Qwen2.5-VL.

    Args:
        tokenizer: gives `model_max_length`.
        processor: called as processor(text=..., images=<the batch's images, flattened>,
            return_tensors="pt", max_length=..., truncation=True, padding=True).
        values: {"prompt": texts, "images": one list of images (or None) per row}.

    Returns:
        The processor's batch; a 6-D "pixel_values" (and its "image_sizes") loses
        its leading batch dimension.

    Raises:
        AssertionError: no processor, "images" or "prompt" (checks skipped under -O).
    """

def qwen_vl_encoder(tokenizer: Tokenizer, processor: Processor | None, values: Mapping[str, Any]) -> Any:
    """Encodes prompts and images with a Qwen2.5-VL processor, called as
    default_image_encoder calls one.

    Returns:
        The processor's batch ("input_ids", "pixel_values", "image_grid_thw", ...).

    Raises:
        AssertionError: no processor, "images" or "prompt" (checks skipped under -O).
    """

def get_encoder(processor: Processor | None, tokenizer: Tokenizer) -> Encoder:
    """The encoder the collator uses: default_encoder for no processor,
    qwen_vl_encoder for a Qwen2_5_VLProcessor (subclasses too),
    default_image_encoder for any other processor."""

def detect_processor_type(processor: Processor | None) -> str:
    """The processor's family: "qwen2_5_vl" for a Qwen2_5_VLProcessor (subclasses
    too), "default" for anything else, None included."""

def _render_chat(owner: Any, messages: list[dict[str, Any]]) -> Any:
    """A training chat rendered as this module's datasets render a prompt for `owner` (a dataset or a
    collator): the template the module picks for its tokenizer and processor, one bos, no eos appended.
    The turn code and the pre-flight check read the module's rule through it."""

class OrvaneDataCollator(FeedCollator):
    """The completion-only collator of this module's items.

    `collator(items)` tokenizes the batch in one call of the encoder that
    get_encoder picks and adds "labels": the ids with every position up to the
    end of the first occurrence of the response template set to -100 (a row
    without it is masked whole, with a UserWarning). Padding stays in the labels:
    pad on the left, where the masked prompt covers it.
    """

    processor_type: str

class OrvaneDataset(FeedDataset):
    """One split through the recipe's preprocessor and the chat template.

    Each fetch runs the preprocessor on the row (a dict of its columns), which
    returns a ModelChatInput; its messages are rendered through the chat
    template (the processor's for Qwen2.5-VL, else the tokenizer's), with the
    images announced in the first user message when a processor is set and the
    tokenizer's eos_token appended in training mode. A prompt whose template
    writes the bos token the encoding tokenizer also adds loses the rendered
    one, so the ids hold the template's rendering with one bos.
    """

    def add_image_placeholder(self, messages: list[dict[str, Any]], images: Any) -> list[dict[str, Any]]:
        """Announces `images` in the first user message, in place: image entries
        for a Qwen2.5-VL processor, "<|image_1|>\\n"... markers for others.

        Returns:
            `messages` itself; without a user message it prints a warning and
            leaves them as they are.
        """

    def format_messages_for_template(self, messages: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """`messages` as they are: the hook a subclass overrides to reshape them."""

    def __getitem__(self, idx: Any) -> dict[str, Any]:
        """The item {"prompt", "images", "idx", "eval_mode"} of row `idx`.

        Raises:
            AttributeError: the preprocessor did not return a ModelChatInput; the
                error is unchanged, with a note naming what to return.
            Exception: whatever the split, the preprocessor or the template raise.
        """

    def get_sample_by_index(self, idx: Any) -> tuple[list[dict[str, Any]], int]:
        """(the whole conversation of row `idx`, the token length of its prompt
        without the answer): what an evaluation loop compares answers with."""
