"""The findings of a check: a stable code, what was found and a one-line fix,
the fix chosen by the cause where the check can tell it."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from ._records import ASSISTANT_ONLY, FIRST_TEMPLATE, LAST_TURN_ONLY
from ._tally import Examples, SplitTally


@dataclass(frozen=True)
class Finding:
    code: str
    split: str
    count: int
    rows: list[int] = field(default_factory=list)
    message: str = ""

    def as_json(self) -> dict[str, Any]:
        return {"code": self.code, "split": self.split, "count": self.count, "rows": self.rows, "message": self.message}


@dataclass(frozen=True)
class Facts:
    """What the messages quote beyond the number of rows."""

    turn_end: str = "the turn end"
    max_eval_samples: int | None = None
    context: int | None = None
    no_pad: bool = False
    foreign_processor: bool = False
    image_token: str = "its own image token"
    bos_setting_ignored: bool = False
    masking: str = FIRST_TEMPLATE


# How the note of trainfeed's processor call begins when the processor does not read the numbered image
# markers (the compiled module adds it where that is certain).
MARKERS_NOTE = "trainfeed announces each image with a numbered <|image_N|> marker"

# code -> (what was found, the fix); "{n}" is the number of rows, the other fields are Facts'.
DESCRIPTIONS: dict[str, tuple[str, str]] = {
    "template_missing": (
        "{n} row(s) without the response template: all labels -100, nothing trained",
        "make the recipe end each chat with an assistant turn rendered by this tokenizer's chat template",
    ),
    "template_truncated": (
        "{n} row(s) whose response template was cut off by truncation at model_max_length: nothing trained",
        "raise the tokenizer's model_max_length or shorten the prompts",
    ),
    "template_in_prompt": (
        "{n} row(s) with the response template's text in a user or system message: masking stops there, "
        "so the rest of the prompt is trained and the real answer's opening is not where it is sought",
        "remove or reword the template text in those messages in the recipe",
    ),
    "row_truncated": (
        "{n} row(s) longer than model_max_length: their answers are cut off",
        "raise the tokenizer's model_max_length or drop the longest rows",
    ),
    "row_beyond_context": (
        "{n} row(s) longer than the model's context length ({context}), which model_max_length lets through "
        "uncut (a tokenizer saved without a limit has none): the model is trained on positions it was not "
        "made for, or fails on them",
        "tokenizer.model_max_length = {context}",
    ),
    "nothing_trained": (
        "{n} row(s) with the response template but no trained token: they add nothing to the loss "
        "(a batch of them gives a NaN loss)",
        "make sure the answer follows the template and is not masked",
    ),
    "turn_end_untrained": (
        "{n} row(s) whose turn end ({turn_end}) is never trained: the model never learns to stop",
        "keep the token that ends the assistant's turn in the labels",
    ),
    "eos_untrained": (
        "{n} row(s) whose labels train neither the eos token nor a special token ending the turn: "
        "the model never learns to stop",
        "use a chat template that ends the assistant's turn with the eos token (this one ends it with plain "
        "text), or trainfeed, which appends the eos token to each training row",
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
        "give the tokenizer a pad token distinct from its eos token, or none (tokenizer.pad_token = None: "
        "the batches are then padded with eos and trainfeed2 masks that padding by position)",
    ),
    "padding_trained": (
        "{n} row(s) whose padding is trained on (right padding with trainfeed)",
        "set tokenizer.padding_side = 'left' (or --padding-side left), or use trainfeed2, which masks padding",
    ),
    "empty_answer": (
        "{n} row(s) with an empty or blank assistant answer (whitespace or invisible characters only): "
        "the model learns to answer nothing",
        "drop these rows or give them their answers",
    ),
    "answers_in_a_row": (
        "{n} row(s) with two assistant messages in a row: the second answers no question, and the first "
        "masking trains its opening as answer text",
        "merge the two answers into one in the recipe, or put the user's turn between them",
    ),
    "turns_misread": (
        "{n} row(s) whose messages quote a whole turn boundary of the chat template (a turn end with the next "
        "turn's opening): read from the prompt text, the assistant-only mode takes it for a real one and trains "
        "the wrong text",
        "remove the template's markers from those messages in the recipe, or use trainfeed2, whose items carry "
        "the messages the turns are read from",
    ),
    "answer_holds_turn_end": (
        "{n} row(s) whose answer holds the turn end ({turn_end}) in its text: the model learns to stop inside it",
        "remove the token's text from the answers in the recipe",
    ),
    "answer_holds_special_token": (
        "{n} row(s) whose answer holds the text of a special token of the tokenizer (such as a turn opener "
        "or the pad token): it is tokenized as the token itself, and the model learns to write it in answers",
        "remove that text from the answers in the recipe, or escape it (e.g. break it with a space)",
    ),
    "message_dropped": (
        "{n} row(s) with a message whose text is not in the rendered prompt: the chat template leaves it out "
        "(e.g. a template that ignores system messages), so the model never sees it",
        "use a chat template that renders every message of the chat (tokenizer.chat_template), or merge the "
        "messages it drops into ones it renders (e.g. the system prompt into the first user message)",
    ),
    "last_not_assistant": (
        "{n} row(s) whose last message is not the assistant's: the trailing turns are trained as if answers",
        "end every training chat with the assistant's answer; drop or move the trailing messages",
    ),
    "eval_reference_not_assistant": (
        "{n} row(s) whose reference (the last message, left out in evaluation mode) is not an assistant message",
        "end every evaluation chat with the assistant's reference answer",
    ),
    "images_without_processor": (
        "{n} row(s) with images but no processor: the images are dropped and the model is tuned blind",
        "pass the model's processor (--processor DIR), or remove the images from the rows",
    ),
    "markers_unread": (
        "{n} row(s) with images whose numbered <|image_N|> markers, which trainfeed writes for "
        "Phi-3-vision-style processors, this processor does not read (it reads {image_token}): it finds no "
        "image in the prompt and every batch with these rows fails",
        "use trainfeed2 (--module trainfeed2; orvane_sdk.fast.train.trainfeed2.load_dataset, the same arguments), "
        "whose messages carry image entries the processor's chat template places",
    ),
    "image_tokens_missing": (
        "{n} row(s) with images but no image tokens in the prompt: pixel values without placeholders",
        "use a Qwen2.5-VL processor with trainfeed, or trainfeed2, whose recipes put image entries in the messages",
    ),
    "image_count_mismatch": (
        "{n} row(s) whose prompt holds a different number of image placeholders than the row has images",
        "remove image placeholder text from the messages; the module places one placeholder per image",
    ),
    "mixed_images": (
        "{n} row(s) without images beside rows with images: batches will mix them",
        "give every row an image, split image and text-only rows into separate runs, or use batch size 1",
    ),
    "doubled_bos": (
        "{n} row(s) starting with two beginning-of-sequence tokens: the tokenizer adds one and the "
        "chat template writes one",
        "set tokenizer.add_bos_token = False (or drop the template's bos_token) before saving the tokenizer",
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
    "duplicate_rows": (
        "{n} row(s) that repeat an earlier row of the split (same messages and images)",
        "deduplicate the split; repeated rows weigh more in the loss",
    ),
    "test_in_train": (
        "{n} row(s) of the test split that also occur in the training split: evaluation measures recall",
        "remove these rows from one of the two splits",
    ),
    "eval_capped": (
        "{n} row(s) of the test split beyond max_eval_samples ({max_eval_samples}): they are never evaluated",
        "raise max_eval_samples (--max-eval-samples) or shrink the test split",
    ),
    "split_missing": (
        "the dataset has no such split: load_dataset raises KeyError for it",
        "save the dataset with both a 'train' and a 'test' split",
    ),
    "split_empty": (
        "the split is empty: nothing to check or train, and load_dataset of datasets 5 raises IndexError "
        "on a folder with an empty split",
        "give the split rows, or save it with a few rows",
    ),
    "nothing_checked": (
        "no row of the split was checked (--limit 0)",
        "use a --limit of 1 or more, or none",
    ),
}

_MASKED_AFTER_LAST_ANSWER = (
    "{n} row(s) whose last message is not the assistant's: the messages after the last answer are masked, "
    "so they take room in the row and train nothing",
    "end every training chat with the assistant's answer; drop the trailing messages or answer them",
)
_EMPTY_ANSWER_MASKED = (
    "{n} row(s) with an empty or blank assistant answer (whitespace or invisible characters only): the mode "
    "masks those answers and trains the rows' other answers; a row whose only (or, with last_turn_only, last) "
    "answer is empty trains nothing",
    "give those answers their text, or drop the exchanges they end",
)

# (code, masking mode) -> (what was found, the fix), where the assistant-only
# modes train otherwise than the collator's own masking the texts above describe.
MODE_DESCRIPTIONS: dict[tuple[str, str], tuple[str, str]] = {
    ("last_not_assistant", ASSISTANT_ONLY): _MASKED_AFTER_LAST_ANSWER,
    ("last_not_assistant", LAST_TURN_ONLY): _MASKED_AFTER_LAST_ANSWER,
    ("empty_answer", ASSISTANT_ONLY): _EMPTY_ANSWER_MASKED,
    ("empty_answer", LAST_TURN_ONLY): _EMPTY_ANSWER_MASKED,
}

FOREIGN_PROCESSOR = (
    "the tokenizer and the processor do not belong together: the processor's tokenizer has another "
    "vocabulary or chat template",
    "load the tokenizer from the processor's own folder (processor.tokenizer)",
)

# (code, cause) -> (what the cause adds after the finding, the fix that replaces the code's own)
CAUSES: dict[tuple[str, str], tuple[str, str]] = {
    ("template_missing", "no_assistant"): (
        "the chat has no assistant turn",
        "make the recipe end each chat with an assistant turn",
    ),
    ("template_missing", "tokenized_apart"): (
        "the template's text is in the prompt, but tokenized in context it gives other ids than alone",
        "make the template end on a token boundary (e.g. a newline after the role), or use a tokenizer "
        "whose template opens the assistant's turn with a special token",
    ),
    ("template_missing", "whitespace"): (
        "the prompt has the template's text with other whitespace around it than the generation prompt writes",
        "make the chat template write the assistant's opening exactly as its generation prompt does",
    ),
    ("template_missing", "foreign_processor"): FOREIGN_PROCESSOR,
    ("answers_in_a_row", "assistant_only"): (
        "the assistant-only mode trains each as an answer of its own and masks the second opening",
        "merge the two answers into one in the recipe, or put the user's turn between them",
    ),
    ("template_truncated", "at_context"): (
        "model_max_length is already the model's context length ({context})",
        "shorten the prompts (the system prompt and questions) or drop these rows",
    ),
    ("row_truncated", "left"): (
        "truncation_side='left' cut the start of the prompt (the system prompt and first question)",
        "raise the tokenizer's model_max_length, drop the longest rows, or set truncation_side='right'",
    ),
    ("row_truncated", "at_context"): (
        "model_max_length is already the model's context length ({context})",
        "shorten or drop the longest rows",
    ),
    ("row_truncated", "left_at_context"): (
        "truncation_side='left' cut the start of the prompt, and model_max_length is already the model's "
        "context length ({context})",
        "shorten or drop the longest rows",
    ),
    ("nothing_trained", "pad_in_template"): (
        "the pad token is part of the response template, so the masking of padding hides the template",
        "give the tokenizer a pad token of its own, distinct from the template's tokens",
    ),
    ("turn_end_untrained", "masked"): (
        "it is written but masked",
        "keep the token that ends the assistant's turn in the labels",
    ),
    ("turn_end_untrained", "cut_off"): (
        "truncation at model_max_length cut it off",
        "raise the tokenizer's model_max_length or drop the longest rows",
    ),
    ("turn_end_untrained", "cut_off_at_context"): (
        "truncation at model_max_length, already the model's context length ({context}), cut it off",
        "shorten or drop the longest rows",
    ),
    ("turn_end_untrained", "never_written"): (
        "the rendered row never writes it after the answer",
        "use a chat template that closes the assistant's turn with {turn_end}",
    ),
    ("eos_untrained", "split_special_tokens"): (
        "the tokenizer splits the text of special tokens (split_special_tokens=True), the eos token's too",
        "set tokenizer.split_special_tokens = False",
    ),
    ("doubled_bos", "bos_setting_ignored"): (
        "this tokenizer adds the bos token whatever add_bos_token says",
        "drop bos_token from the chat template (tokenizer.chat_template without its bos_token), so that only "
        "the tokenizer writes it",
    ),
    ("collate_error", "foreign_processor"): FOREIGN_PROCESSOR,
    ("collate_error", "no_pad"): (
        "the tokenizer has no pad token, and no eos token to pad with in its place",
        "set tokenizer.eos_token to the token generation stops at, or a pad token distinct from the turn end "
        "(e.g. tokenizer.pad_token = an unused special token)",
    ),
}


def collate_cause(error_type: str, message: str, facts: Facts) -> str:
    """The tokenizer set-up that makes a collation fail, when the error shows it."""
    if facts.foreign_processor:
        return "foreign_processor"
    if error_type == "ValueError" and facts.no_pad and "padding token" in message:
        return "no_pad"
    return ""


def message_of(code: str, cause: str, count: int, facts: Facts, detail: str = "", share: float = 0.0) -> str:
    """The finding's text: what was found, the cause and the fix."""
    what, fix = MODE_DESCRIPTIONS.get((code, facts.masking), DESCRIPTIONS[code])
    because, fix = CAUSES.get((code, cause), ("", fix))
    fields = {"n": count, "share": share, **facts.__dict__}
    text = what.format(**fields) + detail + (f"; {because.format(**fields)}" if because else "")
    return f"{text}. Fix: {fix.format(**fields)}"


