"""trainfeed and trainfeed2 in one process share nothing: each has its own
function type and frame, a re-import hands back each module's own object, and
a failed load of one leaves the other alone. This holds for the build as
installed and for one whose symbols are all exported with default visibility,
where the linker merges any C++ object of vague linkage across libraries."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvane_sdk
from tests.support.helpers import run_python

ROOT = Path(__file__).resolve().parent.parent
INSTALLED = Path(orvane_sdk.__file__).resolve().parent

SCRIPT = textwrap.dedent(
    """
    import importlib, sys
    A, B = "orvane_sdk.fast.train.trainfeed", "orvane_sdk.fast.train.trainfeed2"
    a = importlib.import_module(A)

    class BlockVision:  # trainfeed2 alone imports the vision helper
        def find_spec(self, name, path=None, target=None):
            if name == "orvane_sdk.fast.multimodal.vision":
                raise ModuleNotFoundError(name, name=name)

    sys.meta_path.insert(0, BlockVision())
    try:
        importlib.import_module(B)
    except ModuleNotFoundError:
        pass
    del sys.meta_path[0]
    assert B not in sys.modules
    b = importlib.import_module(B)

    assert type(a.load_dataset) is not type(b.load_dataset)
    assert type(a.OrvaneDataCollator.torch_call) is type(a.load_dataset)
    for order in ((A, B), (B, A)):
        for name in order:
            del sys.modules[name]
        for name in order:
            assert importlib.import_module(name) is (a if name == A else b)
    assert a.get_encoder(None, None) is a.default_encoder and "get_encoder" not in vars(b)
    assert b.load_dataset.__module__ == B and a.load_dataset.__module__ == A
    probe = importlib.import_module("orvane_sdk.fast.train.feedprobe")  # checks trainfeed's service
    assert type(probe.run_checks) not in (type(a.load_dataset), type(b.load_dataset))
    assert probe.dataset.load_dataset is a.load_dataset
    print("apart")
    """
)


def libraries(package: Path) -> list[Path]:
    return sorted(package.rglob("*.so"))


def dynamic_symbols(library: Path) -> list[tuple[str, str]]:
    """(type letter, name) of each symbol the library defines for the dynamic linker."""
    listed = subprocess.run(["nm", "-D", "--defined-only", str(library)], capture_output=True, text=True, check=True)
    return [(fields[-2], fields[-1]) for fields in map(str.split, listed.stdout.splitlines())]


@pytest.fixture(scope="module")
def default_visibility_build(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The extensions built with default visibility and no export map."""
    if not all(shutil.which(tool) for tool in ("cmake", "ninja", "nm")):
        pytest.skip("cmake, ninja and nm are needed to build and inspect the libraries")
    out = tmp_path_factory.mktemp("default-visibility")
    env = {**os.environ, "PY": sys.executable, "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"}
    flags = ["-DCMAKE_CXX_VISIBILITY_PRESET=default", "-DORVANE_EXPORT_MAP=OFF"]
    subprocess.run([str(ROOT / "tools" / "stage"), str(out), *flags], env=env, check=True, capture_output=True)
    return out / "site"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm lists the exported symbols")
def test_each_library_exports_its_init_function_alone() -> None:
    found = {library.name.split(".")[0]: dynamic_symbols(library) for library in libraries(INSTALLED)}
    assert found.keys() == {"trainfeed", "trainfeed2", "loragraft", "_rowstats", "feedprobe"}
    for name, symbols in found.items():
        assert symbols == [("T", f"PyInit_{name}")]


def test_two_modules_share_nothing() -> None:
    result = run_python("-c", SCRIPT)
    assert result.stdout.strip() == "apart", result.stderr


def test_two_modules_share_nothing_with_every_symbol_visible(default_visibility_build: Path) -> None:
    # GNU-unique symbols are the ones glibc merges across libraries loaded apart.
    for library in libraries(default_visibility_build / "orvane_sdk"):
        assert [name for kind, name in dynamic_symbols(library) if kind == "u"] == [], library.name
    result = run_python("-c", SCRIPT, env={"PYTHONPATH": str(default_visibility_build)})
    assert result.stdout.strip() == "apart", result.stderr
