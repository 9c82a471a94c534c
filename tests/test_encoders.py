"""trainfeed's encoders and selectors: the argument checks, the calls they make,
the pixel-values rule, the selection tables, real tokenizers and processors,
assertions disabled, hostile input and reference counts."""

from __future__ import annotations

import json
import textwrap
from typing import Any

import pytest
import torch

import orvane_sdk.fast.train.trainfeed as m
from tests.support.helpers import Boom, Length, hostile, raiser, refcount_changes, type_name

IMAGE_ENCODERS = ["default_image_encoder", "qwen_vl_encoder"]
PROCESSOR_KEYWORDS = ["text", "images", "return_tensors", "max_length", "truncation", "padding"]
TOKENIZER_KEYWORDS = ["return_tensors", "max_length", "truncation", "padding"]


class Recorder:
    """A tokenizer or processor stand-in: records its calls, returns ``result``."""

    def __init__(self, result: Any = None, log: list | None = None, label: str = "called") -> None:
        self.calls: list[tuple[tuple, dict]] = []
        self.result = {"input_ids": torch.zeros(1, 1)} if result is None else result
        self.log = log
        self.label = label
        self.max_length = int("4096")  # an object of its own, not a cached small int

    @property
    def model_max_length(self) -> int:
        if self.log is not None:
            self.log.append(("attribute", self.label))
        return self.max_length

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        if self.log is not None:
            self.log.append(("call", self.label))
        return self.result


