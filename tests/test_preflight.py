"""The pre-flight check: each finding caught on a small planted fault and absent
without it, the command's exit statuses and JSON, and worker runs agreeing."""

from __future__ import annotations

import copy
import json
import warnings
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import preflight
from orvane_sdk.fast.train.preflight.__main__ import main
from tests.support import offline
from tests.support.helpers import PREPROCESSOR_CODE, TWO_ROW_CHATS, run_python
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
        "pad_is_eos": variant(text_tokenizer, pad_token=text_tokenizer.eos_token),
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


# code: (faulty rows, their options, the rows the finding names, clean rows, their options)
CASES: dict[str, tuple[list[dict[str, Any]], dict[str, Any], list[int], list[dict[str, Any]], dict[str, Any]]] = {
    "template_missing": ([chat("Hello", "Hi there!"), chat("Hello")], {}, [1], TWO_ROW_CHATS, {}),
    "template_truncated": (
        [chat("Hello", "Hi there!"), chat(LONG, "Hi there!")], {"tokenizer": "short"}, [1],
        TWO_ROW_CHATS, {"tokenizer": "short"},
    ),
    "row_truncated": (
        [chat("Hello", "Hi there!"), chat("Hello", LONG)], {"tokenizer": "short"}, [1],
        [chat("Hello", "Hi there!"), chat("Hello", LONG)], {},
    ),
    "fetch_error": (
        [chat("Hello", "Hi there!"), chat("boom", "Hi")], {"code": FAILING_CODE}, [1],
        TWO_ROW_CHATS, {"code": FAILING_CODE},
    ),
    # The shorter row carries the padding.
    "padding_trained": (TWO_ROW_CHATS, {"tokenizer": "right"}, [0], TWO_ROW_CHATS, {"tokenizer": "left"}),
    "eval_single_message": (
        [chat("Hello", "Hi there!"), chat("Hello")], {"eval_mode": True}, [1], TWO_ROW_CHATS, {"eval_mode": True},
    ),
    "multi_turn_user_trained": (
        [chat("Hello", "Hi there!"), chat("Hello", "Hi there!", "How are you?", "I'm doing well, thanks!")], {}, [1],
        TWO_ROW_CHATS, {},
    ),
}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize("code", CASES)
def test_each_finding_on_its_planted_fault_and_only_there(run: Any, code: str, module: str) -> None:
    faulty, options, rows, clean, clean_options = CASES[code]
    report = run(faulty, module=module, **options)
    if code == "padding_trained" and module == "trainfeed2":
        # trainfeed2 masks padding wherever it is: right padding trains none.
        assert codes(report) == set()
        return
    assert codes(report) == {code}
    found = finding(report, code)
    assert (found.rows, found.count, found.split) == (rows, len(rows), "train")
    assert "Fix:" in found.message
    assert codes(run(clean, module=module, **clean_options)) == set()


def test_eos_masked_when_trainfeed2_pads_with_eos(run: Any) -> None:
    report = run(TWO_ROW_CHATS, tokenizer="pad_is_eos", module="trainfeed2")
    assert codes(report) == {"eos_masked_by_padding"}
    assert finding(report, "eos_masked_by_padding").rows == [0, 1]
    # trainfeed leaves padding ids in the labels, so its eos targets stay.
    assert "eos_masked_by_padding" not in codes(run(TWO_ROW_CHATS, tokenizer="pad_is_eos", module="trainfeed"))


