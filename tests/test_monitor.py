"""korvane-monitor end to end on loopback: stations fed through FIFOs in
real time or given by the URL of stream_server.py's station, their events
on standard error, /metrics read by Prometheus's
own parser, /status.json, webhook and command alerts, a reload, and the
status page in headless Chromium."""

import functools
import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from monitor_helpers import (DEFAULTS, MONITOR, Browser, Feed, Monitor, Receiver, signature,
                             station_toml)

pytestmark = [pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")]


@pytest.fixture
def feeds():
    made = []

    def make(path, kind="tone", channels=1):
        feed = Feed(path, kind, channels)
        made.append(feed)
        return feed

    yield make
    for feed in made:
        feed.close()


@pytest.fixture
def monitors():
    made = []

    def start(*args, **kwargs):
        m = Monitor(*args, **kwargs)
        made.append(m)
        return m

    yield start
    # Every one ends cleanly on SIGTERM, also under the sanitizers.
    assert [m.stop() for m in made] == [0] * len(made)


def write_stations(path, *tables, mode=0o600):
    path.write_text(DEFAULTS + "\n".join(tables))
    os.chmod(path, mode)
    return path


def samples(metrics_text):
    """{(name, frozenset(labels)): value} as Prometheus's parser reads it."""
    out = {}
    for family in text_string_to_metric_families(metrics_text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(parsed, name, **labels):
    return parsed[(name, frozenset(labels.items()))]


# ---------------------------------------------------------------------------
# Stations, their events and state
# ---------------------------------------------------------------------------

def test_stations_run_side_by_side_with_their_state_and_metrics(tmp_path, feeds, monitors):
    tone = feeds(tmp_path / "tone.fifo", "tone")
    dead = feeds(tmp_path / "dead.fifo", "tone")
    hiss = feeds(tmp_path / "hiss.fifo", "noise")
    stereo = feeds(tmp_path / "stereo.fifo", ["tone", "silence"], channels=2)
    stations = write_stations(
        tmp_path / "stations.toml",
        station_toml("Tone", tone.path),
        station_toml("Dead \"air\"", dead.path),
        # Noise blocks may be told signal now and then; a break under 3 s is absorbed.
        station_toml("Hiss", hiss.path, min_return=3.0),
        station_toml("Stereo", stereo.path, per_channel=True),
        # Its input does not exist: down, and the others go on.
        station_toml("Missing", tmp_path / "nowhere.fifo"))
    m = monitors(stations)
    for feed in (tone, dead, hiss, stereo):
        feed.start()
    m.wait_status(lambda s: s["Tone"]["blocks"] >= 2)
    dead.kind = "silence"
    _, start = m.wait_event('Dead "air"', "silence_start")
    m.wait_event("Hiss", "noise_start")
    _, channel_start = m.wait_event("Stereo", "silence_start")
    _, down = m.wait_event("Missing", "down")

    # The event as the tool writes it, with the station and its block's figures.
    assert start["time"] <= start["detected_at"] - 1.0
    assert start["peak_dbfs"] is None  # digital silence
    assert {"wall_time", "above_db_val_percentage", "cv"} <= start.keys()
    assert channel_start["channel"] == 2
    assert "No such file" in down["reason"]

    parsed = samples(m.get("/metrics")[2].decode())
    expected = {("Tone", None): "signal", ('Dead "air"', None): "silent", ("Hiss", None): "noise",
                ("Stereo", "1"): "signal", ("Stereo", "2"): "silent", ("Missing", None): "down"}
    for (station, channel), state in expected.items():
        labels = {"station": station} | ({"channel": channel} if channel else {})
        for other in ("signal", "silent", "noise", "down", "stalled"):
            assert value(parsed, "korvane_station_state", **labels, state=other) == (other == state), \
                (station, channel, other)
        assert value(parsed, "korvane_station_state_seconds", **labels) >= 0
    assert value(parsed, "korvane_station_peak_dbfs", station="Tone") == pytest.approx(-6.02, abs=0.1)
    assert value(parsed, "korvane_station_events_total", station='Dead "air"', event="silence_start") == 1
    assert value(parsed, "korvane_station_events_total", station="Stereo", channel="2",
                 event="silence_start") == 1
    blocks = value(parsed, "korvane_station_blocks_total", station="Tone")
    assert blocks >= 2
    assert value(parsed, "korvane_station_verdict_delay_seconds_count", station="Tone") == blocks
    assert value(parsed, "korvane_station_verdict_delay_seconds_bucket", station="Tone", le="+Inf") == blocks
    assert ("korvane_station_blocks_total", frozenset({("station", "Missing")})) in parsed

    status = m.status()
    assert status['Dead "air"']["state"] == "silent"
    assert status['Dead "air"']["timeline"][-1]["state"] == "silent"
    assert status['Dead "air"']["timeline"][-1]["end"] is None
    assert status['Dead "air"']["last_events"][-1]["event"] == "silence_start"
    assert status["Stereo"]["state"] == "silent"  # the worst of its channels
    assert [c["state"] for c in status["Stereo"]["channels"]] == ["signal", "silent"]
    assert status["Missing"]["state"] == "down"

    dead.kind = "tone"
    _, end = m.wait_event('Dead "air"', "silence_end")
    assert end["duration"] > 0
    status = m.status()
    assert status['Dead "air"']["timeline"][-1]["end"] is not None
    # Tried again meanwhile (after about 1 s, then 2 s), still down: told once.
    assert status["Missing"]["events"] == {"down": 1}
    assert m.stop() == 0


def test_a_station_whose_input_ends_is_down_and_comes_back_up(tmp_path, feeds, monitors):
    feed = feeds(tmp_path / "a.fifo")
    m = monitors(write_stations(tmp_path / "s.toml", station_toml("A", feed.path)))
    feed.start()
    m.wait_status(lambda s: s["A"]["blocks"] >= 1)
    feed.close()
    _, down = m.wait_event("A", "down")
    assert down["reason"] == "end of stream"
    assert m.status()["A"]["state"] == "down"
    feed.start()  # the writer comes back; the monitor tries again
    _, up = m.wait_event("A", "up")
    assert up["duration"] > 0
    stations = m.wait_status(lambda s: s["A"]["state"] == "signal")
    assert stations["A"]["reconnects"] == 1
    assert [s["state"] for s in stations["A"]["timeline"]] == ["down"]
    assert stations["A"]["timeline"][0]["end"] is not None


# ---------------------------------------------------------------------------
# Stations given by a URL
# ---------------------------------------------------------------------------

# The URL's waits, short: a time-out of 2 s, attempts at most 2 s apart.
URL_OPTIONS = {"timeout": 2, "reconnect_max": 2}


def downs_and_ups(m, station):
    return [e["event"] for _, e in m.events if e["station"] == station
            and e["event"] in ("down", "up")]


@pytest.mark.parametrize("mount, state", [("/live.aac", "signal"), ("/silence.mp3", "silent")])
def test_a_url_station_is_read_and_its_state_served(tmp_path, monitors, stream_server, mount, state):
    m = monitors(write_stations(tmp_path / "s.toml", station_toml(
        "Web", stream_server.url(mount), **URL_OPTIONS)))
    stations = m.wait_status(lambda s: s["Web"]["state"] == state and s["Web"]["blocks"] >= 3)
    assert stations["Web"]["input"] == stream_server.url(mount)
    assert stations["Web"]["reconnects"] == 0
    parsed = samples(m.get("/metrics")[2].decode())
    assert value(parsed, "korvane_station_state", station="Web", state=state) == 1
    assert value(parsed, "korvane_station_reconnects_total", station="Web") == 0
    assert downs_and_ups(m, "Web") == []


@pytest.mark.parametrize("mount, cue, reason, state", [
    # Refused from the first attempt on: never opened, then up.
    ("/live.aac", "refused", "HTTP 503 Service Unavailable", "signal"),
    # Cut while a silent stretch is open; the attempts after it are refused.
    ("/silence.mp3", "killed", "end of stream", "silent"),
])
def test_a_url_station_down_and_up_reconnected_by_its_feed(tmp_path, monitors, stream_server,
                                                            mount, cue, reason, state):
    receiver = Receiver()
    try:
        url = stream_server.url(mount)
        m_file = write_stations(tmp_path / "s.toml", station_toml(
            "Web", url, **URL_OPTIONS,
            alerts=[{"type": "webhook", "url": receiver.url, "events": ["down", "up"]}]))
        if cue == "refused":
            stream_server.set_down(503)
        m = monitors(m_file)
        if cue == "killed":
            m.wait_event("Web", "silence_start", timeout=60)
            stream_server.set_down(503)
            stream_server.kill_streams()
        _, down = m.wait_event("Web", "down")
        assert down["reason"] == reason
        stations = m.wait_status(lambda s: s["Web"]["state"] == "down")
        assert stations["Web"]["down_reason"] == reason
        # Refused again and again meanwhile (attempts 1 s, then 2 s apart),
        # each no news.
        refused = stream_server.mount_requests(mount)
        m.wait_status(lambda s: stream_server.mount_requests(mount) >= refused + 2)
        assert downs_and_ups(m, "Web") == ["down"]
        stream_server.set_down(None)
        _, up = m.wait_event("Web", "up")
        assert up["duration"] > 0
        if cue == "killed":
            # The feed's own reconnection: stream time stood still across
            # the outage, which neither ended nor lengthened the stretch.
            assert up["time"] == down["time"] > 0
        blocks = m.status()["Web"]["blocks"]
        stations = m.wait_status(lambda s: s["Web"]["state"] == state
                                 and s["Web"]["blocks"] >= blocks + 2)
        assert stations["Web"]["reconnects"] == 1
        assert stations["Web"]["events"].get("down") == 1
        assert "silence_end" not in stations["Web"]["events"]
        parsed = samples(m.get("/metrics")[2].decode())
        assert value(parsed, "korvane_station_reconnects_total", station="Web") == 1
        assert value(parsed, "korvane_station_state", station="Web", state=state) == 1
        # Told once each, in the log and to the target.
        assert downs_and_ups(m, "Web") == ["down", "up"]
        assert sum('"event":"down"' in line for _, line in m.log if line) == 1
        bodies = [json.loads(r["body"]) for r in receiver.wait_requests(2)]
        assert [(b["station"], b["event"]) for b in bodies] == [("Web", "down"), ("Web", "up")]
        assert bodies[0]["reason"] == reason
    finally:
        receiver.close()


def test_a_url_stations_stall_goes_on_as_its_outage(tmp_path, monitors, stream_server):
    """A stream that stops sending is stalled, then down at the time-out:
    one outage, whose up ends the stall too."""
    m = monitors(write_stations(tmp_path / "s.toml", station_toml(
        "Web", stream_server.url("/stall.mp3?after=100000"), stall_timeout=0.5, **URL_OPTIONS)))
    _, stalled = m.wait_event("Web", "stalled")
    _, down = m.wait_event("Web", "down")
    assert down["reason"] == "no data for 2 s"
    _, up = m.wait_event("Web", "up")
    assert up["time"] == down["time"] >= stalled["time"]
    # The stream comes back with its first bytes again, and stalls again.
    m.wait_event("Web", "stalled", nth=2)
    told = [e["event"] for _, e in m.events if e["station"] == "Web"
            and e["event"] in ("stalled", "resumed", "down", "up")]
    # (A frame or two the demuxer held back may come when the wait fails:
    # then a resumed comes before the down.)
    first_up = told.index("up")
    assert told[0] == "stalled" and told[:first_up].count("down") == 1
    # Over with the up: the next stall is news.
    assert told[first_up + 1] == "stalled"


# ---------------------------------------------------------------------------
# Alerts
# ---------------------------------------------------------------------------

def test_webhook_signed_and_retried_once_after_a_5xx(tmp_path, feeds, monitors):
    receiver = Receiver(statuses=[500])
    try:
        feed = feeds(tmp_path / "a.fifo")
        stations = write_stations(tmp_path / "s.toml", station_toml(
            "A", feed.path, alerts=[{"type": "webhook", "url": receiver.url,
                                     "secret_env": "HOOK_SECRET", "events": ["silence_start"]}]))
        m = monitors(stations, env={"HOOK_SECRET": "s3cret"})
        feed.start()
        m.wait_status(lambda s: s["A"]["blocks"] >= 1)
        feed.kind = "silence"
        m.wait_event("A", "silence_start")
        first, retry = receiver.wait_requests(2)
        assert first["status"] == 500 and retry["status"] == 200
        assert first["body"] == retry["body"]
        for request in (first, retry):
            assert request["headers"]["X-Korvane-Signature"] == signature("s3cret", request["body"])
            assert request["headers"]["Content-Type"] == "application/json"
        body = json.loads(retry["body"])
        assert body["station"] == "A" and body["event"] == "silence_start"
        assert {"time", "wall_time", "detected_at", "peak_dbfs", "cv"} <= body.keys()
        # Delivered: counted once, and not sent a third time.
        m.wait_status(lambda s: s["A"]["alerts"]["sent"] == 1)
        feed.kind = "tone"
        m.wait_event("A", "silence_end")  # not wanted by the target
        assert m.status()["A"]["alerts"] == {"sent": 1, "failed": 0, "dropped": 0, "suppressed": 0}
        assert len(receiver.requests) == 2
        assert all("s3cret" not in line for _, line in m.log if line)
    finally:
        receiver.close()


@pytest.mark.parametrize("connection, one_connection", [
    ("keep", True),    # both alerts on the connection the first opened
    ("drop", False),   # closed after the first: the second opens another
    ("close", False),  # HTTP/1.0
])
def test_webhook_alerts_of_a_target_reuse_its_connection(tmp_path, feeds, monitors,
                                                         connection, one_connection):
    receiver = Receiver(connection=connection)
    try:
        feed = feeds(tmp_path / "a.fifo")
        stations = write_stations(tmp_path / "s.toml", station_toml(
            "A", feed.path, alerts=[{"type": "webhook", "url": receiver.url,
                                     "events": ["silence_start", "silence_end"]}]))
        m = monitors(stations)
        feed.start()
        m.wait_status(lambda s: s["A"]["blocks"] >= 1)
        feed.kind = "silence"
        m.wait_event("A", "silence_start")
        receiver.wait_requests(1)
        feed.kind = "tone"
        m.wait_event("A", "silence_end")
        first, second = receiver.wait_requests(2)
        assert [json.loads(r["body"])["event"] for r in (first, second)] == [
            "silence_start", "silence_end"]
        assert (first["peer"] == second["peer"]) == one_connection
        m.wait_status(lambda s: s["A"]["alerts"]["sent"] == 2)
        assert m.status()["A"]["alerts"]["failed"] == 0
        assert not [line for _, line in m.log if line and "webhook" in line]
    finally:
        receiver.close()


def test_a_slow_receiver_holds_back_neither_analysis_nor_events(tmp_path, feeds, monitors):
    receiver = Receiver(delay=6.0)
    try:
        feed = feeds(tmp_path / "a.fifo")
        stations = write_stations(tmp_path / "s.toml", station_toml(
            "A", feed.path, alerts=[{"type": "webhook", "url": receiver.url, "timeout": 20.0}]))
        m = monitors(stations)
        feed.start()
        m.wait_status(lambda s: s["A"]["blocks"] >= 1)
        feed.kind = "silence"
        seen, _ = m.wait_event("A", "silence_start")
        blocks = m.status()["A"]["blocks"]
        feed.kind = "tone"
        ended, _ = m.wait_event("A", "silence_end")
        # Told while the receiver still holds the first alert.
        assert not receiver.requests
        assert ended - seen < 5.0
        assert m.status()["A"]["blocks"] > blocks
        requests = receiver.wait_requests(2)
        assert [json.loads(r["body"])["event"] for r in requests] == ["silence_start", "silence_end"]
    finally:
        receiver.close()


def test_command_targets_get_the_event_and_their_failures_are_logged(tmp_path, feeds, monitors):
    out = tmp_path / "got.json"
    script = tmp_path / "take.py"
    script.write_text("import sys\nopen(sys.argv[1], 'w').write(sys.stdin.read())\n")
    feed = feeds(tmp_path / "a.fifo")
    wanted = ["silence_start"]
    stations = write_stations(tmp_path / "s.toml", station_toml("A", feed.path, alerts=[
        {"type": "command", "command": [sys.executable, str(script), str(out)], "events": wanted},
        {"type": "command", "command": [sys.executable, "-c", "raise SystemExit(3)"], "events": wanted},
        {"type": "command", "command": [sys.executable, "-c", "import time; time.sleep(60)"],
         "events": wanted, "timeout": 1.0},
        {"type": "command", "command": [str(tmp_path / "no-such-program")], "events": wanted},
    ]))
    m = monitors(stations)
    feed.start()
    m.wait_status(lambda s: s["A"]["blocks"] >= 1)
    feed.kind = "silence"
    _, event = m.wait_event("A", "silence_start")
    m.wait_status(lambda s: s["A"]["alerts"]["sent"] + s["A"]["alerts"]["failed"] == 4)
    assert m.status()["A"]["alerts"]["sent"] == 1
    assert json.loads(out.read_text()) == event
    m.wait_line(lambda l: "exited with status 3" in l)
    m.wait_line(lambda l: "still running after 1 s: killed" in l)
    m.wait_line(lambda l: "no-such-program" in l and "cannot run" in l)


# ---------------------------------------------------------------------------
# The stations file and its reload
# ---------------------------------------------------------------------------

def test_reload_adds_removes_and_restarts_only_what_changed(tmp_path, feeds, monitors):
    a, b, c = (feeds(tmp_path / f"{n}.fifo") for n in "abc")
    path = tmp_path / "s.toml"
    write_stations(path, station_toml("A", a.path), station_toml("B", b.path),
                   station_toml("Keep", c.path))
    m = monitors(path)
    for f in (a, b, c):
        f.start()
    m.wait_status(lambda s: all(s[n]["blocks"] >= 2 for n in ("A", "B", "Keep")))
    keep = m.status()["Keep"]
    # B's writer goes first: one that wrote on across the restart would feed
    # the new run the old stream's middle, with no header.
    b.close()
    m.wait_event("B", "down")
    new = feeds(tmp_path / "new.fifo").start()
    write_stations(path, station_toml("B", b.path, silence_threshold=0.9),
                   station_toml("Keep", c.path), station_toml("New", new.path))
    mark = len(m.log)
    m.reload()
    m.wait_line(lambda l: "read again: 3 station(s)" in l, after=mark)
    m.wait_line(lambda l: '"A": removed' in l, after=mark)
    m.wait_line(lambda l: '"B": changed, restarting' in l, after=mark)
    stations = m.wait_status(lambda s: "New" in s and s["New"]["blocks"] >= 1)
    assert "A" not in stations
    # Keep ran on: in its state since before, its counts going on.
    assert stations["Keep"]["since"] == keep["since"]
    m.wait_status(lambda s: s["Keep"]["blocks"] > keep["blocks"] + 2)
    assert not any('"Keep"' in l for _, l in m.log[mark:] if l)
    # B restarted with the new threshold: its tone is now silence.
    b.start()
    m.wait_event("B", "silence_start")

    # A file that does not parse is told, and the stations run on.
    path.write_text("[[station]\nname = 'broken'\n")
    mark = len(m.log)
    m.reload()
    line = m.wait_line(lambda l: "stations run on as they were" in l, after=mark)
    assert "s.toml:1" in line
    assert set(m.status()) == {"B", "Keep", "New"}


def test_reload_of_alert_targets_alone_keeps_the_station_running(tmp_path, feeds, monitors):
    # The old target still holds its alert when the reload comes.
    old, new = Receiver(delay=1.0), Receiver()
    try:
        feed = feeds(tmp_path / "a.fifo")
        path = tmp_path / "s.toml"
        write_stations(path, station_toml("A", feed.path, alerts=[{"type": "webhook",
                                                                   "url": old.url}]))
        m = monitors(path)
        feed.start()
        m.wait_status(lambda s: s["A"]["blocks"] >= 2)
        feed.kind = "silence"
        _, start = m.wait_event("A", "silence_start")
        before = m.wait_status(lambda s: s["A"]["state"] == "silent")["A"]
        write_stations(path, station_toml("A", feed.path, alerts=[{"type": "webhook",
                                                                   "url": new.url}]))
        mark = len(m.log)
        m.reload()
        m.wait_line(lambda l: 'station "A": alerts changed' in l, after=mark)
        # Its input, stretch and state ran on: no restart, no outage.
        after = m.status()["A"]
        assert after["since"] == before["since"] and after["blocks"] >= before["blocks"]
        feed.kind = "tone"
        _, end = m.wait_event("A", "silence_end")
        assert end["time"] - end["duration"] == pytest.approx(start["time"])
        feed.kind = "silence"
        m.wait_event("A", "silence_start", nth=2)
        assert [json.loads(r["body"])["event"] for r in new.wait_requests(2)] == [
            "silence_end", "silence_start"]
        m.wait_status(lambda s: s["A"]["alerts"]["sent"] == 3)
        assert not any(e["event"] in ("down", "up") for _, e in m.events if e["station"] == "A")
        assert not any("restarting" in l for _, l in m.log[mark:] if l)
        # A stop delivers whatever is still queued: the old target then has
        # had all it was ever sent, the alert it held at the reload alone.
        assert m.stop() == 0
        assert [json.loads(r["body"])["event"] for r in old.requests] == ["silence_start"]
    finally:
        old.close()
        new.close()


@pytest.mark.parametrize("content, mode, message", [
    ("[[station]]\nname = 'A'\n", 0o600, 'station "A": input is missing'),
    ("[[station]]\nname = 'A'\ninput = 'x'\nblock = -1\n", 0o600, "block must be a positive number"),
    ("[[station]]\nname = 'A'\ninput = 'x'\nblok = 1\n", 0o600, "unknown key blok"),
    ("[[station]]\nname = 'A'\ninput = 'x'\n[[station]]\nname = 'A'\ninput = 'y'\n", 0o600,
     "a station of this name comes earlier"),
    ("[[station]]\nname = 'A'\ninput = 'x'\n[[station.alert]]\ntype = 'webhook'\n"
     "url = 'http://127.0.0.1:1/'\nsecret = 'k'\n", 0o644, "may be read by others (mode 0644)"),
    ("[[station]]\nname = 'A'\ninput = 'x'\n[[station.alert]]\ntype = 'command'\n"
     "command = ['notify-send']\n", 0o600, "absolute path"),
    ("[[station]]\nname = 'A'\ninput = 'x'\n[[station.alert]]\ntype = 'webhook'\n"
     "url = 'file:///etc/passwd'\n", 0o600, "url must start with http:// or https://"),
    ("[[station]]\nname = 'A'\ninput = 'x'\n[[station.alert]]\ntype = 'webhook'\n"
     "url = 'http://127.0.0.1:1/'\nevents = ['silence']\n", 0o600, "unknown event silence"),
    ("[[station]\n", 0o600, "s.toml:1:"),
    ("[[station]]\nname = 'A'\ninput = 'ftp://127.0.0.1/x.mp3'\n", 0o600,
     "input: cannot open a 'ftp' URL"),
    ("[[station]]\nname = 'A'\ninput = 'http://127.0.0.1:0/x.mp3'\n", 0o600,
     "input: not a URL that can be opened: the port '0'"),
    ("[[station]]\nname = 'A'\ninput = 'http://127.0.0.1/x'\ntimeout = 0\n", 0o600,
     "timeout must be a positive number"),
    ("[defaults]\nreconnect_max = 0.5\n", 0o600, "reconnect_max must be at least 1"),
])
def test_a_stations_file_with_errors_is_refused_naming_the_error(tmp_path, content, mode, message):
    path = tmp_path / "s.toml"
    path.write_text(content)
    os.chmod(path, mode)
    r = subprocess.run([str(MONITOR), str(path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
    assert message in r.stderr
    assert str(path) in r.stderr


@pytest.mark.parametrize("args, message", [
    ([], "STATIONS is required"),
    (["--listen", "nowhere", "s.toml"], "--listen: expected ADDR:PORT"),
    (["--bogus", "s.toml"], "--bogus"),
])
def test_usage_errors_exit_2(tmp_path, args, message):
    r = subprocess.run([str(MONITOR), *args], capture_output=True, text=True, timeout=60,
                       cwd=write_stations(tmp_path / "s.toml", "").parent)
    assert r.returncode == 2
    assert message in r.stderr


def test_listening_beyond_loopback_needs_a_token_and_a_token_is_checked(tmp_path, feeds, monitors):
    path = write_stations(tmp_path / "s.toml", "")
    r = subprocess.run([str(MONITOR), "--listen", "0.0.0.0:0", str(path)], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 1 and "needs a token" in r.stderr
    token = tmp_path / "token"
    token.write_text("t0ken\n")
    os.chmod(token, 0o600)
    m = monitors(path, "--token-file", token)
    for target in ("/metrics", "/status.json"):
        with pytest.raises(Exception, match="401"):
            m.get(target)
        with pytest.raises(Exception, match="401"):
            m.get(target, {"Authorization": "Bearer t0kem"})
        assert m.get(target, {"Authorization": "Bearer t0ken"})[0] == 200
    assert m.get("/")[0] == 200  # the page itself holds no data
    os.chmod(token, 0o644)
    r = subprocess.run([str(MONITOR), "--token-file", str(token), str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 2 and "may read it" in r.stderr


# ---------------------------------------------------------------------------
# The status page
# ---------------------------------------------------------------------------

TILE_STATE = "document.querySelector('[data-station=\"{}\"]')?.dataset.state"


def test_status_page_tile_turns_silent_within_two_seconds(tmp_path, feeds, monitors):
    names = {"Morning FM": "tone", "Night Talk": "tone", "Hiss Radio": "noise", "Jazz Stereo": "tone"}
    fs = {n: feeds(tmp_path / f"{i}.fifo", k) for i, (n, k) in enumerate(names.items())}
    stations = write_stations(tmp_path / "s.toml",
                              *(station_toml(n, f.path, stall_timeout=1.0, min_return=3.0)
                                for n, f in fs.items()),
                              station_toml("Offline", tmp_path / "offline.fifo"))
    m = monitors(stations)
    for f in fs.values():
        f.start()
    m.wait_status(lambda s: all(s[n]["blocks"] >= 1 for n in names))
    browser = Browser(tmp_path / "profile")
    try:
        browser.open(f"http://127.0.0.1:{m.port}/")
        browser.wait_for(TILE_STATE.format("Night Talk") + " === 'signal'")
        fs["Night Talk"].kind = "silence"
        seen, _ = m.wait_event("Night Talk", "silence_start")
        browser.wait_for(TILE_STATE.format("Night Talk") + " === 'silent'")
        assert time.monotonic() - seen < 2.0
        text = browser.evaluate("document.querySelector('[data-station=\"Night Talk\"]').innerText")
        assert "silent" in text and "for " in text
        browser.wait_for(TILE_STATE.format("Hiss Radio") + " === 'noise'")
        browser.wait_for(TILE_STATE.format("Offline") + " === 'down'")
        fs["Jazz Stereo"].kind = "pause"
        browser.wait_for(TILE_STATE.format("Jazz Stereo") + " === 'stalled'")
        # The timeline shows the silent stretch.
        assert browser.wait_for(
            "document.querySelectorAll('[data-station=\"Night Talk\"] .timeline span.silent').length")
        shot = tmp_path / "monitor.png"
        browser.screenshot(shot)
        assert shot.stat().st_size > 10000
        if os.environ.get("KORVANE_MONITOR_SCREENSHOT"):
            shot.replace(os.environ["KORVANE_MONITOR_SCREENSHOT"])
    finally:
        browser.close()


def test_status_page_draws_folded_spans_as_several(tmp_path):
    """The page's own files served with a status document of a station that
    flickered: the span that stands for many stretches is drawn across
    their time, marked as several, and a lone stretch beside it as one."""
    site = tmp_path / "site"
    shutil.copytree(Path(__file__).resolve().parents[1] / "monitor" / "page", site)
    now = datetime(2026, 12, 21, 12, 0, tzinfo=timezone.utc)

    def at(hours):
        return (now - timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%S.000Z")

    timeline = [
        {"state": "silent", "start": at(20), "end": at(20 - 2 / 3600)},
        {"state": "silent", "start": at(6), "end": at(2), "count": 4800, "seconds": 4800.0},
        {"state": "down", "start": at(1), "end": at(0.5)},
        {"state": "silent", "start": at(10 / 3600), "end": None},
    ]
    station = {"name": "Flicker FM", "input": "https://radio.example/f.mp3", "state": "silent",
               "since": at(10 / 3600), "seconds_in_state": 10.0, "peak_dbfs": None,
               "blocks": 86400, "reconnects": 1, "alerts": {}, "events": {},
               "last_events": [], "timeline": timeline}
    (site / "status.json").write_text(json.dumps({"now": at(0), "stations": [station]}))
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(site))
    handler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    browser = Browser(tmp_path / "profile")
    try:
        browser.open(f"http://127.0.0.1:{server.server_address[1]}/index.html")
        spans = browser.wait_for(
            "(() => { const s = [...document.querySelectorAll('.timeline span')];"
            " return s.length === 4 && s.map(e => ({cls: e.className, title: e.title,"
            " width: parseFloat(e.style.width), right: parseFloat(e.style.right),"
            " opacity: e.style.opacity})); })()")
        lone, folded, down, current = spans
        assert lone["cls"] == "silent" and lone["title"].startswith("silent from")
        assert folded["cls"] == "silent folded"
        assert folded["title"].startswith("4800 silent stretches, 1 h 20 min in all, from")
        assert abs(folded["width"] - 4 / 24 * 100) < 0.01 and abs(folded["right"] - 2 / 24 * 100) < 0.01
        assert float(folded["opacity"]) < 1  # paler: they filled a third of it
        assert down["cls"] == "down" and current["title"].endswith(" on")
        shot = tmp_path / "folded.png"
        browser.screenshot(shot)
        if os.environ.get("KORVANE_MONITOR_FOLDED_SCREENSHOT"):
            shot.replace(os.environ["KORVANE_MONITOR_FOLDED_SCREENSHOT"])
    finally:
        browser.close()
        server.shutdown()
        server.server_close()
