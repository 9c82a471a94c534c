"""A batch without padding computes exactly what the padded batch computes for each sequence.

For the real SmolLM2 and tiny random models of the Llama, Qwen2 and Gemma 3 families (Gemma 3 with a
sliding-window layer narrower than the rows), with each attention implementation, the per-sequence
loss sums and the gradients of a padded batch and of the same rows packed into one agree, under a
plain Trainer's training step and under a bare forward, each with the model's default config
(`use_cache=True`). FlexAttention has no backward on the CPU: there only the bare forward's loss
sums are compared.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from itertools import pairwise
from pathlib import Path
from typing import Any

import pytest
import torch

from orvane_sdk.fast.train.packing import _attention
from tests.support.packed import pack

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

VOCAB = 96
LENGTHS = [7, 12, 3, 9]
PROMPT = 2  # leading tokens of each row left out of the loss, as a masked prompt is
FAMILIES = ["smollm2", "llama", "qwen2", "gemma3"]
ATTENTIONS = ["eager", "sdpa", "flex_attention", _attention.NAME]
FLEX_BACKWARD = torch.cuda.is_available()

_attention.register()


def tiny_model(family: str) -> Any:
    """Two layers of width 64, four query heads sharing two key-value heads, random weights."""
    import transformers

    torch.manual_seed(0)
    shape = {
        "vocab_size": VOCAB,
        "hidden_size": 64,
        "intermediate_size": 128,
        "num_hidden_layers": 2,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "max_position_embeddings": 128,
    }
    if family == "llama":
        return transformers.LlamaForCausalLM(transformers.LlamaConfig(**shape))
    if family == "qwen2":
        return transformers.Qwen2ForCausalLM(transformers.Qwen2Config(**shape))
    if family == "mistral":  # a window narrower than most rows, on every layer
        return transformers.MistralForCausalLM(transformers.MistralConfig(**shape, sliding_window=5))
    config = transformers.Gemma3TextConfig(
        **shape, head_dim=16, sliding_window=4, layer_types=["sliding_attention", "full_attention"]
    )
    return transformers.Gemma3ForCausalLM(config)


def smollm2_rows(tokenizer: Any) -> list[list[int]]:
    chats = [("Hi", "Hello! How can I help?"), ("What is two and two?", "Four.")]
    return [
        tokenizer.apply_chat_template(
            [{"role": "user", "content": q}, {"role": "assistant", "content": a}], return_dict=False
        )
        for q, a in chats
    ]


@pytest.fixture(scope="module", autouse=True)
def few_threads() -> Any:
    """Two threads per test worker: the rows are short, and more threads only contend on a busy machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(before)


@pytest.fixture(scope="module")
def families() -> Callable[[str], tuple[Any, list[list[int]], int]]:
    """A family's model, its rows and its padding id, each built once per module."""
    built: dict[str, tuple[Any, list[list[int]], int]] = {}

    def get(family: str) -> tuple[Any, list[list[int]], int]:
        if family not in built:
            if family == "smollm2":
                import demo_smollm2

                tokenizer = demo_smollm2.load_tokenizer()
                built[family] = (demo_smollm2.load_model(tokenizer), smollm2_rows(tokenizer), tokenizer.pad_token_id)
            else:
                generator = torch.Generator().manual_seed(1)
                rows = [torch.randint(1, VOCAB, (n,), generator=generator).tolist() for n in LENGTHS]
                built[family] = (tiny_model(family), rows, 0)
        return built[family]

    return get


def padded_batch(rows: list[list[int]], pad_id: int) -> dict[str, torch.Tensor]:
    """Left-padded, as the collators pad: labels are the ids but for each row's prompt and padding."""
    width = max(map(len, rows))
    ids = torch.full((len(rows), width), pad_id)
    mask = torch.zeros((len(rows), width), dtype=torch.long)
    for i, row in enumerate(rows):
        ids[i, width - len(row) :] = torch.tensor(row)
        mask[i, width - len(row) :] = 1
    labels = ids.masked_fill(mask == 0, -100)
    for i, row in enumerate(rows):
        labels[i, width - len(row) : width - len(row) + PROMPT] = -100
    return {"input_ids": ids, "attention_mask": mask, "labels": labels}


