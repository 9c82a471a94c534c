"""Length grouping from the stored rows' text sizes: no preprocessor or tokenizer pass ahead."""

from __future__ import annotations

import random
from collections.abc import Callable
from itertools import pairwise
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from orvane_sdk.fast.train.grouping import LengthGroupedSampler, LengthGrouping, estimated_lengths, text_sizes
from orvane_sdk.fast.train.trainfeed import load_dataset

# The preprocessor counts its calls in a file, so a test sees every row it was run on.
COUNTING_PREPROCESSOR = """\
import os
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(x):
    with open(os.environ["ORVANE_TEST_CALLS"], "a") as calls:
        calls.write("x")
    messages = [Message(role=Role(m["role"]), content=m["content"]) for m in x["messages"]]
    return ModelChatInput(messages=messages, images=None)
"""


def chats(count: int, seed: int = 0) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    words = ["training", "données", "模型", "данные", "x"]
    return [
        {
            "messages": [
                {"role": "user", "content": " ".join(rng.choices(words, k=rng.randint(1, 6)))},
                {"role": "assistant", "content": " ".join(rng.choices(words, k=rng.randint(1, 200)))},
            ],
            "source": rng.choice(["forum", "wiki", None]),
            "score": rng.random(),
        }
        for _ in range(count)
    ]


def utf8_size(row: dict[str, Any]) -> int:
    strings = [m[key] for m in row["messages"] for key in ("role", "content")] + [row["source"] or ""]
    return sum(len(s.encode()) for s in strings)


