"""trainfeed2 renders through the processor only when it has a chat template.
A real transformers processor always has the attribute, set to None when it
has none; the tokenizer's template then serves."""

from transformers import Qwen2_5_VLProcessor, Qwen2VLImageProcessor, Qwen2VLVideoProcessor

from orvane_sdk.fast.inspect import load_code_from_string
from orvane_sdk.fast.train import trainfeed2
from tests.support.helpers import PREPROCESSOR_CODE, TWO_ROW_CHATS

PREPROCESS = load_code_from_string(PREPROCESSOR_CODE, "preprocess")


def test_a_processor_whose_template_is_none_leaves_rendering_to_the_tokenizer(chatml_tokenizer):
    processor = Qwen2_5_VLProcessor(
        image_processor=Qwen2VLImageProcessor(min_pixels=28 * 28, max_pixels=56 * 56),
        tokenizer=chatml_tokenizer,
        video_processor=Qwen2VLVideoProcessor(),
    )
    assert processor.chat_template is None and chatml_tokenizer.chat_template
    for eval_mode in (False, True):
        dataset = trainfeed2.OrvaneDataset(TWO_ROW_CHATS, chatml_tokenizer, PREPROCESS, processor, eval_mode=eval_mode)
        item = dataset[0]
        expected = chatml_tokenizer.apply_chat_template(
            item["messages"], tokenize=False, add_generation_prompt=eval_mode, enable_thinking=False
        )
        assert item["prompt"] == expected
