"""Tokenizers as their makers ship them collate right in both modules: a chat template that writes the
bos token the tokenizer also adds gives one bos, the template's rendering; a tokenizer saved without a
context length (the "no limit" model_max_length) collates a long row uncut on every road."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import trainfeed, trainfeed2
from orvane_sdk.fast.train.collate.wrapper import set_options
from tests.support import offline
from tests.support.helpers import TWO_ROW_CHATS
from tests.support.model_folders import FOLDERS

NO_LIMIT = int(1e30)  # what transformers sets for a tokenizer saved without a limit
MODULES = {"trainfeed": trainfeed, "trainfeed2": trainfeed2}


def family_tokenizer(tmp_path_factory: pytest.TempPathFactory, family: str) -> Any:
    from transformers import AutoTokenizer

    folder = FOLDERS[family](tmp_path_factory.mktemp(family))
    tokenizer = AutoTokenizer.from_pretrained(str(folder))
    tokenizer.padding_side = "left"
    if tokenizer.pad_token is None:  # Llama-3 and SmolLM2 (as transformers 4 reads it) ship none
        tokenizer.pad_token = "<|reserved_special_token_0|>" if family == "llama-3" else "<|endoftext|>"
    return tokenizer


def prefix_space_tokenizer(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """A tokenizer that adds its bos and writes a "▁" in front of the first word of a text only (a
    Metaspace pre-tokenizer that prepends to the first piece), with a template that writes the bos
    before plain text: without the rendered bos the text would tokenize otherwise."""
    from tokenizers import pre_tokenizers

    tokenizer = family_tokenizer(tmp_path_factory, "gemma-3")
    tokenizer.backend_tokenizer.pre_tokenizer = pre_tokenizers.Sequence(
        [pre_tokenizers.Metaspace(prepend_scheme="first"), pre_tokenizers.ByteLevel(add_prefix_space=False)]
    )
    tokenizer.chat_template = "{{ bos_token }}Chat:\n" + offline.PLAIN_CHAT_TEMPLATE.replace("<|end|>", "<end_of_turn>")
    return tokenizer


def adds_nothing(tokenizer: Any) -> Any:
    """The tokenizer once its post-processor adds no special token: probed at each call, it keeps the
    template's bos."""
    from tokenizers import processors

    tokenizer.backend_tokenizer.post_processor = processors.Sequence([])
    return tokenizer


# case -> (the tokenizer, what the ids are: the template's rendering tokenized without special tokens,
# or the specified call's ids on the rendered text, unchanged)
CASES = {
    # The templates write the bos the tokenizer adds: the rendered one goes.
    "gemma-3": (lambda f: family_tokenizer(f, "gemma-3"), "rendering"),
    "llama-3": (lambda f: family_tokenizer(f, "llama-3"), "rendering"),
    # Transformers 4 reads <|im_start|> as its bos, added in front of every text, and the template opens
    # each turn with it; transformers 5 adds none.
    "smollm2": (lambda f: family_tokenizer(f, "smollm2"), "rendering"),
    # No bos in the template, one added by the tokenizer: unchanged.
    "phi-3.5-vision": (lambda f: family_tokenizer(f, "phi-3.5-vision"), "call"),
    "gemma-3, adds no bos": (lambda f: adds_nothing(family_tokenizer(f, "gemma-3")), "rendering"),
    # Dropping the bos would change the first word's ids: unchanged, still two (the check reports them).
    "prefix space": (prefix_space_tokenizer, "call"),
}


@pytest.fixture(scope="module")
def chats(make_dataset_dir: Any, make_recipe: Any) -> tuple[Path, Path]:
    return make_dataset_dir(TWO_ROW_CHATS, TWO_ROW_CHATS), make_recipe()


def rendered(module: Any, tokenizer: Any, messages: list[dict[str, str]], evaluation: bool) -> str:
    """The prompt as the module renders it, before anything is dropped."""
    text = tokenizer.apply_chat_template(
        messages[:-1] if evaluation else messages, tokenize=False, add_generation_prompt=evaluation
    )
    if module is trainfeed and not evaluation and not text.strip().endswith(tokenizer.eos_token):
        text += tokenizer.eos_token
    return str(text)


@pytest.mark.parametrize("module", list(MODULES))
@pytest.mark.parametrize("case", list(CASES))
def test_the_ids_are_the_templates_rendering_with_one_bos(
    tmp_path_factory: pytest.TempPathFactory, chats: Any, case: str, module: str
) -> None:
    make, kind = CASES[case]
    tokenizer, feed = make(tmp_path_factory), MODULES[module]

    def expected(text: str) -> list[int]:
        return list(tokenizer(text, add_special_tokens=kind == "call")["input_ids"])

    data, recipe = chats
    for evaluation in (False, True):
        train, _, collator = feed.load_dataset(str(data), tokenizer, str(recipe), eval_mode=evaluation)
        for row, chat in enumerate(TWO_ROW_CHATS):
            text = rendered(feed, tokenizer, chat["messages"], evaluation)
            ids = collator([train[row]])["input_ids"][0].tolist()
            assert ids == expected(text), (evaluation, tokenizer.convert_ids_to_tokens(ids))
            if kind == "rendering":
                assert ids[:2] != [tokenizer.bos_token_id] * 2
    # The evaluation samples count the tokens the same way.
    train, _, _ = feed.load_dataset(str(data), tokenizer, str(recipe), eval_mode=True)
    text = sample_text(feed, tokenizer, rendered(feed, tokenizer, TWO_ROW_CHATS[0]["messages"], True))
    assert train.get_sample_by_index(0)[1] == len(expected(text))


