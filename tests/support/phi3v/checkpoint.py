"""A tiny random Phi-3-vision checkpoint in the Hugging Face layout, a PEFT adapter
for its language model, and the same checkpoint with that adapter merged in.

The language model is a Hugging Face ``Phi3ForCausalLM`` (fused ``qkv_proj`` and
``gate_up_proj``, as in Phi-3 and Phi-3.5-vision); the vision part is a CLIP
ViT-L/14-336 cut to one layer, the separators and the projection. About 18 M
parameters in float32; everything is built offline.
"""

from __future__ import annotations

import json
import shutil
from dataclasses import dataclass
from pathlib import Path

import torch
from peft import LoraConfig, get_peft_model
from safetensors.torch import save_file
from tokenizers import Tokenizer, models, pre_tokenizers
from transformers import CLIPVisionConfig, CLIPVisionModel, Phi3Config, Phi3ForCausalLM, PreTrainedTokenizerFast

PROCESSING = Path(__file__).with_name("processing_tiny_phi3v.py")
VOCAB_SIZE = 32064
IMAGE_TOKEN_ID = 32044
SPECIALS = ["<unk>", "<s>", "</s>", "<|user|>", "<|assistant|>", "<|end|>"]
IMAGE_TAGS = [f"<|image_{n}|>" for n in range(1, 5)]
WORDS = "describe the image in one word what colour is it tell me a story about".split()
CHAT_TEMPLATE = (
    "{% for message in messages %}<|{{ message['role'] }}|> {{ message['content'] }} <|end|> {% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>{% endif %}"
)
# The modules a Phi-3 adapter trains, by their fused names.
TARGET_MODULES = ["qkv_proj", "o_proj", "gate_up_proj", "down_proj"]


@dataclass(frozen=True)
class Checkpoints:
    base: Path
    adapter: Path
    merged: Path


def language_config() -> Phi3Config:
    return Phi3Config(
        architectures=["Phi3VForCausalLM"],
        vocab_size=VOCAB_SIZE,
        hidden_size=128,
        intermediate_size=256,
        num_hidden_layers=2,
        num_attention_heads=4,
        num_key_value_heads=4,
        max_position_embeddings=4096,
        bos_token_id=SPECIALS.index("<s>"),
        eos_token_id=SPECIALS.index("<|end|>"),
        pad_token_id=SPECIALS.index("<unk>"),
        tie_word_embeddings=False,
        torch_dtype="float32",
        # What the engine's Phi-3-vision reads: CLIP's features at layer 0 (a one-layer
        # tower) and the HD transform with learnt separators.
        img_processor={
            "image_dim_out": 1024,
            "model_name": "openai/clip-vit-large-patch14-336",
            "name": "clip_vision_model",
            "num_img_tokens": 144,
            "layer_idx": 0,
            "type_feature": "patch",
        },
        embd_layer={
            "embedding_cls": "image",
            "hd_transform_order": "sub_glb",
            "projection_cls": "mlp",
            "use_hd_transform": True,
            "with_learnable_separator": True,
        },
    )


def vision_weights(hidden_size: int) -> dict[str, torch.Tensor]:
    clip = CLIPVisionModel(
        CLIPVisionConfig(
            hidden_act="quick_gelu",
            hidden_size=1024,
            image_size=336,
            intermediate_size=4096,
            num_attention_heads=16,
            num_hidden_layers=1,
            patch_size=14,
            projection_dim=768,
        )
    )
    prefix = "model.vision_embed_tokens."
    # Phi-3-vision names the tower's weights img_processor.vision_model.*; Transformers 4
    # nests them under vision_model. in CLIPVisionModel, Transformers 5 does not.
    tower = {name.removeprefix("vision_model."): value for name, value in clip.state_dict().items()}
    weights = {prefix + "img_processor.vision_model." + name: value for name, value in tower.items()}
    weights[prefix + "glb_GN"] = torch.randn(1, 1, 4096) * 0.02
    weights[prefix + "sub_GN"] = torch.randn(1, 1, 1, 4096) * 0.02
    for index, (inputs, outputs) in {0: (4096, hidden_size), 2: (hidden_size, hidden_size)}.items():
        weights[f"{prefix}img_projection.{index}.weight"] = torch.randn(outputs, inputs) * 0.02
        weights[f"{prefix}img_projection.{index}.bias"] = torch.zeros(outputs)
    return weights


def tokenizer() -> PreTrainedTokenizerFast:
    """A word-level tokenizer over the full Phi-3 vocabulary, the image token at 32044."""
    named = SPECIALS + IMAGE_TAGS + WORDS

    def token(index: int) -> str:
        if index < len(named):
            return named[index]
        return "<|image|>" if index == IMAGE_TOKEN_ID else f"tok{index}"

    vocab = {token(index): index for index in range(VOCAB_SIZE)}
    backend = Tokenizer(models.WordLevel(vocab, unk_token="<unk>"))
    backend.pre_tokenizer = pre_tokenizers.Whitespace()
    wrapped = PreTrainedTokenizerFast(
        tokenizer_object=backend,
        unk_token="<unk>",
        bos_token="<s>",
        eos_token="<|end|>",
        pad_token="<unk>",
        additional_special_tokens=SPECIALS[3:] + IMAGE_TAGS + ["<|image|>"],
        chat_template=CHAT_TEMPLATE,
    )
    assert len(wrapped) == VOCAB_SIZE
    return wrapped


def write_checkpoint(folder: Path, language: torch.nn.Module, vision: dict[str, torch.Tensor]) -> Path:
    folder.mkdir(parents=True)
    language.config.save_pretrained(folder)
    weights = {name: value.contiguous() for name, value in language.state_dict().items()} | vision
    save_file(weights, folder / "model.safetensors", metadata={"format": "pt"})
    tokenizer().save_pretrained(folder)
    shutil.copy(PROCESSING, folder)
    (folder / "processor_config.json").write_text(
        json.dumps(
            {
                "processor_class": "TinyPhi3VProcessor",
                "auto_map": {"AutoProcessor": "processing_tiny_phi3v.TinyPhi3VProcessor"},
            }
        )
    )
    return folder


def build(root: Path, seed: int = 0) -> Checkpoints:
    torch.manual_seed(seed)
    config = language_config()
    language = Phi3ForCausalLM(config).eval()
    vision = vision_weights(config.hidden_size)
    base = write_checkpoint(root / "base", language, vision)
    language.name_or_path = str(base)

    # Random A and B, so the adapter changes the output.
    lora = LoraConfig(r=8, lora_alpha=16, target_modules=TARGET_MODULES, init_lora_weights=False)
    adapted = get_peft_model(language, lora)
    adapter = root / "adapter"
    adapted.save_pretrained(adapter)
    merged = write_checkpoint(root / "merged", adapted.merge_and_unload(), vision)
    return Checkpoints(base=base, adapter=adapter, merged=merged)
