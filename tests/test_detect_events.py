"""korvane-detect's stretch events, the two minimums and --per-channel, end to end."""

import json
import os
import subprocess

import numpy as np
import pytest

from pcm_wav import write_wav
from test_korvane_detect import TOOL, clean_env, dither, noise, read_wav, records, run, tone

pytestmark = [
    pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning"),
]

RATE = 16000


def outside_env():
    """The environment for other programs (espeak-ng, sox): without the
    sanitizer runtime that a sanitized run preloads for our own code, under
    which espeak-ng was seen to hang."""
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env.pop(name, None)
    return env


def speech(tmp_path, text):
    """Real speech: espeak-ng's voice, converted by sox to 16 kHz mono."""
    spoken = tmp_path / "spoken.wav"
    converted = tmp_path / "spoken16.wav"
    subprocess.run(["espeak-ng", "-w", str(spoken), text], check=True, capture_output=True,
                   env=outside_env(), timeout=120)
    subprocess.run(["sox", str(spoken), "-r", str(RATE), "-c", "1", "-b", "16", str(converted)],
                   check=True, capture_output=True, env=outside_env(), timeout=120)
    frames, rate = read_wav(converted)
    assert rate == RATE
    return frames[:, 0]


@pytest.fixture(scope="module")
def programme(tmp_path_factory):
    """Speech, silence with a short blip, noise with a short gap, speech,
    and a silence that the end of the file cuts off."""
    root = tmp_path_factory.mktemp("programme")
    voice = speech(root, "Good morning, this is the news at seven.")
    voice = voice[:len(voice) // (RATE // 2) * (RATE // 2)]  # whole 0.5 s blocks
    x = np.concatenate([
        voice, np.zeros(3 * RATE), tone(0.5, RATE), np.zeros(2 * RATE),  # 0.5 s blip
        noise(2.0, RATE, 21), dither(0.5, RATE, 22), noise(2.5, RATE, 23),  # 0.5 s gap
        voice, dither(1.0, RATE, 24), tone(1.0, RATE), dither(3.0, RATE, 25),
    ])
    return write_wav(root / "programme.wav", x, RATE)


def events_of(proc):
    return [r for r in records(proc) if "event" in r]


def kind(rec):
    if rec.get("result") is None:
        return "failed"
    if rec["result"]["silence_state"]["silence"]:
        return "silent"
    return "noise" if rec["result"]["noise"] else "signal"


def expected_events(blocks, rate, min_duration, min_return, file, channel=None):
    """The stretch definition written out plainly over (start, end, kind)
    block frames: the events the tool must write, in its order."""
    names = {"silent": "silence", "noise": "noise"}
    by_block = [[] for _ in blocks]  # (order, event) per block
    tracks = {k: None for k in names}  # kind -> [s, e, pending, reported]
    head = {"file": file, **({} if channel is None else {"channel": channel})}

    def start(k, s, at):
        return {**head, "event": names[k] + "_start", "time": s / rate, "detected_at": at / rate}

    def end(k, s, e, at, cut_off=False):
        return {**head, "event": names[k] + "_end", "time": e / rate, "detected_at": at / rate,
                "duration": (e - s) / rate, **({"cut_off": True} if cut_off else {})}

    for i, (bs, be, kd) in enumerate(blocks):
        for order, k in enumerate(names):
            t = tracks[k]
            if kd == k:
                if t is None:
                    t = tracks[k] = [bs, be, False, False]
                elif not t[2] and bs <= t[1]:
                    t[1] = max(t[1], be)
                elif bs - t[1] >= min_return * rate:
                    if t[3]:
                        by_block[i].append(((0, order), end(k, t[0], t[1], be)))
                    t = tracks[k] = [bs, be, False, False]
                else:
                    t[1], t[2] = max(t[1], be), False
                if not t[3] and t[1] - t[0] >= min_duration * rate:
                    t[3] = True
                    by_block[i].append(((1, order), start(k, t[0], be)))
            elif t is not None:
                t[2] = True
                if be - t[1] >= min_return * rate:
                    if t[3]:
                        by_block[i].append(((0, order), end(k, t[0], t[1], be)))
                    tracks[k] = None
    out = [e for block in by_block for _, e in sorted(block, key=lambda p: p[0])]
    last = max(be for _, be, _ in blocks)
    for k, t in tracks.items():
        if t is not None and t[3]:
            out.append(end(k, t[0], t[1], last, cut_off=True))
    return out


def intervals(events, name):
    """[start, end] pairs of the events of one kind, as the summary lists them."""
    pairs, open_at = [], None
    for e in events:
        if e["event"] == name + "_start":
            assert open_at is None
            open_at = e["time"]
        elif e["event"] == name + "_end":
            assert open_at is not None and e["time"] - open_at == pytest.approx(e["duration"])
            pairs.append([open_at, e["time"]])
            open_at = None
    assert open_at is None
    return pairs


def frames_of(rec):
    return round(rec["start"] * rec["samplerate"]), round(rec["end"] * rec["samplerate"])


@pytest.mark.parametrize("layout", [["--block", "0.5"], ["--block", "0.5", "--hop", "0.75"]],
                         ids=["touching", "gaps"])
@pytest.mark.parametrize("min_duration, min_return", [
    (0, 0), (1.5, 0), (0, 0.5), (0, 1), (1.5, 1), (2.5, 0.75)])
def test_events_and_summary_follow_one_definition(layout, min_duration, min_return, programme):
    blocks = records(run("--format", "jsonl", *layout, programme))
    options = [*layout, "--min-duration", min_duration, "--min-return", min_return]
    proc = run("--format", "events", *options, programme)
    assert proc.returncode == 0, proc.stderr.decode()
    events = records(proc)
    want = expected_events([(*frames_of(b), kind(b)) for b in blocks], RATE, min_duration,
                           min_return, str(programme))
    assert events == want
    assert [list(e) for e in events] == [list(w) for w in want]  # the fields in order
    (summary,) = records(run("--summary", "--format", "jsonl", *options, programme))
    assert summary["silent_intervals"] == intervals(events, "silence")
    assert summary["noise_intervals"] == intervals(events, "noise")
    table = run("--summary", "--format", "table", *options, programme).stdout.decode()
    silent = ", ".join(f"{s:.3f}-{e:.3f}" for s, e in summary["silent_intervals"]) or "none"
    assert f"silent: {silent}" in table.replace("\n" + " " * 10, " ")  # wrapped lines joined


def test_short_interruptions_are_absorbed(programme):
    # Touching 0.5 s blocks: the blip in the silence and the gap in the noise
    # break their stretches at once, and not with a return of a second.
    def stretches(*options):
        (s,) = records(run("--summary", "--block", "0.5", *options, programme))
        return s["silent_intervals"], s["noise_intervals"]

    silent, noisy = stretches()
    absorbed_silent, absorbed_noisy = stretches("--min-return", "1")
    assert len(absorbed_silent) < len(silent) and len(absorbed_noisy) < len(noisy)
    # The blip's stretch is one from the first silent block to the last.
    blip = next(i for i in absorbed_silent if i[1] - i[0] >= 5.0)
    assert [i for i in silent if blip[0] <= i[0] and i[1] <= blip[1]][-1][1] == blip[1]
    # Stretches shorter than the minimum are not reported at all.
    long_silent, _ = stretches("--min-duration", "2.5")
    assert long_silent and all(e - s >= 2.5 for s, e in long_silent)
    assert all(i in silent for i in long_silent)


def test_events_among_the_block_records(programme):
    options = ["--block", "0.5", "--min-duration", "1", "--min-return", "0.5", programme]
    mixed = records(run("--events", *options))
    alone = records(run("--format", "events", *options))
    assert [r for r in mixed if "event" in r] == alone
    assert [r for r in mixed if "event" not in r] == records(run("--format", "jsonl", *options))
    # Each event right after the block whose end decided it.
    for before, line in zip(mixed, mixed[1:]):
        if "event" in line and "event" not in before:
            assert line["detected_at"] == before["end"]
    assert mixed[-1]["cut_off"] is True and mixed[-1]["time"] == mixed[-2]["end"]
    # With --summary the events come before each file's summary.
    summary = records(run("--summary", "--events", *options))
    assert summary[:-1] == alone and "silent_intervals" in summary[-1]


# ---------------------------------------------------------------------------
# Per channel
# ---------------------------------------------------------------------------
@pytest.fixture(scope="module")
def dropout(tmp_path_factory):
    """8 s of stereo: the left channel drops out after 3 s, the right plays on."""
    left = np.concatenate([tone(3.0, RATE, 440.0), np.zeros(5 * RATE)])
    right = tone(8.0, RATE, 660.0, 0.3)
    return write_wav(tmp_path_factory.mktemp("dropout") / "dropout.wav",
                     np.stack([left, right], axis=1), RATE)


def test_per_channel_shows_the_dropout(dropout, lk):
    proc = run("--per-channel", "--events", dropout)
    assert proc.returncode == 0, proc.stderr.decode()
    lines = records(proc)
    blocks = [r for r in lines if "block" in r]
    assert [(r["block"], r["channel"]) for r in blocks] == [(k, c) for k in range(8) for c in (1, 2)]
    assert all(list(r)[:3] == ["file", "channel", "block"] for r in blocks)
    frames, _ = read_wav(dropout)
    for r in blocks[::5]:
        x = frames[r["block"] * RATE:(r["block"] + 1) * RATE, r["channel"] - 1].copy()
        assert r["result"] == json.loads(json.dumps(lk.detect_signal(x, RATE)))
    head = {"file": str(dropout), "channel": 1}
    assert [r for r in lines if "event" in r] == [
        {**head, "event": "silence_start", "time": 3.0, "detected_at": 4.0},
        {**head, "event": "silence_end", "time": 8.0, "detected_at": 8.0, "duration": 5.0,
         "cut_off": True}]
    # Mixed, the dropout does not show; --channel N is still that channel alone.
    assert all(kind(r) == "signal" for r in records(run(dropout)))
    only_left = records(run("--channel", "1", dropout))
    assert only_left == [{k: v for k, v in r.items() if k != "channel"}
                         for r in blocks if r["channel"] == 1]


def test_per_channel_names_the_channel_of_mono_too(programme):
    lines = records(run("--per-channel", "--events", programme))
    assert lines and all(list(r)[:2] == ["file", "channel"] and r["channel"] == 1 for r in lines)


def test_per_channel_summaries_and_table(dropout):
    summaries = records(run("--per-channel", "--summary", dropout))
    assert [(s["channel"], s["silent_intervals"], s["signal"]) for s in summaries] == [
        (1, [[3.0, 8.0]], 3), (2, [], 8)]
    assert all(list(s)[:3] == ["file", "channel", "samplerate"] for s in summaries)
    table = run("--per-channel", "--format", "table", dropout).stdout.decode().splitlines()
    assert table[1].startswith("  silent: peak below -50.5 dBFS; ")
    assert table[2].split()[:3] == ["ch", "start", "end"]
    assert [l.split()[:2] for l in table[3:7]] == [["1", "0.000"], ["2", "0.000"],
                                                   ["1", "1.000"], ["2", "1.000"]]
    assert table[3 + 16:] == ["  channel 1: 8 blocks: 5 silent, 0 noise, 3 signal",
                              "    silent: 3.000-8.000", "    noise:  none",
                              "  channel 2: 8 blocks: 0 silent, 0 noise, 8 signal",
                              "    silent: none", "    noise:  none"]


def test_per_channel_from_a_pipe(dropout):
    # sox streams the WAV; the events are those of the file.
    sox = subprocess.Popen(["sox", str(dropout), "-t", "wav", "-"], stdout=subprocess.PIPE,
                           env=outside_env())
    proc = subprocess.run([str(TOOL), "--per-channel", "--format", "events", "-"],
                          stdin=sox.stdout, capture_output=True, env=clean_env(), timeout=300)
    sox.stdout.close()
    assert sox.wait() == 0 and proc.returncode == 0, proc.stderr.decode()
    from_file = events_of(run("--per-channel", "--format", "events", dropout))
    assert len(from_file) == 2
    assert records(proc) == [{**e, "file": "-"} for e in from_file]


def test_truncated_file_is_reported_for_each_channel(dropout, tmp_path):
    cut = tmp_path / "cut.wav"
    cut.write_bytes(dropout.read_bytes()[:44 + 4 * RATE * 5])  # 5 of 8 s
    proc = run("--per-channel", "--summary", "--events", cut)
    assert proc.returncode == 1
    (err,) = proc.stderr.decode().splitlines()
    assert "truncated" in err and str(cut) in err
    lines = records(proc)
    assert lines[1] == {"file": str(cut), "channel": 1, "event": "silence_end", "time": 5.0,
                        "detected_at": 5.0, "duration": 2.0, "cut_off": True}
    assert [len(s["problems"]) for s in lines[2:]] == [1, 1]


# ---------------------------------------------------------------------------
# Workers
# ---------------------------------------------------------------------------
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2,
                    reason="needs 2 cores: --jobs is capped at the number of cores")
