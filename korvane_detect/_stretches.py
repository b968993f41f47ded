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
A block index left out of the sequence is a break too. The rule is
korvane-detect's own tracker, reached through the private module ``_core``.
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
    """A decision of the tool's tracker, in frames."""

    ending: bool
    kind: Literal["silent", "noise"]
    start: int
    end: int
    at: int  # frame whose block end decided it
    cut_off: bool = False


# The tracker's event names: whether it ends a stretch, and of which kind.
_DECISIONS: dict[str, tuple[bool, Literal["silent", "noise"]]] = {
    "silence_start": (False, "silent"),
    "silence_end": (True, "silent"),
    "noise_start": (False, "noise"),
    "noise_end": (True, "noise"),
}


def _decisions(events: list[tuple[str, int, int, int, bool]]) -> list[_Found]:
    found = []
    for name, time, at, duration, cut_off in events:
        ending, kind = _DECISIONS[name]
        if ending:
            found.append(_Found(True, kind, time - duration, time, at, cut_off))
        else:
            found.append(_Found(False, kind, time, time, at))
    return found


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
        from . import _core

        self.serial = serial  # order of first appearance
        self.head = head  # "file" and, per channel, "channel"
        self.rate = rate
        # Both kinds at once, as korvane-detect tracks them.
        self.tracker = _core.StretchTracker(rate, min_duration, min_return)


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
            for f in _decisions(state.tracker.finish()):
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
        # At one block end: what ends before what starts, silence before noise.
        for f in _decisions(state.tracker.add(record["block"], start, end, kind_of(record))):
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
