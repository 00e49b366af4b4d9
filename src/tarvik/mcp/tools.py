"""The work behind the MCP tools, free of the MCP SDK: argument checks, the export into the export
folder, token checks and refreshes, and requests to registered backend systems.

Every function runs on a worker thread for one tool call and raises :class:`ToolFailure` with a
one-line message for anything the caller should read.
"""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urljoin, urlsplit

import httpx

from tarvik.auth.exceptions import AuthError, NotAuthenticatedError, TokenFetchError
from tarvik.auth.registry import SystemRegistry, UnknownSystemError
from tarvik.auth.store import CredentialStore

METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE")
MAX_RESPONSE_BYTES = 4 * 1024 * 1024
BACKEND_TIMEOUT = 30.0


class ToolFailure(Exception):
    """A failure reported to the MCP client as a tool error; ``message`` is one line."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = " ".join(message.split())


def describe(error: BaseException) -> str:
    """One line for an error: auth errors and unknown aliases by their own text, others with their kind."""
    if isinstance(error, (AuthError, UnknownSystemError, ToolFailure)):
        text = str(error)
    else:
        text = f"{type(error).__name__}: {error}"
    return " ".join(text.split())


class _NoStore:
    """Stands in for the credential store when a caller brings its own session: any use is a bug."""

    def _refuse(self, *args: Any, **kwargs: Any) -> Any:
        raise ToolFailure("the local credential store is not used for a request with X-Tarvik-Session")

    load = save_token = save_session = clear = _refuse

    @property
    def base_dir(self) -> Any:
        return self._refuse()


class Caller:
    """Who a tool call works for: the local login, or the session id the request carried."""

    def __init__(self, registry: SystemRegistry, store: CredentialStore, session_id: str | None) -> None:
        from tarvik.auth.core.jwtkeeper import TokenManager

        self.registry = registry
        self.session_id = session_id
        self.manager = TokenManager(_NoStore() if session_id else store, registry)
        self._secrets: list[str] = [session_id] if session_id else []
        self._lock = threading.Lock()

    def token(self, alias: str) -> str:
        """The JWT for ``alias``: per session when the request carried one, else from the local store."""
        if self.session_id:
            jwt = self.manager.get_token_by_session(self.session_id, alias)
        else:
            jwt = self.manager.get_token(alias)
        if not isinstance(jwt, str) or not jwt:
            raise ToolFailure(f"the token backend of {alias!r} issued no token")
        with self._lock:
            self._secrets.append(jwt)
        return jwt

    def redact(self, text: str) -> str:
        """``text`` with every secret seen in this call replaced."""
        with self._lock:
            secrets = sorted(self._secrets, key=len, reverse=True)
        for secret in secrets:
            if secret:
                text = text.replace(secret, "[redacted]")
        return text

    def require_local(self, tool: str) -> None:
        if self.session_id:
            raise ToolFailure(
                f"{tool} works on the server's credential store; a request with X-Tarvik-Session caches no tokens"
            )


def _fail(caller: Caller | None, error: BaseException) -> ToolFailure:
    text = describe(error)
    return ToolFailure(caller.redact(text) if caller is not None else text)


# -- export_xlsx -------------------------------------------------------------------------------


def check_output_name(name: str) -> str:
    """``name`` when it is a plain workbook file name; :class:`ToolFailure` otherwise."""
    if not isinstance(name, str) or not name:
        raise ToolFailure("output_name must be a non-empty file name")
    if "/" in name or "\\" in name or "\0" in name or os.sep in name or (os.altsep and os.altsep in name):
        raise ToolFailure("output_name must be a plain file name, without folders")
    if name in (".", "..") or name.startswith("..") or os.path.isabs(name) or Path(name).name != name:
        raise ToolFailure("output_name must be a plain file name, without folders")
    if any(ord(char) < 0x20 for char in name):
        raise ToolFailure("output_name must not contain control characters")
    if not name.lower().endswith(".xlsx") or len(name) <= len(".xlsx"):
        raise ToolFailure("output_name must end in .xlsx")
    return name


_native_engine: bool | None = None


def _export_rows(**arguments: Any) -> Any:
    """``export_rows_to_xlsx`` through the native engine when the module offers one."""
    global _native_engine
    from tarvik.seller_sprite.export import xlsx

    # Looked up as a plain callable: whether it takes ``engine`` depends on the built module.
    export_rows_to_xlsx: Any = xlsx.export_rows_to_xlsx
    if _native_engine is not False:
        try:
            result = export_rows_to_xlsx(**arguments, engine="native")
        except TypeError as error:
            if _native_engine is None and "engine" in str(error):
                _native_engine = False
            else:
                raise
        else:
            _native_engine = True
            return result
    return export_rows_to_xlsx(**arguments)


def export_xlsx(
    folder: Path,
    rows: Any,
    scenario: str,
    output_name: str,
    site: str = "US",
    period: str = "30d",
    params: Any = None,
    words: Any = None,
) -> dict[str, str]:
    from tarvik.seller_sprite.domain.exceptions import SellerSpriteConfigError

    name = check_output_name(output_name)
    if not isinstance(rows, list) or not all(isinstance(row, dict) for row in rows):
        raise ToolFailure("rows must be a list of objects")
    if words is not None and (not isinstance(words, list) or not all(isinstance(row, dict) for row in words)):
        raise ToolFailure("words must be a list of objects")
    if params is not None and not isinstance(params, dict):
        raise ToolFailure("params must be an object")
    try:
        folder.mkdir(parents=True, exist_ok=True)
        base = folder.resolve(strict=True)
    except OSError as error:
        raise ToolFailure(f"cannot create the export folder: {error.strerror or error}") from None
    target = base / name
    if target.is_symlink() or target.parent != base:
        raise ToolFailure("output_name must name a plain file inside the export folder")
    try:
        result = _export_rows(
            rows=rows,
            output_path=target,
            scenario=scenario,
            site=site,
            period=period,
            params=params,
            high_frequency_rows=words,
        )
    except OSError as error:
        raise ToolFailure(f"cannot write {name}: {error.strerror or error}") from None
    except (ValueError, TypeError, KeyError) as error:
        raise ToolFailure(f"rows cannot be exported: {describe(error)}") from None
    except SellerSpriteConfigError as error:
        raise ToolFailure(str(error)) from None
    return {"path": str(result.path), "filename": str(result.filename), "url": str(result.url)}


# -- tokens ------------------------------------------------------------------------------------


def token_status(caller: Caller) -> dict[str, dict[str, Any]]:
    caller.require_local("token_status")
    report: dict[str, dict[str, Any]] = {}
    try:
        for record in caller.registry.list_all():
            alias = record["alias"]
            report[alias] = dict(caller.manager.check_token(alias))
    except Exception as error:
        raise _fail(caller, error) from None
    return report


def refresh_tokens(caller: Caller, alias: str | None = None) -> dict[str, str]:
    caller.require_local("refresh_tokens")
    try:
        if alias is not None:
            caller.registry.get(alias)
            caller.manager.refresh_token(alias)
            return {alias: "ok"}
        caller.manager.get_session_id()  # not logged in: one error, not one per system
        return {name: " ".join(outcome.split()) for name, outcome in caller.manager.refresh_all().items()}
    except (NotAuthenticatedError, TokenFetchError, UnknownSystemError) as error:
        raise _fail(caller, error) from None
    except Exception as error:
        raise _fail(caller, error) from None


# -- backend_request ---------------------------------------------------------------------------


def _origin(url: str) -> tuple[str, str, int | None]:
    parts = urlsplit(url)
    return parts.scheme.lower(), (parts.hostname or "").lower(), parts.port


def resolve_path(base_url: str, path: str) -> str:
    """The URL of ``path`` below ``base_url``; :class:`ToolFailure` for anything that could leave
    the base URL's scheme, host, port or path."""
    if not isinstance(path, str):
        raise ToolFailure("path must be a string")
    if any(ord(char) < 0x21 or char == "\\" for char in path):
        raise ToolFailure("path must not contain white space, control characters or backslashes")
    parts = urlsplit(path)
    if parts.scheme or parts.netloc or path.startswith("//"):
        raise ToolFailure("path must be relative to the system's URL: no scheme or host")
    segments = unquote(parts.path).split("/")
    if any(segment in (".", "..") for segment in segments):
        raise ToolFailure("path must not contain '.' or '..' segments")
    base = base_url if base_url.endswith("/") else base_url + "/"
    url = urljoin(base, path.lstrip("/"))
    if _origin(url) != _origin(base):
        raise ToolFailure("path must stay on the system's scheme, host and port")
    if not urlsplit(url).path.startswith(urlsplit(base).path):
        raise ToolFailure("path must stay below the system's URL")
    return url


