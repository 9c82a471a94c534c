"""The pre-flight check on model folders laid out as five real families ship
them: set up for training, each gives no finding; with one planted mistake,
exactly that finding. As shipped, a folder gives only the findings of what a
training run must still set, and each of those is true of the rows."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import preflight
from tests.support.helpers import PREPROCESSOR_CODE
from tests.support.model_folders import FAMILIES, FOLDERS, ModelFamily, set_up_for_training

SYSTEM_ROW = {
    "messages": [
        {"role": "system", "content": "Answer in one sentence."},
        {"role": "user", "content": "How are you?"},
        {"role": "assistant", "content": "I'm doing well, thanks!"},
    ]
}
ROWS = [
    {"messages": [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi there!"}]},
    SYSTEM_ROW,
]

# SmolLM2's folder as the hub ships it: eos and pad token both <|im_end|>, the turn end, on both
# lines; a run sets nothing but the padding side.
SMOLLM2 = ModelFamily(
    "smollm2",
    {},
    [],
    "",
    adds_bos=False,
    stops=["<|im_end|>"],
    context=8192,
    turn_end="<|im_end|>",
    run_setup={},
)
ALL = {**FAMILIES, "smollm2": SMOLLM2}

# The findings of each folder as shipped, before the run's set-up: (family) -> code: rows. A template
# that writes the bos token the tokenizer adds (Gemma 3, Llama-3) renders one, a tokenizer without a
# pad token (Llama-3) is padded with eos, and a pad token that is the turn end (SmolLM2) is masked by
# position in trainfeed2: none of them is a finding.
AS_SHIPPED: dict[str, dict[str, list[int]]] = {
    "phi-3.5-vision": {},
    "qwen2.5": {},
    "gemma-3": {},
    # Llama-3 Instruct ships without a pad token: its batches are padded with eos.
    "llama-3": {},
    "smollm2": {},
}


@pytest.fixture(scope="module")
def folders(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    return {name: make(tmp_path_factory.mktemp(name)) for name, make in FOLDERS.items()}


@pytest.fixture(scope="module")
def data(make_dataset_dir: Any, make_recipe: Any) -> tuple[Path, Path]:
    return make_dataset_dir(ROWS, ROWS), make_recipe(PREPROCESSOR_CODE)


def set_up(folder: Path, family: str) -> Any:
    from transformers import AutoTokenizer

    return set_up_for_training(AutoTokenizer.from_pretrained(str(folder)), ALL[family])


def found(report: preflight.Report) -> dict[str, list[int]]:
    return {f.code: f.rows for f in report.findings}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("family", list(ALL))
def test_each_family_set_up_for_training_is_clean(folders: Any, data: Any, family: str, module: str) -> None:
    """The check reads the folder's generation config: a turn end generation stops at is no finding,
    whatever the tokenizer's eos token (Phi-3.5-vision's <|endoftext|>, Gemma's <eos>)."""
    dataset, recipe = data
    folder = folders[family]
    as_shipped = preflight.check(dataset, folder, recipe, module=module, padding_side="left")
    assert found(as_shipped) == AS_SHIPPED[family], as_shipped.findings
    tokenizer = set_up(folder, family)
    report = preflight.check(dataset, tokenizer, recipe, module=module, model=folder)
    assert found(report) == {}, report.findings
    # Without the model's folder, an eos token other than the turn end is all the check can go by.
    eos_is_end = tokenizer.eos_token == ALL[family].turn_end
    alone = preflight.check(dataset, tokenizer, recipe, module=module)
    assert found(alone) == ({} if eos_is_end else {"eos_not_turn_end": []})


def drop_stop(folder: Path, token_id: int) -> None:
    config = json.loads((folder / "generation_config.json").read_text())
    stops = config["eos_token_id"] if isinstance(config["eos_token_id"], list) else [config["eos_token_id"]]
    config["eos_token_id"] = [stop for stop in stops if stop != token_id]
    (folder / "generation_config.json").write_text(json.dumps(config))


def chat(question: str, answer: str) -> dict[str, Any]:
    return {"messages": [{"role": "user", "content": question}, {"role": "assistant", "content": answer}]}


# family -> (what is planted, the finding and its rows, what its message says)
PLANTED = {
    # The generation config leaves out the turn end: generation would not stop after an answer.
    "phi-3.5-vision": ("stop_dropped", {"eos_not_turn_end": []}, "leave out '<|end|>'"),
    # No generation config: the eos token <eos> is not the turn end.
    "gemma-3": ("no_generation_config", {"eos_not_turn_end": []}, "no generation_config.json"),
    "llama-3": ("row", {"answer_holds_turn_end": [2]}, "<|eot_id|>"),
    "qwen2.5": ("row", {"empty_answer": [2]}, "empty or blank"),
    # A "no limit" model_max_length (a tokenizer saved without a context length), with a row longer than
    # the model's context: nothing cuts it.
    "smollm2": ("no_limit", {"row_beyond_context": [2]}, "tokenizer.model_max_length = 8192"),
}
PLANTED_ROWS = {
    "llama-3": chat("Hello", "Hi<|eot_id|> there"),
    "qwen2.5": chat("Hello", " \n"),
    "smollm2": chat("Hello", "Hello there, how can I help you today? " * 900),
}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("family", list(PLANTED))
def test_one_planted_mistake_gives_exactly_its_finding(
    folders: Any, make_dataset_dir: Any, make_recipe: Any, tmp_path: Path, family: str, module: str
) -> None:
    import shutil

    kind, expected, said = PLANTED[family]
    folder = Path(shutil.copytree(folders[family], tmp_path / family))
    tokenizer = set_up(folder, family)
    rows = [*ROWS, PLANTED_ROWS[family]] if family in PLANTED_ROWS else [*ROWS, chat("Thanks", "You are welcome.")]
    if kind == "stop_dropped":
        drop_stop(folder, tokenizer.convert_tokens_to_ids(ALL[family].turn_end))
    elif kind == "no_generation_config":
        (folder / "generation_config.json").unlink()
    elif kind == "no_limit":
        tokenizer.model_max_length = int(1e30)
    report = preflight.check(make_dataset_dir(rows, rows), tokenizer, make_recipe(), module=module, model=folder)
    assert found(report) == expected, report.findings
    assert said in report.findings[0].message


@pytest.mark.parametrize(
    ("config", "stops"),
    [
        ({"eos_token_id": 7}, (7,)),
        ({"eos_token_id": [7, 9]}, (7, 9)),
        ({"eos_token_id": None}, None),
        ({"eos_token_id": [7, "9"]}, None),
        ({"eos_token_id": True}, None),
        ([7], None),
    ],
)
def test_the_generation_config_is_read_as_untrusted(tmp_path: Path, config: Any, stops: Any) -> None:
    from orvane_sdk.fast.train.preflight._probes import stop_ids

    (tmp_path / "generation_config.json").write_text(json.dumps(config))
    assert stop_ids([tmp_path]) == stops
    (tmp_path / "generation_config.json").write_text("{not json")
    assert stop_ids([tmp_path, "missing/"]) is None


def test_the_model_is_a_folder(folders: Any, data: Any) -> None:
    dataset, recipe = data
    with pytest.raises(preflight.UsageError, match="model must be a folder or a hub name, not a dict object"):
        preflight.check(dataset, folders["qwen2.5"], recipe, model={"eos_token_id": 2})
