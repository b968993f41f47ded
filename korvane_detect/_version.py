"""The version, from the installed distribution's metadata (which the build
takes from the VERSION file), or that file in a checkout."""

from __future__ import annotations

from importlib import metadata
from pathlib import Path


def _version() -> str:
    try:
        return metadata.version("korvane-detect")
    except metadata.PackageNotFoundError:
        checkout = Path(__file__).resolve().parent.parent / "VERSION"
        return checkout.read_text().strip() if checkout.is_file() else "unknown"


__version__ = _version()
