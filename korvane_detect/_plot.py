"""A picture of what the detector decided, for tuning its thresholds.

matplotlib is imported inside plot() only (the optional extra [plot]), so
the package imports without it, also in an embedded interpreter."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable

import numpy as np
import numpy.typing as npt

from ._analysis import DETECT_DEFAULTS, Record, open_file
from ._audio import FileSource, Selection
from ._blocks import block_count
from ._stretches import kind_of

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

# Colours of the verdict band, by block kind.
VERDICT_COLOURS = {
    "silent": "#4c72b0",
    "noise": "#dd8452",
    "signal": "#55a868",
    "failed": "#c44e52",
}

# The noise verdict's fixed bounds (not parameters of the library): at least
# this share of cells above the dB level, at most this coefficient of variation.
NOISE_MIN_ABOVE_PERCENT = 30.0
NOISE_MAX_CV = 1.0

# Colours of the thresholds wherever they are drawn, and of the cells the
# spectrogram cannot show as levels.
DB_LEVEL_COLOUR = "cyan"
CV_LEVEL_COLOUR = "#7fff00"
SILENCE_COLOUR = VERDICT_COLOURS["silent"]
ZERO_POWER_COLOUR = "#2a9d8f"   # digital silence: -inf dB
NO_DATA_COLOUR = "#d8d8d8"    # nothing analysed there

# Spectrogram columns drawn across the picture at most; long inputs get one
# column (the mean power) per block, or per several blocks.
_COLUMNS = 1600
_SIZE = (12.0, 7.2)  # inches


class _Spectrum:
    """The dB spectrogram, decimated while the blocks come: each block's
    power spectrogram (the library's window and segments) reduced to a few
    columns of mean power."""

    def __init__(self, rate: int, blocks: int | None, params: dict[str, Any]) -> None:
        from scipy import signal

        self._spectrogram = signal.spectrogram
        self.params = {k: params.get(k, DETECT_DEFAULTS[k])
                       for k in ("window", "nperseg", "noverlap", "nfft")}
        self.rate = rate
        self.per_block = max(1, _COLUMNS // blocks) if blocks else 1
        self.times: list[npt.NDArray[np.float64]] = []
        self.columns: list[npt.NDArray[np.float64]] = []
        self.freqs: npt.NDArray[np.float64] | None = None

    def add(self, start: int, samples: npt.NDArray[np.float64]) -> None:
        if samples.shape[0] < 2:
            return
        params = dict(self.params)
        params["nperseg"] = min(int(params["nperseg"]), samples.shape[0])
        params["noverlap"] = min(int(params["noverlap"]), params["nperseg"] - 1)
        params["nfft"] = max(int(params["nfft"]), params["nperseg"])
        f, t, sxx = self._spectrogram(samples, self.rate, **params)
        groups = np.array_split(np.arange(t.size), min(self.per_block, t.size))
        self.freqs = f
        self.times.append(np.array([t[g].mean() for g in groups]) + start / self.rate)
        self.columns.append(np.stack([sxx[:, g].mean(axis=1) for g in groups], axis=1))

    def image(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64],
                             npt.NDArray[np.float64]] | None:
        """Column edges (s), frequency edges (Hz) and dB values."""
        if not self.columns or self.freqs is None:
            return None
        times = np.concatenate(self.times)
        power = np.concatenate(self.columns, axis=1)
        if times.size > _COLUMNS:  # more blocks than columns: the same few per column
            step = -(-times.size // _COLUMNS)
            groups = [np.arange(i, min(i + step, times.size)) for i in range(0, times.size, step)]
            times = np.array([times[g].mean() for g in groups])
            power = np.stack([power[:, g].mean(axis=1) for g in groups], axis=1)
        with np.errstate(divide="ignore"):
            db = 10.0 * np.log10(power)
        return _edges(times), _edges(self.freqs), db


def _edges(centres: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    if centres.size == 1:
        return np.array([centres[0] - 0.5, centres[0] + 0.5])
    mid = (centres[1:] + centres[:-1]) / 2
    return np.concatenate([[2 * centres[0] - mid[0]], mid, [2 * centres[-1] - mid[-1]]])


def _from_file(path: str | os.PathLike[str], block: Any, hop: Any, channel: Any,
               params: dict[str, Any]) -> tuple[list[Record], _Spectrum]:
    analysis = open_file(path, block, hop, channel, False, params)
    source = analysis.source
    count = block_count(analysis.plan, source.frames) if source.frames is not None else None
    spectrum = _Spectrum(source.samplerate, count, params)
    records: list[Record] = []
    try:
        for blk, recs in analysis.blocks():
            records += recs
            spectrum.add(blk.start, blk.samples[0])
    finally:
        analysis.close()
    return records, spectrum


def _from_records(records: list[Record], audio: str | os.PathLike[str] | None, channel: Any,
                  params: dict[str, Any]) -> tuple[_Spectrum | None, str]:
    """The spectrogram of the records' blocks, read again from ``audio`` or
    their file."""
    name = records[0]["file"] if audio is None else os.fspath(audio)
    if name is None:
        return None, "audio not available (records of samples in memory)"
    if name == "-":  # korvane-detect's name for standard input, read once
        return None, "audio not available (standard input, read only once)"
    if "channel" in records[0]:
        channel = records[0]["channel"]
    rate = records[0]["samplerate"]
    spectrum = _Spectrum(rate, len(records), params)
    try:
        source = FileSource(name)
    except OSError as e:
        return None, f"audio not available: {e}"
    try:
        select = Selection(None if channel is None else int(channel) - 1, False)
        for record in records:
            start, end = round(record["start"] * rate), round(record["end"] * rate)
            spectrum.add(start, source.read(start, end - start, select))
    except OSError as e:
        return None, f"audio not available: {e}"
    finally:
        source.close()
    return spectrum, ""


def _dbfs(amplitude: float) -> str:
    if amplitude <= 0.0:
        return "-inf"
    return f"{20.0 * math.log10(amplitude):.1f}"


def _thresholds(records: list[Record], params: dict[str, Any]) -> dict[str, float]:
    """The thresholds the records were made with (each record holds those
    it used), else the parameters given, else the library's defaults."""
    found: dict[str, float] = {}
    for record in records:
        result: dict[str, Any] = dict(record.get("result") or {})
        for section, key in (("silence_state", "silence_threshold"),
                             ("above_db_threshold_stats", "db_threshold"),
                             ("spatial_coefficient_of_variation", "cv_threshold")):
            part = result.get(section)
            if key not in found and isinstance(part, dict) and isinstance(part.get(key), float):
                found[key] = part[key]
        if len(found) == 3:
            break
    for key in ("silence_threshold", "db_threshold", "cv_threshold"):
        found.setdefault(key, float(params.get(key, DETECT_DEFAULTS[key])))
    silence = found["silence_threshold"]
    found["silence_threshold_dbfs"] = 20.0 * math.log10(silence) if silence > 0 else -160.0
    return found


def _time_axis(ax: Axes, duration: float) -> None:
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    if duration <= 120:
        ax.set_xlabel("time (s)")
        return

    def clock(x: float, _: Any) -> str:
        s = int(round(x))
        return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}"

    ax.xaxis.set_major_locator(MaxNLocator(nbins=12, steps=[1, 2, 3, 5, 6, 10]))
    ax.xaxis.set_major_formatter(FuncFormatter(clock))
    ax.set_xlabel("time (h:mm:ss)")


