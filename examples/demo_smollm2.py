"""The demo's real model: SmolLM2-135M-Instruct, downloaded from the model hub by
its name (or read from a folder saved with ``save_pretrained``), fine-tuned with
LoRA in float32: 134.5 M parameters.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import demo_data

NAME = "SmolLM2-135M-Instruct"
HUB_NAME = f"HuggingFaceTB/{NAME}"
# The dtype the demo trains in: the checkpoint is bfloat16, and a CPU trains in float32.
DTYPE = "float32"
# Where the adapter folder records that dtype, for make serve (tools/vllm-cpu/serve).
TRAINING_RECORD = "training.json"


def load_tokenizer(model: str = HUB_NAME) -> Any:
    """The model's own tokenizer and ChatML template, as shipped, padding on the left.

    As shipped, its eos token and its pad token are both ``<|im_end|>``, the
    end of an assistant turn in the template: what the trained labels end
    with and where generation stops. trainfeed keeps padding ids in the
    labels, so padding goes on the left, inside the masked prompt; trainfeed2
    masks such padding by position, on either side.
    """
    from transformers import AutoTokenizer

    return AutoTokenizer.from_pretrained(model, padding_side="left")


def load_model(tokenizer: Any, model: str = HUB_NAME) -> Any:
    """The pretrained model in float32 (its checkpoint is bfloat16), its padding id that of ``tokenizer``."""
    import torch
    from transformers import AutoModelForCausalLM

    loaded = AutoModelForCausalLM.from_pretrained(model, dtype=getattr(torch, DTYPE))
    loaded.config.pad_token_id = loaded.generation_config.pad_token_id = tokenizer.pad_token_id
    return loaded


def save_adapter(model: Any, folder: Path) -> None:
    """The adapter in PEFT's layout, and beside it the dtype it was trained in (make serve serves in it)."""
    model.save_pretrained(str(folder))
    (folder / TRAINING_RECORD).write_text(json.dumps({"dtype": str(model.dtype).removeprefix("torch.")}) + "\n")


def with_lora(model: Any, rank: int = 16) -> Any:
    """``model`` with LoRA adapters on every linear layer of its blocks; only
    they train (4.9 M parameters)."""
    from peft import LoraConfig, get_peft_model

    config = LoraConfig(
        r=rank,
        lora_alpha=2 * rank,
        lora_dropout=0.0,
        target_modules="all-linear",
        task_type="CAUSAL_LM",
    )
    return get_peft_model(model, config)


def prepare_run(work_dir: Path, write: bool = True, model: str = HUB_NAME) -> tuple[Path, Path, Any]:
    """Dataset and recipe folders of the text run, and the model's tokenizer."""
    dataset_path, recipe_path = demo_data.text_run_paths(work_dir)
    if write:
        demo_data.write_text_data(work_dir)
    return dataset_path, recipe_path, load_tokenizer(model)


def prepare_multi_turn_run(work_dir: Path, write: bool = True, model: str = HUB_NAME) -> tuple[Path, Path, Any]:
    """Dataset and recipe folders of the multi-turn run, and the model's tokenizer."""
    dataset_path, recipe_path = demo_data.text_run_paths(work_dir)
    if write:
        demo_data.write_multi_turn_data(work_dir)
    return dataset_path, recipe_path, load_tokenizer(model)
