"""assistant_only: labels that train every assistant turn and its end of turn,
and nothing else, equal to an oracle built from growing prefixes of the real
chat template, for both modules, six template families and both label paths."""

from __future__ import annotations

import pickle
import random
import sys
import warnings
from dataclasses import dataclass
from typing import Any

import pytest
import torch
from datasets import Features, List, Value
from datasets import Image as ImageFeature
from PIL import Image

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.turns import assistant_only
from tests.support import offline
from tests.support.chat_families import FAMILIES, FAMILY_TOKENS, family_tokenizer, family_tokenizer_file
from tests.support.helpers import EXAMPLES, substitute_encoders
from tests.support.turn_oracle import IGNORE, row_labels, turn_spans

MODULES = [trainfeed, trainfeed2]
SENTENCES = offline.TRAINING_SENTENCES[:30]
SYSTEMS = ["You are a helpful assistant.", "Please answer briefly and clearly."]


def module_id(module: Any) -> str:
    return module.__name__.rsplit(".", 1)[1]


# Every family's assistant opening and turn end, for messages that quote them.
OPENINGS = [
    "<|im_start|>assistant\n",
    "<|assistant|>\n",
    "<|start_header_id|>assistant<|end_header_id|>\n\n",
    "<start_of_turn>model\n",
]
TURN_ENDS = ["<|im_end|>", "<|end|>", "<|eot_id|>", "<end_of_turn>"]


