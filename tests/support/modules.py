"""Second copies of an extension module, imported while the first is out of sys.modules."""

import importlib
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from types import ModuleType

import pytest


def import_copy(monkeypatch: pytest.MonkeyPatch, name: str) -> ModuleType:
    """A second module object, left in sys.modules and on its package until `monkeypatch` undoes it."""
    original = sys.modules[name]
    package, _, attribute = name.rpartition(".")
    monkeypatch.setattr(sys.modules[package], attribute, original)
    monkeypatch.delitem(sys.modules, name)
    module = importlib.import_module(name)
    assert module is not original
    return module


@contextmanager
def copy_aside(name: str) -> Iterator[ModuleType]:
    """A second module object, in sys.modules for the block; the first is put back when it ends."""
    original = sys.modules.pop(name)
    try:
        yield importlib.import_module(name)
    finally:
        sys.modules[name] = original
