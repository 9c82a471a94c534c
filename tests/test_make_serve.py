"""What `make serve` hands vLLM (tools/vllm-cpu/serve): folders found from the caller's directory, hub
names as they are, and the dtype the adapter was trained in, read back from its folder as untrusted."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import json
import re
from pathlib import Path
from typing import Any

import pytest

from tests.support.helpers import ROOT

SMOLLM2 = "HuggingFaceTB/SmolLM2-135M-Instruct"


@pytest.fixture(scope="module")
def serve() -> Any:
    path = ROOT / "tools" / "vllm-cpu" / "serve"
    loader = importlib.machinery.SourceFileLoader("vllm_cpu_serve", str(path))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def test_folders_are_found_from_the_callers_directory(serve: Any, tmp_path: Path) -> None:
    (tmp_path / "out" / "adapter").mkdir(parents=True)
    assert serve.located("out/adapter", tmp_path) == str(tmp_path / "out" / "adapter")
    assert serve.located(SMOLLM2, tmp_path) == SMOLLM2  # no such folder there: a hub name
    said = f"no folder {tmp_path}/out/missing (a relative folder is found from {tmp_path})"
    with pytest.raises(SystemExit, match=re.escape(said)):
        serve.located("out/missing/", tmp_path)


# what the adapter's folder records -> the dtype served
RECORDS = {
    "float32": ('{"dtype": "float32"}', "float32"),
    "float16": ('{"dtype": "float16"}', "float16"),
    # Anything else is no record: the model's config says (SmolLM2 ships bfloat16).
    "unknown dtype": ('{"dtype": "float32; rm -rf /"}', "bfloat16"),
    "not json": ("{dtype", "bfloat16"),
    "not an object": ('["float32"]', "bfloat16"),
    "none": (None, "bfloat16"),
}


@pytest.mark.parametrize("record", RECORDS)
def test_the_dtype_is_the_one_the_adapter_records(
    serve: Any, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, record: str
) -> None:
    text, dtype = RECORDS[record]
    if text is not None:
        (tmp_path / "training.json").write_text(text)
    monkeypatch.delenv("SERVE_DTYPE", raising=False)
    assert serve.chosen_dtype(SMOLLM2, str(tmp_path))[0] == dtype
    monkeypatch.setenv("SERVE_DTYPE", "bfloat16")
    assert serve.chosen_dtype(SMOLLM2, str(tmp_path)) == ("bfloat16", "SERVE_DTYPE")


def test_the_demo_records_the_dtype_it_trained_in(tmp_path: Path) -> None:
    """The record examples/demo_smollm2.py writes is the one make serve reads."""
    import sys

    sys.path.insert(0, str(ROOT / "examples"))
    import demo_smollm2

    class Trained:
        dtype = "torch.float32"

        def save_pretrained(self, folder: str) -> None:
            Path(folder).mkdir(parents=True)

    demo_smollm2.save_adapter(Trained(), tmp_path / "adapter")
    assert json.loads((tmp_path / "adapter" / "training.json").read_text()) == {"dtype": "float32"}
