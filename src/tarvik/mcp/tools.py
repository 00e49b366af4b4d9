"""The work behind the MCP tools, free of the MCP SDK: argument checks, the export into the caller's
export folder, token checks and refreshes, and requests to registered backend systems.

Blocking work runs on a worker thread for one tool call; the backend request itself runs on the
event loop under a total deadline. Anything the caller should read is raised as
:class:`ToolFailure`; the server's call runner makes its text one line.
"""

from __future__ import annotations

import codecs
import contextlib
import json
import re
import ssl
import threading
import unicodedata
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urlsplit

import anyio
import httpx

from tarvik.auth.exceptions import AuthError
from tarvik.auth.registry import SystemRegistry, UnknownSystemError
from tarvik.auth.store import CredentialStore
from tarvik.commands.common import one_line
from tarvik.mcp import redaction
from tarvik.mcp.token_cache import CallerTokens
from tarvik.mcp.workbooks import ExportFolder, WorkbookError, check_output_name
from tarvik.seller_sprite.export.roads import WorkbookSettings

METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE")
MAX_RESPONSE_BYTES = 4 * 1024 * 1024
REDACTED = "[redacted]"
SESSION_HEADER = "X-Tarvik-Session"


class ToolFailure(Exception):
    """A failure reported to the MCP client as a tool error (made one line when it is reported)."""


def describe(error: BaseException) -> str:
    """An error's text: auth errors and unknown aliases by their own text, others with their kind,
    after where it happened when its notes say so (the exporter adds "row 3, field "price"").
    Not yet one line or cut: secrets are replaced in it first."""
    if isinstance(error, (AuthError, UnknownSystemError, ToolFailure, WorkbookError)):
        return str(error)
    notes = [note for note in getattr(error, "__notes__", ()) if isinstance(note, str)]
    where = "".join(f"{note}: " for note in notes)
    return f"{type(error).__name__}: {where}{error}"


class _NoStore:
    """Stands in for the credential store when a caller brings its own session: any use is a bug."""

    def _refuse(self, *args: Any, **kwargs: Any) -> Any:
        raise ToolFailure(f"the server's credential store is not used for a request with {SESSION_HEADER}")

    load = save_token = save_session = clear = _refuse

    @property
    def base_dir(self) -> Any:
        return self._refuse()


class Caller:
    """Who a tool call works for: a session id the request carried, or the server's own login
    (``store``; None where that login may not be used)."""

    def __init__(
        self,
        registry: SystemRegistry,
        store: CredentialStore | None,
        session_id: str | None,
        api_key: str | None = None,
        tokens: CallerTokens | None = None,
    ) -> None:
        from tarvik.auth.core.jwtkeeper import TokenManager

        self.tokens = tokens
        self._token_session: str | None = None
        self.registry = registry
        self.session_id = session_id
        self.api_key = api_key
        self.store = store
        self.manager = TokenManager(_NoStore() if session_id or store is None else store, registry)
        # Called once a backend has issued a token for the session (see tarvik.mcp.quota).
        self.on_accepted: Callable[[], None] | None = None
        self._secrets: list[str] = [session_id] if session_id else []
        self._lock = threading.Lock()
        if not session_id and store is not None:
            try:
                local = store.load().get("session_id")
            except Exception:
                local = None
            if isinstance(local, str) and local:
                self._secrets.append(local)

    def _remember(self, secret: Any) -> None:
        if isinstance(secret, str) and secret:
            with self._lock:
                self._secrets.append(secret)

    def token(self, alias: str) -> str:
        """The JWT for ``alias``: for the request's session when it carried one, else for the
        server's login. A token obtained with a caller's API key is never cached for others."""
        if self.session_id:
            jwt = self._token_by_session(self.session_id, alias)
        elif self.api_key:
            session = self.manager.get_session_id()
            if not isinstance(session, str) or not session:
                raise ToolFailure("the server's login has no session id")
            self._remember(session)
            jwt = self._token_by_session(session, alias)
        else:
            jwt = self.manager.get_token(alias)
        self._remember(jwt)
        if not isinstance(jwt, str) or not jwt:
            raise ToolFailure(f"the token backend of {alias!r} issued no token")
        self.accepted()
        return jwt

    def _token_by_session(self, session: str, alias: str) -> Any:
        if self.tokens is None:
            return self.manager.get_token_by_session(session, alias)
        self._token_session = session
        jwt, _ = self.tokens.token(
            session, self.api_key, alias, lambda: self.manager.get_token_by_session(session, alias)
        )
        return jwt

    def cached_token(self, alias: str) -> str | None:
        """The token of this request's session for ``alias`` when the cache holds one (no request)."""
        if self.tokens is None or not self.session_id:
            return None
        jwt = self.tokens.cached(self.session_id, self.api_key, alias)
        if jwt is not None:
            self._token_session = self.session_id
            self._remember(jwt)
        return jwt

    def token_refused(self, alias: str, jwt: str) -> None:
        """The backend answered 401 to ``jwt``: the next call fetches a new one."""
        if self.tokens is not None and self._token_session is not None:
            self.tokens.forget(self._token_session, self.api_key, alias, jwt)

    def accepted(self) -> None:
        """A backend issued a token for this caller's session: note it (every road to a token calls this)."""
        if self.session_id and self.on_accepted is not None:
            self.on_accepted()

    def secrets(self) -> list[str]:
        """Every secret seen in this call, in each form it may be written in, longest first."""
        with self._lock:
            return redaction.forms(self._secrets)

    def redact(self, text: str) -> str:
        """``text`` with every secret seen in this call replaced."""
        return redaction.redact(text, self.secrets(), REDACTED)

    def redact_value(self, value: Any) -> Any:
        """A JSON value with every secret replaced in its strings, object keys included."""
        secrets = self.secrets()
        if not secrets:
            return value

        def walk(item: Any) -> Any:
            if isinstance(item, str):
                return redaction.redact(item, secrets, REDACTED)
            if isinstance(item, list):
                return [walk(element) for element in item]
            if isinstance(item, dict):
                return {walk(key): walk(element) for key, element in item.items()}
            return item

        return walk(value)

    def require_local(self, tool: str) -> None:
        if self.session_id or self.store is None:
            raise ToolFailure(f"{tool} works on the server's own credential store, which this caller may not use")
        if self.api_key:
            raise ToolFailure(f"{tool} would keep a token obtained with this caller's X-MCP-API-Key for every caller")


