"""feedprobe: its samples, recipe and dataset on disk, and its checks of the
dataset modules, which pass for the real ones and report planted faults."""

from __future__ import annotations

import importlib
import json
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

from orvane_sdk.dto.model import Role
from orvane_sdk.fast.inspect import load_code_from_string
from orvane_sdk.fast.train import feedprobe
from tests.support import offline
from tests.support.helpers import Boom, raiser

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import demo_smollm2  # noqa: E402

CHECKS = ["items_render", "batch_fields", "labels_in_answers", "answers_trained", "eval_indices"]
TRAINFEED, TRAINFEED2 = "orvane_sdk.fast.train.trainfeed", "orvane_sdk.fast.train.trainfeed2"


@pytest.fixture(scope="module")
def smollm2() -> Any:
    return demo_smollm2.load_tokenizer()


@pytest.fixture(scope="module")
def vision(tokenizer_file: Path) -> tuple[Any, Any]:
    """The offline Qwen2.5-VL processor over a left-padded tokenizer of its own."""
    tokenizer = offline.chatml_tokenizer(tokenizer_file)
    tokenizer.padding_side = "left"
    return tokenizer, offline.qwen_processor(tokenizer)


def inputs(kind: str, smollm2: Any, vision: tuple[Any, Any]) -> tuple[Any, Any]:
    return (smollm2, None) if kind == "text" else vision


def failed(results: list[Any]) -> dict[str, str]:
    assert [result.name for result in results] == CHECKS
    assert all(type(result.passed) is bool and isinstance(result.detail, str) for result in results)
    return {result.name: result.detail for result in results if not result.passed}


@pytest.mark.parametrize("module_name", [None, TRAINFEED, TRAINFEED2], ids=["default", "trainfeed", "trainfeed2"])
@pytest.mark.parametrize("kind", ["text", "images"])
def test_every_check_passes_for_the_dataset_modules(
    module_name: str | None, kind: str, smollm2: Any, vision: tuple[Any, Any]
) -> None:
    module = None if module_name is None else importlib.import_module(module_name)
    assert failed(feedprobe.run_checks(*inputs(kind, smollm2, vision), module)) == {}


# --- planted faults: a module offering load_dataset, wrapping a real one ---------


def faulty_collator(change: Callable[[Any], None], in_eval: bool) -> Callable[[Any], Any]:
    """A fault in the collator: `change(batch)` on the batches of one mode only."""

    def plant(module: Any) -> Any:
        def load_dataset(*args: Any, **kwargs: Any) -> Any:
            train, test, collator = module.load_dataset(*args, **kwargs)

            def collate(items: list[dict[str, Any]]) -> Any:
                evaluating = bool(items[0]["eval_mode"])
                batch = collator(items)
                if evaluating == in_eval:
                    change(batch)
                return batch

            return train, test, collate

        return SimpleNamespace(load_dataset=load_dataset)

    return plant


def faulty_records(change: Callable[[Any], None]) -> Callable[[Any], Any]:
    """A fault in the datasets: `change(record)` on every record their preprocessor makes."""

    def plant(module: Any) -> Any:
        def load_dataset(*args: Any, **kwargs: Any) -> Any:
            train, test, collator = module.load_dataset(*args, **kwargs)
            for split in (train, test):

                def preprocess(row: Any, real: Any = split.preprocessor) -> Any:
                    record = real(row)
                    change(record)
                    return record

                split.preprocessor = preprocess
            return train, test, collator

        return SimpleNamespace(load_dataset=load_dataset)

    return plant


def train_the_prompt(batch: Any) -> None:
    batch["labels"] = batch["input_ids"].clone()


def mask_each_first_answer_token(batch: Any) -> None:
    labels = batch["labels"]
    for row in labels:
        row[(row != -100).nonzero()[0]] = -100


def number_the_rows(batch: Any) -> None:
    batch["labels"][:, 0] = batch["labels"][:, 0].flip(0)


def drop_the_system_prompt(record: Any) -> None:
    record.messages = [message for message in record.messages if message.role is not Role.SYSTEM]


def drop_the_second_image(record: Any) -> None:
    if record.messages[0].role is Role.SYSTEM:
        record.images = []


FAULTS = {
    "collator trains the prompt": (
        faulty_collator(train_the_prompt, in_eval=False),
        "text",
        {"labels_in_answers": "row 0 trains"},
    ),
    "collator masks one token too many": (
        faulty_collator(mask_each_first_answer_token, in_eval=False),
        "text",
        {"answers_trained": "row 0 leaves 1 of its"},
    ),
    "collator writes the rows' order, not the indices": (
        faulty_collator(number_the_rows, in_eval=True),
        "text",
        {"eval_indices": "holds [0, 1]"},
    ),
    "dataset drops the system prompt": (
        faulty_records(drop_the_system_prompt),
        "text",
        {"items_render": "train[1] renders without the system text 'Answer in one short sentence.'"},
    ),
    "dataset drops an image": (
        faulty_records(drop_the_second_image),
        "images",
        dict.fromkeys(["batch_fields", "labels_in_answers", "answers_trained", "eval_indices"], "has no image token"),
    ),
}


