"""The pre-flight command's exit statuses for runs that do not finish: a recipe that ends its process (in
the check's process or a DataLoader worker), an error whose message cannot be read, an interrupt; and
text from recipes and rows printed with its control characters escaped."""

from __future__ import annotations

import copy
import re
from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train.preflight.__main__ import main
from tests.support.helpers import PREPROCESSOR_CODE, run_python

ROWS = [
    {"messages": [{"role": "user", "content": text}, {"role": "assistant", "content": "Hi there!"}]}
    for text in ("Hello", "How are you?", "Hello there", "boom", "Hi", "Hello again")
]


def on_row(action: str, imports: str = "") -> str:
    """The stock preprocessor, doing ``action`` on the row that says "boom"."""
    return imports + PREPROCESSOR_CODE.replace(
        "def preprocess(x):\n", f"def preprocess(x):\n    if x['messages'][0]['content'] == 'boom':\n        {action}\n"
    )


UNREADABLE = """
class Unreadable(Exception):
    def __str__(self):
        raise RuntimeError("no message either")
"""

# The recipe, the workers, then the exit status, what stderr says and the rows it names ("boom" is row 3;
# in batches of 2, the batch of rows 2 and 3, or with a worker the two batches it had fetched ahead).
EXIT = "import os\n"
UNFINISHED = [
    ("os_exit", on_row("os._exit(0)", EXIT), 0, 3, "exited with status 0 without a report", "rows 2 to 3"),
    # How far a worker had fetched ahead depends on the machine's load: a range holding row 3.
    ("os_exit_in_a_worker", on_row("os._exit(0)", EXIT), 1, 3, "DataLoader worker", "row 3"),
    ("os_exit_at_import", EXIT + "os._exit(0)\n" + PREPROCESSOR_CODE, 0, 3, "before the rows were checked", ""),
    ("unreadable_error", on_row("raise Unreadable()", UNREADABLE), 0, 3, "RuntimeError: no message", "rows 2 to 3"),
    ("unreadable_error_at_import", UNREADABLE + "raise Unreadable()\n" + PREPROCESSOR_CODE, 0, 3, "no message", ""),
    ("interrupt", on_row("os.kill(os.getpid(), signal.SIGINT)", EXIT + "import signal\n"), 0, 130, "", "rows 2 to 3"),
]


@pytest.fixture(scope="module")
def tokenizer_dir(text_tokenizer: Any, tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("tokenizer")
    left = copy.deepcopy(text_tokenizer)
    left.padding_side = "left"
    left.save_pretrained(path)
    return path


@pytest.mark.parametrize(
    ("code", "workers", "status", "message", "rows"),
    [case[1:] for case in UNFINISHED],
    ids=[case[0] for case in UNFINISHED],
)
def test_a_run_that_does_not_finish_has_its_own_status_and_names_the_rows(
    code: str,
    workers: int,
    status: int,
    message: str,
    rows: str,
    tokenizer_dir: Path,
    make_dataset_dir: Any,
    make_recipe: Any,
) -> None:
    arguments = [str(make_dataset_dir(ROWS, ROWS)), str(make_recipe(code)), "--tokenizer", str(tokenizer_dir)]
    done = run_python(
        "-m", "orvane_sdk.fast.train.preflight", *arguments, "--batch-size", "2", "--workers", str(workers)
    )
    assert done.returncode == status, done.stderr[-3000:]
    assert message in done.stderr and "clean" not in done.stdout and "findings" not in done.stdout
    if rows == "row 3":
        named = re.search(r"while checking train rows (\d+) to (\d+) \(of 6", done.stderr)
        assert named and int(named[1]) <= 3 <= int(named[2]), done.stderr[-3000:]
    else:
        assert f"while checking train {rows} (of 6" in done.stderr if rows else "checking train" not in done.stderr
    assert ("interrupted" in done.stderr) is (status == 130)
    assert "Traceback" not in done.stderr, done.stderr  # a recipe's failure is told by its place in the recipe
    if "Unreadable" in code:
        assert "preflight: raised in the recipe: preprocessor/code.py, line 4, in __str__\n" in done.stderr


def test_the_command_in_process_relays_the_child_s_output(
    tokenizer_dir: Path, make_dataset_dir: Any, make_recipe: Any, capsys: pytest.CaptureFixture[str]
) -> None:
    arguments = [str(make_dataset_dir(ROWS, ROWS)), str(make_recipe()), "--tokenizer", str(tokenizer_dir)]
    assert main(arguments) == 0
    assert "clean" in capsys.readouterr().out


def test_control_characters_from_recipes_and_rows_are_escaped(
    tokenizer_dir: Path, make_dataset_dir: Any, make_recipe: Any
) -> None:
    code = on_row("raise ValueError('\\x1b[2J\\x1b]0;owned\\x07 bad \\u202e row')")
    rows = [*ROWS, {"messages": [{"role": "user", "content": "\x1b[31mred"}, {"role": "assistant", "content": "ok"}]}]
    arguments = [str(make_dataset_dir(rows, rows)), str(make_recipe(code)), "--tokenizer", str(tokenizer_dir)]
    done = run_python("-m", "orvane_sdk.fast.train.preflight", *arguments, "--samples", "7")
    assert done.returncode == 1, done.stderr[-3000:]
    assert "\x1b" not in done.stdout + done.stderr and "\u202e" not in done.stdout
    assert "\\x1b[2J" in done.stdout and "\\u202e" in done.stdout  # the fetch error, escaped
    assert "\\x1b" in done.stdout.split("\\x1b[2J", 1)[1]  # and the row's own text in its picture
