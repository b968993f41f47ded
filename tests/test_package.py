"""korvane_detect from the checkout: the same records as korvane-detect,
stretches and events by their definition, the picture."""

import json
import os
import shutil
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
import soundfile

import korvane_detect as kd
from conftest import LIB_DIR, ROOT, run_python
from package_checks import as_json, assert_same_records, band_colours, png_size, tool_records

sys.path.insert(0, str(ROOT / "scripts"))
import make_samples  # noqa: E402

TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"

pytestmark = [
    # Short blocks: SciPy shortens the segment, NumPy divides by zero counts.
    pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning"),
]


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    out = tmp_path_factory.mktemp("samples")
    make_samples.main(["make_samples", str(out)])
    return sorted(out.glob("*.wav"))


def noise(seconds, rate, seed, channels=1, scale=0.2):
    x = scale * np.random.default_rng(seed).standard_normal((int(seconds * rate), channels))
    return np.clip(x, -1.0, 1.0)


# ---------------------------------------------------------------------------
# Records: korvane-detect --format jsonl, value for value
# ---------------------------------------------------------------------------
OPTIONS = [
    ([], {}),
    (["--block", "0.3", "--hop", "0.2"], {"block": 0.3, "hop": 0.2}),
    (["--block", "0.5", "--hop", "0.7"], {"block": 0.5, "hop": 0.7}),
    (["--block", "1.001"], {"block": 1.001}),
    (["--whole"], {"block": None}),
    (["--nperseg", "128", "--noverlap", "16", "--nfft", "512", "--silence-threshold", "0.0001",
      "--db-threshold", "-60", "--cv-threshold", "-80", "--window", "kaiser,8"],
     {"nperseg": 128, "noverlap": 16, "nfft": 512, "silence_threshold": 0.0001,
      "db_threshold": -60, "cv_threshold": -80, "window": ("kaiser", 8.0)}),
]


@pytest.mark.parametrize("args, options", OPTIONS, ids=lambda o: " ".join(o) if isinstance(o, list) else None)
def test_records_are_the_tools(args, options, samples):
    tool, status, stderr = tool_records(TOOL, samples, args)
    assert status == 0, stderr
    python = [r for path in samples for r in kd.analyze_file(str(path), **options)]
    assert_same_records(tool, python)


@pytest.fixture(scope="module")
def lossy(tmp_path_factory):
    """Ogg Vorbis and MP3 of two channels, made by ffmpeg's encoders: their
    decoders' samples differ from one libsndfile build to another."""
    out = tmp_path_factory.mktemp("lossy")
    source = "sine=frequency=440:duration=3.3:sample_rate=16000"
    noise = "anoisesrc=color=pink:amplitude=0.3:duration=3.3:sample_rate=16000:seed=7"
    made = []
    for name, codec in (("talk.ogg", "libvorbis"), ("talk.mp3", "libmp3lame")):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
                        "-f", "lavfi", "-i", noise, "-filter_complex", "[0][1]amerge=inputs=2",
                        "-c:a", codec, "-y", str(out / name)], check=True, timeout=120)
        made.append(out / name)
    return made


def test_reader_is_the_tools_libsndfile_with_soundfile_loaded_first():
    """soundfile's wheel brings a libsndfile of its own under the same
    soname; imported first, it must not stand in for the tool's."""
    ldd = subprocess.run(["ldd", str(TOOL)], capture_output=True, text=True, check=True).stdout
    system = next(line.split("=>")[1].split()[0] for line in ldd.splitlines()
                  if "libsndfile" in line)
    proc = run_python("""
        import os, soundfile
        import korvane_detect._core
        print("\\n".join(sorted({line.split()[-1] for line in open("/proc/self/maps")
                                if "sndfile" in line})))
        """, env={"PYTHONPATH": os.pathsep.join([str(LIB_DIR), str(ROOT)])})
    mapped = {os.path.realpath(p) for p in proc.stdout.split()}
    assert os.path.realpath(system) in mapped, proc.stdout


