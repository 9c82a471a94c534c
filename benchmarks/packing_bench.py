"""Batches without padding against padded batches, on the realistic chats and SmolLM2's tokenizer.

- padding share: of the positions of batches of 8 and of 32 (rows cut at the max length), random,
  grouped by the length-grouping sampler (windows of 50 batches) by text size (no tokenizer) and by
  its estimated length (fitted to the tokenizer on 256 rows), grouped by true token lengths, and
  without padding;
- step fill: the token-budget sampler over the same chats served by load_dataset (lengths estimated,
  nothing tokenized ahead), the true cost of its steps over the budget, padded and padding-free;
- training step: forward, backward and optimizer step of SmolLM2-135M on the CPU, LoRA and full, on
  96 realistic rows, every layout fed the same rows at the same budget of ``--max-tokens`` per step
  (2,048: padded positions where the layout pads, real tokens where it does not): random padded
  steps (rows in a random order, a step closed where the next row would take it over the budget),
  token-budget padded steps, our padding-free steps with the per-sequence attention (and with stock
  sdpa on the packed row, ``--whole-row``), TRL's padding-free collator on rows in a random order up
  to the budget, and TRL's packing into rows of the budget; trained tokens/s as a ratio to random
  padded steps, and that ratio over the ideal one (the random padded steps' positions over their
  real tokens);
- 7B compute: batches of 8 counted analytically for a Llama-2-7B shape (32 layers, d 4,096, MLP
  11,008, 32 heads, vocabulary 32,000): linear layers per position, attention per score computed.

The rows are cut at ``--max-length`` tokens (2,048, a run's usual limit: in SmolLM2's tokens the
set's tail reaches 5,000); the training steps keep ``--length-scale`` of what remains (a quarter by
default), so that a step of the budget holds at least four rows, as a GPU's budget of 8,192 or more
holds rows of 2,048, and the steps fit in minutes and about 6 GB on the CPU. The dtype is the faster
of bfloat16 and float32 on one batch of this CPU.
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

ROWS, BATCH, SHARE_ROWS, MAX_LENGTH = 96, 8, 4000, 2048
WHOLE_ROW = "padding-free, stock sdpa"
MAX_TOKENS = 2048  # the budget of a step: padded positions, or real tokens without padding
LENGTH_SCALE = 0.25  # of each row, so that a step of the budget holds at least four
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


FILL_BUDGETS = (4096, 8192, 16384)


def step_fills(tokenizer: Any, max_length: int) -> dict[str, dict[str, dict[str, float]]]:
    """The token-budget sampler over the realistic chats as load_dataset serves them (its lengths
    estimated, nothing tokenized ahead): each step's true cost over the budget, by layout and budget."""
    import tempfile
    from pathlib import Path

    import numpy as np
    from datasets import Dataset, DatasetDict

    from benchmarks.common import write_recipe
    from orvane_sdk.fast.train.token_budget import TokenBudgetSampler
    from orvane_sdk.fast.train.trainfeed import load_dataset

    rows = realistic.realistic_rows(SHARE_ROWS, seed=11)
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "data"
        DatasetDict({"train": Dataset.from_list(rows), "test": Dataset.from_list(rows[:8])}).save_to_disk(str(data))
        train, _, _ = load_dataset(str(data), tokenizer, str(write_recipe(Path(tmp) / "recipe")))
        prompts = [train[i]["prompt"] for i in range(len(train))]
        true = np.minimum([len(ids) for ids in tokenizer(prompts, verbose=False)["input_ids"]], max_length)
        fills: dict[str, dict[str, dict[str, float]]] = {}
        for padded in (True, False):
            layout = "padded" if padded else "padding-free"
            for budget in FILL_BUDGETS:
                steps = TokenBudgetSampler(train, budget, padded, max_length=max_length).steps()
                costs = np.array([len(s) * true[s].max() if padded else true[s].sum() for s in steps]) / budget
                fills.setdefault(layout, {})[str(budget)] = {
                    "steps": len(steps), "mean": float(costs.mean()), "p95": float(np.quantile(costs, 0.95)),
                    "max": float(costs.max()),
                }  # fmt: skip
    return fills


