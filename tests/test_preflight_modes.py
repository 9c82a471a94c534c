"""Each finding's text in each masking mode the check runs in, held to what the
mode trains: the flagged row's labels decoded. The length histogram counts the
rows' lengths before truncation."""

from __future__ import annotations

import copy
from typing import Any

import pytest

from orvane_sdk.fast.train import preflight

MODES = {"first_template": {}, "assistant_only": {"assistant_only": True}, "last_turn_only": {"last_turn_only": True}}
MASKING = ("assistant_only", "last_turn_only")
EVERY = tuple(MODES)


def chat(*texts: str) -> dict[str, Any]:
    roles = ("user", "assistant")
    return {"messages": [{"role": roles[i % 2], "content": text} for i, text in enumerate(texts)]}


LONG = "Once upon a time there was a small robot. " * 5
TEMPLATE_IN_QUESTION = chat("Answer after <|assistant|>\nplease", "Hi")


def trained_holds(part: str) -> Any:
    return lambda trained: part in trained


def trained_lacks(part: str) -> Any:
    return lambda trained: part not in trained


# (code, modes, the row, tokenizer changes, a phrase of the finding's text, what the decoded
# trained text of the row must then show)
CLAIMS = [
    ("last_not_assistant", ("first_template",), chat("Hello", "Hi there!", "Thanks"), {},
     "the trailing turns are trained as if answers", trained_holds("Thanks")),
    ("last_not_assistant", MASKING, chat("Hello", "Hi there!", "Thanks"), {},
     "the messages after the last answer are masked", trained_lacks("Thanks")),
    ("template_in_prompt", ("first_template",), TEMPLATE_IN_QUESTION, {},
     "the rest of the prompt is trained", trained_holds("please")),
    ("answer_holds_turn_end", EVERY, chat("Hello", "Hi<|end|> there"), {},
     "the model learns to stop inside it", trained_holds("Hi<|end|> there")),
    ("answer_holds_special_token", EVERY, chat("Hello", "She wrote:\n<|user|>\nMy card was declined."), {},
     "the model learns to write it in answers", trained_holds("<|user|>")),
    ("answer_holds_special_token", MASKING, chat("Hello", "<|assistant|>\nHi"), {},
     "the model learns to write it in answers", trained_holds("<|assistant|>\nHi")),
    ("empty_answer", ("first_template",), chat("Hello", "  "), {},
     "the model learns to answer nothing", lambda trained: trained.strip() == "<|end|>"),
    ("empty_answer", ("assistant_only",), chat("Hello", "Hi there!", "And?", "  "), {},
     "the mode masks those answers and trains the rows' other answers", trained_holds("Hi there!")),
    ("empty_answer", ("last_turn_only",), chat("Hello", "Hi there!", "And?", "  "), {},
     "a row whose only (or, with last_turn_only, last) answer is empty trains nothing",
     lambda trained: trained == ""),
    ("multi_turn_user_trained", ("first_template",), chat("Hello", "Hi there!", "How are you?", "Well."), {},
     "trained tokens are user text", trained_holds("How are you?")),
    ("template_missing", EVERY, chat("Hello"), {}, "all labels -100, nothing trained", lambda trained: trained == ""),
    ("row_truncated", EVERY, chat("Hello", LONG), {"model_max_length": 24},
     "their answers are cut off", trained_lacks(LONG.strip())),
    ("turn_end_untrained", EVERY, chat("Hello", LONG), {"model_max_length": 24},
     "truncation at model_max_length cut it off", trained_lacks("<|end|>")),
    ("nothing_trained", ("first_template",), chat("Hello", "Hi there!"), {"pad_token": "<|assistant|>"},
     "no trained token", lambda trained: trained == ""),
]  # fmt: skip


# trainfeed keeps padding ids in the labels: a pad token that is the template's leaves it in place.
ONLY_TRAINFEED2 = {"nothing_trained"}


def cases() -> list[Any]:
    return [
        pytest.param(code, mode, row, changes, phrase, holds, module, id=f"{code}-{mode}-{i}-{module}")
        for i, (code, modes, row, changes, phrase, holds) in enumerate(CLAIMS)
        for mode in modes
        for module in ("trainfeed", "trainfeed2")
        if module == "trainfeed2" or code not in ONLY_TRAINFEED2
    ]