def token_losses(logits: torch.Tensor, labels: torch.Tensor) -> torch.Tensor:
    """Each position's loss on the next label, 0 at the last position and where it is -100."""
    losses = torch.nn.functional.cross_entropy(
        logits[:, :-1].transpose(1, 2).float(), labels[:, 1:], ignore_index=-100, reduction="none"
    )
    return torch.nn.functional.pad(losses, (0, 1))


def loss_sums(model: Any, batch: dict[str, Any], padded: bool) -> torch.Tensor:
    losses = token_losses(model(**batch).logits, batch["labels"])
    if padded:
        return losses.sum(dim=1)
    cuts = batch["cu_seq_lens_q"].tolist()
    return torch.stack([losses[0, a:b].sum() for a, b in pairwise(cuts)])


def gradients(model: Any) -> dict[str, torch.Tensor]:
    grads = {name: p.grad.clone() for name, p in model.named_parameters() if p.grad is not None}
    model.zero_grad(set_to_none=True)
    return grads


def trainer_step(model: Any, batch: dict[str, Any], tmp_path: Path) -> tuple[torch.Tensor, dict[str, torch.Tensor]]:
    """The loss and gradients of one training step of a plain Trainer, the items counted as it counts them."""
    from transformers import Trainer, TrainingArguments

    args = TrainingArguments(output_dir=str(tmp_path), use_cpu=True, report_to=[], per_device_train_batch_size=4)
    trainer = Trainer(model=model, args=args)
    _, items = trainer.get_batch_samples(iter([batch]), 1, torch.device("cpu"))
    loss = trainer.training_step(model, dict(batch), items)
    return loss.detach(), gradients(model)


def assert_same_gradients(padded: dict[str, torch.Tensor], packed: dict[str, torch.Tensor]) -> None:
    """Agreement to float32 rounding: each tensor to 1e-4 of its largest entry."""
    assert padded.keys() == packed.keys() and padded
    for name, expected in padded.items():
        scale = float(expected.abs().max())
        torch.testing.assert_close(
            packed[name], expected, rtol=1e-4, atol=1e-4 * scale, msg=lambda m, name=name: f"{name}: {m}"
        )


@pytest.mark.parametrize("route", ["trainer", "forward"])
@pytest.mark.parametrize("attention", ATTENTIONS)
@pytest.mark.parametrize("family", FAMILIES)
def test_the_packed_batch_computes_each_sequence_as_the_padded_batch_does(
    family: str, attention: str, route: str, families: Callable[..., Any], tmp_path: Path
) -> None:
    model, rows, pad_id = families(family)
    model.set_attn_implementation(attention)
    model.config.use_cache = True  # the default, which Transformers 5's Trainer turns off in its model
    model.train()
    padded = padded_batch(rows, pad_id)
    packed = pack(padded)
    with_backward = attention != "flex_attention" or FLEX_BACKWARD
    if route == "trainer":
        if not with_backward:
            pytest.skip("FlexAttention has no backward on the CPU")
        padded_loss, padded_grads = trainer_step(model, padded, tmp_path)
        packed_loss, packed_grads = trainer_step(model, packed, tmp_path)
        torch.testing.assert_close(packed_loss, padded_loss, rtol=1e-5, atol=1e-6)
        assert_same_gradients(padded_grads, packed_grads)
        return
    with torch.set_grad_enabled(with_backward):
        try:
            padded_sums, packed_sums = loss_sums(model, padded, padded=True), loss_sums(model, packed, padded=False)
        except torch._inductor.exc.InductorError as error:  # FlexAttention is compiled, for the CPU by inductor
            pytest.skip(f"this torch cannot compile FlexAttention for this model on the CPU: {str(error)[:80]}")
        torch.testing.assert_close(packed_sums, padded_sums, rtol=1e-5, atol=1e-5)
    if with_backward:
        padded_sums.sum().backward()
        padded_grads = gradients(model)
        packed_sums.sum().backward()
        assert_same_gradients(padded_grads, gradients(model))


def keep_the_cache(batch: dict[str, Any], padded: dict[str, torch.Tensor]) -> dict[str, Any]:
    return {key: value for key, value in batch.items() if key != "use_cache"}


def train_the_boundaries(batch: dict[str, Any], padded: dict[str, torch.Tensor]) -> dict[str, Any]:
    real = padded["attention_mask"].bool()
    return batch | {"labels": padded["input_ids"][real][None]}


