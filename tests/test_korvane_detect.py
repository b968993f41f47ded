"""End-to-end checks of the command-line tool as installed in the bundle."""

import json
import math
import os
import signal
import struct
import subprocess
import threading
import time
import wave

import numpy as np
import pytest

from conftest import LIB_DIR
from helpers import alive, run_on_terminal
from pcm_wav import write_wav

TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"
FIELDS = ["file", "block", "start", "end", "samplerate", "channels", "partial", "result"]

pytestmark = [
    # Short blocks: SciPy shortens the segment, NumPy divides by zero counts.
    pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning"),
]


@pytest.fixture(scope="module", autouse=True)
def built_tool():
    """A tool that was not built fails the run instead of skipping it."""
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build it with make build", pytrace=False)


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------
def read_wav(path):
    """The samples as the tool reads them: libsndfile's doubles (int/32768)."""
    with wave.open(str(path), "rb") as w:
        frames = np.frombuffer(w.readframes(w.getnframes()), "<i2")
        return frames.reshape(-1, w.getnchannels()) / 32768.0, w.getframerate()


def mono(frames):
    if frames.shape[1] == 1:
        return frames[:, 0].copy()
    total = frames[:, 0].copy()
    for c in range(1, frames.shape[1]):
        total += frames[:, c]
    return total / frames.shape[1]


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}


def empty_env():
    """Nothing but what a sanitizer build needs to run at all, or a coverage
    build to write its counters where its test's go (and no warm server)."""
    return {k: v for k, v in os.environ.items()
            if k.startswith(("ASAN_", "UBSAN_", "LSAN_", "GCOV_"))
            or k in ("LD_PRELOAD", "KORVANE_DETECT_SERVER", "KORVANE_DETECT_SERVER_IDLE",
                     "XDG_RUNTIME_DIR")}


def run(*args, cwd=None, input=None, env=None):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, cwd=cwd, input=input,
                          env=clean_env() if env is None else env, timeout=300)


def records(proc):
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def same_record(actual, expected):
    """JSON from the tool against the library's dict: non-finite floats are null."""
    if isinstance(expected, dict):
        assert isinstance(actual, dict) and actual.keys() == expected.keys()
        for key in expected:
            same_record(actual[key], expected[key])
    elif isinstance(expected, list):
        assert isinstance(actual, list) and len(actual) == len(expected)
        for a, e in zip(actual, expected):
            same_record(a, e)
    elif isinstance(expected, float) and not math.isfinite(expected):
        assert actual is None
    elif isinstance(expected, bool) or expected is None:
        assert actual is expected
    elif isinstance(expected, int):
        assert actual == expected and not isinstance(actual, bool)
    else:
        assert actual == pytest.approx(expected, rel=1e-12, abs=1e-300)


def kind(result):
    if result["silence_state"]["silence"]:
        return "silent"
    return "noise" if result["noise"] else "signal"


# ---------------------------------------------------------------------------
# Files of known content
# ---------------------------------------------------------------------------
def tone(seconds, rate, freq=440.0, amp=0.5):
    t = np.arange(int(round(seconds * rate))) / rate
    return amp * np.sin(2 * np.pi * freq * t)


def noise(seconds, rate, seed, sigma=0.2):
    return np.random.default_rng(seed).normal(0.0, sigma, int(round(seconds * rate)))


def dither(seconds, rate, seed):
    # +-1 LSB: far below the silence threshold.
    return np.random.default_rng(seed).integers(-1, 2, int(round(seconds * rate))) / 32767.0


# name: (samples, rate, expected kind of every block)
CORPUS = {
    "silence.wav": (lambda: dither(3.0, 16000, 1), 16000, ["silent"] * 3),
    "noise.wav": (lambda: noise(3.5, 16000, 2), 16000, ["noise"] * 4),
    "tone.wav": (lambda: tone(3.0, 16000), 16000, ["signal"] * 3),
    "middle_silent.wav": (
        lambda: np.concatenate([noise(2.0, 16000, 3), np.zeros(32000), tone(1.5, 16000)]),
        16000, ["noise", "noise", "silent", "silent", "signal", "signal"]),
    "stereo_44k.wav": (
        lambda: np.stack([tone(2.5, 44100), tone(2.5, 44100, 660.0, 0.3)], axis=1),
        44100, ["signal"] * 3),
    "tone_8k.wav": (lambda: tone(2.1, 8000, 300.0) + noise(2.1, 8000, 4, 0.01), 8000,
                    ["signal"] * 3),
    "noise_48k.wav": (lambda: noise(2.0, 48000, 5, 0.25), 48000, ["noise"] * 2),
}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    return {name: write_wav(root / name, make(), rate) for name, (make, rate, _) in CORPUS.items()}


@pytest.fixture(scope="module")
def corpus_run(corpus):
    """One run of the tool over the whole corpus."""
    proc = run("--format", "jsonl", *corpus.values())
    assert proc.returncode == 0, proc.stderr.decode()
    by_file = {}
    for rec in records(proc):
        by_file.setdefault(os.path.basename(rec["file"]), []).append(rec)
    return proc, by_file


