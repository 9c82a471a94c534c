"""Token-budget steps: every row once per epoch, the same steps on every rank, the token-mean loss."""

from __future__ import annotations

import json
import random
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import torch

from orvane_sdk.fast.train.token_budget import TokenBudgetSampler
from tests.support import memory
from tests.support.helpers import run_python

WORDS = ["training", "données", "模型", "данные", "x", "the", "answer"]


def chats(count: int, seed: int = 0, longest: int = 120) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    return [
        {
            "messages": [
                {"role": "user", "content": " ".join(rng.choices(WORDS, k=rng.randint(1, 8)))},
                {"role": "assistant", "content": " ".join(rng.choices(WORDS, k=rng.randint(1, longest)))},
            ]
        }
        for _ in range(count)
    ]


def cost(lengths: np.ndarray, step: list[int], padded: bool) -> int:
    return int(len(step) * lengths[step].max()) if padded else int(lengths[step].sum())


@pytest.mark.parametrize(
    ("rows", "max_tokens", "padded", "world_size", "window", "merged"),
    [
        (1000, 2048, True, 1, 50, 0),
        (1000, 2048, False, 2, 50, 0),
        (1003, 1000, True, 3, 4, 0),
        (10, 100_000, False, 3, 50, 0),  # the whole set fits one step: split for three ranks
        (7, 1, True, 2, 50, 1),  # every row over the budget, an odd count: two are merged
        (3, 10, False, 3, 1, 0),
    ],
)
def test_every_epoch_gives_every_row_once_in_the_same_steps_per_rank_within_the_budget(
    rows: int, max_tokens: int, padded: bool, world_size: int, window: int, merged: int
) -> None:
    lengths = np.random.default_rng(rows).lognormal(5, 1, rows).astype(np.int64) + 1
    samplers = [
        TokenBudgetSampler(range(rows), max_tokens, padded, window, seed=3, world_size=world_size, rank=rank,
                           lengths=lengths.tolist())
        for rank in range(world_size)
    ]  # fmt: skip
    dealt = TokenBudgetSampler(range(rows), max_tokens, padded, window, seed=3, world_size=world_size, lengths=lengths)
    epochs = []
    for epoch in (0, 1, 0):
        for sampler in (*samplers, dealt):
            sampler.set_epoch(epoch)
        shares = [list(sampler) for sampler in samplers]
        assert {len(share) for share in shares} == {len(samplers[0])} and len(dealt) == world_size * len(samplers[0])
        assert sorted(i for share in shares for step in share for i in step) == list(range(rows))
        # Without a rank, every rank's steps in turn: the order Accelerate deals batches out in.
        assert list(dealt) == [shares[k % world_size][k // world_size] for k in range(len(dealt))]
        steps = [step for share in shares for step in share]
        over = [step for step in steps if cost(lengths, step, padded) > max_tokens and len(step) > 1]
        assert len(over) == merged, over
        epochs.append(shares)
    assert epochs[0] == epochs[2]
    assert epochs[0] != epochs[1] or rows <= 10
    if rows >= 1000 and window == 50:
        fill = np.mean([cost(lengths, step, padded) / max_tokens for step in steps if len(step) > 1])
        assert fill > 0.9, fill


def test_evaluation_keeps_the_rows_in_order_between_sorted_windows() -> None:
    lengths = np.arange(100, 0, -1)
    sampler = TokenBudgetSampler(range(100), 300, window=2, shuffle=False, world_size=2, lengths=lengths)
    sampler.set_epoch(5)  # no effect without shuffling
    first = list(sampler)
    assert first == TokenBudgetSampler(range(100), 300, window=2, shuffle=False, world_size=2, lengths=lengths).steps()
    assert sorted(i for step in first for i in step) == list(range(100))
    assert max(first[0]) < 20  # the first window's rows come first


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"max_tokens": 0}, "at least 1"),
        ({"world_size": 0}, "at least 1"),
        ({"world_size": 2, "rank": 2}, "outside a world of 2"),
        ({"lengths": [1, 2]}, "2 lengths for a dataset of 3 rows"),
        ({"world_size": 4}, "3 rows cannot give each of 4 ranks a step"),
    ],
)
def test_bad_arguments_are_refused(arguments: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        TokenBudgetSampler(range(3), **({"max_tokens": 10, "lengths": [5, 5, 5]} | arguments))


def test_lengths_of_an_orvane_dataset_follow_its_rendered_prompts(
    make_dataset_dir: Callable[..., Path], make_recipe: Callable[..., Path], chatml_tokenizer: Any
) -> None:
    """The chat template's tokens are counted: the estimate is scaled to a few rendered items."""
    from orvane_sdk.fast.train.grouping import estimated_lengths
    from orvane_sdk.fast.train.trainfeed import load_dataset

    rows = chats(400, seed=1)
    train, _, _ = load_dataset(str(make_dataset_dir(rows, rows[:4])), chatml_tokenizer, str(make_recipe()))
    true = np.array([len(chatml_tokenizer(train[i]["prompt"], truncation=True)["input_ids"]) for i in range(len(rows))])
    budget = TokenBudgetSampler(train, 2000).lengths
    grouping = estimated_lengths(train, chatml_tokenizer)
    assert abs(budget.sum() / true.sum() - 1) < 0.03 < abs(grouping.sum() / true.sum() - 1)
    assert np.mean(np.abs(budget - true) / true) < 0.1


def test_a_trainer_with_the_mixin_counts_real_tokens_without_padding_and_warns_without_token_mean(
    make_dataset_dir: Callable[..., Path], make_recipe: Callable[..., Path], chatml_tokenizer: Any, tmp_path: Path
) -> None:
    from transformers import Trainer, TrainingArguments

    from orvane_sdk.fast.train.packing import padding_free
    from orvane_sdk.fast.train.token_budget import TokenBudgeting
    from orvane_sdk.fast.train.trainfeed import load_dataset
    from tests.support.budget_ranks import tiny_model

    class BudgetTrainer(TokenBudgeting, Trainer):  # type: ignore[misc]
        pass

    rows = chats(60, seed=2)
    train, test, collator = load_dataset(str(make_dataset_dir(rows, rows[:9])), chatml_tokenizer, str(make_recipe()))
    args = TrainingArguments(output_dir=str(tmp_path), use_cpu=True, report_to=[], remove_unused_columns=False)
    model = tiny_model(len(chatml_tokenizer))
    trainer = BudgetTrainer(model=model, args=args, train_dataset=train, data_collator=padding_free(collator),
                            max_tokens=500)  # fmt: skip
    batches = list(trainer.get_train_dataloader())
    assert sum(len(b["cu_seq_lens_q"]) - 1 for b in batches) == len(rows)
    # Real tokens in a step: the budget within the estimate's error, where the step has more than one row.
    assert max(b["input_ids"].shape[1] for b in batches if len(b["cu_seq_lens_q"]) > 2) <= 550
    evaluation = list(trainer.get_eval_dataloader(test))
    assert sum(len(b["cu_seq_lens_q"]) - 1 for b in evaluation) == 9
    no_mean = TrainingArguments(
        output_dir=str(tmp_path), use_cpu=True, report_to=[], average_tokens_across_devices=False
    )
    with pytest.warns(UserWarning, match="average_tokens_across_devices=True"):
        BudgetTrainer(model=model, args=no_mean, train_dataset=train, data_collator=collator, max_tokens=500)


@pytest.mark.parametrize("processes", [1, 2, 3])
def test_ranks_under_torchrun_train_every_row_once_per_epoch_on_the_token_mean_of_one_big_batch(
    processes: int,
    make_dataset_dir: Callable[..., Path],
    make_recipe: Callable[..., Path],
    chatml_tokenizer: Any,
    tmp_path: Path,
) -> None:
    """Real processes (gloo), two epochs of one optimizer step each, and an evaluation. Each rank's
    steps hold different numbers of tokens; the update equals plain SGD on the loss of all the
    epoch's rows in one padded batch, and so does the logged loss."""
    from transformers import AutoTokenizer

    from orvane_sdk.fast.train import trainfeed2
    from tests.support.budget_ranks import LEARNING_RATE, tiny_model

    rows, test_rows = chats(40, seed=processes), chats(11, seed=9)
    data = make_dataset_dir(rows, test_rows)
    tokenizer_path = tmp_path / "tokenizer"
    chatml_tokenizer.save_pretrained(tokenizer_path)  # right padding: trainfeed2 masks it
    launcher = [sys.executable, "-m", "torch.distributed.run", "--standalone", f"--nproc_per_node={processes}"]
    done = run_python(
        "-m", "tests.support.budget_ranks", str(data), str(make_recipe()), str(tokenizer_path), str(tmp_path),
        launcher=launcher if processes > 1 else (), need=processes * memory.TINY_TRAINING,
        env={"GLOO_SOCKET_IFNAME": "lo", "OMP_NUM_THREADS": "1"},
    )  # fmt: skip
    assert done.returncode == 0, done.stderr[-5000:]
    reports = [json.loads((tmp_path / f"rank{rank}.json").read_text()) for rank in range(processes)]
    assert len({report["steps_per_epoch"] for report in reports}) == 1
    epochs = []
    for phase, count in (("train0", len(rows)), ("train1", len(rows)), ("eval", len(test_rows))):
        shares = [report["batches"][phase] for report in reports]
        assert len({len(share) for share in shares}) == 1, phase  # the same number of steps on every rank
        assert sorted(i for share in shares for step in share for i in step) == list(range(count)), phase
        epochs.append([step for share in shares for step in share])
    assert epochs[0] != epochs[1]  # set_epoch reshuffles
    assert len({len(step) for step in epochs[0]}) > 1  # steps of different sizes

    tokenizer = AutoTokenizer.from_pretrained(tokenizer_path)
    train, _, collator = trainfeed2.load_dataset(str(data), tokenizer, str(make_recipe()))
    model = tiny_model(len(tokenizer))
    history = json.loads((tmp_path / "history.json").read_text())
    before = torch.load(tmp_path / "initial.pt")
    for step, epoch in enumerate(epochs[:2], 1):
        model.load_state_dict(before, strict=False)
        model.zero_grad()
        big = collator([train[i] for step_rows in epoch for i in step_rows])
        loss = model(**big).loss
        loss.backward()
        after = torch.load(tmp_path / f"step{step}.pt")
        for name, parameter in model.named_parameters():
            update = (before[name] - after[name]) / LEARNING_RATE
            torch.testing.assert_close(update, parameter.grad, rtol=2e-4, atol=2e-6, msg=name)
        assert history[step - 1] == pytest.approx(loss.item(), abs=1e-4)
        before = after