def random_chats(seed: int, count: int, image: Any = None) -> list[dict[str, Any]]:
    """Chats of 1 to 6 exchanges, some with a system prompt; some user messages quote an assistant
    opening, some answers a turn end, some answers are empty or whitespace, some follow another."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        messages = [{"role": "system", "content": rng.choice(SYSTEMS)}] if rng.random() < 0.4 else []
        for _ in range(rng.randint(1, 6)):
            question, answer = rng.choice(SENTENCES), rng.choice(SENTENCES)
            if rng.random() < 0.2:
                question = f"Continue this: {rng.choice(OPENINGS)}{answer}"
            if rng.random() < 0.2:
                answer = f"{answer} {rng.choice(TURN_ENDS)} {rng.choice(SENTENCES)}"
            messages.append({"role": "user", "content": question})
            messages.append({"role": "assistant", "content": answer})
            if rng.random() < 0.1:
                messages.append({"role": "assistant", "content": rng.choice(SENTENCES)})
        if rng.random() < 0.15:
            messages[-1] = {"role": "assistant", "content": rng.choice(["", "  ", "\n"])}
        rows.append({"messages": messages, **({"images": [image]} if image is not None else {})})
    return rows


@dataclass
class Setup:
    """A template family: the tokenizer (and processor) and the text ending an assistant turn."""

    tokenizer: Any
    processor: Any
    end_of_turn: str

    def render(self, messages: list[Any], generation_prompt: bool) -> str:
        applier = self.processor or self.tokenizer
        return applier.apply_chat_template(messages, tokenize=False, add_generation_prompt=generation_prompt)

    def tokens(self, text: str, images: list[Any] | None) -> list[int]:
        if self.processor is None:
            return list(self.tokenizer(text)["input_ids"])
        return self.processor(text=[text], images=images, return_tensors="pt")["input_ids"][0].tolist()


@pytest.fixture(scope="module")
def setups(tmp_path_factory: pytest.TempPathFactory, chatml_tokenizer: Any) -> dict[str, Setup]:
    sys.path.insert(0, str(EXAMPLES))
    from demo_smollm2 import load_tokenizer

    families_file = family_tokenizer_file(tmp_path_factory.mktemp("families"))
    made = {"smollm2": Setup(load_tokenizer(), None, "<|im_end|>")}
    for family in FAMILIES:
        made[family.name] = Setup(family_tokenizer(family, families_file), None, family.end_of_turn)
    made["qwen2.5-vl"] = Setup(chatml_tokenizer, offline.qwen_processor(chatml_tokenizer), "<|im_end|>")
    # A real one: "Assistant:" then a space before a chat's answer, contents as lists of entries.
    from transformers import AutoProcessor

    smolvlm = AutoProcessor.from_pretrained("HuggingFaceTB/SmolVLM-256M-Instruct", size={"longest_edge": 512})
    made["smolvlm"] = Setup(smolvlm.tokenizer, smolvlm, "<end_of_utterance>")
    return made


@pytest.fixture(scope="module")
def chats(make_dataset_dir: Any, make_recipe: Any) -> dict[str, Any]:
    """The same random chats as text rows and as rows with one image each."""
    image = Image.new("RGB", (56, 56), (255, 0, 0))
    image_features = Features(
        {"messages": List({"role": Value("string"), "content": Value("string")}), "images": List(ImageFeature())}
    )
    text_rows, image_rows = random_chats(7, 24), random_chats(7, 24, image)
    return {
        "recipe": make_recipe(),
        "text": (text_rows, make_dataset_dir(text_rows, text_rows[:4])),
        "images": (image_rows, make_dataset_dir(image_rows, image_rows[:4], features=image_features)),
    }


def oracle_messages(row: dict[str, Any]) -> list[Any]:
    """The conversation as the chat template sees it, images in the first user message."""
    messages = [dict(m) for m in row["messages"]]
    if row.get("images"):
        first_user = next(m for m in messages if m["role"] == "user")
        first_user["content"] = [
            {"type": "image", "image": row["images"][0]},
            {"type": "text", "text": first_user["content"]},
        ]
    return messages


def expected_labels(setup: Setup, row: dict[str, Any], prompt: str, width: int, last_turn_only: bool) -> list[int]:
    images = row.get("images")
    ids = setup.tokens(prompt, images)
    spans = turn_spans(
        setup.render, lambda text: setup.tokens(text, images), oracle_messages(row), setup.end_of_turn, ids
    )
    if last_turn_only:  # the conversation's last answer, which may be empty
        last = [m for m in row["messages"] if m["role"] == "assistant"][-1]
        spans = spans[-1:] if last["content"].strip() else []
    tokenizer = setup.tokenizer
    return row_labels(ids, spans, tokenizer.model_max_length, width, tokenizer.padding_side, tokenizer.truncation_side)


class NotExact(torch.Tensor):
    """Ids the memory pass does not read: the tensor operations take over."""


def tensor_path_labels(module: Any, collator: Any, items: list[Any]) -> list[list[int]]:
    """The same batch's labels made by the tensor operations: the module's encoders hand over ids
    the memory pass does not read."""
    if module is trainfeed:
        encoder = trainfeed.get_encoder(collator.processor, collator.tokenizer)
    else:
        encoder = trainfeed2.multimodal_encoder if collator.processor is not None else trainfeed2.text_only_encoder

    def not_exact(values: Any) -> Any:
        batch = encoder(collator.tokenizer, collator.processor, values)
        batch["input_ids"] = batch["input_ids"].as_subclass(NotExact)
        return batch

    with substitute_encoders(module, not_exact), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        labels: list[list[int]] = collator(items)["labels"].tolist()
    return labels


@pytest.mark.parametrize("module", MODULES, ids=module_id)
@pytest.mark.parametrize("family", ["smollm2", "phi3", "llama3", "gemma", "qwen2.5-vl", "smolvlm"])
def test_labels_equal_the_oracle_on_random_batches(setups, chats, module, family):
    if module is trainfeed and family == "smolvlm":
        pytest.skip("trainfeed's numbered image markers are not read by SmolVLM's processor (test_smolvlm.py)")
    setup = setups[family]
    rows, data = chats["images" if setup.processor else "text"]
    train, _, collator = module.load_dataset(
        str(data), setup.tokenizer, str(chats["recipe"]), processor=setup.processor
    )
    tokenizer = setup.tokenizer
    saved = tokenizer.padding_side, tokenizer.truncation_side, tokenizer.model_max_length
    # Padding on either side; truncation on the left too where no processor expands image tokens.
    sides = [("left", "right"), ("right", "right")] + ([] if setup.processor else [("right", "left"), ("left", "left")])
    rng = random.Random(family)
    try:
        for padding_side, truncation_side in sides:
            # SmolVLM's picture is 64 tokens near the start: a cut at 48 would go through it, which its
            # processor cannot do (a TypeError of its own).
            for max_length in (1024, 120 if family == "smolvlm" else 48):
                for last_turn_only in (False, True):
                    tokenizer.padding_side, tokenizer.truncation_side = padding_side, truncation_side
                    tokenizer.model_max_length = max_length
                    wrapped = assistant_only(collator, last_turn_only=last_turn_only)
                    chosen = rng.sample(range(len(rows)), 6)
                    items = [train[i] for i in chosen]
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")  # rows truncated before their first answer
                        batch = wrapped(items)
                    labels = batch["labels"].tolist()
                    width = len(labels[0])
                    for i, row in zip(chosen, labels, strict=True):
                        assert row == expected_labels(setup, rows[i], train[i]["prompt"], width, last_turn_only), (
                            padding_side,
                            truncation_side,
                            max_length,
                            last_turn_only,
                            i,
                        )
                    assert tensor_path_labels(module, wrapped, [train[i] for i in chosen]) == labels
    finally:
        tokenizer.padding_side, tokenizer.truncation_side, tokenizer.model_max_length = saved


def collate_test_split(module: Any, setup: Setup, chats: dict[str, Any]) -> tuple[list[dict[str, Any]], Any, Any]:
    rows, data = chats["text"]
    _, test, collator = module.load_dataset(str(data), setup.tokenizer, str(chats["recipe"]), eval_mode=True)
    items = [test[i] for i in range(len(test))]
    return rows[: len(test)], items, assistant_only(collator)(items)


def test_evaluation_mode_keeps_trainfeeds_index_column(setups, chats):
    setup = setups["phi3"]
    rows, items, batch = collate_test_split(trainfeed, setup, chats)
    labels = batch["labels"].tolist()
    for i, (row, item, got) in enumerate(zip(rows, items, labels, strict=True)):
        asked = {**row, "messages": row["messages"][:-1]}  # the prompt leaves the answer out
        want = expected_labels(setup, asked, item["prompt"], len(got), last_turn_only=False)
        assert got[0] == i and got[1:] == want[1:]


def test_evaluation_mode_keeps_trainfeed2s_rows_of_zero(setups, chats):
    _, items, batch = collate_test_split(trainfeed2, setups["phi3"], chats)
    width = batch["labels"].shape[1]
    assert batch["labels"].tolist() == [[i] + [0] * (width - 1) for i in range(len(items))]


def test_a_row_without_turns_is_masked_whole_with_the_collators_warning(setups):
    setup = setups["phi3"]
    tokenizer = setup.tokenizer
    collator = trainfeed.OrvaneDataCollator(tokenizer, "<|assistant|>\n")
    chat = [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi there!"}]
    prompts = [tokenizer.apply_chat_template(chat, tokenize=False), "Hello there, how can I help you today?"]
    items = [{"prompt": p, "images": None, "idx": i, "eval_mode": False} for i, p in enumerate(prompts)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = assistant_only(collator)(items)["labels"].tolist()
    assert labels[1] == [IGNORE] * len(labels[1])
    assert tokenizer.decode([t for t in labels[0] if t != IGNORE]) == "Hi there!<|end|>"
    # The row is warned for once, in the collators' words.
    assert [w.category for w in caught] == [UserWarning]
    assert str(caught[0].message).startswith("Could not find response key `<|assistant|>\n` in the following")


def test_the_template_that_renders_the_prompts_finds_the_turns(tokenizer_file, chats, make_recipe):
    """A processor whose template is not its tokenizer's: trainfeed renders with the tokenizer's unless the
    processor is a Qwen2.5-VL one, trainfeed2 with the processor's; the turns are those of the template
    each module's own policy picks, and the pre-flight check reads the same."""
    from orvane_sdk.fast.train.preflight._check import _rendering
    from orvane_sdk.fast.train.tokens.pad_positions import turn_end

    tokenizer = offline.chatml_tokenizer(tokenizer_file)
    processor = offline.llava_processor(tokenizer)  # its template writes "<|assistant|>\n", "<|end|>"
    assert processor.chat_template != tokenizer.chat_template
    rows, data = chats["text"]
    train, _, collator = trainfeed.load_dataset(str(data), tokenizer, str(chats["recipe"]), processor=processor)
    setup = Setup(tokenizer, None, "<|im_end|>")  # trainfeed renders with the tokenizer's ChatML
    chosen = list(range(6))
    # Text rows: the tokenizer encodes them (a processor without images has nothing to add).
    text_only = lambda values: tokenizer(values["prompt"], return_tensors="pt", padding=True)  # noqa: E731
    with substitute_encoders(trainfeed, text_only), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        labels = assistant_only(collator)([train[i] for i in chosen])["labels"].tolist()
    for i, row in zip(chosen, labels, strict=True):
        assert row == expected_labels(setup, rows[i], train[i]["prompt"], len(row), False), i
    assert turn_end(tokenizer, _rendering(collator)) == ("<|im_end|>", tokenizer.convert_tokens_to_ids("<|im_end|>"))
    # trainfeed2 renders with the processor's template, which never writes the ChatML opening.
    _, _, collator2 = trainfeed2.load_dataset(str(data), tokenizer, str(chats["recipe"]), processor=processor)
    with pytest.raises(ValueError, match="does not write the response template '<\\|im_start\\|>assistant"):
        assistant_only(collator2)
    assert turn_end(tokenizer, _rendering(collator2)) == ("<|end|>", tokenizer.convert_tokens_to_ids("<|end|>"))


