"""Tokenizers and processors built offline, from a BPE model trained here: the
one definition behind the test fixtures, the fuzzer's world and the benchmarks."""

from __future__ import annotations

import sys
from collections.abc import Iterable
from pathlib import Path
from typing import Any

SPECIAL_TOKENS = [
    "<|im_start|>",
    "<|im_end|>",
    "<|endoftext|>",
    "<|assistant|>",
    "<|user|>",
    "<|system|>",
    "<|end|>",
    "<|image_pad|>",
    "<|vision_start|>",
    "<|vision_end|>",
    "<|video_pad|>",
    "<image>",
    "<pad>",
]

TRAINING_SENTENCES = [
    "Hello",
    "Hello there, how can I help you today?",
    "Hi there!",
    "How are you?",
    "I'm doing well, thanks!",
    "Describe the image.",
    "Describe this picture in one sentence.",
    "The image shows a red square.",
    "The picture is a blue square on a plain background.",
    "What colour is the square?",
    "It is red.",
    "It is blue.",
    "You are a helpful assistant.",
    "Please answer briefly and clearly.",
    "Thanks for the help!",
    "You are welcome.",
    "Can you tell me a short story?",
    "Once upon a time there was a small robot.",
    "The robot liked to paint red and blue pictures.",
    "What is two plus two?",
    "Two plus two is four.",
    "Summarise the text in a few words.",
    "The weather is nice today.",
    "I would like a cup of tea, please.",
    "Here is the answer you asked for.",
    "Good morning! What would you like to do?",
    "Let me think about that for a moment.",
    "Yes, that sounds right.",
    "No, I do not think so.",
    "Goodbye, and have a nice day!",
    "user assistant system",
    "Warning: No user message found in the sample",
]

# One line per message: "<|role|>\n{text}<|end|>\n". List contents render
# image entries as "<image>\n" and text entries as their text. Jinja ignores
# extra render variables such as enable_thinking.
PLAIN_CHAT_TEMPLATE = (
    "{%- for message in messages -%}"
    "{{ '<|' + message['role'] + '|>\\n' }}"
    "{%- if message['content'] is string -%}{{ message['content'] }}"
    "{%- else -%}{%- for part in message['content'] -%}"
    "{%- if part['type'] == 'image' or 'image' in part -%}{{ '<image>\\n' }}"
    "{%- elif part['type'] == 'text' -%}{{ part['text'] }}{%- endif -%}"
    "{%- endfor -%}{%- endif -%}"
    "{{ '<|end|>\\n' }}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
)

# ChatML; list contents render as in the Qwen2-VL template.
CHATML_TEMPLATE = (
    "{%- for message in messages -%}"
    "{{ '<|im_start|>' + message['role'] + '\\n' }}"
    "{%- if message['content'] is string -%}{{ message['content'] }}"
    "{%- else -%}{%- for part in message['content'] -%}"
    "{%- if part['type'] == 'image' or 'image' in part -%}"
    "{{ '<|vision_start|><|image_pad|><|vision_end|>' }}"
    "{%- elif part['type'] == 'video' or 'video' in part -%}"
    "{{ '<|vision_start|><|video_pad|><|vision_end|>' }}"
    "{%- elif part['type'] == 'text' -%}{{ part['text'] }}{%- endif -%}"
    "{%- endfor -%}{%- endif -%}"
    "{{ '<|im_end|>\\n' }}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|im_start|>assistant\\n' }}{%- endif -%}"
)


def train_tokenizer(
    sentences: Iterable[str] = TRAINING_SENTENCES, special_tokens: list[str] = SPECIAL_TOKENS, vocab_size: int = 600
) -> Any:
    """A byte-level BPE model trained on ``sentences`` (a ``tokenizers.Tokenizer``),
    the way the demo trains its own; any text encodes."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
    from demo_data import train_bpe

    return train_bpe(list(sentences), special_tokens, vocab_size=vocab_size)


def text_tokenizer(tokenizer_file: Path, model_max_length: int = 128) -> Any:
    """A text model's tokenizer; its assistant turn opens with "<|assistant|>\\n"."""
    from transformers import PreTrainedTokenizerFast

    return PreTrainedTokenizerFast(
        tokenizer_file=str(tokenizer_file),
        eos_token="<|end|>",
        pad_token="<pad>",
        model_max_length=model_max_length,
        padding_side="right",
        # Like decoder-only model tokenizers: no token_type_ids in the output.
        model_input_names=["input_ids", "attention_mask"],
        chat_template=PLAIN_CHAT_TEMPLATE,
    )


def chatml_tokenizer(tokenizer_file: Path, model_max_length: int = 256) -> Any:
    """A Qwen2 tokenizer with a ChatML template that renders image entries."""
    from transformers import Qwen2TokenizerFast

    return Qwen2TokenizerFast(
        tokenizer_file=str(tokenizer_file),
        unk_token=None,
        eos_token="<|im_end|>",
        pad_token="<|endoftext|>",
        model_max_length=model_max_length,
        padding_side="right",
        chat_template=CHATML_TEMPLATE,
    )


def qwen_processor(chatml: Any, family: str = "Qwen2_5_VLProcessor") -> Any:
    """Qwen2.5-VL processor (or, by ``family``, another Qwen-VL processor class from
    the same pieces); a 56x56 image becomes a 1x4x4 grid, 4 image tokens."""
    import transformers
    from transformers import Qwen2VLImageProcessor, Qwen2VLVideoProcessor

    return getattr(transformers, family)(
        image_processor=Qwen2VLImageProcessor(min_pixels=28 * 28, max_pixels=56 * 56),
        tokenizer=chatml,
        video_processor=Qwen2VLVideoProcessor(),
        chat_template=CHATML_TEMPLATE,
    )


def llava_processor(text: Any) -> Any:
    """A non-Qwen processor over the text tokenizer: each "<image>" in the text
    expands to 4 tokens (28x28 crop, patch 14)."""
    from transformers import CLIPImageProcessor, LlavaProcessor

    return LlavaProcessor(
        image_processor=CLIPImageProcessor(size={"shortest_edge": 28}, crop_size={"height": 28, "width": 28}),
        tokenizer=text,
        patch_size=14,
        vision_feature_select_strategy="full",
        chat_template=PLAIN_CHAT_TEMPLATE,
    )
