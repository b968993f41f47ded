"""What the threshold search needs of one block: its peak, its fluctuation
ratios and the cells of its dB spectrogram.

The peak and the ratios come from the library's own analysis, run with a
silence threshold of 0 (below which no peak lies, so every block gets the
full record); the cells are the dB spectrogram that analysis computes,
made by the same SciPy call with the same parameters (the library returns
no matrix). The tool calls this in its embedded interpreter, the package
in its own."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

import libkorvane

from ._analysis import DETECT_DEFAULTS


def block_cells(samples: npt.NDArray[np.float64], samplerate: int, *,
                window: Any = None, nperseg: int | None = None,
                noverlap: int | None = None, nfft: int | None = None,
                ) -> tuple[float, list[float], npt.NDArray[np.float64]]:
    """(peak, fluctuation ratios, dB cells flattened) of one mono block, with
    the library's defaults for parameters left out."""
    params = {"window": window, "nperseg": nperseg, "noverlap": noverlap, "nfft": nfft}
    params = {k: DETECT_DEFAULTS[k] if v is None else v for k, v in params.items()}
    from scipy import signal

    samples = np.asarray(samples, dtype=np.float64)
    # Zero power is -inf dB, as in the analysis, without its warning.
    with np.errstate(all="ignore"):
        record = libkorvane.detect_signal(samples, samplerate, 0.0, -70.0, -70.0,
                                          params["window"], params["nperseg"],
                                          params["noverlap"], params["nfft"], False)
        power = signal.spectrogram(samples, int(samplerate), window=params["window"],
                                   nperseg=params["nperseg"], noverlap=params["noverlap"],
                                   nfft=params["nfft"])[2]
        cells = 10.0 * np.log10(power)
    fluctuation = record["median_fluctuation_strength"]
    if fluctuation is None:  # a silent record, which a threshold of 0 never gives
        raise RuntimeError("the analysis called the block silent at a silence threshold of 0")
    return record["silence_state"]["max_signal"], fluctuation["abs_fs_ratio"], cells.ravel()
