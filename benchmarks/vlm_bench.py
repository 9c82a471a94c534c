"""A vision-language training step per layout, and the collate step against the bare processor call.

SmolVLM-256M-Instruct (from the model hub by name) on the CPU with LoRA on its text model, 16 rows in
batches of 8, each row a picture of its own size (from 40 to 1,200 pixels a side, some flat, some
tall) and a chat of its own length (a question of 3 to 20 words, an answer of 4 to 80): trained
tokens/s of a forward, backward and optimizer step on random padded batches, on batches grouped by
the length-grouping sampler (whose estimate counts the stored pictures' tokens, read from their
headers) and on the random batches without padding, with the per-sequence attention; each as a
ratio to random padded, in one run, with gradient checkpointing (a step then fits in about 3 GB).
The pictures take one 512-pixel tile each (no splitting), so that a step takes seconds: every
layout runs the same vision tower on the same pictures, and only the text model's positions differ.

The collate step (trainfeed2's ``torch_call``, padded and without padding) is timed against the bare
processor call on the same prompts and pictures, with the processor's own splitting (up to 17 tiles
a picture: the processor's image work is most of a batch's time).
"""

from __future__ import annotations

import math
import random
import tempfile
from pathlib import Path
from typing import Any

import torch

from benchmarks.common import WORDS, best_of
from benchmarks.packing_bench import step_seconds

SMOLVLM = "HuggingFaceTB/SmolVLM-256M-Instruct"
ROWS, BATCH = 16, 8
SIDES = (40, 64, 120, 300, 512, 800, 1200)
RECIPE = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    messages = [Message(role=Role.USER, content=row["question"]), Message(role=Role.ASSISTANT, content=row["answer"])]
    return ModelChatInput(messages=messages, images=[row["image"]])
"""
LAYOUTS = ("random, padded", "grouped, padded", "padding-free, per-sequence attention")


def words(rng: random.Random, low: int, high: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(int(math.exp(rng.uniform(math.log(low), math.log(high))))))


def picture_rows(seed: int = 5) -> list[dict[str, Any]]:
    from PIL import Image

    rng = random.Random(seed)
    rows = []
    for i in range(ROWS):
        size = (rng.choice(SIDES), rng.choice(SIDES))
        colour = tuple(rng.randrange(256) for _ in range(3))
        rows.append(
            {
                "question": f"Picture {i}: {words(rng, 3, 20)}?",
                "answer": words(rng, 4, 80) + ".",
                "image": Image.new("RGB", size, colour),
            }
        )
    return rows


def loaded(workdir: Path, processor: Any) -> Any:
    """trainfeed2's training set and collator over the rows, saved with their pictures."""
    from datasets import Dataset, DatasetDict

    from orvane_sdk.fast.train import trainfeed2

    rows = picture_rows()
    DatasetDict({"train": Dataset.from_list(rows), "test": Dataset.from_list(rows[:2])}).save_to_disk(workdir / "data")
    (workdir / "recipe" / "preprocessor").mkdir(parents=True)
    (workdir / "recipe" / "preprocessor" / "code.py").write_text(RECIPE)
    (workdir / "recipe" / "preprocessor" / "meta.json").write_text('{"fn_name": "preprocess"}')
    train, _, collator = trainfeed2.load_dataset(
        str(workdir / "data"), processor.tokenizer, str(workdir / "recipe"), processor=processor
    )
    return train, collator


def collate_ratios(train: Any, collator: Any, processor: Any, rounds: int) -> dict[str, float]:
    """Our collate step, padded and without padding, / the bare processor call, on one batch of 8."""
    from orvane_sdk.fast.train.packing import padding_free

    items = [train[i] for i in range(BATCH)]
    prompts = [item["prompt"] for item in items]
    images = [
        [picture for entry in item["messages"][0]["content"] if (picture := entry.get("image"))] for item in items
    ]
    packed = padding_free(collator)

    def bare() -> Any:
        return processor(
            text=prompts,
            images=images,
            return_tensors="pt",
            max_length=processor.tokenizer.model_max_length,
            truncation=True,
            padding=True,
        )

    ours, ours_packed, theirs = best_of(
        rounds,
        lambda: collator.torch_call([dict(item) for item in items]),
        lambda: packed.torch_call([dict(item) for item in items]),
        bare,
    )
    return {"collate": ours / theirs, "collate, padding-free": ours_packed / theirs, "processor_seconds": theirs}