def _groups_by_code(tally: SplitTally, batch_size: int, facts: Facts) -> dict[str, list[tuple[Examples, str, str]]]:
    """Each code's groups of rows, with their cause and what the message adds
    after the finding: the flagged rows, one group per cause; one group per kind
    of error, with its type and message; the text-only rows as mixed_images,
    which can only share a batch with image rows when batches hold more than one row."""
    groups: dict[str, list[tuple[Examples, str, str]]] = {}
    for (code, cause), rows in sorted(tally.findings.items()):
        if code == "doubled_bos" and facts.bos_setting_ignored:
            cause = "bos_setting_ignored"
        groups.setdefault(code, []).append((rows, cause, ""))
    for (code, error_type, error_message), rows in tally.errors.items():
        cause = collate_cause(error_type, error_message, facts) if code == "collate_error" else ""
        groups.setdefault(code, []).append((rows, cause, f": {error_type}: {error_message}"))
    if batch_size > 1 and tally.image_rows.count:
        groups["mixed_images"] = [(tally.text_rows, "", "")]
    return groups


def findings_of(split: str, tally: SplitTally, batch_size: int, facts: Facts) -> list[Finding]:
    """The split's findings, in the order of DESCRIPTIONS; errors one per kind."""
    share = tally.user_trained / tally.trained if tally.trained else 0.0
    groups = _groups_by_code(tally, batch_size, facts)
    found: list[Finding] = []
    for code in DESCRIPTIONS:
        for rows, cause, detail in groups.get(code, []):
            if rows.count:
                text = message_of(code, cause, rows.count, facts, detail, share)
                found.append(Finding(code, split, rows.count, rows.rows, text))
    return found