@pytest.mark.parametrize("args, options", [([], {}), (["--per-channel"], {"per_channel": True}),
                                           (["--block", "0.4", "--hop", "0.3"],
                                            {"block": 0.4, "hop": 0.3})])
def test_lossy_files_are_the_tools(args, options, lossy):
    """The package decodes through the tool's reader, so lossy formats give
    the tool's very numbers too."""
    tool, status, stderr = tool_records(TOOL, lossy, args)
    assert status == 0, stderr
    assert {r["file"].rsplit(".", 1)[1] for r in tool} == {"ogg", "mp3"}
    python = [r for path in lossy for r in kd.analyze_file(str(path), **options)]
    assert_same_records(tool, python)


def test_a_file_closed_while_other_threads_read_it(lossy):
    """Reads run without the interpreter lock; a close waits for them, and
    reads after it fail with a reason instead of touching a closed reader."""
    from korvane_detect._audio import FileSource, Selection
    from korvane_detect._blocks import make_plan

    for _ in range(20):
        source = FileSource(str(lossy[0]))
        plan = make_plan((0.01, 0.01), source.samplerate)
        blocks = source.blocks(plan, Selection(), 0, None)
        failures = []

        def read():
            try:
                for _ in blocks:
                    pass
            except ValueError:  # a generator that another thread is running
                pass
            except kd.AudioFileError as e:
                failures.append(e.reason)

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        source.close()
        for t in threads:
            t.join()
        assert set(failures) <= {"the file is closed"}


@pytest.mark.parametrize("channel", [1, 2])
def test_one_channel_is_the_tools(channel, samples):
    stereo = [p for p in samples if p.name == "tone_stereo.wav"]
    tool, status, _ = tool_records(TOOL, stereo, ["--channel", channel])
    assert status == 0
    assert_same_records(tool, kd.analyze_file(stereo[0], channel=channel))


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """Three channels that mix to something none of them is: noise, a
    quiet tone, silence; 2.5 s."""
    rate = 16000
    t = np.arange(int(2.5 * rate)) / rate
    x = np.stack([noise(2.5, rate, 7)[:, 0], 0.01 * np.sin(2 * np.pi * 300 * t),
                  np.zeros_like(t)], axis=1)
    path = tmp_path_factory.mktemp("mixed") / "three.wav"
    soundfile.write(path, x, rate, subtype="PCM_24")
    return path


def test_mix_of_three_channels_is_the_tools(mixed):
    tool, status, _ = tool_records(TOOL, [mixed], ["--block", "0.5"])
    assert status == 0
    assert_same_records(tool, kd.analyze_file(mixed, block=0.5))


def test_per_channel_records(mixed):
    records = list(kd.analyze_file(mixed, per_channel=True))
    assert [(r["block"], r["channel"]) for r in records] == [(b, c) for b in range(3)
                                                            for c in (1, 2, 3)]
    assert list(records[0])[:3] == ["file", "channel", "block"]
    for c in (1, 2, 3):
        alone = list(kd.analyze_file(mixed, channel=c))
        mine = [{k: v for k, v in r.items() if k != "channel"} for r in records
                if r["channel"] == c]
        assert mine == alone
    assert {kd.kind_of(r) for r in records if r["channel"] == 3} == {"silent"}


def test_short_last_block_fails_as_in_the_tool(samples):
    # 15995-frame blocks leave 20 frames at the end of 4 s, fewer than
    # noverlap: SciPy rejects that block alone.
    white = [p for p in samples if p.name == "white_noise.wav"]
    tool, status, stderr = tool_records(TOOL, white, ["--block", "0.9996875"])
    assert status == 1 and "noverlap must be less than nperseg" in stderr
    python = list(kd.analyze_file(white[0], block=0.9996875))
    assert python[-1]["partial"] and python[-1]["result"] is None
    assert python[-1]["error"] == "ValueError: noverlap must be less than nperseg."
    assert_same_records(tool, python)


