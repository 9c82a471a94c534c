"""The findings of a check: a stable code, what was found and a one-line fix."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from .tally import Examples, SplitTally


@dataclass(frozen=True)
class Finding:
    code: str
    split: str
    count: int
    rows: list[int] = field(default_factory=list)
    message: str = ""

    def as_json(self) -> dict[str, Any]:
        return {"code": self.code, "split": self.split, "count": self.count, "rows": self.rows, "message": self.message}


# code -> (what was found, the fix); "{n}" is the number of rows.
DESCRIPTIONS: dict[str, tuple[str, str]] = {
    "template_missing": (
        "{n} row(s) without the response template: all labels -100, nothing trained",
        "make the recipe end each chat with an assistant turn rendered by this tokenizer's chat template",
    ),
    "template_truncated": (
        "{n} row(s) whose response template was cut off by truncation at model_max_length: nothing trained",
        "raise the tokenizer's model_max_length or shorten the prompts",
    ),
    "row_truncated": (
        "{n} row(s) longer than model_max_length: their answers are cut off",
        "raise the tokenizer's model_max_length or drop the longest rows",
    ),
    "fetch_error": (
        "{n} row(s) failed when fetched (preprocessor or chat template)",
        "fix the recipe's preprocessor for these rows, or filter them out of the dataset",
    ),
    "collate_error": (
        "{n} row(s) failed when collated",
        "fix the rows or the processor; a KeyError for 'eval_mode' or 'idx' in training means "
        "TrainingArguments(remove_unused_columns=False) is missing",
    ),
    "eos_masked_by_padding": (
        "{n} row(s) whose end-of-sequence targets are masked as padding (pad_token == eos_token): "
        "the model never learns to stop",
        "give the tokenizer a pad token distinct from its eos token",
    ),
    "padding_trained": (
        "{n} row(s) whose padding is trained on (right padding with trainfeed)",
        "set tokenizer.padding_side = 'left', or use trainfeed2, which masks padding",
    ),
    "image_tokens_missing": (
        "{n} row(s) with images but no image tokens in the prompt: pixel values without placeholders",
        "use a Qwen2.5-VL processor with trainfeed, or trainfeed2, whose recipes put image entries in the messages",
    ),
    "mixed_images": (
        "{n} row(s) without images beside rows with images: batches will mix them",
        "give every row an image, split image and text-only rows into separate runs, or use batch size 1",
    ),
    "eval_single_message": (
        "{n} row(s) with a single message in evaluation mode: the template receives [] once the answer is removed",
        "give every evaluation row a prompt and a reference answer",
    ),
    "multi_turn_user_trained": (
        "{n} multi-turn row(s) whose later user turns are trained: {share:.1%} of trained tokens are user text",
        "train with the assistant-only mode, data_collator=assistant_only(collator) from "
        "orvane_sdk.fast.train.turns, which trains every assistant turn and masks the user turns "
        "(check it with --assistant-only)",
    ),
}


def _groups_by_code(tally: SplitTally, batch_size: int) -> dict[str, list[tuple[Examples, str]]]:
    """Each code's groups of rows, with what the message adds after the finding:
    the flagged rows; one group per kind of error, with its type and message;
    the text-only rows as mixed_images, which can only share a batch with image
    rows when batches hold more than one row."""
    groups: dict[str, list[tuple[Examples, str]]] = {code: [(rows, "")] for code, rows in tally.findings.items()}
    for (code, error_type, error_message), rows in tally.errors.items():
        groups.setdefault(code, []).append((rows, f": {error_type}: {error_message}"))
    if batch_size > 1 and tally.image_rows.count:
        groups["mixed_images"] = [(tally.text_rows, "")]
    return groups


def findings_of(split: str, tally: SplitTally, batch_size: int) -> list[Finding]:
    """The split's findings, in the order of DESCRIPTIONS; errors one per kind."""
    share = tally.user_trained / tally.trained if tally.trained else 0.0
    groups = _groups_by_code(tally, batch_size)
    found: list[Finding] = []
    for code, (what, fix) in DESCRIPTIONS.items():
        for rows, detail in groups.get(code, []):
            if rows.count:
                text = f"{what.format(n=rows.count, share=share)}{detail}. Fix: {fix}"
                found.append(Finding(code, split, rows.count, rows.rows, text))
    return found
