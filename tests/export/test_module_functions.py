"""Every module function's argument handling against a plain Python function with the signature
its docstring shows: the same call shapes bind or fail, with the same messages (the host words
only the positional count differently for built-ins)."""

from __future__ import annotations

import inspect
import re
from collections.abc import Callable
from typing import Any

import pytest

from .conftest import xlsx_module

FUNCTIONS = sorted(
    name for name in dir(xlsx_module) if inspect.isbuiltin(getattr(xlsx_module, name)) and name != "__getattr__"
)
SHAPE_ERROR = re.compile(r"missing \d+ required|takes .*positional argument|unexpected keyword|multiple values")


def plain_twin(function: Any) -> Callable[..., None]:
    """A Python function with the built-in's name and shown signature, doing nothing."""
    namespace: dict[str, Any] = {}
    exec(f"def {function.__name__}{inspect.signature(function)}: pass", namespace)
    return namespace[function.__name__]  # type: ignore[no-any-return]


def call_shapes(signature: inspect.Signature) -> list[tuple[str, tuple[Any, ...], dict[str, Any]]]:
    """Calls of every shape that matters: whole, all by keyword, one too many, an unknown name, a
    name given twice, and each required parameter left out."""
    value = object()
    params = list(signature.parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    keyword_only = {p.name: value for p in params if p.kind is p.KEYWORD_ONLY}
    whole = (tuple(value for _ in positional), dict(keyword_only))
    shapes = [
        ("none", (), {}),
        ("whole", *whole),
        ("by keyword", (), {p.name: value for p in params}),
        ("one too many", (*whole[0], value), whole[1]),
        ("unknown name", whole[0], {**whole[1], "unknown_name": value}),
    ]
    if positional:
        shapes.append(("twice", whole[0], {**whole[1], positional[0].name: value}))
    for p in params:
        if p.default is p.empty:
            shapes.append((f"without {p.name}", (), {q.name: value for q in params if q is not p}))
    return shapes


def shape_error(function: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    """The message of a call-shape TypeError, or None when the arguments were bound."""
    try:
        function(*args, **kwargs)
    except TypeError as error:
        message = str(error)
        return message if SHAPE_ERROR.search(message) else None
    except Exception:
        return None
    return None


def test_every_function_has_a_signature_line():
    assert len(FUNCTIONS) >= 30
    for name in FUNCTIONS:
        function = getattr(xlsx_module, name)
        assert function.__text_signature__ is not None, name
        assert function.__doc__.strip(), name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_arguments_bind_as_the_shown_signature_says(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a call that binds may write its output_path (an object(): refused)
    function = getattr(xlsx_module, name)
    twin = plain_twin(function)
    for shape, args, kwargs in call_shapes(inspect.signature(function)):
        native = shape_error(function, args, kwargs)
        expected = shape_error(twin, args, kwargs)
        if expected is not None and "positional argument" in expected and " but " in expected:
            # "f() takes 2 positional arguments but 3 were given" is worded for built-ins as
            # "f() takes exactly 2 positional arguments (3 given)".
            assert native is not None and re.fullmatch(
                rf"{name}\(\) takes (exactly|at most) \d+ positional arguments? \(\d+ given\)", native
            ), (shape, native)
        else:
            assert native == expected, (shape, native, expected)
