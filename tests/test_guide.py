"""The README's "Bring your own data", run as a user would: its files written
and its Python blocks run in order as one script, in an empty folder that
holds a model saved with save_pretrained."""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import Any

import pytest

from tests.support.helpers import ROOT, run_python

sys.path.insert(0, str(ROOT / "examples"))
import demo_smollm2  # noqa: E402

FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def guide_blocks() -> list[tuple[str, str, str]]:
    """(language, attributes, code) of each fenced block of the guide's section."""
    readme = (ROOT / "README.md").read_text()
    start = readme.index("## Bring your own data")
    section = readme[start : readme.index("\n## ", start + 1)]
    return [(language, attributes.strip(), code) for language, attributes, code in FENCE.findall(section)]


def files(blocks: list[tuple[str, str, str]]) -> dict[str, str]:
    return {attributes.removeprefix("file="): code for _, attributes, code in blocks if attributes.startswith("file=")}


def script(blocks: list[tuple[str, str, str]]) -> str:
    """The `guide` blocks as one Python script."""
    return "\n".join(code for _, attributes, code in blocks if attributes == "guide")


def save_model(folder: Path) -> None:
    """SmolLM2's tokenizer as its GGUF file sets it up, and a tiny randomly initialised model of its vocabulary."""
    from transformers import AutoTokenizer, LlamaConfig, LlamaForCausalLM

    path = demo_smollm2.gguf_path()
    tokenizer = AutoTokenizer.from_pretrained(str(path.parent), gguf_file=path.name)
    config = LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=64,
        intermediate_size=128,
        num_hidden_layers=2,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=2048,
        tie_word_embeddings=True,
    )
    LlamaForCausalLM(config).save_pretrained(str(folder))
    tokenizer.save_pretrained(str(folder))


@pytest.fixture(scope="module")
def blocks() -> list[tuple[str, str, str]]:
    return guide_blocks()


def test_the_guide_runs_from_rows_to_a_saved_adapter(blocks: Any, tmp_path: Path) -> None:
    assert {language for language, attributes, _ in blocks if attributes == "guide"} == {"python"}
    save_model(tmp_path / "model")
    for name, text in files(blocks).items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    (tmp_path / "guide.py").write_text(f"import os\nos.chdir({str(tmp_path)!r})\n" + script(blocks))
    done = run_python(str(tmp_path / "guide.py"), timeout=600)
    assert done.returncode == 0, f"{done.stdout[-3000:]}\n{done.stderr[-5000:]}"
    assert "clean" in done.stdout
    assert (tmp_path / "out" / "adapter" / "adapter_config.json").is_file()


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
