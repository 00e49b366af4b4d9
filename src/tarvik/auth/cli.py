"""``tarvik auth``: log in with a session id, inspect, refresh and drop the backend tokens.

    tarvik auth login [--expires-in SECONDS]   (the session id comes from stdin or a silent prompt)
    tarvik auth status [--json]
    tarvik auth refresh [ALIAS]
    tarvik auth logout

Not being logged in, an expired login, an unknown alias or unusable configuration give one line on
stderr and exit status 2; a backend failure gives one line and exit status 1. The session id and the
tokens are never printed.
"""

from __future__ import annotations

import argparse
import getpass
import json
import sys
from datetime import UTC, datetime, timedelta
from typing import Any

from tarvik.auth.config import ConfigError, load_registry
from tarvik.auth.exceptions import AuthError, NotAuthenticatedError, TokenFetchError
from tarvik.auth.registry import SystemRegistry, UnknownSystemError
from tarvik.auth.store import CredentialStore, CredentialStoreError

EXIT_BACKEND = 1
EXIT_USAGE = 2
DEFAULT_LOGIN_SECONDS = 7 * 24 * 3600


class CommandError(Exception):
    """A failure of a command: ``message`` is the whole line shown, ``status`` the exit status."""

    def __init__(self, message: str, status: int = EXIT_USAGE) -> None:
        super().__init__(message)
        self.status = status


def one_line(text: object) -> str:
    """``text`` on a single line, white space runs collapsed."""
    return " ".join(str(text).split())


def _manager() -> tuple[Any, SystemRegistry, CredentialStore]:
    from tarvik.auth.core.jwtkeeper import TokenManager

    try:
        registry = load_registry()
    except ConfigError as error:
        raise CommandError(str(error)) from None
    store = CredentialStore()
    return TokenManager(store, registry), registry, store


def _read_session_id() -> str:
    if sys.stdin is None:
        raise CommandError("no session id given: pipe it on standard input")
    if sys.stdin.isatty():
        try:
            text = getpass.getpass("Session id: ")
        except (EOFError, KeyboardInterrupt):
            raise CommandError("login cancelled") from None
    else:
        text = sys.stdin.read()
    session_id = text.strip()
    if not session_id:
        raise CommandError("no session id given")
    if any(char.isspace() for char in session_id):
        raise CommandError("the session id must be a single word")
    return session_id


def _login(args: argparse.Namespace) -> int:
    if args.stray:
        # Never echo the argument: it may well be the session id itself.
        raise CommandError("the session id is read from standard input or a prompt, never from an argument")
    if args.expires_in <= 0:
        raise CommandError("--expires-in must be a positive number of seconds")
    session_id = _read_session_id()
    store = CredentialStore()
    expires_at = datetime.now(UTC) + timedelta(seconds=args.expires_in)
    # A new login starts without the previous login's tokens.
    store.clear()
    store.save_session(session_id, expires_at)
    print(f"logged in; the session expires at {expires_at.replace(microsecond=0).isoformat()}")
    return 0


def _status(args: argparse.Namespace) -> int:
    manager, registry, _ = _manager()
    report = {}
    for record in registry.list_all():
        alias = record["alias"]
        report[alias] = manager.check_token(alias)
    if args.json:
        print(json.dumps(report, ensure_ascii=False, indent=2))
        return 0
    width = max((len(alias) for alias in report), default=0)
    for alias, check in report.items():
        state = "valid" if check["valid"] else "not valid"
        print(f"{alias:<{width}}  {state:<9}  {check['expires_in']} s left")
    return 0


def _refresh(args: argparse.Namespace) -> int:
    manager, registry, _ = _manager()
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
    return EXIT_BACKEND if failed else 0


def _logout(args: argparse.Namespace) -> int:
    CredentialStore().clear()
    print("logged out")
    return 0


def run(args: argparse.Namespace) -> int:
    """Run one ``auth`` command, turning every failure into a :class:`CommandError`."""
    try:
        return int(args.auth_run(args))
    except CommandError:
        raise
    except (NotAuthenticatedError, UnknownSystemError, CredentialStoreError) as error:
        raise CommandError(one_line(error)) from None
    except TokenFetchError as error:
        raise CommandError(one_line(error), EXIT_BACKEND) from None
    except AuthError as error:
        raise CommandError(one_line(error), EXIT_BACKEND) from None
    except OSError as error:
        raise CommandError(one_line(f"{error.strerror or error}: {error.filename or ''}")) from None
    except Exception as error:  # a broken store record, a failing registry: one line, no traceback
        raise CommandError(one_line(f"{type(error).__name__}: {error}"), EXIT_BACKEND) from None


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
        description="Store a login session id. It is read from standard input when that is not a terminal, "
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

    status = actions.add_parser("status", help="validity and seconds left of each system's token")
    status.add_argument("--json", action="store_true", help="print the check results as JSON, keyed by alias")
    status.set_defaults(auth_run=_status)

    refresh = actions.add_parser("refresh", help="request new tokens for one system or all of them")
    refresh.add_argument("alias", nargs="?", metavar="ALIAS", help="system alias (default: every system)")
    refresh.set_defaults(auth_run=_refresh)

    logout = actions.add_parser("logout", help="remove the session and every cached token")
    logout.set_defaults(auth_run=_logout)

    auth.set_defaults(run=run)
