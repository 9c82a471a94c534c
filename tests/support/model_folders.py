"""Model folders laid out as five real families ship them, built offline: the
tokenizer files with each release's special tokens, chat template and
beginning-of-sequence rule, its generation_config.json (the ids generation
stops at) and its config.json. The vocabulary is the offline BPE model's, so
the ids are ours; which token each id stands for is the release's.

SmolLM2's folder is the real one, downloaded from the model hub by name
without its weights."""

from __future__ import annotations

import json
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tests.support import offline

# Phi-3.5-vision-instruct: a turn ends with <|end|>, the eos token is <|endoftext|>.
PHI35_VISION_TEMPLATE = (
    "{% for message in messages %}{{'<|' + message['role'] + '|>' + '\\n' + message['content'] + '<|end|>\\n' }}"
    "{% endfor %}{% if add_generation_prompt and messages[-1]['role'] != 'assistant' %}"
    "{{- '<|assistant|>\\n' -}}{% endif %}"
)

# Gemma 3 instruction-tuned: the assistant is "model", a system prompt opens the first user turn.
GEMMA3_TEMPLATE = (
    "{{ bos_token }}\n"
    "{%- if messages[0]['role'] == 'system' -%}\n"
    "    {%- if messages[0]['content'] is string -%}\n"
    "        {%- set first_user_prefix = messages[0]['content'] + '\\n\\n' -%}\n"
    "    {%- else -%}\n"
    "        {%- set first_user_prefix = messages[0]['content'][0]['text'] + '\\n\\n' -%}\n"
    "    {%- endif -%}\n"
    "    {%- set loop_messages = messages[1:] -%}\n"
    "{%- else -%}\n"
    '    {%- set first_user_prefix = "" -%}\n'
    "    {%- set loop_messages = messages -%}\n"
    "{%- endif -%}\n"
    "{%- for message in loop_messages -%}\n"
    "    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}\n"
    '        {{ raise_exception("Conversation roles must alternate user/assistant/user/assistant/...") }}\n'
    "    {%- endif -%}\n"
    "    {%- if (message['role'] == 'assistant') -%}\n"
    '        {%- set role = "model" -%}\n'
    "    {%- else -%}\n"
    "        {%- set role = message['role'] -%}\n"
    "    {%- endif -%}\n"
    "    {{ '<start_of_turn>' + role + '\\n' + (first_user_prefix if loop.first else \"\") }}\n"
    "    {%- if message['content'] is string -%}\n"
    "        {{ message['content'] | trim }}\n"
    "    {%- elif message['content'] is iterable -%}\n"
    "        {%- for item in message['content'] -%}\n"
    "            {%- if item['type'] == 'image' -%}\n"
    "                {{ '<start_of_image>' }}\n"
    "            {%- elif item['type'] == 'text' -%}\n"
    "                {{ item['text'] | trim }}\n"
    "            {%- endif -%}\n"
    "        {%- endfor -%}\n"
    "    {%- else -%}\n"
    '        {{ raise_exception("Invalid content type") }}\n'
    "    {%- endif -%}\n"
    "    {{ '<end_of_turn>\\n' }}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "    {{'<start_of_turn>model\\n'}}\n"
    "{%- endif -%}\n"
)

# Meta-Llama-3-8B-Instruct as first released: the eos token <|end_of_text|>, turns ending with <|eot_id|>.
LLAMA3_TEMPLATE = (
    "{% set loop_messages = messages %}{% for message in loop_messages %}"
    "{% set content = '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n'"
    "+ message['content'] | trim + '<|eot_id|>' %}"
    "{% if loop.index0 == 0 %}{% set content = bos_token + content %}{% endif %}{{ content }}{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{% endif %}"
)

# Qwen2.5-Instruct without tools: ChatML with a default system prompt.
QWEN25_TEMPLATE = (
    "{%- if messages[0]['role'] == 'system' %}\n"
    "    {{- '<|im_start|>system\\n' + messages[0]['content'] + '<|im_end|>\\n' }}\n"
    "{%- else %}\n"
    "    {{- '<|im_start|>system\\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant."
    "<|im_end|>\\n' }}\n"
    "{%- endif %}\n"
    "{%- for message in messages %}\n"
    '    {%- if (message.role == "user") or (message.role == "system" and not loop.first) or '
    '(message.role == "assistant" and not message.tool_calls) %}\n'
    "        {{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>' + '\\n' }}\n"
    "    {%- endif %}\n"
    "{%- endfor %}\n"
    "{%- if add_generation_prompt %}\n"
    "    {{- '<|im_start|>assistant\\n' }}\n"
    "{%- endif %}\n"
)


@dataclass(frozen=True)
class ModelFamily:
    """A release's tokenizer layout: its special tokens (bos/eos/pad/unk), the
    tokens of its vocabulary its template and generation config name, its
    template, whether its tokenizer adds the bos token in front of every text,
    the tokens generation stops at, and its context length."""

    name: str
    special: dict[str, str]
    tokens: list[str]
    template: str
    adds_bos: bool
    stops: list[str]
    context: int
    turn_end: str
    # What a training run sets that the folder does not carry, and why.
    run_setup: dict[str, Any] = field(default_factory=dict)
    # The template's own bos, which a run drops where the tokenizer ignores add_bos_token.
    template_bos: str | None = None


