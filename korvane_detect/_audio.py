"""Inputs read as float64 rows: sound files through soundfile (libsndfile),
and arrays already in memory, with channels mixed, picked or kept apart."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import soundfile

from ._errors import AudioFileError

Rows = npt.NDArray[np.float64]  # (rows, frames), each row contiguous

# Bytes per sample of the encodings whose data size says their length.
_BYTES_PER_SAMPLE = {
    "PCM_S8": 1,
    "PCM_U8": 1,
    "PCM_16": 2,
    "PCM_24": 3,
    "PCM_32": 4,
    "FLOAT": 4,
    "DOUBLE": 8,
}

# Encodings in which libsndfile enters a file at exactly the frame asked for.
_EXACT_SEEK = frozenset(
    ("PCM_S8", "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE", "ULAW", "ALAW",
     "VORBIS"))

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


def _trimmed(text: str) -> str:
    return text.rstrip(". \n")


def _seconds(frames: int, samplerate: int) -> str:
    return f"{frames / samplerate:.3f} s"


def _wav_data_chunk(fd: int) -> tuple[int, int] | None:
    """Offset and declared size of a RIFF/WAVE data chunk in the first bytes.
    libsndfile silently shortens a data chunk that runs past the end of the
    file, so a cut-off recording would otherwise pass for a complete one."""
    head = os.pread(fd, 65536, 0)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        return None
    pos = 12
    while pos + 8 <= len(head):
        size = int.from_bytes(head[pos + 4 : pos + 8], "little")
        if head[pos : pos + 4] == b"data":
            return pos + 8, size
        pos += 8 + size + (size & 1)
    return None


class FileSource:
    """An opened sound file. Raises AudioFileError naming it."""

    def __init__(self, path: str) -> None:
        self.name = path
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as e:
            raise AudioFileError(path, f"cannot open: {e.strerror}") from None
        except ValueError as e:  # a NUL byte, a lone surrogate: no file has such a name
            raise AudioFileError(path, f"cannot open: {e}") from None
        self._fd = fd
        self._file: soundfile.SoundFile | None = None
        try:
            self._open(fd)
        except BaseException:
            self.close()
            raise

    def _fail(self, reason: str) -> AudioFileError:
        return AudioFileError(self.name, reason)

    def _open(self, fd: int) -> None:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise self._fail("is a directory")
        regular = stat.S_ISREG(st.st_mode)
        if regular and st.st_size == 0:
            raise self._fail("empty file")
        chunk = _wav_data_chunk(fd) if regular else None
        try:
            f = soundfile.SoundFile(fd, closefd=False)
        except soundfile.LibsndfileError as e:
            reason = _trimmed(e.error_string)
            if reason == "Format not recognised":
                raise self._fail(
                    "not a sound file that libsndfile can read (format not recognised)"
                ) from None
            raise self._fail(f"cannot decode: {reason}") from None
        self._file = f
        if f.samplerate <= 0 or f.channels <= 0:
            raise self._fail("cannot decode: header gives no sample rate or no channels")
        self.samplerate: int = f.samplerate
        self.channels: int = f.channels
        self.seekable: bool = f.seekable()
        self.exact_seek = self.seekable and f.subtype in _EXACT_SEEK
        self.frames: int | None = None  # when known ahead
        self.truncation = ""
        self._announced = -1  # frames a stream's header promises
        self.position = 0
        bps = _BYTES_PER_SAMPLE.get(f.subtype, 0)
        if self.seekable:
            self.frames = f.frames
            # 0 and 0xFFFFFFFF are what writers leave when they cannot go back
            # to fill in the length; libsndfile then takes the file's size.
            if chunk is not None and bps > 0:
                offset, declared = chunk
                if declared not in (0, 0xFFFFFFFF) and offset + declared > st.st_size:
                    announced = declared // (bps * self.channels)
                    self.truncation = (
                        f"truncated: the header announces {_seconds(announced, self.samplerate)}, "
                        f"the file holds {_seconds(f.frames, self.samplerate)}"
                    )
        else:
            # A stream's header may give a real length or a placeholder for
            # "until the end" (ffmpeg writes 0xFFFFFFFF); lengths near 4 GiB or
            # 2 GiB are taken for placeholders.
            placeholder = (
                f.frames <= 0
                or (bps > 0 and f.frames * bps * self.channels >= 0x7FFF0000)
                or (bps == 0 and f.frames >= 0x7FFF0000)
            )
            if not placeholder:
                self._announced = f.frames
                self.frames = f.frames

    def seek(self, frame: int) -> None:
        assert self._file is not None
        if frame == self.position:
            return
        try:
            self._file.seek(frame)
        except (soundfile.LibsndfileError, RuntimeError) as e:
            raise self._fail(f"cannot seek to frame {frame}: {e}") from None
        self.position = frame

    def read(self, count: int, out: npt.NDArray[np.float64] | None = None
             ) -> npt.NDArray[np.float64]:
        """Up to ``count`` frames (n, channels), into ``out`` (count,
        channels) when given; fewer only at the end."""
        assert self._file is not None
        try:
            if out is None:
                frames = self._file.read(count, dtype="float64", always_2d=True)
            else:
                frames = self._file.read(out=out[:count])
        except soundfile.LibsndfileError as e:
            where = _seconds(self.position, self.samplerate)
            raise self._fail(f"cannot decode at {where}: {_trimmed(e.error_string)}") from None
        got = frames.shape[0]
        self.position += got
        if got < count and self._announced > self.position and not self.truncation:
            self.truncation = (
                f"truncated: the header announces {_seconds(self._announced, self.samplerate)}, "
                f"the stream held {_seconds(self.position, self.samplerate)}"
            )
        result: npt.NDArray[np.float64] = frames
        return result

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


def as_frames(samples: Any) -> npt.NDArray[Any]:
    """``samples`` as a (frames, channels) array of one of soundfile's dtypes."""
    array = np.asarray(samples)
    if array.dtype not in _FULL_SCALE and array.dtype not in _FLOAT_DTYPES:
        raise TypeError(
            f"samples: dtype {array.dtype} is not one that soundfile reads into "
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


class ArraySource:
    """Samples in memory, read like a seekable file; each sample is
    converted to float64 once, when its frames are read."""

    def __init__(self, frames: npt.NDArray[Any], samplerate: int) -> None:
        self._frames = frames
        self.samplerate = samplerate
        self.channels: int = frames.shape[1]
        self.seekable = True
        self.frames: int | None = frames.shape[0]
        self.truncation = ""
        self.position = 0

    def seek(self, frame: int) -> None:
        self.position = frame

    def read(self, count: int, out: npt.NDArray[np.float64] | None = None
             ) -> npt.NDArray[np.float64]:
        chunk = self._frames[self.position : self.position + count]
        self.position += chunk.shape[0]
        if out is None:
            return to_double(chunk)
        out[: chunk.shape[0]] = to_double(chunk)
        return out[: chunk.shape[0]]

    def close(self) -> None:
        pass
