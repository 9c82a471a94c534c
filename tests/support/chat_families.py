"""Chat templates of three more model families, over the offline BPE model, for
tests that must hold for every template: each family's tokenizer, and the text
that ends an assistant turn in it (known here, not discovered)."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tests.support import offline

# <|user|>/<|assistant|>/<|end|>, and the end-of-sequence token after the whole chat.
PHI3_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|' + message['role'] + '|>\\n' + message['content'] + '<|end|>\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|assistant|>\\n' }}{% else %}{{ eos_token }}{% endif %}"
)

# Header turns with a default system prompt, trimmed contents and no newline after a turn.
LLAMA3_TEMPLATE = (
    "{{- bos_token }}"
    "{%- if messages and messages[0]['role'] == 'system' %}"
    "{%- set system = messages[0]['content'] %}{%- set messages = messages[1:] %}"
    "{%- else %}{%- set system = 'Cutting Knowledge Date: December 2023. You are a helpful assistant.' %}"
    "{%- endif %}"
    "{{- '<|start_header_id|>system<|end_header_id|>\\n\\n' + system + '<|eot_id|>' }}"
    "{%- for message in messages %}"
    "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' + message['content'] | trim"
    " + '<|eot_id|>' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}"
)

# <start_of_turn>user / model; a system prompt goes in front of the first user turn.
GEMMA_TEMPLATE = (
    "{{- bos_token }}"
    "{%- if messages and messages[0]['role'] == 'system' %}"
    "{%- set prefix = messages[0]['content'] + '\\n\\n' %}{%- set messages = messages[1:] %}"
    "{%- else %}{%- set prefix = '' %}{%- endif %}"
    "{%- for message in messages %}"
    "{%- set role = 'model' if message['role'] == 'assistant' else message['role'] %}"
    "{{- '<start_of_turn>' + role + '\\n' + (prefix if loop.first else '') + message['content'] | trim"
    " + '<end_of_turn>\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<start_of_turn>model\\n' }}{%- endif %}"
)

FAMILY_TOKENS = [
    "<|begin_of_text|>",
    "<|start_header_id|>",
    "<|end_header_id|>",
    "<|eot_id|>",
    "<bos>",
    "<start_of_turn>",
    "<end_of_turn>",
]


@dataclass(frozen=True)
class Family:
    name: str
    template: str
    end_of_turn: str
    special: dict[str, str]  # the tokenizer's bos/eos/pad tokens


FAMILIES = [
    Family("phi3", PHI3_TEMPLATE, "<|end|>", {"eos_token": "<|endoftext|>", "pad_token": "<pad>"}),
    Family(
        "llama3",
        LLAMA3_TEMPLATE,
        "<|eot_id|>",
        {"bos_token": "<|begin_of_text|>", "eos_token": "<|eot_id|>", "pad_token": "<|endoftext|>"},
    ),
    Family(
        "gemma",
        GEMMA_TEMPLATE,
        "<end_of_turn>",
        {"bos_token": "<bos>", "eos_token": "<end_of_turn>", "pad_token": "<pad>"},
    ),
]


def family_tokenizer_file(directory: Path) -> Path:
    """tokenizer.json of the offline BPE model with every family's special tokens."""
    path = directory / "families.json"
    offline.train_tokenizer(special_tokens=offline.SPECIAL_TOKENS + FAMILY_TOKENS).save(str(path))
    return path


def family_tokenizer(family: Family, tokenizer_file: Path, model_max_length: int = 1024) -> Any:
    from transformers import PreTrainedTokenizerFast

    return PreTrainedTokenizerFast(
        tokenizer_file=str(tokenizer_file),
        model_max_length=model_max_length,
        model_input_names=["input_ids", "attention_mask"],
        chat_template=family.template,
        **family.special,
    )
