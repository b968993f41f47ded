"""File names in written records, by the rule korvane-detect writes them:
``"file"`` is always UTF-8 text, with U+FFFD for the bytes of the name that
are not UTF-8, so that every JSON and Parquet reader takes it; a name that
is not valid UTF-8 also carries ``"file_bytes"`` right after ``"file"``: its
exact bytes (base64 in JSON, which holds no bytes; binary in Parquet).
Reading gives the name back as Python gives file names (``os.fsdecode``)."""

from __future__ import annotations

import base64
import os
from typing import Any


def name_bytes(name: str) -> bytes:
    """The bytes of a file name as Python gives it (``os.fsencode``)."""
    try:
        return os.fsencode(name)
    except UnicodeEncodeError:
        # A lone surrogate that stands for no byte: no file has such a
        # name, but its record is written all the same.
        return name.encode("utf-8", "surrogatepass")


def file_fields(name: str | None) -> tuple[str | None, bytes | None]:
    """The ``"file"`` text of a name and, when it is not valid UTF-8, its bytes."""
    if name is None or name.isascii():
        return name, None
    raw = name_bytes(name)
    try:
        return raw.decode("utf-8"), None
    except UnicodeDecodeError:
        return raw.decode("utf-8", "replace"), raw


def named(item: dict[str, Any]) -> dict[str, Any]:
    """A record (or stretch) as written to JSON: with ``"file_bytes"`` after
    ``"file"`` when the name needs it; the item itself when not."""
    text, raw = file_fields(item.get("file"))
    if raw is None:
        return item
    out: dict[str, Any] = {}
    for key, value in item.items():
        if key == "file":
            out["file"] = text
            out["file_bytes"] = base64.b64encode(raw).decode("ascii")
        else:
            out[key] = value
    return out


def given_name(text: str | None, raw: bytes | str | None) -> str | None:
    """The name as given, from a written ``"file"`` and ``"file_bytes"``
    (bytes, or their base64 text)."""
    if raw is None:
        return text
    if isinstance(raw, str):
        raw = base64.b64decode(raw, validate=True)
    return os.fsdecode(raw)


def unnamed(item: dict[str, Any]) -> dict[str, Any]:
    """A JSON record as read: ``"file"`` the name as given, no ``"file_bytes"``."""
    if "file_bytes" in item:
        item["file"] = given_name(item.get("file"), item.pop("file_bytes"))
    return item
