"""The mistakes of a new user's first hour: each error stays what the library or
the user's code raised (type, arguments, where it was raised), and carries one
note that names the fix; where the cause is not certain, no note."""

from __future__ import annotations

import json
import traceback
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import trainfeed, trainfeed2
from tests.support import offline
from tests.support.helpers import PREPROCESSOR_CODE, TWO_ROW_CHATS, refcount_changes

RETURNS_DICT = "def preprocess(x):\n    return {'messages': x['messages']}\n"
RETURNS_NOTHING = "def preprocess(x):\n    x['messages']\n"
READS_A_MISSING_COLUMN = "def preprocess(x):\n    return x['text']\n"
# A ShareGPT export read with the roles as they are.
SHAREGPT_AS_IS = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(x):
    return ModelChatInput(messages=[Message(role=Role(m["from"]), content=m["value"]) for m in x["conversations"]])
"""
SHAREGPT_ROWS = [
    {"conversations": [{"from": "human", "value": "Hello"}, {"from": "gpt", "value": "Hi there!"}]},
    {"conversations": [{"from": "human", "value": "How are you?"}, {"from": "gpt", "value": "Well, thanks!"}]},
]
# The chats with "messages" stored as a JSON string, as some exports write them.
JSON_STRING_ROWS = [{"messages": json.dumps(row["messages"])} for row in TWO_ROW_CHATS]


@pytest.fixture(params=[trainfeed, trainfeed2], ids=["trainfeed", "trainfeed2"])
def module(request: pytest.FixtureRequest) -> Any:
    return request.param


@pytest.fixture(scope="module")
def saved(tmp_path_factory: pytest.TempPathFactory) -> Callable[..., str]:
    """A folder with the given splits of TWO_ROW_CHATS (or `rows`) saved, or one Dataset."""
    from datasets import Dataset, DatasetDict

    def save(*splits: str, rows: Any = TWO_ROW_CHATS) -> str:
        path = tmp_path_factory.mktemp("data")
        rows = Dataset.from_list(rows)
        (DatasetDict({name: rows for name in splits}) if splits else rows).save_to_disk(str(path))
        return str(path)

    return save


@pytest.fixture(scope="module")
def recipe(tmp_path_factory: pytest.TempPathFactory) -> Callable[..., str]:
    def write(code: str = PREPROCESSOR_CODE, meta: Any = None) -> str:
        folder = tmp_path_factory.mktemp("recipe")
        (folder / "preprocessor").mkdir()
        (folder / "preprocessor" / "code.py").write_text(code)
        (folder / "preprocessor" / "meta.json").write_text(json.dumps(meta or {"fn_name": "preprocess"}))
        return str(folder)

    return write


@pytest.fixture
def tokenizer(tokenizer_file: Path) -> Any:
    """A fresh tokenizer each test may spoil."""
    return offline.text_tokenizer(tokenizer_file)


def raised_by(run: Callable[[], object]) -> BaseException:
    with pytest.raises(BaseException) as caught:
        run()
    return caught.value


def collate_two(module: Any, data: str, tokenizer: Any, recipe: str, **options: Any) -> object:
    train, _, collator = module.load_dataset(data, tokenizer, recipe, **options)
    return collator([train[0], train[1]])


def library_error(run: Callable[[], object]) -> tuple[type, tuple[Any, ...]]:
    """The type and arguments of what the library raises for the same step, called directly."""
    error = raised_by(run)
    return type(error), error.args


# (id, the mistake made through load_dataset and the first batch, what the
# same step raises without us, a fragment of the note, the file the error is raised in)
def cases(saved: Any, recipe: Any, tokenizer_file: Path, module: Any) -> list[tuple[str, Any, Any, str, str | None]]:
    from datasets import load_from_disk

    good_recipe, two_splits = recipe(), saved("train", "test")
    tokenizer = offline.text_tokenizer(tokenizer_file)
    no_template = offline.text_tokenizer(tokenizer_file)
    no_template.chat_template = None
    json_lines = Path(two_splits).parent / f"{Path(two_splits).name}.jsonl"
    json_lines.write_text("".join(json.dumps(row) + "\n" for row in TWO_ROW_CHATS))
    no_pad = offline.text_tokenizer(tokenizer_file)
    no_pad.pad_token = no_pad.eos_token = None  # with an eos token, the batches are padded with it
    record_attribute = "messages" if module is trainfeed else "get_messages"
    return [
        (
            "meta_key",
            lambda: module.load_dataset(two_splits, tokenizer, recipe(meta={"function": "preprocess"})),
            (KeyError, ("fn_name",)),
            """has the keys ['function'] but no "fn_name": write {"fn_name": """,
            None,
        ),
        (
            "meta_not_an_object",
            lambda: module.load_dataset(two_splits, tokenizer, recipe(meta=["preprocess"])),
            library_error(lambda: json.loads('["preprocess"]')["fn_name"]),
            "holds a JSON list, not an object",
            None,
        ),
        (
            "fn_name",
            lambda: module.load_dataset(two_splits, tokenizer, recipe(meta={"fn_name": "prep"})),
            (NameError, ("function 'prep' is not defined in the preprocessor code",)),
            'meta.json names the function as "fn_name"; code.py defines preprocess.',
            "inspect.py",
        ),
        (
            "no_test_split",
            lambda: module.load_dataset(saved("train"), tokenizer, good_recipe),
            (KeyError, ("test",)),
            """has ['train']: save DatasetDict({"train": ..., "test": ...}) with save_to_disk.""",
            "dataset_dict.py",
        ),
        (
            "validation_split",
            lambda: module.load_dataset(saved("train", "validation"), tokenizer, good_recipe),
            (KeyError, ("test",)),
            '(save the "validation" split as "test")',
            "dataset_dict.py",
        ),
        (
            "one_dataset_saved",
            lambda: module.load_dataset(saved(), tokenizer, good_recipe),
            (ValueError, ("Column 'train' doesn't exist.",)),
            "holds one Dataset, not a DatasetDict",
            "arrow_dataset.py",
        ),
        (
            "dataset_dict_object",
            lambda: module.load_dataset(load_from_disk(two_splits), tokenizer, good_recipe),
            library_error(lambda: load_from_disk(load_from_disk(two_splits))),
            "not a DatasetDict object: call .save_to_disk(folder) and pass the folder.",
            None,
        ),
        (
            "recipe_folder_missing",
            lambda: module.load_dataset(two_splits, tokenizer, str(Path(good_recipe) / "preprocessor")),
            (FileNotFoundError, (2, "No such file or directory")),
            "A recipe folder holds preprocessor/code.py",
            None,
        ),
        (
            "no_pad_token",
            lambda: collate_two(module, two_splits, no_pad, good_recipe),
            library_error(lambda: no_pad(["Hello", "Hello there"], padding=True)),
            "nor an eos token to pad with: set tokenizer.pad_token to a token of its vocabulary",
            "tokenization_utils_base.py",
        ),
        (
            "preprocessor_returns_dict",
            lambda: module.load_dataset(two_splits, tokenizer, recipe(RETURNS_DICT))[0][0],
            (AttributeError, (f"'dict' object has no attribute '{record_attribute}'",)),
            "The preprocessor returned a dict, not a ModelChatInput: return ModelChatInput(",
            None,
        ),
        (
            "column_missing",
            lambda: module.load_dataset(two_splits, tokenizer, recipe(READS_A_MISSING_COLUMN))[0][0],
            (KeyError, ("text",)),
            "The row has the columns ['messages']; 'text' is not one of them.",
            None,
        ),
        (
            "sharegpt_roles",
            lambda: module.load_dataset(saved("train", "test", rows=SHAREGPT_ROWS), tokenizer, recipe(SHAREGPT_AS_IS))[
                0
            ][0],
            (ValueError, ("'human' is not a valid Role",)),
            "are ['user', 'assistant', 'system']; ShareGPT-style exports name them \"human\" and \"gpt\": map them",
            "enum.py",
        ),
        (
            "messages_as_json_string",
            lambda: module.load_dataset(saved("train", "test", rows=JSON_STRING_ROWS), tokenizer, good_recipe)[0][0],
            library_error(lambda: "[]"["role"]),
            "row['messages'] is a JSON string, not a list: decode it with json.loads(row['messages'])",
            None,
        ),
        (
            "json_lines_file",
            lambda: module.load_dataset(str(json_lines), tokenizer, good_recipe),
            library_error(lambda: load_from_disk(str(json_lines))),
            "is a file, not a folder written by DatasetDict.save_to_disk. For a JSON-lines file: "
            "datasets.Dataset.from_json(file).train_test_split(test_size=0.1)",
            None,
        ),
        (
            "no_chat_template",
            lambda: module.load_dataset(two_splits, no_template, good_recipe),
            (ValueError, ("cannot detect the response template: the tokenizer has no chat template",)),
            "set tokenizer.chat_template to the model's Jinja template before load_dataset",
            "model.py",
        ),
        (
            "preprocessor_returns_nothing",
            lambda: module.load_dataset(two_splits, tokenizer, recipe(RETURNS_NOTHING))[0][0],
            (AttributeError, (f"'NoneType' object has no attribute '{record_attribute}'",)),
            "The preprocessor returned None: end it with return ModelChatInput(...).",
            None,
        ),
    ]


def test_each_mistake_keeps_its_error_and_gains_the_fix(module, saved, recipe, tokenizer_file):
    for name, mistake, (error_type, error_args), fix, raised_in in cases(saved, recipe, tokenizer_file, module):
        error = raised_by(mistake)
        assert type(error) is error_type and error.args == error_args, name
        notes = getattr(error, "__notes__", [])
        assert [note for note in notes if fix in note], f"{name}: {notes}"
        if raised_in:
            assert raised_in in traceback.extract_tb(error.__traceback__)[-1].filename, name


def on_road(road: str, collator: Any) -> Any:
    """The collator as a training script hands it over on each road."""
    from orvane_sdk.fast.train.packing import padding_free
    from orvane_sdk.fast.train.token_cache import share_tokens
    from orvane_sdk.fast.train.turns import assistant_only
    from orvane_sdk.fast.train.workers import WorkerCollator

    if road == "share_tokens":
        share_tokens(collator)
        return collator
    return {"assistant_only": assistant_only, "padding_free": padding_free, "WorkerCollator": WorkerCollator}[road](
        collator
    )


@pytest.mark.parametrize("road", ["assistant_only", "share_tokens", "padding_free", "WorkerCollator"])
def test_the_collate_steps_notes_reach_the_user_on_every_road(module, saved, recipe, tokenizer_file, road):
    two_splits, good_recipe = saved("train", "test"), recipe()
    # A "no limit" model_max_length is no error any more: test_shipped_tokenizers.py collates it on every road.
    collate_cases = [c for c in cases(saved, recipe, tokenizer_file, module) if c[0] == "no_pad_token"]
    for name, _, (error_type, error_args), fix, _ in collate_cases:
        tokenizer = offline.text_tokenizer(tokenizer_file)
        tokenizer.pad_token = tokenizer.eos_token = None
        train, _, collator = module.load_dataset(two_splits, tokenizer, good_recipe)
        error = raised_by(lambda c=collator, t=train: on_road(road, c)([t[0], t[1]]))
        assert type(error) is error_type and error.args == error_args, name
        assert [note for note in getattr(error, "__notes__", []) if fix in note], name


def test_tokenizer_given_as_processor(saved, recipe, tokenizer):
    """trainfeed's image encoder flattens the rows' images, which text rows lack."""
    error = raised_by(lambda: collate_two(trainfeed, saved("train", "test"), tokenizer, recipe(), processor=tokenizer))
    assert type(error) is TypeError and error.args == ("'NoneType' object is not iterable",)
    assert error.__notes__ == [
        "processor= takes a multimodal processor and this is a tokenizer: for a text model pass it as the "
        "tokenizer alone and leave processor=None."
    ]


class TinyCausalModel:
    """What the Trainer reads of a model to pick the columns it keeps: forward's parameters."""

    @staticmethod
    def make() -> Any:
        import torch

        class Model(torch.nn.Module):
            def __init__(self) -> None:
                super().__init__()
                self.weight = torch.nn.Parameter(torch.zeros(1))

            def forward(self, input_ids: Any = None, attention_mask: Any = None, labels: Any = None) -> Any:
                return {"loss": self.weight.sum()}

        return Model()


def test_trainer_default_column_removal(module, saved, recipe, tokenizer, tmp_path):
    from transformers import Trainer, TrainingArguments

    train, _, collator = module.load_dataset(saved("train", "test"), tokenizer, recipe())
    arguments = TrainingArguments(output_dir=str(tmp_path), use_cpu=True, report_to=[], per_device_train_batch_size=2)
    trainer = Trainer(model=TinyCausalModel.make(), args=arguments, train_dataset=train, data_collator=collator)
    error = raised_by(lambda: next(iter(trainer.get_train_dataloader())))
    assert type(error) is KeyError and error.args == ("eval_mode",)
    assert error.__notes__ == [
        'The items reached the collator without "prompt" and "eval_mode": the Trainer drops the fields its model '
        "does not take unless TrainingArguments(remove_unused_columns=False)."
    ]


def test_no_note_where_the_cause_is_not_certain(module, saved, recipe, tokenizer):
    """The user's own errors, and items that lost only some of their fields, pass through bare."""
    two_splits = saved("train", "test")
    train, _, collator = module.load_dataset(two_splits, tokenizer, recipe())
    partly_stripped = [{key: value for key, value in train[i].items() if key != "eval_mode"} for i in range(2)]
    user_errors = [
        # A key the row has, missing elsewhere; string indices on a string that is no column of the row.
        lambda: module.load_dataset(two_splits, tokenizer, recipe("def preprocess(x):\n    return {}['messages']\n"))[
            0
        ][0],
        lambda: module.load_dataset(two_splits, tokenizer, recipe("def preprocess(x):\n    return 'ab'['c']\n"))[0][0],
        lambda: module.load_dataset(two_splits, tokenizer, recipe("def preprocess(x):\n    return x.messages\n"))[0][0],
        lambda: collator(partly_stripped),
    ]
    for run in user_errors:
        error = raised_by(run)
        assert type(error) in (KeyError, AttributeError, TypeError)
        assert not hasattr(error, "__notes__"), error.__notes__


def test_note_paths_hold_reference_counts(module, saved, recipe, tokenizer):
    """A thousand noted errors leave the counts of what they touched where they were."""
    one_split, good, bad_meta = saved("train"), recipe(), recipe(meta={"function": "preprocess"})
    _, _, collator = module.load_dataset(saved("train", "test"), tokenizer, good)
    stripped = [{}, {}]

    def mistakes() -> None:
        for run in (
            lambda: module.load_dataset(one_split, tokenizer, good),
            lambda: module.load_dataset(one_split, tokenizer, bad_meta),
            lambda: collator(stripped),
        ):
            assert raised_by(run).__notes__

    assert refcount_changes(mistakes, tokenizer, collator, stripped, stripped[0], repeat=100) == []


@pytest.mark.parametrize("road", ["plain", "padding_free"])
def test_an_empty_batch_raises_what_the_base_collator_raises_with_the_cause(module, saved, recipe, tokenizer, road):
    from transformers import DataCollatorForLanguageModeling

    _, _, collator = module.load_dataset(saved("train", "test"), tokenizer, recipe())
    base = raised_by(lambda: DataCollatorForLanguageModeling(tokenizer, mlm=False)([]))
    error = raised_by(lambda: (collator if road == "plain" else on_road(road, collator))([]))
    assert type(error) is type(base) is IndexError and error.args == base.args
    assert error.__notes__ == [
        "The collator was given no examples: a batch holds at least one item (a batch sampler that yields an empty "
        "list of indices makes an empty one)."
    ]