def test_truncated_file_gives_what_it_holds_then_warns(tmp_path):
    whole = tmp_path / "whole.wav"
    soundfile.write(whole, noise(3.0, 16000, 3), 16000, subtype="PCM_16")
    cut = tmp_path / "cut.wav"
    cut.write_bytes(whole.read_bytes()[:44 + 16000 * 2 + 5000])
    tool, status, stderr = tool_records(TOOL, [cut])
    assert status == 1
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", kd.AudioFileWarning)
        records = kd.analyze_file(cut)
        first = next(records)
        assert not caught  # told after the last record, as the tool tells it
        python = [first, *records]
    assert_same_records(tool, python)
    [warning] = [w for w in caught if issubclass(w.category, kd.AudioFileWarning)]
    assert f"korvane-detect: {warning.message}" in stderr.splitlines()


# ---------------------------------------------------------------------------
# Arrays in memory: the values libsndfile reads from the same samples
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("subtype, dtype", [("PCM_16", "int16"), ("PCM_32", "int32"),
                                            ("FLOAT", "float32"), ("DOUBLE", "float64")])
def test_array_of_any_dtype_is_the_file(subtype, dtype, tmp_path):
    path = tmp_path / "x.wav"
    soundfile.write(path, noise(2.2, 8000, 5, channels=2, scale=0.3), 8000, subtype=subtype)
    frames, rate = soundfile.read(path, dtype=dtype)
    # (as_json: NaN ratios of the short last block compare equal as null)
    from_file = [{**r, "file": None} for r in kd.analyze_file(path, block=0.5)]
    assert as_json(list(kd.analyze_array(frames, rate, block=0.5))) == as_json(from_file)
    mono = list(kd.analyze_array(frames[:, 1].copy(), rate, block=0.5))
    assert as_json(mono) == as_json([{**r, "file": None, "channels": 1}
                                     for r in kd.analyze_file(path, block=0.5, channel=2)])


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------
def _not_audio(p):
    p.write_text("this is not audio\n" * 20)


BAD_FILES = [
    ("missing.wav", None, "cannot open: No such file or directory"),
    ("empty.wav", lambda p: p.write_bytes(b""), "empty file"),
    ("text.wav", _not_audio, "not a sound file that libsndfile or FFmpeg can read (libsndfile: "
                             "format not recognised; FFmpeg: "),
    ("adir", lambda p: p.mkdir(), "is a directory"),
    ("header_only.wav", lambda p: p.write_bytes(b"RIFF\x24\x00\x00\x00WAVEfmt "),
     "not a sound file that libsndfile or FFmpeg can read (libsndfile: cannot decode: "),
]


