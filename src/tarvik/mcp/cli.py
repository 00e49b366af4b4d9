"""``tarvik mcp``: run the MCP server over stdio (a local client) or streamable HTTP (a shared server)."""

from __future__ import annotations

import argparse
import re
from pathlib import Path
from typing import Any

from tarvik.auth.cli import CommandError

_HOST = re.compile(r"[A-Za-z0-9._-]+|[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(%[A-Za-z0-9_.-]+)?")
INSTALL_HINT = "the MCP server needs the optional 'mcp' package: pip install 'tarvik[mcp]'"


def _run(args: argparse.Namespace) -> int:
    try:
        import mcp.server.mcpserver  # noqa: F401
    except ImportError:
        raise CommandError(INSTALL_HINT) from None
    from tarvik.mcp.access import is_loopback
    from tarvik.mcp.server import serve

    if args.transport == "http":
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
    elif args.own_login or args.allow_remote or args.allowed_host or args.allowed_origin or args.tokens_file:
        raise CommandError(
            "--own-login, --allow-remote, --allowed-host, --allowed-origin and --tokens-file need --transport http"
        )

    return serve(
        transport=args.transport,
        host=args.host,
        port=args.port,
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
        description="Run the tarvik MCP server: tools export_xlsx, token_status, refresh_tokens and "
        "backend_request. Needs the optional extra: pip install 'tarvik[mcp]'.",
    )
    mcp.add_argument(
        "--transport",
        choices=("stdio", "http"),
        default="stdio",
        help="stdio for a local client (default), http for streamable HTTP at /mcp",
    )
    mcp.add_argument("--host", default="127.0.0.1", help="HTTP mode: address to listen on (default: 127.0.0.1)")
    mcp.add_argument("--port", type=int, default=8000, help="HTTP mode: port to listen on (default: 8000)")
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
    mcp.set_defaults(run=_run)
