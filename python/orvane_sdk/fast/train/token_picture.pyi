from typing import Any

from rich.panel import Panel
from rich.text import Text

IGNORE_INDEX: int
TRAINED: tuple[str, str]
MASKED: tuple[str, str]
PAD: str
SPECIAL: str

def token_line(input_ids: list[int], labels: list[int], tokenizer: Any) -> Text: ...
def trained_text(line: Text) -> str: ...
def batch_picture(batch: Any, tokenizer: Any, rows: int = 4) -> Panel: ...
