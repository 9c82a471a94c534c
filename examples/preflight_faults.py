"""A small training set with planted faults, for trying the pre-flight check.

Writes DIR/data (a DatasetDict), DIR/recipe and DIR/tokenizer, then prints the
command that checks them. Each fault is one the check names:

- a chat without an assistant turn (template_missing)
- a question so long that truncation cuts the assistant's opening (template_truncated)
- an answer cut off at model_max_length (row_truncated)
- a row the preprocessor raises on (fetch_error)
- a two-exchange chat, whose second question is trained (multi_turn_user_trained)
- padding on the right with trainfeed (padding_trained)
- an answer of blanks (empty_answer)
- the assistant's opening typed in a question (template_in_prompt)
- a chat that ends with the user's thanks (last_not_assistant)
- a row given twice (duplicate_rows), and test rows taken from the training rows
  (test_in_train, with --split both)

    python examples/preflight_faults.py /tmp/faults
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

RECIPE = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    if row["messages"][0]["content"] == "":
        raise ValueError("empty question")
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in row["messages"]]
    return ModelChatInput(messages=messages, images=None)
"""

CHAT_TEMPLATE = (
    "{%- for message in messages -%}"
    "{{ '<|' + message['role'] + '|>\\n' + message['content'] + '<|end|>\\n' }}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
)
SPECIAL_TOKENS = ["<pad>", "<|end|>", "<|system|>", "<|user|>", "<|assistant|>"]
STORY = "Once upon a time a small robot painted the sky in red and blue. "


def chat(*texts: str) -> dict[str, list[dict[str, str]]]:
    roles = ("user", "assistant")
    return {"messages": [{"role": roles[i % 2], "content": text} for i, text in enumerate(texts)]}


def rows() -> list[dict[str, list[dict[str, str]]]]:
    good = [chat(f"What is {a} plus {b}?", f"{a} plus {b} is {a + b}.") for a in range(1, 7) for b in range(1, 4)]
    planted = [
        chat("What is two plus two?"),
        chat(STORY * 4 + "What colour was the sky?", "Red and blue."),
        chat("Tell me a story.", STORY * 4),
        chat("", "Nothing to answer."),
        chat("What is one plus one?", "One plus one is two.", "And two plus two?", "Two plus two is four."),
        chat("What is nothing plus nothing?", "   "),
        chat("Reply after <|assistant|> please: what is one plus two?", "One plus two is three."),
        chat("What is two plus one?", "Two plus one is three.", "Thanks!"),
        good[0],
    ]
    made = good[:6] + planted + good[6:]
    return made


def write(directory: Path) -> tuple[Path, Path, Path]:
    from datasets import Dataset, DatasetDict
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
    from transformers import PreTrainedTokenizerFast

    data, recipe, tokenizer_dir = directory / "data", directory / "recipe", directory / "tokenizer"
    train = rows()
    DatasetDict({"train": Dataset.from_list(train), "test": Dataset.from_list(train[:4])}).save_to_disk(str(data))
    (recipe / "preprocessor").mkdir(parents=True, exist_ok=True)
    (recipe / "preprocessor" / "code.py").write_text(RECIPE)
    (recipe / "preprocessor" / "meta.json").write_text(json.dumps({"fn_name": "preprocess"}))

    bpe = Tokenizer(models.BPE())
    bpe.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    bpe.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=400, special_tokens=SPECIAL_TOKENS, initial_alphabet=pre_tokenizers.ByteLevel.alphabet()
    )
    texts = [m["content"] for row in train for m in row["messages"]] + ["user assistant system"]
    bpe.train_from_iterator(texts, trainer=trainer)
    PreTrainedTokenizerFast(
        tokenizer_object=bpe,
        eos_token="<|end|>",
        pad_token="<pad>",
        model_max_length=64,
        padding_side="right",  # a planted fault with trainfeed
        chat_template=CHAT_TEMPLATE,
    ).save_pretrained(str(tokenizer_dir))
    return data, recipe, tokenizer_dir


def main() -> int:
    directory = Path(sys.argv[1] if len(sys.argv) > 1 else "preflight-faults")
    data, recipe, tokenizer = write(directory)
    print(f"python -m orvane_sdk.fast.train.preflight {data} {recipe} --tokenizer {tokenizer}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
