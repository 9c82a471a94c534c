"""The shared token cache in use: both epochs equal to the collator without it across forked and spawned
DataLoader workers, a writer killed mid-write, the size bound; a tokenizer changed after its first batch,
write errors, a file truncated, rewritten or replaced under a reader, and the file's safety checks."""

from __future__ import annotations

import os
import random
import subprocess
import sys
import warnings
from pathlib import Path
from typing import Any

import pytest
import torch
from torch.utils.data import DataLoader

import orvane_sdk.fast.train.trainfeed as m
import orvane_sdk.fast.train.trainfeed2 as m2
from orvane_sdk.fast.train.token_cache import TokenCache, share_tokens
from orvane_sdk.fast.train.tokens import cache as cache_file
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
    assert committed_end(path) == end > cache_file.HEADER_BYTES  # every row of the second epoch was a hit
    for got in (first, second):
        assert len(got) == len(expected)
        for want, batch in zip(expected, got, strict=True):
            for key in KEYS:
                assert batch[key].dtype == want[key].dtype and torch.equal(batch[key], want[key]), key


KILLED_WRITER = """
import os, signal, sys
from orvane_sdk.fast.train.tokens import cache as cache_file, fast_path
from tests.support.offline import text_tokenizer, train_tokenizer
from transformers import PreTrainedTokenizerFast

tokenizer = PreTrainedTokenizerFast(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=64)
cache = cache_file.TokenCache(sys.argv[1])
fast_path.encode(tokenizer, ["Hello there", "How are you?"], cache)  # committed
real = os.pwrite
def dying(fd, data, offset):
    real(fd, data[: len(data) // 2], offset)  # half an entry, lock held, then gone
    os.kill(os.getpid(), signal.SIGKILL)
cache_file.os.pwrite = dying
fast_path.encode(tokenizer, ["What colour is the square?", "It is red."], cache)
"""


def test_a_writer_killed_mid_write_leaves_a_cache_others_read(tmp_path: Path) -> None:
    from transformers import PreTrainedTokenizerFast

    from orvane_sdk.fast.train.tokens import fast_path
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
        batch = fast_path.encode(tokenizer, prompts, cache)
        assert all(torch.equal(batch[key], expected[key]) for key in expected)
    assert len(cache._index) == 4 and committed_end(path) > end
    fresh = TokenCache(path)
    fresh._scan()
    assert len(fresh._index) == 4


def test_the_file_never_grows_past_its_bound(tmp_path: Path) -> None:
    from transformers import PreTrainedTokenizerFast

    from orvane_sdk.fast.train.tokens import fast_path
    from tests.support.offline import train_tokenizer

    tokenizer = PreTrainedTokenizerFast(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=64)
    path = tmp_path / "tokens"
    cache = TokenCache(path, max_bytes=4096)
    for seed in range(20):
        prompts = ["\n".join(message["content"] for message in row["messages"]) for row in chats(8, seed)]
        expected = tokenizer(prompts, return_tensors="pt", max_length=64, truncation=True, padding=True)
        batch = fast_path.encode(tokenizer, prompts, cache)
        assert all(torch.equal(batch[key], expected[key]) for key in expected)
    assert cache_file.HEADER_BYTES < committed_end(path) <= path.stat().st_size <= 4096


def plain_tokenizer() -> Any:
    from transformers import PreTrainedTokenizerFast

    from tests.support.offline import train_tokenizer

    return PreTrainedTokenizerFast(tokenizer_object=train_tokenizer(), pad_token="<pad>", model_max_length=64)


def the_call(tokenizer: Any, prompts: list[str]) -> Any:
    return tokenizer(prompts, return_tensors="pt", max_length=tokenizer.model_max_length, truncation=True, padding=True)


def assert_call_s_batch(tokenizer: Any, prompts: list[str], cache: TokenCache) -> None:
    from orvane_sdk.fast.train.tokens import fast_path

    expected, batch = the_call(tokenizer, prompts), fast_path.encode(tokenizer, prompts, cache)
    assert batch is not None and list(batch.keys()) == list(expected.keys())
    for key in expected:
        assert torch.equal(batch[key], expected[key]), key


