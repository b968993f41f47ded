"""Silent and noise stretches over the blocks of an input, and the events
that open and close them.

For each kind (silent, noise) on its own, over the blocks of one input (one
file, one channel) in order, all in frames: a block of the kind opens a
stretch [s, e) or extends it; a block of another kind (a failed one
included) or skipped audio is a break, which closes the stretch at e once
it lasts ``min_return`` seconds (absorbed when the kind returns sooner). A
stretch is reported once it lasts ``min_duration`` seconds: its start event
comes at the end of the block where it first does, its end event at the end
of the block that confirmed the break, or at the end of the input with
``"cut_off": true``. A duration of F frames lasts S seconds iff F >= S * rate.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable, Iterator, Literal, NotRequired, TypedDict

from ._analysis import Record

Kind = Literal["silent", "noise", "signal", "failed"]
_STRETCH_KINDS = ("silent", "noise")
_EVENT_NAMES = {"silent": "silence", "noise": "noise"}


class Stretch(TypedDict):
    """A reported stretch of one kind; times in seconds."""

    file: str | None
    channel: NotRequired[int]
    kind: Literal["silent", "noise"]
    start: float
    end: float


class Event(TypedDict):
    """``silence_start``/``noise_start`` or ``silence_end``/``noise_end``."""

    file: str | None
    channel: NotRequired[int]
    event: str
    time: float
    detected_at: float
    duration: NotRequired[float]
    cut_off: NotRequired[bool]


def kind_of(record: Record) -> Kind:
    """A block's kind, as the tool's summaries count it."""
    result = record.get("result")
    if record.get("error") or not isinstance(result, dict):
        return "failed"
    if result["silence_state"]["silence"]:
        return "silent"
    return "noise" if result["noise"] else "signal"


@dataclass
class _Found:
    """A decision of a tracker, in frames."""

    ending: bool
    kind: Literal["silent", "noise"]
    start: int
    end: int
    at: int  # frame whose block end decided it
    cut_off: bool = False


class _Tracker:
    """The stretches of one kind over one input."""

    def __init__(self, kind: Literal["silent", "noise"], rate: int, min_duration: float,
                 min_return: float) -> None:
        self.kind = kind
        self.rate = rate
        self.min_duration = min_duration
        self.min_return = min_return
        self.open = False
        self.start = self.end = 0
        self.pending = False
        self.reported = False

    def _lasts(self, frames: int, seconds: float) -> bool:
        return float(frames) >= seconds * self.rate

    def _close(self, at: int, cut_off: bool = False) -> list[_Found]:
        self.open = False
        if not self.reported:
            return []
        return [_Found(True, self.kind, self.start, self.end, at, cut_off)]

    def block(self, kind: Kind, start: int, end: int) -> list[_Found]:
        found: list[_Found] = []
        if kind == self.kind:
            if not self.open:
                self._begin(start, end)
            elif start <= self.end and not self.pending:
                self.end = max(self.end, end)
            elif self._lasts(start - self.end, self.min_return):
                found += self._close(end)
                self._begin(start, end)
            else:
                self.end = max(self.end, end)
                self.pending = False
            if not self.reported and self._lasts(self.end - self.start, self.min_duration):
                self.reported = True
                found.append(_Found(False, self.kind, self.start, self.end, end))
        elif self.open:
            self.pending = True
            if self._lasts(end - self.end, self.min_return):
                found += self._close(end)
        return found

    def _begin(self, start: int, end: int) -> None:
        self.open = True
        self.start, self.end = start, end
        self.pending = False
        self.reported = False

    def finish(self, last_end: int) -> list[_Found]:
        return self._close(last_end, cut_off=True) if self.open else []


def _frames(seconds: float, rate: int) -> int:
    # Records hold frames / rate; this gives the frames back exactly.
    return round(seconds * rate)


def _check(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value >= 0:
        raise ValueError(f"{what} must be a number of seconds >= 0, got {value!r}")
    return float(value)


class _Input:
    def __init__(self, serial: int, head: dict[str, Any], rate: int, min_duration: float,
                 min_return: float) -> None:
        self.serial = serial  # order of first appearance
        self.head = head  # "file" and, per channel, "channel"
        self.rate = rate
        self.last_end = 0
        self.trackers = [_Tracker(k, rate, min_duration, min_return) for k in ("silent", "noise")]


def _found(records: Iterable[Record], min_duration: float,
           min_return: float) -> Iterator[tuple[_Input, _Found]]:
    """Every decision, input by input: an input ends where the next file's
    records begin, or with the records."""
    min_duration = _check(min_duration, "min_duration")
    min_return = _check(min_return, "min_return")
    inputs: dict[tuple[Any, Any], _Input] = {}
    current_file: Any = object()
    serial = 0

    def finish() -> Iterator[tuple[_Input, _Found]]:
        for state in inputs.values():
            for tracker in state.trackers:
                for f in tracker.finish(state.last_end):
                    yield state, f
        inputs.clear()

    for record in records:
        if record["file"] != current_file:
            yield from finish()
            current_file = record["file"]
        key = (record["file"], record.get("channel"))
        state = inputs.get(key)
        rate = record["samplerate"]
        if state is None:
            head: dict[str, Any] = {"file": record["file"]}
            if "channel" in record:
                head["channel"] = record["channel"]
            state = inputs[key] = _Input(serial, head, rate, min_duration, min_return)
            serial += 1
        start, end = _frames(record["start"], rate), _frames(record["end"], rate)
        state.last_end = max(state.last_end, end)
        kind = kind_of(record)
        decided = [f for t in state.trackers for f in t.block(kind, start, end)]
        # At one block end: what ends before what starts.
        decided.sort(key=lambda f: not f.ending)
        for f in decided:
            yield state, f
    yield from finish()


def events(records: Iterable[Record], min_duration: float = 0.0,
           min_return: float = 0.0) -> Iterator[Event]:
    """The start and end events of the reported stretches, in the order they
    are decided (at one block end: ends first, then starts; silence before
    noise)."""
    for state, f in _found(records, min_duration, min_return):
        event: dict[str, Any] = dict(state.head)
        name = _EVENT_NAMES[f.kind]
        rate = state.rate
        if f.ending:
            event.update(event=f"{name}_end", time=f.end / rate, detected_at=f.at / rate,
                         duration=(f.end - f.start) / rate)
            if f.cut_off:
                event["cut_off"] = True
        else:
            event.update(event=f"{name}_start", time=f.start / rate, detected_at=f.at / rate)
        yield event  # type: ignore[misc]


def stretches(records: Iterable[Record], min_duration: float = 0.0,
              min_return: float = 0.0) -> list[Stretch]:
    """The reported stretches, as the tool's summaries list them: per input
    in order of their start, silent before noise at the same start."""
    found: list[tuple[int, int, int, Stretch]] = []
    for state, f in _found(records, min_duration, min_return):
        if not f.ending:
            continue
        stretch: dict[str, Any] = dict(state.head)
        stretch.update(kind=f.kind, start=f.start / state.rate, end=f.end / state.rate)
        found.append((state.serial, f.start, _STRETCH_KINDS.index(f.kind), stretch))  # type: ignore[arg-type]
    found.sort(key=lambda item: item[:3])
    return [item[3] for item in found]