def _fail(caller: Caller | None, error: BaseException) -> ToolFailure:
    text = describe(error)
    return ToolFailure(caller.redact(text) if caller is not None else text)


# -- export_xlsx -------------------------------------------------------------------------------


def check_export_arguments(output_name: Any, rows: Any, params: Any, word_sheet: Any) -> str:
    try:
        name = check_output_name(output_name)
    except WorkbookError as error:
        raise ToolFailure(str(error)) from None
    if not isinstance(rows, list) or not all(isinstance(row, dict) for row in rows):
        raise ToolFailure("rows must be a list of objects")
    if word_sheet is not None and (
        not isinstance(word_sheet, list) or not all(isinstance(row, dict) for row in word_sheet)
    ):
        raise ToolFailure("words must be a list of objects")  # the tools' argument
    if params is not None and not isinstance(params, dict):
        raise ToolFailure("params must be an object")
    return name


@dataclass(frozen=True)
class ExportArguments:
    """What a workbook is written as, beside its rows: the same for rows given and rows kept."""

    scenario: str
    output_name: str
    site: str = "US"
    period: str = "30d"
    params: Any = None
    word_sheet: Any = None

    def checked(self, rows: Any) -> ExportArguments:
        """These arguments, once they and ``rows`` (``[]`` for rows kept on the server) are fit for an export."""
        check_export_arguments(self.output_name, rows, self.params, self.word_sheet)
        return self

    def workbook_settings(self) -> WorkbookSettings:
        """The settings the export road takes."""
        return WorkbookSettings(self.scenario, self.site, self.period, self.params, self.word_sheet)


@contextlib.contextmanager
def export_errors(name: str) -> Iterator[None]:
    """An export's failures as the caller reads them; never a path of the server's."""
    from tarvik.seller_sprite.domain.exceptions import SellerSpriteConfigError
    from tarvik.seller_sprite.export.roads import rows_errors

    unfit_rows: tuple[type[BaseException], ...] = (*rows_errors(), RecursionError)
    try:
        yield
    except ToolFailure:
        raise
    except WorkbookError as error:
        raise ToolFailure(str(error)) from None
    except OSError as error:
        raise ToolFailure(f"cannot write {name}: {error.strerror or type(error).__name__}") from None
    except unfit_rows as error:
        raise ToolFailure(f"rows cannot be exported: {describe(error)}") from None
    except SellerSpriteConfigError as error:
        raise ToolFailure(str(error)) from None


def write_workbook(
    folder: ExportFolder,
    session_id: str | None,
    name: str,
    write: Callable[[Path], object],
    quota: int,
    total: int | None,
) -> tuple[str, int]:
    """``write(path)`` a workbook and move it into the caller's folder as ``name``; (owner, size)."""

    def produce(path: Path) -> None:
        with export_errors(name):
            write(path)

    with export_errors(name):
        return folder.write(session_id, name, produce, quota, total)


