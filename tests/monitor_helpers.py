"""What the station monitor's tests drive it with: the monitor itself (its
log lines read as they come), stations fed through FIFOs in real time, a
webhook receiver and a headless Chromium, all on loopback."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import queue
import signal
import subprocess
import threading
import time
import urllib.request

import numpy as np
import pytest

from conftest import LIB_DIR

MONITOR = LIB_DIR / "bundle" / "bin" / "korvane-monitor"
RATE = 8000
# The interpreter's start-up comes before the first block.
START_WAIT = 120.0
EVENT_WAIT = 30.0


def wav_header(channels=1, rate=RATE):
    """A streamed WAV's header: a writer that cannot seek back gives no length."""
    byte_rate = rate * channels * 2
    return (b"RIFF" + (0xFFFFFFFF).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
            + (1).to_bytes(2, "little") + channels.to_bytes(2, "little")
            + rate.to_bytes(4, "little") + byte_rate.to_bytes(4, "little")
            + (channels * 2).to_bytes(2, "little") + (16).to_bytes(2, "little")
            + b"data" + (0xFFFFFFFF).to_bytes(4, "little"))


def sound(kind, frames, rng, rate=RATE):
    if kind == "tone":
        t = np.arange(frames) / rate
        return 0.5 * np.sin(2 * np.pi * 440 * t)
    if kind == "noise":
        return rng.normal(0, 0.3, frames).clip(-1, 1)
    return np.zeros(frames)


class Feed:
    """A station's FIFO written in real time, 0.1 s at a time, with what
    `kind` says now: tone, noise, silence, or pause (nothing written); per
    channel a list of kinds."""

    def __init__(self, path, kind="tone", channels=1, rate=RATE):
        self.path = path
        self.kind = kind
        self.channels = channels
        self.rate = rate
        self.chunk = rate // 10
        self.written = 0  # frames
        self.times = []   # (frames written, monotonic time)
        os.mkfifo(path)
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        try:
            self._write()
        except (BrokenPipeError, OSError):
            pass  # the reader went: the input ends there

    def _write(self):
        rng = np.random.default_rng(len(str(self.path)))
        # Opens once the monitor reads; ends with the test.
        with open(self.path, "wb") as f:
            f.write(wav_header(self.channels, self.rate))
            begun = time.monotonic()
            n = 0
            while not self._stop.is_set():
                if self.kind == "pause":  # nothing comes: a stall
                    self._stop.wait(0.1)
                    begun += 0.1
                    continue
                kinds = self.kind if isinstance(self.kind, list) else [self.kind] * self.channels
                frames = np.stack([sound(k, self.chunk, rng, self.rate) for k in kinds], axis=1)
                f.write((frames * 32767).astype("<i2").tobytes())
                f.flush()
                n += 1
                self.written += self.chunk
                self.times.append((self.written, time.monotonic()))
                # Paced against the start: a late chunk makes the next one early.
                wait = begun + n * 0.1 - time.monotonic()
                if wait > 0:
                    self._stop.wait(wait)

    def close(self):
        """The writer goes: the station's input ends."""
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=10)

    def written_at(self, seconds):
        """When the frame at `seconds` of the stream was written (monotonic)."""
        frame = round(seconds * self.rate)
        for written, at in self.times:
            if written >= frame:
                return at
        return None


def station_toml(name, path, **options):
    lines = ["[[station]]", f"name = {json.dumps(name)}", f"input = {json.dumps(str(path))}"]
    alerts = options.pop("alerts", [])
    for key, value in options.items():
        lines.append(f"{key} = {json.dumps(value)}")
    for alert in alerts:
        lines.append("[[station.alert]]")
        for key, value in alert.items():
            lines.append(f"{key} = {json.dumps(value)}")
    return "\n".join(lines) + "\n"


DEFAULTS = "[defaults]\nblock = 0.5\nmin_duration = 1.0\nmin_return = 0.5\n\n"


