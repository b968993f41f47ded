"""The FFmpeg reader (tools/input/) on URLs: tests/input/read_input against
the loopback station of tests/stream_server.py. A mount reads as its file
does, and every fault ends in its own reason with bounded memory."""

import socket
import ssl
import subprocess
import time

import pytest

from conftest import LIB_DIR
from stream_server import StreamServer, outside_env

READ_INPUT = LIB_DIR / "tests" / "input" / "read_input"
# Faults that wait for the time-out wait this long.
TIMEOUT = "2"
# What a run that reads a little costs, plus this, is the most a fault may.
RSS_SLACK_KB = 24 * 1024


def read_input(target, *args, timeout=60):
    """Runs the driver; returns (exit code, {key: [values]})."""
    assert READ_INPUT.is_file(), f"{READ_INPUT} is missing: build the project first"
    done = subprocess.run([str(READ_INPUT), *args, str(target)], capture_output=True, text=True,
                          timeout=timeout)
    lines = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition(": ")
        lines.setdefault(key, []).append(value)
    # For the assertion messages: a sanitizer's report, say.
    lines["stderr"] = done.stderr
    return done.returncode, lines


@pytest.fixture(scope="module")
def baseline_rss_kb(stream_media):
    """Peak RSS of a run that opens, decodes two seconds and ends."""
    rc, out = read_input(stream_media / "live.mp3", "--frames", "88200")
    assert rc == 0, out
    return int(out["rss_kb"][0])


@pytest.mark.parametrize("mount", ["live.mp3", "live.aac", "live.ogg"])
def test_mount_reads_as_its_file(stream_server, stream_media, mount):
    rc, live = read_input(stream_server.url("/" + mount), "--frames", "88200")
    assert rc == 0, live
    rc, local = read_input(stream_media / mount, "--frames", "88200")
    assert rc == 0, local
    # The ICY title blocks are taken out of the audio: the same samples.
    assert live["digest"] == local["digest"]
    assert live["frames"] == ["88200"]
    info = live["info"][0].split()
    assert info[:4] == ["44100", "2", "-1", "seekable=0"]
    assert "icy-name: korvane test" in live["station"][0]
    assert live["title"][0].startswith("Test tone ")
    assert "station" not in local


def test_hls_reads_as_the_local_playlist(stream_server, stream_media):
    rc, remote = read_input(stream_server.url("/hls/index.m3u8"))
    assert rc == 0, remote
    assert remote["end"] == ["end of stream"]
    rc, local = read_input(stream_media / "hls" / "index.m3u8")
    assert rc == 0, local
    assert remote["digest"] == local["digest"]
    # Six seconds of segments.
    assert abs(int(remote["frames"][0]) - 6 * 44100) < 4096
    assert "Apple HTTP Live Streaming" in remote["info"][0]


FAULTS = [
    # (path, reason, audio before the fault)
    ("/status/404", "HTTP 404 Not Found", False),
    ("/status/503", "HTTP 503 Service Unavailable", False),
    ("/status/401", "HTTP 401 Unauthorized", False),
    ("/kill.mp3?after=100000", "connection reset by the server", True),
    ("/stall.mp3?after=100000", f"no data for {TIMEOUT} s", True),
    ("/trickle.mp3?rate=20", f"no audio in the data for {TIMEOUT} s", False),
    ("/garbage", "invalid data (not a format FFmpeg reads, or damaged)", False),
    ("/huge-chunk", "invalid data (not a format FFmpeg reads, or damaged)", False),
    ("/loop/a", "too many redirects (8)", False),
    ("/redirect?to=file:///etc/passwd",
     "refused to follow a redirect to 'file:///etc/passwd': not allowed from this input", False),
    ("/redirect?to=rtmp://127.0.0.1:1/live",
     "refused to follow a redirect to 'rtmp://127.0.0.1:1/live': not allowed from this input",
     False),
    ("/file-playlist.m3u8", "refused to open a 'file' URL: not allowed from this input", False),
    ("/endless-headers", f"no response for {TIMEOUT} s", False),
    ("/endless-icy-headers", f"no response for {TIMEOUT} s", False),
    ("/huge-line", f"no response for {TIMEOUT} s", False),
    # What FFmpeg keeps of a playlist is many times its size.
    ("/endless-playlist.m3u8", "no audio in the first 2 MiB of data", False),
]


