"""trainfeed2: its frame, encoders, dataset and recipe errors."""

import copy
import inspect
import sys
import textwrap

import pytest
import rich
import torch

from orvane_sdk.fast.inspect import load_code_from_string
from orvane_sdk.fast.multimodal import vision
from orvane_sdk.fast.train import trainfeed, trainfeed2
from tests.support.helpers import PREPROCESSOR_CODE, run_python
from tests.support.lines import collator_base

PREPROCESS = load_code_from_string(PREPROCESSOR_CODE, "preprocess")

SIGNATURES = {
    "load_dataset": (
        "load_dataset(dataset_path, tokenizer, recipe_path, processor=None, max_eval_samples=1000, eval_mode=False)"
    ),
    "text_only_encoder": "text_only_encoder(tokenizer, processor, values)",
    "multimodal_encoder": "multimodal_encoder(tokenizer, processor, values)",
    "OrvaneDataCollator.__init__": "OrvaneDataCollator.__init__(self, tokenizer, response_template, processor=None)",
    "OrvaneDataCollator.detect_response_template_start_idx": (
        "OrvaneDataCollator.detect_response_template_start_idx(self, ids)"
    ),
    "OrvaneDataCollator.torch_call": "OrvaneDataCollator.torch_call(self, examples)",
    "OrvaneDataset.__init__": (
        "OrvaneDataset.__init__(self, data, tokenizer, preprocessor, processor=None, is_test=False, "
        "max_eval_samples=1000, eval_mode=False)"
    ),
    "OrvaneDataset.__len__": "OrvaneDataset.__len__(self)",
    "OrvaneDataset.__getitem__": "OrvaneDataset.__getitem__(self, idx)",
    "OrvaneDataset.get_sample_by_index": "OrvaneDataset.get_sample_by_index(self, idx)",
}


def resolve(qualname):
    target = trainfeed2
    for part in qualname.split("."):
        target = getattr(target, part)
    return target


# --- frame -----------------------------------------------------------------


def test_namespace_holds_the_bindings_in_order():
    public = [name for name in vars(trainfeed2) if not name.startswith("__")]
    assert public == [
        "Dataset", "ModelChatInput", "DataCollatorForCompletionOnlyLM", "load_from_disk",
        "detect_response_template", "os", "json", "load_code_from_string", "torch", "print",
        "Qwen2_5_VLProcessor", "warnings", "process_vision_info", "load_dataset",
        "text_only_encoder", "multimodal_encoder", "OrvaneDataCollator", "OrvaneDataset",
        "_render_chat",  # the module's own rendering, for the turn code and the pre-flight check
    ]  # fmt: skip
    assert trainfeed2.__doc__ is None
    assert trainfeed2.print is rich.print
    assert trainfeed2.process_vision_info is vision.process_vision_info

    collator, dataset = trainfeed2.OrvaneDataCollator, trainfeed2.OrvaneDataset
    assert collator.__bases__ == (collator_base(),)
    assert dataset.__bases__ == (torch.utils.data.Dataset,)
    assert collator is not trainfeed.OrvaneDataCollator and dataset is not trainfeed.OrvaneDataset
    # Every attribute but the methods is a dunder the class machinery adds.
    own = lambda cls: [k for k, v in vars(cls).items() if callable(v) or not k.startswith("__")]  # noqa: E731
    assert own(collator) == ["__init__", "detect_response_template_start_idx", "torch_call"]
    assert own(dataset) == ["__init__", "__len__", "__getitem__", "get_sample_by_index"]
    assert collator.__doc__ is None and dataset.__doc__ is None
    for name in ("get_encoder", "detect_processor_type", "default_encoder", "default_image_encoder", "qwen_vl_encoder"):
        assert not hasattr(trainfeed2, name)
    assert not hasattr(dataset, "add_image_placeholder") and not hasattr(dataset, "format_messages_for_template")


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_signature_doc_and_names(qualname):
    function = resolve(qualname)
    assert function.__doc__ == SIGNATURES[qualname]
    assert f"{qualname}{inspect.signature(function)}" == SIGNATURES[qualname]
    assert function.__qualname__ == qualname
    assert function.__module__ == "orvane_sdk.fast.train.trainfeed2"


def test_wrong_arguments_fail_as_for_a_python_function():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'values'"):
        trainfeed2.text_only_encoder(None, None)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'image'"):
        trainfeed2.multimodal_encoder(None, None, {}, image=1)


def test_reimport_returns_the_same_module():
    del sys.modules["orvane_sdk.fast.train.trainfeed2"]
    try:
        import orvane_sdk.fast.train.trainfeed2 as again
    finally:
        sys.modules["orvane_sdk.fast.train.trainfeed2"] = trainfeed2
    assert again is trainfeed2