def print_fills(fills: dict[str, dict[str, dict[str, float]]], max_length: int) -> None:
    print(
        f"\ntoken-budget steps over {SHARE_ROWS:,} realistic chats cut at {max_length:,} SmolLM2 tokens, lengths "
        "estimated: the true cost of a step over the budget, mean (95th percentile, max)"
    )
    for layout, budgets in fills.items():
        shown = "   ".join(f"{b}: {f['mean']:.3f} ({f['p95']:.2f}, {f['max']:.2f})" for b, f in budgets.items())
        print(f"  {layout:<13} {shown}")


# --- the training step --------------------------------------------------------------------


def padded(rows: list[list[int]], pad_id: int) -> dict[str, torch.Tensor]:
    """Left-padded, as the collators pad; every real token but each row's first is trained."""
    width = max(map(len, rows))
    ids = torch.full((len(rows), width), pad_id)
    mask = torch.zeros_like(ids)
    for i, row in enumerate(rows):
        ids[i, width - len(row) :], mask[i, width - len(row) :] = torch.tensor(row), 1
    return {"input_ids": ids, "attention_mask": mask, "labels": ids.masked_fill(mask == 0, -100), "use_cache": False}


def greedy_steps(order: list[int], lengths: list[int], max_tokens: int, padded: bool) -> list[list[int]]:
    """The rows in ``order``, a step closed where the next row would take it over the budget (its
    padded positions, or its real tokens): what a sampler that counts tokens but does not sort gives."""
    steps: list[list[int]] = [[]]
    for i in order:
        step = [*steps[-1], i]
        cost = len(step) * max(lengths[j] for j in step) if padded else sum(lengths[j] for j in step)
        if cost > max_tokens and steps[-1]:
            steps.append([i])
        else:
            steps[-1] = step
    return steps


def budget_steps(lengths: list[int], max_tokens: int, padded: bool) -> list[list[int]]:
    from orvane_sdk.fast.train.token_budget import TokenBudgetSampler

    return TokenBudgetSampler(range(len(lengths)), max_tokens, padded, lengths=lengths).steps()


def layouts(ids: list[list[int]], pad_id: int, max_tokens: int) -> dict[str, tuple[str, list[Any]]]:
    """Each layout's steps of the same rows at the same budget of ``max_tokens`` per step (padded
    positions where the layout pads, real tokens where it does not), with the attention it runs under."""
    from trl.trainer.sft_trainer import DataCollatorForLanguageModeling

    from orvane_sdk.fast.train.packing._attention import NAME, register
    from tests.support.packed import pack

    register()

    lengths = [len(r) for r in ids]
    order = random_order(len(ids))
    ours = [pack(padded([ids[i] for i in step], pad_id)) for step in budget_steps(lengths, max_tokens, False)]
    trl_free = DataCollatorForLanguageModeling(pad_token_id=pad_id, padding_free=True)
    features = [[{"input_ids": ids[i]} for i in step] for step in greedy_steps(order, lengths, max_tokens, False)]
    return {
        "random, padded": (
            "sdpa",
            [padded([ids[i] for i in b], pad_id) for b in greedy_steps(order, lengths, max_tokens, True)],
        ),
        "grouped by token length, padded": (
            "sdpa",
            [padded([ids[i] for i in b], pad_id) for b in budget_steps(lengths, max_tokens, True)],
        ),
        "padding-free, per-sequence attention": (NAME, ours),
        WHOLE_ROW: ("sdpa", ours),
        "TRL padding_free collator, per-sequence": (NAME, [trl_free(f) | {"use_cache": False} for f in features]),
        "TRL packing, per-sequence": (NAME, trl_packed(ids, pad_id, max_tokens)),
    }


def trl_packed(ids: list[list[int]], pad_id: int, max_tokens: int) -> list[Any]:
    """TRL's own packing of the rows (best-fit decreasing where it has it) into rows of ``max_tokens``
    tokens, each collated padding-free as a step."""
    from datasets import Dataset
    from trl.data_utils import pack_dataset
    from trl.trainer.sft_trainer import DataCollatorForLanguageModeling

    strategy = "bfd" if "bfd" in pack_dataset.__doc__ else "ffd"
    packed = pack_dataset(Dataset.from_dict({"input_ids": ids}), seq_length=max_tokens, strategy=strategy)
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


