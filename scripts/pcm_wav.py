"""16-bit PCM WAV files from float samples, written with the standard
library's ``wave`` module: the one writer behind the sample files, the
benchmarks' input and the tests' sound files.

Samples are floats in [-1, 1], one-dimensional (mono) or frames x channels;
a sample becomes round(x * 32767), clipped to the 16-bit range.
"""

import contextlib
import wave

import numpy as np


def pcm16(samples):
    """Float samples as little-endian 16-bit integers, shape kept."""
    x = np.asarray(samples, dtype=np.float64)
    return np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2")


@contextlib.contextmanager
def open_wav(path, rate, channels=1):
    """A WAV file being written piece by piece: ``write(samples)`` appends
    frames (frames x channels, or 1-D for one channel)."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)

        def write(samples):
            data = pcm16(samples)
            if data.ndim == 1:
                data = data[:, None]
            if data.shape[1] != channels:
                raise ValueError(f"{path}: {data.shape[1]} channels given, the file has {channels}")
            w.writeframes(data.tobytes())

        yield write


def write_wav(path, samples, rate):
    """Writes the samples to ``path`` in one go; returns ``path``."""
    data = np.asarray(samples)
    with open_wav(path, rate, 1 if data.ndim == 1 else data.shape[1]) as write:
        write(data)
    return path
