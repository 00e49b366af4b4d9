"""JSON-RPC messages of the MCP endpoint, as a plain HTTP client posts them."""

from typing import Any

PROTOCOL_VERSION = "2025-06-18"


def initialize_message(client_name: str) -> dict[str, Any]:
    return {
        "jsonrpc": "2.0",
        "id": 1,
        "method": "initialize",
        "params": {
            "protocolVersion": PROTOCOL_VERSION,
            "capabilities": {},
            "clientInfo": {"name": client_name, "version": "1"},
        },
    }


def backend_request_call(path: str) -> dict[str, Any]:
    """A `backend_request` tool call on the erp system's `path`."""
    return {
        "jsonrpc": "2.0",
        "id": 2,
        "method": "tools/call",
        "params": {"name": "backend_request", "arguments": {"alias": "erp", "path": path}},
    }