def plot(source: str | os.PathLike[str] | Iterable[Record], out: str | os.PathLike[str], *,
         block: float | None = 1.0, hop: float | None = None, channel: int | None = None,
         title: str | None = None, dpi: float = 100.0,
         audio: str | os.PathLike[str] | None = None, **detect_params: Any) -> Figure:
    """Draws the dB spectrogram, the block verdicts (silent / noise / signal /
    failed) as a coloured band, and per block the share of cells above the
    dB level and the coefficient of variation, each with the bound the
    noise verdict uses, with every threshold drawn and named, into ``out`` (PNG or SVG, by its suffix).

    ``source`` is a sound file (analysed here with ``block``, ``hop``,
    ``channel`` and ``detect_params`` as by :func:`analyze_file`) or the
    records of one input, whose file is read again for the spectrogram
    (from ``audio`` instead when given, e.g. where the records name a file
    relative to another directory).
    Returns the matplotlib Figure (1200 x 720 pixels at 100 dpi).
    """
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    out_path = Path(out)
    fmt = out_path.suffix.lower().lstrip(".")
    if fmt not in ("png", "svg"):
        raise ValueError(f"out: a .png or .svg file, got {os.fspath(out)!r}")

    note = ""
    if isinstance(source, (str, os.PathLike)):
        records, spectrum = _from_file(source, block, hop, channel, detect_params)
        shown: _Spectrum | None = spectrum
    else:
        records = list(source)
        if not records:
            raise ValueError("plot: no records")
        inputs = {(r["file"], r.get("channel")) for r in records}
        if len(inputs) > 1:
            raise ValueError(f"plot draws one input; the records are of {len(inputs)}")
        shown, note = _from_records(records, audio, channel, detect_params)

    rate = records[0]["samplerate"]
    name = records[0]["file"] or "samples"
    if name == "-":
        name = "standard input"
    starts = np.array([r["start"] for r in records])
    ends = np.array([r["end"] for r in records])
    duration = float(ends.max())
    kinds = [kind_of(r) for r in records]

    def value(record: Record, section: str, key: str) -> float:
        result = record["result"]
        part = result.get(section) if result else None
        v = part.get(key) if isinstance(part, dict) else None
        return float(v) if isinstance(v, (int, float)) else math.nan

    above = np.array([value(r, "above_db_threshold_stats", "above_db_val_percentage")
                      for r in records])
    cv = np.array([value(r, "spatial_coefficient_of_variation", "cv") for r in records])
    # A cv of 0.0 with no cell above the level says nothing about spread.
    marked = np.array([value(r, "spatial_coefficient_of_variation", "cv_percentage")
                       for r in records])
    unmarked = marked == 0.0
    peak = np.array([value(r, "silence_state", "max_signal") for r in records])
    with np.errstate(divide="ignore"):
        peak_db = 20.0 * np.log10(peak)
    levels = _thresholds(records, detect_params)

    fig = Figure(figsize=_SIZE, dpi=dpi)
    left, width = 0.07, 0.745
    ax_db = fig.add_axes((left, 0.53, width, 0.39))
    ax_band = fig.add_axes((left, 0.475, width, 0.04), sharex=ax_db)
    ax_peak = fig.add_axes((left, 0.345, width, 0.115), sharex=ax_db)
    ax_above = fig.add_axes((left, 0.21, width, 0.12), sharex=ax_db)
    ax_cv = fig.add_axes((left, 0.07, width, 0.12), sharex=ax_db)

    counts = {k: sum(1 for kind in kinds if kind == k) for k in VERDICT_COLOURS}
    summary = ", ".join(f"{n} {k}" for k, n in counts.items() if n or k != "failed")
    block_text = "whole file" if len(records) == 1 and block is None else \
        f"{len(records)} blocks"
    fig.suptitle(title or f"{name}: {rate} Hz, {duration:.3f} s, {block_text} ({summary})",
                 x=left, ha="left", fontsize=11)

    image = shown.image() if shown is not None else None
    if image is not None:
        import matplotlib

        t_edges, f_edges, db = image
        finite = db[np.isfinite(db)]
        top = float(finite.max()) if finite.size else 0.0
        # The range always holds both levels, so that their marks show.
        vmax = max(top, levels["db_threshold"] + 5.0, levels["cv_threshold"] + 5.0)
        vmin = min(vmax - 100.0, levels["db_threshold"] - 5.0, levels["cv_threshold"] - 5.0)
        cmap = matplotlib.colormaps["magma"].with_extremes(under=ZERO_POWER_COLOUR)
        # Zero power (-inf dB) in its own colour; only missing data stays blank.
        shown_db = np.where(np.isneginf(db), vmin - 1.0, db)
        ax_db.set_facecolor(NO_DATA_COLOUR)
        mesh = ax_db.pcolormesh(t_edges, f_edges / 1000.0, shown_db, shading="flat",
                                cmap=cmap, vmin=vmin, vmax=vmax, rasterized=True)
        cax = fig.add_axes((0.822, 0.53, 0.012, 0.39))
        bar = fig.colorbar(mesh, cax=cax)
        cax.set_title("dB", fontsize=9)
        cax.axhline(levels["db_threshold"], color=DB_LEVEL_COLOUR, linewidth=2)
        cax.axhline(levels["cv_threshold"], color=CV_LEVEL_COLOUR, linewidth=2, linestyle=":")
    else:
        ax_db.text(0.5, 0.5, note or "no spectrogram", transform=ax_db.transAxes,
                     ha="center", va="center")
    ax_db.set_ylabel("frequency (kHz)")
    ax_db.tick_params(labelbottom=False)

    for kind, colour in VERDICT_COLOURS.items():
        spans = [(s, e - s) for s, e, k in zip(starts, ends, kinds) if k == kind]
        if spans:
            ax_band.broken_barh(spans, (0.0, 1.0), facecolors=colour, edgecolor="none")
    ax_band.set_ylim(0, 1)
    ax_band.set_yticks([])
    ax_band.set_ylabel("verdict", rotation=0, ha="right", va="center")
    ax_band.tick_params(labelbottom=False)
    from matplotlib.lines import Line2D

    silence_db = _dbfs(levels["silence_threshold"])
    fig.legend(handles=[
        *(Patch(facecolor=c, label=k) for k, c in VERDICT_COLOURS.items()),
        Patch(facecolor=ZERO_POWER_COLOUR, label="zero power\n(digital silence)"),
        Patch(facecolor=NO_DATA_COLOUR, label="no data"),
        Line2D([], [], color=SILENCE_COLOUR, linestyle="--",
               label=f"silent: peak\n< {silence_db} dBFS"),
        Line2D([], [], color=DB_LEVEL_COLOUR, linewidth=2,
               label=f"dB level\n{levels['db_threshold']:g} dB:\nnoise ≥ {NOISE_MIN_ABOVE_PERCENT:g} %"
                     " above"),
        Line2D([], [], color=CV_LEVEL_COLOUR, linewidth=2, linestyle=":",
               label=f"cv level\n{levels['cv_threshold']:g} dB:\nnoise cv ≤ {NOISE_MAX_CV:g}"),
        Line2D([], [], color="#999999", marker="x", linestyle="none",
               label="no cell above\nthe cv level"),
    ], loc="upper left", bbox_to_anchor=(0.868, 0.93), fontsize=7.5, frameon=False,
        labelspacing=1.0)

    def per_block(ax: Axes, values: npt.NDArray[np.float64],
                  keep: npt.NDArray[np.bool_] | None = None) -> None:
        # A line per block while blocks are wider than a few pixels, a dot after.
        shown = np.ones(len(records), dtype=bool) if keep is None else keep
        if len(records) <= 400:
            ax.hlines(values[shown], starts[shown], ends[shown], color="#333333", linewidth=1.5)
        else:
            ax.plot(((starts + ends) / 2)[shown], values[shown], ".", color="#333333",
                    markersize=2)

    def bound(ax: Axes, y: float, text: str) -> None:
        ax.axhline(y, color=VERDICT_COLOURS["noise"], linestyle="--")
        ax.text(1.005, y, text, fontsize=8, va="center", transform=ax.get_yaxis_transform())

    per_block(ax_peak, peak_db, np.isfinite(peak_db))
    ax_peak.axhline(levels["silence_threshold_dbfs"], color=SILENCE_COLOUR, linestyle="--")
    ax_peak.text(1.005, levels["silence_threshold_dbfs"], f"silent\n< {silence_db}", fontsize=8,
                 va="center", transform=ax_peak.get_yaxis_transform())
    finite_peak = peak_db[np.isfinite(peak_db)]
    low = min([levels["silence_threshold_dbfs"] - 10.0, *finite_peak.tolist()])
    ax_peak.set_ylim(max(low, -160.0), 3.0)
    ax_peak.set_ylabel("peak\n(dBFS)")
    ax_peak.tick_params(labelbottom=False)

    per_block(ax_above, above)
    bound(ax_above, NOISE_MIN_ABOVE_PERCENT, "noise\n≥ 30 %")
    ax_above.set_ylim(0, 100)
    ax_above.set_ylabel(f"above\n{levels['db_threshold']:g} dB (%)")
    ax_above.tick_params(labelbottom=False)

    per_block(ax_cv, cv, ~unmarked)
    centres = (starts + ends) / 2
    ax_cv.plot(centres[unmarked], np.zeros(int(unmarked.sum())), "x", color="#999999",
               markersize=5, clip_on=False)
    bound(ax_cv, NOISE_MAX_CV, "noise\n≤ 1.0")
    finite_cv = cv[np.isfinite(cv) & ~unmarked]
    ax_cv.set_ylim(0, max(2.0, min(10.0, float(finite_cv.max()) * 1.1))
                   if finite_cv.size else 2.0)
    ax_cv.set_ylabel(f"cv above\n{levels['cv_threshold']:g} dB")

    ax_db.set_xlim(0.0, duration)
    _time_axis(ax_cv, duration)
    fig.savefig(out_path, format=fmt)
    return fig


