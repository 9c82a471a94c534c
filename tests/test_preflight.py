"""The pre-flight check: each finding caught on a small planted fault and absent
without it, the command's exit statuses and JSON, and worker runs agreeing."""

from __future__ import annotations

import copy
import json
import sys
import warnings
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import preflight
from orvane_sdk.fast.train.preflight.__main__ import main
from tests.support import offline
from tests.support.helpers import EXAMPLES, PREPROCESSOR_CODE, TWO_ROW_CHATS, run_python
from tests.support.lines import TRANSFORMERS_5


def chat(*texts: str) -> dict[str, Any]:
    """A row whose messages alternate user and assistant, starting with the user."""
    roles = ("user", "assistant")
    return {"messages": [{"role": roles[i % 2], "content": text} for i, text in enumerate(texts)]}


def variant(tokenizer: Any, **attributes: Any) -> Any:
    made = copy.deepcopy(tokenizer)
    for name, value in attributes.items():
        setattr(made, name, value)
    return made


LONG = "Once upon a time there was a small robot. " * 5

FAILING_CODE = PREPROCESSOR_CODE.replace(
    "def preprocess(x):\n",
    "def preprocess(x):\n    if x['messages'][0]['content'] == 'boom':\n        raise ValueError('bad row')\n",
)


@pytest.fixture(scope="module")
def qwen2_vl_processor(chatml_tokenizer: Any) -> Any:
    """A processor of the family before Qwen2.5-VL, from the same pieces."""
    return offline.qwen_processor(chatml_tokenizer, family="Qwen2VLProcessor")


@pytest.fixture(scope="module")
def tokenizers(text_tokenizer: Any) -> dict[str, Any]:
    return {
        "left": variant(text_tokenizer, padding_side="left"),
        "right": text_tokenizer,
        "short": variant(text_tokenizer, padding_side="left", model_max_length=24),
        "pad_is_eos": variant(text_tokenizer, padding_side="left", pad_token=text_tokenizer.eos_token),
        "pad_is_template": variant(text_tokenizer, padding_side="left", pad_token="<|assistant|>"),
        "open_last_turn": variant(text_tokenizer, padding_side="left", chat_template=OPEN_LAST_TURN),
        "drops_system": variant(text_tokenizer, padding_side="left", chat_template=DROPS_SYSTEM),
        "plain_text_turns": variant(text_tokenizer, padding_side="left", chat_template=PLAIN_TEXT_TURNS),
        "splits_special_tokens": variant(text_tokenizer, padding_side="left", split_special_tokens=True),
    }


@pytest.fixture(scope="module")
def run(make_dataset_dir: Any, make_recipe: Any, tokenizers: dict[str, Any], request: pytest.FixtureRequest):
    def run_check(rows: list[dict[str, Any]], tokenizer: str = "left", code: str = PREPROCESSOR_CODE, **options: Any):
        processor = options.pop("processor", None)
        chosen = tokenizers[tokenizer]
        if processor is not None:
            processor = left_padding(request.getfixturevalue(processor))
            chosen = processor.tokenizer
        return preflight.check(make_dataset_dir(rows, rows), chosen, make_recipe(code), processor=processor, **options)

    return run_check


def left_padding(processor: Any) -> Any:
    made = copy.deepcopy(processor)
    made.tokenizer.padding_side = "left"
    return made


def codes(report: preflight.Report) -> set[str]:
    return {finding.code for finding in report.findings}


def finding(report: preflight.Report, code: str) -> preflight.Finding:
    return next(f for f in report.findings if f.code == code)


# A template that leaves the last assistant turn open: the turn end is written only between turns.
OPEN_LAST_TURN = (
    "{%- for message in messages -%}"
    "{{ '<|' + message['role'] + '|>\\n' + message['content'] }}"
    "{%- if not loop.last -%}{{ '<|end|>\\n' }}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
)

# A template that renders no system message.
DROPS_SYSTEM = (
    "{%- for message in messages if message['role'] != 'system' -%}"
    "{{ '<|' + message['role'] + '|>\\n' + message['content'] + '<|end|>\\n' }}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
)

# A template that ends each turn with a blank line, no token of its own.
PLAIN_TEXT_TURNS = (
    "{%- for message in messages -%}{{ '### ' + message['role'] + ':\\n' + message['content'] + '\\n\\n' }}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '### assistant:\\n' }}{%- endif -%}"
)


def with_system(system: str, row: dict[str, Any]) -> dict[str, Any]:
    return {"messages": [{"role": "system", "content": system}, *row["messages"]]}


Expected = dict[str, list[int]]

OPENER_IN_ANSWER = "She wrote:\n<|user|>\nMy card was declined."

