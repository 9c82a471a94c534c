"""The turn maskings of the collate step on hand-made chats, for both modules: which text a row
trains (messages that quote the markers, empty answers, answers in a row, truncation on either side,
padding, a processor's repeated image tokens), when a row counts as not found (masked whole, with the
collators' warning, once), and both paths (the batch's memory and the tensor operations) giving the
same labels. One character is one token, so labels read back as the text they train."""

from __future__ import annotations

import warnings
from types import SimpleNamespace
from typing import Any

import pytest
import torch

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train._compiled_calls import CALLS
from orvane_sdk.fast.train.turns import assistant_only
from tests.support.helpers import encoders_returning

MODULES = [trainfeed, trainfeed2]
PAD = 0
ROLES = {"system": "S", "user": "U", "assistant": "A"}


class CharEncoding:
    """A tokenizer encoding of one character per token."""

    def __init__(self, text: str) -> None:
        self.ids = [ord(c) for c in text]
        self.attention_mask = [1] * len(text)

    def __len__(self) -> int:
        return len(self.ids)

    def token_to_chars(self, token: int) -> tuple[int, int]:
        return (token, token + 1)

    def char_to_token(self, char: int) -> int | None:
        return char if 0 <= char < len(self.ids) else None


class CharTokenizer:
    """One token per character, its code point; a chat template of `<role>:<content>|` turns."""

    is_fast = True
    pad_token_id = PAD
    eos_token = None
    model_max_length = 10**6

    def __call__(self, text: Any, add_special_tokens: bool = True, **_: Any) -> Any:
        if isinstance(text, str):
            return {"input_ids": [ord(c) for c in text], "offset_mapping": [(i, i + 1) for i in range(len(text))]}
        return SimpleNamespace(encodings=[CharEncoding(t) for t in text])

    def encode(self, text: str, add_special_tokens: bool = True) -> list[int]:
        return [ord(c) for c in text]

    def decode(self, row: Any) -> str:
        return "".join(chr(int(value)) for value in row.tolist())

    def apply_chat_template(self, messages: list[Any], add_generation_prompt: bool = False, **_: Any) -> str:
        text = "".join(f"{ROLES[m['role']]}:{m['content']}|" for m in messages)
        return text + ("A:" if add_generation_prompt else "")


def chat(*turns: str) -> list[dict[str, str]]:
    """Messages from "U:...", "A:...", "S:..." strings."""
    roles = {short: role for role, short in ROLES.items()}
    return [{"role": roles[t[0]], "content": t[2:]} for t in turns]


def render(messages: list[Any]) -> str:
    return CharTokenizer().apply_chat_template(messages)


# messages, what trains (runs of trained text, in order; per module where they differ), options:
# last_turn_only, cut=("left" | "right", tokens kept), pad=("left" | "right", pad tokens), expand=a character
# the processor repeats three times, block=(a character, the other characters the processor writes for it).
CASES: dict[str, tuple[list[Any], Any, dict[str, Any]]] = {
    "two turns, everything else masked": (chat("U:hi", "A:yo", "U:ok", "A:no"), ["yo|", "no|"], {}),
    "a system prompt is masked": (chat("S:be kind", "U:hi", "A:yo"), ["yo|"], {}),
    "last turn only": (chat("U:hi", "A:yo", "U:ok", "A:no"), ["no|"], {"last_turn_only": True}),
    "a user message quoting the opening trains none of itself": (
        chat("U:go on: A:sure", "A:sure"),
        ["sure|"],
        {},
    ),
    "an answer quoting the turn end keeps its rest and its real turn end": (
        chat("U:q", "A:a|b", "U:r", "A:c"),
        ["a|b|", "c|"],
        {},
    ),
    "a user message quoting a whole turn boundary: only the messages tell it apart": (
        chat("U:x|A:y", "A:z"),
        {trainfeed: ["y|", "z|"], trainfeed2: ["z|"]},
        {},
    ),
    "an empty last answer: the other answers train": (chat("U:q", "A:a", "U:r", "A:"), ["a|"], {}),
    "a whitespace answer trains nothing of itself": (chat("U:q", "A:  ", "U:r", "A:b"), ["b|"], {}),
    "two answers in a row: two answers, the second opening masked": (
        chat("U:q", "A:a", "A:b"),
        ["a|", "b|"],
        {},
    ),
    "right truncation keeps the turns that survive": (
        chat("U:q", "A:ab", "U:r", "A:cd"),
        ["ab|", "c"],
        {"cut": ("right", 16)},
    ),
    "right truncation took the last turn: last_turn_only trains nothing": (
        chat("U:q", "A:ab", "U:r", "A:cd"),
        [],
        {"cut": ("right", 13), "last_turn_only": True},
    ),
    "left truncation: last_turn_only trains the last exchange that survived whole": (
        chat("U:q", "A:ab", "U:r", "A:cd"),
        ["cd|"],
        {"cut": ("left", 9), "last_turn_only": True},
    ),
    "left truncation keeps the surviving end of a cut turn": (
        chat("U:q", "A:ab", "U:r", "A:cd"),
        ["b|", "cd|"],
        {"cut": ("left", 11)},
    ),
    "left padding is never trained": (chat("U:q", "A:a"), ["a|"], {"pad": ("left", 3)}),
    "right padding after the turn stays masked": (chat("U:q", "A:a"), ["a|"], {"pad": ("right", 3)}),
    "image tokens a processor repeats": (chat("U:#q", "A:a", "U:#r", "A:b"), ["a|", "b|"], {"expand": "#"}),
    "an image token a processor writes as a block of others, the row cut on the right": (
        chat("U:#question", "A:answer one", "U:r", "A:cd"),
        ["answer one|"],
        {"block": ("#", "[img]"), "cut": ("right", 31)},
    ),
    "a row without an answer is not found": (chat("U:q", "U:r"), [], {}),
}