@pytest.mark.parametrize("fault", [keep_the_cache, train_the_boundaries], ids=["use_cache_default", "first_labels"])
def test_a_packed_batch_without_its_conditions_differs_on_stock_attention(
    fault: Callable[..., dict[str, Any]], families: Callable[..., Any]
) -> None:
    """With the model's cache built, sdpa attends across the packed sequences; with each
    sequence's first label kept, the loss trains the previous sequence to predict it."""
    model, rows, pad_id = families("llama")
    model.set_attn_implementation("sdpa")
    model.config.use_cache = True
    model.train()
    padded = padded_batch(rows, pad_id)
    packed = pack(padded)
    faulty = fault(packed, padded)
    with torch.no_grad():
        expected = loss_sums(model, padded, padded=True)
        assert torch.allclose(loss_sums(model, packed, padded=False), expected, rtol=1e-5, atol=1e-5)
        faulty_sums = token_losses(model(**faulty).logits, faulty["labels"]).sum()
    assert (faulty_sums - expected.sum()).abs() > 0.05


@pytest.mark.parametrize(
    ("implementation", "whole_row"),
    [
        ("eager", "eager"),
        ("sdpa", "sdpa"),
        ("flex_attention", "flex_attention"),
        (_attention.NAME, None),
        ("flash_attention_2", None),
        ("kernels-community/flash-attn2", None),
    ],
)
def test_whole_row_attention_names_what_computes_over_the_packed_row(
    implementation: str, whole_row: str | None
) -> None:
    from types import SimpleNamespace

    model = SimpleNamespace(config=SimpleNamespace(_attn_implementation=implementation))
    assert _attention.whole_row_attention(model) == whole_row


def test_generation_with_a_cache_matches_sdpa(families: Callable[..., Any]) -> None:
    """Decoding queries fewer positions than the cache holds keys: they align with the last keys."""
    _attention.register()  # a second time changes nothing
    model, rows, _ = families("gemma3")
    model.eval()
    prompt = torch.tensor([rows[1]])
    outputs = {}
    for attention in ("sdpa", _attention.NAME):
        model.set_attn_implementation(attention)
        with torch.no_grad():
            outputs[attention] = model.generate(prompt, max_new_tokens=6, do_sample=False, use_cache=True)
    assert outputs["sdpa"].tolist() == outputs[_attention.NAME].tolist()


@pytest.mark.parametrize("lengths", [[7, 12, 3, 9], [1], [5, 0, 5], [64, 63, 2, 1, 40, 45]])
def test_sequences_batched_by_length_attend_as_each_alone(lengths: list[int]) -> None:
    """Sequences grouped into one causal call, each padded at its end, give each sequence's own
    attention and gradients, whatever the groups (one, several, an empty sequence)."""
    from itertools import accumulate

    generator = torch.Generator().manual_seed(0)
    n, heads, kv_heads, dim = sum(lengths), 6, 2, 8
    inputs = [torch.randn(1, h, n, dim, generator=generator, requires_grad=True) for h in (heads, kv_heads, kv_heads)]
    cuts = torch.tensor([0, *accumulate(lengths)], dtype=torch.int32)
    module = type("Attention", (), {"num_key_value_groups": heads // kv_heads, "is_causal": True})()
    out, _ = _attention.varlen_attention_forward(module, *inputs, None, cu_seq_lens_q=cuts, cu_seq_lens_k=cuts)
    weights = torch.randn(out.shape, generator=generator)
    grads = torch.autograd.grad((out * weights).sum(), inputs)
    alone = []  # each sequence by the textbook formula, the keys repeated for their query heads
    for start, end in zip(cuts[:-1].tolist(), cuts[1:].tolist(), strict=True):
        q, k, v = (t[0, :, start:end] for t in inputs)
        k, v = (t.repeat_interleave(heads // kv_heads, dim=0) for t in (k, v))
        scores = (q @ k.transpose(1, 2)) / dim**0.5
        scores = scores.masked_fill(torch.ones(end - start, end - start).triu(1).bool(), float("-inf"))
        alone.append((scores.softmax(-1) @ v).transpose(0, 1))
    expected = torch.cat(alone)[None]
    expected_grads = torch.autograd.grad((expected * weights).sum(), inputs)
    torch.testing.assert_close(out, expected)
    for got, want in zip(grads, expected_grads, strict=True):
        torch.testing.assert_close(got, want)