FAMILIES: dict[str, ModelFamily] = {
    "phi-3.5-vision": ModelFamily(
        "phi-3.5-vision",
        {"bos_token": "<s>", "eos_token": "<|endoftext|>", "pad_token": "<|endoftext|>", "unk_token": "<unk>"},
        ["<unk>", "<s>", "</s>", "<|endoftext|>", "<|assistant|>", "<|system|>", "<|end|>", "<|user|>"],
        PHI35_VISION_TEMPLATE,
        adds_bos=True,
        stops=["<|end|>", "<|assistant|>", "<|endoftext|>"],
        context=131072,
        turn_end="<|end|>",
    ),
    "gemma-3": ModelFamily(
        "gemma-3",
        {"bos_token": "<bos>", "eos_token": "<eos>", "pad_token": "<pad>", "unk_token": "<unk>"},
        ["<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>", "<start_of_image>"],
        GEMMA3_TEMPLATE,
        adds_bos=True,
        stops=["<eos>", "<end_of_turn>"],
        context=131072,
        turn_end="<end_of_turn>",
        # The template writes <bos> and the tokenizer adds one in front of the rendered text.
        run_setup={"add_bos_token": False},
        template_bos="{{ bos_token }}",
    ),
    "llama-3": ModelFamily(
        "llama-3",
        {"bos_token": "<|begin_of_text|>", "eos_token": "<|end_of_text|>"},
        ["<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"],
        LLAMA3_TEMPLATE,
        adds_bos=True,
        stops=["<|end_of_text|>", "<|eot_id|>"],
        context=8192,
        turn_end="<|eot_id|>",
        # It ships no pad token; its template writes the bos the tokenizer also adds.
        run_setup={"pad_token": "<|reserved_special_token_0|>", "add_bos_token": False},
        template_bos="bos_token + ",
    ),
    "qwen2.5": ModelFamily(
        "qwen2.5",
        {"eos_token": "<|im_end|>", "pad_token": "<|endoftext|>"},
        ["<|endoftext|>", "<|im_start|>", "<|im_end|>"],
        QWEN25_TEMPLATE,
        adds_bos=False,
        stops=["<|im_end|>", "<|endoftext|>"],
        context=32768,
        turn_end="<|im_end|>",
    ),
}

LLAMA3_RESERVED = ["<|reserved_special_token_0|>"]


def _tokenizer(family: ModelFamily, folder: Path) -> Any:
    from tokenizers.processors import TemplateProcessing
    from transformers import PreTrainedTokenizerFast

    specials = list(dict.fromkeys([*family.tokens, *LLAMA3_RESERVED, *offline.SPECIAL_TOKENS]))
    backend = offline.train_tokenizer(special_tokens=specials)
    if family.adds_bos:
        bos = family.special["bos_token"]
        backend.post_processor = TemplateProcessing(
            single=f"{bos} $A", pair=f"{bos} $A {bos} $B", special_tokens=[(bos, backend.token_to_id(bos))]
        )
    return PreTrainedTokenizerFast(
        tokenizer_object=backend,
        model_max_length=family.context,
        model_input_names=["input_ids", "attention_mask"],
        chat_template=family.template,
        **family.special,
    )


def set_up_for_training(tokenizer: Any, family: ModelFamily) -> Any:
    """The tokenizer as a training run sets it up: left padding, the family's
    run set-up, and, where the tokenizer adds the bos token whatever
    add_bos_token says, the template without its own (the pre-flight check's fix)."""
    from orvane_sdk.fast.train.preflight._probes import bos_setting_ignored

    ignored = family.template_bos is not None and bos_setting_ignored(tokenizer)
    for setting, value in family.run_setup.items():
        setattr(tokenizer, setting, value)
    if ignored:
        assert family.template_bos is not None and family.template_bos in tokenizer.chat_template
        tokenizer.chat_template = tokenizer.chat_template.replace(family.template_bos, "")
    tokenizer.padding_side = "left"
    return tokenizer


def write_configs(folder: Path, stop_ids: list[int], bos_id: int | None, pad_id: int | None, context: int) -> None:
    """config.json and generation_config.json as a checkpoint carries them."""
    generation = {"bos_token_id": bos_id, "eos_token_id": stop_ids if len(stop_ids) > 1 else stop_ids[0]}
    if pad_id is not None:
        generation["pad_token_id"] = pad_id
    (folder / "generation_config.json").write_text(json.dumps(generation, indent=2))
    config = {"max_position_embeddings": context, "bos_token_id": bos_id, "eos_token_id": stop_ids[0]}
    (folder / "config.json").write_text(json.dumps(config, indent=2))


def shipped_folder(name: str, folder: Path) -> Path:
    """`folder` holding the family's tokenizer files and its configs, as released."""
    family = FAMILIES[name]
    tokenizer = _tokenizer(family, folder)
    tokenizer.save_pretrained(str(folder))
    ids = tokenizer.convert_tokens_to_ids
    write_configs(folder, [ids(token) for token in family.stops], tokenizer.bos_token_id, tokenizer.pad_token_id,
                  family.context)  # fmt: skip
    return folder


def smollm2_folder(folder: Path) -> Path:
    """SmolLM2-135M-Instruct's folder as the hub ships it, downloaded by name, copied into `folder`
    (the tests change its files; the weights are left out: the check reads the tokenizer and the
    configs)."""
    import shutil
    import sys

    from huggingface_hub import snapshot_download

    from tests.support.helpers import EXAMPLES

    sys.path.insert(0, str(EXAMPLES))
    import demo_smollm2

    shipped = snapshot_download(demo_smollm2.HUB_NAME, allow_patterns=["*.json", "*.txt"])
    shutil.copytree(shipped, folder, dirs_exist_ok=True)
    return folder


FOLDERS: dict[str, Callable[[Path], Path]] = {
    **{name: (lambda folder, name=name: shipped_folder(name, folder)) for name in FAMILIES},
    "smollm2": smollm2_folder,
}