def export_rows(
    folder: ExportFolder,
    session_id: str | None,
    quota: int,
    rows: list[dict[str, Any]],
    arguments: ExportArguments,
    total: int | None = None,
) -> tuple[str, str, int]:
    """Export ``rows`` (checked with ``arguments``) into the caller's folder; (owner, name, size)."""
    from tarvik.seller_sprite.export.roads import export_workbook

    def write(path: Path) -> None:  # the road `tarvik export` takes
        export_workbook(rows=rows, output_path=path, settings=arguments.workbook_settings())

    name = arguments.output_name
    owner, size = write_workbook(folder, session_id, name, write, quota, total)
    return owner, name, size


def export_xlsx(
    folder: ExportFolder,
    session_id: str | None,
    quota: int,
    rows: Any,
    scenario: str,
    output_name: str,
    site: str = "US",
    period: str = "30d",
    params: Any = None,
    word_sheet: Any = None,
    total: int | None = None,
) -> tuple[str, str, int]:
    """Export ``rows`` as ``output_name`` into the caller's folder; (owner, name, size)."""
    arguments = ExportArguments(scenario, output_name, site, period, params, word_sheet).checked(rows)
    return export_rows(folder, session_id, quota, rows, arguments, total)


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
        report = caller.manager.refresh_all()
        return {name: one_line(caller.redact(outcome)) for name, outcome in report.items()}
    except Exception as error:
        raise _fail(caller, error) from None


# -- backend_request ---------------------------------------------------------------------------

# Schemes a client or backend may read as naming another place; any other ``name:rest`` at the
# start of a path is an ordinary segment (``a:b``).
_URL_SCHEMES = frozenset(
    "about blob data file ftp ftps git gopher http https imap javascript jar ldap ldaps mailto mms news "
    "nntp rtsp rtsps sftp shttp smb ssh svn telnet tel urn view-source vbscript wais ws wss".split()
)
_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*):")
_MAX_DECODING_ROUNDS = 8


def _decoded(text: str) -> str:
    """``text`` percent-decoded until it no longer changes; ToolFailure for bytes that are not UTF-8
    (overlong forms included) or for a text that keeps changing."""
    for _ in range(_MAX_DECODING_ROUNDS):
        try:
            decoded = unquote(text, errors="strict")
        except UnicodeDecodeError:
            raise ToolFailure("path must not contain percent-encoded bytes that are not UTF-8") from None
        if decoded == text:
            return text
        text = decoded
    raise ToolFailure("path must not be percent-encoded that many times")


def check_path(path: Any) -> str:
    """``path`` when every reading of it stays a relative path below the system's URL."""
    if not isinstance(path, str):
        raise ToolFailure("path must be a string")
    if any(ord(char) < 0x21 or char in "\\\x7f" for char in path):
        raise ToolFailure("path must not contain white space, control characters or backslashes")
    if path.startswith("//"):
        raise ToolFailure("path must be relative to the system's URL: no host")
    scheme = _SCHEME.match(path)
    if scheme and (scheme.group(1).lower() in _URL_SCHEMES or path[scheme.end() :].startswith("//")):
        raise ToolFailure("path must be relative to the system's URL: no scheme or host")
    route = urlsplit("/" + path.lstrip("/")).path
    decoded = _decoded(route)
    # Fullwidth dots and slashes and other compatibility forms, as a lenient backend may fold them.
    for reading in {decoded, unicodedata.normalize("NFKC", decoded)}:
        if any(ord(char) < 0x21 or char in "\\\x7f\ufffd" or 0x80 <= ord(char) < 0xA0 for char in reading):
            raise ToolFailure("path must not contain white space, control characters or backslashes, encoded or not")
        for segment in reading.split("/"):
            if segment and set(segment) == {"."}:
                raise ToolFailure("path must not contain '.' or '..' segments, encoded or not")
            if ";" in segment:
                raise ToolFailure("path must not contain ';' inside a segment")
    return path


def resolve_path(base_url: str, path: str) -> str:
    """The URL of ``path`` below ``base_url``; :class:`ToolFailure` for anything that could leave
    the base URL's scheme, host, port or path."""
    check_path(path)
    base = base_url if base_url.endswith("/") else base_url + "/"
    url = base + path.lstrip("/")
    parts, base_parts = urlsplit(url), urlsplit(base)
    if (parts.scheme.lower(), (parts.hostname or "").lower(), parts.port) != (
        base_parts.scheme.lower(),
        (base_parts.hostname or "").lower(),
        base_parts.port,
    ):
        raise ToolFailure("path must stay on the system's scheme, host and port")
    if not parts.path.startswith(base_parts.path):
        raise ToolFailure("path must stay below the system's URL")
    return url