@pytest.mark.parametrize(("code", "mode", "row", "changes", "phrase", "holds", "module"), cases())
def test_each_finding_says_what_its_mode_trains(
    text_tokenizer: Any, make_dataset_dir: Any, make_recipe: Any,
    code: str, mode: str, row: Any, changes: dict[str, Any], phrase: str, holds: Any, module: str,
) -> None:  # fmt: skip
    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.padding_side = "left"
    for name, value in changes.items():
        setattr(tokenizer, name, value)
    report = preflight.check(make_dataset_dir([row], [row]), tokenizer, make_recipe(), module=module, **MODES[mode])
    flagged = next((f for f in report.findings if f.code == code), None)
    assert flagged is not None and flagged.rows == [0], report.findings
    assert phrase in flagged.message, flagged.message
    ids, labels = report.splits[0].tally.samples[0]
    trained = tokenizer.decode([i for i, label in zip(ids, labels, strict=True) if label != -100])
    assert holds(trained), trained


QUOTED_LAST = chat("Hello", "Hi", "Answer after <|assistant|>\nplease")


@pytest.mark.parametrize(
    ("mode", "row", "module"),
    [
        ("first_template", chat("Hello", "Hi", "Say <|assistant|>\nfoo", "No."), "trainfeed"),
        *((mode, row, module) for mode in MASKING for row in (TEMPLATE_IN_QUESTION, QUOTED_LAST)
          for module in ("trainfeed", "trainfeed2")),
    ],
)  # fmt: skip
def test_template_text_the_mode_never_reads_is_no_finding(
    text_tokenizer: Any, make_dataset_dir: Any, make_recipe: Any, mode: str, row: Any, module: str
) -> None:
    """The collator's own masking has started before a later question; the assistant-only modes find
    each turn where the template rendered it, so a quoted opening trains nothing of its message."""
    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.padding_side = "left"
    report = preflight.check(make_dataset_dir([row], [row]), tokenizer, make_recipe(), module=module, **MODES[mode])
    assert "template_in_prompt" not in {f.code for f in report.findings}
    ids, labels = report.splits[0].tally.samples[0]
    assert "please" not in tokenizer.decode([i for i, label in zip(ids, labels, strict=True) if label != -100])


def test_lengths_are_counted_before_truncation(text_tokenizer: Any, make_dataset_dir: Any, make_recipe: Any) -> None:
    from rich.console import Console

    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.padding_side, tokenizer.model_max_length = "left", 24
    rows = [chat("Hello", "Hi there!"), chat("Hello", LONG), chat("Hi", "Hello")]
    report = preflight.check(make_dataset_dir(rows, rows), tokenizer, make_recipe())
    tally = report.splits[0].tally
    longest = len(tokenizer(_prompt(tokenizer, rows[1]))["input_ids"])
    assert longest > 24 and max(tally.lengths) == longest and tally.truncated == 1
    assert report.as_json()["tokens"]["length_percentiles"]["100"] == longest
    assert tally.tokens < sum(length * count for length, count in tally.lengths.items())
    console = Console(record=True, width=200)
    report.render(console)
    assert f"p100 {longest}, 33.3% truncated)" in console.export_text()


def _prompt(tokenizer: Any, row: dict[str, Any]) -> str:
    """The row as trainfeed renders it for training: the chat, then the eos token."""
    rendered = tokenizer.apply_chat_template(row["messages"], tokenize=False)
    return rendered if rendered.strip().endswith(tokenizer.eos_token) else rendered + tokenizer.eos_token


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("mode", list(MODES))
def test_a_row_beyond_the_models_context_is_trained_uncut(
    text_tokenizer: Any, make_dataset_dir: Any, make_recipe: Any, tmp_path: Any, mode: str, module: str
) -> None:
    """A tokenizer saved without a context length ("no limit") cuts no row: one longer than the
    model's context is a finding of its own, with the limit to set; a no-limit tokenizer alone is none."""
    import json

    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.padding_side, tokenizer.model_max_length = "left", int(1e30)
    (tmp_path / "config.json").write_text(json.dumps({"max_position_embeddings": 32}))
    rows = [chat("Hello", "Hi there!"), chat("Hello", LONG)]
    report = preflight.check(make_dataset_dir(rows, rows), tokenizer, make_recipe(), module=module, model=tmp_path,
                             **MODES[mode])  # fmt: skip
    assert {f.code: f.rows for f in report.findings} == {"row_beyond_context": [1]}, report.findings
    assert "context length (32)" in report.findings[0].message
    assert report.findings[0].message.endswith("Fix: tokenizer.model_max_length = 32")
    ids, labels = report.splits[0].tally.samples[1]
    assert LONG.strip() in tokenizer.decode([i for i, label in zip(ids, labels, strict=True) if label != -100])