# ---------------------------------------------------------------------------
# JSON Lines and results
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", CORPUS)
def test_blocks_are_the_library_results(name, corpus, corpus_run, lk):
    _, by_file = corpus_run
    frames, rate = read_wav(corpus[name])
    x = mono(frames)
    recs = by_file[name]
    assert [r["block"] for r in recs] == list(range(len(recs)))
    for r in recs:
        assert list(r) == FIELDS
        assert r["file"] == str(corpus[name])
        assert (r["samplerate"], r["channels"]) == (rate, frames.shape[1])
        start, end = r["start"], min(r["start"] + 1.0, len(x) / rate)
        assert r["start"] == pytest.approx(r["block"] * 1.0)
        assert r["end"] == pytest.approx(end)
        assert r["partial"] == (r is recs[-1] and len(x) % rate != 0)
        block = x[int(round(start * rate)):int(round(end * rate))]
        same_record(r["result"], lk.detect_signal(block, rate))
    assert recs[-1]["end"] == pytest.approx(len(x) / rate)


@pytest.mark.parametrize("name", CORPUS)
def test_verdicts_by_content(name, corpus_run):
    _, by_file = corpus_run
    assert [kind(r["result"]) for r in by_file[name]] == CORPUS[name][2]


@pytest.mark.cold
def test_library_console_lines_stay_out_of_the_output(corpus_run, corpus):
    proc, _ = corpus_run
    assert "korvane" not in proc.stderr.decode()  # dropped without --verbose
    verbose = run("--verbose", corpus["tone.wav"])
    assert verbose.returncode == 0
    assert all(line.startswith("{") for line in verbose.stdout.decode().splitlines())
    err = verbose.stderr.decode()
    assert "korvane 初始化完成" in err and "korvane 已释放" in err


# ---------------------------------------------------------------------------
# Blocks
# ---------------------------------------------------------------------------
@pytest.fixture(scope="module")
def short_file(tmp_path_factory):
    """2.5 s of 8 kHz tone."""
    return write_wav(tmp_path_factory.mktemp("short") / "short.wav", tone(2.5, 8000), 8000)


@pytest.mark.parametrize("options, blocks", [
    ([], [(0, 1, False), (1, 2, False), (2, 2.5, True)]),
    # Overlap: ends with the first block that reaches the end.
    (["--block", "1", "--hop", "0.5"], [(0, 1, False), (0.5, 1.5, False), (1, 2, False),
                                        (1.5, 2.5, False)]),
    # Gaps between blocks.
    (["--block", "1", "--hop", "1.5"], [(0, 1, False), (1.5, 2.5, False)]),
    (["--block", "1", "--hop", "2"], [(0, 1, False), (2, 2.5, True)]),
    # The gap after the last block runs past the end of the file.
    (["--block", "0.25", "--hop", "2"], [(0, 0.25, False), (2, 2.25, False)]),
    (["--block", "3"], [(0, 2.5, True)]),
    (["--whole"], [(0, 2.5, False)]),
])
def test_block_layout(options, blocks, short_file, lk):
    proc = run(*options, short_file)
    assert proc.returncode == 0, proc.stderr.decode()
    recs = records(proc)
    assert [(r["start"], r["end"], r["partial"]) for r in recs] == [
        (pytest.approx(s), pytest.approx(e), p) for s, e, p in blocks]
    x = mono(read_wav(short_file)[0])
    last = recs[-1]
    same_record(last["result"], lk.detect_signal(x[int(last["start"] * 8000):int(last["end"] * 8000)], 8000))


def test_analysis_options_reach_the_library(corpus, lk):
    options = ["--silence-threshold", "0.01", "--db-threshold", "-50", "--cv-threshold", "-60",
               "--window", "gaussian,40", "--nperseg", "128", "--noverlap", "16", "--nfft", "256"]
    proc = run(*options, "--block", "2", corpus["noise.wav"])
    assert proc.returncode == 0, proc.stderr.decode()
    x = mono(read_wav(corpus["noise.wav"])[0])
    first = records(proc)[0]
    same_record(first["result"], lk.detect_signal(x[:32000], 16000, 0.01, -50.0, -60.0,
                                                  ("gaussian", 40.0), 128, 16, 256))


@pytest.mark.parametrize("channel", [1, 2])
def test_one_channel(channel, corpus, lk):
    proc = run("--channel", channel, "--block", "2", corpus["stereo_44k.wav"])
    assert proc.returncode == 0, proc.stderr.decode()
    frames, rate = read_wav(corpus["stereo_44k.wav"])
    first = records(proc)[0]
    same_record(first["result"], lk.detect_signal(frames[:2 * rate, channel - 1].copy(), rate))


