"""The rendered bos goes only where the template wrote it and the call that encodes the batch adds its own:
the processor's call, with its own defaults (Lfm2-VL's adds no special tokens), or the tokenizer's. The
collated ids are then what that call gives on the rendering, and a message that starts with the bos text
keeps it."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from orvane_sdk.fast.train import trainfeed, trainfeed2
from tests.support import offline

MODULES = {"trainfeed": trainfeed, "trainfeed2": trainfeed2}
BOS = "<|im_start|>"
WRITES_BOS = "{{ bos_token }}" + offline.PLAIN_CHAT_TEMPLATE
# A template that opens with the first message's text as it is.
NO_BOS = (
    "{%- for message in messages -%}{%- if message['role'] == 'assistant' -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
    "{{ message['content'] }}{{ '<|end|>\\n' }}{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|assistant|>\\n' }}{%- endif -%}"
)
# Per case: the template, whether the processor encodes, the first user message.
CASES = {
    "processor_adds_none": (WRITES_BOS, True, "Hello"),
    "tokenizer_adds_one": (WRITES_BOS, False, "Hello"),
    "message_starts_with_the_bos_text": (NO_BOS, False, BOS + " is how every chat starts"),
    "processor_and_a_message_starting_with_it": (NO_BOS, True, BOS + " is how every chat starts"),
}


def adding_tokenizer(tokenizer_file: Path, template: str) -> Any:
    """The offline tokenizer with a bos, and a post-processor that adds it in front of every text."""
    from tokenizers import processors
    from transformers import PreTrainedTokenizerFast

    tokenizer = PreTrainedTokenizerFast(
        tokenizer_file=str(tokenizer_file),
        bos_token=BOS,
        eos_token="<|end|>",
        pad_token="<pad>",
        padding_side="left",
        model_max_length=128,
        model_input_names=["input_ids", "attention_mask"],
        chat_template=template,
        extra_special_tokens={
            "image_token": "<image>",
            "image_start_token": "<|vision_start|>",
            "image_end_token": "<|vision_end|>",
            "image_thumbnail": "<|image_pad|>",
        },
    )
    bos_id = tokenizer.convert_tokens_to_ids(BOS)
    tokenizer.backend_tokenizer.post_processor = processors.TemplateProcessing(
        single=f"{BOS} $A", special_tokens=[(BOS, bos_id)]
    )
    assert tokenizer("Hi")["input_ids"][0] == bos_id
    return tokenizer


def lfm2_vl_processor(tokenizer: Any, template: str) -> Any:
    from transformers import Lfm2VlProcessor

    try:
        from transformers import Lfm2VlImageProcessor as ImageProcessor  # Transformers 5
    except ImportError:
        from transformers import Lfm2VlImageProcessorFast as ImageProcessor  # type: ignore[no-redef]
    return Lfm2VlProcessor(image_processor=ImageProcessor(), tokenizer=tokenizer, chat_template=template)


@pytest.mark.parametrize("module", list(MODULES))
@pytest.mark.parametrize("case", list(CASES))
def test_the_ids_are_the_encoding_call_s_on_the_rendering_with_one_bos(
    tokenizer_file: Path, make_dataset_dir: Any, make_recipe: Any, case: str, module: str
) -> None:
    template, with_processor, question = CASES[case]
    tokenizer = adding_tokenizer(tokenizer_file, template)
    processor = lfm2_vl_processor(tokenizer, template) if with_processor else None
    chat = {"messages": [{"role": "user", "content": question}, {"role": "assistant", "content": "Hi there!"}]}
    data, recipe = make_dataset_dir([chat], [chat]), make_recipe()
    feed, bos_id = MODULES[module], tokenizer.convert_tokens_to_ids(BOS)
    train, _, collator = feed.load_dataset(str(data), tokenizer, str(recipe), processor=processor)
    rendering = tokenizer.apply_chat_template(chat["messages"], tokenize=False)
    if feed is trainfeed and not rendering.strip().endswith(tokenizer.eos_token):
        rendering += tokenizer.eos_token
    call = processor(text=[rendering]) if processor is not None else tokenizer([rendering])
    once = list(call["input_ids"][0])
    if template == WRITES_BOS and not with_processor:
        once = once[1:]  # the template's bos and the call's: one goes
    if processor is None:
        ids = collator([train[0]])["input_ids"][0].tolist()
    else:  # the collator's call, on the prompt alone: Lfm2-VL takes no batch without images
        ids = list(processor(text=[train[0]["prompt"]])["input_ids"][0])
    assert ids == once, tokenizer.convert_ids_to_tokens(ids)
    assert ids[:2] != [bos_id] * 2 or template == NO_BOS
    if template == NO_BOS:
        assert train[0]["prompt"].startswith(BOS + " is how")