@pytest.mark.parametrize("path,reason,audio", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_gives_its_reason_in_bounded_memory(stream_server, baseline_rss_kb, path, reason,
                                                  audio):
    rc, out = read_input(stream_server.url(path), "--timeout", TIMEOUT)
    assert rc == 1, out
    assert out["error"] == [reason]
    assert (int(out["frames"][0]) > 0) == audio
    # Under AddressSanitizer, redzones, quarantine and caches per block size
    # multiply what many small blocks cost, and the figure measures the
    # sanitizer; the plain build checks the bound.
    if "sanitized" not in out:
        assert int(out["rss_kb"][0]) < baseline_rss_kb + RSS_SLACK_KB


def test_connection_refused():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    rc, out = read_input(f"http://127.0.0.1:{port}/live.mp3", "--timeout", TIMEOUT)
    assert (rc, out["error"]) == (1, ["connection refused"])


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/x.mp3", "gopher://127.0.0.1/x"])
def test_other_schemes_are_refused_by_name(url):
    rc, out = read_input(url)
    scheme = url.split(":")[0]
    assert rc == 1
    assert out["error"] == [f"cannot open a '{scheme}' URL (the URLs read are http, https, rtmp, "
                            "rtmps, rtsp, rtsps, srt, udp, rtp)"]


def test_mount_down_and_back_on_cue(stream_server):
    stream_server.set_down(503)
    rc, out = read_input(stream_server.url("/live.mp3"), "--timeout", TIMEOUT)
    assert (rc, out["error"]) == (1, ["HTTP 503 Service Unavailable"])
    stream_server.set_down(None)
    rc, out = read_input(stream_server.url("/live.mp3"), "--frames", "4410")
    assert (rc, out["end"]) == (0, ["limit"])


def test_mount_killed_while_read_ends_the_stream(stream_server):
    proc = subprocess.Popen([str(READ_INPUT), stream_server.url("/live.mp3")],
                            stdout=subprocess.PIPE, text=True)
    try:
        # Once the reader has opened the mount and read its burst, the
        # server goes away under it.
        assert proc.stdout.readline().startswith("info: ")
        stream_server.kill_streams()
        rest = proc.stdout.read()
        # The server closed the line: the stream's end, not a failure.
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "end: end of stream" in rest


def test_server_stops_by_itself(stream_media):
    server = StreamServer(stream_media, time_limit=0.5).start()
    assert server.wait_stopped(timeout=30)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.port), timeout=5).close()


def test_descriptor_and_path_read_alike(stream_media):
    """A file given by path and the same file piped through standard input."""
    rc, by_path = read_input(stream_media / "live.aac", "--frames", "44100")
    with open(stream_media / "live.aac", "rb") as f:
        done = subprocess.run([str(READ_INPUT), "--frames", "44100", "-"], stdin=f,
                              capture_output=True, text=True, timeout=60)
    assert rc == 0 and done.returncode == 0
    assert f"digest: {by_path['digest'][0]}" in done.stdout


def _free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _bound(port, table):
    """Whether a socket of /proc/net/<table> is bound to ``port`` (TCP: listening)."""
    with open(f"/proc/net/{table}") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state = fields[1], fields[3]
            if int(local.split(":")[1], 16) == port and (table != "tcp" or state == "0A"):
                return True
    return False


def _wait_bound(port, table, proc):
    deadline = time.monotonic() + 20
    while not _bound(port, table):
        assert proc.poll() is None, "the other side ended before it was ready"
        assert time.monotonic() < deadline, f"nothing bound to {table} port {port}"
        time.sleep(0.02)