def plot_tuning(sweeps: dict[str, list[tuple[float, int, int, int, int]]],
                chosen: dict[str, float], out: str | os.PathLike[str], *,
                total: int, dpi: float = 100.0) -> Figure:
    """Draws how the found verdicts of labelled blocks move with each
    threshold while the other two stay as chosen: per threshold the share
    of blocks found silent, noise and signal, and the share given its
    expected verdict, with the chosen value marked.

    ``sweeps`` maps each threshold's name to points (value, silent, noise,
    signal, agreeing): counts from that value up to the next (the first
    point, value -inf, holds below the second)."""
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    out_path = Path(out)
    fmt = out_path.suffix.lower().lstrip(".")
    if fmt not in ("png", "svg"):
        raise ValueError(f"out: a .png or .svg file, got {os.fspath(out)!r}")
    names = (("silence_threshold", "--silence-threshold (dBFS)"),
             ("db_threshold", "--db-threshold (dB)"),
             ("cv_threshold", "--cv-threshold (dB)"))
    fig = Figure(figsize=(12.0, 7.2), dpi=dpi)
    fig.suptitle(f"How the verdicts of {total} labelled blocks move with each threshold, "
                 "the others as chosen", x=0.07, ha="left", fontsize=11)
    for row, (key, label) in enumerate(names):
        ax = fig.add_axes((0.07, 0.71 - row * 0.3, 0.76, 0.22))
        points = sweeps.get(key) or []
        value = float(chosen[key])
        to_axis = (lambda v: 20.0 * math.log10(v) if v > 0 else -math.inf) \
            if key == "silence_threshold" else (lambda v: v)
        xs = [to_axis(p[0]) for p in points]
        shown = value if key != "silence_threshold" else to_axis(value)
        finite = [x for x in xs if math.isfinite(x)] + ([shown] if math.isfinite(shown) else [])
        low = min(finite) - 10.0 if finite else -100.0
        high = max(finite) + 10.0 if finite else 0.0
        xs = [low if not math.isfinite(x) else x for x in xs]
        for index, kind in ((1, "silent"), (2, "noise"), (3, "signal")):
            ys = [100.0 * p[index] / max(total, 1) for p in points]
            if xs:
                ax.step(xs + [high], ys + ys[-1:], where="post", color=VERDICT_COLOURS[kind],
                        linewidth=1.5)
        agree = [100.0 * p[4] / max(total, 1) for p in points]
        if xs:
            ax.step(xs + [high], agree + agree[-1:], where="post", color="black", linewidth=2.5)
        ax.axvline(shown, color="#c44e52", linestyle="--")
        ax.set_xlim(low, high)
        ax.set_ylim(-3, 103)
        ax.set_ylabel("blocks (%)")
        ax.set_xlabel(label)
        ax.text(shown, 104, f" chosen {shown:g}", color="#c44e52", fontsize=8, va="bottom")
    fig.legend(handles=[
        *(Line2D([], [], color=VERDICT_COLOURS[k], linewidth=1.5, label=f"found {k}")
          for k in ("silent", "noise", "signal")),
        Line2D([], [], color="black", linewidth=2.5, label="found as expected"),
        Line2D([], [], color="#c44e52", linestyle="--", label="chosen setting"),
    ], loc="upper left", bbox_to_anchor=(0.85, 0.93), fontsize=8, frameon=False)
    fig.savefig(out_path, format=fmt)
    return fig
