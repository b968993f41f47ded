"""The detection pipeline written out step by step in NumPy and SciPy.

This is the slow, literal form that the tests compare ``detect_signal``
against: every value that reaches the record goes through the same NumPy and
SciPy operations, in the same order, so its result has to match bit for bit.
Argument conversions follow the module's rules (an integer argument given as
a float is truncated toward zero, thresholds become floats, ``debug`` is taken
by its truth value).
"""

import numpy as np
from scipy import signal

DTYPE = np.float64
DEFAULT_WINDOW = ("tukey", 0.25)

# Above this many cells the one-cell blocks are counted in one vectorised
# step instead of one ``np.sum`` call per cell; both give the same counts.
_LITERAL_SPLIT_LIMIT = 20_000


def silence_detection(audio_signal, threshold):
    max_signal = float(np.max(np.abs(audio_signal)))
    return max_signal, max_signal < threshold


def above_db_threshold_stats(matrix, threshold):
    above_val_count = int(np.sum(matrix.flatten() > float(threshold)))
    total_count = len(matrix.flatten())
    percentage = float(above_val_count) / float(total_count) * 100.0
    return total_count, float(threshold), above_val_count, percentage


def _block_counts(binary):
    """Band-major block counts for the grid the pipeline passes (one cell a block)."""
    rows, cols = binary.shape
    if rows * cols > _LITERAL_SPLIT_LIMIT:
        return list(binary.copy()), binary.ravel().copy()
    counts = []
    for band in np.split(binary, rows, axis=0):
        counts.append(np.array([np.sum(sub) for sub in np.split(band, cols, axis=1)], dtype=DTYPE))
    return counts, np.concatenate(counts).astype(DTYPE)


def spatial_coefficient_of_variation(matrix, threshold, lines):
    """Steps of the spatial analysis with grid_shape equal to the matrix shape."""
    binary = np.asarray(matrix > float(threshold), dtype=DTYPE)
    counts, counts_array = _block_counts(binary)
    if np.mean(counts) == 0:
        if lines is not None:
            lines.append(f"counts: {counts}, mean: {np.mean(counts)}, std: {np.std(counts)}")
        return 0.0, 0.0
    cv = np.std(counts_array) / np.mean(counts_array)
    percentage = np.sum(counts_array != 0) / len(counts_array) * 100
    return float(cv), float(percentage)


def median_fluctuation_strength(matrix):
    medians = np.median(matrix, axis=1)
    length = len(medians)
    x_range = np.arange(1, 16, dtype=DTYPE)
    diffs = np.abs(medians[:, np.newaxis] - medians[np.newaxis, :])
    abs_fs_count = np.array([np.sum(np.diagonal(diffs, offset=int(x))) for x in x_range], dtype=DTYPE)
    abs_fs_ratio = abs_fs_count / (length - x_range)
    return abs_fs_count, abs_fs_ratio


def detect_signal(audio_signal, audio_samplerate, silence_threshold=0.003, db_threshold=-70.0,
                  cv_threshold=-70.0, window=DEFAULT_WINDOW, nperseg=256, noverlap=32, nfft=256,
                  debug=False, lines=None):
    """Returns the record; appends the trace lines to ``lines`` when debug is set.

    ``lines`` also collects the spatial analysis's own line, in its place.
    """
    audio_samplerate = int(audio_samplerate)
    silence_threshold = float(silence_threshold)
    db_threshold = float(db_threshold)
    cv_threshold = float(cv_threshold)
    nperseg, noverlap, nfft = int(nperseg), int(noverlap), int(nfft)
    debug = bool(debug)
    if not debug:
        lines = None
    elif lines is None:
        lines = []

    max_signal, silence = silence_detection(audio_signal, silence_threshold)
    if lines is not None:
        lines.append(f"max signal value: {max_signal!r}, silence threshold: {silence_threshold!r}, "
                     f"silence: {bool(silence)}")
    if silence:
        record = {
            "silence_state": {"max_signal": max_signal, "silence_threshold": silence_threshold,
                              "silence": True},
            "above_db_threshold_stats": None,
            "spatial_coefficient_of_variation": None,
            "median_fluctuation_strength": None,
            "noise": False,
        }
        if lines is not None:
            lines.append(str(record))
        return record

    _, _, sxx = signal.spectrogram(audio_signal, audio_samplerate, window=window, nperseg=nperseg,
                                   noverlap=noverlap, nfft=nfft)
    with np.errstate(divide="ignore", invalid="ignore"):
        lsxx = 10.0 * np.log10(sxx)

    total_count, _, above_count, above_percentage = above_db_threshold_stats(lsxx, db_threshold)
    if lines is not None:
        lines.append(f"above_db_threshold_stats: total count: {total_count}, > {db_threshold!r}: "
                     f"above count: {above_count}, percentage: {above_percentage:.15f}%")

    cv, cv_percentage = spatial_coefficient_of_variation(lsxx, cv_threshold, lines)
    if lines is not None:
        lines.append(f"spatial coefficient of variation: cv: {cv!r}, "
                     f"percentage: {cv_percentage:.15f}%")

    with np.errstate(divide="ignore", invalid="ignore"):
        abs_fs_count, abs_fs_ratio = median_fluctuation_strength(lsxx.T)
    if lines is not None:
        lines.append(f"median fluctuation strength: {abs_fs_count.tolist()}, {abs_fs_ratio.tolist()}")

    noise = bool(above_percentage >= 30.0 and cv <= 1.0 and np.all(abs_fs_ratio <= 1.0))

    record = {
        "silence_state": {"max_signal": max_signal, "silence_threshold": silence_threshold,
                          "silence": False},
        "above_db_threshold_stats": {
            "total_count": total_count,
            "db_threshold": db_threshold,
            "above_db_val_count": above_count,
            "above_db_val_percentage": above_percentage,
        },
        "spatial_coefficient_of_variation": {
            "cv_threshold": cv_threshold,
            "cv": cv,
            "cv_percentage": cv_percentage,
        },
        "median_fluctuation_strength": {
            "abs_fs_count": abs_fs_count.tolist(),
            "abs_fs_ratio": abs_fs_ratio.tolist(),
        },
        "noise": noise,
    }
    if lines is not None:
        lines.append(str(record))
    return record
