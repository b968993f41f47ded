#!/usr/bin/env python3
"""Writes the sample sound files that ``make run`` analyses.

    python scripts/make_samples.py [OUT_DIR]      (default: samples/)

Every file is generated from a fixed seed, so the same files (byte for byte)
come out on every run: 16-bit PCM WAV written with the standard library's
``wave`` module (scripts/pcm_wav.py).

    speech.wav        16 kHz mono, 6 s: voiced syllables, a pause from 2 s to 4 s
    white_noise.wav   16 kHz mono, 4 s: Gaussian white noise
    pink_noise.wav    16 kHz mono, 4 s: 1/f noise
    silence.wav       16 kHz mono, 4 s: nothing but +-1 LSB dither
    tone_stereo.wav   44.1 kHz stereo, 3.5 s: 440 Hz left, 660 Hz right
"""

import sys
from pathlib import Path

import numpy as np

from pcm_wav import write_wav


def dither(rng, n):
    """Triangular dither of about one least significant bit, as float."""
    return (rng.random(n) - rng.random(n)) / 32768.0


def speech(rate, rng):
    """Syllables of a harmonic voice (wandering pitch, two formant-like
    peaks) at about four a second, with a two-second pause in the middle."""
    seconds = 6.0
    n = int(seconds * rate)
    t = np.arange(n) / rate
    f0 = 120.0 + 25.0 * np.sin(2 * np.pi * 0.7 * t) + 10.0 * np.sin(2 * np.pi * 3.1 * t)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = np.zeros(n)
    for k in range(1, 30):
        freq = k * f0
        # Two broad resonances, moving with the syllable rate.
        f1 = 600.0 + 200.0 * np.sin(2 * np.pi * 4.0 * t)
        f2 = 1800.0 + 400.0 * np.cos(2 * np.pi * 4.0 * t)
        gain = np.exp(-(((freq - f1) / 300.0) ** 2)) + 0.6 * np.exp(-(((freq - f2) / 500.0) ** 2))
        voice += gain * np.sin(k * phase) / k
    envelope = np.clip(np.sin(2 * np.pi * 4.0 * t), 0.0, None) ** 0.7
    voice *= envelope
    voice += 0.01 * rng.standard_normal(n) * envelope  # breath
    voice *= 0.4 / np.max(np.abs(voice))
    pause = (t >= 2.0) & (t < 4.0)
    voice[pause] = 0.0
    return voice + dither(rng, n)


def white_noise(rate, rng):
    return np.clip(0.2 * rng.standard_normal(int(4.0 * rate)), -1.0, 1.0)


def pink_noise(rate, rng):
    n = int(4.0 * rate)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    f[0] = f[1]
    x = np.fft.irfft(spectrum / np.sqrt(f), n)
    return 0.3 * x / np.max(np.abs(x))


def silence(rate, rng):
    return dither(rng, int(4.0 * rate))


def tone_stereo(rate, rng):
    t = np.arange(int(3.5 * rate)) / rate
    left = 0.5 * np.sin(2 * np.pi * 440.0 * t)
    right = 0.3 * np.sin(2 * np.pi * 660.0 * t)
    return np.stack([left + dither(rng, t.size), right + dither(rng, t.size)], axis=1)


SAMPLES = [
    ("speech.wav", 16000, speech, 1),
    ("white_noise.wav", 16000, white_noise, 2),
    ("pink_noise.wav", 16000, pink_noise, 3),
    ("silence.wav", 16000, silence, 4),
    ("tone_stereo.wav", 44100, tone_stereo, 5),
]


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "samples"
    out.mkdir(parents=True, exist_ok=True)
    for name, rate, make, seed in SAMPLES:
        write_wav(out / name, make(rate, np.random.default_rng(seed)), rate)
    print(f"make_samples: {len(SAMPLES)} files in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
