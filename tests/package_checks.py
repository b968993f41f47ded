"""Checks of korvane_detect shared by the suites that run it from the
checkout and from an installed wheel (imported there by path, so it must
not import conftest)."""

import json
import math
import struct
import subprocess

import numpy as np


def tool_records(tool, files, args=(), env=None):
    """korvane-detect --format jsonl: the parsed lines, exit status, stderr."""
    proc = subprocess.run([str(tool), "--format", "jsonl", *map(str, args), *map(str, files)],
                          capture_output=True, text=True, env=env, timeout=600)
    return [json.loads(line) for line in proc.stdout.splitlines()], proc.returncode, proc.stderr


def as_json(value):
    """A record as the tool writes it: JSON has no NaN or infinities."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: as_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_json(v) for v in value]
    return value


def assert_same_records(tool, python):
    """Same records, fields in the same order, numbers equal bit for bit."""
    python = [as_json(r) for r in python]
    assert len(tool) == len(python)
    for t, p in zip(tool, python):
        assert list(t) == list(p)
        assert t == p
        exact(t, p)


def exact(a, b):
    if isinstance(a, dict):
        for k in a:
            exact(a[k], b[k])
    elif isinstance(a, list):
        for x, y in zip(a, b):
            exact(x, y)
    elif isinstance(a, float):
        assert type(b) is float and struct.pack("<d", a) == struct.pack("<d", b), (a, b)
    else:
        assert type(a) is type(b), (a, b)


def png_size(path):
    data = open(path, "rb").read(24)
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", data
    return struct.unpack(">II", data[16:24])


def band_colours(fig, png, times):
    """The colours of the verdict band at ``times`` (seconds) in the PNG of
    ``fig``, as '#rrggbb'."""
    import matplotlib.image

    band = next(ax for ax in fig.axes if ax.get_ylabel() == "verdict")
    pixels = matplotlib.image.imread(png)
    height = pixels.shape[0]
    out = []
    for t in times:
        x, y = band.transData.transform((t, 0.5))
        r, g, b = (np.round(pixels[int(height - y), int(x), :3] * 255)).astype(int)
        out.append(f"#{r:02x}{g:02x}{b:02x}")
    return out
