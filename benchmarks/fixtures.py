"""Inputs of the benchmarks, built locally: a ChatML tokenizer, chats, a recipe."""

from __future__ import annotations

import json
import random
import sys
from pathlib import Path
from typing import Any

from transformers import PreTrainedTokenizerFast

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from offline import train_tokenizer  # noqa: E402  the tests' offline tokenizers

WORDS = (
    "the model reads a long answer about training data and tokens while the user asks for more detail on "
    "masking labels batches images prompts templates loss gradients optimisers schedules checkpoints "
    "evaluation metrics datasets shards memory speed accuracy alignment"
).split()

CHATML_TEMPLATE = (
    "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n"
    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
)

RECIPE = '''\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in row["messages"]]
    return ModelChatInput(messages=messages, images=None)
'''


def sentence(rng: random.Random, words: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(words))


def chat_rows(count: int, turns: int, words_per_message: int = 70, seed: int = 0) -> list[dict[str, Any]]:
    """Chats alternating user and assistant turns; 6 turns of 70 words are about 512 tokens."""
    rng = random.Random(seed)
    roles = ["user", "assistant"]
    return [
        {"messages": [{"role": roles[t % 2], "content": sentence(rng, words_per_message)} for t in range(turns)]}
        for _ in range(count)
    ]


def build_chatml_tokenizer(workdir: Path) -> PreTrainedTokenizerFast:
    """A ChatML tokenizer whose BPE model is trained on the benchmark's words."""
    workdir.mkdir(parents=True, exist_ok=True)
    special = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    tokenizer = train_tokenizer([" ".join(WORDS)] * 10 + ["user assistant system"], special, vocab_size=400)
    return PreTrainedTokenizerFast(
        tokenizer_object=tokenizer,
        eos_token="<|im_end|>",
        pad_token="<|endoftext|>",
        model_max_length=1024,
        chat_template=CHATML_TEMPLATE,
    )


def write_recipe(directory: Path) -> Path:
    preprocessor = directory / "preprocessor"
    preprocessor.mkdir(parents=True, exist_ok=True)
    (preprocessor / "code.py").write_text(RECIPE)
    (preprocessor / "meta.json").write_text(json.dumps({"fn_name": "preprocess"}))
    return directory
