"""python -m orvane_sdk.fast.train.preflight DATASET RECIPE --tokenizer DIR ...

The check runs in a child process of the command, which reports its progress and its exit status to the
command through a pipe: a recipe that ends that process (``os._exit`` in the preprocessor, in the process
itself or in a DataLoader worker) cannot pass for a clean run. Exit status: 0 clean, 1 findings, 2 usage
error, 3 the check did not finish (the process ended early, or an error no finding describes), 130
interrupted; the last two name the rows being checked.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import traceback
from collections.abc import Callable
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from ..collate.modules import MODULES

if TYPE_CHECKING:
    from ._report import Report

USAGE_ERROR = 2
UNFINISHED = 3
INTERRUPTED = 130
# Set in the child's environment: the file descriptor it reports to.
CONTROL = "ORVANE_PREFLIGHT_CONTROL"
# Batches a DataLoader worker fetches ahead (its default prefetch factor).
PREFETCHED = 2


def parser() -> argparse.ArgumentParser:
    made = argparse.ArgumentParser(
        prog="python -m orvane_sdk.fast.train.preflight",
        description="Check every row of a training set as the trainer will see it. Exit status: 0 clean, "
        "1 findings, 2 usage error, 3 the check did not finish (the recipe ended its process, or an error "
        "no finding describes), 130 interrupted.",
    )
    made.add_argument("dataset", help="dataset folder saved with DatasetDict.save_to_disk")
    made.add_argument("recipe", help="recipe folder with preprocessor/code.py and meta.json")
    made.add_argument(
        "--tokenizer", required=True, help="tokenizer folder saved with save_pretrained, or a model's hub name"
    )
    made.add_argument("--processor", help="processor folder saved with save_pretrained, or a model's hub name")
    made.add_argument(
        "--model",
        help="the model's folder or hub name: its generation_config.json and config.json (default: the tokenizer's)",
    )
    made.add_argument("--module", choices=tuple(MODULES), default="trainfeed")
    made.add_argument("--split", choices=("train", "test", "both"), default="train")
    made.add_argument("--eval-mode", action="store_true", help="load the data with eval_mode=True")
    made.add_argument("--batch-size", type=positive, default=8)
    made.add_argument("--workers", type=non_negative, default=0, help="DataLoader worker processes")
    made.add_argument("--limit", type=non_negative, help="check only the first N rows of each split")
    made.add_argument("--samples", type=non_negative, default=3, help="sample rows drawn as token pictures")
    made.add_argument("--assistant-only", action="store_true", help="train every assistant turn alone")
    made.add_argument("--last-turn-only", action="store_true", help="train the last assistant turn alone")
    made.add_argument(
        "--padding-free",
        action="store_true",
        help="collate in the layout without padding (packing.padding_free); with --model, check that it is "
        "exact for the model",
    )
    made.add_argument("--json", type=Path, help="also write the report as JSON to FILE")
    made.add_argument(
        "--padding-side", choices=("left", "right"), help="pad on this side, whatever the tokenizer folder says"
    )
    made.add_argument(
        "--max-eval-samples", type=non_negative, default=1000, help="the test split's cap, as given to load_dataset"
    )
    return made


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    return value


def positive(text: str) -> int:
    value = non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def write_json(path: Path, report: Report) -> int:
    """Writes the report; a file that cannot be written is a usage error that
    still says what the check found."""
    try:
        path.write_text(json.dumps(report.as_json(), indent=1) + "\n")
    except OSError as error:
        found = len(report.findings)
        status = f"{found} finding(s), exit status 1 without --json" if found else "clean, exit status 0 without --json"
        print(f"preflight: error: cannot write the report to {path}: {error} (the check: {status})", file=sys.stderr)
        return USAGE_ERROR
    return report.exit_status


def main(argv: list[str] | None = None) -> int:
    """Runs the command; returns its exit status (0 clean, 1 findings, 2 usage error, 3 the check did not
    finish, 130 interrupted)."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    args = parser().parse_args(arguments)
    control = os.environ.pop(CONTROL, None)
    if control is not None:
        return run(args, Reporter(int(control)))
    return supervise(arguments, args)