PROMPTS = ["Hello there, how can I help you today?", "Sayhello to the Robot", "How are you?"]


def new_normalizer(tokenizer: Any) -> None:
    from tokenizers import normalizers

    tokenizer.backend_tokenizer.normalizer = normalizers.Lowercase()


def new_post_processor(tokenizer: Any) -> None:
    from tokenizers import processors

    end = tokenizer.convert_tokens_to_ids("<|endoftext|>")
    tokenizer.backend_tokenizer.post_processor = processors.TemplateProcessing(
        single="$A <|endoftext|>", special_tokens=[("<|endoftext|>", end)]
    )


def known_word_made_special(tokenizer: Any) -> None:
    from tokenizers import AddedToken

    tokenizer.add_tokens([AddedToken("hello", special=True)])  # already in the vocabulary: no new id


def pre_tokenizer_setting(tokenizer: Any) -> None:
    tokenizer.backend_tokenizer.pre_tokenizer.add_prefix_space = True  # in place, on the backend's own part


def dropout(tokenizer: Any) -> None:
    tokenizer.backend_tokenizer.model.dropout = 1.0  # every merge dropped: single bytes, and nothing cached


def new_backend(tokenizer: Any) -> None:
    from tests.support.offline import train_tokenizer

    tokenizer._tokenizer = train_tokenizer(vocab_size=400)


CHANGES = [new_normalizer, new_post_processor, known_word_made_special, pre_tokenizer_setting, dropout, new_backend]


@pytest.mark.parametrize("change", CHANGES, ids=lambda change: change.__name__)
def test_a_tokenizer_changed_after_a_batch_gets_its_new_ids_and_leaves_the_file_right(
    change: Any, tmp_path: Path
) -> None:
    path = tmp_path / "tokens"
    tokenizer, cache = plain_tokenizer(), TokenCache(path)
    before = the_call(tokenizer, PROMPTS)["input_ids"]
    assert_call_s_batch(tokenizer, PROMPTS, cache)  # stored
    change(tokenizer)
    assert not torch.equal(the_call(tokenizer, PROMPTS)["input_ids"], before)  # the change changes the ids
    for _ in range(2):  # stored under the new state, then read
        assert_call_s_batch(tokenizer, PROMPTS, cache)
    # Another process with the tokenizer as it was reads its own ids from the same file.
    assert_call_s_batch(plain_tokenizer(), PROMPTS, TokenCache(path))


FULL_DISK = """
import resource, signal, sys, warnings
from orvane_sdk.fast.train.tokens import cache as cache_file, fast_path
from tests.test_token_cache import PROMPTS, chats, plain_tokenizer, the_call

# Writes past a few entries fail as on a full disk: first short, then with an error.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
tokenizer = plain_tokenizer()
cache = cache_file.TokenCache(sys.argv[1])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    fast_path.encode(tokenizer, PROMPTS, cache)  # fits
    for seed in range(6):
        prompts = ["\\n".join(m["content"] for m in row["messages"]) for row in chats(8, seed)]
        for batch in (prompts, prompts):
            expected, got = the_call(tokenizer, batch), fast_path.encode(tokenizer, batch, cache)
            assert all((got[k] == expected[k]).all() for k in expected), seed
print(len(caught), caught[0].message if caught else "")
"""