@pytest.fixture
def grouped_train(
    make_dataset_dir: Callable[..., Path],
    make_recipe: Callable[..., Path],
    chatml_tokenizer: Any,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> tuple[Any, list[dict[str, Any]], Path]:
    """A loaded training set of 300 chats whose preprocessor logs its calls."""
    calls = tmp_path / "calls"
    calls.touch()
    monkeypatch.setenv("ORVANE_TEST_CALLS", str(calls))
    rows = chats(300)
    data = make_dataset_dir(rows, rows[:4])
    chatml_tokenizer.padding_side = "left"
    train, _, collator = load_dataset(str(data), chatml_tokenizer, str(make_recipe(COUNTING_PREPROCESSOR)))
    return (train, collator), rows, calls


def test_text_sizes_are_every_stored_string_in_bytes_read_without_the_preprocessor(
    grouped_train: tuple[Any, list[dict[str, Any]], Path],
) -> None:
    (train, _), rows, calls = grouped_train
    assert text_sizes(train).tolist() == [utf8_size(row) for row in rows]
    assert sorted(LengthGroupedSampler(train, batch_size=8)) == list(range(len(rows)))
    assert calls.read_text() == ""


def test_text_sizes_follow_a_shuffled_split_and_refuse_other_datasets() -> None:
    from datasets import Dataset

    rows = chats(50, seed=1)
    shuffled = Dataset.from_list(rows).shuffle(seed=2)  # an indices mapping over the table
    assert text_sizes(shuffled).tolist() == [utf8_size(row) for row in shuffled.to_list()]
    with pytest.raises(TypeError, match="datasets.Dataset"):
        text_sizes([1, 2, 3])


SCRIPTS = {
    "english": ["training", "the", "model", "answer"],
    "chinese": list("模型数据训练答案"),
    "russian": ["данные", "модель"],
}


def scripted_chats(count: int) -> list[dict[str, Any]]:
    """Chats each in one script, whose tokens per byte differ by script."""
    rng = random.Random(3)
    rows = []
    for _ in range(count):
        script = rng.choice(list(SCRIPTS))
        text = (" " if script != "chinese" else "").join(rng.choices(SCRIPTS[script], k=rng.randint(1, 300)))
        rows.append({"messages": [{"role": "user", "content": "Go on"}, {"role": "assistant", "content": text}]})
    return rows


def test_estimated_lengths_follow_the_tokenizer_across_scripts_where_bytes_do_not(
    grouped_train: tuple[Any, list[dict[str, Any]], Path], chatml_tokenizer: Any
) -> None:
    from datasets import Dataset

    rows = scripted_chats(800)
    tokens = np.array(
        [
            len(chatml_tokenizer.apply_chat_template(r["messages"], tokenize=True, return_dict=True)["input_ids"])
            for r in rows
        ]
    )
    split = Dataset.from_list(rows)
    shares = {
        how: padding_share(batches_of(list(LengthGroupedSampler(split, 8, tokenizer=tokenizer)), 8), tokens)
        for how, tokenizer in (("estimate", chatml_tokenizer), ("bytes", None))
    }
    assert shares["estimate"] < shares["bytes"] / 2, shares
    assert np.corrcoef(estimated_lengths(split, chatml_tokenizer), tokens)[0, 1] > 0.97
    (train, _), _, calls = grouped_train  # an OrvaneDataset's own tokenizer, without the preprocessor
    assert LengthGroupedSampler(train, 8).lengths.tolist() == estimated_lengths(train, train.tokenizer).tolist()
    assert calls.read_text() == ""


def padding_share(batches: list[list[int]], lengths: np.ndarray) -> float:
    padded = sum(len(b) * lengths[b].max() for b in batches)
    return 1 - sum(lengths[b].sum() for b in batches) / padded


def batches_of(order: list[int], size: int) -> list[list[int]]:
    return [order[i : i + size] for i in range(0, len(order), size)]


@pytest.mark.parametrize(("rows", "batch_size", "window"), [(1000, 8, 50), (1003, 8, 5), (7, 8, 50), (64, 1, 3)])
def test_each_epoch_gives_every_row_once_in_batches_sorted_within_windows(
    rows: int, batch_size: int, window: int
) -> None:
    lengths = np.random.default_rng(0).lognormal(5, 1, rows).astype(np.int64) + 1
    sampler = LengthGroupedSampler(list(range(rows)), batch_size, window=window, seed=4, lengths=lengths.tolist())
    epochs = []
    for epoch in (0, 1):
        sampler.set_epoch(epoch)
        order = list(sampler)
        assert sorted(order) == list(range(rows)) and len(sampler) == rows
        epochs.append(order)
        span = window * batch_size
        for start in range(0, rows, span):  # a window holds whole batches of its own rows, the short one last
            batches = batches_of(order[start : start + span], batch_size)
            assert all(len(b) == batch_size for b in batches[:-1])
            bounds = sorted((lengths[b].min(), lengths[b].max()) for b in batches)
            assert all(high <= low for (_, high), (low, _) in pairwise(bounds))
    assert epochs[0] != epochs[1] or rows <= batch_size
    sampler.set_epoch(0)
    assert list(sampler) == epochs[0]
    if rows >= 1000 and window == 50:
        shuffled = np.random.default_rng(1).permutation(rows).tolist()
        grouped = padding_share(batches_of(epochs[0], batch_size), lengths)
        assert grouped < padding_share(batches_of(shuffled, batch_size), lengths) / 5


def grouped_args(tmp_path: Path, **settings: Any) -> Any:
    """TrainingArguments with grouping on, by the installed Transformers line's setting, seeded 5."""
    from transformers import TrainingArguments

    grouping: dict[str, Any] = {"train_sampling_strategy": "group_by_length"}
    if "group_by_length" in TrainingArguments.__dataclass_fields__:  # Transformers 4
        grouping = {"group_by_length": True}
    return TrainingArguments(
        output_dir=str(tmp_path / "out"), use_cpu=True, report_to=[], remove_unused_columns=False, data_seed=5,
        **grouping, **settings,
    )  # fmt: skip


def test_a_trainer_with_the_mixin_groups_by_length_on_either_line(
    grouped_train: tuple[Any, list[dict[str, Any]], Path], tmp_path: Path
) -> None:
    """A plain Trainer cannot find lengths in our items; with the mixin its first batch comes
    after the preprocessor ran on the rows fetched, not on the set."""
    import transformers
    from transformers import Trainer

    class GroupedTrainer(LengthGrouping, Trainer):  # type: ignore[misc]
        pass

    (train, collator), rows, calls = grouped_train
    args = grouped_args(tmp_path, per_device_train_batch_size=4, gradient_accumulation_steps=2)
    config = transformers.LlamaConfig(
        vocab_size=512, hidden_size=16, intermediate_size=32, num_hidden_layers=1, num_attention_heads=2
    )
    model = transformers.LlamaForCausalLM(config)
    with pytest.raises(ValueError, match="infer lengths"):
        Trainer(model=model, args=args, train_dataset=train, data_collator=collator)._get_train_sampler()
    calls.write_text("")  # the items it fetched to look for lengths
    trainer = GroupedTrainer(model=model, args=args, train_dataset=train, data_collator=collator)
    sampler = trainer._get_train_sampler()
    assert isinstance(sampler, LengthGroupedSampler)
    assert (sampler.batch_size, sampler.seed, calls.read_text()) == (8, 5, "")
    batch = next(iter(trainer.get_train_dataloader()))
    assert batch["input_ids"].shape[0] == 4
    assert len(calls.read_text()) <= 8  # this batch and the one the loader reads ahead


def test_training_and_evaluation_both_run_grouped_on_either_line(
    make_dataset_dir: Callable[..., Path], make_recipe: Callable[..., Path], chatml_tokenizer: Any, tmp_path: Path
) -> None:
    """The setting makes the Trainer group the evaluation set too: the mixin orders both, and an
    evaluation at each epoch and one called alone run on our items."""
    import transformers
    from transformers import Trainer

    class GroupedTrainer(LengthGrouping, Trainer):  # type: ignore[misc]
        pass

    rows = chats(24, seed=3)
    chatml_tokenizer.padding_side = "left"
    train, test, collator = load_dataset(str(make_dataset_dir(rows, rows[:10])), chatml_tokenizer, str(make_recipe()))
    args = grouped_args(
        tmp_path, per_device_train_batch_size=4, per_device_eval_batch_size=3, num_train_epochs=1,
        eval_strategy="epoch", save_strategy="no",
    )  # fmt: skip
    config = transformers.LlamaConfig(
        vocab_size=len(chatml_tokenizer),
        hidden_size=16,
        intermediate_size=32,
        num_hidden_layers=1,
        num_attention_heads=2,
    )
    trainer = GroupedTrainer(
        model=transformers.LlamaForCausalLM(config), args=args, train_dataset=train, eval_dataset=test,
        data_collator=collator,
    )  # fmt: skip
    sampler = trainer._get_eval_sampler(test)
    assert isinstance(sampler, LengthGroupedSampler) and (sampler.batch_size, sampler.seed) == (3, 5)
    assert sorted(sampler) == list(range(10))
    trainer.train()
    evaluated = [entry for entry in trainer.state.log_history if "eval_loss" in entry]
    assert len(evaluated) == 1 and np.isfinite(evaluated[0]["eval_loss"])
    assert np.isfinite(trainer.evaluate()["eval_loss"])


def test_the_length_fit_reads_a_bounded_part_of_each_sampled_row(chatml_tokenizer: Any) -> None:
    """Rows holding a megabyte string (one the recipe ignores) cost the fit what a short row costs:
    it tokenizes the first characters of each sampled row only, nested and null strings included,
    and its estimate still follows the short rows' token counts."""
    from datasets import Dataset

    class Counting:
        def __init__(self) -> None:
            self.sizes: list[int] = []

        def __call__(self, text: str, **options: Any) -> Any:
            self.sizes.append(len(text))
            return chatml_tokenizer(text, **options)

    rows = [dict(row, notes=None) for row in scripted_chats(120)]
    for row in rows[::3]:
        row["notes"] = "long log line " * 80_000  # 1.1 MB
    counting = Counting()
    lengths = LengthGroupedSampler(Dataset.from_list(rows), 8, tokenizer=counting).lengths
    assert len(counting.sizes) == len(rows) and max(counting.sizes) <= 4096 + 8
    short = [i for i, row in enumerate(rows) if row["notes"] is None]
    tokens = [
        len(chatml_tokenizer.apply_chat_template(rows[i]["messages"], return_dict=True)["input_ids"]) for i in short
    ]
    assert np.corrcoef(lengths[short], tokens)[0, 1] > 0.95
