"""Inputs: sound files through korvane-detect's own reader (the private
module ``_core``), and arrays already in memory as float64 rows, with
channels mixed, picked or kept apart."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Iterator

import numpy as np
import numpy.typing as npt

from ._errors import AudioFileError

Rows = npt.NDArray[np.float64]  # (rows, frames), each row contiguous

# Integer samples as libsndfile turns them into doubles: divided by full scale.
_FULL_SCALE = {np.dtype(np.int16): 32768.0, np.dtype(np.int32): 2147483648.0}
_FLOAT_DTYPES = (np.dtype(np.float64), np.dtype(np.float32))


@dataclass(frozen=True)
class Selection:
    """Which rows an input gives: the mean of all channels, one channel
    (0-based), or every channel on its own."""

    channel: int | None = None
    per_channel: bool = False

    def rows(self, frames: npt.NDArray[np.float64]) -> Rows:
        """``frames`` (n, channels) as rows."""
        if self.per_channel or frames.shape[1] == 1:
            return frames.T
        if self.channel is not None:
            return frames[:, self.channel][np.newaxis, :]
        # Channel by channel in order, then divided, as the tool mixes.
        total = frames[:, 0].copy()
        for c in range(1, frames.shape[1]):
            total += frames[:, c]
        total /= frames.shape[1]
        return total[np.newaxis, :]

    def count(self, channels: int) -> int:
        return channels if self.per_channel else 1


def selection(channel: Any, per_channel: bool, channels: int, describe: str) -> Selection | str:
    """The selection for 1-based ``channel``; a reason text when ``channel``
    does not exist in ``channels``. TypeError/ValueError for bad arguments."""
    if channel is None:
        return Selection(None, bool(per_channel))
    if per_channel:
        raise ValueError("channel and per_channel=True exclude each other")
    if isinstance(channel, bool) or not isinstance(channel, int):
        raise TypeError(f"channel must be an int (1 is the first), got {type(channel).__name__}")
    if channel < 1:
        raise ValueError(f"channel is 1-based (1 is the first), got {channel}")
    if channel > channels:
        return (
            f"{describe} {channels} channel{'' if channels == 1 else 's'}, no channel {channel}"
        )
    return Selection(channel - 1, False)


def _core() -> Any:
    from . import _core

    return _core


def _path_bytes(path: str) -> bytes:
    try:
        return os.fsencode(path)
    except UnicodeEncodeError as e:  # a lone surrogate: no file has such a name
        raise AudioFileError(path, f"cannot open: {e}") from None


class FileSource:
    """A sound file opened by korvane-detect's reader (libsndfile), which
    decodes it as the tool does. Raises AudioFileError naming it."""

    def __init__(self, path: str) -> None:
        self.name = path
        core = _core()
        self._error = core.AudioError
        self._reader: Any = None
        try:
            self._reader = core.Reader(_path_bytes(path))
        except core.AudioError as e:
            raise AudioFileError(path, str(e)) from None
        reader = self._reader
        self.samplerate: int = reader.samplerate
        self.channels: int = reader.channels
        self.seekable: bool = reader.seekable
        self.exact_seek: bool = reader.exact_seek
        self.frames: int | None = reader.frames  # when known ahead

    @property
    def truncation(self) -> str:
        """Non-empty when the file holds less than its header announces."""
        return "" if self._reader is None else str(self._reader.truncation)

    def _reading(self) -> Any:
        if self._reader is None:
            raise AudioFileError(self.name, "cannot read: the file is closed")
        return self._reader

    def blocks(self, plan: Any, select: Selection, first: int, limit: int | None
               ) -> Iterator[tuple[int, int, int, bool, int, npt.NDArray[np.float64]]]:
        """The tool's blocks: (index, start, end, partial, channel, samples),
        once per channel (0-based) with ``select.per_channel``."""
        blocks = _core().FileBlocks(self._reading(), plan.length, plan.hop, plan.whole,
                                    self._channel(select), first, -1 if limit is None else limit)
        try:
            yield from blocks
        except self._error as e:
            raise AudioFileError(self.name, str(e)) from None

    def read(self, start: int, count: int, select: Selection) -> npt.NDArray[np.float64]:
        """Up to ``count`` frames from frame ``start``, as one row of ``select``."""
        try:
            samples: npt.NDArray[np.float64] = self._reading().read(start, count,
                                                                    self._channel(select))
        except self._error as e:
            raise AudioFileError(self.name, str(e)) from None
        return samples

    @staticmethod
    def _channel(select: Selection) -> int:
        if select.per_channel:
            return int(_core().EACH_CHANNEL)
        return -1 if select.channel is None else select.channel

    def close(self) -> None:
        if self._reader is not None:
            self._reader.close()
            self._reader = None


def as_frames(samples: Any) -> npt.NDArray[Any]:
    """``samples`` as a (frames, channels) array of a dtype libsndfile reads into."""
    array = np.asarray(samples)
    if array.dtype not in _FULL_SCALE and array.dtype not in _FLOAT_DTYPES:
        raise TypeError(
            f"samples: dtype {array.dtype} is not one that libsndfile reads into "
            "(float64, float32, int32, int16)"
        )
    if array.ndim == 1:
        return array[:, np.newaxis]
    if array.ndim != 2:
        raise ValueError(
            f"samples must be 1-D or 2-D (frames x channels), got {array.ndim} dimensions"
        )
    if array.shape[1] == 0:
        raise ValueError("samples have no channels")
    return array


def to_double(frames: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """Samples as libsndfile hands them out as doubles."""
    scale = _FULL_SCALE.get(frames.dtype)
    if scale is not None:
        return frames.astype(np.float64) / scale
    return frames.astype(np.float64, copy=False)


# Frames pushed at a time at least: fewer, larger pushes cost less.
_PUSH = 65536


class ArraySource:
    """Samples in memory, cut by the tool's block cutter; each sample is
    converted to float64 once, when its frames are pushed."""

    def __init__(self, frames: npt.NDArray[Any], samplerate: int) -> None:
        self._frames = frames
        self.samplerate = samplerate
        self.channels: int = frames.shape[1]
        self.seekable = True
        self.exact_seek = True
        self.frames: int | None = frames.shape[0]
        self.truncation = ""

    def blocks(self, plan: Any, select: Selection, first: int, limit: int | None
               ) -> Iterator[tuple[int, int, int, bool, int, npt.NDArray[np.float64]]]:
        """As :meth:`FileSource.blocks`."""
        cutter = _core().Cutter(plan.length, plan.hop, plan.whole, first,
                                -1 if limit is None else limit,
                                self.channels if select.per_channel else 0)
        total = self._frames.shape[0]
        while True:
            block = cutter.next()
            if block is not None:
                yield block
                continue
            if cutter.done():
                return
            if cutter.needed() > cutter.position():
                cutter.skip_to(min(cutter.needed(), total))
            position = cutter.position()
            if position >= total:
                cutter.end()
                continue
            chunk = to_double(self._frames[position : position + max(cutter.wanted(), _PUSH)])
            cutter.push(chunk if select.per_channel else select.rows(chunk)[0])

    def close(self) -> None:
        pass