def test_block_the_analysis_rejects_is_reported(tmp_path):
    # 16 samples after the last full second: too short for the default
    # segment overlap, so the library raises for that block.
    path = write_wav(tmp_path / "tail.wav", noise(1.001, 16000, 6), 16000)
    proc = run(path)
    assert proc.returncode == 1
    recs = records(proc)
    assert [r["partial"] for r in recs] == [False, True]
    assert recs[1]["result"] is None and "noverlap" in recs[1]["error"]
    err = proc.stderr.decode().splitlines()
    assert len(err) == 1 and str(path) in err[0] and "block 1" in err[0]


# Blocks are analysed by a direct call of libkorvane.detect_signal that
# writes the record's JSON itself; --debug sends every block through the C++
# interface instead (for its traces). Their lines must be the same, byte for
# byte, on every path a block takes.
@pytest.mark.parametrize("options", [
    [],
    ["--window", "gaussian,40", "--nperseg", "128", "--noverlap", "16", "--nfft", "256"],
    ["--silence-threshold", "0.6", "--db-threshold", "-20", "--cv-threshold", "-10"],
    ["--block", "0.37", "--hop", "0.2"],
    ["--per-channel", "--events"],
    ["--channel", "1", "--summary"],
    ["--jobs", "2"],
    ["--window", "nosuch,1"],  # every sounding block fails
], ids=["defaults", "window", "thresholds", "overlap", "per_channel", "channel", "jobs",
        "failing"])
def test_direct_call_and_interface_write_the_same_lines(options, corpus):
    files = [corpus[n] for n in ("middle_silent.wav", "stereo_44k.wav", "tone_8k.wav")]
    direct = run("--format", "jsonl", *options, *files)
    interface = run("--format", "jsonl", "--debug", *options, *files)
    assert direct.returncode == interface.returncode
    assert direct.stdout == interface.stdout
    assert direct.stdout.count(b"\n") >= 3


def test_direct_call_and_interface_read_standard_input_alike(corpus):
    data = corpus["middle_silent.wav"].read_bytes()
    direct = run("--format", "jsonl", "--events", "-", input=data)
    interface = run("--format", "jsonl", "--events", "--debug", "-", input=data)
    assert direct.returncode == interface.returncode == 0
    assert direct.stdout == interface.stdout


# Loaded into the tool's interpreter through PYTHONPATH: wraps
# libkorvane.detect_signal once the module is imported.
SITECUSTOMIZE = r'''
import importlib.util, os, sys, zlib

def wrap(module):
    real = module.detect_signal
    mode = os.environ["KORVANE_TEST_WRAP"]
    kept = []

    class Record(dict):
        pass

    def detect_signal(x, *args):
        if mode == "trace":
            # How the samples came: lent by the direct call (read-only, not
            # owned) or copied by the interface.
            lent = not x.flags.owndata and not x.flags.writeable
            with open(os.environ["KORVANE_TEST_TRACE"], "a") as f:
                f.write("lent\n" if lent else "copy\n")
            return real(x, *args)
        if mode == "mutate":
            # An analysis that writes into its input, then returns a record
            # only the interface converts: a block analysed twice must see
            # the same samples both times.
            x *= 2
            return Record(real(x, *args))
        if mode == "keep":
            # Every array the tool passed stays referenced here: its
            # samples must not change under it afterwards.
            for array, copy in kept:
                if not (array == copy).all():
                    raise RuntimeError("a kept array changed")
            kept.append((x, x.copy()))
            return real(x, *args)
        record = real(x, *args)
        # Records the direct text does not take, chosen by the samples so
        # that a block run again gets the same one.
        kind = zlib.crc32(x.tobytes()) % 5
        if kind == 1:
            record["extra"] = "text"
        elif kind == 2:
            record["extra"] = 2 ** 64
        elif kind == 3:
            record = Record(record)
        elif kind == 4:
            record = None
        return record

    module.detect_signal = detect_signal

class Loader:
    def __init__(self, real):
        self.real = real
    def create_module(self, found):
        return self.real.create_module(found)
    def exec_module(self, module):
        self.real.exec_module(module)
        wrap(module)

class Finder:
    def find_spec(self, name, path, target=None):
        if name != "libkorvane":
            return None
        sys.meta_path.remove(self)
        found = importlib.util.find_spec(name)
        found.loader = Loader(found.loader)
        return found

sys.meta_path.insert(0, Finder())
'''


@pytest.mark.parametrize("mode", ["keep", "odd", "mutate"])
def test_direct_call_with_a_wrapped_analysis(mode, corpus, tmp_path):
    (tmp_path / "sitecustomize.py").write_text(SITECUSTOMIZE)
    env = dict(clean_env(), PYTHONPATH=str(tmp_path), KORVANE_TEST_WRAP=mode)
    files = [corpus[n] for n in ("middle_silent.wav", "noise.wav", "tone_8k.wav")]
    direct = run("--format", "jsonl", *files, env=env)
    interface = run("--format", "jsonl", "--debug", *files, env=env)
    assert direct.stdout == interface.stdout
    recs = records(direct)
    assert len(recs) == 13
    if mode != "odd":
        assert direct.returncode == 0, direct.stderr.decode()
    else:
        # Every kind of record came up, each as the interface reports it.
        assert direct.returncode == 1
        assert {"text"} <= {r["result"].get("extra") for r in recs if r["result"]}
        errors = [r["error"] for r in recs if "error" in r]
        assert any(e == "the analysis returned no Result record" for e in errors)
        assert any(e.startswith("Unable to cast Python instance") for e in errors)


