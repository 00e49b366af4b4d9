"""Credential stores for the token manager that keep their record in memory."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any


class MemoryStore:
    """A credential store kept in memory (no file I/O)."""

    def __init__(self, base_dir: Path, record: dict[str, Any] | None = None) -> None:
        self.base_dir = base_dir
        self.record: dict[str, Any] = record if record is not None else {}

    def load(self) -> dict[str, Any]:
        return self.record

    def save_token(self, system_key: str, jwt: Any, expires_in: float) -> None:
        expires_at = datetime.now(UTC) + timedelta(seconds=expires_in)
        self.record.setdefault("tokens", {})[system_key] = {"jwt": jwt, "expires_at": expires_at.isoformat()}