def training_steps(
    length_scale: float, max_length: int, max_tokens: int, rounds: int, whole_row: bool
) -> dict[str, Any]:
    demo = smollm2()
    tokenizer = demo.load_tokenizer()
    rows = realistic.realistic_rows(ROWS, seed=3)
    cut = [row[:max_length] for row in token_ids(tokenizer, rows)]
    ids = [row[: max(2, math.ceil(len(row) * length_scale))] for row in cut]
    plans = layouts(ids, tokenizer.pad_token_id, max_tokens)
    real = sum(map(len, ids))
    padded_positions = sum(b["input_ids"].numel() for b in plans["random, padded"][1])
    report: dict[str, Any] = {
        "rows": ROWS, "real_tokens": real, "max_tokens": max_tokens, "ideal_ratio": padded_positions / real,
        "steps": {name: len(batches) for name, (_, batches) in plans.items()},
        "positions_per_step": {
            name: sum(b["input_ids"].numel() for b in batches) / len(batches) for name, (_, batches) in plans.items()
        },
    }  # fmt: skip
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
        names = [n for n in plans if n != WHOLE_ROW or whole_row]  # for time: the whole row's only when asked for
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
            steps, size = report["steps"][name], report["positions_per_step"][name]
            print(
                f"  {mode:<5} {name:<44} {steps:>3} steps of {size:>6,.0f}"
                f" {result['tokens_per_second']:>9,.0f} tokens/s {result['ratio']:>6.2f}x"
                f" {result['ratio'] / report['ideal_ratio']:>6.2f} of ideal"
            )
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
    length_scale: float = LENGTH_SCALE,
    max_length: int = MAX_LENGTH,
    max_tokens: int = MAX_TOKENS,
    threads: int = 8,
    rounds: int = 1,
    whole_row: bool = False,
) -> dict[str, Any]:
    """Every table of this benchmark, printed, as one report."""
    torch.set_num_threads(threads)
    tokenizer = smollm2().load_tokenizer()
    report: dict[str, Any] = {"padding_share": padding_shares(tokenizer, max_length)}
    print_shares(report["padding_share"], max_length)
    report["step_fill"] = step_fills(tokenizer, max_length)
    print_fills(report["step_fill"], max_length)
    report["training_step"] = training_steps(length_scale, max_length, max_tokens, rounds, whole_row)
    report["llama_7b_compute"] = flops_7b(batch_lengths(tokenizer, max_length))
    print_flops(report["llama_7b_compute"], max_length)
    return report


def print_shares(shares: dict[str, dict[str, float]], max_length: int) -> None:
    print(f"\npadding share of the positions, {SHARE_ROWS:,} realistic chats cut at {max_length:,} SmolLM2 tokens")
    for size, layouts_ in shares.items():
        print(f"  {size}: " + "   ".join(f"{name} {share:.1%}" for name, share in layouts_.items()))


def print_header(report: dict[str, Any], length_scale: float, max_length: int) -> None:
    print(
        f"\ntraining step, SmolLM2-135M on the CPU, {report['rows']} rows in steps of {report['max_tokens']:,} "
        f"tokens ({report['real_tokens']:,} tokens: {length_scale:g} of each row cut at {max_length:,}), "
        f"{report['dtype']}; ideal ratio (random padded steps' positions / real tokens) {report['ideal_ratio']:.2f}",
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
    parser.add_argument("--length-scale", type=float, default=LENGTH_SCALE)
    parser.add_argument("--max-length", type=int, default=MAX_LENGTH)
    parser.add_argument("--max-tokens", type=int, default=MAX_TOKENS, help="the training steps' token budget")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=1, help="interleaved rounds of the steps, the best kept")
    parser.add_argument("--whole-row", action="store_true", help="add stock sdpa over the packed row (LoRA)")
    args = parser.parse_args()
    run(args.length_scale, args.max_length, args.max_tokens, args.threads, args.rounds, args.whole_row)


if __name__ == "__main__":
    main()
