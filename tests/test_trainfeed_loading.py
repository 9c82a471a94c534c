"""trainfeed's load_dataset: the recipe, the splits and the three objects it returns."""

from __future__ import annotations

import builtins
import codecs
import json
import locale
import os
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import trainfeed
from tests.support.helpers import TWO_ROW_CHATS


def rows(count: int) -> list[dict[str, Any]]:
    return [TWO_ROW_CHATS[i % 2] for i in range(count)]


@pytest.fixture(scope="module")
def five_and_five(make_dataset_dir):
    return str(make_dataset_dir(rows(5), rows(5)))


@pytest.fixture
def opened(monkeypatch):
    """Rebind the module's `open`, recording each path and file it opens."""
    files: list[tuple[str, Any]] = []

    def recording_open(path, *args, **kwargs):
        file = builtins.open(path, *args, **kwargs)  # noqa: SIM115  handed back to the caller, who closes it
        files.append((str(path), args, file))
        return file

    monkeypatch.setattr(trainfeed, "open", recording_open, raising=False)
    return files


@pytest.fixture
def load_calls(monkeypatch):
    """Rebind load_from_disk to a recorder that fails if it is reached."""
    calls: list[Any] = []

    def recorder(path):
        calls.append(path)
        raise AssertionError("load_from_disk must not be reached")

    monkeypatch.setattr(trainfeed, "load_from_disk", recorder)
    return calls


def recipe_files(recipe: Path) -> tuple[str, str]:
    return (
        os.path.join(str(recipe), "preprocessor", "code.py"),
        os.path.join(str(recipe), "preprocessor", "meta.json"),
    )


def test_returns_datasets_and_collator_sharing_the_callers_objects(
    five_and_five, make_recipe, text_tokenizer, llava_processor, opened
):
    recipe = make_recipe()
    result = trainfeed.load_dataset(five_and_five, text_tokenizer, str(recipe), llava_processor)
    assert type(result) is tuple and len(result) == 3
    train, test, collator = result
    assert type(train) is trainfeed.OrvaneDataset and type(test) is trainfeed.OrvaneDataset
    assert type(collator) is trainfeed.OrvaneDataCollator
    assert train.tokenizer is test.tokenizer is collator.tokenizer is text_tokenizer
    assert train.processor is test.processor is collator.processor is llava_processor
    assert train.preprocessor is test.preprocessor and callable(train.preprocessor)
    assert collator.response_template == "<|assistant|>\n"
    assert (len(train), len(test)) == (5, 5) and train.eval_mode is False
    # Only the two recipe files are read, in text mode, and both are closed.
    assert [(path, args) for path, args, _ in opened] == [(p, ("r",)) for p in recipe_files(recipe)]
    assert all(file.closed for _, _, file in opened)


@pytest.mark.parametrize("max_eval_samples, lengths", [(2, (5, 2)), (0, (5, 0)), (None, (5, 5)), (1000, (5, 5))])
def test_max_eval_samples_caps_only_the_test_split(
    five_and_five, make_recipe, text_tokenizer, max_eval_samples, lengths
):
    train, test, _ = trainfeed.load_dataset(
        five_and_five, text_tokenizer, str(make_recipe()), max_eval_samples=max_eval_samples
    )
    assert (len(train), len(test)) == lengths


def test_eval_mode_and_none_processor_reach_both_datasets(five_and_five, make_recipe, text_tokenizer):
    flag = [True]  # any object; its truth value decides
    train, test, collator = trainfeed.load_dataset(
        dataset_path=five_and_five, tokenizer=text_tokenizer, recipe_path=str(make_recipe()), eval_mode=flag
    )
    assert train.eval_mode is flag and test.eval_mode is flag
    assert train[0]["eval_mode"] is flag and test[1]["eval_mode"] is flag
    assert train.processor is None and test.processor is None and collator.processor is None
    assert collator.processor_type == "default"