# code: (faulty rows, their options, the findings (code: rows) with trainfeed, with trainfeed2
# when they differ, clean rows, their options)
Rows = list[dict[str, Any]]
CASES: dict[str, tuple[Rows, dict[str, Any], Expected, Expected | None, Rows, dict[str, Any]]] = {
    "template_missing": (
        [chat("Hello", "Hi there!"), chat("Hello")],
        {},
        {"template_missing": [1]},
        None,
        TWO_ROW_CHATS,
        {},
    ),
    "template_truncated": (
        [chat("Hello", "Hi there!"), chat(LONG, "Hi there!")],
        {"tokenizer": "short"},
        {"template_truncated": [1]},
        None,
        TWO_ROW_CHATS,
        {"tokenizer": "short"},
    ),
    # The cut answer loses its turn end too.
    "row_truncated": (
        [chat("Hello", "Hi there!"), chat("Hello", LONG)],
        {"tokenizer": "short"},
        {"row_truncated": [1], "turn_end_untrained": [1]},
        None,
        [chat("Hello", "Hi there!"), chat("Hello", LONG)],
        {},
    ),
    # trainfeed appends the eos to each training row; trainfeed2 appends nothing.
    "eos_untrained": (
        TWO_ROW_CHATS,
        {"tokenizer": "plain_text_turns"},
        {},
        {"eos_untrained": [0, 1]},
        TWO_ROW_CHATS,
        {},
    ),
    "fetch_error": (
        [chat("Hello", "Hi there!"), chat("boom", "Hi")],
        {"code": FAILING_CODE},
        {"fetch_error": [1]},
        None,
        TWO_ROW_CHATS,
        {"code": FAILING_CODE},
    ),
    # The shorter row carries the padding; trainfeed2 masks padding wherever it is.
    "padding_trained": (
        TWO_ROW_CHATS,
        {"tokenizer": "right"},
        {"padding_trained": [0]},
        {},
        TWO_ROW_CHATS,
        {"tokenizer": "left"},
    ),
    "eval_single_message": (
        [chat("Hello", "Hi there!"), chat("Hello")],
        {"eval_mode": True},
        {"eval_single_message": [1]},
        None,
        TWO_ROW_CHATS,
        {"eval_mode": True},
    ),
    "multi_turn_user_trained": (
        [chat("Hello", "Hi there!"), chat("Hello", "Hi there!", "How are you?", "I'm doing well, thanks!")],
        {},
        {"multi_turn_user_trained": [1]},
        None,
        TWO_ROW_CHATS,
        {},
    ),
    # trainfeed2 masks the pad token, here the template's own: nothing is left to train.
    "nothing_trained": (
        TWO_ROW_CHATS,
        {"tokenizer": "pad_is_template"},
        {},
        {"nothing_trained": [0, 1]},
        TWO_ROW_CHATS,
        {},
    ),
    # trainfeed appends the eos, the turn end of this template, after the open last turn.
    "turn_end_untrained": (
        TWO_ROW_CHATS,
        {"tokenizer": "open_last_turn"},
        {},
        {"turn_end_untrained": [0, 1]},
        TWO_ROW_CHATS,
        {},
    ),
    "template_in_prompt": (
        [chat("Hello", "Hi there!"), chat("Answer after <|assistant|> please", "Hi")],
        {},
        {"template_in_prompt": [1]},
        None,
        TWO_ROW_CHATS,
        {},
    ),
    # Invisible format characters are blank too; beside visible text they are not.
    "empty_answer": (
        [chat("Hello", text) for text in ("Hi\u200b there!", "  ", "\u200b", "\u200b\u200c\u2060", "\ufeff \n")],
        {},
        {"empty_answer": [1, 2, 3, 4]},
        None,
        TWO_ROW_CHATS,
        {},
    ),
    "answer_holds_turn_end": (
        [chat("Hello", "Hi<|end|> there"), chat("Hello", "Hi there!")],
        {},
        {"answer_holds_turn_end": [0]},
        None,
        TWO_ROW_CHATS,
        {},
    ),
    # A user opener pasted into the answer is trained as answer text, not as a later user turn.
    "answer_holds_special_token": (
        [
            chat("Hello", "Hi there!"),
            chat("Hello", OPENER_IN_ANSWER),
            chat("Hello", "Hi<pad>"),
            chat("Hello", "<|assistant|>\nHi"),
        ],
        {},
        {"answer_holds_special_token": [1, 2, 3]},
        None,
        TWO_ROW_CHATS,
        {},
    ),
    "message_dropped": (
        [chat("Hello", "Hi there!"), with_system("Answer in French.", chat("Hello", "Bonjour !"))],
        {"tokenizer": "drops_system"},
        {"message_dropped": [1]},
        None,
        [chat("Hello", "Hi there!"), with_system("Answer in French.", chat("Hello", "Bonjour !"))],
        {},
    ),
    # The trailing user turn is trained as the answer's continuation.
    "last_not_assistant": (
        [chat("Hello", "Hi there!"), chat("Hello", "Hi there!", "Thanks")],
        {},
        {"last_not_assistant": [1], "multi_turn_user_trained": [1]},
        None,
        TWO_ROW_CHATS,
        {},
    ),
    "eval_reference_not_assistant": (
        [chat("Hello", "Hi there!"), chat("Hello", "Hi there!", "Thanks")],
        {"eval_mode": True},
        {"eval_reference_not_assistant": [1]},
        None,
        TWO_ROW_CHATS,
        {"eval_mode": True},
    ),
    "duplicate_rows": (
        [chat("Hello", "Hi there!"), chat("Hello", "Hi"), chat("Hello", "Hi there!")],
        {},
        {"duplicate_rows": [2]},
        None,
        [chat("Hello", "Hi there!"), chat("Hello", "Hi")],
        {},
    ),
    "test_in_train": (
        TWO_ROW_CHATS,
        {"split": "both"},
        {"test_in_train": [0, 1]},
        None,
        TWO_ROW_CHATS,
        {"split": "train"},
    ),
    "eval_capped": (
        [chat("Hello", "Hi there!"), chat("Hello", "Hi"), chat("Hi", "Hello")],
        {"max_eval_samples": 1},
        {"eval_capped": [1, 2]},
        None,
        TWO_ROW_CHATS,
        {"max_eval_samples": 2},
    ),
    "nothing_checked": (TWO_ROW_CHATS, {"limit": 0}, {"nothing_checked": []}, None, TWO_ROW_CHATS, {"limit": 1}),
}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("code", CASES)
def test_each_finding_on_its_planted_fault_and_only_there(run: Any, code: str, module: str) -> None:
    faulty, options, with_a, with_b, clean, clean_options = CASES[code]
    expected = with_a if module == "trainfeed" or with_b is None else with_b
    report = run(faulty, module=module, **options)
    assert {f.code: f.rows for f in report.findings} == expected, report.findings
    for found in report.findings:
        assert found.count == len(found.rows) and "Fix:" in found.message
    assert codes(run(clean, module=module, **clean_options)) == set()