def sample_text(module: Any, tokenizer: Any, prompt: str) -> str:
    """What get_sample_by_index encodes of an evaluation prompt: trainfeed2 ends it with the eos token."""
    if module is trainfeed2 and not prompt.strip().endswith(tokenizer.eos_token):
        return prompt + tokenizer.eos_token
    return prompt


LONG_ANSWER = "Once upon a time there was a small robot. " * 40


def roads() -> dict[str, Any]:
    """How a training script hands the collator over: the collate step's token sources and wrappers."""
    from orvane_sdk.fast.train.packing import padding_free
    from orvane_sdk.fast.train.token_cache import share_tokens
    from orvane_sdk.fast.train.turns import assistant_only
    from orvane_sdk.fast.train.workers import WorkerCollator

    def stock_call(collator: Any) -> Any:
        set_options(collator, tokens="call")
        return collator

    def shared(collator: Any) -> Any:
        share_tokens(collator)
        return collator

    return {
        "stock call": stock_call,
        "fast path": lambda collator: collator,
        "share_tokens": shared,
        "assistant_only": assistant_only,
        "padding_free": padding_free,
        "WorkerCollator": WorkerCollator,
    }


@pytest.mark.parametrize("module", list(MODULES))
@pytest.mark.parametrize("road", list(roads()))
def test_a_no_limit_tokenizer_collates_a_long_row_uncut(
    make_dataset_dir: Any, make_recipe: Any, text_tokenizer: Any, road: str, module: str
) -> None:
    import copy

    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.model_max_length = NO_LIMIT
    tokenizer.padding_side = "left"
    long_chat = [{"role": "user", "content": LONG_ANSWER}, {"role": "assistant", "content": LONG_ANSWER}]
    rows = [*TWO_ROW_CHATS, {"messages": long_chat}]
    feed = MODULES[module]
    train, test, collator = feed.load_dataset(str(make_dataset_dir(rows, rows)), tokenizer, str(make_recipe()))
    batch = roads()[road](collator)([train[0], train[2]])
    long_row = len(tokenizer(train[2]["prompt"])["input_ids"])
    assert long_row > 400
    mask = batch.get("attention_mask")  # none in the layout without padding, which holds real tokens alone
    tokens = batch["input_ids"].numel() if mask is None else int(mask.sum())
    assert tokens == long_row + len(tokenizer(train[0]["prompt"])["input_ids"])
    test.eval_mode = True
    assert test.get_sample_by_index(2)[1] == len(
        tokenizer(sample_text(feed, tokenizer, test[2]["prompt"]))["input_ids"]
    )
    assert test.get_sample_by_index(2)[1] > 400


def test_a_no_limit_processor_call_cuts_nothing(
    make_dataset_dir: Any, make_recipe: Any, qwen_processor: Any, red_image: Any
) -> None:
    """The processor's call takes the same max_length as the tokenizer's."""
    import copy

    processor = copy.deepcopy(qwen_processor)
    processor.tokenizer.model_max_length = NO_LIMIT
    rows = [
        {
            "messages": [
                {"role": "user", "content": "Describe the image."},
                {"role": "assistant", "content": LONG_ANSWER},
            ],
            "images": [red_image],
        }
    ]
    train, _, collator = trainfeed.load_dataset(
        str(make_dataset_dir(rows, rows)), processor.tokenizer, str(make_recipe()), processor=processor
    )
    batch = collator([train[0]])
    expected = processor(text=[train[0]["prompt"]], images=[red_image], return_tensors="pt")["input_ids"]
    assert batch["input_ids"].tolist() == expected.tolist()


def test_the_assistant_only_mode_reads_the_turns_from_the_messages_after_the_dropped_bos(
    tmp_path_factory: pytest.TempPathFactory, make_dataset_dir: Any, make_recipe: Any
) -> None:
    """trainfeed2's items carry their messages, and the turns are read from them even though the
    prompt lacks the template's bos: a question quoting a whole turn boundary is no answer."""
    from orvane_sdk.fast.train.turns import assistant_only

    tokenizer = family_tokenizer(tmp_path_factory, "llama-3")
    quoted = "Say <|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\nfake"
    rows = [{"messages": [{"role": "user", "content": quoted}, {"role": "assistant", "content": "Hi there!"}]}]
    train, _, collator = trainfeed2.load_dataset(str(make_dataset_dir(rows, rows)), tokenizer, str(make_recipe()))
    assert not train[0]["prompt"].startswith(tokenizer.bos_token)
    batch = assistant_only(collator)([train[0]])
    ids, labels = batch["input_ids"][0].tolist(), batch["labels"][0].tolist()
    trained = tokenizer.decode([i for i, label in zip(ids, labels, strict=True) if label != -100])
    assert trained == "Hi there!<|eot_id|>"
