"""What the demo trains on, all made on this machine: data, recipe, tokenizer, model.

Nothing here reaches a model hub. The chat data has a pattern a tiny model
learns in a few hundred steps: "What colour is the banana?" is answered with
"The banana is yellow.", asked in four phrasings; the test split asks each
object in the phrasing that training never showed for it.
"""

from __future__ import annotations

import json
import random
import shutil
from pathlib import Path
from typing import Any

# The recipe's preprocessor as a user writes it: one dataset row in, one chat
# record out.
TEXT_PREPROCESSOR = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    messages = []
    if row["system"]:
        messages.append(Message(role=Role("system"), content=row["system"]))
    messages.append(Message(role=Role("user"), content=row["question"]))
    messages.append(Message(role=Role("assistant"), content=row["answer"]))
    return ModelChatInput(messages=messages, images=None)
"""

VISION_PREPROCESSOR = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    messages = [
        Message(role=Role("user"), content=row["question"]),
        Message(role=Role("assistant"), content=row["answer"]),
    ]
    return ModelChatInput(messages=messages, images=[row["image"]])
"""

OBJECTS = {
    "banana": "yellow", "lemon": "yellow", "sun": "yellow", "corn": "yellow", "canary": "yellow",
    "cherry": "red", "tomato": "red", "strawberry": "red", "ruby": "red", "fire truck": "red",
    "grass": "green", "leaf": "green", "lime": "green", "frog": "green", "cucumber": "green",
    "sky": "blue", "ocean": "blue", "sapphire": "blue", "blueberry": "blue", "whale": "blue",
    "snow": "white", "milk": "white", "cloud": "white", "swan": "white", "pearl": "white",
    "coal": "black", "crow": "black", "night": "black", "ink": "black", "panther": "black",
    "carrot": "orange", "pumpkin": "orange", "tangerine": "orange", "fox": "orange",
    "plum": "purple", "grape": "purple", "violet": "purple", "eggplant": "purple",
    "chocolate": "brown", "bear": "brown", "coffee": "brown", "acorn": "brown",
}  # fmt: skip

QUESTIONS = [
    "What colour is the {}?",
    "Tell me the colour of the {}.",
    "Which colour does the {} have?",
    "Do you know what colour the {} is?",
]
SYSTEMS = ["", "You are a helpful assistant.", "Answer in one short sentence."]

# Special tokens of the chat template: "<|role|>\n{content}<|end|>\n" per
# message, so the assistant's turn always opens with "<|assistant|>\n".
SPECIAL_TOKENS = ["<pad>", "<|end|>", "<|system|>", "<|user|>", "<|assistant|>"]
CHAT_TEMPLATE = (
    "{%- for message in messages -%}"
    "{{ '<|' + message['role'] + '|>\\n' + message['content'] + '<|end|>\\n' }}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
)


def answer_for(thing: str) -> str:
    return f"The {thing} is {OBJECTS[thing]}."


def text_rows(seed: int = 0) -> tuple[list[dict[str, str]], list[dict[str, str]]]:
    """Training rows (every system prompt with three of the four phrasings per
    object) and test rows (the fourth phrasing, never seen with that object)."""
    train, test = [], []
    for i, thing in enumerate(OBJECTS):
        held_out = i % len(QUESTIONS)
        for q, question in enumerate(QUESTIONS):
            row = {"question": question.format(thing), "answer": answer_for(thing)}
            if q == held_out:
                test.append({"system": "", **row})
            else:
                train.extend({"system": system, **row} for system in SYSTEMS)
    random.Random(seed).shuffle(train)
    return train, test


def _fresh_dir(path: Path) -> Path:
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


def write_dataset(path: Path, train: list[dict[str, Any]], test: list[dict[str, Any]]) -> Path:
    """Save the rows as a dataset dictionary with the splits "train" and "test"."""
    from datasets import Dataset, DatasetDict

    _fresh_dir(path)
    DatasetDict({"train": Dataset.from_list(train), "test": Dataset.from_list(test)}).save_to_disk(str(path))
    return path


