"""``tarvik auth``: log in with a session id, inspect, refresh and drop the backend tokens.

    tarvik auth login [--expires-in SECONDS]   (the session id comes from stdin or a silent prompt)
    tarvik auth status [--json]
    tarvik auth refresh [ALIAS]
    tarvik auth logout

Bad input or configuration (a malformed session id, no login, an unknown alias, an unusable systems
or credential file) gives one line on stderr and exit status 2; a backend or disk failure gives one
line and exit status 1. ``status`` exits 1 when not logged in or when the login has expired. The
session id and the tokens are never printed.
"""

from __future__ import annotations

import argparse
import getpass
import json
import re
import sys
from datetime import UTC, datetime, timedelta
from typing import Any

from tarvik.auth.config import ConfigError, load_registry, systems_path
from tarvik.auth.exceptions import AuthError, NotAuthenticatedError
from tarvik.auth.registry import SystemRegistry, UnknownSystemError
from tarvik.auth.store import CredentialStore, CredentialStoreError, read_iso
from tarvik.commands.common import EXIT_FAILURE, CommandError, one_line, os_error_text

DEFAULT_LOGIN_SECONDS = 7 * 24 * 3600
MAX_SESSION_ID_BYTES = 4096
# How much of standard input is read at most: a session id and the white space around it. Anything
# longer is refused without reading (or holding) the rest.
_MAX_LOGIN_INPUT = 64 * 1024
_SESSION_ID_CHARS = re.compile(rb"[\x21-\x7e]+")
_ASCII_SPACE = b" \t\n\r\x0b\x0c"


def _manager() -> tuple[Any, SystemRegistry, CredentialStore, dict[str, Any]]:
    """The token manager over the configured systems and the local store, with the store's record
    (checked, so that a corrupt field is one line naming the file rather than a host error)."""
    from tarvik.auth.core.jwtkeeper import TokenManager

    try:
        registry = load_registry()
    except ConfigError as error:
        raise CommandError(str(error)) from None
    store = CredentialStore()
    record = store.load_checked()
    return TokenManager(store, registry), registry, store, record


def session_id_problem(raw: bytes) -> str | None:
    """Why ``raw`` (already stripped) cannot be a session id, or None. Never quotes it."""
    if not raw:
        return "no session id given"
    if len(raw) > MAX_SESSION_ID_BYTES:
        return f"the session id is longer than {MAX_SESSION_ID_BYTES} bytes"
    if any(byte in _ASCII_SPACE for byte in raw):
        return "the session id must be a single word"
    if not _SESSION_ID_CHARS.fullmatch(raw):
        return "the session id must be printable ASCII"
    return None


def _read_session_id() -> str:
    if sys.stdin is None:
        raise CommandError("no session id given: pipe it on standard input")
    if sys.stdin.isatty():
        try:
            text = getpass.getpass("Session id: ")
        except EOFError:
            raise CommandError("login cancelled") from None
        except UnicodeDecodeError:
            raise CommandError("the session id must be printable ASCII") from None
        # Ctrl-C (KeyboardInterrupt) is left to the top level: status 130, as for any command.
        raw = text.encode("utf-8", "surrogateescape")
    else:
        stream = getattr(sys.stdin, "buffer", None)
        if stream is not None:
            raw = stream.read(_MAX_LOGIN_INPUT + 1)
        else:  # a text-only stand-in for stdin
            raw = sys.stdin.read(_MAX_LOGIN_INPUT + 1).encode("utf-8", "surrogateescape")
        if len(raw) > _MAX_LOGIN_INPUT:
            raise CommandError(f"the session id is longer than {MAX_SESSION_ID_BYTES} bytes")
    raw = raw.strip(_ASCII_SPACE)
    problem = session_id_problem(raw)
    if problem is not None:
        raise CommandError(problem)
    return raw.decode("ascii")


def _login(args: argparse.Namespace) -> int:
    if args.stray:
        # Never echo the argument: it may well be the session id itself.
        raise CommandError("the session id is read from standard input or a prompt, never from an argument")
    if args.expires_in <= 0:
        raise CommandError("--expires-in must be a positive number of seconds")
    try:
        expires_at = datetime.now(UTC) + timedelta(seconds=args.expires_in)
    except OverflowError:
        raise CommandError("--expires-in is too large") from None
    session_id = _read_session_id()
    store = CredentialStore()
    try:
        # One atomic write: the new login, without the previous login's tokens.
        store.replace_login(session_id, expires_at)
    except OSError as error:
        message = f"cannot save the login to {store.path}: {os_error_text(error, with_filename=True)}"
        raise CommandError(message, EXIT_FAILURE) from None
    print(f"logged in; the session expires at {expires_at.replace(microsecond=0).isoformat()}")
    return 0