def backend_request(caller: Caller, alias: str, path: str, method: str = "GET", body: Any = None) -> dict[str, Any]:
    verb = method.upper() if isinstance(method, str) else ""
    if verb not in METHODS:
        raise ToolFailure(f"method must be one of {', '.join(METHODS)}")
    try:
        record = caller.registry.get(alias)
    except UnknownSystemError as error:
        raise _fail(caller, error) from None
    url = resolve_path(str(record.get("url", "")), path)
    try:
        jwt = caller.token(alias)
    except ToolFailure:
        raise
    except Exception as error:
        raise _fail(caller, error) from None
    headers = {"Authorization": f"Bearer {jwt}", "Accept": "application/json"}
    content = None
    if body is not None:
        content = json.dumps(body, ensure_ascii=False).encode("utf-8")
        headers["Content-Type"] = "application/json"
    try:
        with httpx.Client(timeout=BACKEND_TIMEOUT, follow_redirects=False) as client:
            with client.stream(verb, url, headers=headers, content=content) as response:
                data = bytearray()
                for chunk in response.iter_bytes():
                    data += chunk
                    if len(data) > MAX_RESPONSE_BYTES:
                        raise ToolFailure(f"the response of {alias} exceeds {MAX_RESPONSE_BYTES} bytes")
                status = response.status_code
                encoding = response.encoding or "utf-8"
    except ToolFailure:
        raise
    except httpx.HTTPError as error:
        raise ToolFailure(caller.redact(f"request to {alias} failed: {describe(error)}")) from None
    text = bytes(data).decode(encoding, errors="replace")
    try:
        decoded: Any = json.loads(text) if text.strip() else None
    except ValueError:
        decoded = text
    return {"status": status, "body": decoded}
