"""Fine-tune a chat model on the CPU with the SDK's training-data layer, then serve it.

The run builds its data on this machine (a chat dataset saved to disk and a
recipe with its preprocessor), loads it with ``load_dataset``, shows the first
batch with the tokens the loss covers highlighted, and fine-tunes
SmolLM2-135M-Instruct (downloaded from the model hub by name) with LoRA and
the Hugging Face Trainer. It answers the held-out test questions greedily
before and after training, saves the adapter in PEFT's layout and serves it
with vLLM, whose answers appear next to the trainer's.

    python examples/demo.py                     # SmolLM2 with LoRA, trainfeed
    python examples/demo.py --module b          # the same with trainfeed2
    python examples/demo.py --checkpoint DIR    # SmolLM2 from a folder (or another hub name)
    python examples/demo.py --quick             # a tiny random model, trained in full
    python examples/demo.py --vision            # a tiny Qwen2.5-VL on coloured squares
    python examples/demo.py --multi-turn        # multi-turn chats, every assistant turn trained alone
    python examples/demo.py --padding-free      # batches without padding, attention per sequence
    torchrun --nproc_per_node=2 examples/demo.py

A summary (losses, the shown batch, the answers, the counts) is written to
OUTPUT_DIR/summary.json.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import multiprocessing
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo_data  # noqa: E402
import demo_smollm2  # noqa: E402

from orvane_sdk.fast.train.collate.modules import MODULES as TABLE  # noqa: E402

os.environ.setdefault("HF_DATASETS_DISABLE_PROGRESS_BARS", "1")
# Before torch loads OpenMP: idle threads sleep instead of spinning. On cores
# that other processes share, spinning threads and the waits for descheduled
# ones made a step many times slower.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

MODULES = {rules.letter: rules.path for rules in TABLE.values()}
MODELS = {"smollm2": demo_smollm2.NAME, "tiny": "tiny Llama", "tiny-vision": "tiny Qwen2.5-VL"}


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--module",
        choices=sorted(MODULES),
        default="a",
        help="training-data module: a (trainfeed, default) or b (trainfeed2)",
    )
    parser.add_argument("--vision", action="store_true", help="vision-language run with a tiny Qwen2.5-VL model")
    parser.add_argument(
        "--multi-turn",
        action="store_true",
        help="SmolLM2 on multi-turn chats, trained with assistant_only: the share of "
        "trained tokens that are user text with the collator's masking and with it",
    )
    parser.add_argument(
        "--padding-free",
        action="store_true",
        help="train on batches without padding (packing.padding_free), the model attending to each "
        "sequence alone; evaluation batches stay padded",
    )
    parser.add_argument(
        "--model",
        choices=["smollm2", "tiny"],
        default=None,
        help="text model: smollm2 (SmolLM2-135M-Instruct with LoRA, default) or "
        "tiny (a randomly initialised 2-layer model, trained in full; "
        "the default with --quick)",
    )
    parser.add_argument(
        "--checkpoint",
        default=demo_smollm2.HUB_NAME,
        help=f"the smollm2 run's model: a hub name (default {demo_smollm2.HUB_NAME}, downloaded on first "
        "use) or a folder saved with save_pretrained, relative to the working directory",
    )
    parser.add_argument(
        "--steps",
        type=int,
        default=None,
        help="optimiser steps (default 40 smollm2, 240 tiny, 150 vision; 30 with --quick)",
    )
    parser.add_argument("--quick", action="store_true", help="a short run of a tiny model, for smoke tests")
    parser.add_argument(
        "--serve",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="serve the trained adapter with vLLM on the CPU (smollm2 only)",
    )
    parser.add_argument(
        "--output-dir",
        type=Path,
        default=None,
        help="where data, recipe, tokenizer and summary go (default: a fixed folder under the temp dir)",
    )
    parser.add_argument("--batch-size", type=int, default=16, help="per process")
    parser.add_argument("--lr", type=float, default=None, help="peak learning rate")
    parser.add_argument("--workers", type=int, default=0, help="DataLoader worker processes")
    parser.add_argument(
        "--start-method",
        choices=["fork", "spawn", "forkserver"],
        default=None,
        help="how DataLoader workers are started (default: the platform's)",
    )
    parser.add_argument(
        "--sample-log",
        type=Path,
        default=None,
        help="write the indices of the training items each process's loader "
        "fetches to DIR/rank<N>.txt, one line per batch",
    )
    parser.add_argument("--show", type=int, default=6, help="answers shown after training")
    parser.add_argument(
        "--questions", type=int, default=1000, help="test questions asked before and after training and of the engine"
    )
    parser.add_argument(
        "--threads",
        type=int,
        default=None,
        help="torch threads per process (default: $OMP_NUM_THREADS, else up to 8 "
        "of the cores shared out among the node's processes for smollm2, "
        "and 2 for the tiny models, which gain nothing from more)",
    )
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    if args.multi_turn and (args.vision or args.quick or args.model not in (None, "smollm2")):
        parser.error("--multi-turn runs SmolLM2 alone")
    if args.padding_free and args.vision:
        parser.error("--padding-free lays out text batches only")
    if args.vision:
        if args.model is not None:
            parser.error("--model chooses the text model; --vision has its own")
        args.model = "tiny-vision"
    elif args.model is None:
        args.model = "tiny" if args.quick else "smollm2"
    if args.steps is None:
        args.steps = 30 if args.quick else {"smollm2": 40, "tiny": 240, "tiny-vision": 150}[args.model]
    if args.lr is None:
        args.lr = 1e-3 if args.model == "smollm2" else 3e-3  # LoRA, pretrained weights
    args.serve = args.serve and args.model == "smollm2"
    if args.output_dir is None:
        name = f"orvane-demo-{args.model}-{args.module}" + ("-multi-turn" if args.multi_turn else "")
        name += "-padding-free" if args.padding_free else ""
        args.output_dir = Path(tempfile.gettempdir()) / name
    return args


class IndexLog:
    """A collator wrapper that notes the indices of the items it is handed.

    Each process appends one line per batch to its own file, so after a
    distributed run the files show which samples each rank trained on.
    """

    def __init__(self, collator: Any, path: Path) -> None:
        self.collator = collator
        self.path = path

    def __call__(self, items: list[dict[str, Any]]) -> Any:
        with open(self.path, "a") as log:
            log.write(" ".join(str(item["idx"]) for item in items) + "\n")
        return self.collator(items)


def first_batch(dataset: Any, collator: Any, size: int) -> Any:
    """The batch of the first ``size`` items, collated as the Trainer collates."""
    return collator([dataset[i] for i in range(min(size, len(dataset)))])


def default_threads(args: argparse.Namespace) -> int:
    """SmolLM2 takes up to 8 of the cores, shared out among this node's
    processes (a step took longer with 15 threads than with 4 or 8); the tiny
    models gain nothing from more than two."""
    cores = len(os.sched_getaffinity(0))  # what taskset leaves this process
    if args.model != "smollm2":
        return min(2, cores)
    return max(1, min(8, cores // int(os.environ.get("LOCAL_WORLD_SIZE", "1"))))


def checkpoint(args: argparse.Namespace) -> str:
    """The smollm2 run's model: a folder as an absolute path (the engine process starts elsewhere), else the
    hub name as given."""
    folder = Path(args.checkpoint).expanduser()
    return str(folder.resolve()) if folder.is_dir() else args.checkpoint


def build_model(args: argparse.Namespace, tokenizer_or_processor: Any) -> Any:
    if args.model == "smollm2":
        return demo_smollm2.load_model(tokenizer_or_processor, checkpoint(args))
    builder = demo_data.build_vision_model if args.vision else demo_data.build_text_model
    return builder(tokenizer_or_processor, seed=args.seed)


def main(argv: list[str] | None = None) -> int:
    started = time.perf_counter()
    args = parse_args(argv)
    from rich.console import Console

    console = Console()
    try:
        feed = importlib.import_module(MODULES[args.module])
    except ModuleNotFoundError as error:
        if error.name != MODULES[args.module]:
            raise
        console.print(
            f"[yellow]Module {args.module.upper()} ({MODULES[args.module]}) is not built in this "
            "installation; skipping the run.[/yellow]"
        )
        return 0
    if args.start_method:
        multiprocessing.set_start_method(args.start_method, force=True)
    from demo_answers import EXAMPLES, MAX_NEW_TOKENS, Engine, answer_rows, greedy_answers, serving_env

    if args.serve:  # found out before training, not after
        try:
            serve_env = serving_env()
        except RuntimeError as error:
            console.print(f"[red]{error}, or run the demo with --no-serve[/red]")
            return 1

    import torch
    from transformers import Trainer, TrainingArguments
    from transformers.utils import logging as hf_logging

    hf_logging.set_verbosity_error()
    if args.threads or "OMP_NUM_THREADS" not in os.environ:
        torch.set_num_threads(args.threads or default_threads(args))
    distributed = int(os.environ.get("WORLD_SIZE", "1")) > 1
    training_args = TrainingArguments(
        output_dir=str(args.output_dir / "trainer"),
        max_steps=args.steps,
        per_device_train_batch_size=args.batch_size,
        per_device_eval_batch_size=args.batch_size,
        learning_rate=args.lr,
        lr_scheduler_type="cosine",
        warmup_steps=math.ceil(0.05 * args.steps),
        weight_decay=0.0,
        logging_steps=max(1, args.steps // 12),
        save_strategy="no",
        eval_strategy="no",
        prediction_loss_only=True,
        remove_unused_columns=False,  # the items carry text fields the collator needs
        report_to=[],
        use_cpu=True,
        ddp_backend="gloo" if distributed else None,
        ddp_find_unused_parameters=False,
        dataloader_num_workers=args.workers,
        # Keep workers between epochs and evaluations: a spawned worker pays
        # for importing torch and the SDK each time it starts.
        dataloader_persistent_workers=args.workers > 0,
        dataloader_pin_memory=False,
        disable_tqdm=False,
        seed=args.seed,
    )
    main_process = training_args.process_index == 0
    say = console.print if main_process else (lambda *a, **k: None)

    # One process per node writes the files; the others wait, then read them.
    prepare = {
        "smollm2": demo_smollm2.prepare_multi_turn_run if args.multi_turn else demo_smollm2.prepare_run,
        "tiny": demo_data.prepare_text_run,
        "tiny-vision": demo_data.prepare_vision_run,
    }[args.model]
    with training_args.main_process_first(desc="writing the demo data"):
        write = training_args.local_process_index == 0
        dataset_path, recipe_path, tokenizer_or_processor = (
            prepare(args.output_dir, write=write, model=checkpoint(args))
            if args.model == "smollm2"
            else prepare(args.output_dir, write=write)
        )
    processor = tokenizer_or_processor if args.vision else None
    tokenizer = processor.tokenizer if args.vision else tokenizer_or_processor
    say(
        f"[bold]{MODULES[args.module]}[/bold]: dataset {dataset_path}, recipe {recipe_path}, "
        f"{training_args.world_size} process(es), {torch.get_num_threads()} thread(s) each"
    )

    dataset_train, dataset_test, collator = feed.load_dataset(
        str(dataset_path),
        tokenizer,
        str(recipe_path),
        processor=processor,
        max_eval_samples=args.questions,
    )
    # Evaluation mode: prompts end with the generation prompt, labels carry indices.
    _, eval_test, eval_collator = feed.load_dataset(
        str(dataset_path),
        tokenizer,
        str(recipe_path),
        processor=processor,
        max_eval_samples=args.questions,
        eval_mode=True,
    )
    say(
        f"{len(dataset_train)} training and {len(dataset_test)} test samples, "
        f"response template {collator.response_template!r}"
    )

    shares = None
    if args.multi_turn:
        from demo_multi_turn import user_text_shares

        from orvane_sdk.fast.train.turns import assistant_only

        shares = user_text_shares(dataset_path, tokenizer, recipe_path, MODULES[args.module].rsplit(".", 1)[1])
        for name, found in shares.items():
            say(
                f"{name.replace('_', ' ')} masking: {found['user_share']:.1%} of trained tokens are user text; "
                f"pre-flight findings: {', '.join(found['findings']) or 'none'}"
            )
        collator = assistant_only(collator)  # what the run trains with

    from demo_view import generations_table, loss_table

    from orvane_sdk.fast.train.preflight._token_picture import batch_picture, token_line, trained_text

    shown = first_batch(dataset_train, collator, 4)
    say(batch_picture(shown, tokenizer))

    model = build_model(args, tokenizer_or_processor)
    if args.model == "smollm2":
        model = demo_smollm2.with_lora(model)
        if args.serve and main_process:  # it loads the base model while this process trains
            rank, dtype = model.peft_config["default"].r, str(model.dtype).removeprefix("torch.")
            request = {
                "model": checkpoint(args),
                "adapter": str(args.output_dir / "adapter"),
                "rank": rank,
                "dtype": dtype,
                "max_tokens": MAX_NEW_TOKENS,
            }
            engine = Engine(EXAMPLES / "demo_serve.py", request, args.output_dir, serve_env)
    if args.padding_free:
        from orvane_sdk.fast.train.packing import ATTENTION, padding_free

        model.set_attn_implementation(ATTENTION)
        collator = padding_free(collator, model=model)
        say(f"batches without padding, attention {ATTENTION!r}")
    trainable = sum(p.numel() for p in model.parameters() if p.requires_grad)
    say(
        f"model: {MODELS[args.model]} ({type(model).__name__}), "
        f"{sum(p.numel() for p in model.parameters()):,} parameters, {trainable:,} trained"
    )

    trainer = Trainer(
        model=model,
        args=training_args,
        train_dataset=dataset_train,
        eval_dataset=dataset_test,
        data_collator=collator,  # called with a list of items; dispatches to torch_call
    )
    eval_before = trainer.evaluate()["eval_loss"]
    if main_process:
        before = greedy_answers(trainer.model, tokenizer, eval_test, eval_collator)
    if args.sample_log is not None:  # log the training batches only
        args.sample_log.mkdir(parents=True, exist_ok=True)
        log_file = args.sample_log / f"rank{training_args.process_index}.txt"
        log_file.unlink(missing_ok=True)
        trainer.data_collator = IndexLog(collator, log_file)
    trained_at = time.perf_counter()
    trainer.train()
    training_seconds = time.perf_counter() - trained_at
    trainer.data_collator = collator
    eval_after = trainer.evaluate()["eval_loss"]
    history = [e for e in trainer.state.log_history if "loss" in e]
    say(loss_table(history))
    say(
        f"{args.steps} steps in {training_seconds:.0f} s; "
        f"test loss {eval_before:.3f} before training, {eval_after:.3f} after"
    )

    if not main_process:
        return 0
    after = greedy_answers(trainer.model, tokenizer, eval_test, eval_collator)
    served = None
    if args.model == "smollm2":
        adapter_dir = args.output_dir / "adapter"
        demo_smollm2.save_adapter(trainer.model, adapter_dir)
        say(f"adapter saved in PEFT's layout in {adapter_dir}, trained in {demo_smollm2.DTYPE}")
    if args.serve:
        say("serving the adapter with vLLM on the CPU ...")
        served_at = time.perf_counter()
        served = engine.answers([answer["prompt_ids"] for answer in after])
        say(f"the engine answered in {time.perf_counter() - served_at:.0f} s")
    results = answer_rows(eval_test, before, after, served)
    say(generations_table(results, args.show))
    ended = sum(r["after_ended"] for r in results)
    say(f"{ended} of {len(results)} answers after training end with the end of turn")

    ids, labels = shown["input_ids"].tolist(), shown["labels"].tolist()

    def exact(key: str) -> dict[str, int]:
        return {"exact": sum(r[f"{key}_exact"] for r in results), "total": len(results)}

    summary = {
        "model": MODELS[args.model],
        "module": MODULES[args.module],
        "vision": args.vision,
        "padding_free": args.padding_free,
        "world_size": training_args.world_size,
        "steps": args.steps,
        "questions": args.questions,
        "losses": [{"step": e["step"], "loss": e["loss"]} for e in history],
        "eval_loss_before": eval_before,
        "eval_loss_after": eval_after,
        "shown_batch": {
            "input_ids": ids,
            "labels": labels,
            "trained_text": [trained_text(token_line(i, lab, tokenizer)) for i, lab in zip(ids, labels, strict=True)],
        },
        "answers": results,
        "before": exact("before"),
        "after": exact("after"),
        "served": None
        if served is None
        else {
            "exact": sum(r["served_exact"] for r in results),
            "agree_with_trainer": sum(r["served_agrees"] for r in results),
        },
        "ended_after": ended,
        "user_text_shares": shares,
        "training_seconds": round(training_seconds, 1),
        "seconds": round(time.perf_counter() - started, 1),
        "torch_threads": torch.get_num_threads(),
    }
    (args.output_dir / "summary.json").write_text(json.dumps(summary, indent=1))
    say(f"done in {summary['seconds']} s; summary in {args.output_dir / 'summary.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