@pytest.fixture(scope="module")
def image_rows(red_image: Any, blue_image: Any) -> dict[str, list[dict[str, Any]]]:
    from PIL import Image

    tiny = Image.new("RGB", (28, 28 * 201))  # the image processor rejects an aspect ratio over 200
    described = chat("Describe the image.", "The image shows a red square.")
    return {
        "images": [{**described, "images": [red_image]}, {**described, "images": [blue_image]}],
        "mixed": [{**described, "images": [red_image]}, {**described, "images": []}],
        "tiny": [{**described, "images": [red_image]}, {**described, "images": [tiny]}],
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
]


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
@pytest.mark.parametrize(("rows", "processor", "with_a", "with_b"), PROCESSOR_CASES)
def test_processor_findings(
    run: Any, image_rows: dict[str, Any], module: str, rows: str, processor: str, with_a: Any, with_b: Any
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
    assert codes(one) == {"template_missing", "fetch_error", "multi_turn_user_trained"}
    assert finding(one, "fetch_error").rows == [2, 7, 12]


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
        (["{data}", "{data}", "--tokenizer", "{tokenizer}"], "load_dataset failed: FileNotFoundError"),
        (["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--workers", "-1"], "must be 0 or more"),
        (["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--module", "trainfeed3"], "invalid choice"),
        (["{data}", "{recipe}", "--tokenizer", "{tokenizer}", "--json", "{missing}/x.json"], "cannot write"),
    ],
)
def test_usage_errors_exit_2_with_a_message(
    arguments: list[str], message: str, tmp_path: Path, make_dataset_dir: Any, make_recipe: Any,
    tokenizers: Any, capsys: pytest.CaptureFixture[str],
) -> None:
    tokenizers["left"].save_pretrained(tmp_path / "tokenizer")
    places = {
        "data": make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), "recipe": make_recipe(),
        "tokenizer": tmp_path / "tokenizer", "missing": tmp_path / "missing",
    }
    try:
        status = main([argument.format(**places) for argument in arguments])
    except SystemExit as exit:  # argparse's own usage errors
        status = exit.code
    err = capsys.readouterr().err
    assert status == 2 and message in err and "Traceback" not in err


def test_command_with_saved_processor(tmp_path: Path, make_dataset_dir: Any, make_recipe: Any, image_rows: Any,
                                      qwen_processor: Any) -> None:
    """The real command, loading a Qwen2.5-VL processor and its tokenizer from folders, offline."""
    processor = left_padding(qwen_processor)
    processor.save_pretrained(tmp_path / "processor")
    processor.tokenizer.save_pretrained(tmp_path / "tokenizer")
    dataset = make_dataset_dir(image_rows["images"] * 4, image_rows["images"])
    done = run_python(
        "-m", "orvane_sdk.fast.train.preflight", str(dataset), str(make_recipe()),
        "--tokenizer", str(tmp_path / "tokenizer"), "--processor", str(tmp_path / "processor"),
        "--module", "trainfeed2", "--workers", "2", "--samples", "1", "--json", str(tmp_path / "out.json"),
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert "clean" in done.stdout and "<|image_pad|>" in done.stdout  # the sample row's picture
    assert json.loads((tmp_path / "out.json").read_text())["rows"] == 8


def test_row_stats_reads_the_batch() -> None:
    import torch

    from orvane_sdk.fast.train.preflight.rowstats import row_stats

    # template [1, 2], user opening [7], eos 4, image 9, padding 0 on the right
    ids = torch.tensor([[5, 9, 1, 2, 3, 4, 7, 6, 1, 2, 8, 4, 0], [5, 9, 9, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0]])
    labels = ids.clone()
    labels[0, :4] = -100
    labels[0, 5] = -100  # an eos target masked
    labels[1, :] = -100
    labels[1, 5] = 0  # a padding position trained
    mask = (ids != 0).long()
    stats = row_stats(ids, labels, [1, 2], mask, [7], -100, 4, 9)
    # (tokens, trained, template_end, eos_masked, padding_trained, user_trained, image_tokens)
    assert stats == [(12, 7, 4, 1, 1, 2, 1), (5, 0, -1, 0, 1, 0, 2)]
    assert row_stats(ids.int(), labels.int(), [1, 2], mask.int(), [7], -100, 4, 9) == stats
    assert [s[:3] for s in row_stats(ids, labels, [1, 2])] == [(13, 8, 4), (13, 1, -1)]


@pytest.mark.parametrize(
    ("change", "error"),
    [
        ({"input_ids": [[1, 2]]}, "input_ids must be a contiguous 2-D"),
        ({"labels": "transposed"}, "labels must be a contiguous 2-D"),
        ({"attention_mask": "short"}, "must have the same shape"),
        ({"response_token_ids": []}, "response_token_ids must be a non-empty list of ints"),
        ({"eos_token_id": 1.5}, "eos_token_id must be an int or None"),
        ({"ignore_index": None}, "ignore_index must be an int"),
    ],
)
def test_row_stats_rejects_what_it_cannot_read(change: dict[str, Any], error: str) -> None:
    import torch

    from orvane_sdk.fast.train.preflight.rowstats import row_stats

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
