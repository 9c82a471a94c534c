"""Fine-tune a real vision-language model on pictures made on this machine, then serve the adapter.

The run draws pictures of shapes and asks their colour or number (demo_vision_data.py), loads the rows with
trainfeed2's ``load_dataset`` and the processor of ``HuggingFaceTB/SmolVLM-256M-Instruct`` (both
by name from the model hub), and trains a LoRA adapter with the Hugging Face Trainer on the CPU.
It answers the test pictures, which training never saw, greedily before and after training, saves
the adapter and serves it with vLLM on the CPU with the options that make the engine see what
training saw: the tower and connector LoRA (``enable_tower_connector_lora``) when the adapter
trains them, and the processor's settings (``mm_processor_kwargs``: one picture is one tile, as
training cut it). The engine's answers must equal the trainer's on every test picture.

    python examples/demo_vision.py                  # a few minutes on 15 cores, about 5 GB
    python examples/demo_vision.py --no-serve       # training and the answers alone
    python examples/demo_vision.py --targets language   # LoRA on the language model alone

A summary (losses, accuracies, the answers, the engine's agreement) is written to
OUTPUT_DIR/summary.json.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo_answers  # noqa: E402
import demo_vision_data  # noqa: E402

os.environ.setdefault("HF_DATASETS_DISABLE_PROGRESS_BARS", "1")
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # idle threads sleep, on cores others share

NAME = "HuggingFaceTB/SmolVLM-256M-Instruct"
# The processor's settings, for training and for the engine alike (vLLM's mm_processor_kwargs):
# each picture resized to a longest edge of 512, the vision tower's tile, is one tile of 64 image
# tokens (a question's prompt: 81 tokens), not resized to 2048 and cut into 16 tiles and a global
# view (17 tiles, 1,141 tokens: many times the memory and time). On
# vLLM 0.32 do_image_splitting=False does the same; vLLM 0.11 counts tiles by the size alone
# and fails on it ("Expected there to be 1 prompt updates ... found 0").
PROCESSOR_SETTINGS = {"size": {"longest_edge": 512}}
# LoRA targets. "all-linear": every linear layer of the vision tower, the connector and the language
# model (each step then back-propagates through the tower: more time, 3.2 GiB against 2.0);
# "connector": the connector's projection and the language model's layers; "language": the language
# model's alone, which every vLLM serves (0.11 has no LoRA for the tower and the connector).
_LANGUAGE = r"text_model\..*\.(q_proj|k_proj|v_proj|o_proj|gate_proj|up_proj|down_proj)"
TARGETS = {
    "all-linear": "all-linear",
    "connector": rf".*(connector\.modality_projection\.proj|{_LANGUAGE})",
    "language": rf".*{_LANGUAGE}",
}
MAX_NEW_TOKENS = 12
# The engine's KV cache: four sequences of 512 tokens of SmolVLM-256M's language model take 94 MiB.
KV_CACHE_BYTES = 128 << 20


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=20, help="optimiser steps (default 20)")
    parser.add_argument("--batch-size", type=int, default=1, help="pictures per forward pass (default 1)")
    parser.add_argument("--accumulation", type=int, default=4, help="forward passes per step (default 4)")
    parser.add_argument("--lr", type=float, default=1e-3, help="peak learning rate")
    parser.add_argument("--rank", type=int, default=8, help="LoRA rank")
    parser.add_argument(
        "--targets",
        choices=sorted(TARGETS),
        default=None,
        help="LoRA targets: all-linear (the vision tower, the connector and the language model), connector "
        "(the connector and the language model) or language (the language model alone); default connector "
        "where the CPU runtime's vLLM serves tower and connector LoRA, else language",
    )
    parser.add_argument("--train-rows", type=int, default=80)
    parser.add_argument("--test-rows", type=int, default=20)
    parser.add_argument("--serve", action=argparse.BooleanOptionalAction, default=True, help="serve with vLLM")
    parser.add_argument("--threads", type=int, default=None, help="torch threads (default: up to 8 cores)")
    parser.add_argument("--output-dir", type=Path, default=Path(tempfile.gettempdir()) / "orvane-demo-vision")
    parser.add_argument("--seed", type=int, default=0)
    return parser.parse_args(argv)


def runtime_vllm() -> Any:
    """The version of the vLLM in the CPU runtime (make vllm-cpu)."""
    from packaging.version import Version

    return Version(demo_answers.runtime_helper().runtime_vllm_version())


def serves_tower_lora() -> bool:
    """Whether the CPU runtime's vLLM takes LoRA on the vision tower and the connector (0.12 and later)."""
    from packaging.version import Version

    return bool(runtime_vllm() >= Version("0.12"))


