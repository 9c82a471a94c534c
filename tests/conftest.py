"""Session fixtures: real Hugging Face tokenizers, processors and datasets, built offline. Not in
offline mode: the tests of a real model download it by name on first use (the HF_HUB_* settings of
the environment hold, in the processes they start too)."""

from __future__ import annotations

import os

os.environ.setdefault("HF_DATASETS_DISABLE_PROGRESS_BARS", "1")

import json
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from PIL import Image

from tests.support import offline
from tests.support.helpers import PREPROCESSOR_CODE, run_python

# Each test worker holds torch, transformers, datasets and vLLM, about 1.4 GB, and
# some tests start interpreters of their own: more than eight workers only add
# contention on this machine.
MAX_WORKERS = 8


def pytest_xdist_auto_num_workers(config: pytest.Config) -> int:
    """`-n auto`: the CPUs this process may run on (taskset and cgroup limits
    included, which xdist's own count ignores), at most MAX_WORKERS."""
    chosen = os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS")
    if chosen:
        return int(chosen)
    return max(1, min(MAX_WORKERS, len(os.sched_getaffinity(0))))


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    """Under --dist loadgroup each worker appends a test's xdist_group to its node
    id ("...@name"), and the scheduler sends the tests of one name to one worker.
    pytest-xdist 3.8 writes that id to an attribute pytest 9 no longer reads, so
    every test would go anywhere and a group's fixture would be made on several
    workers at once; the name is appended here, to the id pytest 9 keeps.

    The groups are what share a long set-up (engines, interpreters, a wheel), so
    they are collected first: the scheduler hands them out first, and the rest
    fills the other workers meanwhile."""
    if not getattr(config.option, "loadgroup", False):
        return
    from _pytest.nodes import NodeId

    for item in items:
        marks = item.iter_markers("xdist_group")
        names = sorted({str(mark.args[0] if mark.args else mark.kwargs.get("name", "default")) for mark in marks})
        suffix = "@" + "_".join(names)
        if names and not item.nodeid.endswith(suffix):
            item._id = NodeId.parse(item.nodeid + suffix)
    items.sort(key=lambda item: not any(item.iter_markers("xdist_group")))


@pytest.fixture(scope="session")
def tokenizer_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """tokenizer.json of a small byte-level BPE model trained here."""
    path = tmp_path_factory.mktemp("tokenizer") / "tokenizer.json"
    offline.train_tokenizer().save(str(path))
    return path


@pytest.fixture(scope="session")
def text_tokenizer(tokenizer_file: Path) -> Any:
    """A text model's tokenizer; its assistant turn opens with "<|assistant|>\\n"."""
    return offline.text_tokenizer(tokenizer_file)


@pytest.fixture(scope="session")
def chatml_tokenizer(tokenizer_file: Path) -> Any:
    """A Qwen2 tokenizer with a ChatML template that renders image entries."""
    return offline.chatml_tokenizer(tokenizer_file)


@pytest.fixture(scope="session")
def qwen_processor(chatml_tokenizer: Any) -> Any:
    """Qwen2.5-VL processor; a 56x56 image becomes a 1x4x4 grid, 4 image tokens."""
    return offline.qwen_processor(chatml_tokenizer)


@pytest.fixture(scope="session")
def llava_processor(text_tokenizer: Any) -> Any:
    """A non-Qwen processor over the text tokenizer.

    Each "<image>" in the text expands to 4 tokens (28x28 crop, patch 14); text
    without "<image>", such as numbered markers, is accepted as it is.
    """
    return offline.llava_processor(text_tokenizer)


@pytest.fixture(scope="session")
def red_image() -> Image.Image:
    return Image.new("RGB", (56, 56), (255, 0, 0))


@pytest.fixture(scope="session")
def blue_image() -> Image.Image:
    return Image.new("RGB", (56, 56), (0, 0, 255))


@pytest.fixture(scope="session")
def make_dataset_dir(tmp_path_factory: pytest.TempPathFactory) -> Callable[..., Path]:
    """Save {"train": rows_train, "test": rows_test} to a fresh directory.

    Flat lists of PIL images are stored as image features by inference; nested
    image lists need ``features`` given explicitly. An empty split gets the
    other split's columns (a "messages" column when both are empty), since
    Arrow cannot save a split without a schema.
    """
    from datasets import Dataset, DatasetDict, Features, List, Value

    chat_features = Features({"messages": List({"role": Value("string"), "content": Value("string")})})

    def make(
        rows_train: list[dict[str, Any]],
        rows_test: list[dict[str, Any]],
        features: Any = None,
    ) -> Path:
        splits = {
            name: Dataset.from_list(rows, features=features)
            for name, rows in (("train", rows_train), ("test", rows_test))
            if rows
        }
        empty_features = features or next((split.features for split in splits.values()), chat_features)
        for name, rows in (("train", rows_train), ("test", rows_test)):
            if not rows:
                columns = {column: [] for column in empty_features}
                splits[name] = Dataset.from_dict(columns, features=empty_features)
        path = tmp_path_factory.mktemp("dataset")
        DatasetDict({"train": splits["train"], "test": splits["test"]}).save_to_disk(str(path))
        return path

    return make


@pytest.fixture(scope="session")
def make_recipe(tmp_path_factory: pytest.TempPathFactory) -> Callable[..., Path]:
    """Write a recipe directory (preprocessor/code.py and meta.json); return it."""

    def make(code: str = PREPROCESSOR_CODE, fn_name: str = "preprocess") -> Path:
        recipe = tmp_path_factory.mktemp("recipe")
        preprocessor = recipe / "preprocessor"
        preprocessor.mkdir()
        (preprocessor / "code.py").write_text(code)
        (preprocessor / "meta.json").write_text(json.dumps({"fn_name": fn_name}))
        return recipe

    return make


@pytest.fixture(scope="session")
def run_optimised(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Callable[..., Any]:
    """run_python under -O (assertions disabled).

    No optimised bytecode is installed, so such an interpreter compiles every
    dependency again. That bytecode is kept in pytest's cache of this clone, one
    folder for every -O run, so a warm run reuses it; bytecode is written
    atomically, so parallel workers can share the folder. Without the cache
    plugin it goes to a temporary folder.
    """
    cache = request.config.cache if hasattr(request.config, "cache") else None
    bytecode = cache.mkdir("optimised-bytecode") if cache is not None else tmp_path_factory.mktemp("bytecode")

    def run(*argv: str, **options: Any) -> Any:
        env = {"PYTHONPYCACHEPREFIX": str(bytecode), "PYTHONDONTWRITEBYTECODE": None, **options.pop("env", {})}
        return run_python("-O", *argv, env=env, **options)

    return run
