"""Scaling out: the data objects cross process boundaries, and ranks share the work."""

from __future__ import annotations

import json
import pickle
import sys
from pathlib import Path
from typing import Any

import pytest
import torch
from torch.utils.data import DataLoader
from transformers import BatchEncoding

from orvane_sdk.fast.train import trainfeed
from orvane_sdk.fast.train.workers import WorkerCollator
from tests.support.helpers import EXAMPLES, run_demo, run_python

sys.path.insert(0, str(EXAMPLES))
import demo_data  # noqa: E402


@pytest.fixture(scope="module")
def text_run(tmp_path_factory: pytest.TempPathFactory) -> tuple[Any, Any, Any]:
    """The demo's text data, recipe and tokenizer, loaded through trainfeed."""
    dataset_path, recipe_path, tokenizer = demo_data.prepare_text_run(tmp_path_factory.mktemp("demo"))
    return trainfeed.load_dataset(str(dataset_path), tokenizer, str(recipe_path))


def batches(loader: DataLoader) -> list[dict[str, torch.Tensor]]:
    return [dict(batch) for batch in loader]


def assert_same_batches(got: list[dict], expected: list[dict]) -> None:
    assert len(got) == len(expected)
    for a, b in zip(got, expected, strict=True):
        assert a.keys() == b.keys()
        for key in a:
            assert torch.equal(a[key], b[key]), key


def test_datasets_and_collator_survive_pickling(text_run: tuple[Any, Any, Any]) -> None:
    train, test, collator = text_run
    train2, collator2 = pickle.loads(pickle.dumps((train, collator)))
    assert type(train2) is trainfeed.OrvaneDataset
    assert type(collator2) is trainfeed.OrvaneDataCollator
    # The preprocessor, compiled from the recipe's text, travels as that text.
    assert train2.preprocessor is not train.preprocessor
    assert [train2[i] for i in range(3)] == [train[i] for i in range(3)]
    assert collator2.response_token_ids == collator.response_token_ids
    assert_same_batches([collator2([train2[i] for i in range(5)])], [collator([train[i] for i in range(5)])])
    # Both datasets of one call keep sharing one preprocessor after a round trip.
    train3, test3 = pickle.loads(pickle.dumps((train, test)))
    assert train3.preprocessor is test3.preprocessor


# Python warns about fork() in a process that runs threads (torch's pools);
# the workers here only read the dataset.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("start_method", ["fork", "spawn"])
@pytest.mark.parametrize("worker_collator", [False, True], ids=["collator", "WorkerCollator"])
def test_worker_processes_give_the_batches_of_the_main_process(
    text_run: tuple[Any, Any, Any], start_method: str, worker_collator: bool
) -> None:
    """The same tensors; behind WorkerCollator they come without the tokenizer's encodings."""
    train, _, collator = text_run
    subset = torch.utils.data.Subset(train, range(48))
    expected = batches(DataLoader(subset, batch_size=8, collate_fn=collator))
    loader = DataLoader(
        subset,
        batch_size=8,
        collate_fn=WorkerCollator(collator) if worker_collator else collator,
        num_workers=2,
        multiprocessing_context=start_method,
    )
    got = list(loader)
    assert all(type(batch) is BatchEncoding for batch in got)
    assert all((batch.encodings is None) is worker_collator for batch in got)
    assert_same_batches(batches(got), expected)


def test_worker_collator_outside_workers_returns_the_collators_own_batch(
    text_run: tuple[Any, Any, Any],
) -> None:
    train, _, collator = text_run
    returned = []

    def recording(examples: list[Any]) -> Any:
        returned.append(collator(examples))
        return returned[-1]

    batch = WorkerCollator(recording)([train[i] for i in range(4)])
    assert batch is returned[0] and batch.encodings is not None


def test_two_ranks_under_torchrun_train_on_disjoint_samples(tmp_path: Path) -> None:
    """Two processes on the CPU (gloo), each with two forked loader workers.

    Every index a rank's loader fetched is logged (workers fetch a few batches
    ahead of the last step); with five steps of 8 that stays inside the first
    epoch of the 378 rows, where the Trainer's sharding gives each rank its own
    samples.
    """
    steps, batch_size = 5, 8
    log = tmp_path / "samples"
    run_demo(
        [
            # The sharding is the Trainer's whatever the model; the demo runs
            # SmolLM2 under torchrun too, but the tiny model shows it in seconds.
            "--model", "tiny",
            "--steps", str(steps),
            "--batch-size", str(batch_size),
            "--workers", "2",
            "--start-method", "fork",
            "--output-dir", str(tmp_path),
            "--sample-log", str(log),
        ],
        # --standalone: the rendezvous takes a free port of its own.
        launcher=[sys.executable, "-m", "torch.distributed.run", "--standalone",
                  "--nproc_per_node=2"],
    )  # fmt: skip
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["world_size"] == 2 and summary["steps"] == steps

    seen = {}
    for rank in (0, 1):
        indices = [int(i) for i in (log / f"rank{rank}.txt").read_text().split()]
        assert len(indices) >= steps * batch_size
        assert len(set(indices)) == len(indices)
        seen[rank] = set(indices)
    assert not seen[0] & seen[1]
    assert seen[0] | seen[1] <= set(range(378))


def test_two_ranks_under_torchrun_check_what_one_process_does(
    tmp_path: Path, make_dataset_dir: Any, make_recipe: Any, text_tokenizer: Any
) -> None:
    """Each rank checks whole batches of its own; rank 0 writes the report of all,
    repeated rows across the ranks' shares included."""
    from orvane_sdk.fast.train.preflight.__main__ import main

    roles = ("user", "assistant")
    texts = [("Hello", "Hi there!"), ("Hello",), ("How are you?", "Fine.", "And you?", "Also fine."), ("What?", " ")]
    rows = [{"messages": [{"role": roles[i % 2], "content": t} for i, t in enumerate(chat)]} for chat in texts * 5]
    text_tokenizer.save_pretrained(tmp_path / "tokenizer")  # right padding: trained with trainfeed
    arguments = [
        str(make_dataset_dir(rows, rows[:6])), str(make_recipe()), "--tokenizer", str(tmp_path / "tokenizer"),
        "--split", "both", "--batch-size", "3", "--samples", "4",
    ]  # fmt: skip
    assert main([*arguments, "--json", str(tmp_path / "one.json")]) == 1
    done = run_python(
        "-m", "torch.distributed.run", "--nnodes=1", "--nproc_per_node=2", "--rdzv-backend=c10d",
        "--rdzv-endpoint=127.0.0.1:0", "-m", "orvane_sdk.fast.train.preflight",
        *arguments, "--json", str(tmp_path / "two.json"),
        env={"MASTER_ADDR": "127.0.0.1", "GLOO_SOCKET_IFNAME": "lo"},
    )  # fmt: skip
    assert done.returncode == 1, done.stderr[-3000:]
    one, two = (json.loads((tmp_path / name).read_text()) for name in ("one.json", "two.json"))
    assert two == one
    assert {f["code"] for f in one["findings"]} >= {"duplicate_rows", "test_in_train", "padding_trained"}
    assert done.stdout.count("findings: fix them before training") == 1
