"""``tarvik mcp``: run the MCP server over stdio (a local client) or streamable HTTP (a shared server)."""

from __future__ import annotations

import argparse
import ipaddress
from typing import Any

from tarvik.auth.cli import CommandError

INSTALL_HINT = "the MCP server needs the optional 'mcp' package: pip install 'tarvik[mcp]'"


def is_loopback(host: str) -> bool:
    """True for a host name or address that only the local machine can reach."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _run(args: argparse.Namespace) -> int:
    if args.transport == "http" and not is_loopback(args.host) and not args.allow_remote:
        raise CommandError(
            f"refusing to listen on non-loopback host {args.host!r}: other machines could use this "
            "machine's login; pass --allow-remote to do so anyway"
        )
    if not 1 <= args.port <= 65535:
        raise CommandError(f"--port must lie between 1 and 65535, not {args.port}")
    try:
        import mcp.server.mcpserver  # noqa: F401
    except ImportError:
        raise CommandError(INSTALL_HINT) from None
    from tarvik.mcp.server import serve

    return serve(transport=args.transport, host=args.host, port=args.port)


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
        help="HTTP mode: allow a non-loopback --host (callers should then send X-Tarvik-Session)",
    )
    mcp.set_defaults(run=_run)