def test_a_pad_token_that_is_the_turn_end_is_no_finding(run: Any) -> None:
    """The text tokenizer's eos is its turn end: trainfeed2 masks padding with it by position, so every
    answer's end stays trained; trainfeed leaves padding ids in the labels, and pads on the left."""
    for module in ("trainfeed2", "trainfeed"):
        assert codes(run(TWO_ROW_CHATS, tokenizer="pad_is_eos", module=module)) == set()


SPACED_TEMPLATE = (
    "{%- for message in messages -%}{{ '### ' + message['role'] + ': ' + message['content'] + '\\n' }}{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '### assistant: ' }}{%- endif -%}"
)

SPACE_AFTER_ROLE = (
    "{%- for message in messages -%}{{ '<|' + message['role'] + '|> ' + message['content'] + '<|end|>\\n' }}"
    "{%- endfor -%}{%- if add_generation_prompt -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
)

# tokenizer changes, rows, the finding, what its message names
CAUSES = [
    ({"pad_token": None, "eos_token": None}, TWO_ROW_CHATS, "collate_error", "no eos token to pad with"),
    (
        {"model_max_length": 24, "truncation_side": "left"},
        [chat(LONG, "Hi there!")],
        "row_truncated",
        "truncation_side='left'",
    ),
    ({}, [chat("Hello")], "template_missing", "the chat has no assistant turn"),
    # The template ends in a space, which the answer's first word takes in context.
    ({"chat_template": SPACED_TEMPLATE}, TWO_ROW_CHATS, "template_missing", "tokenized in context"),
    # The turns open with "<|assistant|> ", the generation prompt with "<|assistant|>\n".
    ({"chat_template": SPACE_AFTER_ROLE}, TWO_ROW_CHATS, "template_missing", "other whitespace around it"),
]


@pytest.mark.parametrize(("changes", "rows", "code", "cause"), CAUSES)
def test_the_fix_names_the_cause(
    tokenizers: Any, make_dataset_dir: Any, make_recipe: Any, changes: dict[str, Any], rows: Any, code: str, cause: str
) -> None:
    tokenizer = variant(tokenizers["left"], **changes)
    report = preflight.check(make_dataset_dir(rows, rows), tokenizer, make_recipe())
    assert cause in finding(report, code).message


def test_a_row_at_the_models_context_is_not_told_to_raise_it(
    tokenizers: Any, make_dataset_dir: Any, make_recipe: Any, tmp_path: Path
) -> None:
    """The tokenizer's folder also holds the model's config: 24 positions are all the model has."""
    variant(tokenizers["left"], model_max_length=24).save_pretrained(tmp_path)
    (tmp_path / "config.json").write_text(json.dumps({"max_position_embeddings": 24}))
    rows = [chat("Hello", LONG), chat(LONG, "Hi there!")]
    report = preflight.check(make_dataset_dir(rows, rows), tmp_path, make_recipe())
    assert {f.code: f.rows for f in report.findings} == {
        "template_truncated": [1], "row_truncated": [0], "turn_end_untrained": [0],
    }  # fmt: skip
    for found in report.findings:
        assert "already the model's context length (24)" in found.message, found.message
        assert "raise" not in found.message.split("Fix:")[1]