@pytest.mark.parametrize("form", ["plain", "trailing separator", "path object"])
def test_recipe_path_forms(five_and_five, make_recipe, text_tokenizer, form):
    recipe = make_recipe()
    recipe_path = {"plain": str(recipe), "trailing separator": str(recipe) + os.sep, "path object": recipe}[form]
    train, _, _ = trainfeed.load_dataset(five_and_five, text_tokenizer, recipe_path)
    assert train[0]["prompt"].startswith("<|user|>\nHello")


def test_calls_made_with_substitutes(monkeypatch, tmp_path, text_tokenizer):
    """The arguments each collaborator receives, by position and keyword."""
    calls: list[tuple[str, tuple, dict]] = []
    preprocessor, template = object(), "<|assistant|>\n"
    splits = {"train": ["t"], "test": ["e", "e"]}

    def recorder(name: str, result: Any):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return result(*args, **kwargs) if callable(result) else result

        return record

    monkeypatch.setattr(trainfeed, "load_code_from_string", recorder("load_code_from_string", preprocessor))
    monkeypatch.setattr(trainfeed, "load_from_disk", recorder("load_from_disk", splits))
    monkeypatch.setattr(trainfeed, "detect_response_template", recorder("detect_response_template", template))
    monkeypatch.setattr(trainfeed, "OrvaneDataset", recorder("OrvaneDataset", trainfeed.OrvaneDataset))
    monkeypatch.setattr(trainfeed, "OrvaneDataCollator", recorder("OrvaneDataCollator", trainfeed.OrvaneDataCollator))

    (tmp_path / "preprocessor").mkdir()
    (tmp_path / "preprocessor" / "code.py").write_text("def f(x):\n    return x\n")
    (tmp_path / "preprocessor" / "meta.json").write_text(json.dumps({"fn_name": "f", "other": 1}))
    processor, max_eval, flag = object(), 7, object()
    train, test, collator = trainfeed.load_dataset("data-dir", text_tokenizer, str(tmp_path), processor, max_eval, flag)

    assert [name for name, _, _ in calls] == [
        "load_code_from_string",
        "load_from_disk",
        "OrvaneDataset",
        "OrvaneDataset",
        "detect_response_template",
        "OrvaneDataCollator",
    ]
    assert calls[0][1:] == (("def f(x):\n    return x\n", "f"), {})
    assert calls[1][1:] == (("data-dir",), {})
    _, args, kwargs = calls[2]
    assert args[0] is splits["train"] and args[1:] == (text_tokenizer, preprocessor)
    assert list(kwargs) == ["processor", "eval_mode"]
    assert kwargs["processor"] is processor and kwargs["eval_mode"] is flag
    _, args, kwargs = calls[3]
    assert args[0] is splits["test"] and args[1:] == (text_tokenizer, preprocessor)
    assert list(kwargs) == ["processor", "is_test", "max_eval_samples", "eval_mode"]
    assert kwargs["is_test"] is True and kwargs["max_eval_samples"] is max_eval and kwargs["eval_mode"] is flag
    assert calls[4][1] == (text_tokenizer,) and calls[4][2] == {}
    _, args, kwargs = calls[5]
    assert args == () and list(kwargs) == ["tokenizer", "response_template", "processor"]
    assert kwargs["tokenizer"] is text_tokenizer and kwargs["response_template"] is template
    assert kwargs["processor"] is processor
    assert (len(train), len(test)) == (1, 2) and collator.processor is processor


def test_missing_code_file(tmp_path, text_tokenizer, opened, load_calls):
    (tmp_path / "preprocessor").mkdir()
    (tmp_path / "preprocessor" / "meta.json").write_text('{"fn_name": "preprocess"}')
    code_path, _ = recipe_files(tmp_path)
    with pytest.raises(FileNotFoundError) as caught:
        trainfeed.load_dataset("unused", text_tokenizer, str(tmp_path))
    assert caught.value.filename == code_path and code_path in str(caught.value)
    assert opened == [] and load_calls == []


