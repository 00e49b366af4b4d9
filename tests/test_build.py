"""Each extension module is its own shared object exporting only its init function."""

import importlib
import os
import shutil
import subprocess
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


@pytest.mark.parametrize("short, dotted", MODULES.items())
def test_type_stubs_are_shipped_beside_each_module(short, dotted):
    module = _built(dotted)
    folder = Path(module.__file__).parent
    assert (folder / f"{short}.pyi").is_file()
    assert (Path(importlib.import_module("tarvik").__file__).parent / "py.typed").is_file()