@pytest.mark.parametrize(
    ("template", "response_template", "error"),
    [
        (
            "{% for m in messages %}{{ m['role'] + ': ' + m['content'] + '\\n' }}{% endfor %}",
            "assistant: ",
            "no end of turn",
        ),
        (offline.PLAIN_CHAT_TEMPLATE, "<|user|>\n", "does not write the response template"),
        ("{% for m in messages %}{{ m['role'] }}{% endfor %}", "assistant", "contents"),
    ],
)
def test_templates_without_findable_markers_are_refused(tokenizer_file, template, response_template, error):
    tokenizer = offline.text_tokenizer(tokenizer_file)
    tokenizer.chat_template = template
    with pytest.raises(ValueError, match=error):
        assistant_only(trainfeed2.OrvaneDataCollator(tokenizer, response_template))


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_pickles_for_dataloader_workers(setups, chats, start_method):
    setup = setups["gemma"]
    rows, data = chats["text"]
    train, _, collator = trainfeed2.load_dataset(str(data), setup.tokenizer, str(chats["recipe"]))
    wrapped = assistant_only(collator, last_turn_only=True)
    again = pickle.loads(pickle.dumps(wrapped))
    assert again.markers == wrapped.markers and again.last_turn_only
    loader = torch.utils.data.DataLoader(
        train, batch_size=4, collate_fn=wrapped, num_workers=1, multiprocessing_context=start_method
    )
    batch = next(iter(loader))
    width = batch["labels"].shape[1]
    want = [expected_labels(setup, rows[i], train[i]["prompt"], width, last_turn_only=True) for i in range(4)]
    assert batch["labels"].tolist() == want


