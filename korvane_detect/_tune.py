"""Thresholds from labelled examples, as ``korvane-detect --tune LABELS``.

The labels file, the reduction of each block and the search are the tool's
own (bound in ``_core``); the blocks are cut as :func:`analyze_file` cuts
them, their cells come from ``_tuning.block_cells`` as in the tool, and the
found verdicts from ``libkorvane.detect_signal`` at the chosen setting."""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from typing import Any

from ._analysis import DETECT_DEFAULTS, file_name, open_file
from ._audio import _core
from ._blocks import cut
from ._stretches import kind_of

_KNOBS = (("silence", "silence_threshold"), ("db", "db_threshold"), ("cv", "cv_threshold"))


@dataclass(frozen=True)
class LabelCount:
    """The blocks of one label and the verdicts the analysis found for them."""

    label: str  # "talk.wav" or "talk.wav 2.5-8", as the tool prints it
    expected: str
    blocks: int
    silent: int
    noise: int
    signal: int
    agree: int


@dataclass(frozen=True)
class Disagreement:
    """A labelled block the analysis gives another verdict; seconds."""

    file: str  # as the labels file writes it
    start: float
    end: float
    expected: str
    found: str


@dataclass(frozen=True)
class TuningResult:
    """The setting the search chose and what the analysis makes of the
    labelled blocks at it."""

    silence_threshold: float  # linear amplitude
    db_threshold: float
    cv_threshold: float
    options: str  # the command-line options, as the tool prints them
    agreeing: int  # blocks the search expects to agree
    total: int
    labels: list[LabelCount] = field(default_factory=list)
    disagreeing: list[Disagreement] = field(default_factory=list)
    spans: dict[str, tuple[float, float]] = field(default_factory=dict)
    # Per threshold, how the verdicts move with it, the other two as chosen:
    # (value, silent, noise, signal, agreeing) from that value up to the
    # next; the first point holds below the second.
    sweeps: dict[str, list[tuple[float, int, int, int, int]]] = field(default_factory=dict)

    @property
    def thresholds(self) -> dict[str, float]:
        """The chosen setting as ``detect_signal`` and :func:`analyze_file` take it."""
        return {"silence_threshold": self.silence_threshold,
                "db_threshold": self.db_threshold, "cv_threshold": self.cv_threshold}


def _read_labels(labels: Any) -> tuple[str, list[tuple[str, str, float, float, str, int]]]:
    name = file_name(labels, "labels")
    try:
        with open(name, "rb") as f:
            text = f.read()
    except OSError as e:
        raise OSError(e.errno, f"{name}: cannot read the labels: {e.strerror}") from None
    directory = os.path.dirname(os.path.abspath(name))
    out = []
    for written, start, end, expected, line in _core().parse_labels(text, name):
        shown = os.fsdecode(written)
        path = shown if os.path.isabs(shown) else os.path.join(directory, shown)
        out.append((shown, path, start, end, expected, line))
    return name, out


def tune(labels: str | bytes | os.PathLike[str] | os.PathLike[bytes], *,
         block: float | None = 1.0, hop: float | None = None, channel: int | None = None,
         plot: str | os.PathLike[str] | None = None, **detect_params: Any) -> TuningResult:
    """Searches the three thresholds that give the blocks of a labels file
    ("VERDICT [START END] FILE" per line, files relative to it) their
    expected verdicts, as ``korvane-detect --tune LABELS`` does.

    ``block``, ``hop`` and ``channel`` cut the files as :func:`analyze_file`
    does; ``detect_params`` give the other analysis parameters (``window``,
    ``nperseg``, ``noverlap``, ``nfft``). Only blocks wholly inside a label
    count. ``plot``: a .png or .svg file for the sweeps (needs
    korvane-detect[plot]).

    A line of the labels file that is not a label raises ValueError naming
    the file and line; a file that cannot be read raises
    :class:`AudioFileError`; a label that covers no whole block warns.
    """
    for knob in ("silence_threshold", "db_threshold", "cv_threshold", "debug"):
        if knob in detect_params:
            raise TypeError(f"tune() chooses {knob} itself")
    name, entries = _read_labels(labels)
    core = _core()
    from ._tuning import block_cells

    spectrogram = {k: detect_params.get(k, DETECT_DEFAULTS[k])
                   for k in ("window", "nperseg", "noverlap", "nfft")}
    # The labels of each file, in the order the files first appear.
    files: dict[str, list[int]] = {}
    for i, entry in enumerate(entries):
        files.setdefault(entry[1], []).append(i)

    def labelled_blocks(path: str, params: dict[str, Any] | None) -> Any:
        # Without params the blocks are cut only; with them, analysed too.
        analysis = open_file(path, block, hop, channel, False, params or {})
        rate = analysis.source.samplerate
        blocks = analysis.blocks() if params is not None else \
            ((b, [None]) for b in cut(analysis.source, analysis.plan, analysis.select))
        try:
            for cut_block, records in blocks:
                for i in files[path]:
                    _, _, start, end, _, _ = entries[i]
                    if core.label_covers(start, end, cut_block.start, cut_block.end, rate):
                        yield i, cut_block, records[0], rate
                        break
        finally:
            analysis.close()

    # Pass 1: what decides each labelled block's verdict.
    searched: list[tuple[Any, str]] = []
    where: list[tuple[int, float, float]] = []
    for path in files:
        for i, cut_block, _, rate in labelled_blocks(path, None):
            peak, ratios, cells = block_cells(cut_block.samples[0], rate, **spectrogram)
            searched.append((core.block_facts(peak, ratios, cells), entries[i][4]))
            where.append((i, cut_block.start / rate, cut_block.end / rate))
    texts = [os.fsdecode(core.label_text(os.fsencode(shown), start, end))
             for shown, _, start, end, _, _ in entries]
    counted = {i for i, _, _ in where}
    for i, (_, _, _, _, _, line) in enumerate(entries):
        if i not in counted:
            warnings.warn(f"{name}:{line}: covers no whole block of {texts[i]}", stacklevel=2)
    if not searched:
        raise ValueError(f"{name}: no labelled block to tune on")
    tuning = core.tune(searched)

    # Pass 2: the library's verdicts at the thresholds found.
    chosen = dict(detect_params, silence_threshold=tuning.silence_threshold,
                  db_threshold=tuning.db_threshold, cv_threshold=tuning.cv_threshold)
    found: list[str] = []
    for path in files:
        for _, _, record, _ in labelled_blocks(path, chosen):
            found.append(kind_of(record))

    # The found verdicts of each label, in one pass over the blocks.
    by_label: dict[int, list[str]] = {}
    for (label, _, _), k in zip(where, found):
        by_label.setdefault(label, []).append(k)
    counts = []
    for i, (_, _, _, _, expected, _) in enumerate(entries):
        mine = by_label.get(i, [])
        counts.append(LabelCount(
            texts[i], expected, len(mine), mine.count("silent"), mine.count("noise"),
            mine.count("signal"), mine.count(expected)))
    disagreeing = [Disagreement(entries[i][0], start, end, expected, k)
                   for (i, start, end), (_, expected), k in zip(where, searched, found)
                   if k != expected]
    result = TuningResult(tuning.silence_threshold, tuning.db_threshold, tuning.cv_threshold,
                          tuning.options, tuning.agreeing, tuning.total, counts, disagreeing,
                          {key: tuning.span(knob) for knob, key in _KNOBS},
                          {key: core.sweep(searched, tuning, knob) for knob, key in _KNOBS})
    if plot is not None:
        from ._plot import plot_tuning

        plot_tuning(result.sweeps, result.thresholds, plot, total=tuning.total)
    return result
