"""A loopback HTTP server that plays radio station for the readers' tests and
benchmarks: Icecast-like mounts of MP3, AAC (ADTS) and Ogg at real time with
ICY headers and in-band titles, HLS made by ffmpeg, and faults on cue.

It listens on 127.0.0.1 on a port of the system's choosing (https with a
``tls`` context), serves each
connection on a thread of its own, and stops by itself after ``time_limit``
seconds, or when the fixture's test ends.

Paths:
  /live.mp3, /live.aac, /live.ogg   a mount at real time (MP3 and AAC loop
                                    for ever, Ogg plays once) after a burst
                                    (?burst=SECONDS, default 2); ICY metadata
                                    when the client asks (Icy-MetaData: 1);
                                    ?together=N holds the audio back until N
                                    such listeners have come, then all start
                                    at once
  /silence.mp3                      a mount of digital silence, looping
  /hls/index.m3u8                   HLS: the playlist and its segments
  /file-playlist.m3u8               a playlist whose segment is a file: URL
  /status/NNN                       answers with that HTTP status
  /kill.mp3?after=N                 N bytes of the mount, then a reset
  /stall.mp3?after=N                N bytes, then silence on an open line
  /trickle.mp3?rate=B               the mount at B bytes a second
  /garbage                          random bytes as audio/mpeg, at speed
  /loop/a, /loop/b                  redirects to each other
  /redirect?to=URL                  a redirect to URL (file:, rtmp: ...)
  /endless-headers, /endless-icy-headers
                                    header lines that never end
  /huge-chunk                       a chunked body whose first chunk
                                    announces 2^60 bytes, of garbage
  /huge-line                        a header line that never ends
  /endless-playlist.m3u8            an HLS playlist that never ends

On cue, for the live mounts: ``set_down(status)`` makes them answer with
that status (``set_down(None)`` to come back), ``kill_streams()`` resets
every mount connection open now; ``mount_requests(path)`` counts the
requests a mount has had, answered or refused. For a benchmark, ``note_sent(offsets)``
has each mount connection note when the audio byte at each of those offsets
went out; ``sent_times()`` gives them by the request's ``listener`` query.
``mounts`` adds mounts of other media in the directory. AAC (ADTS) mounts
go out frame by frame at their frames' times, as a source that encodes live
sends them (an encoder's frames of silence are far smaller than its
others); the other mounts at their mean byte rate.

Media come from ``make_media(directory)``: speech (espeak-ng) over a tone
and noise, encoded by ffmpeg.
"""

import functools
import math
import os
import random
import shutil
import socket
import struct
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest

from once_per_run import once_per_run

STATION = {"icy-name": "korvane test", "icy-genre": "test", "icy-br": "128", "icy-pub": "0"}
META_INTERVAL = 8192
# A real server's first burst, so that a player starts at once.
BURST_SECONDS = 2.0

MOUNTS = {
    # path: (file, content type, loops)
    "/live.mp3": ("live.mp3", "audio/mpeg", True),
    "/live.aac": ("live.aac", "audio/aac", True),
    "/live.ogg": ("live.ogg", "application/ogg", False),
    "/silence.mp3": ("silence.mp3", "audio/mpeg", True),
}


def outside_env():
    """The environment for other programs (ffmpeg, espeak-ng, openssl):
    without the sanitizer runtime a sanitized test run preloads for our own
    code, under which espeak-ng hangs."""
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def _ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True, env=outside_env())


