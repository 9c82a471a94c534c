"""A batch with pictures laid out without padding computes what the padded batch computes for each
sequence: the real SmolVLM-256M (Idefics3) and tiny random Qwen2-VL and Qwen2.5-VL models, float32,
with sdpa (the packed mask derived from the positions) and with the per-sequence attention. Both
batches come from trainfeed2's collator on the same items; the per-sequence loss sums of a forward,
the loss of a plain Trainer's training step and its gradients of the text model, the vision tower
and the connector agree. Each condition of the layout is needed: positions that do not restart,
pictures out of row order or a cache built make the sums differ."""

from __future__ import annotations

from collections.abc import Callable
from itertools import pairwise
from pathlib import Path
from typing import Any

import pytest
import torch
from PIL import Image

from orvane_sdk.fast.train import trainfeed2
from orvane_sdk.fast.train.packing import _attention, padding_free
from tests.support import memory, offline
from tests.test_packing_exact import (
    assert_same_gradients,
    few_threads,  # noqa: F401 - autouse: two threads per test worker
    token_losses,
    trainer_step,
)

SMOLVLM = "HuggingFaceTB/SmolVLM-256M-Instruct"
ATTENTIONS = ["sdpa", _attention.NAME]
FAMILIES = ["smolvlm", "Qwen2VLProcessor", "Qwen2_5_VLProcessor"]
# Pictures of different sizes and colours, questions and answers of different lengths.
ROWS = [((64, 64), "red", "What colour is the picture?", 1), ((84, 28), "blue", "And this one?", 3)]
# The parameters whose gradients are compared, by the part of the model they are in (SmolVLM keeps
# only these trainable: its 256M gradients twice over would not fit the test's memory).
PARTS = {
    "smolvlm": {
        "text model": "model.text_model.layers.0.self_attn.q_proj.weight",
        "vision tower": "model.vision_model.encoder.layers.0.self_attn.q_proj.weight",
        "connector": "model.connector.modality_projection.proj.weight",
    },
    "qwen": {"text model": "language_model.", "vision tower": "visual.blocks.", "connector": "visual.merger."},
}

_attention.register()


def tiny_qwen(processor: Any, family: str) -> Any:
    """Two text layers of width 64 with the processor's tokens, one vision block; random weights."""
    import transformers

    name = {"Qwen2VLProcessor": "Qwen2VL", "Qwen2_5_VLProcessor": "Qwen2_5_VL"}[family]
    tokenizer = processor.tokenizer
    ids = {t: tokenizer.convert_tokens_to_ids(t) for t in ("<|image_pad|>", "<|video_pad|>", "<|vision_start|>")}
    text = {
        "vocab_size": len(tokenizer),
        "hidden_size": 64,
        "intermediate_size": 128,
        "num_hidden_layers": 2,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "rope_scaling": {"type": "mrope", "mrope_section": [2, 3, 3]},
        "max_position_embeddings": 512,
    }
    vision = {"depth": 1, "embed_dim": 32, "hidden_size": 64, "num_heads": 2, "intermediate_size": 64}
    vision |= {"out_hidden_size": 64, "patch_size": 14, "spatial_merge_size": 2, "temporal_patch_size": 2}
    if name == "Qwen2_5_VL":
        vision |= {"fullatt_block_indexes": [0], "window_size": 56}
    config = getattr(transformers, f"{name}Config")(
        text_config=text,
        vision_config=vision,
        image_token_id=ids["<|image_pad|>"],
        video_token_id=ids["<|video_pad|>"],
        vision_start_token_id=ids["<|vision_start|>"],
    )
    torch.manual_seed(0)
    return getattr(transformers, f"{name}ForConditionalGeneration")(config).float()


@pytest.fixture(scope="module")
def families(chatml_tokenizer: Any) -> Callable[[str], tuple[Any, Any, str]]:
    """A family's model, processor and response template, each built once per module."""
    built: dict[str, tuple[Any, Any, str]] = {}

    def get(family: str) -> tuple[Any, Any, str]:
        if family not in built:
            if family == "smolvlm":
                from transformers import AutoModelForImageTextToText, AutoProcessor

                processor = AutoProcessor.from_pretrained(SMOLVLM)
                processor.image_processor.do_image_splitting = False  # one 512-pixel tile per picture
                with memory.claim(3 * memory.GIB, "SmolVLM-256M in float32"):
                    model = AutoModelForImageTextToText.from_pretrained(SMOLVLM, dtype=torch.float32)
                keep = set(PARTS["smolvlm"].values())
                for name, parameter in model.named_parameters():
                    parameter.requires_grad_(name in keep)
                built[family] = (model, processor, "Assistant:")
            else:
                processor = offline.qwen_processor(chatml_tokenizer, family)
                built[family] = (tiny_qwen(processor, family), processor, "<|im_start|>assistant\n")
        return built[family]

    return get