def accuracy(answers: list[str], test: Any) -> int:
    """How many answers name the picture's colour or count, in whatever words."""
    rows = [test.data[i] for i in range(len(answers))]
    return sum(
        demo_vision_data.right(row["kind"], row["key"], answer) for row, answer in zip(rows, answers, strict=True)
    )


def exact(answers: list[str], references: list[str]) -> int:
    """How many answers are the reference answers word for word: the trained form."""
    return sum(answer == reference for answer, reference in zip(answers, references, strict=True))


def greedy(model: Any, processor: Any, dataset: Any, collator: Any) -> list[str]:
    """The model's greedy answer to each question of an evaluation-mode dataset, from its batches."""
    import torch

    tokenizer = processor.tokenizer
    answers = []
    model.eval()
    for index in range(len(dataset)):
        batch = collator([dataset[index]])
        batch.pop("labels")
        width = batch["input_ids"].shape[1]
        with torch.no_grad():
            out = model.generate(**batch, max_new_tokens=MAX_NEW_TOKENS, do_sample=False)
        answers.append(tokenizer.decode(out[0, width:], skip_special_tokens=True).strip())
    return answers


def start_engine(args: argparse.Namespace, adapter: Path) -> demo_answers.Engine:
    """vLLM over the base model, started before training: it loads while the model trains and reads
    the adapter with the questions (``Engine.answers``)."""
    request = {
        "model": NAME,
        "adapter": str(adapter),
        "rank": args.rank,
        "tower_connector_lora": args.targets != "language",
        "processor": PROCESSOR_SETTINGS,
        "max_tokens": MAX_NEW_TOKENS,
    }
    env = demo_answers.serving_env()
    if serves_tower_lora():  # 0.12 and later take the KV cache in bytes, unless the runtime's GiB is set
        request["kv_cache_bytes"] = KV_CACHE_BYTES
        env.pop("VLLM_CPU_KVCACHE_SPACE", None)
    return demo_answers.Engine(demo_answers.EXAMPLES / "demo_vision_serve.py", request, args.output_dir, env)


