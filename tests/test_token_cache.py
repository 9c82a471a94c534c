"""The shared token cache in use: both epochs equal to the collator without it across forked and spawned
DataLoader workers, a writer killed mid-write, the size bound, and the file's safety checks."""

from __future__ import annotations

import os
import random
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
import torch
from torch.utils.data import DataLoader

import orvane_sdk.fast.train.trainfeed as m
import orvane_sdk.fast.train.trainfeed2 as m2
from orvane_sdk.fast.train import token_cache
from orvane_sdk.fast.train.token_cache import TokenCache, share_tokens
from tests.support.helpers import ROOT

KEYS = ("input_ids", "attention_mask", "labels")


def chats(count: int, seed: int = 0) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    words = "hello there how can I help you today the robot paints red and blue pictures Привет 日本語".split()

    def text() -> str:
        return " ".join(rng.choices(words, k=rng.randint(0, 60)))

    return [
        {"messages": [{"role": "user", "content": text()}, {"role": "assistant", "content": text()}]}
        for _ in range(count)
    ]


def batches(loader: DataLoader) -> list[dict[str, torch.Tensor]]:
    return [{key: batch[key] for key in KEYS} for batch in loader]


def committed_end(path: Path) -> int:
    return int.from_bytes(path.read_bytes()[8:16], "little")


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize("module", [m, m2], ids=["trainfeed", "trainfeed2"])
def test_two_epochs_in_workers_equal_the_collator_without_cache(
    module: Any, context: str, chatml_tokenizer: Any, make_dataset_dir: Any, make_recipe: Any, tmp_path: Path
) -> None:
    rows = chats(40)
    train, _, collator = module.load_dataset(
        str(make_dataset_dir(rows, rows[:4])), chatml_tokenizer, str(make_recipe())
    )
    expected = batches(DataLoader(train, batch_size=8, collate_fn=collator))
    path = tmp_path / "tokens"
    share_tokens(collator, path)
    loader = DataLoader(train, batch_size=8, num_workers=2, multiprocessing_context=context, collate_fn=collator)
    first = batches(loader)
    end = committed_end(path)
    second = batches(loader)
    assert committed_end(path) == end > token_cache.HEADER_BYTES  # every row of the second epoch was a hit
    for got in (first, second):
        assert len(got) == len(expected)
        for want, batch in zip(expected, got, strict=True):
            for key in KEYS:
                assert batch[key].dtype == want[key].dtype and torch.equal(batch[key], want[key]), key


KILLED_WRITER = """
import os, signal, sys
from orvane_sdk.fast.train import _fast_tokens as fast_tokens, token_cache
from tests.support.offline import text_tokenizer, train_tokenizer
from transformers import PreTrainedTokenizerFast

tokenizer = PreTrainedTokenizerFast(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=64)
cache = token_cache.TokenCache(sys.argv[1])
fast_tokens.encode(tokenizer, ["Hello there", "How are you?"], cache)  # committed
real = os.pwrite
def dying(fd, data, offset):
    real(fd, data[: len(data) // 2], offset)  # half an entry, lock held, then gone
    os.kill(os.getpid(), signal.SIGKILL)
token_cache.os.pwrite = dying
fast_tokens.encode(tokenizer, ["What colour is the square?", "It is red."], cache)
"""


def test_a_writer_killed_mid_write_leaves_a_cache_others_read(tmp_path: Path) -> None:
    from transformers import PreTrainedTokenizerFast

    from orvane_sdk.fast.train import _fast_tokens as fast_tokens
    from tests.support.offline import train_tokenizer

    path = tmp_path / "tokens"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([*sys.path, str(ROOT)])}
    done = subprocess.run([sys.executable, "-c", KILLED_WRITER, str(path)], env=env, cwd=ROOT, timeout=120, check=False)
    assert done.returncode == -9
    end = committed_end(path)
    tokenizer = PreTrainedTokenizerFast(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=64)
    cache = TokenCache(path)
    prompts = ["Hello there", "How are you?", "What colour is the square?", "It is red."]
    expected = tokenizer(prompts, return_tensors="pt", max_length=64, truncation=True, padding=True)
    for _ in range(2):  # the two survivors are read, the two lost ones written again (over the torn bytes)
        batch = fast_tokens.encode(tokenizer, prompts, cache)
        assert all(torch.equal(batch[key], expected[key]) for key in expected)
    assert len(cache._index) == 4 and committed_end(path) > end
    fresh = TokenCache(path)
    fresh._scan()
    assert len(fresh._index) == 4


def test_the_file_never_grows_past_its_bound(tmp_path: Path) -> None:
    from transformers import PreTrainedTokenizerFast

    from orvane_sdk.fast.train import _fast_tokens as fast_tokens
    from tests.support.offline import train_tokenizer

    tokenizer = PreTrainedTokenizerFast(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=64)
    path = tmp_path / "tokens"
    cache = TokenCache(path, max_bytes=4096)
    for seed in range(20):
        prompts = ["\n".join(message["content"] for message in row["messages"]) for row in chats(8, seed)]
        expected = tokenizer(prompts, return_tensors="pt", max_length=64, truncation=True, padding=True)
        batch = fast_tokens.encode(tokenizer, prompts, cache)
        assert all(torch.equal(batch[key], expected[key]) for key in expected)
    assert path.stat().st_size == 4096 and token_cache.HEADER_BYTES < committed_end(path) <= 4096
    assert path.stat().st_blocks * 512 <= 8192  # allocated as written


def test_the_file_is_private_and_checked(tmp_path: Path) -> None:
    cache = TokenCache()
    directory = Path(cache.path).parent
    assert (directory.stat().st_mode & 0o777, Path(cache.path).stat().st_mode & 0o777) == (0o700, 0o600)
    del cache
    assert not directory.exists()
    (tmp_path / "target").write_bytes(b"")
    (tmp_path / "link").symlink_to(tmp_path / "target")
    with pytest.raises(OSError):
        TokenCache(tmp_path / "link")
    (tmp_path / "other").write_bytes(b"not a cache at all")
    with pytest.raises(ValueError, match="is not a token cache"):
        TokenCache(tmp_path / "other")
    with pytest.raises(ValueError, match="max_bytes"):
        TokenCache(tmp_path / "small", max_bytes=10)