def prepare_backend_request(caller: Caller, alias: str, path: str, method: str, body: Any) -> tuple[str, str, Any]:
    """(verb, url, content) of a backend request, refused before anything is sent."""
    verb = method.upper() if isinstance(method, str) else ""
    if verb not in METHODS:
        raise ToolFailure(f"method must be one of {', '.join(METHODS)}")
    try:
        record = caller.registry.get(alias)
    except Exception as error:
        raise _fail(caller, error) from None
    url = resolve_path(str(record.get("url", "")), path)
    content = None if body is None else json.dumps(body, ensure_ascii=False).encode("utf-8")
    return verb, url, content


class _Inflater:
    """Decodes a gzip or deflate body, never producing more than it is allowed to."""

    def __init__(self, coding: str) -> None:
        self._gzip = coding in ("gzip", "x-gzip")
        self._raw_fallback = not self._gzip
        self._inflate = zlib.decompressobj(16 + zlib.MAX_WBITS if self._gzip else zlib.MAX_WBITS)

    def feed(self, data: bytes, room: int) -> bytes:
        try:
            out = self._inflate.decompress(data, room + 1)
        except zlib.error:
            if not self._raw_fallback:
                raise
            # "deflate" sent without its zlib wrapper, as some servers do.
            self._raw_fallback = False
            self._inflate = zlib.decompressobj(-zlib.MAX_WBITS)
            out = self._inflate.decompress(data, room + 1)
        self._raw_fallback = False
        return out

    def finish(self) -> bytes:
        return self._inflate.flush()


def _inflater(content_encoding: str) -> _Inflater | None:
    codings = [c.strip().lower() for c in content_encoding.split(",") if c.strip().lower() not in ("", "identity")]
    if not codings:
        return None
    if len(codings) == 1 and codings[0] in ("gzip", "x-gzip", "deflate"):
        return _Inflater(codings[0])
    raise ToolFailure(f"the response is encoded as {content_encoding!r}, which is not supported")


_ssl_context: ssl.SSLContext | None = None


def _client(timeout: float) -> httpx.AsyncClient:
    global _ssl_context
    if _ssl_context is None:  # building one costs tens of milliseconds: once per process
        _ssl_context = httpx.create_ssl_context()
    return httpx.AsyncClient(timeout=timeout, follow_redirects=False, verify=_ssl_context)


def request_headers(jwt: str, content: Any) -> dict[str, str]:
    headers = {"Authorization": f"Bearer {jwt}", "Accept": "application/json", "Accept-Encoding": "gzip, deflate"}
    if content is not None:
        headers["Content-Type"] = "application/json"
    return headers


async def send_backend_request(
    caller: Caller, alias: str, verb: str, url: str, content: Any, jwt: str, deadline: float
) -> dict[str, Any]:
    """Send the request and read the answer, all within ``deadline`` seconds; at most
    MAX_RESPONSE_BYTES as received and as decoded. The result is redacted."""
    headers = request_headers(jwt, content)
    too_big = f"the response of {alias} exceeds {MAX_RESPONSE_BYTES} bytes"
    try:
        with anyio.fail_after(deadline):
            async with _client(deadline) as client:
                async with client.stream(verb, url, headers=headers, content=content) as response:
                    inflater = _inflater(response.headers.get("content-encoding", ""))
                    received = 0
                    data = bytearray()
                    async for chunk in response.aiter_raw():
                        received += len(chunk)
                        if received > MAX_RESPONSE_BYTES:
                            raise ToolFailure(too_big)
                        if inflater is not None:
                            chunk = inflater.feed(chunk, MAX_RESPONSE_BYTES - len(data))
                        data += chunk
                        if len(data) > MAX_RESPONSE_BYTES:
                            raise ToolFailure(too_big)
                    if inflater is not None:
                        data += inflater.finish()
                        if len(data) > MAX_RESPONSE_BYTES:
                            raise ToolFailure(too_big)
                    status = response.status_code
                    charset = response.charset_encoding or "utf-8"
    except TimeoutError:
        raise ToolFailure(f"request to {alias} took longer than {deadline:g} s (TARVIK_BACKEND_TIMEOUT)") from None
    except zlib.error:
        raise ToolFailure(f"the response of {alias} is not validly compressed") from None
    except httpx.HTTPError as error:
        raise ToolFailure(caller.redact(f"request to {alias} failed: {describe(error)}")) from None
    return {"status": status, "body": decode_body(caller, data, charset)}


def decode_body(caller: Caller, data: bytes | bytearray, charset: str) -> Any:
    """A response body as a redacted JSON value, or as text when it is not JSON."""
    try:
        codecs.lookup(charset)
    except LookupError:
        charset = "utf-8"
    text = bytes(data).decode(charset, errors="replace")
    try:
        decoded: Any = json.loads(text) if text.strip() else None
    except ValueError:
        decoded = text
    return caller.redact_value(decoded)
