"""The real SmolVLM-256M-Instruct processor (Idefics3: `<image>` tokens, a template whose assistant
opening "Assistant:" is followed by a space in a chat) through both modules, with pictures."""

from __future__ import annotations

import json
import logging
import sys
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.turns import assistant_only

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import demo_vision  # noqa: E402
import demo_vision_data  # noqa: E402

TURN_END = "<end_of_utterance>"
# Two exchanges about one picture: the second question has no picture.
MULTI_TURN_CODE = """\
from orvane_sdk.dto.model import Message, ModelChatInput, Role


def preprocess(row):
    return ModelChatInput(
        messages=[
            Message(role=Role.USER, content=row["question"]),
            Message(role=Role.ASSISTANT, content=row["answer"]),
            Message(role=Role.USER, content="And how sure are you?"),
            Message(role=Role.ASSISTANT, content="Quite sure."),
        ],
        images=[row["image"]],
    )
"""


@pytest.fixture(scope="module")
def processor() -> Any:
    from transformers import AutoProcessor

    return AutoProcessor.from_pretrained(demo_vision.NAME, **demo_vision.PROCESSOR_SETTINGS)


@pytest.fixture(scope="module")
def pictures(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    """Four training and two test pictures with their questions, and the demo's recipe."""
    return demo_vision_data.write(tmp_path_factory.mktemp("pictures"), 4, 2)


@pytest.fixture(scope="module")
def multi_turn_recipe(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("recipe")
    (folder / "preprocessor").mkdir()
    (folder / "preprocessor" / "code.py").write_text(MULTI_TURN_CODE)
    (folder / "preprocessor" / "meta.json").write_text(json.dumps({"fn_name": "preprocess"}))
    return folder


def trained_runs(tokenizer: Any, labels: Any) -> list[str]:
    """The trained stretches of a row's labels, each decoded."""
    runs, current = [], []
    for token in labels.tolist() + [-100]:
        if token != -100:
            current.append(token)
        elif current:
            runs.append(tokenizer.decode(current))
            current = []
    return runs


@pytest.mark.parametrize(
    ("last_turn_only", "trained"),
    [
        (False, lambda answer: [f" {answer}{TURN_END}", f" Quite sure.{TURN_END}"]),
        (True, lambda answer: [f" Quite sure.{TURN_END}"]),
    ],
    ids=["assistant_only", "last_turn_only"],
)
def test_the_turn_masking_trains_exactly_the_answers_and_turn_ends_with_pictures(
    processor: Any, pictures: tuple[Path, Path], multi_turn_recipe: Path, last_turn_only: bool, trained: Any
) -> None:
    data, _ = pictures
    tokenizer = processor.tokenizer
    train, _, collator = trainfeed2.load_dataset(str(data), tokenizer, str(multi_turn_recipe), processor=processor)
    masked = assistant_only(collator, last_turn_only=last_turn_only)
    assert masked.markers.opening == "Assistant: "  # the response template "Assistant:" and the space after it
    items = [train[i] for i in range(len(train))]
    answers = [train.data[i]["answer"] for i in range(len(train))]
    batch = masked(items)
    image_token = tokenizer.convert_tokens_to_ids(processor.image_token)
    for row, answer in enumerate(answers):
        assert trained_runs(tokenizer, batch["labels"][row]) == trained(answer)
        assert int((batch["input_ids"][row] == image_token).sum()) == processor.image_seq_len  # the picture is in


def test_trainfeed_names_trainfeed2_when_the_processor_reads_no_numbered_markers(
    processor: Any, pictures: tuple[Path, Path]
) -> None:
    """Idefics3's own error, its type and arguments as the processor raises them on the prompts, with
    a note on the cause and the way out; trainfeed2 collates the same rows."""
    data, recipe = pictures
    train, _, collator = trainfeed.load_dataset(str(data), processor.tokenizer, str(recipe), processor=processor)
    items = [train[0], train[1]]
    with pytest.raises(ValueError) as caught:
        collator(items)
    prompts = [item["prompt"] for item in items]
    images = [image for item in items for image in item["images"]]
    with pytest.raises(ValueError) as direct:
        processor(text=prompts, images=images, return_tensors="pt", padding=True, truncation=True)
    assert caught.value.args == direct.value.args
    (note,) = caught.value.__notes__
    assert "<|image_N|>" in note and "Phi-3-vision-style" in note and "'<image>'" in note and "trainfeed2" in note

    other_train, _, other = trainfeed2.load_dataset(str(data), processor.tokenizer, str(recipe), processor=processor)
    assert other([other_train[0], other_train[1]])["pixel_values"].shape[0] == 2


def test_no_note_where_the_prompt_holds_the_processors_own_token(processor: Any, pictures: tuple[Path, Path]) -> None:
    """A prompt that writes `<image>` itself (twice for one picture): the count is wrong for another reason."""
    data, recipe = pictures
    train, _, collator = trainfeed.load_dataset(str(data), processor.tokenizer, str(recipe), processor=processor)
    item = train[0]
    item["prompt"] = item["prompt"].replace("<|image_1|>\n", "<image><image>")
    with pytest.raises(ValueError) as caught:
        collator([item])
    assert not getattr(caught.value, "__notes__", [])


def test_the_preflight_check_reports_the_unread_markers_before_training(
    processor: Any, pictures: tuple[Path, Path]
) -> None:
    from orvane_sdk.fast.train.preflight import check

    data, recipe = pictures
    for module, expected in (("trainfeed", ["markers_unread"]), ("trainfeed2", [])):
        report = check(str(data), processor.tokenizer, str(recipe), processor=processor, module=module, batch_size=4)
        (split,) = report.splits
        assert [finding.code for finding in split.findings] == expected
    (finding,) = (
        check(str(data), processor.tokenizer, str(recipe), processor=processor, batch_size=4).splits[0].findings
    )
    assert finding.count == 4 and "'<image>'" in finding.message and "Fix: use trainfeed2" in finding.message


def test_no_log_line_per_item_for_the_keywords_the_processors_template_does_not_read(
    processor: Any, pictures: tuple[Path, Path]
) -> None:
    """Transformers 5 logs its notice on processor keywords for every render with enable_thinking that
    the template does not read: not for ours, still for the caller's own."""
    from transformers import __version__

    data, recipe = pictures
    logged: list[str] = []

    class Keep(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            logged.append(record.getMessage())

    logger = logging.getLogger("transformers.processing_utils")
    handler = Keep()
    logger.addHandler(handler)
    try:
        train, test, collator = trainfeed2.load_dataset(
            str(data), processor.tokenizer, str(recipe), processor=processor
        )
        assistant_only(collator)([train[i] for i in range(len(train))])
        [test[i] for i in range(len(test))]
        assert logged == []
        chat = [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]
        processor.apply_chat_template(chat, tokenize=False, enable_thinking=False)
    finally:
        logger.removeHandler(handler)
    if int(__version__.split(".")[0]) >= 5:
        assert len(logged) == 1 and logged[0].startswith("Kwargs passed to `processor.__call__`")
