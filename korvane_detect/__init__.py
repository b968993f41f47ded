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
the detector decided, for tuning its thresholds.
"""

from __future__ import annotations

from ._analysis import Record, analyze_array, analyze_file
from ._corpus import CorpusReport, analyze_corpus
from ._corpus_out import read_results, read_stretches
from ._errors import AudioFileError, AudioFileWarning
from ._plot import VERDICT_COLOURS, plot
from ._stretches import Event, Stretch, events, kind_of, stretches
from ._version import __version__

__all__ = [
    "AudioFileError",
    "AudioFileWarning",
    "CorpusReport",
    "Event",
    "Record",
    "Stretch",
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
]
