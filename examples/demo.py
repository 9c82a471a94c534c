"""Fine-tune a tiny chat model on the CPU with the SDK's training-data layer.

The run builds everything it needs on this machine (a chat dataset saved to
disk, a recipe with its preprocessor, a tokenizer and a randomly initialised
model), loads the data with ``load_dataset``, shows the first batch with the
tokens the loss covers highlighted, trains with the Hugging Face Trainer and
finally answers the test questions greedily next to the reference answers.

    python examples/demo.py                     # text model, trainfeed
    python examples/demo.py --module b          # the same with trainfeed2
    python examples/demo.py --vision            # a tiny Qwen2.5-VL on coloured squares
    torchrun --nproc_per_node=2 examples/demo.py

A summary (losses, the shown batch, the answers) is written to
OUTPUT_DIR/summary.json.
"""

from __future__ import annotations

import argparse
import importlib
import json
import multiprocessing
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo_data  # noqa: E402

demo_data.offline()
os.environ.setdefault("HF_DATASETS_DISABLE_PROGRESS_BARS", "1")

MODULES = {"a": "orvane_sdk.fast.train.trainfeed", "b": "orvane_sdk.fast.train.trainfeed2"}


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", choices=sorted(MODULES), default="a",
                        help="training-data module: a (trainfeed, default) or b (trainfeed2)")
    parser.add_argument("--vision", action="store_true",
                        help="vision-language run with a tiny Qwen2.5-VL model")
    parser.add_argument("--steps", type=int, default=None,
                        help="optimiser steps (default 240 text, 150 vision; 30 with --quick)")
    parser.add_argument("--quick", action="store_true", help="a short run, for smoke tests")
    parser.add_argument("--output-dir", type=Path, default=None,
                        help="where data, recipe, tokenizer and summary go "
                             "(default: a fixed folder under the temp dir)")
    parser.add_argument("--batch-size", type=int, default=16, help="per process")
    parser.add_argument("--lr", type=float, default=None, help="peak learning rate")
    parser.add_argument("--workers", type=int, default=0, help="DataLoader worker processes")
    parser.add_argument("--start-method", choices=["fork", "spawn", "forkserver"], default=None,
                        help="how DataLoader workers are started (default: the platform's)")
    parser.add_argument("--sample-log", type=Path, default=None,
                        help="write the indices of the training items each process's loader "
                             "fetches to DIR/rank<N>.txt, one line per batch")
    parser.add_argument("--show", type=int, default=6, help="answers shown after training")
    parser.add_argument("--threads", type=int, default=None,
                        help="torch threads per process (default: $OMP_NUM_THREADS, else 2; "
                             "a model this small gains nothing from more)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    if args.steps is None:
        args.steps = 30 if args.quick else (150 if args.vision else 240)
    if args.lr is None:
        args.lr = 3e-3
    if args.output_dir is None:
        name = "orvane-demo" + ("-vision" if args.vision else "") + f"-{args.module}"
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


def answer_test_questions(model: Any, tokenizer: Any, dataset: Any, collator: Any) -> list[dict]:
    """Greedy answers for every sample of an evaluation-mode dataset.

    The collator writes each sample's index into label column 0; the index
    gives back the full conversation and the prompt length, from which the
    continuation starts.
    """
    import torch
    from torch.utils.data import DataLoader

    results = []
    model.eval()
    for batch in DataLoader(dataset, batch_size=1, collate_fn=collator):
        idx = int(batch.pop("labels")[0, 0])
        messages, input_length = dataset.get_sample_by_index(idx)
        with torch.no_grad():
            out = model.generate(
                **batch,
                max_new_tokens=16,
                do_sample=False,
                eos_token_id=tokenizer.eos_token_id,
                pad_token_id=tokenizer.pad_token_id,
            )
        generated = tokenizer.decode(out[0, input_length:], skip_special_tokens=True).strip()
        question = next(m for m in messages if m["role"] == "user")["content"]
        if not isinstance(question, str):  # image entries followed by the text
            question = " ".join(part.get("text", "(image)") for part in question)
        reference = messages[-1]["content"]
        results.append(
            {
                "idx": idx,
                "question": question,
                "reference": reference,
                "generated": generated,
                "correct": generated == reference,
            }
        )
    return results


def main(argv: list[str] | None = None) -> int:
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

    import torch
    from transformers import Trainer, TrainingArguments
    from transformers.utils import logging as hf_logging

    hf_logging.set_verbosity_error()
    if args.threads or "OMP_NUM_THREADS" not in os.environ:
        torch.set_num_threads(args.threads or min(2, os.cpu_count() or 1))
    started = time.perf_counter()
    distributed = int(os.environ.get("WORLD_SIZE", "1")) > 1
    training_args = TrainingArguments(
        output_dir=str(args.output_dir / "trainer"),
        max_steps=args.steps,
        per_device_train_batch_size=args.batch_size,
        per_device_eval_batch_size=args.batch_size,
        learning_rate=args.lr,
        lr_scheduler_type="cosine",
        warmup_ratio=0.05,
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
    prepare = demo_data.prepare_vision_run if args.vision else demo_data.prepare_text_run
    with training_args.main_process_first(desc="writing the demo data"):
        dataset_path, recipe_path, tokenizer_or_processor = prepare(
            args.output_dir, write=training_args.local_process_index == 0
        )
    processor = tokenizer_or_processor if args.vision else None
    tokenizer = processor.tokenizer if args.vision else tokenizer_or_processor
    say(
        f"[bold]{MODULES[args.module]}[/bold]: dataset {dataset_path}, recipe {recipe_path}, "
        f"{training_args.world_size} process(es)"
    )

    dataset_train, dataset_test, collator = feed.load_dataset(
        str(dataset_path), tokenizer, str(recipe_path), processor=processor
    )
    say(
        f"{len(dataset_train)} training and {len(dataset_test)} test samples, "
        f"response template {collator.response_template!r}"
    )

    from demo_view import generations_table, loss_table

    from orvane_sdk.fast.train.token_picture import batch_picture, token_line, trained_text

    shown = first_batch(dataset_train, collator, 4)
    say(batch_picture(shown, tokenizer))

    model = (demo_data.build_vision_model if args.vision else demo_data.build_text_model)(
        tokenizer_or_processor, seed=args.seed
    )
    say(f"model: {type(model).__name__}, {sum(p.numel() for p in model.parameters()):,} parameters")

    trainer = Trainer(
        model=model,
        args=training_args,
        train_dataset=dataset_train,
        eval_dataset=dataset_test,
        data_collator=collator,  # called with a list of items; dispatches to torch_call
    )
    eval_before = trainer.evaluate()["eval_loss"]
    if args.sample_log is not None:  # log the training batches only
        args.sample_log.mkdir(parents=True, exist_ok=True)
        log_file = args.sample_log / f"rank{training_args.process_index}.txt"
        log_file.unlink(missing_ok=True)
        trainer.data_collator = IndexLog(collator, log_file)
    trainer.train()
    trainer.data_collator = collator
    eval_after = trainer.evaluate()["eval_loss"]
    history = [e for e in trainer.state.log_history if "loss" in e]
    say(loss_table(history))
    say(f"test loss {eval_before:.3f} before training, {eval_after:.3f} after")

    if not main_process:
        return 0
    # Evaluation mode: prompts end with the generation prompt, labels carry indices.
    _, eval_test, eval_collator = feed.load_dataset(
        str(dataset_path), tokenizer, str(recipe_path), processor=processor, eval_mode=True
    )
    results = answer_test_questions(trainer.model, tokenizer, eval_test, eval_collator)
    say(generations_table(results, args.show))

    ids, labels = shown["input_ids"].tolist(), shown["labels"].tolist()
    summary = {
        "module": MODULES[args.module],
        "vision": args.vision,
        "world_size": training_args.world_size,
        "steps": args.steps,
        "losses": [{"step": e["step"], "loss": e["loss"]} for e in history],
        "eval_loss_before": eval_before,
        "eval_loss_after": eval_after,
        "shown_batch": {
            "input_ids": ids,
            "labels": labels,
            "trained_text": [
                trained_text(token_line(i, lab, tokenizer)) for i, lab in zip(ids, labels)
            ],
        },
        "answers": results,
        "exact": sum(r["correct"] for r in results),
        "seconds": round(time.perf_counter() - started, 1),
        "torch_threads": torch.get_num_threads(),
    }
    (args.output_dir / "summary.json").write_text(json.dumps(summary, indent=1))
    say(f"done in {summary['seconds']} s; summary in {args.output_dir / 'summary.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