@pytest.mark.parametrize("name, make, reason", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_file_raises_naming_it(name, make, reason, tmp_path):
    path = tmp_path / name
    if make:
        make(path)
    with pytest.raises(kd.AudioFileError) as caught:
        kd.analyze_file(path)  # at the call, before any iteration
    assert isinstance(caught.value, OSError)
    assert str(caught.value).startswith(f"{path}: {reason}")
    assert caught.value.filename == str(path)


@pytest.mark.parametrize("name", [b"nul\0byte.wav", "lone\ud800surrogate.wav"],
                         ids=["NUL byte", "lone surrogate"])
def test_a_name_no_file_can_have_is_a_file_error(name):
    with pytest.raises(kd.AudioFileError, match="cannot open: "):
        kd.analyze_file(name)


def test_bytes_paths_name_records_as_python_names_files(samples, tmp_path):
    """Bytes are decoded as Python decodes file names, so that a name that
    is not UTF-8 is one too."""
    raw = os.fsencode(tmp_path) + b"/bad\xffname.wav"
    shutil.copy(speech(samples), raw)
    got = list(kd.analyze_file(raw, block=0.5))
    assert got == list(kd.analyze_file(os.fsdecode(raw), block=0.5))
    assert {r["file"] for r in got} == {os.fsdecode(raw)}


def test_missing_channel_is_a_file_error(mixed):
    with pytest.raises(kd.AudioFileError, match=r"three.wav: has 3 channels, no channel 4$"):
        kd.analyze_file(mixed, channel=4)


@pytest.mark.parametrize("params, error, message", [
    ({"nperseg": "x"}, TypeError, "an integer is required"),
    ({"window": ["hann"]}, TypeError, "Argument 'window' has incorrect type"),
    ({"noverlap": 300}, ValueError, "noverlap must be less than nperseg"),
    ({"nfft": 2**40}, OverflowError, ""),
    ({"frame_rate": 1}, TypeError, "got an unexpected keyword argument 'frame_rate'"),
])
def test_parameter_errors_are_libkorvanes(params, error, message, lk, samples):
    x = noise(1.0, 16000, 1)[:, 0]
    with pytest.raises(error) as expected:
        lk.detect_signal(x, 16000, **params)
    with pytest.raises(error) as caught:
        list(kd.analyze_file(samples[-1], **params))
    assert str(caught.value) == str(expected.value)
    assert message in str(caught.value)


@pytest.mark.parametrize("call, error, message", [
    (lambda: kd.analyze_array(np.zeros(10), 16000, block=0), ValueError, "block must be a positive"),
    (lambda: kd.analyze_array(np.zeros(10), 16000, block=float("nan")), ValueError, "block must"),
    (lambda: kd.analyze_array(np.zeros(10), 16000, hop=-1), ValueError, "hop must be a positive"),
    (lambda: kd.analyze_array(np.zeros(10), 16000, block=None, hop=1), ValueError, "hop needs"),
    (lambda: kd.analyze_array(np.zeros(10), 16000, block="1"), TypeError, "block must be a number"),
    (lambda: kd.analyze_array(np.zeros(10), 16000.5), ValueError, "samplerate must be"),
    (lambda: kd.analyze_array(np.zeros(10), 0), ValueError, "samplerate must be"),
    (lambda: kd.analyze_array(np.zeros(10, "int64"), 8000), TypeError, "dtype int64"),
    (lambda: kd.analyze_array(np.zeros((2, 2, 2)), 8000), ValueError, "1-D or 2-D"),
    (lambda: kd.analyze_array(np.zeros((10, 2)), 8000, channel=3), ValueError,
     "samples have 2 channels, no channel 3"),
    (lambda: kd.analyze_array(np.zeros(10), 8000, channel=0), ValueError, "1-based"),
    (lambda: kd.analyze_array(np.zeros(10), 8000, channel=1, per_channel=True), ValueError,
     "exclude each other"),
    (lambda: kd.analyze_array(np.zeros(10), 8000, block=1e12), ValueError, "block too long"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def padded_speech(tmp_path):
    """espeak-ng's voice with exact zeros before and after, so that blocks
    of speech hold some (sox): -inf dB and inf - inf there."""
    spoken, padded = tmp_path / "spoken.wav", tmp_path / "padded.wav"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run(["espeak-ng", "-w", str(spoken), "Good morning, this is the news."],
                   check=True, capture_output=True, env=env, timeout=120)
    subprocess.run(["sox", str(spoken), str(padded), "pad", "0.5", "1.5"], check=True,
                   capture_output=True, env=env, timeout=120)
    return padded


def test_exact_zeros_give_no_numpy_warnings(tmp_path, lk):
    """NumPy warns inside the analysis of exact zeros; the package keeps
    that to its own calls (values unchanged), while the library warns as
    NumPy does and the caller's own warnings stay where they are."""
    path = padded_speech(tmp_path)
    mine = []
    records = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # over this module's filters
        for record in kd.analyze_file(path):
            records.append(record)
            with warnings.catch_warnings(record=True) as met:
                warnings.simplefilter("always")
                np.log10(np.zeros(1))  # the caller's, between two blocks
            mine.append([str(w.message) for w in met])
    assert mine == [["divide by zero encountered in log10"]] * len(records)
    tool, status, stderr = tool_records(TOOL, [path])
    assert status == 0, stderr
    assert_same_records(tool, records)
    with warnings.catch_warnings(record=True) as met:
        warnings.simplefilter("always")
        lk.detect_signal(np.zeros(16000), 16000, silence_threshold=-1.0)
    assert "divide by zero encountered in log10" in [str(w.message) for w in met]


# ---------------------------------------------------------------------------
# Stretches and events, by their definition
# ---------------------------------------------------------------------------
RATE = 10  # frames per second: block times are tenths


def blocks(kinds, block=1.0, hop=None, file="f", channel=None):
    """Records of blocks of the kinds S(ilent), N(oise), .(signal), X(failed)."""
    hop = block if hop is None else hop
    out = []
    for i, k in enumerate(kinds):
        start = round(i * hop * RATE)
        r = {"file": file}
        if channel is not None:
            r["channel"] = channel
        r.update(block=i, start=start / RATE, end=(start + round(block * RATE)) / RATE,
                 samplerate=RATE, channels=1, partial=False)
        if k == "X":
            r.update(result=None, error="ValueError: no")
        else:
            r["result"] = {"silence_state": {"silence": k == "S"}, "noise": k == "N"}
        out.append(r)
    return out


# The table korvane-detect's own suite runs too (tests/tools/stretches_test.cpp):
# blocks of `length` frames every `hop` frames at 10 frames a second, one per
# letter: S silent, N noise, . signal, F failed, _ left out of the records.
STRETCH_CASES = json.loads((ROOT / "tests" / "cases" / "stretches.json").read_text())


def table_records(case):
    out = []
    for i, k in enumerate(case["kinds"]):
        if k == "_":
            continue
        start = i * case["hop"]
        r = {"file": "f", "block": i, "start": start / RATE, "end": (start + case["length"]) / RATE,
             "samplerate": RATE, "channels": 1, "partial": False}
        if k == "F":
            r.update(result=None, error="ValueError: no")
        else:
            r["result"] = {"silence_state": {"silence": k == "S"}, "noise": k == "N"}
        out.append(r)
    return out


def table_options(case):
    return {"min_duration": case["min_duration"], "min_return": case["min_return"]}


@pytest.mark.parametrize("case", STRETCH_CASES, ids=[c["name"] for c in STRETCH_CASES])
def test_events(case):
    want = []
    for name, time, at, duration, cut_off in case["events"]:
        e = {"file": "f", "event": name, "time": time / RATE, "detected_at": at / RATE}
        if name.endswith("_end"):
            e["duration"] = duration / RATE
            if cut_off:
                e["cut_off"] = True
        want.append(e)
    assert list(kd.events(table_records(case), **table_options(case))) == want


@pytest.mark.parametrize("case", STRETCH_CASES, ids=[c["name"] for c in STRETCH_CASES])
def test_stretches_are_the_reported_ones(case):
    want = sorted(({"file": "f", "kind": kind, "start": s / RATE, "end": e / RATE}
                   for kind in ("silent", "noise") for s, e in case[kind]),
                  key=lambda s: (s["start"], s["kind"] != "silent"))
    assert kd.stretches(table_records(case), **table_options(case)) == want


def test_stretches_per_input():
    # Channels of one file interleave; a second file begins a new input.
    records = [r for pair in zip(blocks("SS.", channel=1), blocks(".SS", channel=2))
               for r in pair] + blocks("NN", file="g")
    assert kd.stretches(records) == [
        {"file": "f", "channel": 1, "kind": "silent", "start": 0.0, "end": 2.0},
        {"file": "f", "channel": 2, "kind": "silent", "start": 1.0, "end": 3.0},
        {"file": "g", "kind": "noise", "start": 0.0, "end": 2.0},
    ]
    ends = [e for e in kd.events(records) if e["event"].endswith("_end")]
    # The first file's open stretch is cut off before the second file's events.
    assert [(e["file"], e.get("cut_off", False)) for e in ends] == [
        ("f", False), ("f", True), ("g", True)]


@pytest.mark.parametrize("value", [-1.0, float("nan"), "1", None])
def test_stretch_options_are_checked(value):
    with pytest.raises(ValueError, match="min_return must be a number of seconds"):
        kd.stretches(blocks("S"), min_return=value)


@pytest.mark.parametrize("args, options", OPTIONS[:3] + [(["--block", "0.25"], {"block": 0.25})])
def test_stretches_are_the_tools_summary(args, options, samples):
    tool, status, _ = tool_records(TOOL, samples, ["--summary", *args])
    assert status == 0
    for summary, path in zip(tool, samples):
        found = kd.stretches(kd.analyze_file(path, **options))
        for kind in ("silent", "noise"):
            assert [[s["start"], s["end"]] for s in found if s["kind"] == kind] == \
                summary[f"{kind}_intervals"], (path.name, kind)


# ---------------------------------------------------------------------------
# The picture
# ---------------------------------------------------------------------------
def speech(samples):
    return next(p for p in samples if p.name == "speech.wav")


def test_plot_shows_the_silent_stretch(samples, tmp_path):
    out = tmp_path / "speech.png"
    fig = kd.plot(speech(samples), out)
    assert png_size(out) == (1200, 720)
    # The sample is silent from 2 s to 4 s, speech elsewhere.
    colours = band_colours(fig, out, [0.5, 1.9, 2.1, 3.0, 3.9, 4.1, 5.5])
    c = kd.VERDICT_COLOURS
    assert colours == [c["signal"], c["signal"], c["silent"], c["silent"], c["silent"],
                       c["signal"], c["signal"]]


def test_plot_of_records_reads_their_file(samples, tmp_path):
    records = list(kd.analyze_file(speech(samples), block=0.5))
    out = tmp_path / "speech.svg"
    fig = kd.plot(records, out)
    text = out.read_text()
    assert text.lstrip().startswith("<?xml") and "<svg" in text
    mesh = fig.axes[0].collections[0]
    # Every segment of the 12 half-second blocks: (8000 - 32) // 224 each.
    assert mesh.get_array().shape[1] == 12 * 35


@pytest.mark.parametrize("name, audio, note", [
    ("elsewhere/speech.wav", "the sample", None),  # a name relative to another directory
    ("-", None, "standard input"),                  # korvane-detect's standard input
])
def test_plot_of_records_reads_audio_from(name, audio, note, samples, tmp_path):
    records = [{**r, "file": name} for r in kd.analyze_file(speech(samples))]
    out = tmp_path / "x.png"
    fig = kd.plot(records, out, audio=speech(samples) if audio else None)
    if note is None:
        assert fig.axes[0].collections and not fig.axes[0].texts
    else:
        assert note in fig.axes[0].texts[0].get_text()
    assert band_colours(fig, out, [3.0]) == [kd.VERDICT_COLOURS["silent"]]


def test_plot_of_array_records_has_no_spectrogram(tmp_path):
    records = list(kd.analyze_array(noise(3.0, 8000, 2), 8000))
    out = tmp_path / "x.png"
    fig = kd.plot(records, out)
    assert png_size(out) == (1200, 720)
    assert "audio not available" in fig.axes[0].texts[0].get_text()
    assert band_colours(fig, out, [1.5]) == [kd.VERDICT_COLOURS["noise"]]


def _panel(fig, label):
    """The per-block values drawn in the panel labelled ``label``: (start,
    end, value) of each line, or (middle, value) of each dot."""
    ax = next(a for a in fig.axes if a.get_ylabel() == label)
    if ax.collections:
        return [(a[0], b[0], a[1]) for a, b in ax.collections[0].get_segments()]
    dots = next(line for line in ax.lines if line.get_marker() == ".")
    return list(zip(dots.get_xdata(), dots.get_ydata()))


@pytest.mark.parametrize("count", [12, 401], ids=["lines", "dots"])
def test_plot_panels_draw_each_blocks_values(count, tmp_path):
    """Share above the dB level from above_db_val_percentage, the
    coefficient of variation from cv, block by block; a block with no cell
    above the cv level (cv_percentage 0, cv 0.0) is marked apart, not drawn
    as a cv of 0."""
    template = next(iter(kd.analyze_array(noise(1.0, 8000, 3), 8000)))
    records = []
    for i in range(count):
        r = json.loads(json.dumps(template))
        r.update(block=i, start=i * 0.5, end=i * 0.5 + 0.5)
        res = r["result"]
        res["above_db_threshold_stats"]["above_db_val_percentage"] = 10.0 + i % 80
        res["above_db_threshold_stats"]["above_db_val_count"] = 9000 + i
        res["spatial_coefficient_of_variation"]["cv"] = 0.01 * (i % 150)
        res["spatial_coefficient_of_variation"]["cv_percentage"] = 99.0 - i % 50
        if i % 7 == 3:
            res["spatial_coefficient_of_variation"].update(cv=0.0, cv_percentage=0.0)
        records.append(r)
    fig = kd.plot(records, tmp_path / "x.png")
    above = [10.0 + i % 80 for i in range(count)]
    marked = [i for i in range(count) if i % 7 != 3]
    cv = [0.01 * (i % 150) for i in marked]
    starts = [i * 0.5 for i in range(count)]
    if count <= 400:
        assert _panel(fig, "above\n-70 dB (%)") == list(zip(starts, [s + 0.5 for s in starts],
                                                              above))
        assert _panel(fig, "cv above\n-70 dB") == list(
            zip([starts[i] for i in marked], [starts[i] + 0.5 for i in marked], cv))
    else:
        middles = [s + 0.25 for s in starts]
        assert _panel(fig, "above\n-70 dB (%)") == list(zip(middles, above))
        assert _panel(fig, "cv above\n-70 dB") == list(zip([middles[i] for i in marked], cv))
    ax_cv = next(a for a in fig.axes if a.get_ylabel() == "cv above\n-70 dB")
    crosses = next(line for line in ax_cv.lines if line.get_marker() == "x")
    assert list(crosses.get_xdata()) == [starts[i] + 0.25 for i in range(count) if i % 7 == 3]
    assert set(crosses.get_ydata()) == {0.0}


@pytest.mark.parametrize("source, out, message", [
    ("records", "x.jpg", "a .png or .svg file"),
    ([], "x.png", "no records"),
    ("two inputs", "x.png", "plot draws one input"),
])
def test_plot_errors(source, out, message, tmp_path, mixed):
    if source == "records":
        source = list(kd.analyze_file(mixed))
    elif source == "two inputs":
        source = list(kd.analyze_file(mixed, per_channel=True))
    with pytest.raises(ValueError, match=message):
        kd.plot(source, tmp_path / out)


def test_plot_without_matplotlib_imports_the_package(python_subprocess):
    proc = python_subprocess(f"""
        import sys
        sys.path.insert(0, {str(ROOT)!r})
        sys.modules["matplotlib"] = None  # not installed
        import korvane_detect
        korvane_detect.plot  # its module, without drawing
        print("matplotlib" in sys.modules and sys.modules["matplotlib"] is not None)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"


def test_version_is_the_files():
    assert kd.__version__ == (ROOT / "VERSION").read_text().strip()


@pytest.mark.no_asan
def test_package_type_checks(tmp_path):
    # libkorvane's stubs as mypy finds them on MYPYPATH (installed, they are
    # the stub package libkorvane-stubs).
    (tmp_path / "libkorvane").mkdir()
    shutil.copy(ROOT / "stubs" / "libkorvane-stubs" / "__init__.pyi", tmp_path / "libkorvane")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"),
         "--cache-dir", str(tmp_path / "cache"), "-p", "korvane_detect"],
        capture_output=True, text=True, cwd=ROOT, timeout=600,
        env={**os.environ, "MYPYPATH": str(tmp_path)})
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_every_exported_name_resolves():
    """The package imports its modules on first use: each name of __all__
    must lead to one."""
    for name in kd.__all__:
        assert getattr(kd, name) is not None, name
    assert set(kd.__all__) <= set(dir(kd))
