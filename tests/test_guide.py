"""The guide, docs/guide.md ("Bring your own data"), run as a user would: its files written
and its Python blocks run in order as one script, in an empty folder, with
SmolLM2 downloaded by name; then its serving commands on the CPU runtime of
vLLM, over the adapter the guide trained, from that folder, with another python
first on PATH."""

from __future__ import annotations

import json
import re
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from tests.support import memory
from tests.support.helpers import ROOT, run_python

sys.path.insert(0, str(ROOT / "examples"))
import demo_smollm2  # noqa: E402

# The guide's name for the checkout, in its commands run from a folder of one's own.
CHECKOUT = "~/orvane-sdk"
FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def guide_blocks() -> list[tuple[str, str, str]]:
    """(language, attributes, code) of each fenced block of the guide."""
    guide = (ROOT / "docs" / "guide.md").read_text()
    return [(language, attributes.strip(), code) for language, attributes, code in FENCE.findall(guide)]


def files(blocks: list[tuple[str, str, str]]) -> dict[str, str]:
    return {attributes.removeprefix("file="): code for _, attributes, code in blocks if attributes.startswith("file=")}


def script(blocks: list[tuple[str, str, str]]) -> str:
    """The `guide` blocks as one Python script."""
    return "\n".join(code for _, attributes, code in blocks if attributes == "guide")


@pytest.fixture(scope="module")
def blocks() -> list[tuple[str, str, str]]:
    return guide_blocks()


@pytest.fixture(scope="module")
def guided(blocks: Any, tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Any]:
    """The folder the guide ran in, and how its script ended."""
    folder = tmp_path_factory.mktemp("guide")
    for name, text in files(blocks).items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    (folder / "guide.py").write_text(f"import os\nos.chdir({str(folder)!r})\n" + script(blocks))
    return folder, run_python(str(folder / "guide.py"), need=memory.SMOLLM2_TRAINING)


@pytest.mark.xdist_group("guide")
def test_the_guide_runs_from_rows_to_a_saved_adapter(blocks: Any, guided: Any) -> None:
    folder, done = guided
    assert {language for language, attributes, _ in blocks if attributes == "guide"} == {"python"}
    assert done.returncode == 0, f"{done.stdout[-3000:]}\n{done.stderr[-5000:]}"
    assert "clean" in done.stdout
    assert (folder / "out" / "adapter" / "adapter_config.json").is_file()
    assert json.loads((folder / "out" / "adapter" / "training.json").read_text()) == {"dtype": "float32"}


def shell_lines(blocks: list[tuple[str, str, str]], word: str) -> list[str]:
    """The commands of the guide's shell blocks that hold `word`, continuation lines joined."""
    text = "\n".join(code for language, _, code in blocks if language == "sh").replace("\\\n", " ")
    return [line for line in text.splitlines() if word in line and not line.lstrip().startswith("#")]


@pytest.mark.xdist_group("guide")
def test_the_guide_serves_the_adapter_on_the_cpu_runtime(blocks: Any, guided: Any, tmp_path: Path) -> None:
    """`tools/vllm-cpu/run python serve_adapter.py`, and `make serve` asked with the
    guide's curl command, side by side, from the folder the guide ran in, with a python
    that is not the environment's first on PATH: the served answer is the trainer's."""
    import subprocess

    from tests.support.progress import log_size, stop, watch_each
    from tests.support.vllm_cpu import free_port, running_line, runtime_folder

    folder, done = guided
    assert done.returncode == 0
    env = environment(tmp_path)
    (run_line,) = shell_lines(blocks, "tools/vllm-cpu/run")
    command = run_line.replace(CHECKOUT, str(ROOT), 1)
    port = free_port()
    serve_line, curl_line = shell_lines(blocks, "ADAPTER=out/adapter")[0], shell_lines(blocks, "curl")[0]
    make = serve_line.replace(
        f"make -C {CHECKOUT} serve",
        f"make -C {ROOT} serve LINE={running_line()} VLLM_CPU={runtime_folder()} PORT={port}",
    )
    answers: list[str] = []

    def answered() -> bool:
        asked = subprocess.run(curl_line.replace("8000", str(port)), shell=True, capture_output=True, text=True)
        if asked.returncode == 0 and asked.stdout:
            answers.append(asked.stdout)
        return bool(answers)

    logs = {name: tmp_path / name for name in ("run.out", "run.err", "serve.log")}

    def written(*names: str) -> Callable[[], int]:
        return lambda: sum(log_size(logs[name])() for name in names)

    processes: dict[str, subprocess.Popen[bytes]] = {}
    # Both engines' memory at once: holding one claim while waiting for the other can wait for ever.
    claims = memory.claims({"serve": memory.ENGINE, "run": memory.ENGINE}, "the guide's two engines")
    try:
        for name, line, cwd, out, err in (
            ("serve", make, folder, "serve.log", "serve.log"),
            ("run", command, folder, "run.out", "run.err"),
        ):
            with open(logs[out], "a") as stdout, open(logs[err], "a") as stderr:
                processes[name] = subprocess.Popen(
                    line, shell=True, cwd=cwd, env=env | {"LINE": running_line()}, start_new_session=True,
                    stdout=stdout, stderr=stderr,
                )  # fmt: skip
        # serve_adapter.py's claim ends when it does, make serve's once it answered.
        output = {"run": written("run.out", "run.err"), "serve": written("serve.log")}
        watch_each(processes, 300, output, {"run": lambda: False, "serve": answered}, lambda n: claims[n].close())
        assert processes["run"].returncode == 0, logs["run.err"].read_text()[-5000:]
        assert logs["run.out"].read_text().strip().splitlines()[-1].strip()
        assert answers and '"model":"adapter"' in answers[0].replace(" ", ""), logs["serve.log"].read_text()[-5000:]
        assert "in float32: the dtype the adapter was trained in" in logs["serve.log"].read_text()
    finally:
        for process in processes.values():
            stop(process)
        for held in claims.values():  # those of processes that never started too
            held.close()
    # The served chat answer is the trained model's own greedy answer, word for word.
    request = json.loads(curl_line.split(" -d '", 1)[1].rsplit("'", 1)[0])
    expected = trainers_answer(folder, request)
    assert expected and json.loads(answers[0])["choices"][0]["message"]["content"] == expected