def test_unreadable_code_file_is_closed(make_recipe, text_tokenizer, opened, load_calls):
    if codecs.lookup(locale.getpreferredencoding(False)).name not in ("utf-8", "ascii"):
        pytest.skip("the bytes below decode in this host's default encoding")
    recipe = make_recipe()
    code_path, _ = recipe_files(recipe)
    Path(code_path).write_bytes(b"def preprocess(x):\n    return '\xff\xfe'\n")
    with pytest.raises(UnicodeDecodeError):
        trainfeed.load_dataset("unused", text_tokenizer, str(recipe))
    assert [(path, file.closed) for path, _, file in opened] == [(code_path, True)]
    assert load_calls == []


@pytest.mark.parametrize(
    "meta, error",
    [
        ('{"name": "preprocess"}', KeyError),
        ("[]", TypeError),
        ("{not json", json.JSONDecodeError),
        ('{"fn_name": "undefined"}', NameError),
    ],
    ids=["no fn_name", "not an object", "invalid JSON", "unknown function"],
)
def test_recipe_errors_before_the_dataset_is_touched(make_recipe, text_tokenizer, opened, load_calls, meta, error):
    recipe = make_recipe()
    (recipe / "preprocessor" / "meta.json").write_text(meta)
    with pytest.raises(error) as caught:
        trainfeed.load_dataset("unused", text_tokenizer, str(recipe))
    if error is KeyError:
        assert caught.value.args == ("fn_name",)
    assert load_calls == []
    assert [path for path, _, _ in opened] == list(recipe_files(recipe))
    assert all(file.closed for _, _, file in opened)


def test_bad_dataset_path_fails_after_the_recipe_was_read(tmp_path, make_recipe, text_tokenizer, monkeypatch):
    built = []
    real = trainfeed.load_code_from_string
    monkeypatch.setattr(trainfeed, "load_code_from_string", lambda *a: built.append(a) or real(*a))
    with pytest.raises(FileNotFoundError):
        trainfeed.load_dataset(str(tmp_path / "missing"), text_tokenizer, str(make_recipe()))
    assert len(built) == 1


@pytest.mark.parametrize("missing", ["train", "test"])
def test_missing_split(monkeypatch, make_recipe, text_tokenizer, missing):
    built: list[tuple] = []

    class RecordingDataset(trainfeed.OrvaneDataset):
        def __init__(self, data, *args, **kwargs):
            built.append((data, kwargs))
            super().__init__(data, *args, **kwargs)

    splits = {"train": ["a"], "test": ["b"]}
    del splits[missing]
    monkeypatch.setattr(trainfeed, "load_from_disk", lambda path: splits)
    monkeypatch.setattr(trainfeed, "OrvaneDataset", RecordingDataset)
    with pytest.raises(KeyError) as caught:
        trainfeed.load_dataset("unused", text_tokenizer, str(make_recipe()))
    assert caught.value.args == (missing,)
    assert [data for data, _ in built] == ([] if missing == "train" else [["a"]])


class FailingFile:
    """A file whose read fails and whose close fails too, or suppresses the error."""

    def __init__(self, suppress: bool) -> None:
        self.suppress = suppress

    def __enter__(self) -> FailingFile:
        return self

    def read(self) -> str:
        raise ValueError("read failed")

    def __exit__(self, *exc_info: Any) -> bool:
        if self.suppress:
            return True
        raise OSError("close failed")


@pytest.mark.parametrize("suppress", [False, True])
def test_file_context_errors(monkeypatch, make_recipe, text_tokenizer, suppress):
    monkeypatch.setattr(trainfeed, "open", lambda path, mode: FailingFile(suppress), raising=False)
    if suppress:  # the read's result was never bound, as in a with statement
        with pytest.raises(UnboundLocalError, match="'code_string'"):
            trainfeed.load_dataset("unused", text_tokenizer, str(make_recipe()))
        return
    with pytest.raises(OSError, match="close failed") as raised:
        trainfeed.load_dataset("unused", text_tokenizer, str(make_recipe()))
    assert isinstance(raised.value.__context__, ValueError)
