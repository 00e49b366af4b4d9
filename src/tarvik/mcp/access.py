"""Who may talk to the HTTP server: the bearer tokens of its tokens file, and the Host and Origin
values a request may carry (DNS-rebinding protection).

The tokens file holds one token per line (blank lines and lines starting with ``#`` aside). It is
the operator's: the server refuses to start unless it is a regular file of the user's, mode 0600.
A missing file is created with one random token, which is never printed.
"""

from __future__ import annotations

import contextlib
import hashlib
import hmac
import ipaddress
import os
import secrets
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path

from mcp.server.auth.provider import AccessToken
from mcp.server.transport_security import TransportSecuritySettings

from tarvik.commands.common import one_line

TOKENS_FILE = "mcp-tokens"
MAX_TOKENS_FILE_BYTES = 1024 * 1024


class AccessConfigError(Exception):
    """The tokens file or a host option cannot be used; the text is the whole message."""


def _read_tokens(path: Path) -> list[str]:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as error:
        raise AccessConfigError(f"cannot open the tokens file {path}: {error.strerror or error}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise AccessConfigError(f"the tokens file {path} is not a regular file")
        if info.st_uid != os.geteuid():
            raise AccessConfigError(f"the tokens file {path} must be owned by the user running the server")
        if stat.S_IMODE(info.st_mode) != 0o600:
            raise AccessConfigError(
                f"the tokens file {path} must have mode 0600, not {stat.S_IMODE(info.st_mode):04o} (chmod 600 it)"
            )
        with os.fdopen(os.dup(fd), "rb") as handle:
            data = handle.read(MAX_TOKENS_FILE_BYTES + 1)
    finally:
        os.close(fd)
    if len(data) > MAX_TOKENS_FILE_BYTES:
        raise AccessConfigError(f"the tokens file {path} is larger than {MAX_TOKENS_FILE_BYTES} bytes")
    # One token per "\n"-ended line; nothing else (not CR alone, U+2028 or NEL) ends a line.
    lines = [line.strip(b" \t\r") for line in data.split(b"\n")]
    tokens = [line for line in lines if line and not line.startswith(b"#")]
    if not tokens:
        raise AccessConfigError(f"the tokens file {path} holds no token")
    if any(any(not 0x21 <= byte <= 0x7E for byte in token) for token in tokens):
        raise AccessConfigError(f"a token in {path} holds a character that is not printable ASCII")
    return [token.decode("ascii") for token in tokens]


def _create_tokens_file(path: Path) -> None:
    """Written in full beside ``path``, then linked into place: a replica starting at the same
    moment sees no file or the whole one, never an empty one. FileExistsError when one is there."""
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    temp = path.with_name(f".{path.name}.{secrets.token_hex(8)}.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        try:
            os.fchmod(fd, 0o600)  # whatever the umask
            os.write(fd, (secrets.token_urlsafe(32) + "\n").encode("ascii"))
            os.fsync(fd)
        finally:
            os.close(fd)
        os.link(temp, path, follow_symlinks=False)
    finally:
        with contextlib.suppress(OSError):
            os.unlink(temp)


def load_tokens(path: Path) -> tuple[list[str], bool]:
    """The tokens of ``path`` and whether the file was just created (with one new random token)."""
    created = False
    if not os.path.lexists(path):
        try:
            _create_tokens_file(path)
            created = True
        except FileExistsError:
            pass  # another replica made it first
        except OSError as error:
            raise AccessConfigError(f"cannot create the tokens file {path}: {error.strerror or error}") from None
    return _read_tokens(path), created


def _digest(token: str) -> bytes:
    return hashlib.sha256(token.encode("utf-8", "surrogatepass")).digest()


class BearerTokens:
    """The SDK's bearer-token hook over the tokens of the tokens file.

    Tokens are compared as SHA-256 digests with :func:`hmac.compare_digest`, every token each time,
    so the time taken says nothing about how much of a token matched or which one did."""

    def __init__(self, tokens: Iterable[str]) -> None:
        self._digests = [_digest(token) for token in tokens]

    def _current(self) -> list[bytes]:
        return self._digests

    async def verify_token(self, token: str) -> AccessToken | None:
        offered = _digest(token)
        matched = -1
        for index, digest in enumerate(self._current()):
            if hmac.compare_digest(offered, digest):
                matched = index
        if matched < 0:
            return None
        # The identity names the line, never the token: it may reach logs.
        return AccessToken(token="[redacted]", client_id=f"tokens-file-line-{matched + 1}", scopes=[])


def normalise_host(host: str) -> str:
    """``host`` as it is bound and compared: lower case, an IPv6 address without brackets."""
    return host.strip().lower()


def is_loopback(host: str) -> bool:
    """True for a host name or address that only the local machine can reach."""
    name = normalise_host(host)
    if name == "localhost":
        return True
    with contextlib.suppress(ValueError):
        return ipaddress.ip_address(name).is_loopback
    return False


def _authority(host: str, port: int) -> str:
    with contextlib.suppress(ValueError):
        if ipaddress.ip_address(host).version == 6:
            return f"[{host}]:{port}"
    return f"{host}:{port}"


def transport_security(
    host: str, port: int, allowed_hosts: Sequence[str] = (), allowed_origins: Sequence[str] = ()
) -> TransportSecuritySettings:
    """DNS-rebinding protection for a server bound to ``host``:``port``: the bound authority (and
    the ``allowed_hosts``/``allowed_origins`` given) are the only Host and Origin values accepted.
    A loopback server also answers to ``localhost`` on its port, the name most clients are given;
    a rebinding attack needs a name of the attacker's own, never that one."""
    bound = normalise_host(host)
    authority = _authority(bound, port)
    hosts = [authority]
    if is_loopback(bound):
        hosts.append(f"localhost:{port}")
        if bound == "localhost":
            hosts += [f"127.0.0.1:{port}", f"[::1]:{port}"]
    origins = [f"http://{authority}", f"https://{authority}"]
    origins += [f"{scheme}://{name}" for name in hosts[1:] for scheme in ("http", "https")]
    if port in (80, 443):
        for name in list(hosts):
            bare = name.rsplit(":", 1)[0]
            hosts.append(bare)
            origins.append(f"{'http' if port == 80 else 'https'}://{bare}")
    hosts += [value.strip().lower() for value in allowed_hosts]
    origins += [value.strip().lower().rstrip("/") for value in allowed_origins]
    return TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        allowed_hosts=list(dict.fromkeys(hosts)),
        allowed_origins=list(dict.fromkeys(origins)),
    )


def _signature(path: Path) -> tuple[int, ...] | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_ino, info.st_dev, info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_mode, info.st_uid)