# trainfeed2's collator refuses a batch that mixes rows with and without images
# when given a processor (an error that propagates, below), so the image fault
# is planted in trainfeed alone.
PLANTED = [
    (fault, module_name)
    for fault in FAULTS
    for module_name in (TRAINFEED, TRAINFEED2)
    if (fault, module_name) != ("dataset drops an image", TRAINFEED2)
]


@pytest.mark.parametrize(("fault", "module_name"), PLANTED)
def test_a_planted_fault_fails_its_check_and_no_other(
    fault: str, module_name: str, smollm2: Any, vision: tuple[Any, Any]
) -> None:
    plant, kind, expected = FAULTS[fault]
    found = failed(feedprobe.run_checks(*inputs(kind, smollm2, vision), plant(importlib.import_module(module_name))))
    assert found.keys() == expected.keys(), found
    for name, words in expected.items():
        assert words in found[name], found[name]


def test_the_default_module_is_looked_up_at_each_call(smollm2: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(feedprobe, "dataset", faulty_collator(train_the_prompt, in_eval=False)(feedprobe.dataset))
    assert failed(feedprobe.run_checks(smollm2)).keys() == {"labels_in_answers"}


def test_trainfeed_with_right_padding_is_reported_training_its_padding(tokenizer_file: Path) -> None:
    """Not planted: trainfeed keeps padding ids in the labels, which right padding puts after the answer."""
    tokenizer = offline.chatml_tokenizer(tokenizer_file)
    assert tokenizer.padding_side == "right"
    found = failed(feedprobe.run_checks(tokenizer, module=importlib.import_module(TRAINFEED)))
    assert found.keys() == {"labels_in_answers"}
    assert "row 0 trains" in found["labels_in_answers"] and "'<|endoftext|>'" in found["labels_in_answers"]
    assert failed(feedprobe.run_checks(tokenizer, module=importlib.import_module(TRAINFEED2))) == {}


def test_errors_of_the_module_under_test_propagate(smollm2: Any, vision: tuple[Any, Any]) -> None:
    with pytest.raises(Boom):
        feedprobe.check_items_render(smollm2, module=SimpleNamespace(load_dataset=raiser))
    with pytest.raises(TypeError):  # its processor call gets images=[image, None]
        feedprobe.check_batch_fields(
            *vision, faulty_records(drop_the_second_image)(importlib.import_module(TRAINFEED2))
        )
    returned = feedprobe.check_items_render(smollm2, module=SimpleNamespace(load_dataset=lambda *a, **k: [1, 2, 3]))
    assert (returned.passed, returned.detail) == (False, "load_dataset returned a list, not (train, test, collator)")
    assert repr(returned).startswith("CheckResult(name='items_render', passed=False, detail='load_dataset returned")


# --- the samples, the recipe and the dataset on disk ----------------------------


def test_samples_are_built_fresh_with_one_red_image_each() -> None:
    texts, first, second = feedprobe.text_samples(), feedprobe.image_samples(), feedprobe.image_samples()
    assert [record.images for record in texts] == [None, None]
    assert [record.messages for record in first] == [record.messages for record in texts]
    first[0].messages.clear()
    first[1].images[0].putpixel((0, 0), (0, 0, 0))
    assert second[0].messages and second[1].images[0] is not first[1].images[0]
    for record in second:
        (image,) = record.images
        assert (image.mode, image.size, image.getcolors()) == ("RGB", (224, 224), [(224 * 224, (255, 0, 0))])
    assert [(m.role.value, bool(m.content)) for m in texts[1].messages] == [
        ("system", True),
        ("user", True),
        ("assistant", True),
    ]


@pytest.mark.parametrize("images", [False, True])
def test_the_folder_holds_a_recipe_and_dataset_that_load_as_the_samples(images: bool, tmp_path: Path) -> None:
    from datasets import load_from_disk

    dataset_path = feedprobe.write_dataset(str(tmp_path), images)
    recipe_path = feedprobe.write_recipe(tmp_path)
    assert (dataset_path, recipe_path) == (str(tmp_path / "dataset"), str(tmp_path / "recipe"))
    meta = json.loads((tmp_path / "recipe" / "preprocessor" / "meta.json").read_text())
    code = (tmp_path / "recipe" / "preprocessor" / "code.py").read_text()
    assert (meta, code) == ({"fn_name": "dummy_preprocessor"}, feedprobe.preprocessor_source())
    preprocess = load_code_from_string(code, meta["fn_name"])
    splits = load_from_disk(dataset_path)
    expected = feedprobe.image_samples() if images else feedprobe.text_samples()
    assert sorted(splits) == ["test", "train"]
    for split in splits.values():
        rows = list(split)
        made = [plain(preprocess(row)) for row in rows], [plain(feedprobe.dummy_preprocessor(row)) for row in rows]
        assert made == ([plain(record) for record in expected],) * 2


def plain(record: Any) -> tuple[Any, ...]:
    """A record's messages and images, the images by their pixels (a decoded
    PNG and a new image are different classes, which never compare equal)."""
    images = None if record.images is None else [(i.mode, i.size, i.tobytes()) for i in record.images]
    return record.messages, images


def test_the_preprocessors_drop_none_from_nested_image_lists() -> None:
    row = {"messages": [{"role": "user", "content": "Hi"}], "images": [[None, "a"], [], ["b"]]}
    preprocess = load_code_from_string(feedprobe.preprocessor_source(), "dummy_preprocessor")
    assert preprocess(row).images == feedprobe.dummy_preprocessor(row).images == ["a", "b"]
    assert feedprobe.dummy_preprocessor({"messages": [], "images": []}).images == []


def test_a_check_without_a_folder_leaves_nothing_behind(
    smollm2: Any, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    assert feedprobe.check_answers_trained(smollm2).passed
    assert list(tmp_path.iterdir()) == []


def test_writing_twice_replaces_its_own_folders_and_leaves_nothing_else(tmp_path: Path) -> None:
    for images in (True, False):
        feedprobe.write_dataset(tmp_path, images)
        feedprobe.write_recipe(tmp_path)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["dataset", "recipe"]
    assert "images" not in json.loads((tmp_path / "dataset" / "train" / "dataset_info.json").read_text())["features"]


def symlink_in_the_recipe(folder: Path) -> Path:
    feedprobe.write_recipe(folder)
    victim = folder / "victim.txt"
    victim.write_text("mine")
    code = folder / "recipe" / "preprocessor" / "code.py"
    code.unlink()
    code.symlink_to(victim)
    return victim


def symlinked_preprocessor_folder(folder: Path) -> Path:
    feedprobe.write_recipe(folder)
    (folder / "elsewhere").mkdir()
    preprocessor = folder / "recipe" / "preprocessor"
    for file in preprocessor.iterdir():
        file.unlink()
    preprocessor.rmdir()
    preprocessor.symlink_to(folder / "elsewhere")
    return folder / "elsewhere"


def users_recipe(folder: Path) -> Path:
    (folder / "recipe" / "preprocessor").mkdir(parents=True)
    (folder / "recipe" / "preprocessor" / "code.py").write_text("mine")
    return folder / "recipe"


def users_dataset(folder: Path) -> Path:
    (folder / "dataset").mkdir()
    (folder / "dataset" / "notes.txt").write_text("mine")
    return folder / "dataset"


def empty_users_dataset(folder: Path) -> Path:
    (folder / "dataset").mkdir()
    return folder / "dataset"


def dataset_link(folder: Path) -> Path:
    (folder / "elsewhere").mkdir()
    (folder / "dataset").symlink_to(folder / "elsewhere")
    return folder / "elsewhere"


def snapshot(path: Path) -> Any:
    """Every entry under ``path`` (links not followed) with its content."""
    if path.is_symlink() or path.is_file():
        return (path.is_symlink(), path.read_text() if path.is_file() and not path.is_symlink() else None)
    return {entry.name: snapshot(entry) for entry in sorted(path.iterdir())}


# What is in the folder before, and which writer then must refuse to touch it.
PLANTED = [
    (symlink_in_the_recipe, "write_recipe"),
    (symlinked_preprocessor_folder, "write_recipe"),
    (users_recipe, "write_recipe"),
    (users_dataset, "write_dataset"),
    (empty_users_dataset, "write_dataset"),
    (dataset_link, "write_dataset"),
]


@pytest.mark.parametrize(("plant", "writer"), PLANTED, ids=[plant.__name__ for plant, _ in PLANTED])
def test_the_writers_touch_no_file_of_the_user_s(plant: Any, writer: str, tmp_path: Path) -> None:
    kept = plant(tmp_path)
    before = snapshot(kept)
    if plant is symlink_in_the_recipe:  # its own folder: the link is replaced, not written through
        feedprobe.write_recipe(tmp_path)
        code = tmp_path / "recipe" / "preprocessor" / "code.py"
        assert not code.is_symlink() and code.read_text() == feedprobe.preprocessor_source()
    else:
        with pytest.raises(FileExistsError, match="folders of its own") as raised:
            getattr(feedprobe, writer)(tmp_path)
        assert raised.value.errno == 17
    assert snapshot(kept) == before
    assert not [path for path in tmp_path.iterdir() if path.name.startswith(".feedprobe")]


@pytest.mark.parametrize("call", ["write_dataset", "write_recipe", "run_checks"])
def test_an_empty_folder_name_is_refused(
    call: str, smollm2: Any, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    arguments = {"run_checks": (smollm2, None, None, "")}.get(call, ("",))
    with pytest.raises(ValueError, match="folder is empty, which would be the current directory"):
        getattr(feedprobe, call)(*arguments)
    assert list(tmp_path.iterdir()) == []