class Monitor:
    """korvane-monitor running on a stations file, its lines read as they come."""

    def __init__(self, stations_file, *args, env=None):
        if not MONITOR.exists():
            pytest.fail(f"{MONITOR} is missing: build it with make build", pytrace=False)
        self.proc = subprocess.Popen(
            [str(MONITOR), "--listen", "127.0.0.1:0", *map(str, args), str(stations_file)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env={**{k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}, **(env or {})})
        self.lines = queue.Queue()
        self.log = []
        self.events = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_line(lambda l: "listening on" in l or "korvane-monitor:" in l, START_WAIT)
        assert "listening on 127.0.0.1:" in line, line
        self.port = int(line.rsplit(":", 1)[1])
        self.wait_line(lambda l: "running" in l, START_WAIT)

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            with self._cond:
                self.log.append((time.monotonic(), line))
                if line.startswith("{"):
                    self.events.append((time.monotonic(), json.loads(line)))
                self._cond.notify_all()
        with self._cond:
            self.log.append((time.monotonic(), None))
            self._cond.notify_all()

    def wait_line(self, match, timeout=EVENT_WAIT, after=0):
        deadline = time.monotonic() + timeout
        with self._cond:
            i = after
            while True:
                while i < len(self.log):
                    line = self.log[i][1]
                    if line is None:
                        pytest.fail("the monitor ended: " + "\n".join(l for _, l in self.log if l))
                    if match(line):
                        return line
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail("no such line; the log:\n" + "\n".join(l for _, l in self.log if l))
                self._cond.wait(left)

    def wait_event(self, station, kind, timeout=EVENT_WAIT, nth=1):
        """The nth event of `kind` of `station`: (monotonic time seen, event)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [(t, e) for t, e in self.events if e["station"] == station and e["event"] == kind]
                if len(found) >= nth:
                    return found[nth - 1]
                if self.log and self.log[-1][1] is None:
                    pytest.fail("the monitor ended: " + "\n".join(l for _, l in self.log if l))
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail(f"no {kind} of {station}; the log:\n" + "\n".join(l for _, l in self.log if l))
                self._cond.wait(left)

    def get(self, path, headers=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", headers=headers or {})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers, r.read()

    def status(self):
        return {s["name"]: s for s in json.loads(self.get("/status.json")[2])["stations"]}

    def wait_status(self, check, timeout=EVENT_WAIT):
        """Polls /status.json until `check(stations)` holds; returns them. A
        station not on the board yet (the interpreter still starting) is
        waited for."""
        deadline = time.monotonic() + timeout
        while True:
            stations = self.status()
            try:
                if check(stations):
                    return stations
            except KeyError:
                pass
            if time.monotonic() > deadline:
                pytest.fail(f"the state did not come: {stations}")
            time.sleep(0.05)

    def reload(self):
        self.proc.send_signal(signal.SIGHUP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                pytest.fail("the monitor did not stop on SIGTERM")
        return self.proc.returncode


def signature(secret, body):
    return "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()


class Receiver:
    """A webhook receiver on loopback: answers with `statuses` in turn (then
    200), after `delay` seconds; keeps every request, with the client's
    address (one per connection). `connection`: "close" answers as HTTP/1.0
    and closes; "keep" keeps the connection open for the next request
    (HTTP/1.1); "drop" answers as HTTP/1.1 but closes after each answer, as
    a server whose idle time-out is shorter than the pause between alerts."""

    def __init__(self, statuses=(), delay=0.0, connection="close"):
        self.statuses = list(statuses)
        self.delay = delay
        self.requests = []
        self._cond = threading.Condition()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0" if connection == "close" else "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                arrived = time.monotonic()
                if owner.delay:
                    time.sleep(owner.delay)
                with owner._cond:
                    status = owner.statuses.pop(0) if owner.statuses else 200
                    owner.requests.append({"body": body, "headers": dict(self.headers),
                                           "status": status, "arrived": arrived,
                                           "peer": self.client_address})
                    owner._cond.notify_all()
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()
                if connection == "drop":
                    self.close_connection = True

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # Many stations alert at once: the default backlog of 5 would
            # drop connections, which then wait for TCP's retransmission.
            request_queue_size = 256

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_port}/hook"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_requests(self, n, timeout=EVENT_WAIT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail(f"{len(self.requests)} requests came, not {n}")
                self._cond.wait(left)
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Browser:
    """Headless Chromium driven over its DevTools pipe (file descriptors 3
    and 4, messages ending in NUL): one page, scripts evaluated in it."""

    def __init__(self, profile_dir):
        self._to_r, self._to_w = os.pipe()
        self._from_r, self._from_w = os.pipe()
        # The child gets the ends as descriptors 3 and 4 (kept open by
        # pass_fds, which the child's clean-up after preexec_fn honours).
        ends = (self._to_r, self._from_w)

        def child():
            high = [os.dup(fd) for fd in ends]  # clear of 3 and 4
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--remote-debugging-pipe", f"--user-data-dir={profile_dir}",
             "--no-first-run", "--window-size=1280,800", "about:blank"],
            pass_fds=(3, 4), preexec_fn=child,
            # The sanitizer pass preloads its runtime for our code only.
            env={k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(self._to_r)
        os.close(self._from_w)
        self._out = os.fdopen(self._to_w, "wb", buffering=0)
        self._in = os.fdopen(self._from_r, "rb", buffering=0)
        self._buffer = b""
        self._id = 0
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable", session=True)

    def call(self, method, session=False, **params):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        self._out.write(json.dumps(message).encode() + b"\0")
        while True:
            reply = self._next()
            if reply.get("id") == self._id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def _next(self):
        while b"\0" not in self._buffer:
            chunk = self._in.read(65536)
            if not chunk:
                raise RuntimeError("Chromium ended")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def open(self, url):
        self.call("Page.navigate", session=True, url=url)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=True, expression=expression,
                           returnByValue=True)
        return result["result"].get("value")

    def wait_for(self, expression, timeout=EVENT_WAIT):
        """Evaluates until the value is truthy; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                pytest.fail(f"the page never made {expression} true")
            time.sleep(0.05)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", session=True, format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
