"""Every entry point of the three native modules shows inspect a signature: the argument names and
kinds callers rely on, the same as the type stubs declare."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from tarvik.auth.core import jwtkeeper
from tarvik.seller_sprite.export import xlsx
from tarvik.seller_sprite_legacy.scraping import netcapture

MODULES = [jwtkeeper, netcapture, xlsx]

Shape = list[tuple[str, str, bool]]  # (name, kind, has a default), `self` left out


def entry_points(module: ModuleType) -> dict[str, Any]:
    """The module's functions and types, and the methods each type defines, by dotted name."""
    found: dict[str, Any] = {}
    for name, value in vars(module).items():
        if name.startswith("__") or getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            found[name] = value
            for method_name, method in vars(value).items():
                if callable(method) and method_name not in {"__new__", "__init_subclass__", "__subclasshook__"}:
                    found[f"{name}.{method_name}"] = method
        elif callable(value):
            found[name] = value
    return found


def in_calling_order(shape: Shape) -> Shape:
    """Positional parameters in order, keyword-only ones by name: the order a caller can see."""
    positional = [p for p in shape if p[1] != "KEYWORD_ONLY"]
    return positional + sorted(p for p in shape if p[1] == "KEYWORD_ONLY")


def runtime_shape(entry: Any, method: bool) -> Shape:
    parameters = list(inspect.signature(entry).parameters.values())
    if method:
        assert parameters and parameters[0].name == "self", parameters
        parameters = parameters[1:]
    return in_calling_order([(p.name, p.kind.name, p.default is not inspect.Parameter.empty) for p in parameters])


def stub_shapes(module: ModuleType) -> dict[str, Shape]:
    """The functions and methods the module's .pyi declares, for the types the module has."""
    tree = ast.parse(Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi").read_text())
    shapes: dict[str, Shape] = {}
    typed_dicts = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def unpacked(annotation: ast.expr | None) -> Shape:
        """The keywords of `**kwargs: Unpack[SomeTypedDict]`, those marked NotRequired with a default."""
        assert isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "Unpack", annotation
        fields = typed_dicts[ast.unparse(annotation.slice)].body
        return [
            (field.target.id, "KEYWORD_ONLY", ast.unparse(field.annotation).startswith("NotRequired["))
            for field in fields
            if isinstance(field, ast.AnnAssign) and isinstance(field.target, ast.Name)
        ]

    def shape(function: ast.FunctionDef | ast.AsyncFunctionDef, method: bool) -> Shape:
        arguments = function.args
        positional = arguments.posonlyargs + arguments.args
        positional_defaults = [False] * (len(positional) - len(arguments.defaults)) + [True] * len(arguments.defaults)
        result = [(a.arg, "POSITIONAL_OR_KEYWORD", d) for a, d in zip(positional, positional_defaults, strict=True)]
        result += [
            (a.arg, "KEYWORD_ONLY", d is not None)
            for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults, strict=True)
        ]
        if arguments.kwarg is not None:
            result += unpacked(arguments.kwarg.annotation)
        return in_calling_order(result[1:] if method else result)

    for node in tree.body:
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            shapes[node.name] = shape(node, method=False)
        elif isinstance(node, ast.ClassDef) and isinstance(getattr(module, node.name, None), type):
            for item in node.body:
                if isinstance(item, ast.FunctionDef | ast.AsyncFunctionDef):
                    shapes[f"{node.name}.{item.name}"] = shape(item, method=True)
    return shapes


@pytest.mark.parametrize("module", MODULES, ids=lambda module: module.__name__.rpartition(".")[2])
def test_every_entry_point_has_the_signature_its_stub_declares(module: ModuleType) -> None:
    entries = entry_points(module)
    stubs = stub_shapes(module)
    for name, entry in entries.items():
        if isinstance(entry, type):
            inspect.signature(entry)  # the constructor's, from the type's text signature
            continue
        assert name in stubs, f"{name} is missing from the stub"
        assert runtime_shape(entry, method="." in name) == stubs[name], name
    assert sorted(set(stubs) - set(entries)) == []


@pytest.mark.parametrize(
    ("owner", "name", "expected"),
    [
        (jwtkeeper, "_get_thread_lock", "key"),
        (jwtkeeper, "_get_mcp_api_key_header", ""),
        (jwtkeeper, "TokenManager", "store, registry"),
        (jwtkeeper.TokenManager, "__init__", "store, registry"),
        (jwtkeeper.TokenManager, "token_status", "token_data"),
        (jwtkeeper.TokenManager, "_is_valid", "token_data"),
        (jwtkeeper.TokenManager, "get_token", "alias"),
        (jwtkeeper.TokenManager, "get_session_id", ""),
        (jwtkeeper.TokenManager, "_get_session_id", ""),
        (jwtkeeper.TokenManager, "_fetch_token", "system_key, url, endpoint"),
        (jwtkeeper.TokenManager, "check_token", "alias"),
        (jwtkeeper.TokenManager, "refresh_token", "alias"),
        (jwtkeeper.TokenManager, "refresh_all", ""),
        (jwtkeeper.TokenManager, "get_token_by_session", "session_id, alias"),
        (netcapture, "SellerSpriteApiRecorder", ""),
        (netcapture.SellerSpriteApiRecorder, "__init__", ""),
        (netcapture.SellerSpriteApiRecorder, "capture_json_response", "response, *, section, url_keyword"),
        (netcapture.SellerSpriteApiRecorder, "_matches_section_payload", "section, payload"),
        (netcapture.SellerSpriteApiRecorder, "get_payload", "section"),
        (netcapture.SellerSpriteApiRecorder, "save_all", "target_dir"),
        (xlsx, "_main_sheet_title", "*, scenario, site, period, params, rows"),
        (xlsx, "_column_value", "row, column, *, site"),
        (xlsx, "_apply_transform", "value, transform, row, *, site"),
        (xlsx, "_enum_list_join", "value, labels"),
    ],
)
def test_argument_names_and_kinds(owner: Any, name: str, expected: str) -> None:
    parameters = list(inspect.signature(getattr(owner, name)).parameters.values())
    if isinstance(owner, type):
        assert parameters[0].name == "self"
        parameters = parameters[1:]
    assert str(inspect.Signature(parameters)) == f"({expected})"


@pytest.mark.parametrize(
    "function",
    [
        jwtkeeper.TokenManager,
        netcapture.SellerSpriteApiRecorder,
        netcapture.SellerSpriteApiRecorder.capture_json_response,
    ],
    ids=lambda function: function.__qualname__,
)
def test_the_text_signature_agrees_with_what_inspect_reads(function: Any) -> None:
    """A class's text signature against its `__init__`, the capture function's against its code object."""
    assert function.__text_signature__ == str(inspect.signature(function))


def test_export_takes_its_arguments_by_keyword_only() -> None:
    parameters = inspect.signature(xlsx.export_rows_to_xlsx).parameters.values()
    names = [p.name for p in parameters]
    assert names[:7] == ["rows", "output_path", "scenario", "site", "period", "params", "high_frequency_rows"]
    assert {p.kind for p in parameters} == {inspect.Parameter.KEYWORD_ONLY}
    assert [p.name for p in parameters if p.default is inspect.Parameter.empty] == ["rows", "output_path", "scenario"]