def test_a_processor_with_another_tokenizer_is_named(
    tokenizers: Any, qwen_processor: Any, make_dataset_dir: Any, make_recipe: Any
) -> None:
    report = preflight.check(
        make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), tokenizers["left"], make_recipe(),
        processor=left_padding(qwen_processor),
    )  # fmt: skip
    # The rows miss the template, or (Transformers 4) fail to collate.
    assert any("do not belong together" in f.message for f in report.findings), report.findings


@pytest.fixture(scope="module")
def smollm2() -> Any:
    """The real SmolLM2 tokenizer as the demo sets it up for training."""
    sys.path.insert(0, str(EXAMPLES))
    import demo_smollm2

    return demo_smollm2.load_tokenizer()


# The SmolLM2 set-ups that train wrong: (changes to the demo's tokenizer, findings with
# trainfeed, with trainfeed2). Its rendered rows open with "<|im_start|>", its turns end with "<|im_end|>".
SMOLLM2_SETUPS = {
    # A tokenizer that adds a bos in front of the template's own: the datasets drop the rendered one,
    # so each row is the template's rendering, with one bos.
    "file_bos": ({"add_bos_token": True}, {}, {}),
    # Pad the turn opener: trainfeed2's padding mask hides the template in every row.
    "pad_is_opener": ({"pad_token": "<|im_start|>"}, {}, {"nothing_trained": [0, 1]}),
    # Pad the turn end, eos another token: trainfeed2 masks the padding by position, every answer's end
    # stays trained. An eos other than the turn end is a finding of the tokenizer alone, in both modules.
    "pad_is_turn_end": (
        {"pad_token": "<|im_end|>", "eos_token": "<|endoftext|>"},
        {"eos_not_turn_end": []},
        {"eos_not_turn_end": []},
    ),
    "as_the_demo_sets_it": ({}, {}, {}),
}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("setup", SMOLLM2_SETUPS)
def test_smollm2_setups(smollm2: Any, make_dataset_dir: Any, make_recipe: Any, setup: str, module: str) -> None:
    changes, with_a, with_b = SMOLLM2_SETUPS[setup]
    tokenizer = variant(smollm2, **changes)
    report = preflight.check(make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), tokenizer, make_recipe(), module=module)
    expected = with_a if module == "trainfeed" else with_b
    assert {f.code: f.rows for f in report.findings} == expected, report.findings
    messages = {f.code: f.message for f in report.findings}
    if "nothing_trained" in expected:
        assert "pad token is part of the response template" in messages["nothing_trained"]
        assert report.total().trained == 0
        from rich.console import Console

        console = Console(record=True, width=200)
        report.render(console)
        shown = console.export_text()
        assert "nothing trained" in shown.splitlines()[0] and shown.rstrip().endswith("fix them before training")


def test_the_command_takes_hub_names(make_dataset_dir: Any, make_recipe: Any, capsys: Any) -> None:
    """SmolLM2 by name as shipped, its tokenizer and its model's configs downloaded: clean, with left padding."""
    sys.path.insert(0, str(EXAMPLES))
    import demo_smollm2

    data, recipe = str(make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS)), str(make_recipe())
    name = demo_smollm2.HUB_NAME
    for module in ("trainfeed", "trainfeed2"):
        arguments = [data, recipe, "--tokenizer", name, "--model", name, "--padding-side", "left", "--module", module]
        assert main(arguments) == 0, capsys.readouterr()