def make_media(directory, seconds=20):
    """Writes the mounts' media into ``directory``: live.wav (what they hold),
    live.mp3 (CBR 128k), live.aac (ADTS), live.ogg (Vorbis), silence.mp3 and
    hls/ (index.m3u8 with 1-second MPEG-TS segments). Returns the directory as
    a Path."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    speech = directory / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(speech),
                    "This is the korvane test station. " * 4], check=True, env=outside_env())
    _ffmpeg("-i", str(speech),
            "-f", "lavfi", "-i", f"sine=frequency=330:duration={seconds}:sample_rate=44100",
            "-f", "lavfi", "-i", f"anoisesrc=duration={seconds}:amplitude=0.05:seed=3:sample_rate=44100",
            "-filter_complex",
            "[0:a]aresample=44100,apad[s];[s][1:a][2:a]amix=inputs=3:duration=shortest[m];"
            "[m]pan=stereo|c0=c0|c1=0.5*c0[out]",
            "-map", "[out]", "-t", str(seconds), "-c:a", "pcm_s16le", str(directory / "live.wav"))
    wav = str(directory / "live.wav")
    _ffmpeg("-i", wav, "-c:a", "libmp3lame", "-b:a", "128k", str(directory / "live.mp3"))
    _ffmpeg("-i", wav, "-c:a", "aac", "-b:a", "128k", "-f", "adts", str(directory / "live.aac"))
    _ffmpeg("-i", wav, "-c:a", "libvorbis", "-q:a", "3", str(directory / "live.ogg"))
    _ffmpeg("-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", str(seconds),
            "-c:a", "libmp3lame", "-b:a", "128k", str(directory / "silence.mp3"))
    hls = directory / "hls"
    hls.mkdir(exist_ok=True)
    _ffmpeg("-i", wav, "-t", "6", "-c:a", "aac", "-b:a", "96k", "-f", "hls", "-hls_time", "1",
            "-hls_list_size", "0", "-hls_segment_filename", str(hls / "seg%03d.ts"),
            str(hls / "index.m3u8"))
    return directory


def _duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "default=nw=1:nk=1", str(path)],
                         check=True, capture_output=True, text=True, env=outside_env()).stdout
    return float(out)


def _media_facts(file, content_type):
    """(mean bytes a second, ADTS frames or None) of a mount's file, asked
    of ffprobe once per file as it is, not once per server."""
    st = file.stat()
    return _facts_of(str(file), st.st_size, st.st_mtime_ns, content_type)


@functools.cache
def _facts_of(file, size, mtime_ns, content_type):
    frames = None
    if content_type == "audio/aac":
        data = Path(file).read_bytes()
        frames = ([end for end, _ in adts_frames(data)], 1024 / adts_rate(data))
    return size / _duration(file), frames


ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
              8000, 7350]


def adts_frames(data):
    """(end byte, samples) of each ADTS frame: 1024 samples each, and the
    decoder gives a frame's samples with no delay of its own."""
    frames, i = [], 0
    while i + 7 <= len(data):
        assert data[i] == 0xFF and data[i + 1] & 0xF0 == 0xF0, f"no ADTS sync at {i}"
        length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        frames.append((i + length, 1024))
        i += length
    return frames


def adts_rate(data):
    """The sample rate in the first ADTS header."""
    return ADTS_RATES[(data[2] >> 2) & 0xF]


def _icy_block(title):
    text = f"StreamTitle='{title}';".encode()
    blocks = (len(text) + 15) // 16
    return bytes([blocks]) + text.ljust(blocks * 16, b"\0")