def main(argv: list[str] | None = None) -> int:
    started = time.perf_counter()
    args = parse_args(argv)
    import torch
    from peft import LoraConfig, get_peft_model
    from rich.console import Console
    from transformers import AutoModelForImageTextToText, AutoProcessor, Trainer, TrainingArguments

    from orvane_sdk.fast.train.trainfeed2 import load_dataset

    console = Console()

    def say(text: str) -> None:
        console.print(f"[dim]{time.perf_counter() - started:5.0f} s[/dim] {text}")

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads or min(8, len(os.sched_getaffinity(0))))
    if args.targets is None:
        args.targets = "connector" if not args.serve or serves_tower_lora() else "language"
    args.output_dir.mkdir(parents=True, exist_ok=True)
    data, recipe = demo_vision_data.write(args.output_dir, args.train_rows, args.test_rows, args.seed)
    say(f"{args.train_rows} training and {args.test_rows} test pictures in {data}")
    adapter = args.output_dir / "adapter"
    engine = start_engine(args, adapter) if args.serve else None

    processor = AutoProcessor.from_pretrained(NAME, **PROCESSOR_SETTINGS)
    tokenizer = processor.tokenizer
    train, _, collator = load_dataset(str(data), tokenizer, str(recipe), processor=processor)
    # The test split in evaluation mode: each prompt ends with the assistant's opening.
    _, test, eval_collator = load_dataset(str(data), tokenizer, str(recipe), processor=processor, eval_mode=True)
    references = [test.data[i]["answer"] for i in range(len(test))]

    model = AutoModelForImageTextToText.from_pretrained(NAME, dtype=torch.float32)
    before = greedy(model, processor, test, eval_collator)
    say(
        f"before training: {accuracy(before, test)} of {len(test)} test questions answered right "
        f"({exact(before, references)} in the trained words)"
    )

    config = LoraConfig(r=args.rank, lora_alpha=2 * args.rank, lora_dropout=0.0, target_modules=TARGETS[args.targets])
    model = get_peft_model(model, config)
    training = TrainingArguments(
        output_dir=str(args.output_dir / "run"),
        per_device_train_batch_size=args.batch_size,
        gradient_accumulation_steps=args.accumulation,
        max_steps=args.steps,
        learning_rate=args.lr,
        lr_scheduler_type="cosine",
        warmup_steps=max(1, args.steps // 10),
        logging_steps=max(1, min(10, args.steps // 4)),  # several losses even in a short run
        save_strategy="no",
        report_to=[],
        remove_unused_columns=False,  # the items' fields reach the collator
        use_cpu=True,
        seed=args.seed,
    )
    trainer = Trainer(model=model, args=training, train_dataset=train, data_collator=collator)
    trained = trainer.train()
    losses = [entry["loss"] for entry in trainer.state.log_history if "loss" in entry]
    seconds = trained.metrics["train_runtime"]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1 << 20)  # KiB to GiB
    say(
        f"trained {args.steps} steps of {args.batch_size * args.accumulation} pictures ({args.targets} LoRA, "
        f"rank {args.rank}) in {seconds:.0f} s, loss {losses[0]:.3f} -> {losses[-1]:.3f}, peak memory {peak:.1f} GiB"
    )

    after = greedy(model, processor, test, eval_collator)
    say(
        f"after training: {accuracy(after, test)} of {len(test)} test questions answered right "
        f"({exact(after, references)} in the trained words)"
    )
    model.save_pretrained(str(adapter))

    served = None
    if engine is not None:
        pictures = args.output_dir / "test-pictures"
        pictures.mkdir(exist_ok=True)
        questions = []
        for i in range(len(test)):
            path = pictures / f"{i}.png"
            test.data[i]["image"].save(path)
            questions.append({"prompt": test[i]["prompt"], "image": str(path)})
        del model, trainer
        gc.collect()  # the engine answers in the memory training held
        served = engine.answers(questions)
        agree = sum(s == a for s, a in zip(served, after, strict=True))
        say(f"vLLM: {agree} of {len(test)} served answers equal the trainer's")

    summary = {
        "model": NAME,
        "targets": args.targets,
        "steps": args.steps,
        "batch_size": args.batch_size,
        "accumulation": args.accumulation,
        "train_seconds": round(seconds),
        "peak_gib": round(peak, 2),
        "losses": losses,
        "references": references,
        "before": before,
        "after": after,
        "served": served,
        "accuracy": {"before": accuracy(before, test), "after": accuracy(after, test)},
        "exact": {"before": exact(before, references), "after": exact(after, references)},
        "served_agree": None if served is None else sum(s == a for s, a in zip(served, after, strict=True)),
        "seconds": round(time.perf_counter() - started),
    }
    (args.output_dir / "summary.json").write_text(json.dumps(summary, indent=1))
    if served is not None and summary["served_agree"] != len(test):
        console.print("[red]the engine's answers differ from the trainer's[/red]")
        return 1
    return 0


if __name__ == "__main__":  # the engine core is a spawned process that imports this file
    sys.exit(main())
