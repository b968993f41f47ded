"""Records of blocks, as korvane-detect --format jsonl writes them."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, Iterator, NotRequired, TypedDict

import libkorvane
import numpy as np

from ._audio import ArraySource, FileSource, Selection, as_frames, selection
from ._blocks import Block, Plan, Source, check_plan, cut, make_plan
from ._errors import AudioFileError, AudioFileWarning

if TYPE_CHECKING:
    from libkorvane import Result


class Record(TypedDict):
    """One block of one input (one channel with ``per_channel``); times in
    seconds. A block whose analysis failed has ``result`` None and an
    ``error`` text."""

    file: str | None
    channel: NotRequired[int]  # 1-based, with per_channel only
    block: int
    start: float
    end: float
    samplerate: int
    channels: int
    partial: bool
    result: Result | None
    error: NotRequired[str]


# The parameters of libkorvane.detect_signal after the samples and the rate,
# with the module's defaults.
DETECT_DEFAULTS: dict[str, Any] = dict(zip(
    ("silence_threshold", "db_threshold", "cv_threshold", "window", "nperseg", "noverlap",
     "nfft", "debug"),
    libkorvane.detect_signal.__defaults__ or ()))


def _error_text(error: BaseException) -> str:
    text = f"{type(error).__name__}: {error}".split("\n", 1)[0]
    return text or "unknown error"


class Analysis:
    """One input cut into blocks, each analysed by libkorvane.detect_signal."""

    def __init__(self, name: str | None, source: Source, plan: Plan, select: Selection,
                 detect_params: dict[str, Any]) -> None:
        self.name = name
        self.source = source
        self.plan = plan
        self.select = select
        self.detect_params = detect_params

    def blocks(self, first: int = 0, limit: int | None = None
               ) -> Iterator[tuple[Block, list[Record]]]:
        """Each block with its records (one per row); from block ``first``,
        ``limit`` blocks at most (None: to the end)."""
        rate = self.source.samplerate
        detect = libkorvane.detect_signal
        for block in cut(self.source, self.plan, self.select, first, limit):
            records: list[Record] = []
            for row in range(block.samples.shape[0]):
                record: dict[str, Any] = {"file": self.name}
                if self.select.per_channel:
                    record["channel"] = row + 1
                record["block"] = block.index
                record["start"] = block.start / rate
                record["end"] = block.end / rate
                record["samplerate"] = rate
                record["channels"] = self.source.channels
                record["partial"] = block.partial
                try:
                    # Exact-zero stretches make -inf dB and inf - inf, for
                    # which NumPy warns; the record says it all. errstate
                    # is local to this thread and context: the caller's own
                    # warnings and other threads' are untouched.
                    with np.errstate(all="ignore"):
                        record["result"] = detect(block.samples[row], rate,
                                                  **self.detect_params)
                except Exception as e:
                    # A full block fails for its parameters, as every other
                    # would: that is raised. A short last block may fail
                    # for its length alone, and is reported as the tool does.
                    if not block.partial:
                        raise
                    record["result"] = None
                    record["error"] = _error_text(e)
                records.append(record)  # type: ignore[arg-type]  # built key by key
            yield block, records
        if self.source.truncation:
            warnings.warn(AudioFileWarning(f"{self.name}: {self.source.truncation}"),
                          stacklevel=3)

    def close(self) -> None:
        close = getattr(self.source, "close", None)
        if close is not None:
            close()

    def records(self) -> Iterator[Record]:
        try:
            for _, records in self.blocks():
                yield from records
        finally:
            self.close()


def file_name(path: Any, what: str) -> str:
    """A path as the records name it: a str, bytes as Python decodes file
    names (``os.fsdecode``), so that every name a file can have is one."""
    try:
        return os.fsdecode(path)
    except TypeError:
        raise TypeError(f"{what} must be str, bytes or os.PathLike, got {type(path).__name__}"
                        ) from None


def open_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], block: Any, hop: Any, channel: Any,
              per_channel: bool, detect_params: dict[str, Any]) -> Analysis:
    seconds = check_plan(block, hop)
    name = file_name(path, "path")
    source = FileSource(name)
    try:
        select = selection(channel, per_channel, source.channels, "has")
        plan = make_plan(seconds, source.samplerate)
        for problem in (select, plan):
            if isinstance(problem, str):
                raise AudioFileError(name, problem)
    except BaseException:
        source.close()
        raise
    assert isinstance(select, Selection) and isinstance(plan, Plan)
    return Analysis(name, source, plan, select, detect_params)


def analyze_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], block: float | None = 1.0,
                 hop: float | None = None, channel: int | None = None,
                 per_channel: bool = False, **detect_params: Any) -> Iterator[Record]:
    """Analyses a sound file block by block, as ``korvane-detect --format jsonl``.

    ``block`` and ``hop`` are in seconds (``hop`` defaults to ``block``;
    ``block=None`` makes one block of the whole file). Channels are averaged
    to mono, unless ``channel`` (1 is the first) picks one or
    ``per_channel=True`` analyses each on its own (records then carry
    ``"channel"``, the channels of a block one after the other).
    ``detect_params`` go to ``libkorvane.detect_signal`` (``silence_threshold``,
    ``db_threshold``, ``cv_threshold``, ``window``, ``nperseg``, ``noverlap``,
    ``nfft``, ``debug``).

    The file is opened at once: a missing or undecodable one raises
    :class:`AudioFileError`, as does a decoding error met later (after the
    records of the blocks before it). A file that holds less than its header
    announces gives what it holds, then an :class:`AudioFileWarning`.
    Parameter errors are libkorvane's, unchanged.
    """
    return open_file(path, block, hop, channel, per_channel, detect_params).records()


def open_array(samples: Any, samplerate: Any, block: Any, hop: Any, channel: Any,
               per_channel: bool, detect_params: dict[str, Any]) -> Analysis:
    seconds = check_plan(block, hop)
    if isinstance(samplerate, bool) or not isinstance(samplerate, (int, float)) \
            or samplerate != int(samplerate) or not samplerate > 0:
        raise ValueError(f"samplerate must be a positive whole number of Hz, got {samplerate!r}")
    rate = int(samplerate)
    frames = as_frames(samples)
    select = selection(channel, per_channel, frames.shape[1], "samples have")
    plan = make_plan(seconds, rate)
    for problem in (select, plan):
        if isinstance(problem, str):
            raise ValueError(problem)
    assert isinstance(select, Selection) and isinstance(plan, Plan)
    return Analysis(None, ArraySource(frames, rate), plan, select, detect_params)


def analyze_array(samples: Any, samplerate: int, block: float | None = 1.0,
                  hop: float | None = None, channel: int | None = None,
                  per_channel: bool = False, **detect_params: Any) -> Iterator[Record]:
    """Analyses audio in memory as :func:`analyze_file` analyses a file.

    ``samples``: 1-D, or 2-D frames x channels, of a dtype libsndfile reads
    into: float64 and float32 as they are, int16 and int32 divided by full
    scale (32768, 2**31), as libsndfile turns them into doubles. Records
    have ``"file": None``.
    """
    return open_array(samples, samplerate, block, hop, channel, per_channel,
                      detect_params).records()