def step_batches(train: Any, collator: Any) -> dict[str, tuple[str, list[Any]]]:
    from orvane_sdk.fast.train.grouping import LengthGroupedSampler
    from orvane_sdk.fast.train.packing import padding_free
    from orvane_sdk.fast.train.packing._attention import NAME, register

    register()
    shuffled = random.Random(0).sample(range(len(train)), len(train))
    grouped = list(LengthGroupedSampler(train, BATCH))
    packed = padding_free(collator)

    def of(order: list[int], make: Any) -> list[Any]:
        return [dict(make([train[i] for i in order[s : s + BATCH]])) for s in range(0, len(order), BATCH)]

    return {
        "random, padded": ("sdpa", [b | {"use_cache": False} for b in of(shuffled, collator)]),
        "grouped, padded": ("sdpa", [b | {"use_cache": False} for b in of(grouped, collator)]),
        "padding-free, per-sequence attention": (NAME, of(shuffled, packed)),
    }


def training_steps(train: Any, collator: Any, rounds: int) -> dict[str, Any]:
    from peft import LoraConfig, get_peft_model
    from transformers import AutoModelForImageTextToText

    plans = step_batches(train, collator)
    model = AutoModelForImageTextToText.from_pretrained(SMOLVLM, dtype=torch.float32)
    # Each layer's activations recomputed in the backward: a padded step of 8 rows would otherwise hold
    # gigabytes, more than a shared machine has to spare; every layout pays the same recomputation.
    model.gradient_checkpointing_enable(gradient_checkpointing_kwargs={"use_reentrant": False})
    lora = LoraConfig(
        r=16, lora_alpha=32, lora_dropout=0.0, target_modules=r".*text_model.*_proj", task_type="CAUSAL_LM"
    )
    model = get_peft_model(model, lora)
    model.train()
    seconds = dict.fromkeys(LAYOUTS, math.inf)
    for round_ in range(rounds):  # interleaved, the best of each
        for name in LAYOUTS:
            attention, batches = plans[name]
            model.set_attn_implementation(attention)
            if round_ == 0:
                step_seconds(model, batches[:1])  # warm-up
            seconds[name] = min(seconds[name], step_seconds(model, batches))
    trained = {name: sum(int((b["labels"] != -100).sum()) for b in plans[name][1]) for name in LAYOUTS}
    positions = {name: sum(b["input_ids"].numel() for b in plans[name][1]) for name in LAYOUTS}
    speeds = {name: trained[name] / seconds[name] for name in LAYOUTS}
    return {
        name: {
            "tokens_per_second": speeds[name],
            "ratio": speeds[name] / speeds["random, padded"],
            "positions": positions[name],
        }
        for name in LAYOUTS
    }


def run(threads: int = 8, rounds: int = 3, collate_rounds: int = 5) -> dict[str, Any]:
    """The VLM rows, printed, as one report."""
    from transformers import AutoProcessor

    torch.set_num_threads(threads)
    processor = AutoProcessor.from_pretrained(SMOLVLM)
    report: dict[str, Any] = {}
    with tempfile.TemporaryDirectory() as tmp:
        train, collator = loaded(Path(tmp), processor)
        report["collate"] = collate_ratios(train, collator, processor, collate_rounds)
        print(
            f"\nSmolVLM-256M collate step, 8 pictures with splitting / the bare processor call "
            f"({report['collate']['processor_seconds'] * 1000:,.0f} ms): padded {report['collate']['collate']:.3f}x, "
            f"padding-free {report['collate']['collate, padding-free']:.3f}x",
            flush=True,
        )
        processor.image_processor.do_image_splitting = False
        report["training_step"] = training_steps(train, collator, rounds)
    print(f"SmolVLM-256M LoRA training step, {ROWS} rows with a picture each in batches of {BATCH}, float32")
    for name, row in report["training_step"].items():
        print(
            f"  {name:<44} {row['tokens_per_second']:>9,.0f} tokens/s {row['ratio']:>6.2f}x "
            f"({row['positions']:,} positions)"
        )
    return report


if __name__ == "__main__":
    run()