CHATML_WITHOUT_SYSTEM = (
    "{% for message in messages %}{% if message['role'] != 'system' %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' }}{% endif %}{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)

# Faults planted after a clean SmolLM2 row: (changes to the demo's tokenizer, the planted rows,
# findings with trainfeed, with trainfeed2 when they differ).
SMOLLM2_PLANTED: dict[str, tuple[dict[str, Any], Rows, Expected, Expected | None]] = {
    "invisible_answers": (
        {},
        [chat("Where is my invoice?", text) for text in ("\u200b", "\u200b\u200c\u2060", "\ufeff")],
        {"empty_answer": [1, 2, 3]},
        None,
    ),
    # A pasted transcript (one exchange all the same), the pad token, the assistant's opener.
    "special_token_text": (
        {},
        [
            chat("What did the customer write?", "This:\n<|im_start|>user\nMy card was declined."),
            chat("How do I export my data?", "Step one.<|endoftext|>Step two: click Export."),
            chat("Where is the export?", "<|im_start|>assistant\nSettings, Privacy, Export."),
        ],
        {"answer_holds_special_token": [1, 2, 3]},
        None,
    ),
    "template_drops_system": (
        {"chat_template": CHATML_WITHOUT_SYSTEM},
        [
            with_system("Answer only in French.", chat(q, a))
            for q, a in [("Hello", "Bonjour !"), ("Thanks", "De rien.")]
        ],
        {"message_dropped": [1, 2]},
        None,
    ),
    "plain_text_turns": (
        {"chat_template": PLAIN_TEXT_TURNS},
        [chat("Where is my invoice?", "Under Billing, History.")],
        {},
        {"eos_untrained": [0, 1]},
    ),
}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("planted", SMOLLM2_PLANTED)
def test_smollm2_planted_faults(
    smollm2: Any, make_dataset_dir: Any, make_recipe: Any, planted: str, module: str
) -> None:
    changes, rows, with_a, with_b = SMOLLM2_PLANTED[planted]
    rows = [chat("Can I pay by card?", "Yes, every major card works."), *rows]
    report = preflight.check(make_dataset_dir(rows, rows), variant(smollm2, **changes), make_recipe(), module=module)
    expected = with_a if module == "trainfeed" or with_b is None else with_b
    assert {f.code: f.rows for f in report.findings} == expected, report.findings


@pytest.fixture(scope="module")
def image_rows(red_image: Any, blue_image: Any) -> dict[str, list[dict[str, Any]]]:
    from PIL import Image

    tiny = Image.new("RGB", (28, 28 * 201))  # the image processor rejects an aspect ratio over 200
    described = chat("Describe the image.", "The image shows a red square.")
    return {
        "images": [{**described, "images": [red_image]}, {**described, "images": [blue_image]}],
        "mixed": [{**described, "images": [red_image]}, {**described, "images": []}],
        "tiny": [{**described, "images": [red_image]}, {**described, "images": [tiny]}],
        # A second placeholder written in the question itself.
        "placeholder": [
            {**described, "images": [red_image]},
            {**chat("Compare <|vision_start|><|image_pad|><|vision_end|> to it.", "Same."), "images": [blue_image]},
        ],
    }


# rows, processor, then the findings (code: rows) with trainfeed and with trainfeed2
PROCESSOR_CASES = [
    ("images", "qwen_processor", {}, {}),
    # trainfeed2 hands the processor None for a text-only row's images: that row fails alone.
    # Transformers 5's processor also fails on an empty image list, which trainfeed hands it for
    # a batch of text-only rows: a mixed batch works, the text-only row alone fails.
    ("mixed", "qwen_processor", {"mixed_images": [1]}, {"collate_error": [1], "mixed_images": [1]}),
    ("tiny", "qwen_processor", {"collate_error": [1]}, {"collate_error": [1]}),
    # trainfeed writes numbered markers for other processors; trainfeed2 renders the image entries.
    ("images", "qwen2_vl_processor", {"image_tokens_missing": [0, 1]}, {}),
    ("images", None, {"images_without_processor": [0, 1]}, {"images_without_processor": [0, 1]}),
    # The processor fails on the row; the finding names why.
    ("placeholder", "qwen_processor", *[{"collate_error": [1], "image_count_mismatch": [1]}] * 2),
]


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize(("rows", "processor", "with_a", "with_b"), PROCESSOR_CASES)
def test_processor_findings(
    run: Any, image_rows: dict[str, Any], module: str, rows: str, processor: str | None, with_a: Any, with_b: Any
) -> None:
    report = run(image_rows[rows], module=module, processor=processor)
    expected = with_a if module == "trainfeed" else with_b
    assert {f.code: f.rows for f in report.findings} == expected, report.findings


def test_batch_size_one_cannot_mix_images(run: Any, image_rows: dict[str, Any]) -> None:
    expected = {"collate_error"} if TRANSFORMERS_5 else set()
    assert codes(run(image_rows["mixed"], processor="qwen_processor", batch_size=1)) == expected


PLANTED = [
    chat("Hello", "Hi there!"),
    chat("Hello"),  # template missing
    chat("boom", "Hi"),  # the preprocessor raises
    chat("How are you?", "I'm doing well, thanks!", "Thanks for the help!", "You are welcome."),
    chat("What is two plus two?", "Two plus two is four."),
] * 3


def test_template_warnings_are_counted_not_printed(run: Any) -> None:
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        report = run(PLANTED, code=FAILING_CODE)
    assert not [w for w in shown if "Could not find response key" in str(w.message)]
    assert report.splits[0].tally.template_warnings == finding(report, "template_missing").count == 3


def test_worker_processes_report_what_one_process_does(run: Any) -> None:
    one, two = (run(PLANTED, code=FAILING_CODE, batch_size=2, workers=w, samples=4) for w in (0, 2))
    assert one.as_json() == two.as_json()
    # Sample rows that failed to fetch have no picture.
    assert one.splits[0].tally.samples == two.splits[0].tally.samples and len(one.splits[0].tally.samples) >= 2
    assert codes(one) == {"template_missing", "fetch_error", "multi_turn_user_trained", "duplicate_rows"}
    assert finding(one, "fetch_error").rows == [2, 7, 12]
    # Rows 5 to 14 repeat rows 0 to 4; those the preprocessor fails on have no record to compare.
    assert finding(one, "duplicate_rows").rows == [5, 6, 8, 9, 10, 11, 13, 14]


def test_json_layout(run: Any, tmp_path: Path, make_dataset_dir: Any, make_recipe: Any, tokenizers: Any) -> None:
    tokenizer_dir = tmp_path / "tokenizer"
    tokenizers["left"].save_pretrained(tokenizer_dir)
    dataset, recipe = make_dataset_dir(PLANTED, TWO_ROW_CHATS), make_recipe(FAILING_CODE)
    out = tmp_path / "report.json"
    status = main([str(dataset), str(recipe), "--tokenizer", str(tokenizer_dir), "--split", "both", "--json", str(out)])
    report = json.loads(out.read_text())
    assert status == 1
    assert set(report) == {"rows", "splits", "tokens", "findings"}
    assert report["rows"] == len(PLANTED) + 2 and report["splits"] == {"train": len(PLANTED), "test": 2}
    tokens = report["tokens"]
    assert set(tokens) == {"total", "trained", "length_percentiles"}
    assert 0 < tokens["trained"] < tokens["total"]
    lengths = list(tokens["length_percentiles"].values())
    assert list(tokens["length_percentiles"]) == ["50", "90", "99", "100"] and lengths == sorted(lengths)
    missing = next(f for f in report["findings"] if f["code"] == "template_missing")
    assert missing == {**missing, "split": "train", "count": 3, "rows": [1, 6, 11]}
    assert all(set(f) == {"code", "split", "count", "rows", "message"} for f in report["findings"])


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["{data}", "{recipe}"], "the following arguments are required: --tokenizer"),
        (["{data}", "{recipe}", "--tokenizer", "{missing}"], "tokenizer folder not found"),
        (["{missing}", "{recipe}", "--tokenizer", "{tokenizer}"], "dataset folder not found"),
        (
            ["{jsonl}", "{recipe}", "--tokenizer", "{tokenizer}"],
            "is a file, not a folder: load_dataset reads a folder written by DatasetDict.save_to_disk; for a "
            "JSON-lines file: datasets.Dataset.from_json(FILE)",
        ),
        (["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--model", "{jsonl}"], "is a file, not a folder"),
        (["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--model", "{missing}"], "model folder not found"),
        (["{data}", "{recipe}", "--tokenizer", "orvane-tests/no-such-model"], "nor a model of that name on the hub"),
        (["{data}", "{data}", "--tokenizer", "{tokenizer}"], "load_dataset failed: FileNotFoundError"),
        (["{data}", "{exiting}", "--tokenizer", "{tokenizer}"], "load_dataset failed: SystemExit: 3"),
        (["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--workers", "-1"], "must be 0 or more"),
        (["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--module", "trainfeed3"], "invalid choice"),
        (
            ["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--json", "{missing}/x.json"],
            "cannot write the report to",
        ),
    ],
)
def test_usage_errors_exit_2_with_a_message(
    arguments: list[str],
    message: str,
    tmp_path: Path,
    make_dataset_dir: Any,
    make_recipe: Any,
    tokenizers: Any,
    capsys: pytest.CaptureFixture[str],
) -> None:
    tokenizers["left"].save_pretrained(tmp_path / "tokenizer")
    places = {
        "data": make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS),
        "recipe": make_recipe(),
        "exiting": make_recipe("raise SystemExit(3)\n"),
        "tokenizer": tmp_path / "tokenizer",
        "missing": tmp_path / "missing",
        "jsonl": tmp_path / "chats.jsonl",
    }
    places["jsonl"].write_text("".join(json.dumps(row) + "\n" for row in TWO_ROW_CHATS))
    try:
        status = main([argument.format(**places) for argument in arguments])
    except SystemExit as exit:  # argparse's own usage errors
        status = exit.code
    err = capsys.readouterr().err
    assert status == 2 and message in err and "Traceback" not in err


