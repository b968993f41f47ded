"""The WAV writer behind the sample files, the benchmarks and the tests."""

import wave

import numpy as np
import pytest

from pcm_wav import open_wav, pcm16, write_wav

pytestmark = pytest.mark.no_asan


def read_back(path):
    with wave.open(str(path), "rb") as w:
        frames = np.frombuffer(w.readframes(w.getnframes()), "<i2")
        return frames.reshape(-1, w.getnchannels()), w.getframerate(), w.getsampwidth()


@pytest.mark.parametrize(
    "value, expected",
    [(0.0, 0), (0.5, 16384), (-0.5, -16384), (1.0, 32767), (-1.0, -32767),
     (2.0, 32767), (-2.0, -32768), (1.5 / 32767, 2)],
)
def test_sample_conversion(value, expected):
    assert pcm16([value]).tolist() == [expected]


@pytest.mark.parametrize("shape", [(5,), (5, 1), (5, 2), (0, 3)], ids=["1-D", "mono", "stereo", "empty"])
def test_round_trip(tmp_path, shape):
    samples = np.random.default_rng(3).uniform(-1.0, 1.0, shape)
    path = write_wav(tmp_path / "x.wav", samples, 22050)
    frames, rate, width = read_back(path)
    channels = 1 if len(shape) == 1 else shape[1]
    assert (rate, width, frames.shape) == (22050, 2, (shape[0], channels))
    assert np.array_equal(frames, pcm16(samples).reshape(shape[0], channels))


def test_pieces_make_the_same_file_as_one_write(tmp_path):
    samples = np.random.default_rng(4).uniform(-1.0, 1.0, (1000, 2))
    with open_wav(tmp_path / "pieces.wav", 8000, channels=2) as write:
        for piece in np.array_split(samples, 7):
            write(piece)
    whole = write_wav(tmp_path / "whole.wav", samples, 8000)
    assert (tmp_path / "pieces.wav").read_bytes() == whole.read_bytes()


def test_wrong_channel_count_names_the_file(tmp_path):
    path = tmp_path / "two.wav"
    with pytest.raises(ValueError, match=r"two\.wav: 1 channels given, the file has 2"):
        with open_wav(path, 8000, channels=2) as write:
            write(np.zeros(4))
