"""Where the backend systems come from.

Backend systems are read from the file that ``TARVIK_SYSTEMS`` names when it is set, else from
``<TARVIK_HOME>/systems.json`` when anything is there (a dangling link or a folder there is an error,
never a silent fall back to the built-in systems); without either, the built-in defaults apply.
The file holds a list of system records, or an object keyed by alias.
"""

from __future__ import annotations

import os
from pathlib import Path

from tarvik.auth.registry import RegistryFormatError, SystemRegistry
from tarvik.auth.store import default_home

SYSTEMS_FILE = "systems.json"


class ConfigError(Exception):
    """Configuration the tool cannot use; its text is the whole message shown."""


def systems_path() -> Path | None:
    """The file the backend systems are read from, or None for the built-in defaults."""
    named = os.environ.get("TARVIK_SYSTEMS")
    if named:
        return Path(named).expanduser()
    home_file = default_home() / SYSTEMS_FILE
    if os.path.lexists(home_file):
        return home_file
    return None


def load_registry() -> SystemRegistry:
    """The configured system registry; :class:`ConfigError` when its file cannot be used."""
    path = systems_path()
    if path is None:
        return SystemRegistry()
    try:
        return SystemRegistry.from_file(path)
    except FileNotFoundError:
        what = "a symbolic link to a missing file" if os.path.islink(path) else "not found"
        raise ConfigError(f"systems file {path}: {what}") from None
    except IsADirectoryError:
        raise ConfigError(f"systems file {path}: is a directory, not a file") from None
    except OSError as error:
        raise ConfigError(f"cannot read systems file {path}: {error.strerror or error}") from None
    except RegistryFormatError as error:
        raise ConfigError(str(error)) from None