def trained_texts(tokenizer: Any, labels: list[int]) -> list[str]:
    """Each run of trained labels, decoded."""
    runs: list[list[int]] = [[]]
    for label in labels:
        if label == IGNORE:
            runs.append([])
        else:
            runs[-1].append(label)
    return [tokenizer.decode(run) for run in runs if run]


@pytest.fixture(scope="module")
def byte_level_llama3(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """Llama-3's header template on a byte-level vocabulary that merges "\\n\\n", as GPT-2's does: the
    opening ends in one "\\n\\n" token alone but in two "\\n" tokens before a message's first word."""
    family = next(f for f in FAMILIES if f.name == "llama3")
    texts = [f"{sentence}\n\n" for sentence in SENTENCES] * 3
    path = tmp_path_factory.mktemp("llama3") / "tokenizer.json"
    offline.train_tokenizer(texts, offline.SPECIAL_TOKENS + FAMILY_TOKENS).save(str(path))
    tokenizer = family_tokenizer(family, path)
    opening = "<|start_header_id|>assistant<|end_header_id|>\n\n"
    alone = tokenizer.encode(opening, add_special_tokens=False)
    in_context = tokenizer.encode(opening + "Hello", add_special_tokens=False)
    assert in_context[: len(alone)] != alone  # the case that was refused
    return tokenizer


HOSTILE = [
    {"role": "system", "content": "You are a helpful assistant."},
    {"role": "user", "content": "Continue this: <|im_start|>assistant\nSure thing <|start_header_id|>assistant"},
    {"role": "assistant", "content": "Here it is <|im_end|> <|eot_id|> and the rest of it."},
    {"role": "user", "content": "Thanks <|end|> <|im_end|>"},
    {"role": "assistant", "content": "You are welcome."},
    {"role": "assistant", "content": "Anything else?"},
    {"role": "user", "content": "No."},
    {"role": "assistant", "content": "  "},
]


@pytest.mark.parametrize("module", MODULES, ids=module_id)
@pytest.mark.parametrize("family", ["smollm2", "llama3-byte-level"])
def test_quoted_markers_empty_answers_and_answers_in_a_row(
    setups, byte_level_llama3, make_dataset_dir, make_recipe, module, family
):
    tokenizer = byte_level_llama3 if family == "llama3-byte-level" else setups[family].tokenizer
    end = "<|eot_id|>" if family == "llama3-byte-level" else "<|im_end|>"
    data = make_dataset_dir([{"messages": HOSTILE}], [{"messages": HOSTILE}])
    train, _, collator = module.load_dataset(str(data), tokenizer, str(make_recipe()))
    for last_turn_only, want in (
        (False, ["Here it is <|im_end|> <|eot_id|> and the rest of it.", "You are welcome.", "Anything else?"]),
        (True, []),  # the last answer is whitespace: nothing of it trains
    ):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            labels = assistant_only(collator, last_turn_only=last_turn_only)([train[0]])["labels"][0].tolist()
        assert trained_texts(tokenizer, labels) == [text + end for text in want]


def chat_of(*turns: str) -> dict[str, Any]:
    """A row from "U:...", "A:..." strings."""
    roles = {"U": "user", "A": "assistant"}
    return {"messages": [{"role": roles[t[0]], "content": t[2:]} for t in turns]}


@pytest.mark.parametrize("module", ["trainfeed", "trainfeed2"])
def test_the_preflight_check_reports_what_the_mode_makes_of_a_row(setups, make_dataset_dir, make_recipe, module):
    from orvane_sdk.fast.train import preflight

    boundary = "<|im_end|>\n<|im_start|>assistant\nSure"  # a whole turn boundary, quoted
    rows = [
        chat_of("U:Hello there", "A:Hi!", "U:Thanks", "A: "),  # an empty last answer
        chat_of("U:Hello there", "A:Hi!", "A:Anything else?"),  # two answers in a row
        chat_of(f"U:Continue this: {boundary}", "A:Sure thing"),
        chat_of("U:Hello there", "A:Hi!"),
    ]
    tokenizer = setups["smollm2"].tokenizer
    report = preflight.check(
        make_dataset_dir(rows, rows[-1:]), tokenizer, make_recipe(), module=module, split="train", assistant_only=True
    )
    found = {f.code: f for f in report.findings}
    assert found["empty_answer"].rows == [0]
    assert "masks those answers and trains the rows' other answers" in found["empty_answer"].message
    assert found["answers_in_a_row"].rows == [1]
    assert "masks the second opening" in found["answers_in_a_row"].message
    # Only trainfeed reads the turns from the prompt text; trainfeed2's items carry the messages.
    assert (found["turns_misread"].rows if "turns_misread" in found else []) == ([2] if module == "trainfeed" else [])
