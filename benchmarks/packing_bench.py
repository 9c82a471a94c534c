"""Batches without padding against padded batches, on the realistic chats and SmolLM2's tokenizer.

- padding share: of the positions of batches of 8 and of 32 (rows cut at the max length), random,
  grouped by the length-grouping sampler (windows of 50 batches) by text size (no tokenizer) and by
  its estimated length (fitted to the tokenizer on 256 rows), grouped by true token lengths, and
  without padding;
- training step: forward, backward and optimizer step of SmolLM2-135M on the CPU, LoRA and full, on
  48 realistic rows in batches of 8: trained tokens/s of random padded batches, length-grouped padded
  batches, the rows packed with the per-sequence attention and with stock sdpa, and the peers'
  padding-free collators and packing on the same rows, each as a ratio to random padded;
- 7B compute: the same batches counted analytically for a Llama-2-7B shape (32 layers, d 4,096, MLP
  11,008, 32 heads, vocabulary 32,000): linear layers per position, attention per score computed.

The rows are cut at ``--max-length`` tokens (2,048, a run's usual limit: in SmolLM2's tokens the
set's tail reaches 5,000) and keep ``--length-scale`` of what remains (half by default, so that the
steps fit in minutes on the CPU; the ratios of padded to real positions hardly depend on it, but
below a half a step's cost that does not grow with its tokens, the weights' reads, weighs on the
fast layouts; 1 runs them whole, and needs about 20 GB for the largest padded batch). For time,
the full steps leave out TRL's padding-free collator, and stock sdpa on the packed row runs only
with ``--whole-row``. The dtype is the
faster of bfloat16 and float32 on one batch of this CPU.
"""

from __future__ import annotations

import argparse
import math
import random
import time
from typing import Any

import torch

from benchmarks import realistic
from benchmarks.common import ROOT

ROWS, BATCH, SHARE_ROWS, MAX_LENGTH = 48, 8, 4000, 2048
WHOLE_ROW = "padding-free, stock sdpa"
# What the full steps run: ours and TRL's packing (the LoRA steps run every layout but the whole row's).
FULL_STEPS = (
    "random, padded",
    "grouped by token length, padded",
    "padding-free, per-sequence attention",
    "TRL packing, per-sequence",
)
LLAMA_7B = {"layers": 32, "d": 4096, "mlp": 11008, "vocab": 32000}


def smollm2() -> Any:
    import sys

    sys.path.insert(0, str(ROOT / "examples"))
    import demo_smollm2

    return demo_smollm2


def token_ids(tokenizer: Any, rows: list[dict[str, Any]]) -> list[list[int]]:
    return [tokenizer.apply_chat_template(row["messages"], tokenize=True, return_dict=False) for row in rows]


def batches_of(order: list[int], size: int) -> list[list[int]]:
    return [order[i : i + size] for i in range(0, len(order), size)]


def random_order(count: int, seed: int = 0) -> list[int]:
    return random.Random(seed).sample(range(count), count)


def grouped_order(
    rows: list[dict[str, Any]], size: int, lengths: list[int] | None = None, tokenizer: Any = None
) -> list[int]:
    from datasets import Dataset

    from orvane_sdk.fast.train.grouping import LengthGroupedSampler

    return list(LengthGroupedSampler(Dataset.from_list(rows), size, lengths=lengths, tokenizer=tokenizer))


def padding_share(batches: list[list[int]], lengths: list[int]) -> float:
    real = sum(lengths[i] for b in batches for i in b)
    return 1 - real / sum(len(b) * max(lengths[i] for i in b) for b in batches)


