"""Silence and noise in sound files, block by block, with libkorvane.

    >>> from korvane_detect import analyze_file, stretches, plot
    >>> records = list(analyze_file("talk.wav"))       # one dict per 1 s block
    >>> stretches(records)                             # silent and noise stretches
    >>> plot(records, "talk.png")                      # needs korvane-detect[plot]

:func:`analyze_file` gives the records ``korvane-detect --format jsonl``
writes, with the same values; :func:`analyze_array` does the same for
samples in memory. :func:`stretches` and :func:`events` merge the blocks'
verdicts into stretches as the tool's summaries do. :func:`analyze_corpus` analyses many files on a
Dask cluster (needs korvane-detect[cluster]). :func:`plot` draws what
the detector decided, for tuning its thresholds; :func:`tune` searches
them from labelled examples as ``korvane-detect --tune`` does.
"""

from __future__ import annotations

import importlib
import pkgutil

# The private module _core (korvane-detect's reading and rules, bound) sits
# inside the package once installed, and beside the checkout's package in
# the build tree (build/korvane_detect/), which the module path then names.
__path__ = pkgutil.extend_path(__path__, __name__)

# The module of each name. Names are imported when first used, so that
# `python -m korvane_detect` has its signal handlers in before NumPy and
# SciPy are loaded (about 2 s); typing too is left out of this import.
TYPE_CHECKING = False
_HOMES = {
    "AudioFileError": "_errors",
    "AudioFileWarning": "_errors",
    "CorpusReport": "_corpus",
    "Event": "_stretches",
    "Record": "_analysis",
    "Stretch": "_stretches",
    "VERDICT_COLOURS": "_plot",
    "analyze_array": "_analysis",
    "analyze_corpus": "_corpus",
    "analyze_file": "_analysis",
    "events": "_stretches",
    "kind_of": "_stretches",
    "plot": "_plot",
    "read_results": "_corpus_out",
    "read_stretches": "_corpus_out",
    "stretches": "_stretches",
    "tune": "_tune",
    "TuningResult": "_tune",
    "__version__": "_version",
}

if TYPE_CHECKING:
    from ._analysis import Record, analyze_array, analyze_file
    from ._corpus import CorpusReport, analyze_corpus
    from ._corpus_out import read_results, read_stretches
    from ._errors import AudioFileError, AudioFileWarning
    from ._plot import VERDICT_COLOURS, plot
    from ._stretches import Event, Stretch, events, kind_of, stretches
    from ._tune import TuningResult, tune
    from ._version import __version__

# Written out, so that type checkers see what the package exports.
__all__ = [
    "AudioFileError",
    "AudioFileWarning",
    "CorpusReport",
    "Event",
    "Record",
    "Stretch",
    "TuningResult",
    "VERDICT_COLOURS",
    "__version__",
    "analyze_array",
    "analyze_corpus",
    "analyze_file",
    "events",
    "kind_of",
    "plot",
    "read_results",
    "read_stretches",
    "stretches",
    "tune",
]


def __getattr__(name: str) -> object:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