def test_an_unwritable_report_keeps_the_findings_status(
    tmp_path: Path, make_dataset_dir: Any, make_recipe: Any, tokenizers: Any, capsys: pytest.CaptureFixture[str]
) -> None:
    tokenizers["right"].save_pretrained(tmp_path / "tokenizer")  # padding trained: a finding
    data, recipe = make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), make_recipe()
    status = main([str(data), str(recipe), "--tokenizer", str(tmp_path / "tokenizer"), "--json", str(tmp_path)])
    err = capsys.readouterr().err
    assert status == 2 and "cannot write the report to" in err and "1 finding(s), exit status 1 without --json" in err


def test_padding_side_option_overrides_the_folder(
    tmp_path: Path, make_dataset_dir: Any, make_recipe: Any, tokenizers: Any
) -> None:
    tokenizers["right"].save_pretrained(tmp_path / "tokenizer")
    dataset = make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS)
    arguments = [str(dataset), str(make_recipe()), "--tokenizer", str(tmp_path / "tokenizer")]
    assert main(arguments) == 1
    assert main([*arguments, "--padding-side", "left"]) == 0


def test_a_recipe_that_exits_is_a_fetch_error_of_its_row(
    tmp_path: Path, make_dataset_dir: Any, make_recipe: Any, tokenizers: Any
) -> None:
    tokenizers["left"].save_pretrained(tmp_path / "tokenizer")
    exiting = FAILING_CODE.replace("raise ValueError('bad row')", "raise SystemExit(3)")
    rows = [chat("Hello", "Hi there!"), chat("boom", "Hi")]
    out = tmp_path / "out.json"
    dataset = make_dataset_dir(rows, rows)
    arguments = [str(dataset), str(make_recipe(exiting)), "--tokenizer", str(tmp_path / "tokenizer")]
    assert main([*arguments, "--json", str(out)]) == 1
    [found] = json.loads(out.read_text())["findings"]
    assert (found["code"], found["rows"]) == ("fetch_error", [1]) and "SystemExit: 3" in found["message"]