def padding_shares(tokenizer: Any, max_length: int) -> dict[str, dict[str, float]]:
    rows = realistic.realistic_rows(SHARE_ROWS, seed=11)
    lengths = [min(len(ids), max_length) for ids in token_ids(tokenizer, rows)]
    shares: dict[str, dict[str, float]] = {}
    for size in (8, 32):
        shares[f"batch {size}"] = {
            "random": padding_share(batches_of(random_order(len(rows)), size), lengths),
            "grouped by text size": padding_share(batches_of(grouped_order(rows, size), size), lengths),
            "grouped by estimated length": padding_share(
                batches_of(grouped_order(rows, size, tokenizer=tokenizer), size), lengths
            ),
            "grouped by token length": padding_share(batches_of(grouped_order(rows, size, lengths), size), lengths),
            "padding-free": 0.0,
        }
    return shares


# --- the training step --------------------------------------------------------------------


def padded(rows: list[list[int]], pad_id: int) -> dict[str, torch.Tensor]:
    """Left-padded, as the collators pad; every real token but each row's first is trained."""
    width = max(map(len, rows))
    ids = torch.full((len(rows), width), pad_id)
    mask = torch.zeros_like(ids)
    for i, row in enumerate(rows):
        ids[i, width - len(row) :], mask[i, width - len(row) :] = torch.tensor(row), 1
    return {"input_ids": ids, "attention_mask": mask, "labels": ids.masked_fill(mask == 0, -100), "use_cache": False}


def layouts(ids: list[list[int]], rows: list[dict[str, Any]], pad_id: int) -> dict[str, tuple[str, list[Any]]]:
    """Each layout's batches of the same rows, with the attention it runs under."""
    from trl.trainer.sft_trainer import DataCollatorForLanguageModeling

    from orvane_sdk.fast.train.packing._attention import NAME, register
    from tests.support.packed import pack

    register()

    shuffled = batches_of(random_order(len(ids)), BATCH)
    grouped = batches_of(grouped_order(rows, BATCH, [len(r) for r in ids]), BATCH)
    random_padded = [padded([ids[i] for i in b], pad_id) for b in shuffled]
    trl_free = DataCollatorForLanguageModeling(pad_token_id=pad_id, padding_free=True)
    features = [[{"input_ids": ids[i]} for i in b] for b in shuffled]
    return {
        "random, padded": ("sdpa", random_padded),
        "grouped by token length, padded": ("sdpa", [padded([ids[i] for i in b], pad_id) for b in grouped]),
        "padding-free, per-sequence attention": (NAME, [pack(batch) for batch in random_padded]),
        WHOLE_ROW: ("sdpa", [pack(batch) for batch in random_padded]),
        "TRL padding_free collator, per-sequence": (NAME, [trl_free(f) | {"use_cache": False} for f in features]),
        "TRL packing, per-sequence": (NAME, trl_packed(ids, pad_id)),
    }


def trl_packed(ids: list[list[int]], pad_id: int) -> list[Any]:
    """TRL's own packing of the rows (best-fit decreasing where it has it) into as many rows of
    the longest batch's real tokens as our batches, each collated padding-free."""
    from datasets import Dataset
    from trl.data_utils import pack_dataset
    from trl.trainer.sft_trainer import DataCollatorForLanguageModeling

    strategy = "bfd" if "bfd" in pack_dataset.__doc__ else "ffd"
    per_batch = max(sum(len(ids[i]) for i in b) for b in batches_of(random_order(len(ids)), BATCH))
    packed = pack_dataset(Dataset.from_dict({"input_ids": ids}), seq_length=per_batch, strategy=strategy)
    collator = DataCollatorForLanguageModeling(pad_token_id=pad_id, padding_free=True, return_position_ids=True)
    return [collator([row]) | {"use_cache": False} for row in packed]


def step_seconds(model: Any, batches: list[Any]) -> float:
    # fused AdamW: the Trainer's default optimizer ("adamw_torch_fused") on both lines
    optimizer = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=1e-5, fused=True)
    start = time.perf_counter()
    for batch in batches:
        model(**batch).loss.backward()
        optimizer.step()
        optimizer.zero_grad(set_to_none=True)
    return time.perf_counter() - start


