"""Analysis blocks of an input, by korvane-detect's own plan and cutter
(the private module ``_core``), streamed: only the current block is held,
unless the whole input is one block.

Block k covers frames [k * hop, k * hop + length), cut short at the end of
the input (a partial block). The last block is the first one that reaches
the end; with hop > length the frames between blocks are skipped."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterator, Protocol

import numpy as np
import numpy.typing as npt

from ._audio import Rows, Selection


class Source(Protocol):
    samplerate: int
    channels: int
    seekable: bool
    exact_seek: bool
    frames: int | None

    @property
    def truncation(self) -> str: ...

    def blocks(self, plan: Plan, select: Selection, first: int, limit: int | None
               ) -> Iterator[tuple[int, int, int, bool, int, npt.NDArray[np.float64]]]: ...


@dataclass(frozen=True)
class Plan:
    length: int = 0  # frames; 0 with whole
    hop: int = 0  # frames
    whole: bool = False  # one block with all of the input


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
    """The plan at ``samplerate``, as the tool makes it; a reason text when
    a length is too long."""
    from . import _core

    try:
        block, hop = seconds or (1.0, 1.0)
        return Plan(*_core.make_plan(block, hop, seconds is None, samplerate))
    except ValueError as e:
        return f"{e} at {samplerate} Hz"


def block_count(plan: Plan, frames: int) -> int:
    """Blocks of an input that is ``frames`` long."""
    from . import _core

    count: int = _core.block_count(plan.length, plan.hop, plan.whole, frames)
    return count


@dataclass
class Block:
    index: int
    start: int  # frames
    end: int  # frames, exclusive
    partial: bool
    samples: Rows  # (rows, end - start)


def cut(source: Source, plan: Plan, select: Selection, first: int = 0,
        limit: int | None = None) -> Iterator[Block]:
    """The blocks from block ``first`` on, ``limit`` of them at most (None:
    to the end), each with its rows: one, or one per channel."""
    rows: list[npt.NDArray[np.float64]] = []
    head: tuple[int, int, int, bool] | None = None
    for index, start, end, partial, channel, samples in source.blocks(plan, select, first, limit):
        if channel <= 0 and head is not None:
            yield Block(*head, _rows(rows))
            rows = []
        head = (index, start, end, partial)
        rows.append(samples)
    if head is not None:
        yield Block(*head, _rows(rows))


def _rows(rows: list[npt.NDArray[np.float64]]) -> Rows:
    return rows[0][np.newaxis, :] if len(rows) == 1 else np.stack(rows)