class Reporter:
    """The child's side of the pipe: where the check is, then its exit status."""

    def __init__(self, fd: int) -> None:
        self.file = os.fdopen(fd, "w", buffering=1, closefd=True)
        self.split, self.rows, self.done = "", 0, 0

    def send(self, *words: object) -> None:
        self.file.write(" ".join(map(str, words)) + "\n")

    def start(self, split: str, rows: int) -> None:
        self.split, self.rows, self.done = split, rows, 0
        self.send("split", split, rows)

    def advance(self, rows: int) -> None:
        self.done += rows
        self.send("done", rows)


def run(args: argparse.Namespace, reporter: Reporter) -> int:
    """The check itself, in the child process: its report printed, its exit status sent and returned."""
    try:
        status = checked(args, reporter)
    except KeyboardInterrupt:
        print(f"preflight: interrupted {where(args, reporter.split, reporter.rows, reporter.done)}", file=sys.stderr)
        status = INTERRUPTED
    except BaseException as error:  # the run cannot finish: no verdict, whatever the error
        from ._report import escaped

        # No traceback: where the error arose, in the recipe's code when it passed there, is one line.
        print(f"preflight: {escaped(origin(error, args.recipe))}", file=sys.stderr)
        print(
            f"preflight: error: the check did not finish: {escaped(describe(error))} "
            f"{where(args, reporter.split, reporter.rows, reporter.done)}",
            file=sys.stderr,
        )
        status = UNFINISHED
    sys.stdout.flush()
    reporter.send("status", status)
    return status


def origin(error: BaseException, recipe: str) -> str:
    """Where ``error`` arose: the innermost place in the recipe's code that it, or an error it arose from,
    passed (``raised in the recipe: preprocessor/code.py, line 4, in preprocess``), else its own innermost
    frame."""
    folder = os.path.realpath(recipe) + os.sep
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        frames = traceback.extract_tb(current.__traceback__)
        ours = [f for f in frames if f.filename.startswith("<preprocessor ") or f.filename.startswith(folder)]
        if ours:
            name = "preprocessor/code.py" if ours[-1].filename.startswith("<") else ours[-1].filename[len(folder) :]
            return f"raised in the recipe: {name}, line {ours[-1].lineno}, in {ours[-1].name}"
        current = current.__cause__ or current.__context__
    frames = traceback.extract_tb(error.__traceback__)
    return f"raised at {frames[-1].filename}, line {frames[-1].lineno}, in {frames[-1].name}" if frames else "raised"


def describe(error: BaseException) -> str:
    """``Type: message``, for an exception whose ``__str__`` fails too."""
    try:
        message = str(error)
    except Exception:
        message = "(its message could not be read)"
    return f"{type(error).__name__}: {message}" if message else type(error).__name__


def where(args: argparse.Namespace, split: str, rows: int, done: int) -> str:
    """The rows being checked when the run stopped, as precisely as the batches tell."""
    if not split:
        return "before the rows were checked (loading the tokenizer, the dataset or the recipe)"
    last = min(rows, done + args.batch_size * (PREFETCHED * args.workers if args.workers else 1)) - 1
    rerun = "; --batch-size 1 --workers 0 names the row" if last > done else ""
    ahead = f", the batches then in {args.workers} worker process(es)" if args.workers else ""
    return f"while checking {split} rows {done} to {last} (of {rows}{ahead}{rerun})"