def trained_tokens(batches: list[Any]) -> int:
    return sum(int((b["labels"] != -100).sum()) for b in batches)


def faster_dtype(model: Any, batch: dict[str, Any]) -> tuple[torch.dtype, dict[str, float]]:
    seconds = {}
    for dtype in (torch.bfloat16, torch.float32):
        model.to(dtype)
        step_seconds(model, [batch])  # warm-up
        seconds[str(dtype)] = step_seconds(model, [batch])
    return (torch.bfloat16 if seconds["torch.bfloat16"] < seconds["torch.float32"] else torch.float32), seconds


def smallest(batches: list[Any]) -> list[Any]:
    return [min(batches, key=lambda b: b["input_ids"].numel())]


def training_steps(length_scale: float, max_length: int, rounds: int, whole_row: bool) -> dict[str, Any]:
    demo = smollm2()
    tokenizer = demo.load_tokenizer()
    rows = realistic.realistic_rows(ROWS, seed=3)
    cut = [row[:max_length] for row in token_ids(tokenizer, rows)]
    ids = [row[: max(2, math.ceil(len(row) * length_scale))] for row in cut]
    plans = layouts(ids, rows, tokenizer.pad_token_id)
    real = sum(map(len, ids))
    padded_positions = sum(b["input_ids"].numel() for b in plans["random, padded"][1])
    report: dict[str, Any] = {"rows": ROWS, "real_tokens": real, "ideal_ratio": padded_positions / real}
    for mode in ("lora", "full"):
        model = demo.load_model(tokenizer)
        if mode == "lora":
            model = demo.with_lora(model)
        model.train()
        if "dtype" not in report:
            dtype, seconds = faster_dtype(model, smallest(plans["random, padded"][1])[0])
            report |= {"dtype": str(dtype), "dtype_probe_seconds": seconds}
        model.to(getattr(torch, report["dtype"].removeprefix("torch.")))
        if mode == "lora":
            print_header(report, length_scale, max_length)
        # For time: the whole row's attention only when asked for, the peers' collator in LoRA steps only.
        names = [n for n in plans if (n in FULL_STEPS or mode == "lora") and (n != WHOLE_ROW or whole_row)]
        seconds = dict.fromkeys(names, math.inf)
        for round_ in range(rounds):  # interleaved, the best of each: a shared machine's load comes and goes
            for name in names:
                attention, batches = plans[name]
                model.set_attn_implementation(attention)
                if round_ == 0:
                    step_seconds(model, smallest(batches))  # warm-up
                seconds[name] = min(seconds[name], step_seconds(model, batches))
        speeds = {name: trained_tokens(plans[name][1]) / seconds[name] for name in names}
        report[mode] = {
            name: {"tokens_per_second": v, "ratio": v / speeds["random, padded"]} for name, v in speeds.items()
        }
        for name, result in report[mode].items():
            print(f"  {mode:<5} {name:<44} {result['tokens_per_second']:>9,.0f} tokens/s {result['ratio']:>6.2f}x")
    return report


# --- 7B compute ----------------------------------------------------------------------------