class StreamServer:
    """The server; ``url(path)`` gives an address on it."""

    def __init__(self, media_dir, time_limit=120.0, tls=None, mounts=None):
        """``tls``: an ssl.SSLContext to serve https with; ``mounts``: more
        mounts, {path: (file, content type, loops)}."""
        self.media_dir = Path(media_dir)
        self.mounts = {**MOUNTS, **(mounts or {})}
        self._down = None
        self._lock = threading.Lock()
        self._mount_sockets = set()
        self._marks = []
        self._sent = {}
        self._rates = {}
        self._requests = {}
        self._barriers = {}  # ?together=N: the listeners that start at once
        self._frames = {}  # path: (frame end bytes, seconds a frame), for ADTS
        for path, (name, content_type, _) in self.mounts.items():
            self._rates[path], frames = _media_facts(self.media_dir / name, content_type)
            if frames is not None:
                self._frames[path] = frames
        server = self

        class Handler(_Handler):
            owner = server

        self._httpd = _Server(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        if tls is not None:
            self._httpd.socket = tls.wrap_socket(self._httpd.socket, server_side=True)
        self._scheme = "https" if tls is not None else "http"
        self.port = self._httpd.server_address[1]
        self._stopping = threading.Event()  # handlers end their loops
        self._stopped = threading.Event()  # the port is closed
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._timer = threading.Timer(time_limit, self.stop)
        self._timer.daemon = True

    def start(self):
        self._thread.start()
        self._timer.start()
        return self

    def stop(self):
        with self._lock:
            if self._stopping.is_set():
                return
            self._stopping.set()
        self._timer.cancel()
        with self._lock:
            for barrier in self._barriers.values():
                barrier.abort()  # its listeners' handlers end
        self.kill_streams()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._stopped.set()

    def wait_stopped(self, timeout=None):
        """True once the server has stopped (by itself or by stop())."""
        return self._stopped.wait(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def stopping(self):
        return self._stopping.is_set()

    def url(self, path):
        return f"{self._scheme}://127.0.0.1:{self.port}{path}"

    def set_down(self, status=503):
        """The live mounts answer with ``status`` (None: they play again)."""
        self._down = status

    def kill_streams(self):
        """Resets every live mount connection open now."""
        with self._lock:
            sockets = list(self._mount_sockets)
        for sock in sockets:
            _reset(sock)

    def mount_requests(self, path):
        """How many requests for the mount ``path`` came so far."""
        with self._lock:
            return self._requests.get(path, 0)

    # Used by the handler.
    def counted(self, path):
        with self._lock:
            self._requests[path] = self._requests.get(path, 0) + 1

    def down_status(self):
        return self._down

    def note_sent(self, offsets):
        """From now on each mount connection notes time.monotonic() when the
        audio byte at each of the sorted ``offsets`` has been written."""
        self._marks = list(offsets)

    def sent_times(self):
        """{listener: {offset index: time}} of the noted writes."""
        with self._lock:
            return {k: dict(v) for k, v in self._sent.items()}

    def _noted(self, listener):
        with self._lock:
            return self._sent.setdefault(listener, {})

    def rate(self, path):
        return self._rates[path]

    def frames(self, path):
        return self._frames.get(path)

    def barrier(self, n):
        with self._lock:
            return self._barriers.setdefault(n, threading.Barrier(n))

    def track(self, sock, on):
        with self._lock:
            (self._mount_sockets.add if on else self._mount_sockets.discard)(sock)


class _Server(ThreadingHTTPServer):
    """Closes the connections a handler marked with a reset instead of the
    orderly end."""

    def __init__(self, *args):
        super().__init__(*args)
        self.resets = set()

    def shutdown_request(self, request):
        if id(request) in self.resets:
            self.resets.discard(id(request))
            request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            request.close()
            return
        super().shutdown_request(request)


def _reset(sock):
    """Closes with a TCP reset, as a server that died would."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _Handler(BaseHTTPRequestHandler):
    # Icecast answers as HTTP/1.0 and closes at the end.
    protocol_version = "HTTP/1.0"
    owner: StreamServer

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        path, query = parts.path, {k: v[-1] for k, v in parse_qs(parts.query).items()}
        try:
            self._route(path, query)
        except (BrokenPipeError, ConnectionResetError, OSError, threading.BrokenBarrierError):
            pass

    def _stopped(self):
        return self.owner.stopping

    def _route(self, path, query):
        media = self.owner.media_dir
        if path in self.owner.mounts:
            self._mount(path, listener=query.get("listener"),
                        burst=float(query.get("burst", BURST_SECONDS)),
                        together=int(query.get("together", 0)))
        elif path.startswith("/hls/"):
            self._file(media / "hls" / Path(path).name)
        elif path == "/file-playlist.m3u8":
            segment = (media / "hls" / "seg000.ts").resolve()
            body = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                    f"#EXTINF:1.0,\nfile://{segment}\n#EXT-X-ENDLIST\n").encode()
            self._send(200, "application/vnd.apple.mpegurl", body)
        elif path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            self._send(code, "text/plain", b"no\n")
        elif path in ("/kill.mp3", "/stall.mp3"):
            self._cut(path, int(query.get("after", "65536")))
        elif path == "/trickle.mp3":
            self._mount("/live.mp3", rate=float(query.get("rate", "100")), burst=0)
        elif path == "/garbage":
            self._garbage()
        elif path in ("/loop/a", "/loop/b"):
            self._redirect("/loop/b" if path == "/loop/a" else "/loop/a")
        elif path == "/redirect":
            self._redirect(query["to"])
        elif path in ("/endless-headers", "/endless-icy-headers"):
            self._endless_headers("icy-x-" if "icy" in path else "X-Pad-")
        elif path == "/huge-chunk":
            self._huge_chunk()
        elif path == "/endless-playlist.m3u8":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                             b"\r\n#EXTM3U\n#EXT-X-TARGETDURATION:1\n")
            lines = iter(range(1 << 62))
            self._until_stopped(lambda: self.wfile.write(b"".join(
                b"#EXTINF:1.0,\nseg%d.ts\n" % next(lines) for _ in range(1024))))
        elif path == "/huge-line":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nX-Long: ")
            self._until_stopped(lambda: self.wfile.write(b"a" * 65536))
        else:
            self._send(404, "text/plain", b"not here\n")

    def _send(self, code, content_type, body):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _file(self, file):
        if not file.is_file():
            self._send(404, "text/plain", b"no such segment\n")
            return
        content_type = "application/vnd.apple.mpegurl" if file.suffix == ".m3u8" else "video/mp2t"
        self._send(200, content_type, file.read_bytes())

    def _redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _until_stopped(self, step, pause=0.0):
        while not self._stopped():
            step()
            if pause:
                time.sleep(pause)

    def _mount(self, path, rate=None, burst=BURST_SECONDS, listener=None, together=0):
        self.owner.counted(path)
        status = self.owner.down_status()
        if status is not None:
            self._send(status, "text/plain", b"mount down\n")
            return
        name, content_type, loops = self.owner.mounts[path]
        data = (self.owner.media_dir / name).read_bytes()
        # A given rate (the trickle) goes by bytes.
        frames = None if rate else self.owner.frames(path)
        rate = rate or self.owner.rate(path)
        icy = self.headers.get("Icy-MetaData") == "1"
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Cache-Control", "no-cache")
        for key, value in STATION.items():
            self.send_header(key, value)
        if icy:
            self.send_header("icy-metaint", str(META_INTERVAL))
        self.end_headers()
        self.owner.track(self.connection, True)
        try:
            if together:
                self.wfile.flush()
                self.owner.barrier(together).wait()
            self._play(data, rate, loops, icy, burst, listener, frames)
        finally:
            self.owner.track(self.connection, False)

    def _play(self, data, rate, loops, icy, burst, listener=None, frames=None):
        """Writes ``data`` at ``rate`` bytes a second after a burst of
        ``burst`` seconds, with an ICY title block every META_INTERVAL bytes
        when asked; with ``frames`` (their end bytes, seconds a frame) each
        frame once its time has come instead."""
        marks = self.owner._marks if listener is not None else []
        noted = self.owner._noted(listener) if marks else None
        mark = 0
        start = time.monotonic()
        sent = 0
        until_meta = META_INTERVAL
        pos = 0
        titles = 0
        while not self._stopped():
            if pos >= len(data):
                if not loops:
                    return
                pos = 0
            elapsed = time.monotonic() - start + burst
            if frames:
                ends, frame_seconds = frames
                whole, part = divmod(int(elapsed / frame_seconds), len(ends))
                due = whole * len(data) + (ends[part - 1] if part else 0)
                wait = (int(elapsed / frame_seconds) + 1) * frame_seconds - elapsed
            else:
                due = elapsed * rate
                wait = (sent - due) / rate
            if sent >= due:
                time.sleep(min(0.05, wait + 0.001))
                continue
            n = min(4096, len(data) - pos, math.ceil(due - sent))
            if icy:
                n = min(n, until_meta)
            # Taken before the write, which sends at once, where the time
            # after it waits for the interpreter lock among many listeners.
            written_at = time.monotonic()
            self.wfile.write(data[pos:pos + n])
            pos += n
            sent += n
            if icy:
                until_meta -= n
                if until_meta == 0:
                    titles += 1
                    self.wfile.write(_icy_block(f"Test tone {titles}"))
                    until_meta = META_INTERVAL
            self.wfile.flush()
            while mark < len(marks) and marks[mark] < sent:
                noted[mark] = written_at
                mark += 1

    def _cut(self, path, after):
        data = (self.owner.media_dir / MOUNTS["/live.mp3"][0]).read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.end_headers()
        self.wfile.write(data[:after])
        self.wfile.flush()
        if path == "/kill.mp3":
            self.server.resets.add(id(self.connection))
            return
        # The line stays open and quiet until the client goes or the server stops.
        self.connection.settimeout(0.1)
        while not self._stopped():
            try:
                if self.connection.recv(1) == b"":
                    return
            except socket.timeout:
                continue

    def _garbage(self):
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.end_headers()
        rng = random.Random(9)
        block = rng.randbytes(1 << 16)
        self._until_stopped(lambda: self.wfile.write(block))

    def _endless_headers(self, prefix):
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n")
        count = iter(range(1 << 62))
        self._until_stopped(lambda: self.wfile.write(
            b"".join(f"{prefix}{next(count)}: {'v' * 64}\r\n".encode() for _ in range(256))))

    def _huge_chunk(self):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
        self.wfile.write(b"%x\r\n" % (1 << 60))
        block = random.Random(4).randbytes(1 << 16)
        self._until_stopped(lambda: self.wfile.write(block))


@pytest.fixture(scope="session")
def stream_media(tmp_path_factory):
    """The mounts' media, made once per test run (tests/conftest.py makes
    this one fixture for every suite that uses it)."""
    for tool in ("ffmpeg", "ffprobe", "espeak-ng"):
        assert shutil.which(tool), f"{tool} is missing: scripts/setup.sh installs it"
    return Path(once_per_run(tmp_path_factory, "stream-media",
                             lambda directory: str(make_media(directory))))


@pytest.fixture
def stream_server(stream_media):
    """A running StreamServer, stopped when the test ends."""
    with StreamServer(stream_media, time_limit=float(os.environ.get("KORVANE_STREAM_LIMIT", 120))) as server:
        yield server