def environment(tmp_path: Path) -> dict[str, str]:
    """This environment named as the project's (VENV), a python that is not it first on PATH; skips
    where this environment is not one `make` builds."""
    import os

    if not Path(sys.prefix, ".installed").is_file():
        pytest.skip("make serve and make env-python run in the environment `make install` builds")
    other = tmp_path / "other-python"
    other.mkdir()
    for name in ("python", "python3"):
        (other / name).write_text("#!/bin/sh\necho not the environment python >&2\nexit 97\n")
        (other / name).chmod(0o755)
    return {
        **os.environ,
        "VENV": sys.prefix,
        "PATH": f"{other}{os.pathsep}{os.environ['PATH']}",
        "PYTHONPATH": os.pathsep.join(map(str, [Path(__import__("orvane_sdk").__file__).parents[1], ROOT])),
        "PYTHONUNBUFFERED": "1",  # what they print is progress as it happens
    }


def test_ones_own_script_runs_in_the_environment(blocks: Any, tmp_path: Path) -> None:
    """The guide's `$(make -s --no-print-directory -C CHECKOUT env-python) train.py`, from a folder of one's own."""
    import subprocess

    (line,) = shell_lines(blocks, f"-C {CHECKOUT} env-python")
    (tmp_path / "train.py").write_text("import sys\n\nimport orvane_sdk.fast.train.trainfeed\n\nprint(sys.prefix)\n")
    done = subprocess.run(
        line.replace(CHECKOUT, str(ROOT)), shell=True, cwd=tmp_path, env=environment(tmp_path),
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()) == Path(sys.prefix)


def trainers_answer(folder: Path, request: dict[str, Any]) -> str:
    """The greedy answer of the base model with the guide's adapter, in the float32 it trained in,
    to the request's chat rendered by the model's chat template."""
    import torch
    from peft import PeftModel
    from transformers import AutoModelForCausalLM, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(demo_smollm2.HUB_NAME)
    base = AutoModelForCausalLM.from_pretrained(demo_smollm2.HUB_NAME, dtype=torch.float32)
    model = PeftModel.from_pretrained(base, str(folder / "out" / "adapter")).eval()
    prompt = tokenizer.apply_chat_template(request["messages"], add_generation_prompt=True, tokenize=False)
    ids = tokenizer(prompt, add_special_tokens=False, return_tensors="pt")["input_ids"]
    with torch.no_grad():
        out = model.generate(ids, max_new_tokens=request["max_tokens"], do_sample=False)
    return str(tokenizer.decode(out[0, ids.shape[1] :], skip_special_tokens=True))


def test_the_recipe_carries_images_for_both_modules(blocks: Any) -> None:
    from PIL import Image

    from orvane_sdk.fast.inspect import load_code_from_string

    preprocess = load_code_from_string(files(blocks)["recipe/preprocessor/code.py"], "preprocess")
    image = Image.new("RGB", (28, 28), (255, 0, 0))
    row = {"question": "What colour is it?", "answer": "Red."}
    assert preprocess(row).images is None
    record = preprocess({**row, "image": image})
    assert record.images == [image]
    first_user = next(message for message in record.get_messages() if message["role"] == "user")
    assert first_user["content"][0] == {"type": "image", "image": image}