def test_jobs_give_the_events_and_channels_of_one_job(tmp_path):
    # 30 one-second blocks: split into runs of 8 across the workers, with
    # stretches that reach over the runs' boundaries.
    left = np.concatenate([noise(7.0, RATE, 31), np.zeros(int(9.5 * RATE)), tone(0.5, RATE),
                           np.zeros(6 * RATE), noise(7.0, RATE, 32)])
    right = np.concatenate([tone(15.0, RATE, 300.0), dither(15.0, RATE, 33)])
    path = write_wav(tmp_path / "long.wav", np.stack([left, right], axis=1), RATE)
    for output in [["--format", "jsonl"], ["--format", "table"], ["--format", "events"],
                   ["--events"], ["--summary"], ["--summary", "--format", "table"]]:
        for channels in [["--per-channel"], []]:
            options = [*output, *channels, "--min-duration", "2", "--min-return", "1", path]
            serial = run("--jobs", "1", *options)
            parallel = run("--jobs", "3", *options)
            assert serial.returncode == parallel.returncode == 0, parallel.stderr.decode()
            assert parallel.stdout == serial.stdout, options
            assert parallel.stderr == serial.stderr == b""
    # The blip at 16.5 s is absorbed into the left channel's silence.
    options = ["--per-channel", "--min-return", "1.5", path]
    summaries = records(run("--summary", *options))
    assert [s["silent_intervals"] for s in summaries] == [[[7.0, 23.0]], [[15.0, 30.0]]]
    events = records(run("--format", "events", "--jobs", "3", *options))
    blocks = records(run("--format", "jsonl", *options))
    for channel in (1, 2):
        own = [(*frames_of(b), kind(b)) for b in blocks if b["channel"] == channel]
        assert [e for e in events if e["channel"] == channel] == expected_events(
            own, RATE, 0, 1.5, str(path), channel)


# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("args, says", [
    (["--events", "--format", "table"], "--events"),
    (["--events", "--format", "events"], "--events"),
    (["--summary", "--format", "events"], "--format events"),
    (["--per-channel", "--channel", "1"], "--per-channel"),
    (["--per-channel", "--plot", "pictures"], "--plot"),
    (["--min-duration", "-1"], "--min-duration"),
    (["--min-return", "soon"], "--min-return"),
    (["--min-duration", "inf"], "--min-duration"),
    (["--min-return", "nan"], "--min-return"),
])
def test_usage_errors(args, says):
    proc = run(*args, "x.wav")
    assert proc.returncode == 2 and proc.stdout == b""
    err = proc.stderr.decode()
    assert says in err.splitlines()[0] and "Usage: korvane-detect" in err


def test_help_lists_the_options_with_their_defaults():
    text = run("--help").stdout.decode()
    lines = text.splitlines()
    for option, default in [("--min-duration", "=0"), ("--min-return", "=0"),
                            ("--per-channel", "[default: one signal"), ("--events", None),
                            ("--format", "events")]:
        line = next(l for l in lines if l.lstrip().startswith(option))
        assert default is None or default in line, line
    for field in ["silence_start", "noise_end", "stalled", "resumed", "cut_off", "detected_at",
                  "wall_time"]:
        assert field in text
