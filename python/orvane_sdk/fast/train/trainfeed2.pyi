import json as json
import os as os
import warnings as warnings
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import torch as torch
from datasets import load_from_disk as load_from_disk
from rich import print as print
from torch.utils.data import Dataset
from transformers import PreTrainedTokenizerBase as Tokenizer
from transformers import ProcessorMixin as Processor
from transformers import Qwen2_5_VLProcessor as Qwen2_5_VLProcessor
from trl import DataCollatorForCompletionOnlyLM

from orvane_sdk.dto.model import ModelChatInput as ModelChatInput
from orvane_sdk.fast.inspect import load_code_from_string as load_code_from_string
from orvane_sdk.fast.multimodal.vision import process_vision_info as process_vision_info
from orvane_sdk.utils.model import detect_response_template as detect_response_template

def load_dataset(
    dataset_path: Any,
    tokenizer: Tokenizer,
    recipe_path: Any,
    processor: Processor | None = None,
    max_eval_samples: int | None = 1000,
    eval_mode: Any = False,
) -> tuple[OrvaneDataset, OrvaneDataset, OrvaneDataCollator]: ...
def text_only_encoder(tokenizer: Tokenizer, processor: Processor | None, values: Mapping[str, Any]) -> Any: ...
def multimodal_encoder(tokenizer: Tokenizer, processor: Processor | None, values: Mapping[str, Any]) -> Any: ...

class OrvaneDataCollator(DataCollatorForCompletionOnlyLM):
    tokenizer: Tokenizer
    processor: Processor | None
    response_token_ids: list[int]
    def __init__(self, tokenizer: Tokenizer, response_template: Any, processor: Processor | None = None) -> None: ...
    def detect_response_template_start_idx(self, ids: Any) -> torch.Tensor | None: ...
    def torch_call(self, examples: Sequence[Any]) -> Any: ...

class OrvaneDataset(Dataset[dict[str, Any]]):
    data: Any
    num_samples: int
    tokenizer: Tokenizer
    processor: Processor | None
    preprocessor: Callable[[Any], Any]
    eval_mode: Any
    print_eos_warning: bool
    def __init__(
        self,
        data: Any,
        tokenizer: Tokenizer,
        preprocessor: Callable[[Any], Any],
        processor: Processor | None = None,
        is_test: Any = False,
        max_eval_samples: int | None = 1000,
        eval_mode: Any = False,
    ) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, idx: Any) -> dict[str, Any]: ...
    def get_sample_by_index(self, idx: Any) -> tuple[Any, int]: ...