def items(processor: Any) -> list[dict[str, Any]]:
    """trainfeed2's items for ROWS, made anew (a collator takes their "idx")."""
    made = []
    for i, (size, colour, question, answers) in enumerate(ROWS):
        picture = Image.new("RGB", size, colour)
        messages = [
            {"role": "user", "content": [{"type": "image", "image": picture}, {"type": "text", "text": question}]},
            {"role": "assistant", "content": [{"type": "text", "text": "It is a colour. " * answers}]},
        ]
        prompt = processor.apply_chat_template(messages, tokenize=False)
        made.append({"prompt": prompt, "messages": messages, "idx": i, "eval_mode": False})
    return made


def batches(family: str, families: Callable[..., Any], attention: str) -> tuple[Any, dict[str, Any], dict[str, Any]]:
    model, processor, template = families(family)
    model.set_attn_implementation(attention)
    model.config.use_cache = True  # the default, which a plain Trainer leaves
    model.train()
    collator = trainfeed2.OrvaneDataCollator(processor.tokenizer, template, processor)
    padded = dict(collator(items(processor)))
    packed = dict(padding_free(collator, model=model)(items(processor)))
    return model, padded, packed


def loss_sums(model: Any, batch: dict[str, Any]) -> torch.Tensor:
    """Each sequence's loss sum: a padded batch's rows, a packed batch's spans between its bounds."""
    with torch.no_grad():
        losses = token_losses(model(**batch).logits, batch["labels"])
    if "cu_seq_lens_q" not in batch:
        return losses.sum(dim=1)
    return torch.stack([losses[0, a:b].sum() for a, b in pairwise(batch["cu_seq_lens_q"].tolist())])


def parts_of(family: str, grads: dict[str, torch.Tensor]) -> dict[str, list[str]]:
    patterns = PARTS["smolvlm" if family == "smolvlm" else "qwen"]
    return {part: [name for name in grads if pattern in name] for part, pattern in patterns.items()}


@pytest.mark.parametrize("attention", ATTENTIONS)
@pytest.mark.parametrize("family", FAMILIES)
def test_a_packed_batch_with_pictures_computes_each_sequence_as_the_padded_one(
    family: str, attention: str, families: Callable[..., Any], tmp_path: Path
) -> None:
    model, padded, packed = batches(family, families, attention)
    assert "attention_mask" not in packed and packed["use_cache"] is False
    assert packed["input_ids"].shape[0] == 1
    torch.testing.assert_close(loss_sums(model, packed), loss_sums(model, padded), rtol=1e-5, atol=1e-5)
    padded_loss, padded_grads = trainer_step(model, padded, tmp_path)
    packed_loss, packed_grads = trainer_step(model, packed, tmp_path)
    torch.testing.assert_close(packed_loss, padded_loss, rtol=1e-5, atol=1e-6)
    assert all(parts_of(family, padded_grads).values()), parts_of(family, padded_grads)
    assert_same_gradients(padded_grads, packed_grads)


def positions_continue(batch: dict[str, Any]) -> dict[str, Any]:
    positions = batch["position_ids"].clone()
    positions[0] = torch.arange(positions.shape[-1])  # the plain positions: one sequence
    return batch | {"position_ids": positions}


def pictures_out_of_order(batch: dict[str, Any]) -> dict[str, Any]:
    if "image_grid_thw" not in batch:
        return batch | {"pixel_values": batch["pixel_values"].flip(1)}
    grids = batch["image_grid_thw"]
    first = int(grids[0].prod())
    pixels = batch["pixel_values"]
    return batch | {"pixel_values": torch.cat([pixels[first:], pixels[:first]]), "image_grid_thw": grids.flip(0)}


def cache_built(batch: dict[str, Any]) -> dict[str, Any]:
    return {key: value for key, value in batch.items() if key != "use_cache"}


@pytest.mark.parametrize("fault", [positions_continue, pictures_out_of_order, cache_built])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_packed_batch_with_pictures_without_its_conditions_differs(
    family: str, fault: Callable[[dict[str, Any]], dict[str, Any]], families: Callable[..., Any]
) -> None:
    model, padded, packed = batches(family, families, "sdpa")
    expected = loss_sums(model, padded)
    assert torch.allclose(loss_sums(model, packed), expected, rtol=1e-5, atol=1e-5)
    assert (loss_sums(model, fault(packed)) - expected).abs().max() > 1e-2


def test_families_without_a_layout_and_qwen_without_the_model_are_refused(
    llava_processor: Any, qwen_processor: Any
) -> None:
    collator = trainfeed2.OrvaneDataCollator(llava_processor.tokenizer, "<|assistant|>\n", llava_processor)
    with pytest.raises(ValueError, match="batches of LlavaProcessor keep their padding"):
        padding_free(collator)
    collator = trainfeed2.OrvaneDataCollator(qwen_processor.tokenizer, "<|im_start|>assistant\n", qwen_processor)
    with pytest.raises(ValueError, match=r"Qwen2\.5-VL batches needs the model"):
        padding_free(collator)
