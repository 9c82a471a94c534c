"""The vision demo's data, made on this machine: pictures of shapes, and questions only the picture answers.

Each picture holds one to three shapes (circles, squares, triangles) of one colour on a pale
background, at random places and sizes. Half the questions ask the shapes' colour ("They are
green."), half how many there are ("There are 2."): the model as shipped names colours well and
counts badly, and answers in its own words. The pictures are a `datasets` Image column of a
`DatasetDict` with "train" and "test" (the test pictures are drawn apart, never trained on); the
recipe's preprocessor returns one chat per row, the picture with the user's question.
"""

from __future__ import annotations

import json
import random
from pathlib import Path
from typing import Any

COLOURS = {
    "red": (220, 40, 40),
    "green": (40, 170, 60),
    "blue": (40, 80, 220),
    "yellow": (235, 205, 30),
    "purple": (140, 50, 170),
    "orange": (245, 140, 20),
}
QUESTIONS = {"colour": "What colour are the shapes?", "count": "How many shapes are there?"}
NUMBERS = ("one", "two", "three")
SIZE = 256  # the processor resizes a picture to its longest edge (512) without splitting it

RECIPE_CODE = '''\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    """One chat per row: the picture with the question, then the answer."""
    return ModelChatInput(
        messages=[
            Message(role=Role.USER, content=row["question"]),
            Message(role=Role.ASSISTANT, content=row["answer"]),
        ],
        images=[row["image"]],
    )
'''


def answer_of(kind: str, colour: str, count: int) -> str:
    return f"They are {colour}." if kind == "colour" else f"There are {count}." if count > 1 else "There is 1."


def right(kind: str, key: str, answer: str) -> bool:
    """Whether an answer names the picture's colour or count (`key`), and no other, in whatever words."""
    words = answer.lower().replace(".", " ").replace(",", " ").split()
    if kind == "colour":
        return key in words and not any(other in words for other in COLOURS if other != key)
    named = {str(n) for n in range(10)} | set(NUMBERS)
    said = {word for word in words if word in named}
    return bool(said) and said <= {key, NUMBERS[int(key) - 1]}


def picture(rng: random.Random, colour: str, count: int) -> Any:
    """`count` shapes of `colour`, each in its own cell of a 2 x 2 grid."""
    from PIL import Image, ImageDraw

    background = tuple(rng.randint(235, 255) for _ in range(3))
    image = Image.new("RGB", (SIZE, SIZE), background)
    draw = ImageDraw.Draw(image)
    fill = COLOURS[colour]
    half = SIZE // 2
    for cell in rng.sample(range(4), count):
        size = rng.randint(half // 2, half - 16)
        left = (cell % 2) * half + rng.randint(4, half - size - 4)
        top = (cell // 2) * half + rng.randint(4, half - size - 4)
        box = (left, top, left + size, top + size)
        shape = rng.choice(("circle", "square", "triangle"))
        if shape == "circle":
            draw.ellipse(box, fill=fill)
        elif shape == "square":
            draw.rectangle(box, fill=fill)
        else:
            draw.polygon([(left + size // 2, top), (left, top + size), (left + size, top + size)], fill=fill)
    return image


def rows(count: int, seed: int) -> list[dict[str, Any]]:
    """Rows of a picture, a question, its answer, and what the answer must name (`kind`, `key`)."""
    rng = random.Random(seed)
    made = []
    for n in range(count):
        kind = ("colour", "count")[n % 2]
        colour, shapes = rng.choice(list(COLOURS)), rng.randint(1, 3)
        made.append(
            {
                "image": picture(rng, colour, shapes),
                "question": QUESTIONS[kind],
                "answer": answer_of(kind, colour, shapes),
                "kind": kind,
                "key": colour if kind == "colour" else str(shapes),
            }
        )
    rng.shuffle(made)
    return made


def write(folder: Path, train_rows: int, test_rows: int, seed: int = 0) -> tuple[Path, Path]:
    """The dataset (folder/data) and the recipe (folder/recipe); the test pictures are drawn apart."""
    from datasets import Dataset, DatasetDict, Features, Image, Value

    text = Value("string")
    features = Features({"image": Image(), "question": text, "answer": text, "kind": text, "key": text})
    splits = {
        "train": Dataset.from_list(rows(train_rows, seed), features=features),
        "test": Dataset.from_list(rows(test_rows, seed + 1000), features=features),
    }
    data = folder / "data"
    DatasetDict(splits).save_to_disk(str(data))
    recipe = folder / "recipe"
    (recipe / "preprocessor").mkdir(parents=True, exist_ok=True)
    (recipe / "preprocessor" / "code.py").write_text(RECIPE_CODE)
    (recipe / "preprocessor" / "meta.json").write_text(json.dumps({"fn_name": "preprocess"}))
    return data, recipe
