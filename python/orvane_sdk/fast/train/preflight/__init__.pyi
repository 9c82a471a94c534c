from collections.abc import Callable
from typing import Any

from rich.console import Console

CODES: tuple[str, ...]

class UsageError(Exception): ...

class Finding:
    code: str
    split: str
    count: int
    rows: list[int]
    message: str
    def __init__(self, code: str, split: str, count: int, rows: list[int] = ..., message: str = "") -> None: ...
    def as_json(self) -> dict[str, Any]: ...

class Report:
    module: str
    eval_mode: bool
    tokenizer: Any
    splits: list[Any]
    trainer_error: str | None
    @property
    def findings(self) -> list[Finding]: ...
    @property
    def exit_status(self) -> int: ...
    def as_json(self) -> dict[str, Any]: ...
    def render(self, console: Console) -> None: ...

def check(
    dataset_path: Any,
    tokenizer: Any,
    recipe_path: Any,
    processor: Any = None,
    module: str = "trainfeed",
    split: str = "train",
    eval_mode: bool = False,
    batch_size: int = 8,
    workers: int = 0,
    limit: int | None = None,
    samples: int = 3,
    progress: Callable[[str, int], Callable[[int], None] | None] | None = None,
) -> Report: ...