class NotExact(torch.Tensor):
    """Ids the memory pass does not read, so the tensor operations take over."""


def row_batch(
    prompt: str, cut: Any = None, pad: Any = None, expand: str | None = None, block: tuple[str, str] | None = None
) -> dict[str, torch.Tensor]:
    """The ids of `prompt` as a processor and the tokenizer's truncation and padding would give them."""
    if block:
        prompt = prompt.replace(*block)
    ids = [ord(c) for c in (prompt.replace(expand, expand * 3) if expand else prompt)]
    if cut:
        ids = ids[-cut[1] :] if cut[0] == "left" else ids[: cut[1]]
    mask = [1] * len(ids)
    if pad:
        padding = [PAD] * pad[1]
        ids, mask = (padding + ids, [0] * pad[1] + mask) if pad[0] == "left" else (ids + padding, mask + [0] * pad[1])
    return {"input_ids": torch.tensor([ids]), "attention_mask": torch.tensor([mask])}


def items(chats: list[list[Any]]) -> list[dict[str, Any]]:
    return [
        {"prompt": render(m), "images": None, "messages": m, "idx": i, "eval_mode": False} for i, m in enumerate(chats)
    ]


def trained_runs(labels: list[int]) -> list[str]:
    runs, current = [], ""
    for label in [*labels, -100]:
        if label != -100:
            current += chr(label)
        elif current:
            runs.append(current)
            current = ""
    return runs


def collate(module: Any, collator: Any, chats: list[list[Any]], batch: dict[str, Any]) -> tuple[Any, list[Any]]:
    ids = batch.pop("input_ids")
    with encoders_returning(module, ids, **batch), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        made = collator(items(chats))
    return made, caught


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
@pytest.mark.parametrize("path", ["memory", "tensor"])
@pytest.mark.parametrize("name", list(CASES))
def test_rows_train_their_assistant_turns(module, name, path):
    messages, trained, options = CASES[name]
    options = dict(options)
    collator = assistant_only(
        module.OrvaneDataCollator(CharTokenizer(), "A:"), last_turn_only=options.pop("last_turn_only", False)
    )
    batch = row_batch(render(messages), **options)
    if path == "tensor":
        batch["input_ids"] = batch["input_ids"].as_subclass(NotExact)
    made, caught = collate(module, collator, [messages], batch)
    want = trained[module] if isinstance(trained, dict) else trained
    assert trained_runs(made["labels"][0].tolist()) == want
    # A row without an assistant turn is masked whole and warned for once, its ids decoded.
    missing = name == "a row without an answer is not found"
    warned = [str(w.message).split(" in the following")[0] for w in caught]
    assert warned == ["Could not find response key `A:`"] * missing


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__.rsplit(".", 1)[1])
def test_int32_ids_and_a_batch_of_rows(module):
    collator = assistant_only(module.OrvaneDataCollator(CharTokenizer(), "A:"))
    collator.collator.ignore_index = -1
    chats = [chat("U:q", "A:ab"), chat("U:r", "A:c", "U:s", "A:d")]
    prompts = [render(m) for m in chats]
    width = max(map(len, prompts))
    ids = [[PAD] * (width - len(p)) + [ord(c) for c in p] for p in prompts]
    mask = [[0] * (width - len(p)) + [1] * len(p) for p in prompts]
    batch = {"input_ids": torch.tensor(ids, dtype=torch.int32), "attention_mask": torch.tensor(mask)}
    made, caught = collate(module, collator, chats, batch)
    assert caught == []
    assert made["labels"].dtype == torch.int32
    labels = made["labels"].tolist()
    assert [[chr(t) for t in row if t != -1] for row in labels] == [list("ab|"), list("c|d|")]


def test_a_slow_tokenizer_is_refused():
    tokenizer = CharTokenizer()
    tokenizer.is_fast = False  # type: ignore[misc]
    with pytest.raises(ValueError, match="fast tokenizer"):
        assistant_only(trainfeed.OrvaneDataCollator(tokenizer, "A:"))


@pytest.mark.parametrize(
    ("located", "error"),
    [
        ([(None, [])], ValueError),  # rows for a batch of two
        ([([1.5], [])] * 2, TypeError),
        ([(None, [(0, 1, 2)])] * 2, TypeError),  # a turn of three fields
        ([(None, [(0, "1", 2, True)])] * 2, TypeError),
        ([["not a tuple"]] * 2, TypeError),
    ],
)
def test_bad_located_rows_raise(monkeypatch, located, error):
    collator = assistant_only(trainfeed.OrvaneDataCollator(CharTokenizer(), "A:"))
    monkeypatch.setitem(CALLS, "turn_rows", lambda *_: located)
    batch = row_batch("U:q|A:a|")
    with pytest.raises(error), encoders_returning(trainfeed, torch.cat([batch["input_ids"]] * 2)):
        collator(items([chat("U:q", "A:a")] * 2))


def test_float_ids_raise():
    ids = torch.tensor([[1.0, 2.0, 5.0, 3.0]])
    collator = assistant_only(trainfeed.OrvaneDataCollator(CharTokenizer(), "A:"))
    with pytest.raises(TypeError), encoders_returning(trainfeed, ids), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        collator(items([chat("U:q", "A:a")]))