def flops_7b(lengths: list[list[int]]) -> dict[str, dict[str, float]]:
    """Training FLOPs (3x the forward) of each layout's batches for the 7B shape: ``lengths`` holds
    the random batches' row lengths, then the length-grouped batches'."""
    d, layers = LLAMA_7B["d"], LLAMA_7B["layers"]
    per_position = layers * (2 * 4 * d * d + 2 * 3 * d * LLAMA_7B["mlp"]) + 2 * d * LLAMA_7B["vocab"]
    per_score = layers * 2 * 2 * d  # q.k and weights.v over all heads

    def count(batches: list[list[int]], whole_row: bool, packed: bool) -> tuple[float, float]:
        linear = attention = 0.0
        for batch in batches:
            if packed:
                total = sum(batch)
                linear += total * per_position
                # a varlen kernel skips the blocks above each sequence's diagonal
                attention += per_score * (total * total if whole_row else sum(n * n / 2 for n in batch))
            else:
                width = max(batch)
                linear += len(batch) * width * per_position
                attention += per_score * len(batch) * width * width  # a masked kernel computes every score
        return 3 * linear, 3 * attention

    full = lengths
    rows = {
        "random, padded": count(full[: len(full) // 2], whole_row=False, packed=False),
        "grouped by token length, padded": count(full[len(full) // 2 :], whole_row=False, packed=False),
        "padding-free, per-sequence attention": count(full[: len(full) // 2], whole_row=False, packed=True),
        "padding-free, whole-row attention": count(full[: len(full) // 2], whole_row=True, packed=True),
    }
    base = sum(rows["random, padded"])
    return {
        name: {"linear_tflops": lin / 1e12, "attention_tflops": att / 1e12, "speedup": base / (lin + att)}
        for name, (lin, att) in rows.items()
    }


def batch_lengths(tokenizer: Any, max_length: int) -> list[list[int]]:
    """The rows' lengths cut at ``max_length`` in the random batches, then in the length-grouped batches."""
    rows = realistic.realistic_rows(ROWS, seed=3)
    lengths = [min(len(r), max_length) for r in token_ids(tokenizer, rows)]
    shuffled = batches_of(random_order(ROWS), BATCH)
    grouped = batches_of(grouped_order(rows, BATCH, lengths), BATCH)
    return [[lengths[i] for i in b] for b in shuffled + grouped]


def run(
    length_scale: float = 0.5, max_length: int = MAX_LENGTH, threads: int = 8, rounds: int = 1, whole_row: bool = False
) -> dict[str, Any]:
    """Every table of this benchmark, printed, as one report."""
    torch.set_num_threads(threads)
    tokenizer = smollm2().load_tokenizer()
    report: dict[str, Any] = {"padding_share": padding_shares(tokenizer, max_length)}
    print_shares(report["padding_share"], max_length)
    report["training_step"] = training_steps(length_scale, max_length, rounds, whole_row)
    report["llama_7b_compute"] = flops_7b(batch_lengths(tokenizer, max_length))
    print_flops(report["llama_7b_compute"], max_length)
    return report


def print_shares(shares: dict[str, dict[str, float]], max_length: int) -> None:
    print(f"\npadding share of the positions, {SHARE_ROWS:,} realistic chats cut at {max_length:,} SmolLM2 tokens")
    for size, layouts_ in shares.items():
        print(f"  {size}: " + "   ".join(f"{name} {share:.1%}" for name, share in layouts_.items()))


def print_header(report: dict[str, Any], length_scale: float, max_length: int) -> None:
    print(
        f"\ntraining step, SmolLM2-135M on the CPU, {report['rows']} rows in batches of {BATCH} "
        f"({report['real_tokens']:,} tokens: {length_scale:g} of each row cut at {max_length:,}), {report['dtype']}; "
        f"ideal ratio (padded / real positions) {report['ideal_ratio']:.2f}",
        flush=True,
    )


def print_flops(report: dict[str, dict[str, float]], max_length: int) -> None:
    print(
        f"\nthe same batches at full length (cut at {max_length:,}) for a Llama-2-7B shape: "
        "training TFLOPs, speed-up over random padded"
    )
    for name, row in report.items():
        print(
            f"  {name:<44} linear {row['linear_tflops']:>7.1f}  attention {row['attention_tflops']:>6.1f}"
            f"  {row['speedup']:>5.2f}x"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--length-scale", type=float, default=0.5)
    parser.add_argument("--max-length", type=int, default=MAX_LENGTH)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=1, help="interleaved rounds of the steps, the best kept")
    parser.add_argument("--whole-row", action="store_true", help="add stock sdpa over the packed row (LoRA)")
    args = parser.parse_args()
    run(args.length_scale, args.max_length, args.threads, args.rounds, args.whole_row)


if __name__ == "__main__":
    main()