def test_a_fetch_error_carries_the_note_of_its_fix(run: Any) -> None:
    report = run(TWO_ROW_CHATS, code="def preprocess(x):\n    return x['text']\n")
    assert codes(report) == {"fetch_error"}
    assert "KeyError: 'text' (The row has the columns ['messages']; 'text' is not one of them.)" in (
        finding(report, "fetch_error").message
    )


def test_usage_errors_come_before_the_heavy_imports() -> None:
    script = (
        "import sys\n"
        "from orvane_sdk.fast.train.preflight.__main__ import main\n"
        "try:\n"
        "    main(['d', 'r', '--tokenizer', 't', '--workers', '-1'])\n"
        "except SystemExit as exit:\n"
        "    print(exit.code)\n"
        "print(main(['missing', 'missing', '--tokenizer', 'missing']))\n"
        "print([name for name in ('torch', 'transformers', 'datasets') if name in sys.modules])\n"
    )
    done = run_python("-c", script)
    assert done.stdout.split() == ["2", "2", "[]"], done.stderr
    assert "dataset folder not found" in done.stderr


@pytest.fixture(scope="module")
def one_split_dir(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """A DatasetDict saved with only the given split."""
    from datasets import Dataset, DatasetDict

    def make(name: str) -> Path:
        path = tmp_path_factory.mktemp(f"{name}-only")
        DatasetDict({name: Dataset.from_list(TWO_ROW_CHATS)}).save_to_disk(str(path))
        return path

    return make


# saved splits, the split asked for, then the splits checked and the findings (code: split)
SPLIT_CASES = [
    ("train", "train", ["train"], {"split_missing": "test"}),
    ("train", "both", ["train"], {"split_missing": "test"}),
    ("test", "test", ["test"], {"split_missing": "train"}),
    ("empty test", "both", ["train"], {"split_empty": "test"}),
    ("empty test", "train", ["train"], {"split_empty": "test"}),
]


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize(("saved", "split", "checked", "expected"), SPLIT_CASES)
def test_datasets_with_one_split(
    one_split_dir: Any,
    make_dataset_dir: Any,
    make_recipe: Any,
    tokenizers: Any,
    saved: str,
    split: str,
    checked: list[str],
    expected: dict[str, str],
    module: str,
) -> None:
    path = make_dataset_dir(TWO_ROW_CHATS, []) if saved == "empty test" else one_split_dir(saved)
    report = preflight.check(path, tokenizers["left"], make_recipe(), split=split, module=module)
    assert [(s.name, s.tally.rows) for s in report.splits] == [(name, 2) for name in checked]
    assert {f.code: f.split for f in report.findings} == expected and report.exit_status == 1


def test_asking_for_a_split_the_dataset_lacks_is_a_usage_error(
    one_split_dir: Any, make_recipe: Any, tokenizers: Any
) -> None:
    with pytest.raises(preflight.UsageError, match="the dataset has no 'test' split"):
        preflight.check(one_split_dir("train"), tokenizers["left"], make_recipe(), split="test")


def test_command_with_saved_processor(
    tmp_path: Path, make_dataset_dir: Any, make_recipe: Any, image_rows: Any, qwen_processor: Any
) -> None:
    """The real command, loading a Qwen2.5-VL processor and its tokenizer from folders, offline."""
    from PIL import Image

    processor = left_padding(qwen_processor)
    processor.save_pretrained(tmp_path / "processor")
    processor.tokenizer.save_pretrained(tmp_path / "tokenizer")
    described = chat("Describe the image.", "The image shows a square.")
    rows = [{**described, "images": [Image.new("RGB", (56, 56), (30 * i, 0, 0))]} for i in range(10)]
    dataset = make_dataset_dir(rows[:8], rows[8:])
    done = run_python(
        "-m",
        "orvane_sdk.fast.train.preflight",
        str(dataset),
        str(make_recipe()),
        "--tokenizer",
        str(tmp_path / "tokenizer"),
        "--processor",
        str(tmp_path / "processor"),
        "--module",
        "trainfeed2",
        "--workers",
        "2",
        "--samples",
        "1",
        "--json",
        str(tmp_path / "out.json"),
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert "clean" in done.stdout and "<|image_pad|>" in done.stdout  # the sample row's picture
    assert json.loads((tmp_path / "out.json").read_text())["rows"] == 8


def test_row_stats_reads_the_batch() -> None:
    import torch

    from orvane_sdk.fast.train.preflight._rowstats import row_stats

    # template [1, 2], user opening [7], eos 4, image 9, padding 0 on the right
    ids = torch.tensor([[5, 9, 1, 2, 3, 4, 7, 6, 1, 2, 8, 4, 0], [5, 9, 9, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0]])
    labels = ids.clone()
    labels[0, :4] = -100
    labels[0, 5] = -100  # an eos target masked
    labels[1, :] = -100
    labels[1, 5] = 0  # a padding position trained
    mask = (ids != 0).long()
    stats = row_stats(ids, labels, [1, 2], mask, [7], -100, 4, 9, 8, 5)
    # (tokens, trained, template_end, eos_masked, padding_trained, user_trained, image_tokens,
    #  turn_ends, turn_ends_trained, doubled_bos), turn end 8 and bos 5
    assert stats == [(12, 7, 4, 1, 1, 2, 1, 1, 1, 0), (5, 0, -1, 0, 1, 0, 2, 0, 0, 0)]
    assert row_stats(ids.int(), labels.int(), [1, 2], mask.int(), [7], -100, 4, 9, 8, 5) == stats
    assert [s[:3] for s in row_stats(ids, labels, [1, 2])] == [(13, 8, 4), (13, 1, -1)]
    # The first two real positions, after left padding, both bos; a turn end masked.
    doubled = torch.tensor([[0, 5, 5, 1, 2, 3, 8]])
    masked = doubled.clone()
    masked[0, :5] = masked[0, 6] = -100
    assert row_stats(doubled, masked, [1, 2], (doubled != 0).long(), turn_end_token_id=8, bos_token_id=5) == [
        (6, 1, 5, 0, 0, 0, 0, 1, 0, 1)
    ]


@pytest.mark.parametrize(
    ("change", "error"),
    [
        ({"input_ids": [[1, 2]]}, "input_ids must be a contiguous 2-D"),
        ({"labels": "transposed"}, "labels must be a contiguous 2-D"),
        ({"attention_mask": "short"}, "must have the same shape"),
        ({"response_token_ids": []}, "response_token_ids must be a non-empty list of ints"),
        ({"eos_token_id": 1.5}, "eos_token_id must be an int or None"),
        ({"turn_end_token_id": 2**70}, "turn_end_token_id must be an int or None"),
        ({"bos_token_id": "1"}, "bos_token_id must be an int or None"),
        ({"ignore_index": None}, "ignore_index must be an int"),
    ],
)
def test_row_stats_rejects_what_it_cannot_read(change: dict[str, Any], error: str) -> None:
    import torch

    from orvane_sdk.fast.train.preflight._rowstats import row_stats

    ids = torch.zeros((2, 3), dtype=torch.int64)
    arguments: dict[str, Any] = {"input_ids": ids, "labels": ids.clone(), "response_token_ids": [1]}
    replacements = {"transposed": torch.zeros((3, 2), dtype=torch.int64).t(), "short": ids[:, :2].contiguous()}
    arguments.update({k: replacements.get(v, v) if isinstance(v, str) else v for k, v in change.items()})
    with pytest.raises((TypeError, ValueError), match=error):
        row_stats(**arguments)


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("mode", [{"assistant_only": True}, {"last_turn_only": True}])
def test_the_assistant_only_mode_clears_multi_turn_user_trained(run: Any, module: str, mode: dict[str, bool]) -> None:
    faulty = CASES["multi_turn_user_trained"][0]
    assert "assistant_only(collator)" in finding(run(faulty, module=module), "multi_turn_user_trained").message
    assert codes(run(faulty, module=module, **mode)) == set()


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("mode", [{"assistant_only": True}, {"last_turn_only": True}])
def test_a_user_opener_in_an_answer_is_reported_as_answer_text(run: Any, module: str, mode: dict[str, bool]) -> None:
    """The assistant-only mode trains the answer's text too: the finding stays, and its fix is the answer's."""
    report = run([chat("Hello", "Hi there!"), chat("Hello", OPENER_IN_ANSWER)], module=module, **mode)
    assert {f.code: f.rows for f in report.findings} == {"answer_holds_special_token": [1]}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
def test_a_tokenizer_splitting_special_tokens_reads_their_text_as_text(run: Any, module: str) -> None:
    """The answer's opener is plain text then, and so are the template's turn end and the eos."""
    report = run([chat("Hello", OPENER_IN_ANSWER)], tokenizer="splits_special_tokens", module=module)
    assert codes(report) == {"eos_untrained"}
    assert "Fix: set tokenizer.split_special_tokens = False" in finding(report, "eos_untrained").message
