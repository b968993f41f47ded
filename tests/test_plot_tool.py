"""korvane-detect --plot DIR: each input's picture is the one
korvane_detect.plot draws, made in the tool's own interpreter from the
records it writes; the records and runs without --plot stay as they are."""

import json
import os
import subprocess
import sys

import matplotlib.image
import numpy as np
import pytest
import soundfile

import korvane_detect as kd
from conftest import LIB_DIR, ROOT
from package_checks import band_colours, png_size

sys.path.insert(0, str(ROOT / "scripts"))
import make_samples  # noqa: E402

TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"

pytestmark = [
    # Short blocks: SciPy shortens the segment, NumPy divides by zero counts.
    pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning"),
]

C = kd.VERDICT_COLOURS
# Verdicts at a few times (s) of each input, as the samples are made.
BANDS = {
    "speech": {0.5: "signal", 2.1: "silent", 3.9: "silent", 4.5: "signal"},
    "silence": {0.5: "silent", 3.5: "silent"},
    "white_noise": {0.5: "noise", 3.5: "noise"},
    "pink_noise": {0.5: "signal", 1.5: "noise", 3.5: "noise"},
    "tone_stereo": {0.5: "signal", 3.2: "signal"},
    # speech three times over: --jobs 3 cuts it into tasks of 8 blocks
    "long_speech": {1.0: "signal", 3.0: "silent", 9.0: "silent", 15.0: "silent",
                    16.5: "signal"},
}


@pytest.fixture(scope="module", autouse=True)
def built_tool():
    """A tool that was not built fails the run instead of skipping it."""
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build it with make build", pytrace=False)


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    out = tmp_path_factory.mktemp("samples")
    make_samples.main(["make_samples", str(out)])
    speech, rate = soundfile.read(out / "speech.wav", dtype="int16")
    soundfile.write(out / "long_speech.wav", np.concatenate([speech] * 3), rate,
                    subtype="PCM_16")
    return sorted(out.glob("*.wav"))


def env(**extra):
    base = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    return {**base, **extra}


def run(*args, input=None, extra_env=None):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, input=input,
                          env=env(**(extra_env or {})), timeout=300)


def pixels(path):
    return matplotlib.image.imread(path)


def reference(source, tmp_path, name="reference.png", **options):
    """korvane_detect.plot's own picture, and its Figure."""
    out = tmp_path / name
    return kd.plot(source, out, **options), out


@pytest.fixture(scope="module")
def plain(samples):
    proc = run("--format", "jsonl", *samples)
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout


@pytest.mark.parametrize("jobs", [1, 3])
def test_pictures_are_the_packages_and_records_unchanged(jobs, samples, plain, tmp_path):
    # One run for all samples: each run with --plot holds interpreters and
    # matplotlib, which add up under a sanitizer with many test processes.
    pictures = tmp_path / "made" / "here"  # made with its parents
    proc = run("--format", "jsonl", "--jobs", jobs, "--plot", pictures, *samples)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == plain
    assert proc.stderr == b""
    assert sorted(p.name for p in pictures.iterdir()) == sorted(f"{s}.png" for s in BANDS)
    for stem, band in BANDS.items():
        path = next(p for p in samples if p.stem == stem)
        made = pictures / f"{stem}.png"
        assert png_size(made) == (1200, 720), stem
        fig, expected = reference(str(path), tmp_path)  # the name as the tool was given it
        assert np.array_equal(pixels(made), pixels(expected)), stem
        times = sorted(band)
        assert band_colours(fig, made, times) == [C[band[t]] for t in times], stem


@pytest.mark.parametrize("args, options", [
    (["--channel", "2"], {"channel": 2}),
    (["--whole"], {"block": None}),
    (["--block", "0.5", "--hop", "0.25"], {"block": 0.5, "hop": 0.25}),
    (["--nperseg", "128", "--noverlap", "16", "--nfft", "512", "--window", "kaiser,8",
      "--db-threshold", "-60", "--format", "table", "--summary"],
     {"nperseg": 128, "noverlap": 16, "nfft": 512, "window": ("kaiser", 8.0),
      "db_threshold": -60.0}),
], ids=lambda o: " ".join(o) if isinstance(o, list) else None)
def test_options_reach_the_picture(args, options, samples, tmp_path):
    stereo = next(p for p in samples if p.stem == "tone_stereo")
    proc = run(*args, "--plot", tmp_path / "pictures", stereo)
    assert proc.returncode == 0, proc.stderr.decode()
    _, expected = reference(str(stereo), tmp_path, **options)
    assert np.array_equal(pixels(tmp_path / "pictures" / "tone_stereo.png"), pixels(expected))


