"""The package as users install it: a wheel built with `pip wheel .`, installed
into a fresh virtual environment whose other packages are the locked set.

The fresh environment sees this environment's site-packages through a .pth
file (the locked packages, installed from the line's requirements.lock with their hashes)
instead of installing 10 GB again, and pip installs the wheel into it without
an index: the wheel's own files are what the imports below load, and `pip
check` holds its declared dependencies against the locked versions.
"""

from __future__ import annotations

import json
import site
import sys
import venv
import zipfile
from email.parser import Parser
from pathlib import Path
from typing import Any

import pytest
from packaging.requirements import Requirement

from tests.support.helpers import run_python
from tests.support.lines import locked_versions, running_line

ROOT = Path(__file__).resolve().parents[1]

# Run in the fresh environment: the modules under every import name, one
# load_dataset + collate over a dataset and recipe made here, and feedprobe's checks.
IMPORT_AND_COLLATE = """
import json, sys, tempfile
from pathlib import Path
import loragraft
import orvane_sdk.fast.models.phiV3_5.loragraft as dotted
from orvane_sdk.fast.train import feedprobe, trainfeed, trainfeed2
from datasets import Dataset, DatasetDict
from tests.support import offline
from tests.support.helpers import PREPROCESSOR_CODE, TWO_ROW_CHATS

work = Path(tempfile.mkdtemp(dir=sys.argv[1]))
DatasetDict({"train": Dataset.from_list(TWO_ROW_CHATS), "test": Dataset.from_list(TWO_ROW_CHATS)}).save_to_disk(
    str(work / "data"))
(work / "recipe" / "preprocessor").mkdir(parents=True)
(work / "recipe" / "preprocessor" / "code.py").write_text(PREPROCESSOR_CODE)
(work / "recipe" / "preprocessor" / "meta.json").write_text(json.dumps({"fn_name": "preprocess"}))
offline.train_tokenizer().save(str(work / "tokenizer.json"))
tokenizer = offline.text_tokenizer(work / "tokenizer.json")
batches = {}
for module in (trainfeed, trainfeed2):
    train, _, collator = module.load_dataset(str(work / "data"), tokenizer, str(work / "recipe"))
    batch = collator([train[0], train[1]])
    batches[module.__name__] = [list(batch["labels"].shape), int((batch["labels"] != -100).sum())]
print(json.dumps({
    "files": [m.__file__ for m in (trainfeed, trainfeed2, loragraft, dotted, feedprobe)],
    "one_loragraft": loragraft is dotted,
    "batches": batches,
    "probe_failed": [r.name for r in feedprobe.run_checks(tokenizer, module=trainfeed2) if not r.passed],
}))
"""


@pytest.fixture(scope="module")
def installed(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """The wheel built from this clone, installed into a fresh environment."""
    folder = tmp_path_factory.mktemp("wheel")
    # The build dependencies are in this environment (no isolation, nothing to
    # download), and the build reuses the clone's build folder, as `make install` does.
    line = running_line().name
    built = run_python("-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-w", str(folder),
                       f"--config-settings=build-dir=build/{line}/{{wheel_tag}}", str(ROOT))  # fmt: skip
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    (wheel,) = folder.glob("orvane_sdk-*.whl")

    fresh = folder / "venv"
    venv.create(fresh, with_pip=True)
    python = str(fresh / "bin" / "python")
    purelib = run_python("-c", "import sysconfig; print(sysconfig.get_path('purelib'))", launcher=[python],
                         this_package=False).stdout.strip()  # fmt: skip
    # The locked packages: every site-packages folder this environment reads, the
    # overlay's own .pth chain included. The fresh folder comes first on sys.path.
    (Path(purelib) / "locked.pth").write_text("\n".join([*site.getsitepackages(), *sys.path[1:]]) + "\n")
    pip = ["-m", "pip", "--disable-pip-version-check"]
    # An orvane-sdk elsewhere on the path is no reason to skip the install.
    install = run_python(*pip, "install", "--no-index", "--no-deps", "--force-reinstall", str(wheel),
                         launcher=[python], this_package=False)  # fmt: skip
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]
    return {"wheel": wheel, "python": python, "prefix": fresh, "folder": folder, "pip": pip}


@pytest.mark.xdist_group("wheel")
def test_declared_dependencies_admit_the_locked_versions(installed: dict[str, Any]) -> None:
    with zipfile.ZipFile(installed["wheel"]) as wheel:
        (metadata,) = [name for name in wheel.namelist() if name.endswith(".dist-info/METADATA")]
        declared = Parser().parsestr(wheel.read(metadata).decode()).get_all("Requires-Dist")
    locked = locked_versions(running_line() / "requirements.lock")
    requirements = [Requirement(line) for line in declared]
    assert {r.name for r in requirements} >= {"torch", "transformers", "trl", "datasets", "rich", "pillow", "vllm"}
    outside = [f"{r} (locked {locked.get(r.name.lower())})" for r in requirements
               if locked.get(r.name.lower()) not in r.specifier]  # fmt: skip
    assert outside == []
    # pip check over the fresh environment: the wheel's dependencies are met, and the
    # only packages short of theirs are those the project installs without them.
    check = run_python(*installed["pip"], "check", launcher=[installed["python"]], this_package=False)
    without_dependencies = set(locked_versions(running_line() / "requirements-nodeps.lock"))
    problems = [line for line in check.stdout.splitlines() if line.split(" ")[0] not in without_dependencies]
    assert check.returncode == 0 or problems == [], check.stdout + check.stderr


@pytest.mark.xdist_group("wheel")
def test_the_installed_wheel_imports_and_collates(installed: dict[str, Any]) -> None:
    done = run_python("-c", IMPORT_AND_COLLATE, str(installed["folder"]), launcher=[installed["python"]],
                      this_package=False)  # fmt: skip
    assert done.returncode == 0, done.stderr[-5000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert all(Path(file).is_relative_to(installed["prefix"]) for file in report["files"]), report["files"]
    assert report["one_loragraft"]
    assert report["probe_failed"] == []
    for module in ("orvane_sdk.fast.train.trainfeed", "orvane_sdk.fast.train.trainfeed2"):
        shape, trained = report["batches"][module]
        assert shape[0] == 2 and trained > 0
