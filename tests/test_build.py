"""Each extension module is its own shared object exporting only its init function."""

import importlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

MODULES = {
    "jwtkeeper": "tarvik.auth.core.jwtkeeper",
    "xlsx": "tarvik.seller_sprite.export.xlsx",
    "netcapture": "tarvik.seller_sprite_legacy.scraping.netcapture",
}


def _built(dotted):
    try:
        return importlib.import_module(dotted)
    except ImportError:
        pytest.skip(f"{dotted} is not built")


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
@pytest.mark.parametrize("short, dotted", MODULES.items())
def test_exports_only_the_init_function(short, dotted):
    module = _built(dotted)
    out = subprocess.run(
        ["nm", "-D", "--defined-only", module.__file__], check=True, capture_output=True, text=True
    ).stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert exported == [f"PyInit_{short}"]


@pytest.mark.parametrize("short, dotted", MODULES.items())
def test_links_against_no_other_module(short, dotted):
    module = _built(dotted)
    out = subprocess.run(["ldd", module.__file__], capture_output=True, text=True).stdout
    for other in MODULES:
        if other != short:
            assert f"{other}." not in out


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is not installed")
@pytest.mark.skipif(bool(os.environ.get("TARVIK_SANITIZED")), reason="sanitizer builds keep their debug information")
@pytest.mark.parametrize("short, dotted", MODULES.items())
def test_release_modules_carry_no_debug_information(short, dotted):
    module = _built(dotted)
    if "/src/tarvik/" in module.__file__:
        pytest.skip("development build")
    sections = subprocess.run(["readelf", "-S", "-W", module.__file__], check=True, capture_output=True, text=True)
    assert ".debug_" not in sections.stdout
    assert ".symtab" not in sections.stdout


def test_the_native_engine_deflates_with_the_expected_library():
    # The checks' own builds name what they must use (scripts/test.sh: libdeflate); a build
    # without libdeflate's headers falls back to zlib.
    module = _built(MODULES["xlsx"])
    assert module._deflate_backend in ("libdeflate", "zlib")
    expected = os.environ.get("TARVIK_EXPECT_DEFLATE")
    if not expected:
        pytest.skip("TARVIK_EXPECT_DEFLATE names no expected deflate library")
    assert module._deflate_backend == expected


@pytest.mark.parametrize("short, dotted", MODULES.items())
def test_type_stubs_are_shipped_beside_each_module(short, dotted):
    module = _built(dotted)
    folder = Path(module.__file__).parent
    assert (folder / f"{short}.pyi").is_file()
    assert (Path(importlib.import_module("tarvik").__file__).parent / "py.typed").is_file()


def _wheel_for_this_interpreter() -> Path:
    folder = os.environ.get("TARVIK_WHEEL_DIR")
    if not folder:
        pytest.skip("TARVIK_WHEEL_DIR names no folder of built wheels (scripts/test.sh sets it)")
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    wheels = sorted(Path(folder).resolve().glob(f"tarvik-*-{tag}-{tag}-*.whl"))
    assert len(wheels) == 1, f"expected one {tag} wheel in {folder}: {wheels}"
    return wheels[0]


def test_shipped_wheel_is_manylinux_tagged():
    wheel = _wheel_for_this_interpreter()
    platforms = wheel.name.removesuffix(".whl").split("-")[-1].split(".")
    assert all(platform.startswith("manylinux") for platform in platforms), wheel


def test_wheel_installs_and_imports_where_no_compiler_is_present(tmp_path):
    wheel = _wheel_for_this_interpreter()
    # No compiler, build tool or index: PATH holds one empty folder, CC and CXX fail, pip reads no
    # configuration (no extra index or find-links) and may not build anything.
    empty = tmp_path / "bin"
    empty.mkdir()
    env = {name: value for name, value in os.environ.items() if not name.startswith(("PIP_", "PYTHON"))}
    env |= {"PATH": str(empty), "CC": "false", "CXX": "false", "PIP_CONFIG_FILE": os.devnull}
    target = tmp_path / "site"
    pip = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", "--no-build-isolation",
         "--only-binary=:all:", "--no-cache-dir", "--disable-pip-version-check", "--target", str(target), str(wheel)],
        env=env, capture_output=True, text=True, cwd=tmp_path,
    )  # fmt: skip
    assert pip.returncode == 0, pip.stderr
    # The dependencies (openpyxl, httpx, ...) come from this environment; tarvik from `target`.
    code = "import importlib, sys\nfor name in sys.argv[1:]:\n    print(importlib.import_module(name).__file__)"
    run = subprocess.run(
        [sys.executable, "-c", code, *MODULES.values()],
        env=env | {"PYTHONPATH": str(target)}, capture_output=True, text=True, cwd=tmp_path,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    imported = run.stdout.split()
    assert len(imported) == len(MODULES)
    for path in imported:
        assert Path(path).is_relative_to(target) and path.endswith(".so"), path