def _ffmpeg_sender(source, fmt, url, *extra):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                             "-i", str(source), "-t", "8", "-c", "copy", "-f", fmt, *extra, url],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=outside_env())


LIVE_PROTOCOLS = [
    # (scheme, media, muxer, sender's extra options, format the reader sees)
    ("srt", "live.mp3", "mpegts", (), "MPEG-TS (MPEG-2 Transport Stream), MP3"),
    ("rtmp", "live.aac", "flv", ("-listen", "1"), "FLV (Flash Video), AAC"),
]


@pytest.mark.parametrize("scheme,media,muxer,extra,fmt", LIVE_PROTOCOLS,
                         ids=[p[0] for p in LIVE_PROTOCOLS])
def test_live_protocol_from_an_ffmpeg_server(stream_media, scheme, media, muxer, extra, fmt):
    """ffmpeg serves (an SRT listener, an RTMP server); the reader calls."""
    if scheme == "srt":
        port = _free_port(socket.SOCK_DGRAM)
        url, table = f"srt://127.0.0.1:{port}", "udp"
        serve = url + "?mode=listener"
    else:
        port = _free_port()
        url, table = f"rtmp://127.0.0.1:{port}/live/test", "tcp"
        serve = url
    sender = _ffmpeg_sender(stream_media / media, muxer, serve, *extra)
    try:
        _wait_bound(port, table, sender)
        rc, out = read_input(url, "--frames", "44100", "--timeout", "5")
    finally:
        sender.kill()
        sender.wait()
    assert (rc, out.get("end")) == (0, ["limit"]), out
    assert fmt in out["info"][0]


def test_udp_from_an_ffmpeg_sender(stream_media):
    """The reader binds the port; ffmpeg sends MPEG-TS to it."""
    port = _free_port(socket.SOCK_DGRAM)
    reader = subprocess.Popen([str(READ_INPUT), "--frames", "44100", "--timeout", "5",
                               f"udp://127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True)
    sender = None
    try:
        _wait_bound(port, "udp", reader)
        sender = _ffmpeg_sender(stream_media / "live.mp3", "mpegts",
                                f"udp://127.0.0.1:{port}?pkt_size=1316")
        out, _ = reader.communicate(timeout=60)
    finally:
        for proc in (reader, sender):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
    assert reader.returncode == 0, out
    assert "end: limit" in out
    assert "MPEG-TS (MPEG-2 Transport Stream), MP3" in out


@pytest.mark.parametrize("url,reason", [
    ("udp://127.0.0.1:{udp}", f"no data for {TIMEOUT} s"),
    ("srt://127.0.0.1:{udp}", f"no response for {TIMEOUT} s"),
    ("rtmp://127.0.0.1:{tcp}/live/x", "connection refused"),
    ("rtsp://127.0.0.1:{tcp}/live", "connection refused"),
], ids=["udp", "srt", "rtmp", "rtsp"])
def test_live_protocol_with_nobody_there(url, reason):
    url = url.format(udp=_free_port(socket.SOCK_DGRAM), tcp=_free_port())
    rc, out = read_input(url, "--timeout", TIMEOUT)
    assert (rc, out["error"]) == (1, [reason])


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: (certificate, key) paths."""
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True,
                   env=outside_env())
    return cert, key


def test_https_checks_the_certificate(stream_media, certificate):
    cert, key = certificate
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    with StreamServer(stream_media, time_limit=60, tls=context) as server:
        url = server.url("/live.mp3")
        rc, out = read_input(url, "--timeout", "5")
        assert (rc, out["error"]) == (1, ["TLS: peer certificate failed verification"])
        # Trusted when the caller says so.
        rc, out = read_input(url, "--frames", "4410", "--ca-file", str(cert))
        assert (rc, out["end"]) == (0, ["limit"]), out