def test_a_full_disk_stops_storing_with_one_warning_and_batches_go_on(tmp_path: Path) -> None:
    path = tmp_path / "tokens"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([*sys.path, str(ROOT)])}
    limit = cache_file.HEADER_BYTES + 1000
    done = subprocess.run(
        [sys.executable, "-c", FULL_DISK, str(path), str(limit)],
        env=env,
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    count, message = done.stdout.strip().split(" ", 1)
    assert count == "1" and "storing stopped" in message
    # What was committed reads back whole; the torn bytes past the committed end are never read.
    assert path.stat().st_size <= limit and committed_end(path) <= limit
    fresh = TokenCache(path)
    fresh._scan()
    assert fresh._index and fresh._scanned == committed_end(path)
    assert_call_s_batch(plain_tokenizer(), PROMPTS, fresh)


def test_a_short_write_is_not_committed(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = tmp_path / "tokens"
    tokenizer, cache = plain_tokenizer(), TokenCache(path)
    real = os.pwrite
    monkeypatch.setattr(cache_file.os, "pwrite", lambda fd, data, offset: real(fd, data[: len(data) // 2], offset))
    with pytest.warns(RuntimeWarning, match="short write"):
        assert_call_s_batch(tokenizer, PROMPTS, cache)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # one warning, then quiet
        assert_call_s_batch(tokenizer, PROMPTS[::-1], cache)
    assert committed_end(path) == cache_file.HEADER_BYTES


def rewritten_by_another_run(path: Path) -> None:
    """Truncated to its header and filled again by a process with another tokenizer, over the same offsets."""
    os.truncate(path, cache_file.HEADER_BYTES)
    os.pwrite(os.open(path, os.O_WRONLY), cache_file.HEADER.pack(cache_file.MAGIC, cache_file.HEADER_BYTES), 0)
    other = plain_tokenizer()
    new_post_processor(other)
    assert_call_s_batch(other, PROMPTS, TokenCache(path))


def truncated(path: Path) -> None:
    os.truncate(path, cache_file.HEADER_BYTES + 40)


@pytest.mark.parametrize("damage", [truncated, rewritten_by_another_run], ids=lambda damage: damage.__name__)
def test_a_file_damaged_under_a_reader_is_read_anew(damage: Any, tmp_path: Path) -> None:
    path = tmp_path / "tokens"
    tokenizer, cache = plain_tokenizer(), TokenCache(path)
    assert_call_s_batch(tokenizer, PROMPTS, cache)
    assert_call_s_batch(tokenizer, PROMPTS, cache)  # indexed, read
    damage(path)
    for _ in range(2):
        assert_call_s_batch(tokenizer, PROMPTS, cache)


def removed(path: Path) -> None:
    path.unlink()


def replaced(path: Path) -> None:
    other = path.with_name("other")
    assert_call_s_batch(plain_tokenizer(), PROMPTS[:1], TokenCache(other))
    os.replace(other, path)


@pytest.mark.parametrize("change", [removed, replaced], ids=lambda change: change.__name__)
def test_a_file_removed_or_replaced_is_left_with_one_warning(change: Any, tmp_path: Path) -> None:
    path = tmp_path / "tokens"
    tokenizer, cache = plain_tokenizer(), TokenCache(path)
    assert_call_s_batch(tokenizer, PROMPTS, cache)
    change(path)
    with pytest.warns(RuntimeWarning, match="removed or replaced"):
        assert_call_s_batch(tokenizer, PROMPTS, cache)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert_call_s_batch(tokenizer, PROMPTS[::-1], cache)


def test_the_file_is_private_and_checked(tmp_path: Path) -> None:
    cache = TokenCache()
    directory = Path(cache.path).parent
    assert (directory.stat().st_mode & 0o777, Path(cache.path).stat().st_mode & 0o777) == (0o700, 0o600)
    del cache
    assert not directory.exists()
    with pytest.raises(ValueError, match="max_bytes"):
        TokenCache(tmp_path / "small", max_bytes=10)


def cache_of_mode(mode: int) -> Any:
    def make(path: Path) -> None:
        TokenCache(path)
        path.chmod(mode)

    return make


def owned_by_another_user(path: Path) -> None:
    if os.getuid() != 0:
        pytest.skip("giving a file to another user takes root")
    TokenCache(path)
    os.chown(path, os.getuid() + 1, -1)


def header_end_inside_header(path: Path) -> None:
    path.write_bytes(cache_file.HEADER.pack(cache_file.MAGIC, 8).ljust(cache_file.HEADER_BYTES, b"\0"))
    path.chmod(0o600)


def private_file(content: bytes) -> Any:
    def make(path: Path) -> None:
        path.write_bytes(content)
        path.chmod(0o600)

    return make


def symlink_to_a_cache(path: Path) -> None:
    TokenCache(path.with_name("target"))
    path.symlink_to(path.with_name("target"))


# What is at the path before the cache opens it, where the cache is asked to be (under a symlinked
# folder or not), and what it raises.
REFUSED = [
    ("group_writable", cache_of_mode(0o620), "tokens", ValueError, "has mode 0620"),
    ("world_readable", cache_of_mode(0o604), "tokens", ValueError, "has mode 0604"),
    ("another_user", owned_by_another_user, "tokens", ValueError, "not a regular file of this user"),
    ("empty", private_file(b""), "tokens", ValueError, "is an empty file"),
    ("not_a_cache", private_file(b"not a cache at all"), "tokens", ValueError, "is not a token cache"),
    ("end_in_header", header_end_inside_header, "tokens", ValueError, "inside its header"),
    ("symlink", symlink_to_a_cache, "tokens", OSError, "may not be a symbolic link"),
    ("directory", lambda path: path.mkdir(), "tokens", OSError, "is a directory"),
    ("symlinked_folder", lambda path: None, "linked/tokens", OSError, "may not pass through a symbolic link"),
]


@pytest.mark.parametrize(("before", "where", "error", "message"), [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_file_that_is_not_ours_alone_is_refused(
    before: Any, where: str, error: type[Exception], message: str, tmp_path: Path
) -> None:
    (tmp_path / "real").mkdir()
    (tmp_path / "linked").symlink_to(tmp_path / "real")
    before(tmp_path / "real" / "tokens")
    path = tmp_path / ("real/" + where if where == "tokens" else where)
    original = (path.lstat().st_mode, path.read_bytes()) if path.exists() and not path.is_dir() else None
    with pytest.raises(error) as raised:
        TokenCache(path)
    said = str(raised.value) + "".join(getattr(raised.value, "__notes__", []))
    assert message in said
    fixes = ("give another path", "give its real path", "chmod 600 it", "remove it")
    assert any(fix in said for fix in fixes), said  # every refusal says what to do
    assert original is None or (path.lstat().st_mode, path.read_bytes()) == original  # left as it was
    assert sorted(os.listdir(tmp_path / "real")) == sorted({"tokens", "target"} & set(os.listdir(tmp_path / "real")))


class Folding:
    """A normalizer written in Python (it folds a few accented letters): the tokenizer's state can no longer
    be serialized."""

    def normalize(self, normalized: Any) -> None:
        normalized.replace("é", "e")


@pytest.mark.parametrize("module", [m, m2], ids=["trainfeed", "trainfeed2"])
def test_a_tokenizer_whose_state_cannot_be_read_is_left_uncached_with_one_warning(
    module: Any, chatml_tokenizer: Any, make_dataset_dir: Any, make_recipe: Any, tmp_path: Path
) -> None:
    import copy

    from tokenizers import normalizers

    tokenizer = copy.deepcopy(chatml_tokenizer)
    tokenizer.backend_tokenizer.normalizer = normalizers.Normalizer.custom(Folding())
    rows = chats(12)
    train, _, collator = module.load_dataset(str(make_dataset_dir(rows, rows[:4])), tokenizer, str(make_recipe()))
    expected = batches(DataLoader(train, batch_size=4, collate_fn=collator))
    path = tmp_path / "tokens"
    share_tokens(collator, path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = [batches(DataLoader(train, batch_size=4, collate_fn=collator)) for _ in range(2)]
    (warned,) = [str(w.message) for w in caught if "cannot be read" in str(w.message)]
    assert "Custom Normalizer cannot be serialized" in warned and warned.endswith("encoded without the cache")
    assert committed_end(path) == cache_file.HEADER_BYTES  # nothing stored under a key that cannot tell
    for epoch in got:
        for want, batch in zip(expected, epoch, strict=True):
            for key in KEYS:
                assert batch[key].dtype == want[key].dtype and torch.equal(batch[key], want[key]), key