def duration_text(seconds: float) -> str:
    """A lifetime left, to the two largest units: "6 d 23 h", "5 h 7 min", "12 min", "40 s"."""
    whole = int(seconds)
    days, rest = divmod(whole, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    if days:
        return f"{days} d {hours} h"
    if hours:
        return f"{hours} h {minutes} min"
    if minutes:
        return f"{minutes} min"
    return f"{secs} s"


def login_state(record: dict[str, Any]) -> tuple[str, bool]:
    """The first line of ``status`` for a (checked) record, and whether the login is usable."""
    if not record.get("session_id"):
        return "not logged in", False
    left = (read_iso(record["session_expires_at"]) - datetime.now(UTC)).total_seconds()
    if left < 0:  # an expiry equal to now still counts as logged in, as for token requests
        return "login expired", False
    return f"logged in, expires in {duration_text(left)}", True


def _status(args: argparse.Namespace) -> int:
    manager, registry, _, record = _manager()
    state, usable = login_state(record)
    report = {}
    for system in registry.list_all():
        alias = system["alias"]
        report[alias] = manager.check_token(alias)
    status = 0 if usable else EXIT_FAILURE
    if args.json:
        print(json.dumps(report, ensure_ascii=False, indent=2))
        return status
    source = systems_path()
    print(state)
    print(f"systems file: {source}" if source is not None else "systems file: none (the built-in systems)")
    width = max((len(alias) for alias in report), default=0)
    for alias, check in report.items():
        validity = "valid" if check["valid"] else "not valid"
        print(f"{alias:<{width}}  {validity:<9}  {check['expires_in']} s left")
    return status


def _refresh(args: argparse.Namespace) -> int:
    manager, registry, _, _ = _manager()
    if args.alias is not None:
        registry.get(args.alias)  # an unknown alias is a usage error, before any request
        manager.refresh_token(args.alias)
        print(f"{args.alias}: ok")
        return 0
    manager.get_session_id()  # not logged in: one message, not one per system
    failed = False
    for alias, outcome in manager.refresh_all().items():
        print(f"{alias}: {one_line(outcome)}")
        failed = failed or outcome != "ok"
    return EXIT_FAILURE if failed else 0


def _logout(args: argparse.Namespace) -> int:
    store = CredentialStore()
    try:
        store.clear()
    except OSError as error:
        message = f"cannot remove the login from {store.path}: {os_error_text(error, with_filename=True)}"
        raise CommandError(message, EXIT_FAILURE) from None
    print("logged out")
    return 0


def run(args: argparse.Namespace) -> int:
    """Run one ``auth`` command, turning every failure into a :class:`CommandError`."""
    try:
        return int(args.auth_run(args))
    except (CommandError, BrokenPipeError):
        raise
    except (NotAuthenticatedError, UnknownSystemError, CredentialStoreError) as error:
        raise CommandError(str(error)) from None
    except AuthError as error:  # a token request that failed, among others
        raise CommandError(str(error), EXIT_FAILURE) from None
    except OSError as error:  # the store's folder or lock file cannot be used
        raise CommandError(os_error_text(error, with_filename=True), EXIT_FAILURE) from None
    except Exception as error:  # a failing registry or host error: one line, no traceback
        raise CommandError(f"{type(error).__name__}: {error}", EXIT_FAILURE) from None


def add_parser(commands: Any) -> None:
    """Register ``auth`` and its commands on the top-level sub-command set."""
    auth = commands.add_parser(
        "auth",
        help="log in and manage the backend tokens",
        description="Log in with a session id and manage the JWTs of the backend systems.",
    )
    actions = auth.add_subparsers(dest="auth_command", metavar="ACTION", required=True)

    login = actions.add_parser(
        "login",
        help="store a session id (read from standard input, or a prompt that does not echo)",
        description="Store a login session id (printable ASCII, at most "
        f"{MAX_SESSION_ID_BYTES} bytes). It is read from standard input when that is not a terminal, "
        "otherwise from a prompt that does not echo; it is never taken from an argument.",
    )
    login.add_argument(
        "--expires-in",
        type=int,
        default=DEFAULT_LOGIN_SECONDS,
        metavar="SECONDS",
        help=f"lifetime of the login (default: {DEFAULT_LOGIN_SECONDS}, 7 days)",
    )
    login.add_argument("stray", nargs="*", help=argparse.SUPPRESS)
    login.set_defaults(auth_run=_login)

    status = actions.add_parser(
        "status",
        help="the login, the systems file in use and each system's token (exit 1 when not logged in)",
    )
    status.add_argument("--json", action="store_true", help="print the check results as JSON, keyed by alias")
    status.set_defaults(auth_run=_status)

    refresh = actions.add_parser("refresh", help="request new tokens for one system or all of them")
    refresh.add_argument("alias", nargs="?", metavar="ALIAS", help="system alias (default: every system)")
    refresh.set_defaults(auth_run=_refresh)

    logout = actions.add_parser("logout", help="remove the session and every cached token")
    logout.set_defaults(auth_run=_logout)

    auth.set_defaults(run=run)