class ReloadingTokens(BearerTokens):
    """The tokens of a tokens file, read again when the file changes (looked at, at most once every
    ``RECHECK`` seconds, when a request needs it) or on :meth:`reload` (SIGHUP). A file that cannot
    be used keeps the last good tokens, and says so in one line for each change."""

    RECHECK = 1.0

    def __init__(self, path: Path, tokens: Iterable[str], log: Callable[[str], None] | None = None) -> None:
        super().__init__(tokens)
        self.path = path
        self._log = log or (lambda line: print(line, file=sys.stderr, flush=True))
        self._seen = _signature(path)
        self._checked = time.monotonic()
        self._lock = threading.Lock()

    def _current(self) -> list[bytes]:
        if time.monotonic() - self._checked >= self.RECHECK:
            self.reload(only_if_changed=True)
        return self._digests

    def reload(self, only_if_changed: bool = False) -> None:
        with self._lock:
            self._checked = time.monotonic()
            seen = _signature(self.path)
            if only_if_changed and seen == self._seen:
                return
            self._seen = seen
            try:
                tokens = _read_tokens(self.path)
            except AccessConfigError as error:
                self._log(f"tarvik mcp: keeping the previous tokens: {one_line(error)}")
                return
            self._digests = [_digest(token) for token in tokens]
