"""korvane-detect on live input: pipes and FIFOs fed by a paced writer,
headerless PCM, several streams at once, and the clean end of a run that
a signal stops."""

import json
import os
import queue
import re
import signal
import subprocess
import threading

import numpy as np
import pytest

from helpers import process_state
from pcm_wav import pcm16, write_wav
from test_korvane_detect import TOOL, built_tool, clean_env, records, run  # noqa: F401

RATE = 8000
# Generous: the interpreter's start-up comes before the first line.
LINE_WAIT = 120.0

pytestmark = [pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")]


def blocks_audio(seconds, seed=0):
    """Tone, silence and noise in turn, one second each."""
    rng = np.random.default_rng(seed)
    t = np.arange(RATE) / RATE
    parts = [0.5 * np.sin(2 * np.pi * 440 * t), np.zeros(RATE), rng.normal(0, 0.2, RATE)]
    return np.concatenate([parts[k % 3] for k in range(seconds)])


def wav_header(channels=1, data_bytes=0xFFFFFFFF):
    """A streamed WAV's header: a writer that cannot seek back gives no length."""
    byte_rate = RATE * channels * 2
    riff = 0xFFFFFFFF if data_bytes == 0xFFFFFFFF else 36 + data_bytes
    return (b"RIFF" + riff.to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
            + (1).to_bytes(2, "little") + channels.to_bytes(2, "little")
            + RATE.to_bytes(4, "little") + byte_rate.to_bytes(4, "little")
            + (channels * 2).to_bytes(2, "little") + (16).to_bytes(2, "little")
            + b"data" + data_bytes.to_bytes(4, "little"))


class Tool:
    """The tool running, its output lines read as they come."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([str(TOOL), *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=clean_env())
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self):
        """The next whole line, parsed; fails when none comes in time."""
        try:
            line = self.lines.get(timeout=LINE_WAIT)
        except queue.Empty:
            pytest.fail("no line from the tool while the stream is still open")
        assert line is not None, "the output ended early: " + self.proc.stderr.read().decode()
        assert line.endswith(b"\n")
        record = json.loads(line)
        self.seen.append(record)
        return record

    def finish(self):
        """Exit status, the rest of the lines (all parsed), standard error."""
        try:
            status = self.proc.wait(timeout=LINE_WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("the tool did not end")
        rest = []
        while (line := self.lines.get(timeout=LINE_WAIT)) is not None:
            assert line.endswith(b"\n"), f"cut line {line[-60:]!r}"
            rest.append(json.loads(line))
        return status, self.seen + rest, self.proc.stderr.read().decode()


def batch_records(tmp_path, samples, *args):
    """What the tool makes of the same samples in a WAV file."""
    path = write_wav(tmp_path / "same.wav", samples, RATE)
    proc = run(*args, path)
    assert proc.returncode == 0, proc.stderr.decode()
    return records(proc)


def without_file(recs):
    return [{**r, "file": None} for r in recs]


@pytest.fixture
def fifo(tmp_path):
    def make(name):
        path = tmp_path / name
        os.mkfifo(path)
        return path
    return make


# ---------------------------------------------------------------------------
# One stream in real time
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("source", ["fifo", "stdin"])
def test_each_block_is_reported_before_the_next_is_written(source, fifo, tmp_path):
    samples = blocks_audio(4)
    data = pcm16(samples).tobytes()
    path = fifo("live.wav") if source == "fifo" else "-"
    tool = Tool(path)
    writer = open(path, "wb") if source == "fifo" else tool.proc.stdin
    writer.write(wav_header())
    for k in range(4):
        writer.write(data[k * 2 * RATE:(k + 1) * 2 * RATE])
        writer.flush()
        # Nothing more is written until block k is out.
        assert tool.next_line()["block"] == k
    writer.close()
    status, recs, err = tool.finish()
    assert status == 0, err
    assert {r["file"] for r in recs} == {str(path)}
    assert without_file(recs) == without_file(batch_records(tmp_path, samples))


# ---------------------------------------------------------------------------
# Headerless PCM
# ---------------------------------------------------------------------------
def raw_bytes(samples, encoding):
    """Samples of 16-bit values in each encoding, all decoding to the
    doubles a 16-bit WAV gives."""
    ints = pcm16(samples).astype(np.int64)
    return {"s16le": ints.astype("<i2"), "s32le": (ints << 16).astype("<i4"),
            "f32le": (ints / 32768.0).astype("<f4"), "f64le": (ints / 32768.0).astype("<f8"),
            }[encoding].tobytes()


@pytest.mark.parametrize("encoding", ["s16le", "s32le", "f32le", "f64le"])
@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("source", ["file", "pipe"])
def test_raw_input_gives_the_results_of_the_wav(encoding, channels, source, tmp_path):
    mono = blocks_audio(3, seed=channels)[: 2 * RATE + 1234]
    samples = np.stack([mono, mono[::-1]], axis=1) if channels == 2 else mono
    data = raw_bytes(samples, encoding)
    options = ["--raw-format", encoding, "--raw-rate", RATE, "--raw-channels", channels]
    if source == "file":
        (tmp_path / "x.raw").write_bytes(data)
        proc = run(*options, tmp_path / "x.raw")
    else:
        proc = run(*options, "-", input=data)
    assert proc.returncode == 0, proc.stderr.decode()
    assert without_file(records(proc)) == without_file(batch_records(tmp_path, samples))


def test_raw_stream_ending_inside_a_frame_is_reported():
    data = raw_bytes(blocks_audio(2), "s16le") + b"\x01"
    proc = run("--raw-format", "s16le", "--raw-rate", RATE, "--raw-channels", 1, "-", input=data)
    assert proc.returncode == 1
    assert len(records(proc)) == 2
    (line,) = proc.stderr.decode().splitlines()
    assert "standard input" in line and "1 byte of an incomplete frame" in line


@pytest.mark.parametrize("args, named", [
    (["--raw-format", "s16le", "--raw-channels", "1"], "--raw-rate"),
    (["--raw-format", "s16le", "--raw-rate", "8000"], "--raw-channels"),
    (["--raw-format", "s16le", "--raw-rate", "0", "--raw-channels", "1"], "--raw-rate"),
    (["--raw-format", "s16le", "--raw-rate", "-8000", "--raw-channels", "1"], "--raw-rate"),
    (["--raw-format", "s16le", "--raw-rate", "8000.5", "--raw-channels", "1"], "--raw-rate"),
    (["--raw-format", "s16le", "--raw-rate", "8000", "--raw-channels", "0"], "--raw-channels"),
    (["--raw-format", "s16le", "--raw-rate", "8000", "--raw-channels", "-2"], "--raw-channels"),
    (["--raw-format", "s12le", "--raw-rate", "8000", "--raw-channels", "1"], "--raw-format"),
    (["--raw-rate", "8000", "--raw-channels", "1"], "--raw-format"),
    (["--stall-timeout", "-1"], "--stall-timeout"),
])
def test_bad_live_options_are_usage_errors(args, named):
    proc = run(*args, "-")
    assert proc.returncode == 2
    assert proc.stdout == b""
    first = proc.stderr.decode().splitlines()[0]
    assert named in first, first


# ---------------------------------------------------------------------------
# Several streams at once
# ---------------------------------------------------------------------------
def test_streams_are_read_at_once_and_a_broken_one_leaves_the_others(fifo, tmp_path):
    quiet, busy, broken = fifo("quiet.wav"), fifo("busy.wav"), fifo("broken.wav")
    samples = blocks_audio(3)
    data = pcm16(samples).tobytes()
    tool = Tool(quiet, busy, broken)
    q, b, x = open(quiet, "wb"), open(busy, "wb"), open(broken, "wb")
    x.write(b"RIFF\x00\x00\x00\x00WAVEjunkjunkjunk" * 4)
    x.close()
    q.write(wav_header())
    q.flush()
    b.write(wav_header())
    # The quiet stream sends nothing while the busy one goes on.
    for k in range(3):
        b.write(data[k * 2 * RATE:(k + 1) * 2 * RATE])
        b.flush()
        line = tool.next_line()
        assert (line["file"], line["block"]) == (str(busy), k)
    b.close()
    q.write(data[:2 * RATE])
    q.close()
    status, recs, err = tool.finish()
    assert status == 1
    expected = without_file(batch_records(tmp_path, samples))
    assert without_file([r for r in recs if r["file"] == str(busy)]) == expected
    assert without_file([r for r in recs if r["file"] == str(quiet)]) == expected[:1]
    assert len(recs) == 4
    (line,) = err.splitlines()
    assert line.startswith(f"korvane-detect: {broken}: ")


def test_stream_ends_where_its_header_says_while_its_writer_stays(fifo, tmp_path):
    stream = fifo("sized.wav")
    samples = blocks_audio(2)
    data = pcm16(samples).tobytes()
    tool = Tool(stream)
    with open(stream, "wb") as writer:
        writer.write(wav_header(data_bytes=len(data)) + data)
        writer.flush()
        # The writer keeps the FIFO open: the run still ends.
        status, recs, err = tool.finish()
    assert status == 0, err
    assert without_file(recs) == without_file(batch_records(tmp_path, samples))


def test_line_buffered_regular_file_is_out_before_the_run_ends(fifo, tmp_path):
    write_wav(tmp_path / "file.wav", blocks_audio(2), RATE)
    stream = fifo("stream.wav")
    tool = Tool("--line-buffered", tmp_path / "file.wav", stream)
    writer = open(stream, "wb")
    # The stream holds the run open: the file's lines must come regardless.
    assert [tool.next_line()["block"] for _ in range(2)] == [0, 1]
    writer.close()
    status, recs, err = tool.finish()
    assert status == 1 and "stream.wav" in err  # an empty stream has no header


# ---------------------------------------------------------------------------
# Clean ends
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143),
                                         (signal.SIGHUP, 129)])
@pytest.mark.parametrize("output", ["stdout", "file"])
def test_signal_ends_the_run_with_whole_lines(sig, status, output, fifo, tmp_path):
    stream = fifo("live.wav")
    out = tmp_path / "out.jsonl"
    tool = Tool(*(["-o", out] if output == "file" else []), stream)
    writer = open(stream, "wb")
    writer.write(wav_header())
    data = pcm16(blocks_audio(3)).tobytes()
    writer.write(data[:2 * RATE + 1000])  # one block and a bit
    writer.flush()
    if output == "stdout":
        assert tool.next_line()["block"] == 0
    else:
        # Live lines reach the file at once too.
        for _ in range(int(LINE_WAIT * 10)):
            if out.exists() and out.read_bytes().endswith(b"\n"):
                break
            threading.Event().wait(0.1)
    tool.proc.send_signal(sig)
    got, recs, err = tool.finish()
    writer.close()
    assert got == status, err
    if output == "file":
        text = out.read_bytes()
        assert text.endswith(b"\n")
        recs = [json.loads(line) for line in text.splitlines()]
    assert [r["block"] for r in recs] == [0]
    assert f"live.wav: interrupted by {sig.name}" in err


def test_signal_closes_the_open_stretch(fifo):
    stream = fifo("quiet.wav")
    # The block records among the events tell when the second block is
    # analysed; the signal must not come before.
    tool = Tool("--events", stream)
    writer = open(stream, "wb")
    writer.write(wav_header() + bytes(2 * 2 * RATE + 100))  # two silent blocks and a bit
    writer.flush()
    while tool.next_line().get("block") != 1:
        pass
    tool.proc.send_signal(signal.SIGINT)
    status, lines, err = tool.finish()
    writer.close()
    assert status == 130, err
    assert [r["block"] for r in lines if "block" in r] == [0, 1]
    events = [r for r in lines if "event" in r]
    assert events[0]["event"] == "silence_start"
    assert events[1:] == [{"file": str(stream), "event": "silence_end", "time": 2.0,
                           "detected_at": 2.0, "duration": 2.0, "cut_off": True}]


# ---------------------------------------------------------------------------
# Stalls
# ---------------------------------------------------------------------------
def test_stalled_stream_is_told_and_its_return(fifo):
    stream = fifo("live.wav")
    tone = pcm16(0.5 * np.sin(2 * np.pi * 440 * np.arange(2 * RATE) / RATE)).tobytes()
    tool = Tool("--format", "events", "--stall-timeout", "0.3", stream)
    writer = open(stream, "wb")
    writer.write(wav_header() + tone[:2 * RATE])
    writer.flush()
    # Nothing more until the stall is out: a second of stream time stopped.
    stalled = tool.next_line()
    writer.write(tone[2 * RATE:])
    writer.flush()
    resumed = tool.next_line()
    writer.close()
    status, events, err = tool.finish()
    assert status == 0, err
    assert len(events) == 2, events  # a tone: no stretch, and the stall is no silence
    for event, name in [(stalled, "stalled"), (resumed, "resumed")]:
        assert {k: event[k] for k in ("file", "event", "time")} == {
            "file": str(stream), "event": name, "time": 1.0}
        assert event["wall_time"].endswith("Z")
    assert stalled["wall_time"] <= resumed["wall_time"]


def wait_state(pid, wanted):
    for _ in range(int(LINE_WAIT * 100)):
        if process_state(pid) in wanted:
            return
        threading.Event().wait(0.01)
    pytest.fail(f"process {pid} never reached {wanted!r}")


@pytest.mark.cold
def test_time_the_tool_is_stopped_is_no_stall_of_its_input(fifo):
    # Ctrl-Z and fg: the input's writer (stopped with the job, or writing
    # into the pipe meanwhile) was no slower than the tool. A stall is
    # what the input does while the tool waits for it.
    stream = fifo("live.wav")
    tone = pcm16(0.5 * np.sin(2 * np.pi * 440 * np.arange(2 * RATE) / RATE)).tobytes()
    tool = Tool("--events", "--stall-timeout", "0.5", stream)
    writer = open(stream, "wb")
    writer.write(wav_header() + tone[:2 * RATE])
    writer.flush()
    assert tool.next_line()["block"] == 0
    tool.proc.send_signal(signal.SIGSTOP)
    wait_state(tool.proc.pid, "T")
    # Stopped for longer than the stall timeout.
    threading.Event().wait(1.5)
    tool.proc.send_signal(signal.SIGCONT)
    writer.write(tone[2 * RATE:])
    writer.flush()
    assert tool.next_line()["block"] == 1
    writer.close()
    status, lines, err = tool.finish()
    assert status == 0, err
    assert [r for r in lines if "event" in r] == []


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_ends_a_run_of_workers_with_whole_lines(sig, status, tmp_path):
    # Long enough to be stopped halfway; stdio flushes the pipe in chunks
    # that cut lines, so a hard end would leave half a line.
    files = []
    for k in range(4):
        path = tmp_path / f"long{k}.wav"
        write_wav(path, np.tile(blocks_audio(3, seed=k), 100), RATE)
        files.append(path)
    tool = Tool("--jobs", 2, "--block", "0.05", *files)
    tool.next_line()
    tool.proc.send_signal(sig)
    got, recs, err = tool.finish()
    assert got == status, err
    assert 0 < len(recs) < 4 * 6000
    assert f"interrupted by {sig.name}" in err


def test_output_reader_gone_ends_the_run(fifo):
    stream = fifo("live.wav")
    proc = subprocess.Popen(f"'{TOOL}' '{stream}' | head -n 1", shell=True,
                            stdout=subprocess.PIPE, env=clean_env())
    writer = open(stream, "wb")
    writer.write(wav_header())
    data = pcm16(blocks_audio(1)).tobytes()
    ended = False
    try:
        # The tool ends once it writes a line nobody reads; the writer then
        # meets the FIFO's closed end.
        for _ in range(int(LINE_WAIT)):
            writer.write(data)
            writer.flush()
            threading.Event().wait(0.2)
    except BrokenPipeError:
        ended = True
        writer = None  # its close would only fail the same way
    proc.wait(timeout=LINE_WAIT)
    assert ended
    (line,) = proc.stdout.read().splitlines()
    assert json.loads(line)["block"] == 0


def test_table_lines_of_inputs_read_at_once_name_their_file(tmp_path):
    # A live input is read beside the other files, so their block lines
    # interleave: each must say whose it is.
    stream = pcm16(blocks_audio(3, seed=4)).tobytes()
    wav = write_wav(tmp_path / "file.wav", blocks_audio(3, seed=5), RATE)
    proc = run("--format", "table", "-", wav,
               input=wav_header(data_bytes=len(stream)) + stream)
    assert proc.returncode == 0, proc.stderr.decode()
    lines = proc.stdout.decode().splitlines()
    block = re.compile(r"^(?:(.*?): )?\s*(\d+\.\d{3})\s+\d+\.\d{3}\s")
    named = {}
    for line in lines:
        if m := block.match(line):
            assert m[1] is not None, f"block line without its file: {line!r}"
            named.setdefault(m[1], []).append(m[2])
    assert named == {"-": ["0.000", "1.000", "2.000"], str(wav): ["0.000", "1.000", "2.000"]}