@pytest.mark.parametrize("options, calls", [
    ([], ["lent"] * 4),
    (["--debug"], ["copy"] * 4),
    # Sounding blocks that fail are analysed again by the interface.
    (["--window", "nosuch,1"], ["lent", "copy"] * 4),
], ids=["direct", "debug", "failing"])
def test_which_path_blocks_take(options, calls, corpus, tmp_path):
    (tmp_path / "sitecustomize.py").write_text(SITECUSTOMIZE)
    trace = tmp_path / "calls"
    env = dict(clean_env(), PYTHONPATH=str(tmp_path), KORVANE_TEST_WRAP="trace",
               KORVANE_TEST_TRACE=str(trace))
    run("--format", "jsonl", *options, corpus["noise.wav"], env=env)
    assert trace.read_text().split() == calls


def test_failing_block_prints_the_library_lines_once(corpus):
    # A block the direct call cannot take goes through the interface, which
    # prints its two lines; nothing is printed twice or left out.
    proc = run("--verbose", "--window", "nosuch,1", corpus["tone.wav"])
    assert proc.returncode == 1
    err = proc.stderr.decode().splitlines()
    inner = [line for line in err if line.startswith("korvane 检测错误: ")]
    outer = [line for line in err if line.startswith("korvane 信号检测错误: ")]
    assert len(inner) == len(outer) == 3  # one pair per block
    assert [line.split(": ", 1)[1] for line in inner] == [line.split(": ", 1)[1] for line in outer]


