"""Generation with the per-sequence attention is generation with sdpa, under each cache Transformers
offers (dynamic, static, sliding-window layers, quantized), in prefill and decoding, for one prompt, a
batch of prompts of one length and a left-padded batch: the same tokens and the same scores, on tiny
random models (a full-attention Llama, a Mistral with a window narrower than the prompts, a Gemma 3 with
sliding and full layers) and on the real SmolLM2. And the window only costs where a sequence reaches it.
"""

from __future__ import annotations

from typing import Any

import pytest
import torch
import transformers
from transformers.cache_utils import Cache, QuantizedLayer

from orvane_sdk.fast.train.packing import _attention
from tests.test_packing_exact import VOCAB, tiny_model

_attention.register()

NEW_TOKENS = 8
CACHES = ["dynamic", "static", "quantized"]
PROMPTS = ["one", "batch", "left_padded"]


class RoundingLayer(QuantizedLayer):
    """A quantized cache layer whose quantization is a round trip through bfloat16, so that no
    quantization package is needed; a short residual makes decoding read the quantized keys."""

    def _quantize(self, tensor: torch.Tensor, axis: int) -> torch.Tensor:
        return tensor.to(torch.bfloat16)

    def _dequantize(self, q_tensor: torch.Tensor) -> torch.Tensor:
        return q_tensor.to(torch.float32)


def prompts(kind: str, ids: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    if kind == "one":
        return ids[:1], torch.ones_like(ids[:1])
    mask = torch.ones_like(ids)
    if kind == "left_padded":
        mask[1, :4] = 0
    return ids, mask


def generated(model: Any, attention: str, ids: torch.Tensor, mask: torch.Tensor, cache: str) -> tuple[Any, Any]:
    model.set_attn_implementation(attention)
    options: dict[str, Any] = {}
    if cache == "static":
        options["cache_implementation"] = "static"
    elif cache == "quantized":
        layers = [RoundingLayer(residual_length=2) for _ in range(model.config.num_hidden_layers)]
        options["past_key_values"] = Cache(layers=layers)
    out = model.generate(
        input_ids=ids,
        attention_mask=mask,
        max_new_tokens=NEW_TOKENS,
        do_sample=False,
        output_scores=True,
        return_dict_in_generate=True,
        pad_token_id=0,
        **options,
    )
    return out.sequences, torch.stack(out.scores)


def assert_same_generation(model: Any, ids: torch.Tensor, mask: torch.Tensor, cache: str) -> None:
    with torch.no_grad():
        want_tokens, want_scores = generated(model, "sdpa", ids, mask, cache)
        tokens, scores = generated(model, _attention.NAME, ids, mask, cache)
    assert torch.equal(tokens, want_tokens)
    torch.testing.assert_close(scores, want_scores, rtol=0, atol=1e-4)


@pytest.fixture(scope="module")
def models() -> dict[str, Any]:
    return {family: tiny_model(family).eval() for family in ("llama", "mistral", "gemma3")}


@pytest.mark.parametrize("kind", PROMPTS)
@pytest.mark.parametrize("cache", CACHES)
@pytest.mark.parametrize("family", ["llama", "mistral", "gemma3"])
def test_generation_is_sdpa_s_under_each_cache(models: dict[str, Any], family: str, cache: str, kind: str) -> None:
    if cache == "quantized" and family != "llama":
        pytest.skip("a quantized cache holds full-attention layers only")
    ids = torch.randint(3, VOCAB, (2, 9), generator=torch.Generator().manual_seed(1))
    assert_same_generation(models[family], *prompts(kind, ids), cache)


@pytest.mark.parametrize("cache", ["dynamic", "static"])
def test_smollm2_generates_as_with_sdpa(cache: str) -> None:
    name = "HuggingFaceTB/SmolLM2-135M-Instruct"
    tokenizer = transformers.AutoTokenizer.from_pretrained(name, padding_side="left")
    model = transformers.AutoModelForCausalLM.from_pretrained(name, dtype=torch.float32).eval()
    chats = [[{"role": "user", "content": "What is the capital of France?"}], [{"role": "user", "content": "Hi"}]]
    texts = [tokenizer.apply_chat_template(chat, tokenize=False, add_generation_prompt=True) for chat in chats]
    for batch in (texts[:1], texts):  # one prompt without padding, then two left-padded
        encoded = tokenizer(batch, return_tensors="pt", padding=True)
        assert_same_generation(model, encoded["input_ids"], encoded["attention_mask"], cache)


def test_the_window_costs_only_where_a_sequence_reaches_it(monkeypatch: pytest.MonkeyPatch) -> None:
    """A window wider than every sequence leaves the grouped causal calls; a narrower one is applied."""
    written_out: list[int] = []
    explicit = _attention._explicit
    monkeypatch.setattr(_attention, "_explicit", lambda q, *rest: written_out.append(q.shape[2]) or explicit(q, *rest))
    module = torch.nn.Module()
    module.num_key_value_groups = 2  # type: ignore[assignment]
    torch.manual_seed(0)
    query, key, value = torch.randn(1, 4, 12, 8), torch.randn(1, 2, 12, 8), torch.randn(1, 2, 12, 8)
    cuts = torch.tensor([0, 5, 12])

    def attend(window: int | None) -> torch.Tensor:
        out, _ = _attention.varlen_attention_forward(
            module, query, key, value, None, sliding_window=window, cu_seq_lens_q=cuts, cu_seq_lens_k=cuts
        )
        return out

    torch.testing.assert_close(attend(7), attend(None))
    assert written_out == []
    narrow = attend(6)  # the second sequence's last key is 6 positions after its first
    assert written_out == [5, 7] and not torch.allclose(narrow, attend(None))