def test_vision_helper_is_required_by_trainfeed2_only():
    result = run_python(
        "-c",
        textwrap.dedent(
            """
        import sys
        sys.modules["orvane_sdk.fast.multimodal.vision"] = None
        import orvane_sdk.fast.train.trainfeed as a
        print("A", a.OrvaneDataset.__name__)
        try:
            import orvane_sdk.fast.train.trainfeed2
        except ModuleNotFoundError as error:
            print("B", type(error).__name__, error.name)
        print("left", "orvane_sdk.fast.train.trainfeed2" in sys.modules)
        del sys.modules["orvane_sdk.fast.multimodal.vision"]
        import orvane_sdk.fast.train.trainfeed2 as b
        print("retry", b.process_vision_info.__module__)
        """
        ),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:4] == [
        "A OrvaneDataset",
        "B ModuleNotFoundError orvane_sdk.fast.multimodal.vision",
        "left False",
        "retry orvane_sdk.fast.multimodal.vision",
    ]


# --- encoders --------------------------------------------------------------


class RecordingProcessor:
    """Stands in for a multimodal processor: records its keywords, returns a fixed result."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result if result is not None else {"input_ids": torch.ones(1, 3, dtype=torch.long)}

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.result

    def __str__(self):
        return "<recording processor>"


class MaxLength:
    model_max_length = 77


@pytest.mark.parametrize(
    "encoder, processor, values, message",
    [
        ("text_only_encoder", RecordingProcessor(), {},
         "Processor is not supported for default encoder: <recording processor>"),
        ("text_only_encoder", None, {"images": []}, "Prompts are not found in the values: {'images': []}"),
        ("multimodal_encoder", None, {"prompt": "p", "images": []}, "Processor is required for qwen vl encoder"),
        ("multimodal_encoder", RecordingProcessor(), {}, "Images are not found in the values: {}"),
        ("multimodal_encoder", RecordingProcessor(), {"images": []},
         "Prompts are not found in the values: {'images': []}"),
    ],
)  # fmt: skip
def test_encoder_checks(encoder, processor, values, message):
    with pytest.raises(AssertionError) as raised:
        getattr(trainfeed2, encoder)(MaxLength(), processor, values)
    assert str(raised.value) == message
    assert not getattr(processor, "calls", None)


def test_multimodal_encoder_hands_on_the_images_and_returns_the_result_untouched():
    pixel_values = torch.zeros(1, 2, 3, 3, 4, 4)
    processor = RecordingProcessor({"input_ids": torch.ones(1, 2), "pixel_values": pixel_values})
    images = [[object(), None], None]
    result = trainfeed2.multimodal_encoder(MaxLength(), processor, {"prompt": ["a", "b"], "images": images, "x": 1})
    assert result is processor.result and result["pixel_values"] is pixel_values
    (call,) = processor.calls
    assert call["images"] is images
    assert call == {
        "text": ["a", "b"], "images": images, "return_tensors": "pt",
        "max_length": 77, "truncation": True, "padding": True,
    }  # fmt: skip


def test_text_only_encoder_pads_and_truncates_the_batch(text_tokenizer):
    prompts = ["Hello", "How are you? " * 40]
    batch = trainfeed2.text_only_encoder(text_tokenizer, None, {"prompt": prompts, "images": "ignored"})
    expected = text_tokenizer(prompts, return_tensors="pt", max_length=128, truncation=True, padding=True)
    assert batch["input_ids"].shape == (2, 128)
    assert torch.equal(batch["input_ids"], expected["input_ids"])


def test_encoders_with_assertions_disabled(run_optimised):
    result = run_optimised(
        "-c",
        textwrap.dedent(
            """
        from orvane_sdk.fast.train import trainfeed2 as b
        class Tokenizer:
            model_max_length = 5
            def __call__(self, prompt, **kwargs):
                return {"prompt": prompt, **kwargs}
        print(b.text_only_encoder(Tokenizer(), "proc", {"prompt": "p"})["max_length"])
        for encoder, values in ((b.text_only_encoder, {}), (b.multimodal_encoder, {"prompt": "p", "images": []})):
            try:
                encoder(Tokenizer(), None, values)
            except Exception as error:
                print(type(error).__name__, error)
        """,
        ),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["5", "KeyError 'prompt'", "TypeError 'NoneType' object is not callable"]


# --- dataset ---------------------------------------------------------------


class RecordingApplier:
    """Stands in for a tokenizer or processor that renders chats."""

    def __init__(self, chat_template=True, truth=True):
        if chat_template:
            self.chat_template = "{{ messages }}"
        self.truth = truth
        self.calls = []

    def apply_chat_template(self, messages, **kwargs):
        self.calls.append((messages, kwargs))
        return f"rendered {len(messages)}"

    def __bool__(self):
        return self.truth


ROW = {
    "messages": [
        {"role": "system", "content": "You are a helpful assistant."},
        {"role": "user", "content": "Hello"},
        {"role": "assistant", "content": "Hi there!"},
    ]
}


@pytest.mark.parametrize(
    "make_processor, renders_with",
    [
        (lambda: None, "tokenizer"),
        (RecordingApplier, "processor"),
        (lambda: RecordingApplier(chat_template=False), "tokenizer"),
        (lambda: RecordingApplier(truth=False), "tokenizer"),
    ],
    ids=["no processor", "processor with a template", "processor without chat_template", "false processor"],
)
@pytest.mark.parametrize("eval_mode", [False, 1], ids=["training", "evaluation"])
def test_item_rendering(make_processor, renders_with, eval_mode):
    tokenizer, processor = RecordingApplier(), make_processor()
    dataset = trainfeed2.OrvaneDataset([ROW], tokenizer, PREPROCESS, processor=processor, eval_mode=eval_mode)
    item = dataset[0]
    assert list(item) == ["prompt", "messages", "idx", "eval_mode"]
    applier = processor if renders_with == "processor" else tokenizer
    ((messages, keywords),) = applier.calls
    assert item["messages"] is messages
    assert item["prompt"] == f"rendered {len(messages)}"
    assert len(messages) == (2 if eval_mode else 3)
    assert keywords == {"tokenize": False, "add_generation_prompt": eval_mode, "enable_thinking": False}
    assert keywords["add_generation_prompt"] is eval_mode and item["eval_mode"] is eval_mode
    other = tokenizer if applier is processor else processor
    assert not getattr(other, "calls", None)


@pytest.fixture(scope="module")
def bare_tokenizer(text_tokenizer):
    """The text tokenizer with a template that writes no end-of-sequence token."""
    tokenizer = copy.deepcopy(text_tokenizer)
    tokenizer.chat_template = "{% for m in messages %}{{ m['content'] }}\n{% endfor %}"
    return tokenizer


@pytest.mark.parametrize("eval_mode", [False, True])
def test_end_of_sequence_token_only_where_a_prompt_is_measured(bare_tokenizer, eval_mode):
    dataset = trainfeed2.OrvaneDataset([ROW], bare_tokenizer, PREPROCESS, eval_mode=eval_mode)
    rendered = "You are a helpful assistant.\nHello\n" + ("" if eval_mode else "Hi there!\n")
    assert dataset[0]["prompt"] == rendered
    messages, input_length = dataset.get_sample_by_index(0)
    assert input_length == len(bare_tokenizer(rendered + "<|end|>")["input_ids"])
    assert messages == PREPROCESS(ROW).get_messages()
    assert dataset.print_eos_warning is True


def test_sample_by_index_measures_with_the_module_encoders(text_tokenizer, qwen_processor, red_image, monkeypatch):
    calls = []

    def recording(name):
        real = getattr(trainfeed2, name)

        def encoder(tokenizer, processor, values):
            calls.append((name, dict(values)))
            return real(tokenizer, processor, values)

        return encoder

    monkeypatch.setattr(trainfeed2, "text_only_encoder", recording("text_only_encoder"))
    monkeypatch.setattr(trainfeed2, "multimodal_encoder", recording("multimodal_encoder"))
    text = trainfeed2.OrvaneDataset([ROW], text_tokenizer, PREPROCESS, eval_mode=True)
    _, text_length = text.get_sample_by_index(0)
    vision_row = dict(ROW, images=[red_image])
    vl = trainfeed2.OrvaneDataset([vision_row], qwen_processor.tokenizer, PREPROCESS, processor=qwen_processor)
    _, vl_length = vl.get_sample_by_index(0)

    (text_name, text_values), (vl_name, vl_values) = calls
    assert text_name == "text_only_encoder" and list(text_values) == ["prompt"]
    assert text_length == len(text_tokenizer(text_values["prompt"])["input_ids"])
    assert vl_name == "multimodal_encoder" and list(vl_values) == ["prompt", "images"]
    (images,) = vl_values["images"]
    assert [image.tobytes() for image in images] == [red_image.tobytes()]
    # Four image tokens replace the one placeholder of the rendered prompt.
    assert vl_length == len(qwen_processor.tokenizer(vl_values["prompt"])["input_ids"]) + 3


def test_dataset_failures(text_tokenizer):
    rows = [ROW] * 12
    empty = trainfeed2.OrvaneDataset([], text_tokenizer, PREPROCESS)
    assert len(empty) == 0
    with pytest.raises(IndexError):
        empty[0]

    def broken(row):
        raise LookupError(row)

    with pytest.raises(LookupError):
        trainfeed2.OrvaneDataset(rows, text_tokenizer, broken)[3]
    not_sliceable = trainfeed2.OrvaneDataset(
        rows, text_tokenizer, lambda row: type("R", (), {"get_messages": lambda self: iter(())})(), eval_mode=True
    )
    with pytest.raises(TypeError, match="not subscriptable"):
        not_sliceable[0]


# --- load_dataset ----------------------------------------------------------


def test_recipe_errors_propagate(make_recipe, text_tokenizer, tmp_path):
    recipe = make_recipe()
    (recipe / "preprocessor" / "code.py").unlink()
    with pytest.raises(FileNotFoundError, match="code.py"):
        trainfeed2.load_dataset(str(tmp_path), text_tokenizer, str(recipe))
    with pytest.raises(KeyError, match="fn_name"):
        bad_meta = make_recipe()
        (bad_meta / "preprocessor" / "meta.json").write_text("{}")
        trainfeed2.load_dataset(str(tmp_path / "never read"), text_tokenizer, str(bad_meta))