# ---------------------------------------------------------------------------
# Summaries
# ---------------------------------------------------------------------------
def test_summary_merges_stretches(tmp_path):
    rate = 16000
    x = np.concatenate([dither(2.0, rate, 7), noise(2.0, rate, 8), np.zeros(rate),
                        tone(1.5, rate), np.zeros(rate // 2)])
    path = write_wav(tmp_path / "mixed.wav", x, rate)
    proc = run("--summary", "--format", "jsonl", path)
    assert proc.returncode == 0, proc.stderr.decode()
    (summary,) = records(proc)
    assert summary["file"] == str(path)
    assert (summary["blocks"], summary["silent"], summary["noise"], summary["signal"],
            summary["failed"]) == (7, 3, 2, 2, 0)
    assert summary["silent_intervals"] == [[0.0, 2.0], [4.0, 5.0]]
    assert summary["noise_intervals"] == [[2.0, 4.0]]
    assert summary["duration"] == 7.0
    keys = json.loads(proc.stdout, object_pairs_hook=lambda pairs: [k for k, _ in pairs])
    assert keys == ["file", "samplerate", "channels", "duration", "blocks", "silent", "noise",
                    "signal", "failed", "silent_intervals", "noise_intervals", "problems"]

    table = run("--summary", "--format", "table", path).stdout.decode()
    assert "7 blocks: 3 silent, 2 noise, 2 signal" in table
    assert "silent: 0.000-2.000, 4.000-5.000" in table
    assert "noise:  2.000-4.000" in table
    assert "peak dBFS" not in table  # no block lines


# ---------------------------------------------------------------------------
# File names of any bytes
# ---------------------------------------------------------------------------
NAME_BYTES = {
    "lone byte": b"bad\xffname.wav",
    "latin-1": b"caf\xe9.wav",
    "cut sequence": b"cut\xe2\x82.wav",
    "cut at the end": b"end.wav\xf0\x9f\x98",
    "overlong": b"over\xc0\xaflong.wav",
    "surrogate": b"sur\xed\xa0\x80.wav",
    "above U+10FFFF": b"big\xf4\x90\x80\x80.wav",
    "continuation first": b"\x80\xbfstart.wav",
}


@pytest.mark.parametrize("raw", [
    pytest.param(raw, id=name) for name, raw in NAME_BYTES.items()])
def test_names_that_are_not_utf8_are_kept_exactly(raw, tmp_path):
    """"file" is UTF-8 text (U+FFFD for each bad sequence, as Python decodes
    with "replace"); "file_bytes" right after it holds the name's bytes in
    base64, in block records, events and summaries alike; the Python
    package writes the same text."""
    import base64

    from korvane_detect._names import named

    rate = 8000
    path = os.fsencode(tmp_path) + b"/" + raw
    write_wav(os.fsdecode(path), np.concatenate([np.zeros(rate), noise(1.0, rate, 3)]), rate)
    expected = [("file", path.decode("utf-8", "replace")),
                ("file_bytes", base64.b64encode(path).decode())]
    lines = []
    for args in (["--format", "jsonl", "--events"], ["--format", "jsonl", "--summary"]):
        proc = run(*args, os.fsdecode(path))
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        lines += proc.stdout.decode("utf-8").splitlines()  # valid UTF-8 throughout
    kinds = set()
    for line in lines:
        pairs = json.loads(line, object_pairs_hook=list)
        assert pairs[:2] == expected
        kinds.add("event" if pairs[2][0] == "event" else "block" if pairs[2][0] == "block"
                  else "summary")
        # The package's text of the same name.
        assert list(named({"file": os.fsdecode(path)}).items()) == expected
    assert kinds == {"block", "event", "summary"}


def test_utf8_names_are_written_as_they_are(tmp_path):
    rate = 8000
    path = tmp_path / "Grüße 音.wav"
    write_wav(path, noise(1.0, rate, 3), rate)
    proc = run("--format", "jsonl", path)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.startswith(b'{"file":' + json.dumps(str(path), ensure_ascii=False)
                                  .encode() + b',"block":0,')


def test_table_lines(corpus):
    proc = run("--format", "table", corpus["middle_silent.wav"])
    assert proc.returncode == 0
    lines = proc.stdout.decode().splitlines()
    assert lines[0].startswith(f"{corpus['middle_silent.wav']}: 16000 Hz, 1 channel, 5.500 s")
    assert lines[1] == ("  silent: peak below -50.5 dBFS; noise: above % >= 30 (cells above -70 dB), "
                        "cv <= 1.0 (of cells above -70 dB)")
    rows = [l.split() for l in lines[3:9]]
    assert [r[:2] for r in rows] == [[f"{i:.3f}", f"{min(i + 1, 5.5):.3f}"] for i in range(6)]
    assert [r[3] for r in rows] == ["no", "no", "yes", "yes", "no", "no"]  # silent
    # A silent block has no spectrogram: no share above the level, no cv.
    assert [r[4:6] for r in rows[2:4]] == [["-", "-"], ["-", "-"]]
    assert all(float(r[4]) >= 0 and float(r[5]) >= 0 for r in rows[:2] + rows[4:])
    assert rows[2][2] == "-inf"  # digital silence
    assert rows[5][-1] == "(partial)"
    assert "6 blocks: 2 silent, 2 noise, 2 signal" in proc.stdout.decode()


def table_value(value, digits):
    """A number as the table prints it; "-" for what the record holds as null."""
    return "-" if value is None else f"{value:.{digits}f}"


def test_table_columns_are_the_records_values(corpus, corpus_run):
    # Each column from its own field of the record, for every block of a
    # corpus where each varies: a column read from another field (a count
    # for the share, say) differs somewhere.
    _, by_file = corpus_run
    proc = run("--format", "table", *corpus.values())
    assert proc.returncode == 0, proc.stderr.decode()
    lines = proc.stdout.decode().splitlines()
    for name in CORPUS:
        recs = by_file[name]
        # The file's heading, the columns' heading, then a line per block.
        (first,) = [i for i, line in enumerate(lines) if line.startswith(f"{corpus[name]}: ")]
        rows = [line.split() for line in lines[first + 3:first + 3 + len(recs)]]
        for row, rec in zip(rows, recs, strict=True):
            result = rec["result"]
            peak = result["silence_state"]["max_signal"]
            # A silent block's record holds null for both analyses.
            above = (result["above_db_threshold_stats"] or {}).get("above_db_val_percentage")
            cv = (result["spatial_coefficient_of_variation"] or {}).get("cv")
            expected = [f"{rec['start']:.3f}", f"{rec['end']:.3f}",
                        "-inf" if peak <= 0 else f"{20 * math.log10(peak):.1f}",
                        "yes" if result["silence_state"]["silence"] else "no",
                        table_value(above, 2), table_value(cv, 3),
                        "yes" if result["noise"] else "no"]
            assert row[:7] == expected, (name, rec["block"])


# ---------------------------------------------------------------------------
# Errors and usage
# ---------------------------------------------------------------------------
def truncated(path):
    data = (path.parent / "whole.wav").read_bytes()
    path.write_bytes(data[:44 + 16000 * 2 + 5000])  # 1.156 s of a 3 s file


BAD_FILES = [
    ("truncated.wav", truncated, "truncated"),
    ("text.wav", lambda p: p.write_text("this is not audio\n" * 20), "not a sound file"),
    ("empty.wav", lambda p: p.write_bytes(b""), "empty file"),
    ("missing.wav", lambda p: None, "No such file or directory"),
    ("header_only.wav", lambda p: p.write_bytes((p.parent / "whole.wav").read_bytes()[:30]),
     "cannot decode"),
]


@pytest.fixture(scope="module")
def bad_run(tmp_path_factory):
    root = tmp_path_factory.mktemp("bad")
    write_wav(root / "whole.wav", tone(3.0, 16000), 16000)
    for name, make, _ in BAD_FILES:
        make(root / name)
    good = write_wav(root / "good.wav", tone(2.0, 16000), 16000)
    names = [root / name for name, _, _ in BAD_FILES]
    return root, run(names[0], names[1], good, *names[2:]), good


@pytest.mark.parametrize("name, _, reason", BAD_FILES)
def test_bad_file_gets_one_line(name, _, reason, bad_run):
    root, proc, _ = bad_run
    assert proc.returncode == 1
    lines = [l for l in proc.stderr.decode().splitlines() if str(root / name) in l]
    assert len(lines) == 1 and reason in lines[0], proc.stderr.decode()
    assert lines[0].startswith("korvane-detect: ")


def test_other_files_are_still_analysed(bad_run):
    root, proc, good = bad_run
    recs = records(proc)
    assert len(proc.stderr.decode().splitlines()) == len(BAD_FILES)
    assert [r["end"] for r in recs if r["file"] == str(good)] == [1.0, 2.0]
    # What a truncated file holds is analysed.
    cut = [r for r in recs if r["file"] == str(root / "truncated.wav")]
    assert [(r["end"], r["partial"]) for r in cut] == [(1.0, False), (pytest.approx(1.15625), True)]


@pytest.mark.parametrize("args", [
    [],
    ["--block", "0", "x.wav"],
    ["--block", "abc", "x.wav"],
    ["--bogus", "x.wav"],
    ["--format", "xml", "x.wav"],
    ["--window", "tukey", "x.wav"],
    ["--window", "tukey,zz", "x.wav"],
    ["--noverlap", "256", "x.wav"],
    ["--nfft", "128", "x.wav"],
    ["--whole", "--hop", "1", "x.wav"],
    ["--channel", "0", "x.wav"],
    ["--jobs", "-1", "x.wav"],
    ["-", "-"],
    ["--reconnect", "--no-reconnect", "x.wav"],
    ["--timeout", "0", "x.wav"],
    ["--stream", "-1", "x.wav"],
    ["--resample", "0", "x.wav"],
    ["--reconnect-max", "0.5", "x.wav"],
])
def test_usage_errors(args):
    proc = run(*args)
    assert proc.returncode == 2
    assert proc.stdout == b""
    assert "Usage: korvane-detect" in proc.stderr.decode()


def test_missing_channel_is_a_file_error(corpus):
    proc = run("--channel", "3", corpus["stereo_44k.wav"])
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert "no channel 3" in proc.stderr.decode()


def test_help_documents_every_option_with_its_default():
    proc = run("--help")
    assert proc.returncode == 0
    text = proc.stdout.decode()
    for option, default in [("--block", "1"), ("--hop", "the block length"), ("--whole", None),
                            ("--channel", "the mean of all channels"),
                            ("--silence-threshold", "0.003"), ("--db-threshold", "-70"),
                            ("--cv-threshold", "-70"), ("--window", "tukey,0.25"),
                            ("--nperseg", "256"), ("--noverlap", "32"), ("--nfft", "256"),
                            ("--debug", None), ("--format", "table when"), ("--summary", None),
                            ("--output", "standard output"), ("--jobs", "1"), ("--quiet", None),
                            ("--verbose", None), ("--version", None),
                            ("--raw-format", "s16le, s24le, s32le, u8, f32le, f64le"),
                            ("--raw-rate", None), ("--raw-channels", None),
                            ("--stall-timeout", "0"), ("--line-buffered", None),
                            ("--stream", "the first audio stream"), ("--resample", "own"),
                            ("--timeout", "10"), ("--reconnect ", "the default"),
                            ("--no-reconnect", None), ("--reconnect-max", "60")]:
        line = next((l for l in text.splitlines() if option in l), None)
        assert line is not None, option
        if default:
            assert default in line, line
    assert "standard error" in text and "Exit status" in text


def test_version():
    proc = run("--version")
    assert proc.returncode == 0 and proc.stdout.decode().startswith("korvane-detect ")


# ---------------------------------------------------------------------------
# Processes, input and output
# ---------------------------------------------------------------------------
def test_jobs_keep_the_output_of_one_job(tmp_path, corpus):
    # Long enough to be split across workers.
    long = write_wav(tmp_path / "long.wav",
                     np.concatenate([noise(20.0, 8000, 9), np.zeros(80000), tone(10.5, 8000)]), 8000)
    files = [long, corpus["tone.wav"], tmp_path / "missing.wav", corpus["middle_silent.wav"]]
    one = run("--jobs", "1", *files)
    four = run("--jobs", "4", *files)
    assert one.returncode == four.returncode == 1
    assert four.stdout == one.stdout
    assert four.stderr == one.stderr
    assert len(records(one)) == 41 + 3 + 6
    table_one = run("--jobs", "1", "--format", "table", *files)
    table_four = run("--jobs", "4", "--format", "table", *files)
    assert table_four.stdout == table_one.stdout and b"peak dBFS" in table_one.stdout
    summary_one = run("--jobs", "1", "--summary", long)
    summary_four = run("--jobs", "4", "--summary", long)
    assert summary_four.stdout == summary_one.stdout
    (s,) = records(summary_four)
    assert s["noise_intervals"] == [[0.0, 20.0]] and s["silent_intervals"] == [[20.0, 30.0]]


# A file of exactly 16 or 32 blocks: (frames - block) a multiple of the hop,
# the block count a multiple of the task size, which is
# max(8, ceil(blocks / (4 * jobs))), i.e. 8 here for any number of workers:
# the last run must end with the last block, not add one beyond it.
EXACT_SPLITS = [
    pytest.param(1.0, 1.0, 16, id="16-blocks"),
    pytest.param(1.0, 0.5, 16, id="16-overlapping"),
    pytest.param(0.5, 0.25, 32, id="32-overlapping"),
]
OUTPUTS = [["--format", "jsonl"], ["--format", "table"], ["--summary", "--format", "jsonl"],
           ["--summary", "--format", "table"]]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2,
                    reason="needs 2 cores: --jobs is capped at the number of cores")
@pytest.mark.parametrize("block, hop, blocks", EXACT_SPLITS)
def test_jobs_split_files_on_run_boundaries(block, hop, blocks, tmp_path):
    rate = 8000
    frames = int((block + (blocks - 1) * hop) * rate)
    third = frames // 3
    # Silence, noise and a tone: every column of the table varies.
    x = np.concatenate([np.zeros(third), noise(third / rate, rate, 12),
                        tone((frames - 2 * third) / rate, rate)])
    path = write_wav(tmp_path / "exact.wav", x, rate)
    opts = ["--block", block, "--hop", hop]
    one = records(run("--jobs", "1", "--format", "jsonl", *opts, path))
    assert len(one) == blocks and not one[-1]["partial"]
    for output in OUTPUTS:
        serial = run("--jobs", "1", *output, *opts, path)
        parallel = run("--jobs", "3", *output, *opts, path)
        assert serial.returncode == parallel.returncode == 0, parallel.stderr.decode()
        assert parallel.stdout == serial.stdout, output
        assert parallel.stderr == serial.stderr == b""


@pytest.mark.parametrize("jobs, unbuffered", [(1, False), (8, False), (8, True)])
def test_debug_trace_of_every_block_reaches_standard_error(jobs, unbuffered, corpus):
    # The workers are forked copies that end without shutting their
    # interpreter down; what Python still buffers must be written first, and
    # in whole lines, as several workers write to the same standard error
    # (with PYTHONUNBUFFERED, print writes a line and its newline apart).
    files = [corpus["tone.wav"], corpus["noise.wav"], corpus["middle_silent.wav"]] * 8
    env = dict(clean_env(), PYTHONUNBUFFERED="1") if unbuffered else None
    proc = run("--jobs", jobs, "--debug", "--format", "jsonl", *files, env=env)
    assert proc.returncode == 0
    blocks = len(records(proc))
    lines = proc.stderr.decode().splitlines()
    assert sum(line.startswith("max signal value: ") for line in lines) == blocks
    # The record, the last line of each trace.
    assert sum(line.startswith("{'silence_state': ") for line in lines) == blocks


def children(pid):
    """Pids of the live processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out")


@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    """Eight 20 s files: with 5 ms hops, seconds of work for two workers."""
    root = tmp_path_factory.mktemp("long")
    return [write_wav(root / f"long{i}.wav", noise(20.0, 8000, 30 + i), 8000) for i in range(8)]


@pytest.mark.cold
def test_lost_workers_are_replaced_while_tasks_wait(long_files):
    proc = subprocess.Popen([str(TOOL), "--jobs", "2", "--block", "0.05", "--hop", "0.005",
                             "--format", "jsonl", "--quiet", *map(str, long_files)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    for pid in wait_for(lambda: len(children(proc.pid)) == 2 and children(proc.pid)):
        os.kill(pid, signal.SIGKILL)
    out, err = proc.communicate(timeout=300)
    err = err.decode()
    assert proc.returncode == 1
    assert "no analysis process left" not in err
    # At most the two tasks the killed workers held failed; the rest ran.
    assert 1 <= err.count("killed by signal 9") <= 2
    analysed = {json.loads(line)["file"] for line in out.decode().splitlines()}
    assert len(analysed) >= len(long_files) - 2


@pytest.mark.cold
def test_workers_end_with_the_tool(tmp_path):
    # Twenty minutes in 5 ms hops: each worker's run of blocks takes seconds.
    long = write_wav(tmp_path / "long.wav", noise(1200.0, 8000, 41), 8000)
    proc = subprocess.Popen([str(TOOL), "--jobs", "2", "--block", "0.05", "--hop", "0.005",
                             "--format", "jsonl", "--quiet", long],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=clean_env())
    workers = wait_for(lambda: len(children(proc.pid)) == 2 and children(proc.pid))
    proc.stdout.readline()
    proc.kill()
    proc.wait()
    deadline = time.monotonic() + 2.0
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [pid for pid in workers if alive(pid)] == [], "workers outlived the tool"


def stream_header(wav_bytes, size):
    """The WAV with its RIFF and data sizes set to `size`, as a writer that
    cannot seek back leaves them."""
    head = bytearray(wav_bytes[:44])
    head[4:8] = struct.pack("<I", size)
    head[40:44] = struct.pack("<I", size)
    return bytes(head) + wav_bytes[44:]


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("unknown_length", [False, True])
def test_standard_input(jobs, unknown_length, corpus):
    path = corpus["middle_silent.wav"]
    data = path.read_bytes()
    if unknown_length:
        data = stream_header(data, 0xFFFFFFFF)
    from_file = records(run(path))
    proc = run("--jobs", jobs, "-", corpus["tone.wav"], input=data)
    assert proc.returncode == 0, proc.stderr.decode()
    recs = records(proc)
    # Standard input is live: its lines may interleave with the file's.
    piped = [r for r in recs if r["file"] == "-"]
    assert len(piped) == len(from_file)
    assert [r for r in recs if r["file"] != "-"] == records(run(corpus["tone.wav"]))
    for a, b in zip(piped, from_file):
        assert {**a, "file": None} == {**b, "file": None}


def run_with_closed(fd, *args):
    """The tool started with descriptor `fd` closed, as `<&-` or `>&-` leave it."""
    return subprocess.run([str(TOOL), *map(str, args)], stdout=None if fd == 1 else subprocess.PIPE,
                          stderr=subprocess.PIPE, env=clean_env(), timeout=60,
                          preexec_fn=lambda: os.close(fd))


def test_closed_standard_input_is_told_and_the_other_files_analysed(corpus):
    # A descriptor the tool opens must not land on 0 and be read as the input.
    proc = run_with_closed(0, "--summary", "-", corpus["tone.wav"])
    assert proc.returncode == 1
    assert proc.stderr.decode() == (
        "korvane-detect: standard input: cannot open: standard input is closed\n")
    assert records(proc) == records(run("--summary", corpus["tone.wav"]))


def test_closed_standard_output_fails_unless_the_output_is_a_file(corpus, tmp_path):
    proc = run_with_closed(1, corpus["tone.wav"])
    assert proc.returncode == 1
    assert proc.stderr.decode() == (
        "korvane-detect: cannot write the output: standard output is closed\n")
    out = tmp_path / "out.jsonl"
    proc = run_with_closed(1, "-o", out, corpus["tone.wav"])
    assert proc.returncode == 0, proc.stderr.decode()
    assert out.read_bytes() == run(corpus["tone.wav"]).stdout


@pytest.mark.parametrize("source", ["pipe", "fifo"])
def test_empty_stream_is_told_as_empty(source, tmp_path, corpus):
    if source == "pipe":
        proc = run("-", corpus["tone.wav"], input=b"")
        name = "standard input"
    else:
        name = tmp_path / "empty.fifo"
        os.mkfifo(name)
        # The writer comes and goes without a byte.
        opener = threading.Thread(target=lambda: open(name, "wb").close(), daemon=True)
        opener.start()
        proc = run(name, corpus["tone.wav"])
        opener.join(timeout=10)
    assert proc.returncode == 1
    assert proc.stderr.decode() == (
        f"korvane-detect: {name}: empty stream: it ended before its first byte\n")
    assert [r for r in records(proc) if r["file"] == str(corpus["tone.wav"])] == records(
        run(corpus["tone.wav"]))


def test_truncated_stream_is_reported(corpus):
    data = corpus["tone.wav"].read_bytes()[:44 + 20000]
    proc = run("-", input=data)
    assert proc.returncode == 1
    assert len(records(proc)) == 1
    (line,) = proc.stderr.decode().splitlines()
    assert "standard input" in line and "truncated" in line


def test_output_file_relative_to_the_caller(tmp_path, corpus):
    (tmp_path / "out").mkdir()
    proc = run("--output", "out/result.jsonl", corpus["tone.wav"], cwd=tmp_path)
    assert proc.returncode == 0
    assert proc.stdout == b""
    assert (tmp_path / "out" / "result.jsonl").read_bytes() == run(corpus["tone.wav"]).stdout


@pytest.mark.parametrize("cwd", ["data", "/"])
def test_runs_from_any_directory_with_an_empty_environment(cwd, tmp_path):
    (tmp_path / "data").mkdir()
    write_wav(tmp_path / "data" / "a.wav", tone(1.0, 16000), 16000)
    where = tmp_path / cwd
    name = "a.wav" if cwd == "data" else str(tmp_path / "data" / "a.wav")
    proc = run(name, cwd=where, env=empty_env())
    assert proc.returncode == 0, proc.stderr.decode()
    (rec,) = records(proc)
    assert rec["file"] == name and rec["result"]["silence_state"]["silence"] is False


@pytest.mark.parametrize("options, bar", [([], True), (["--quiet"], False)])
def test_terminal_gets_a_table_and_a_progress_bar(options, bar, corpus):
    status, seen = run_on_terminal([str(TOOL), *options, str(corpus["noise.wav"])], clean_env())
    assert status == 0
    assert b"peak dBFS" in seen and b"4 blocks: 0 silent, 4 noise, 0 signal" in seen
    assert (b"\x1b[K" in seen) == bar