def checked(args: argparse.Namespace, reporter: Reporter) -> int:
    if args.workers:
        # Tokenizing in the main process before the workers fork would make each of them warn.
        os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    from rich.console import Console
    from rich.progress import Progress

    from . import UsageError, check
    from ._report import escaped

    # Under torchrun every rank takes part and ends with the whole report; rank 0 shows and writes it.
    shown = int(os.environ.get("RANK", "0")) == 0
    console = Console(quiet=not shown)
    with Progress(console=console, transient=True, disable=not console.is_terminal) as progress:

        def track(split: str, rows: int) -> Callable[[int], None]:
            task = progress.add_task(f"checking {split}", total=rows)
            reporter.start(split, rows)

            def advance(done: int) -> None:
                reporter.advance(done)
                progress.advance(task, done)

            return advance

        try:
            report = check(
                args.dataset,
                args.tokenizer,
                args.recipe,
                processor=args.processor,
                module=args.module,
                split=args.split,
                eval_mode=args.eval_mode,
                batch_size=args.batch_size,
                workers=args.workers,
                limit=args.limit,
                samples=args.samples,
                assistant_only=args.assistant_only,
                last_turn_only=args.last_turn_only,
                padding_free=args.padding_free,
                progress=track,
                padding_side=args.padding_side,
                max_eval_samples=args.max_eval_samples,
                model=args.model,
            )
        except UsageError as error:
            print(f"preflight: error: {escaped(str(error))}", file=sys.stderr)
            return USAGE_ERROR
    report.render(console)
    if args.json is not None and shown:
        return write_json(args.json, report)
    return report.exit_status


def supervise(arguments: list[str], args: argparse.Namespace) -> int:
    """Runs the check in a child process and ends as it reports; a child that ends without reporting (a
    recipe's ``os._exit``, a signal) is a run that did not finish, named by the rows it was checking."""
    read, write = os.pipe()
    streams = [stream_target(sys.stdout), stream_target(sys.stderr)]
    command = [sys.executable, "-m", "orvane_sdk.fast.train.preflight", *arguments]
    try:
        child = subprocess.Popen(
            command,
            env={**os.environ, CONTROL: str(write)},
            pass_fds=(write,),
            stdout=streams[0][0],
            stderr=streams[1][0],
        )
    finally:
        os.close(write)
    relays = [relay(pipe, target) for (_, target), pipe in zip(streams, (child.stdout, child.stderr), strict=True)]
    state: dict[str, Any] = {"split": "", "rows": 0, "done": 0, "status": None}
    listener = threading.Thread(target=listen, args=(read, state), daemon=True)
    listener.start()
    interrupted = False
    while True:
        try:
            returncode = child.wait()
            break
        except KeyboardInterrupt:  # the child has it too, and reports it
            interrupted = True
    listener.join()
    for thread in relays:
        thread.join()
    if state["status"] is not None:
        return int(state["status"])
    if interrupted or returncode in (-signal.SIGINT, INTERRUPTED):
        print(f"preflight: interrupted {where(args, state['split'], state['rows'], state['done'])}", file=sys.stderr)
        return INTERRUPTED
    ended = f"was killed by signal {-returncode}" if returncode < 0 else f"exited with status {returncode}"
    print(
        f"preflight: error: the check did not finish: its process {ended} without a report "
        f"{where(args, state['split'], state['rows'], state['done'])}; a recipe that calls os._exit ends it so",
        file=sys.stderr,
    )
    return UNFINISHED


def stream_target(stream: IO[str]) -> tuple[Any, IO[str] | None]:
    """How the child writes to ``stream``: straight to its file when it has one, else through a pipe the
    command copies from (a stream replaced in the process, as test runners replace them)."""
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return subprocess.PIPE, stream
    stream.flush()
    return fd, None


def relay(pipe: IO[bytes] | None, target: IO[str] | None) -> threading.Thread:
    def copy() -> None:
        if pipe is None or target is None:
            return
        for line in iter(pipe.readline, b""):
            target.write(line.decode("utf-8", "replace"))
        pipe.close()

    thread = threading.Thread(target=copy, daemon=True)
    thread.start()
    return thread


def listen(fd: int, state: dict[str, Any]) -> None:
    """Reads the child's reports until it closes the pipe; a line that does not parse is left out."""
    with os.fdopen(fd, "r", errors="replace") as reports:
        for line in reports:
            words = line.split()
            try:
                if words[0] == "split" and len(words) == 3:
                    state.update(split=words[1], rows=int(words[2]), done=0)
                elif words[0] == "done" and len(words) == 2:
                    state["done"] += int(words[1])
                elif words[0] == "status" and len(words) == 2:
                    state["status"] = int(words[1])
            except (IndexError, ValueError):
                continue


if __name__ == "__main__":
    sys.exit(main())