def write_recipe(path: Path, code: str, fn_name: str = "preprocess") -> Path:
    """A recipe folder: preprocessor/code.py and preprocessor/meta.json."""
    preprocessor = _fresh_dir(path) / "preprocessor"
    preprocessor.mkdir()
    (preprocessor / "code.py").write_text(code)
    (preprocessor / "meta.json").write_text(json.dumps({"fn_name": fn_name}))
    return path


def train_bpe(texts: list[str], special_tokens: list[str], vocab_size: int = 512) -> Any:
    """A byte-level BPE model trained on ``texts``; any text encodes."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    tokenizer = Tokenizer(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=vocab_size,
        special_tokens=special_tokens,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tokenizer.train_from_iterator(texts, trainer=trainer)
    return tokenizer


def corpus(rows: list[dict[str, str]]) -> list[str]:
    """The texts of the rows, to train the tokenizer on."""
    keys = ("system", "question", "answer")
    return [text for row in rows for key in keys if (text := row.get(key))]


def build_text_tokenizer(texts: list[str], save_dir: Path | None = None) -> Any:
    """The text model's tokenizer: eos "<|end|>", pad "<pad>", padding on the left.

    Left padding puts the padding before the response template, inside the
    part of each row the collator masks, so the loss never covers it; it is
    also what batched generation wants.
    """
    from transformers import PreTrainedTokenizerFast

    tokenizer = PreTrainedTokenizerFast(
        tokenizer_object=train_bpe(texts, SPECIAL_TOKENS),
        eos_token="<|end|>",
        pad_token="<pad>",
        model_max_length=128,
        padding_side="left",
        model_input_names=["input_ids", "attention_mask"],
        chat_template=CHAT_TEMPLATE,
    )
    if save_dir is not None:
        tokenizer.save_pretrained(str(save_dir))
    return tokenizer


def build_text_model(tokenizer: Any, seed: int = 0) -> Any:
    """A two-layer causal LM of width 128, randomly initialised (about 0.46 M
    parameters). At width 64 the model learns the answer's form quickly but
    takes several hundred more steps to learn to name the object asked about."""
    import torch
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=128,
        intermediate_size=512,
        num_hidden_layers=2,
        num_attention_heads=4,
        num_key_value_heads=4,
        max_position_embeddings=tokenizer.model_max_length,
        pad_token_id=tokenizer.pad_token_id,
        eos_token_id=tokenizer.eos_token_id,
        bos_token_id=None,
        tie_word_embeddings=True,
    )
    torch.manual_seed(seed)
    return LlamaForCausalLM(config)


def prepare_text_run(work_dir: Path, write: bool = True) -> tuple[Path, Path, Any]:
    """Dataset folder, recipe folder and tokenizer for the text run.

    With ``write`` false the files are expected to exist (another process of a
    distributed run wrote them) and the tokenizer is loaded from them, so every
    process uses the very same vocabulary.
    """
    from transformers import AutoTokenizer

    dataset_path, recipe_path = text_run_paths(work_dir)
    tokenizer_dir = work_dir / "tokenizer"
    if write:
        train, test = write_text_data(work_dir)
        build_text_tokenizer(corpus(train + test), _fresh_dir(tokenizer_dir))
    return dataset_path, recipe_path, AutoTokenizer.from_pretrained(str(tokenizer_dir))


def text_run_paths(work_dir: Path) -> tuple[Path, Path]:
    """The dataset and recipe folders of a text run."""
    return work_dir / "data", work_dir / "recipe"


def write_text_data(work_dir: Path) -> tuple[list[dict[str, str]], list[dict[str, str]]]:
    """Writes the text run's dataset and recipe; returns the rows."""
    dataset_path, recipe_path = text_run_paths(work_dir)
    train, test = text_rows()
    write_dataset(dataset_path, train, test)
    write_recipe(recipe_path, TEXT_PREPROCESSOR)
    return train, test


