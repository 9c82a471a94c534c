"""The collators' base class where the installed TRL has no completion-only collator.

TRL 0.20 removed `DataCollatorForCompletionOnlyLM`. The collators rely on little of it:
an initialiser that takes `tokenizer` and `response_template` as keywords and sets
`response_template` and `ignore_index`, and the data-collator call that hands a list of
items to `torch_call`. This class keeps that contract; the collators bring their own
`torch_call`.
"""

from __future__ import annotations

from typing import Any

from transformers.data.data_collator import DataCollatorMixin


class CompletionOnlyCollator(DataCollatorMixin):
    """Base of a collator that masks every label up to the assistant's answer.

    `collator(items)` returns `collator.torch_call(items)` (for `return_tensors="pt"`,
    the default), as a `DataLoader` or `Trainer` calls it.
    """

    def __init__(
        self,
        response_template: str | list[int],
        instruction_template: str | list[int] | None = None,
        *,
        tokenizer: Any,
        ignore_index: int = -100,
        return_tensors: str = "pt",
    ) -> None:
        self.tokenizer = tokenizer
        self.response_template = response_template
        self.instruction_template = instruction_template
        self.ignore_index = ignore_index
        self.return_tensors = return_tensors

    def torch_call(self, examples: list[Any]) -> Any:
        raise NotImplementedError(f"{type(self).__name__} must define torch_call")
