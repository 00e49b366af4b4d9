"""``tarvik mcp``: run the MCP server over stdio (a local client) or streamable HTTP (a shared server)."""

from __future__ import annotations

import argparse
import re
from pathlib import Path
from typing import Any

from tarvik.commands.common import CommandError

_HOST = re.compile(r"[A-Za-z0-9._-]+|[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(%[A-Za-z0-9_.-]+)?")
INSTALL_HINT = "the MCP server needs the optional 'mcp' extra: pip install '.[mcp]' in tarvik's source folder"
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
# Options that mean nothing to a stdio server: given without --transport http, they are refused.
_HTTP_ONLY = (
    ("host", "--host"),
    ("port", "--port"),
    ("allow_remote", "--allow-remote"),
    ("allowed_host", "--allowed-host"),
    ("allowed_origin", "--allowed-origin"),
    ("tokens_file", "--tokens-file"),
    ("own_login", "--own-login"),
)


def run(args: argparse.Namespace) -> int:
    try:
        import mcp.server.mcpserver  # noqa: F401
    except ImportError:
        raise CommandError(INSTALL_HINT) from None
    from tarvik.mcp.access import is_loopback
    from tarvik.mcp.server import serve

    if args.transport == "http":
        args.host = DEFAULT_HOST if args.host is None else args.host
        args.port = DEFAULT_PORT if args.port is None else args.port
        if not _HOST.fullmatch(args.host):
            raise CommandError(f"--host {args.host!r} must be an IP address (IPv6 without brackets) or a host name")
        loopback = is_loopback(args.host)
        if not loopback and not args.allow_remote:
            raise CommandError(
                f"refusing to listen on non-loopback host {args.host!r}: other machines could reach this "
                "server; pass --allow-remote to do so anyway"
            )
        if args.own_login and (args.allow_remote or not loopback):
            raise CommandError("--own-login is allowed only on a loopback --host, never with --allow-remote")
        if not 1 <= args.port <= 65535:
            raise CommandError(f"--port must lie between 1 and 65535, not {args.port}")
    else:
        given = [option for name, option in _HTTP_ONLY if getattr(args, name) not in (None, False, [])]
        if given:
            raise CommandError(f"{', '.join(given)} {'needs' if len(given) == 1 else 'need'} --transport http")

    return serve(
        transport=args.transport,
        host=args.host or DEFAULT_HOST,
        port=args.port or DEFAULT_PORT,
        own_login=args.own_login,
        tokens_file=Path(args.tokens_file).expanduser() if args.tokens_file else None,
        allowed_hosts=args.allowed_host,
        allowed_origins=args.allowed_origin,
    )


def add_parser(commands: Any) -> None:
    """Register ``mcp`` on the top-level sub-command set."""
    mcp = commands.add_parser(
        "mcp",
        help="run the MCP server (stdio or streamable HTTP)",
        description="Run the tarvik MCP server: tools backend_request, export_xlsx, export_research, "
        "remove_file, token_status and refresh_tokens. Needs the optional extra: "
        "pip install '.[mcp]' in tarvik's source folder.",
    )
    mcp.add_argument(
        "--transport",
        choices=("stdio", "http"),
        default="stdio",
        help="stdio for a local client (default), http for streamable HTTP at /mcp",
    )
    mcp.add_argument("--host", help=f"HTTP mode: address to listen on (default: {DEFAULT_HOST})")
    mcp.add_argument("--port", type=int, help=f"HTTP mode: port to listen on (default: {DEFAULT_PORT})")
    mcp.add_argument(
        "--allow-remote",
        action="store_true",
        help="HTTP mode: allow a non-loopback --host",
    )
    mcp.add_argument(
        "--allowed-host",
        action="append",
        default=[],
        metavar="HOST[:PORT]",
        help="HTTP mode: a Host header value to accept besides the bound host and port (repeatable)",
    )
    mcp.add_argument(
        "--allowed-origin",
        action="append",
        default=[],
        metavar="ORIGIN",
        help="HTTP mode: an Origin header value to accept, e.g. https://mcp.example.com (repeatable)",
    )
    mcp.add_argument(
        "--tokens-file",
        metavar="PATH",
        help="HTTP mode: the bearer tokens callers may use, one a line, mode 0600 "
        "(default: <TARVIK_HOME>/mcp-tokens, created with one random token when missing)",
    )
    mcp.add_argument(
        "--own-login",
        action="store_true",
        help="HTTP mode, loopback only: a caller without X-Tarvik-Session uses the server's own login, "
        "and token_status and refresh_tokens are allowed",
    )
    mcp.set_defaults(run=run)