# --- Multi-turn run ----------------------------------------------------------

MULTI_TURN_PREPROCESSOR = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in row["messages"]]
    return ModelChatInput(messages=messages, images=None)
"""


def exchange(row: dict[str, str]) -> list[dict[str, str]]:
    return [{"role": "user", "content": row["question"]}, {"role": "assistant", "content": row["answer"]}]


def multi_turn_rows(seed: int = 0) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """The text run's rows as chats: training chats of one to three exchanges
    (with the first one's system prompt), and test chats that ask the held-out
    question after one exchange from training."""
    train, test = text_rows(seed)
    rng = random.Random(seed)
    chats, start = [], 0
    while start < len(train):
        group = train[start : start + rng.randint(1, 3)]
        start += len(group)
        system = [{"role": "system", "content": group[0]["system"]}] if group[0]["system"] else []
        chats.append({"messages": system + [m for row in group for m in exchange(row)]})
    test_chats = [{"messages": exchange(train[i]) + exchange(row)} for i, row in enumerate(test)]
    return chats, test_chats


def write_multi_turn_data(work_dir: Path) -> None:
    """Writes the multi-turn run's dataset and recipe."""
    dataset_path, recipe_path = text_run_paths(work_dir)
    train, test = multi_turn_rows()
    write_dataset(dataset_path, train, test)
    write_recipe(recipe_path, MULTI_TURN_PREPROCESSOR)


# --- Vision-language run -----------------------------------------------------

COLOURS = {
    "red": (220, 30, 30),
    "green": (30, 170, 60),
    "blue": (30, 60, 220),
    "yellow": (235, 210, 40),
    "white": (245, 245, 245),
    "black": (15, 15, 15),
}
VISION_QUESTIONS = ["What colour is the square?", "Which colour does the square have?"]
VISION_SPECIAL_TOKENS = [
    "<|endoftext|>",
    "<|im_start|>",
    "<|im_end|>",
    "<|vision_start|>",
    "<|vision_end|>",
    "<|image_pad|>",
    "<|video_pad|>",
]
# ChatML; image entries render as the Qwen2.5-VL image span, which the
# processor widens to one pad token per merged image patch.
VISION_CHAT_TEMPLATE = (
    "{%- for message in messages -%}"
    "{{ '<|im_start|>' + message['role'] + '\\n' }}"
    "{%- if message['content'] is string -%}{{ message['content'] }}"
    "{%- else -%}{%- for part in message['content'] -%}"
    "{%- if part['type'] == 'image' or 'image' in part -%}"
    "{{ '<|vision_start|><|image_pad|><|vision_end|>' }}"
    "{%- elif part['type'] == 'text' -%}{{ part['text'] }}{%- endif -%}"
    "{%- endfor -%}{%- endif -%}"
    "{{ '<|im_end|>\\n' }}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|im_start|>assistant\\n' }}{%- endif -%}"
)
IMAGE_SIDE = 56  # 4 x 4 patches of 14 pixels, merged 2 x 2: 4 image tokens


def square_image(colour: tuple[int, int, int], rng: random.Random) -> Any:
    """A coloured square on a grey background, jittered so no two look alike."""
    from PIL import Image, ImageDraw

    background = tuple(rng.randint(100, 150) for _ in range(3))
    image = Image.new("RGB", (IMAGE_SIDE, IMAGE_SIDE), background)
    side = rng.randint(28, 44)
    x, y = rng.randint(0, IMAGE_SIDE - side), rng.randint(0, IMAGE_SIDE - side)
    fill = tuple(max(0, min(255, c + rng.randint(-20, 20))) for c in colour)
    ImageDraw.Draw(image).rectangle((x, y, x + side - 1, y + side - 1), fill=fill)
    return image


def vision_rows(n_train: int = 192, n_test: int = 24, seed: int = 0) -> tuple[list, list]:
    rng = random.Random(seed)
    names = list(COLOURS)

    def row(i: int) -> dict[str, Any]:
        name = names[i % len(names)]
        return {
            "image": square_image(COLOURS[name], rng),
            "question": VISION_QUESTIONS[rng.randrange(len(VISION_QUESTIONS))],
            "answer": f"The square is {name}.",
        }

    train = [row(i) for i in range(n_train)]
    rng.shuffle(train)
    return train, [row(i) for i in range(n_test)]


def build_vision_processor(texts: list[str], save_dir: Path | None = None) -> Any:
    """A Qwen2.5-VL processor over a locally trained ChatML tokenizer."""
    from transformers import (
        Qwen2_5_VLProcessor,
        Qwen2TokenizerFast,
        Qwen2VLImageProcessor,
        Qwen2VLVideoProcessor,
    )

    tokenizer = Qwen2TokenizerFast(
        tokenizer_object=train_bpe(texts, VISION_SPECIAL_TOKENS),
        unk_token=None,
        bos_token=None,
        eos_token="<|im_end|>",
        pad_token="<|endoftext|>",
        model_max_length=128,
        padding_side="left",
        chat_template=VISION_CHAT_TEMPLATE,
    )
    side = IMAGE_SIDE * IMAGE_SIDE
    processor = Qwen2_5_VLProcessor(
        image_processor=Qwen2VLImageProcessor(min_pixels=side, max_pixels=side),
        tokenizer=tokenizer,
        video_processor=Qwen2VLVideoProcessor(),
        chat_template=VISION_CHAT_TEMPLATE,
    )
    if save_dir is not None:
        processor.save_pretrained(str(save_dir))
    return processor


def build_vision_model(processor: Any, seed: int = 0) -> Any:
    """A tiny Qwen2.5-VL: two vision blocks of width 32, two text layers of width 64."""
    import torch
    from transformers import Qwen2_5_VLConfig, Qwen2_5_VLForConditionalGeneration

    tokenizer = processor.tokenizer
    ids = tokenizer.convert_tokens_to_ids
    config = Qwen2_5_VLConfig(
        text_config={
            "vocab_size": len(tokenizer),
            "hidden_size": 64,
            "intermediate_size": 256,
            "num_hidden_layers": 2,
            "num_attention_heads": 4,
            "num_key_value_heads": 4,
            "max_position_embeddings": 512,
            # head size 16: the rotary frequencies split 2 + 3 + 3 over
            # time, height and width
            "rope_scaling": {"type": "mrope", "mrope_section": [2, 3, 3]},
            "tie_word_embeddings": True,
            "pad_token_id": tokenizer.pad_token_id,
            "eos_token_id": tokenizer.eos_token_id,
        },
        vision_config={
            "depth": 2,
            "hidden_size": 32,
            "intermediate_size": 64,
            "num_heads": 2,
            "out_hidden_size": 64,
            "fullatt_block_indexes": [1],
        },
        image_token_id=ids("<|image_pad|>"),
        video_token_id=ids("<|video_pad|>"),
        vision_start_token_id=ids("<|vision_start|>"),
        vision_end_token_id=ids("<|vision_end|>"),
        pad_token_id=tokenizer.pad_token_id,
        eos_token_id=tokenizer.eos_token_id,
        tie_word_embeddings=True,
    )
    torch.manual_seed(seed)
    return Qwen2_5_VLForConditionalGeneration(config)


def prepare_vision_run(work_dir: Path, write: bool = True) -> tuple[Path, Path, Any]:
    from transformers import AutoProcessor

    dataset_path, recipe_path, processor_dir = (
        work_dir / "data",
        work_dir / "recipe",
        work_dir / "processor",
    )
    if write:
        train, test = vision_rows()
        write_dataset(dataset_path, train, test)
        write_recipe(recipe_path, VISION_PREPROCESSOR)
        build_vision_processor(corpus(train + test), _fresh_dir(processor_dir))
    return dataset_path, recipe_path, AutoProcessor.from_pretrained(str(processor_dir))
