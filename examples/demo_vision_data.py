"""The vision demo's data, made on this machine: pictures of shapes whose colour is the answer.

Each picture holds one to three shapes (circles, squares, triangles) of one colour on a pale
background, at random places and sizes; the question asks their colour and the answer says it in
a fixed form ("They are green."), which the model as shipped does not use: its accuracy before
training is low, after it the answers follow the pictures. The pictures are a `datasets` Image
column of a `DatasetDict` with "train" and "test" (the test pictures are new ones, never trained
on); the recipe's preprocessor returns one chat per row, the picture with the user's question.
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
QUESTION = "What colour are the shapes?"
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


def answer_of(colour: str) -> str:
    return f"They are {colour}."


def picture(rng: random.Random, colour: str) -> Any:
    """One to three shapes of `colour`, each in its own cell of a 2 x 2 grid."""
    from PIL import Image, ImageDraw

    background = tuple(rng.randint(235, 255) for _ in range(3))
    image = Image.new("RGB", (SIZE, SIZE), background)
    draw = ImageDraw.Draw(image)
    fill = COLOURS[colour]
    half = SIZE // 2
    for cell in rng.sample(range(4), rng.randint(1, 3)):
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
    rng = random.Random(seed)
    colours = list(COLOURS)
    made = []
    for n in range(count):
        colour = colours[n % len(colours)] if n < len(colours) else rng.choice(colours)
        made.append({"image": picture(rng, colour), "question": QUESTION, "answer": answer_of(colour)})
    rng.shuffle(made)
    return made


def write(folder: Path, train_rows: int, test_rows: int, seed: int = 0) -> tuple[Path, Path]:
    """The dataset (folder/data) and the recipe (folder/recipe); the test pictures are drawn apart."""
    from datasets import Dataset, DatasetDict, Features, Image, Value

    features = Features({"image": Image(), "question": Value("string"), "answer": Value("string")})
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