class LoggedValues(dict):
    """A values mapping that logs membership tests and lookups."""

    def __init__(self, log: list, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.log = log

    def __contains__(self, key: object) -> bool:
        self.log.append(("in", key))
        return super().__contains__(key)

    def __getitem__(self, key: Any) -> Any:
        self.log.append(("get", key))
        return super().__getitem__(key)


class Result(dict):
    """A processor result that records which entries were assigned."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.assigned: list[str] = []

    def __setitem__(self, key: str, value: Any) -> None:
        self.assigned.append(key)
        super().__setitem__(key, value)


class QwenLike(m.Qwen2_5_VLProcessor):
    """A Qwen2.5-VL processor subclass that skips the real initialiser."""

    def __init__(self, result: Any = None) -> None:  # noqa: D107
        self.__dict__["result"] = result

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.__dict__["result"]

    def __repr__(self) -> str:
        return "QwenLike()"


# Argument checks


@pytest.mark.parametrize(
    ("encoder", "processor", "values", "message"),
    [
        # The processor check comes first, even without a prompt.
        ("default_encoder", "llava", {}, "Processor is not supported for default encoder: {llava}"),
        ("default_encoder", "qwen", {"prompt": ["x"]}, "Processor is not supported for default encoder: {qwen}"),
        ("default_encoder", False, {"prompt": ["x"]}, "Processor is not supported for default encoder: False"),
        ("default_encoder", None, {"images": []}, "Prompts are not found in the values: {'images': []}"),
        ("default_encoder", None, ["x"], "Prompts are not found in the values: ['x']"),
        ("default_image_encoder", None, {}, "Processor is required for default image encoder"),
        ("qwen_vl_encoder", None, {}, "Processor is required for qwen vl encoder"),
        # Images are checked before the prompt; any processor but None passes.
        ("default_image_encoder", "llava", {}, "Images are not found in the values: {}"),
        ("default_image_encoder", False, {}, "Images are not found in the values: {}"),
        ("qwen_vl_encoder", "qwen", {"prompt": ["x"]}, "Images are not found in the values: {'prompt': ['x']}"),
        ("default_image_encoder", "llava", {"images": [[]]}, "Prompts are not found in the values: {'images': [[]]}"),
        ("qwen_vl_encoder", "qwen", {"images": []}, "Prompts are not found in the values: {'images': []}"),
        ("qwen_vl_encoder", [], {"images": []}, "Prompts are not found in the values: {'images': []}"),
    ],
)
def test_check_messages(
    text_tokenizer, llava_processor, qwen_processor, encoder: str, processor: Any, values: Any, message: str
) -> None:
    processors = {"llava": llava_processor, "qwen": qwen_processor}
    processor = processors.get(processor, processor) if isinstance(processor, str) else processor
    expected = message.replace("{llava}", f"{llava_processor}").replace("{qwen}", f"{qwen_processor}")
    with pytest.raises(AssertionError) as caught:
        getattr(m, encoder)(text_tokenizer, processor, values)
    assert str(caught.value) == expected
    assert caught.value.args == (expected,)


def test_messages_use_the_values_text_form() -> None:
    class Shown(dict):
        def __str__(self) -> str:
            return "shown by str"

        def __repr__(self) -> str:
            return "shown by repr"

    class Formatted(dict):
        def __format__(self, spec: str) -> str:
            return f"formatted with {spec!r}"

    tokenizer = Recorder()
    for values, shown in ((Shown(), "shown by str"), (Formatted(), "formatted with ''")):
        with pytest.raises(AssertionError, match=f"^Prompts are not found in the values: {shown}$"):
            m.default_encoder(tokenizer, None, values)
        with pytest.raises(AssertionError, match=f"^Images are not found in the values: {shown}$"):
            m.default_image_encoder(tokenizer, Recorder(), values)
    with pytest.raises(AssertionError, match="^Processor is not supported for default encoder: shown by str$"):
        m.default_encoder(tokenizer, Shown(), {"prompt": "x"})
    assert tokenizer.calls == []


@pytest.mark.parametrize(
    ("encoder", "expected"),
    [
        (
            "default_encoder",
            [("in", "prompt"), ("get", "prompt"), ("attribute", "tokenizer"), ("call", "tokenizer")],
        ),
        *(
            (
                name,
                [
                    ("in", "images"),
                    ("in", "prompt"),
                    ("get", "images"),
                    ("get", "prompt"),
                    ("attribute", "tokenizer"),
                    ("call", "processor"),
                ],
            )
            for name in IMAGE_ENCODERS
        ),
    ],
)
def test_checks_and_lookups_happen_in_order(encoder: str, expected: list) -> None:
    log: list = []
    tokenizer = Recorder(log=log, label="tokenizer")
    processor = None if encoder == "default_encoder" else Recorder(log=log, label="processor")
    values = LoggedValues(log, prompt=["a"], images=[[]], ignored=object())
    getattr(m, encoder)(tokenizer, processor, values)
    assert log == expected


# The calls the encoders make


def test_default_encoder_calls_the_tokenizer_once() -> None:
    prompt, result = ["a", "b"], {"input_ids": torch.zeros(2, 1)}
    tokenizer = Recorder(result)
    values = {"prompt": prompt, "images": [[None]], "other": 1}
    assert m.default_encoder(tokenizer, None, values) is result
    [(args, kwargs)] = tokenizer.calls
    assert args == (prompt,) and args[0] is prompt
    assert list(kwargs) == TOKENIZER_KEYWORDS
    assert kwargs["return_tensors"] == "pt"
    assert kwargs["max_length"] is tokenizer.max_length
    assert kwargs["truncation"] is True and kwargs["padding"] is True
    assert values == {"prompt": prompt, "images": [[None]], "other": 1}


class Image:
    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


A, B = Image("a"), Image("b")


@pytest.mark.parametrize("encoder", IMAGE_ENCODERS)
@pytest.mark.parametrize(
    ("images", "expected"),
    [
        ([[A, None], [], [B]], [A, B]),
        ([[None]], []),
        ([], []),
        ([[B, A], [A]], [B, A, A]),
        (((A,), dict.fromkeys([None, B])), [A, B]),  # any iterables
        ([[0, False, "", None, ()]], [0, False, "", ()]),  # only None is dropped
    ],
)
def test_image_encoders_call_the_processor_with_a_flat_image_list(encoder: str, images: Any, expected: list) -> None:
    prompt, result = ["p"], Result(input_ids=torch.zeros(1, 1))
    tokenizer, processor = Recorder(), Recorder(result)
    values = {"prompt": prompt, "images": images, "other": 1}
    assert getattr(m, encoder)(tokenizer, processor, values) is result
    assert tokenizer.calls == [] and result.assigned == []
    [(args, kwargs)] = processor.calls
    assert args == ()
    assert list(kwargs) == PROCESSOR_KEYWORDS
    assert kwargs["text"] is prompt
    assert kwargs["images"] == expected and type(kwargs["images"]) is list
    assert kwargs["images"] is not images
    assert all(got is want for got, want in zip(kwargs["images"], expected, strict=True))
    assert kwargs["return_tensors"] == "pt"
    assert kwargs["max_length"] is tokenizer.max_length
    assert kwargs["truncation"] is True and kwargs["padding"] is True
    assert values["images"] is images and list(values) == ["prompt", "images", "other"]


def test_an_entry_that_is_none_fails_before_the_processor_is_called() -> None:
    for encoder in IMAGE_ENCODERS:
        processor = Recorder()
        with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
            getattr(m, encoder)(Recorder(), processor, {"prompt": ["p"], "images": [[A], None]})
        assert processor.calls == []


# The pixel-values rule


@pytest.mark.parametrize(
    ("pixel_shape", "sizes_shape", "expected_pixels", "expected_sizes"),
    [
        ((1, 2, 3, 3, 224, 224), (1, 2, 2), (2, 3, 3, 224, 224), (2, 2)),
        ((2, 1, 3, 3, 4, 4), (2, 2), (2, 1, 3, 3, 4, 4), (2, 2)),  # leading size not 1: reassigned as is
        ((1, 1, 1, 1, 1, 1, 1), (1, 1), (1, 1, 1, 1, 1, 1), (1,)),
    ],
)
def test_more_than_five_dimensions_are_squeezed(pixel_shape, sizes_shape, expected_pixels, expected_sizes) -> None:
    pixels, sizes, ids = torch.zeros(pixel_shape), torch.ones(sizes_shape), torch.zeros(1, 3)
    result = Result(input_ids=ids, pixel_values=pixels, image_sizes=sizes)
    got = m.default_image_encoder(Recorder(), Recorder(result), {"prompt": ["p"], "images": [[A]]})
    assert got is result
    assert result.assigned == ["pixel_values", "image_sizes"]
    assert tuple(result["pixel_values"].shape) == expected_pixels
    assert tuple(result["image_sizes"].shape) == expected_sizes
    assert result["pixel_values"] is not pixels and result["input_ids"] is ids
    assert list(result) == ["input_ids", "pixel_values", "image_sizes"]


@pytest.mark.parametrize(
    ("encoder", "entries"),
    [
        ("default_image_encoder", {"pixel_values": torch.zeros(1, 2, 3, 4, 4), "image_sizes": torch.ones(1, 2)}),
        ("default_image_encoder", {"pixel_values": torch.zeros(1, 3, 4, 4), "image_sizes": torch.ones(1, 2)}),
        ("default_image_encoder", {"image_sizes": torch.ones(1, 1, 2)}),
        ("qwen_vl_encoder", {"pixel_values": torch.zeros(1, 2, 3, 3, 4, 4), "image_sizes": torch.ones(1, 2)}),
        ("qwen_vl_encoder", {"pixel_values": torch.zeros(1, 2, 3, 3, 4, 4)}),
    ],
)
def test_results_left_alone(encoder: str, entries: dict) -> None:
    result = Result(input_ids=torch.zeros(1, 1), **entries)
    before = dict(result)
    assert getattr(m, encoder)(Recorder(), Recorder(result), {"prompt": ["p"], "images": []}) is result
    assert result.assigned == []
    assert all(result[key] is value for key, value in before.items()) and len(result) == len(before)


def test_missing_image_sizes_fails_after_pixel_values_are_replaced() -> None:
    pixels = torch.zeros(1, 2, 3, 3, 4, 4)
    result = Result(input_ids=torch.zeros(1, 1), pixel_values=pixels)
    with pytest.raises(KeyError) as caught:
        m.default_image_encoder(Recorder(), Recorder(result), {"prompt": ["p"], "images": []})
    assert caught.value.args == ("image_sizes",)
    assert result.assigned == ["pixel_values"]
    assert tuple(result["pixel_values"].shape) == (2, 3, 3, 4, 4)


# Selectors


class SpoofedClass:
    """Claims, through __class__, to be a Qwen2.5-VL processor."""

    @property
    def __class__(self) -> type:  # type: ignore[override]
        return m.Qwen2_5_VLProcessor


@pytest.mark.parametrize(
    ("processor", "encoder", "kind"),
    [
        (lambda f: None, "default_encoder", "default"),
        (lambda f: f("qwen_processor"), "qwen_vl_encoder", "qwen2_5_vl"),
        (lambda f: QwenLike(), "qwen_vl_encoder", "qwen2_5_vl"),
        (lambda f: SpoofedClass(), "qwen_vl_encoder", "qwen2_5_vl"),  # the interpreter's own instance check
        (lambda f: f("llava_processor"), "default_image_encoder", "default"),
        (lambda f: f("text_tokenizer"), "default_image_encoder", "default"),
        (lambda f: m.Qwen2_5_VLProcessor, "default_image_encoder", "default"),  # the class is no instance
        (lambda f: False, "default_image_encoder", "default"),
        (lambda f: [], "default_image_encoder", "default"),
        (lambda f: 0, "default_image_encoder", "default"),
        (lambda f: "", "default_image_encoder", "default"),
        (lambda f: object(), "default_image_encoder", "default"),
    ],
)
def test_selectors(request, processor: Any, encoder: str, kind: str) -> None:
    processor = processor(request.getfixturevalue)
    assert m.get_encoder(processor, None) is getattr(m, encoder)
    # The tokenizer argument is not used at all.
    assert m.get_encoder(processor, hostile("__getattribute__", "__bool__", "__eq__")) is getattr(m, encoder)
    result = m.detect_processor_type(processor)
    assert result == kind and type(result) is str


def test_selectors_use_the_instance_check_of_the_bound_class(monkeypatch) -> None:
    class Everything(type):
        def __instancecheck__(cls, instance: Any) -> bool:
            return True

    monkeypatch.setattr(m, "Qwen2_5_VLProcessor", Everything("Anything", (), {}))
    assert m.detect_processor_type(5) == "qwen2_5_vl"
    assert m.detect_processor_type(None) == "qwen2_5_vl"  # None is only special to get_encoder
    assert m.get_encoder(5, None) is m.qwen_vl_encoder
    assert m.get_encoder(None, None) is m.default_encoder


# Real tokenizers and processors


def test_default_encoder_on_a_real_tokenizer(text_tokenizer) -> None:
    prompts = ["Hello", "How are you? " * 3]
    result = m.default_encoder(text_tokenizer, None, {"prompt": prompts})
    assert list(result) == ["input_ids", "attention_mask"]
    ids, mask = result["input_ids"], result["attention_mask"]
    assert isinstance(ids, torch.Tensor) and ids.shape == mask.shape
    lengths = [len(text_tokenizer(p)["input_ids"]) for p in prompts]
    assert ids.shape == (2, max(lengths)) and lengths[0] < lengths[1]
    assert mask.sum(dim=1).tolist() == lengths
    assert ids[0, lengths[0] :].eq(text_tokenizer.pad_token_id).all()  # padded on the right
    long = m.default_encoder(text_tokenizer, None, {"prompt": ["Hello there " * 200]})
    assert long["input_ids"].shape == (1, text_tokenizer.model_max_length)


def test_qwen_vl_encoder_on_a_real_processor(chatml_tokenizer, qwen_processor, red_image) -> None:
    prompt = "<|vision_start|><|image_pad|><|vision_end|>Describe the image."
    values = {"prompt": [prompt], "images": [[red_image, None]]}
    result = m.qwen_vl_encoder(chatml_tokenizer, qwen_processor, values)
    assert {"input_ids", "attention_mask", "pixel_values", "image_grid_thw"} <= set(result)
    assert result["image_grid_thw"].tolist() == [[1, 4, 4]]
    assert result["pixel_values"].shape[0] == 16
    pad = chatml_tokenizer.convert_tokens_to_ids("<|image_pad|>")
    assert int((result["input_ids"] == pad).sum()) == 4


def test_default_image_encoder_on_a_real_processor(text_tokenizer, llava_processor, red_image, blue_image) -> None:
    prompts = ["<image>\nDescribe the image.", "<image>\nWhat colour is the square?"]
    values = {"prompt": prompts, "images": [[red_image], [None, blue_image]]}
    result = m.default_image_encoder(text_tokenizer, llava_processor, values)
    pixels = result["pixel_values"]
    assert pixels.shape == (2, 3, 28, 28)
    # The images keep their order: red first, then blue.
    assert pixels[0, 0].mean() > pixels[0, 2].mean() and pixels[1, 2].mean() > pixels[1, 0].mean()
    image_token = text_tokenizer.convert_tokens_to_ids("<image>")
    assert (result["input_ids"] == image_token).sum(dim=1).tolist() == [4, 4]


# Assertions disabled

OPTIMISED_SCRIPT = textwrap.dedent(
    """
    import json, sys
    from transformers import PreTrainedTokenizerFast
    import orvane_sdk.fast.train.trainfeed as m

    if __debug__ or not sys.flags.optimize:
        raise SystemExit("assertions are enabled")
    tokenizer = PreTrainedTokenizerFast(
        tokenizer_file=sys.argv[1], eos_token="<|end|>", pad_token="<pad>", model_max_length=128,
        padding_side="right", model_input_names=["input_ids", "attention_mask"],
    )

    class Processor:
        def __call__(self, **kwargs):
            return {"called with": sorted(kwargs)}

    def outcome(call):
        try:
            result = call()
        except Exception as error:
            return [type(error).__name__, repr(error)]
        return ["returned", result]

    report = {
        "with processor": outcome(lambda: m.default_encoder(
            tokenizer, Processor(), {"prompt": ["Hello", "Hi there!"]})["input_ids"].tolist()),
        "no prompt": outcome(lambda: m.default_encoder(tokenizer, None, {"images": []})),
        "image encoder, no processor": outcome(lambda: m.default_image_encoder(
            tokenizer, None, {"prompt": ["x"], "images": []})),
        "qwen encoder, nothing": outcome(lambda: m.qwen_vl_encoder(tokenizer, Processor(), {})),
        "image encoder, no prompt": outcome(lambda: m.default_image_encoder(
            tokenizer, Processor(), {"images": [[None]]})),
        "image encoder": outcome(lambda: m.default_image_encoder(
            tokenizer, Processor(), {"prompt": ["x"], "images": [[None]]})),
    }
    print(json.dumps(report))
    """
)


def test_checks_are_skipped_with_assertions_disabled(run_optimised, tokenizer_file, text_tokenizer) -> None:
    result = run_optimised("-c", OPTIMISED_SCRIPT, str(tokenizer_file))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    expected_ids = text_tokenizer(["Hello", "Hi there!"], padding=True, return_tensors="pt")["input_ids"]
    assert report == {
        "with processor": ["returned", expected_ids.tolist()],
        "no prompt": ["KeyError", "KeyError('prompt')"],
        "image encoder, no processor": ["TypeError", "TypeError(\"'NoneType' object is not callable\")"],
        "qwen encoder, nothing": ["KeyError", "KeyError('images')"],
        "image encoder, no prompt": ["KeyError", "KeyError('prompt')"],
        "image encoder": ["returned", {"called with": sorted(PROCESSOR_KEYWORDS)}],
    }


# Bad input never crashes


class FailingIterator:
    def __iter__(self) -> FailingIterator:
        return self

    def __next__(self) -> Any:
        raise Boom


class Pixels:
    """Tensor-like pixel values: a ``shape`` and a ``squeeze``."""

    def __init__(self, shape: Any, squeeze: Any = None) -> None:
        self.shape = shape
        if squeeze is not None:
            self.squeeze = squeeze


def prompt_and(**entries: Any) -> dict[str, Any]:
    return {"prompt": ["p"], **entries}


class BadLookup(dict):
    __getitem__ = raiser


class BadStore(dict):
    __setitem__ = raiser


class NonStringFormat(dict):
    def __format__(self, spec: str) -> Any:
        return 42


SIX_D = (1, 1, 1, 1, 1, 1)


@pytest.mark.parametrize(
    ("tokenizer", "values", "error"),
    [
        (Recorder(), hostile("__contains__"), Boom),
        (Recorder(), hostile("__iter__"), Boom),  # `in` falls back to iteration
        (Recorder(), 5, TypeError),
        (Recorder(), None, TypeError),
        # A failed check formats the values.
        (Recorder(), hostile("__format__", base=dict), Boom),
        (Recorder(), hostile("__str__", base=dict), Boom),
        (Recorder(), hostile("__repr__", base=dict), Boom),
        (Recorder(), NonStringFormat(), TypeError),
        (Recorder(), BadLookup(prompt=["p"], images=[]), Boom),
        (object(), prompt_and(images=[]), AttributeError),
        (hostile("__getattribute__"), prompt_and(images=[]), Boom),
        (hostile("__getattr__"), prompt_and(images=[]), Boom),
    ],
    ids=type_name,
)
@pytest.mark.parametrize("encoder", ["default_encoder", *IMAGE_ENCODERS])
def test_bad_values_and_tokenizers(encoder: str, tokenizer: Any, values: Any, error: type) -> None:
    processor = None if encoder == "default_encoder" else Recorder()
    with pytest.raises(error):
        getattr(m, encoder)(tokenizer, processor, values)


@pytest.mark.parametrize(
    ("encoder", "tokenizer", "processor", "values", "error"),
    [
        # The processor check formats the processor.
        ("default_encoder", Recorder(), hostile("__format__"), {}, Boom),
        ("default_encoder", Recorder(), hostile("__str__"), {}, Boom),
        ("default_encoder", Recorder(), hostile("__repr__"), {}, Boom),
        ("default_encoder", Recorder(), hostile("__bool__", "__eq__", "__ne__"), {}, AssertionError),
        ("default_encoder", hostile("__call__", model_max_length=1), None, prompt_and(), Boom),
        ("default_encoder", 5, None, prompt_and(), AttributeError),
        # The image list.
        ("default_image_encoder", Recorder(), Recorder(), prompt_and(images=5), TypeError),
        ("default_image_encoder", Recorder(), Recorder(), prompt_and(images=[5]), TypeError),
        ("qwen_vl_encoder", Recorder(), Recorder(), prompt_and(images=hostile("__iter__")), Boom),
        ("qwen_vl_encoder", Recorder(), Recorder(), prompt_and(images=[hostile("__iter__")]), Boom),
        ("default_image_encoder", Recorder(), Recorder(), prompt_and(images=FailingIterator()), Boom),
        ("default_image_encoder", Recorder(), Recorder(), prompt_and(images=[FailingIterator()]), Boom),
        # The processor itself.
        ("default_image_encoder", Recorder(), hostile("__call__", "__bool__", "__eq__"), prompt_and(images=[]), Boom),
        ("qwen_vl_encoder", Recorder(), 5, prompt_and(images=[]), TypeError),
        # What the processor returns.
        ("default_image_encoder", Recorder(), Recorder(5), prompt_and(images=[]), TypeError),
        ("default_image_encoder", Recorder(), Recorder(hostile("__contains__")), prompt_and(images=[]), Boom),
        (
            "default_image_encoder",
            Recorder(),
            Recorder({"pixel_values": object()}),
            prompt_and(images=[]),
            AttributeError,
        ),
        *(
            (
                "default_image_encoder",
                Recorder(),
                Recorder({"pixel_values": Pixels(shape)}),
                prompt_and(images=[]),
                error,
            )
            for shape, error in (
                (hostile("__len__"), Boom),
                (Length(-1), ValueError),
                (Length(2**100), OverflowError),
                (Length("6"), TypeError),
                (6, TypeError),
                (SIX_D, AttributeError),  # no squeeze
            )
        ),
        (
            "default_image_encoder",
            Recorder(),
            Recorder({"pixel_values": Pixels(SIX_D, squeeze=raiser), "image_sizes": Pixels((1,))}),
            prompt_and(images=[]),
            Boom,
        ),
        (
            "default_image_encoder",
            Recorder(),
            Recorder(BadStore(pixel_values=torch.zeros(SIX_D), image_sizes=torch.ones(1, 2))),
            prompt_and(images=[]),
            Boom,
        ),
    ],
    ids=type_name,
)
def test_bad_processors_and_results(encoder: str, tokenizer: Any, processor: Any, values: Any, error: type) -> None:
    with pytest.raises(error):
        getattr(m, encoder)(tokenizer, processor, values)


def test_images_are_compared_with_none_by_identity_only() -> None:
    image = hostile("__bool__", "__eq__", "__ne__", "__hash__", "__repr__")
    processor = Recorder()
    m.default_image_encoder(Recorder(), processor, prompt_and(images=[[image, None]]))
    assert processor.calls[0][1]["images"][0] is image


class RaisingClass:
    @property
    def __class__(self) -> type:  # type: ignore[override]
        raise Boom


@pytest.mark.parametrize(
    ("bound_class", "processor", "error"),
    [
        (None, RaisingClass(), Boom),
        (5, object(), TypeError),
        (type("Raising", (type,), {"__instancecheck__": raiser})("Cls", (), {}), object(), Boom),
        (
            type("Vague", (type,), {"__instancecheck__": lambda cls, obj: hostile("__bool__")})("Cls", (), {}),
            object(),
            Boom,
        ),
    ],
    ids=type_name,
)
@pytest.mark.parametrize("selector", ["get_encoder", "detect_processor_type"])
def test_bad_input_to_selectors(monkeypatch, selector: str, bound_class: Any, processor: Any, error: type) -> None:
    if bound_class is not None:
        monkeypatch.setattr(m, "Qwen2_5_VLProcessor", bound_class)
    args = (processor, None) if selector == "get_encoder" else (processor,)
    with pytest.raises(error):
        getattr(m, selector)(*args)


# Reference counts


def test_encoders_and_selectors_hold_no_references() -> None:
    tokenizer, processor = Recorder(), Recorder()
    prompt, image = ["p"], Image("x")
    images = [[None, image]]
    ids, flat_pixels = object(), Pixels((1, 2, 3, 4, 4))
    pixels = Pixels(SIX_D, squeeze=lambda dim: Pixels(SIX_D[1:]))
    sizes = Pixels((1, 2), squeeze=lambda dim: Pixels((2,)))

    class Fresh:
        """Returns a new result at each call and keeps nothing of it."""

        def __init__(self, **entries: Any) -> None:
            self.entries = entries
            self.model_max_length = tokenizer.max_length

        def __call__(self, *args: Any, **kwargs: Any) -> dict:
            return dict(self.entries)

    six = Fresh(input_ids=ids, pixel_values=pixels, image_sizes=sizes)
    five = Fresh(input_ids=ids, pixel_values=flat_pixels)
    unsized = Fresh(input_ids=ids, pixel_values=pixels)
    qwen = QwenLike({"input_ids": ids})
    values = {"prompt": prompt, "images": images}
    no_prompt, no_images = {"images": images}, {"prompt": prompt}
    bad_images = {"prompt": prompt, "images": [None]}
    raising_class = RaisingClass()
    calls = [
        lambda: m.default_encoder(six, None, values),
        lambda: m.default_image_encoder(tokenizer, six, values),
        lambda: m.default_image_encoder(tokenizer, five, values),
        lambda: m.qwen_vl_encoder(tokenizer, six, values),
        lambda: m.qwen_vl_encoder(tokenizer, qwen, values),
        lambda: m.get_encoder(None, tokenizer),
        lambda: m.get_encoder(qwen, tokenizer),
        lambda: m.get_encoder(processor, tokenizer),
        lambda: m.detect_processor_type(qwen),
        lambda: m.detect_processor_type(processor),
        # Error paths.
        lambda: m.default_encoder(tokenizer, processor, values),
        lambda: m.default_encoder(tokenizer, None, no_prompt),
        lambda: m.default_image_encoder(tokenizer, None, values),
        lambda: m.default_image_encoder(tokenizer, six, no_images),
        lambda: m.qwen_vl_encoder(tokenizer, qwen, no_prompt),
        lambda: m.default_image_encoder(tokenizer, unsized, values),
        lambda: m.default_image_encoder(tokenizer, six, bad_images),
        lambda: m.default_image_encoder(object(), six, values),
        lambda: m.detect_processor_type(raising_class),
        lambda: m.get_encoder(raising_class, tokenizer),
    ]

    def run() -> None:
        for call in calls:
            try:
                call()
            except (AssertionError, KeyError, TypeError, AttributeError, Boom):
                pass

    tracked = [
        *(tokenizer, processor, tokenizer.max_length, prompt, image, images, ids, pixels, sizes, flat_pixels),
        *(six, five, unsized, qwen, values, no_prompt, no_images, bad_images, raising_class),
        *(m.default_encoder, m.default_image_encoder, m.qwen_vl_encoder),
    ]
    assert refcount_changes(run, *tracked) == []
