"""korvane-detect watching a station by its URL: the loopback station of
stream_server.py, its faults told as down events with their reasons,
reconnects within the back-off, stretches that an outage neither breaks nor
lengthens, and runs that end cleanly on a signal."""

import json
import signal
import time
from datetime import datetime

import pytest

# The reader's faults and reasons, now each a down of the tool's.
from test_ffmpeg_input import FAULTS, TIMEOUT
from test_korvane_detect import built_tool, run  # noqa: F401
from test_live import Tool

# The longest wait between two attempts.
RECONNECT_MAX = 2

pytestmark = [pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")]


def watch(url, *args):
    return Tool("--format", "jsonl", "--events", "--timeout", TIMEOUT,
                "--reconnect-max", RECONNECT_MAX, *args, url)


def next_event(tool, *names):
    """The next event line, skipping block records; fails on another event."""
    while True:
        line = tool.next_line()
        if "event" in line:
            assert line["event"] in names, line
            return line


def blocks_seen(tool, count):
    """Reads on until `count` more block records have come."""
    for _ in range(count):
        while "event" in tool.next_line():
            pass


def stop(tool):
    """Ends the run as Ctrl-C does; (records, events, standard error)."""
    tool.proc.send_signal(signal.SIGINT)
    status, lines, err = tool.finish()
    assert status == 130, err
    assert "interrupted by SIGINT" in err
    return ([r for r in lines if "event" not in r], [r for r in lines if "event" in r], err)


def wall(event):
    return datetime.fromisoformat(event["wall_time"].replace("Z", "+00:00")).timestamp()


@pytest.mark.parametrize("path,reason,audio", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_is_a_down_with_its_reason(stream_server, path, reason, audio):
    tool = watch(stream_server.url(path))
    down = next_event(tool, "down")
    assert down["reason"] == reason
    assert (down["time"] > 0) == audio
    # The attempts go on in the back-off (a fault that lets audio through
    # comes back up and goes down again); a stop ends the wait at once.
    records, events, _ = stop(tool)
    assert bool(records) == audio
    names = [e["event"] for e in events]
    # One down per outage: never two without an up between them.
    assert "down,down" not in ",".join(n for n in names if n in ("down", "up"))


@pytest.mark.parametrize("args", [[], ["--per-channel"]], ids=["mixed", "per-channel"])
def test_outage_neither_breaks_nor_lengthens_a_stretch(stream_server, args):
    channels = [1, 2] if args else [None]
    tool = watch(stream_server.url("/silence.mp3"), *args)
    blocks_seen(tool, 2 * len(channels))
    stream_server.set_down(503)
    stream_server.kill_streams()
    downs = [next_event(tool, "down") for _ in channels]
    assert [d.get("channel") for d in downs] == channels
    # The server closed the line: the stream's end.
    assert {d["reason"] for d in downs} == {"end of stream"}
    # Down for longer than the back-off's longest wait, so that the server
    # comes back in the middle of one.
    time.sleep(RECONNECT_MAX + 1)
    back = time.time()
    stream_server.set_down(None)
    up = next_event(tool, "up")
    assert wall(up) - back <= RECONNECT_MAX + 1
    # Stream time stands still while the station is away.
    assert up["time"] == downs[0]["time"]
    blocks_seen(tool, 2 * len(channels))
    records, events, _ = stop(tool)
    for channel in channels:
        mine = [r for r in records if r.get("channel") == channel]
        # One block after another, as if there had been no outage.
        assert [r["start"] for r in mine] == [float(k) for k in range(len(mine))]
        assert all(r["result"]["silence_state"]["silence"] for r in mine), mine
        stretch = [(e["event"], e["time"]) for e in events if e.get("channel") == channel
                   and e["event"].startswith("silence")]
        # One stretch from the start to the last block's end, cut off by the
        # stop: the outage broke it nowhere and added nothing to it.
        assert stretch == [("silence_start", 0.0), ("silence_end", mine[-1]["end"])]
        end = [e for e in events if e.get("channel") == channel and e["event"] == "silence_end"]
        assert end[0]["cut_off"] and end[0]["duration"] == mine[-1]["end"]
        assert [e["event"] for e in events if e.get("channel") == channel
                and e["event"] in ("down", "up")] == ["down", "up"]


def test_stall_then_down_then_up(stream_server):
    """A stream that stops sending is stalled at the stall timeout, and down
    at the time-out; the up ends both."""
    tool = watch(stream_server.url("/stall.mp3?after=100000"), "--stall-timeout", "0.5")
    stalled = next_event(tool, "stalled")
    down = next_event(tool, "down")
    assert down["reason"] == f"no data for {TIMEOUT} s"
    # The demuxer gives the frame or two it held back once the wait fails.
    assert 0 < stalled["time"] <= down["time"] < stalled["time"] + 0.1
    up = next_event(tool, "up")
    assert up["time"] == down["time"]
    _, events, _ = stop(tool)
    assert "resumed" not in [e["event"] for e in events]


def test_time_the_tool_spends_stopped_is_no_outage(stream_server):
    """Ctrl-Z, then fg: the station went on meanwhile; nothing was away."""
    tool = watch(stream_server.url("/live.aac"), "--stall-timeout", "1")
    blocks_seen(tool, 2)
    tool.proc.send_signal(signal.SIGSTOP)
    # Stopped for longer than both waits.
    time.sleep(float(TIMEOUT) + 1.5)
    tool.proc.send_signal(signal.SIGCONT)
    blocks_seen(tool, 3)
    records, events, _ = stop(tool)
    assert [e["event"] for e in events if e["event"] in ("stalled", "down")] == []
    assert [r["start"] for r in records] == [float(k) for k in range(len(records))]


@pytest.mark.parametrize("path,status,reason", [
    ("/status/404", 1, "HTTP 404 Not Found"),
    ("/hls/index.m3u8", 0, None),
], ids=["404", "hls-to-its-end"])
def test_without_reconnecting_the_input_ends(stream_server, path, status, reason):
    proc = run("--format", "jsonl", "--events", "--no-reconnect", "--timeout", TIMEOUT,
               stream_server.url(path))
    lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    assert proc.returncode == status, proc.stderr
    assert not [r for r in lines if r.get("event") in ("down", "up")]
    if reason:
        assert f"{stream_server.url(path)}: {reason}" in proc.stderr.decode()
    else:
        # Six seconds of segments (and the decoder's priming), read to the end.
        blocks = [r for r in lines if "block" in r]
        assert [r["block"] for r in blocks if not r["partial"]] == list(range(6))


SCHEMES_READ = "(the URLs read are http, https, rtmp, rtmps, rtsp, rtsps, srt, udp, rtp)"


@pytest.mark.parametrize("url, reason", [
    ("file:///etc/passwd", f"cannot open a 'file' URL {SCHEMES_READ}"),
    ("ftp://127.0.0.1/x.mp3", f"cannot open a 'ftp' URL {SCHEMES_READ}"),
    # No connection can ever be made: no outage to wait out either.
    ("http://127.0.0.1:99999/x.mp3",
     "not a URL that can be opened: the port '99999' is not a number from 1 to 65535"),
    ("http://[::1/x.mp3", "not a URL that can be opened: the host's '[' has no ']'"),
])
def test_a_url_never_read_is_refused_at_once(url, reason):
    proc = run("--format", "events", url)
    assert proc.returncode == 1 and proc.stdout == b""
    assert proc.stderr.decode() == f"korvane-detect: {url}: {reason}\n"


def test_url_records_name_the_url_and_come_live(stream_server):
    url = stream_server.url("/live.aac")
    tool = watch(url)
    first = tool.next_line()
    assert first["file"] == url
    assert (first["samplerate"], first["channels"], first["block"]) == (44100, 2, 0)
    stop(tool)
