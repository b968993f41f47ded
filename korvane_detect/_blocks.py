"""Cutting an input into analysis blocks, streamed: only the current block
(and what one read brings beyond it) is held, unless the whole input is one
block.

Block k covers frames [k * hop, k * hop + length), cut short at the end of
the input (a partial block). The last block is the first one that reaches
the end; with hop > length the frames between blocks are skipped."""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass
from typing import Any, Iterator, Protocol

import numpy as np
import numpy.typing as npt

from ._audio import Rows, Selection

# Frames per read at least: fewer, larger reads cost less than one per block.
_READ = 65536


class Source(Protocol):
    samplerate: int
    channels: int
    seekable: bool
    frames: int | None
    truncation: str

    def seek(self, frame: int) -> None: ...
    def read(self, count: int, out: npt.NDArray[np.float64] | None = None
             ) -> npt.NDArray[np.float64]: ...


@dataclass(frozen=True)
class Plan:
    length: int = 0  # frames; 0 with whole
    hop: int = 0  # frames
    whole: bool = False  # one block with all of the input


def _round(x: float) -> float:
    """Halves away from zero, as C's round()."""
    r = math.floor(x)
    return r + 1 if x - r >= 0.5 else r


def _seconds_value(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, got {type(value).__name__}")
    if not value > 0:
        raise ValueError(f"{what} must be a positive number of seconds, got {value!r}")
    return float(value)


def check_plan(block: Any, hop: Any) -> tuple[float, float] | None:
    """Block and hop in seconds; None for one block of all of the input."""
    if block is None:
        if hop is not None:
            raise ValueError("hop needs a block length (block=None makes one block of it all)")
        return None
    seconds = _seconds_value(block, "block")
    return seconds, seconds if hop is None else _seconds_value(hop, "hop")


def make_plan(seconds: tuple[float, float] | None, samplerate: int) -> Plan | str:
    """The plan at ``samplerate``; a reason text when a length is too long."""
    if seconds is None:
        return Plan(whole=True)
    lengths = []
    for value, what in zip(seconds, ("block", "hop")):
        f = value * samplerate
        f = f if math.isinf(f) else _round(f)
        # Bounded so that block starts and ends stay far from overflow.
        if not f < 1e15:
            return f"{what} too long at {samplerate} Hz"
        lengths.append(max(1, int(f)))
    return Plan(lengths[0], lengths[1])


def block_count(plan: Plan, frames: int) -> int:
    """Blocks of an input that is ``frames`` long."""
    if frames <= 0:
        return 0
    if plan.whole:
        return 1
    by_start = -(-frames // plan.hop)
    to_end = -(-(frames - plan.length) // plan.hop) + 1 if frames > plan.length else 1
    return min(by_start, to_end)


@dataclass
class Block:
    index: int
    start: int  # frames
    end: int  # frames, exclusive
    partial: bool
    samples: Rows  # (rows, end - start); valid until the next block is cut


def cut(source: Source, plan: Plan, select: Selection, first: int = 0) -> Iterator[Block]:
    """The blocks from block ``first`` on (entered by a seek when the
    source can seek)."""
    rows = select.count(source.channels)
    buffer: Rows = np.empty((rows, 0))
    buffer_start = 0  # frame of buffer[:, 0]
    eof = False
    # A mono input is read straight into one store, in place of a new
    # array per read joined to what is left.
    store = np.empty((2 * max(plan.length + 1, _READ), 1)) \
        if source.channels == 1 and not plan.whole else None

    def fill(wanted: int) -> None:
        nonlocal buffer, eof
        if store is not None:
            fill_store(wanted)
            return
        parts = [buffer]
        have = buffer.shape[1]
        while not eof and have < wanted:
            frames = source.read(_READ if plan.whole else max(wanted - have, _READ))
            if frames.shape[0] == 0:
                eof = True
            else:
                parts.append(select.rows(frames))
                have += frames.shape[0]
        if len(parts) > 1:
            buffer = np.concatenate(parts, axis=1)

    def fill_store(wanted: int) -> None:
        nonlocal buffer, eof
        assert store is not None
        have = buffer.shape[1]
        if eof or have >= wanted:
            return
        # What is left moves to the front; reads fill the rest.
        store[:have, 0] = buffer[0]
        end = have
        while not eof and end < wanted:
            got = source.read(store.shape[0] - end, out=store[end:]).shape[0]
            eof = got == 0
            end += got
        buffer = store[:end].T

    index = 0 if plan.whole else first
    while True:
        start = 0 if plan.whole else index * plan.hop
        # Let go of the frames before this block; with hop > length, skip the gap.
        drop = min(start - buffer_start, buffer.shape[1])
        buffer = buffer[:, drop:]
        buffer_start += drop
        while buffer_start < start and not eof:
            if source.seekable:
                if source.frames is not None and start >= source.frames:
                    eof = True
                    break
                source.seek(start)
                buffer = np.empty((rows, 0))
                buffer_start = start
            else:
                skipped = source.read(min(start - buffer_start, _READ)).shape[0]
                eof = skipped == 0
                buffer_start += skipped

        # One frame more than the block tells whether the block reaches the end.
        want = sys.maxsize - 1 if plan.whole else plan.length
        fill(want + 1)
        buffered = buffer.shape[1]
        if buffered == 0 or buffer_start < start:
            return
        take = min(want, buffered)
        partial = not plan.whole and take < plan.length
        yield Block(index, start, start + take, partial, buffer[:, :take])
        index += 1
        if buffered <= want:
            return