def test_same_names_and_standard_input(samples, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    quiet = tmp_path / "a" / "x.wav"
    loud = tmp_path / "b" / "x.wav"
    by_stem = {p.stem: p for p in samples}
    quiet.write_bytes(by_stem["silence"].read_bytes())
    loud.write_bytes(by_stem["white_noise"].read_bytes())
    pictures = tmp_path / "pictures"
    proc = run("--plot", pictures, quiet, loud, "-", loud,
               input=by_stem["speech"].read_bytes())
    assert proc.returncode == 0, proc.stderr.decode()
    assert sorted(p.name for p in pictures.iterdir()) == ["stdin.png", "x-2.png", "x-3.png",
                                                          "x.png"]
    for name, source in [("x.png", quiet), ("x-2.png", loud), ("x-3.png", loud)]:
        _, expected = reference(str(source), tmp_path, name)
        assert np.array_equal(pixels(pictures / name), pixels(expected)), name


def test_a_name_that_is_not_utf8_gets_its_picture(samples, tmp_path):
    """The picture's name keeps the input's bytes; the spectrogram is read
    from the file by them."""
    speech = next(p for p in samples if p.stem == "speech")
    raw = os.fsencode(tmp_path) + b"/bad\xffname.wav"
    with open(raw, "wb") as f:
        f.write(speech.read_bytes())
    pictures = tmp_path / "pictures"
    proc = run("--plot", pictures, os.fsdecode(raw))
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert os.listdir(os.fsencode(pictures)) == [b"bad\xffname.png"]
    _, expected = reference(str(speech), tmp_path)
    made = pixels(os.fsdecode(os.fsencode(pictures) + b"/bad\xffname.png"))
    # The spectrogram's axes, below the title that names the file.
    assert np.array_equal(made[60:380, 90:1070], pixels(expected)[60:380, 90:1070])


@pytest.mark.parametrize("stdin", ["stream", "file"])
def test_standard_input_picture(stdin, samples, tmp_path):
    speech = next(p for p in samples if p.stem == "speech")
    pictures = tmp_path / "pictures"
    if stdin == "stream":
        proc = run("--format", "jsonl", "--plot", pictures, "-", input=speech.read_bytes())
    else:
        with open(speech, "rb") as f:
            proc = subprocess.run([str(TOOL), "--format", "jsonl", "--plot", pictures, "-"],
                                  stdin=f, capture_output=True, env=env(), timeout=300)
    assert proc.returncode == 0, proc.stderr.decode()
    records = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    # A stream is read once: no spectrogram. A file is read again.
    fig, expected = reference(records, tmp_path, audio=speech if stdin == "file" else None)
    assert bool(fig.axes[0].collections) == (stdin == "file")
    assert np.array_equal(pixels(pictures / "stdin.png"), pixels(expected))
    assert band_colours(fig, pictures / "stdin.png", [3.0]) == [C["silent"]]


@pytest.mark.cold
@pytest.mark.parametrize("plot, jobs", [(False, 1), (False, 3), (True, 1), (True, 3)])
def test_matplotlib_is_imported_for_plot_only(plot, jobs, samples, tmp_path):
    args = ["--plot", tmp_path / "pictures"] if plot else []
    proc = run("--jobs", jobs, *args, samples[0], samples[1],
               extra_env={"PYTHONPROFILEIMPORTTIME": "1"})
    assert proc.returncode == 0, proc.stderr.decode()
    imported = {line.rsplit("|", 1)[-1].strip() for line in proc.stderr.decode().splitlines()
                if line.startswith("import time:")}
    assert "numpy" in imported  # the profile reaches standard error at all
    assert ("matplotlib" in imported) == plot
    assert ("korvane_detect" in imported) == plot


@pytest.mark.parametrize("where, reason", [
    ("a file", "Not a directory"),
    ("a file/below", "Not a directory"),
])
def test_unwritable_directory_is_refused_before_the_analysis(where, reason, samples, tmp_path):
    (tmp_path / "a file").write_text("")
    proc = run("--plot", tmp_path / where, samples[0])
    assert proc.returncode == 1
    assert proc.stdout == b""
    [line] = proc.stderr.decode().splitlines()
    assert line.startswith(f"korvane-detect: --plot: cannot write pictures to {tmp_path / where}")
    assert line.endswith(reason)


def test_picture_that_cannot_be_made_is_a_problem_of_its_file(samples, plain, tmp_path):
    pictures = tmp_path / "pictures"
    (pictures / "speech.png").mkdir(parents=True)  # in the way of the picture
    proc = run("--format", "jsonl", "--plot", pictures, *samples)
    assert proc.returncode == 1
    assert proc.stdout == plain  # the output is complete all the same
    speech = next(p for p in samples if p.stem == "speech")
    [line] = proc.stderr.decode().splitlines()
    assert line.startswith(f"korvane-detect: {speech}: --plot: cannot draw {pictures}/speech.png:")
    assert "IsADirectoryError" in line
    assert {p.name for p in pictures.iterdir()} == {f"{p.stem}.png" for p in samples}


def test_help_tells_plot():
    proc = run("--help")
    assert proc.returncode == 0
    text = proc.stdout.decode()
    line = next(l for l in text.splitlines() if "--plot" in l)
    assert "DIR" in line
    assert "korvane_detect.plot" in text and "matplotlib" in text
