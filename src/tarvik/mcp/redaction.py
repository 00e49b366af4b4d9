"""Every form a secret can take in what a caller or a log reads: as it is, and escaped as JSON or a
Python literal writes it (a JWT holding CR LF shows up as ``\\r\\n`` in an error's text)."""

from __future__ import annotations

import json
from collections.abc import Iterable

# Shorter session ids would be found inside ordinary words, and replaced there.
MIN_SESSION_ID = 8


def forms(secrets: Iterable[str]) -> list[str]:
    """The raw and escaped forms of ``secrets``, longest first."""
    found: set[str] = set()
    for secret in secrets:
        if not secret:
            continue
        found.add(secret)
        found.add(json.dumps(secret)[1:-1])
        found.add(json.dumps(secret, ensure_ascii=False)[1:-1])
        found.add(repr(secret)[1:-1])
        found.add(ascii(secret)[1:-1])
    return sorted(found, key=len, reverse=True)


def redact(text: str, secret_forms: list[str], replacement: str) -> str:
    """``text`` with every one of ``secret_forms`` replaced."""
    for form in secret_forms:
        text = text.replace(form, replacement)
    return text
