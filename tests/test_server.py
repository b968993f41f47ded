"""The warm server of korvane-detect, end to end: started on first use or
explicitly, reused, ended when idle, reachable only by its owner, and giving
exactly what a run without it gives.

Every test has a runtime directory of its own (XDG_RUNTIME_DIR), so that it
meets only the servers it started, and stops them all before it ends."""

import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import LIB_DIR
from helpers import alive, process_state, run_on_terminal
from pcm_wav import write_wav

TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"
RATE = 16000
SERVED = re.compile(r"korvane-detect: served by the server, process (\d+)\n")

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")


@pytest.fixture(scope="module", autouse=True)
def built_tool():
    """A tool that was not built fails the run instead of skipping it."""
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build it with make build", pytrace=False)


# ---------------------------------------------------------------------------
# A private runtime directory and the servers in it
# ---------------------------------------------------------------------------
class Place:
    """Runs of the tool with its own runtime directory; knows its servers."""

    def __init__(self, root, tool=TOOL):
        self.tool = tool
        self.runtime = root / "run"
        self.runtime.mkdir(mode=0o700)
        self.dir = self.runtime / "korvane-detect"
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("PYTHON") and k != "KORVANE_DETECT_SERVER"}
        self.env["XDG_RUNTIME_DIR"] = str(self.runtime)
        # A backstop only: every test stops its servers itself.
        self.env["KORVANE_DETECT_SERVER_IDLE"] = "120"

    def run(self, *args, cold=False, **kwargs):
        env = dict(self.env, KORVANE_DETECT_SERVER="0") if cold else self.env
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("timeout", 300)
        return subprocess.run([str(self.tool), *map(str, args)], env=env, **kwargs)

    def status(self):
        """(pid or None, socket path)."""
        proc = self.run("--server", "status")
        text = proc.stdout.decode()
        found = re.match(r"(?:running: process (\d+), )?(?:not running: )?socket (\S+)\n", text)
        assert found, (proc.returncode, text, proc.stderr)
        assert proc.returncode == (0 if found.group(1) else 1)
        return (int(found.group(1)) if found.group(1) else None), found.group(2)

    def wait_running(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, _ = self.status()
            if pid:
                return pid
            time.sleep(0.05)
        pytest.fail("no server came up")

    def live_servers(self):
        """Lock files held: servers running, or starting."""
        held = []
        for lock in self.dir.glob("*.lock") if self.dir.is_dir() else []:
            with open(lock) as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    held.append(lock)
        return held

    def stop_all(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.live_servers():
            assert time.monotonic() < deadline, "a server did not stop"
            self.run("--server", "stop")
            time.sleep(0.05)


@pytest.fixture
def place(tmp_path):
    p = Place(tmp_path)
    yield p
    if p.dir.exists() and (p.dir.stat().st_mode & 0o777) == 0o700:
        p.stop_all()


@pytest.fixture(scope="module")
def warm(tmp_path_factory):
    """One running server for the comparisons."""
    p = Place(tmp_path_factory.mktemp("warm"))
    proc = p.run("--server", "start")
    assert proc.returncode == 0, proc.stderr
    yield p
    p.stop_all()


def wait_gone(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while alive(pid):
        assert time.monotonic() < deadline, f"process {pid} is still there"
        time.sleep(0.05)


class ShortName:
    """A name for `path` that fits a socket address however deep the test's
    directory is: through an open descriptor of its directory."""

    def __init__(self, path):
        self.fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
        self.name = f"/proc/self/fd/{self.fd}/{os.path.basename(path)}"

    def __enter__(self):
        return self.name

    def __exit__(self, *exc):
        os.close(self.fd)


# A 16-bit mono WAV stream of unknown length: the request waits for more.
STREAM_HEADER = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 0xFFFFFFFF, b"WAVE", b"fmt ", 16, 1, 1,
                            RATE, RATE * 2, 2, 16, b"data", 0xFFFFFFFF)


# A process group of its own under the test's process, as a shell makes for
# a job: SIGTSTP stops it whatever group the test runs in (in a group whose
# parent is gone, as under some CI runners, the kernel drops the stop).
AS_A_JOB = {"process_group": 0}


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(c) for c in f.read().split()]


# ---------------------------------------------------------------------------
# Sound
# ---------------------------------------------------------------------------
@pytest.fixture(scope="module")
def sounds(tmp_path_factory):
    d = tmp_path_factory.mktemp("sounds")
    rng = np.random.default_rng(7)
    t = np.arange(RATE * 3) / RATE
    speechy = 0.5 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 0.5 * t) > 0)
    files = {
        "noise.wav": write_wav(d / "noise.wav", 0.3 * rng.standard_normal(RATE * 4), RATE),
        "mixed.wav": write_wav(d / "mixed.wav", speechy, RATE),
        "stereo.wav": write_wav(d / "stereo.wav",
                                np.stack([speechy, 0.2 * rng.standard_normal(speechy.size)], 1),
                                RATE),
    }
    truncated = (d / "mixed.wav").read_bytes()
    (d / "truncated.wav").write_bytes(truncated[: len(truncated) * 2 // 3])
    files["truncated.wav"] = d / "truncated.wav"
    files["dir"] = d
    return files


# ---------------------------------------------------------------------------
# Start, reuse, stop
# ---------------------------------------------------------------------------
def test_first_run_is_cold_and_starts_the_server_that_serves_the_next(place, sounds):
    first = place.run("--verbose", sounds["noise.wav"])
    assert first.returncode == 0, first.stderr
    assert not SERVED.search(first.stderr.decode())
    assert "korvane 初始化完成" in first.stderr.decode()  # its own interpreter
    pid = place.wait_running()

    for _ in range(2):
        again = place.run("--verbose", sounds["noise.wav"])
        assert again.returncode == 0, again.stderr
        served = SERVED.search(again.stderr.decode())
        assert served and int(served.group(1)) == pid
        assert again.stdout == first.stdout
    # Only the one server, and only its owner can enter its directory.
    assert place.live_servers() == [next(place.dir.glob("*.lock"))]
    assert (place.dir.stat().st_mode & 0o777) == 0o700


def test_explicit_start_status_and_stop(place):
    assert place.status()[0] is None
    start = place.run("--server", "start")
    assert start.returncode == 0 and b"the server is ready" in start.stderr
    pid, path = place.status()
    assert pid and alive(pid) and os.path.exists(path)
    again = place.run("--server", "start")
    assert again.returncode == 0
    assert f"the server is running, process {pid}".encode() in again.stderr
    assert place.wait_running() == pid

    stop = place.run("--server", "stop")
    assert stop.stdout == f"korvane-detect: server {pid} stops\n".encode()
    wait_gone(pid)
    assert place.status()[0] is None and not os.path.exists(path)
    assert place.run("--server", "stop").stdout == b"korvane-detect: no server running\n"


@pytest.mark.parametrize("opt_out", [["--no-server"], "env"], ids=["option", "environment"])
def test_opting_out_neither_uses_nor_starts_a_server(place, sounds, opt_out):
    def run():
        if opt_out == "env":
            return subprocess.run([str(TOOL), "--verbose", str(sounds["noise.wav"])],
                                  capture_output=True, timeout=300,
                                  env=dict(place.env, KORVANE_DETECT_SERVER="0"))
        return place.run(*opt_out, "--verbose", sounds["noise.wav"])

    proc = run()
    assert proc.returncode == 0
    time.sleep(0.5)  # time enough for a server that would start to take its lock
    assert place.live_servers() == [] and place.status()[0] is None

    assert place.run("--server", "start").returncode == 0
    proc = run()
    assert proc.returncode == 0 and not SERVED.search(proc.stderr.decode())


def test_idle_server_ends(place, sounds):
    assert place.run("--server", "start", "--server-idle", "1").returncode == 0
    pid, path = place.status()
    # A request keeps it; the idle time counts from the last one.
    assert SERVED.search(place.run("-v", sounds["noise.wav"]).stderr.decode())
    wait_gone(pid)
    assert place.status()[0] is None and not os.path.exists(path)
    assert place.live_servers() == []


def test_stale_socket_is_replaced(place, sounds):
    _, path = place.status()
    # What a server killed outright leaves: a socket nobody listens on.
    with ShortName(path) as name, socket.socket(socket.AF_UNIX) as stale:
        stale.bind(name)
    cold = place.run("--verbose", sounds["mixed.wav"])
    assert cold.returncode == 0 and not SERVED.search(cold.stderr.decode())
    pid = place.wait_running()
    warm = place.run("--verbose", sounds["mixed.wav"])
    assert int(SERVED.search(warm.stderr.decode()).group(1)) == pid
    assert warm.stdout == cold.stdout


def test_killed_server_is_replaced(place, sounds):
    assert place.run("--server", "start").returncode == 0
    pid, _ = place.status()
    os.kill(pid, signal.SIGKILL)
    wait_gone(pid)
    cold = place.run(sounds["noise.wav"])
    assert cold.returncode == 0
    assert place.wait_running() != pid


@pytest.mark.parametrize("changed", ["libkorvane.so", "bin/korvane-detect"])
def test_server_ends_when_what_it_runs_changes(tmp_path, sounds, changed):
    # A bundle of its own, whose library and program this test may touch.
    bundle = tmp_path / "bundle"
    (bundle / "bin").mkdir(parents=True)
    shutil.copy2(TOOL, bundle / "bin")
    shutil.copy2(TOOL.parent.parent / "libkorvane.so", bundle)
    (bundle / "lib").symlink_to((TOOL.parent.parent / "lib").resolve())
    place = Place(tmp_path, bundle / "bin" / TOOL.name)
    try:
        assert place.run("--server", "start").returncode == 0, "the copied bundle does not start"
        pid, path = place.status()
        before = place.run(sounds["noise.wav"])
        os.utime(bundle / changed)
        wait_gone(pid)
        assert not os.path.exists(path)
        # The next run is cold, and the server it starts has a name of its own.
        after = place.run(sounds["noise.wav"])
        assert after.returncode == 0 and after.stdout == before.stdout
        new_pid = place.wait_running()
        assert new_pid != pid and place.status()[1] != path
    finally:
        place.stop_all()


# ---------------------------------------------------------------------------
# Only its owner
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("damage, reason", [
    ("mode", "has mode 0755, not 0700"),
    ("symlink", "is a symbolic link"),
    ("file", "is not a directory"),
    ("owner", "belongs to uid 65534, not to uid 0"),
])
def test_directory_that_is_not_private_is_refused(place, sounds, tmp_path, damage, reason):
    if damage == "owner":
        if os.geteuid() != 0:
            pytest.skip("needs root to give a directory away")
        place.dir.mkdir(mode=0o700)
        os.chown(place.dir, 65534, 65534)
    elif damage == "mode":
        place.dir.mkdir(mode=0o700)
        place.dir.chmod(0o755)
    elif damage == "symlink":
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir(mode=0o700)
        place.dir.symlink_to(elsewhere)
    else:
        place.dir.write_bytes(b"")
    cold = place.run(sounds["mixed.wav"], cold=True)
    proc = place.run(sounds["mixed.wav"])
    assert proc.returncode == 0 and proc.stdout == cold.stdout
    assert proc.stderr.decode() == f"korvane-detect: not using the server: {place.dir} {reason}\n"
    start = place.run("--server", "start")
    assert start.returncode == 1 and reason.encode() in start.stderr
    time.sleep(0.5)
    assert not list(tmp_path.glob("**/*.lock"))


@pytest.mark.parametrize("action, lead", [
    ("start", "cannot start the server: "),
    ("status", ""),
    ("stop", ""),
])
def test_controls_refuse_a_directory_that_is_not_private(place, action, lead):
    place.dir.mkdir(mode=0o700)
    place.dir.chmod(0o755)
    proc = place.run("--server", action)
    assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (
        1, b"", f"korvane-detect: {lead}{place.dir} has mode 0755, not 0700\n")


@pytest.fixture
def as_other_user():
    """Python code run with another uid as its effective uid, yet file access
    as root's (setfsuid), so that it reaches the private directory and only
    the peer-credential checks stand in its way."""
    if os.geteuid() != 0:
        pytest.skip("needs root to take on another uid")

    def run(code, socket_path, *args):
        prelude = textwrap.dedent("""
            import ctypes, os, sys
            libc = ctypes.CDLL(None, use_errno=True)
            os.setresuid(65534, 65534, 0)
            libc.setfsuid(0)
            assert os.geteuid() == 65534
        """)
        # In the socket's directory, so that its bare name is short enough.
        return subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(code),
                                 os.path.basename(socket_path), *args],
                                cwd=os.path.dirname(socket_path), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    return run


def test_server_refuses_another_user(place, as_other_user):
    assert place.run("--server", "start").returncode == 0
    pid, path = place.status()
    # A well-formed query, as the tool's own client sends it.
    query = struct.pack("=IBii", 9, ord("P"), 0, 0)
    peer = as_other_user("""
        import socket
        s = socket.socket(socket.AF_UNIX)
        s.connect(sys.argv[1])
        try:
            s.sendall(bytes.fromhex(sys.argv[2]))
            print(repr(s.recv(100)))
        except (BrokenPipeError, ConnectionResetError):  # closed before the query arrived
            print("b''")
    """, path, query.hex())
    out, err = peer.communicate(timeout=60)
    assert peer.returncode == 0, err
    assert out == "b''\n"  # closed without an answer
    # Its owner still gets one.
    with ShortName(path) as name, socket.socket(socket.AF_UNIX) as s:
        s.connect(name)
        s.sendall(query)
        answer = s.recv(100)
    assert answer[4:5] == b"P" and struct.unpack("=i", answer[-4:])[0] == pid


def test_client_refuses_a_server_of_another_user(place, sounds, as_other_user):
    _, path = place.status()
    fake = as_other_user("""
        import socket
        s = socket.socket(socket.AF_UNIX)
        s.bind(sys.argv[1])
        s.listen()
        print("listening", flush=True)
        conn, _ = s.accept()
        print(repr(conn.recv(100000)[:8]), flush=True)
    """, path)
    assert fake.stdout.readline() == "listening\n"
    try:
        proc = place.run(sounds["mixed.wav"])
        cold = place.run(sounds["mixed.wav"], cold=True)
        assert proc.returncode == 0 and proc.stdout == cold.stdout
        assert proc.stderr.decode() == (
            f"korvane-detect: not using the server: {path} is served by another user\n")
    finally:
        fake.kill()
        out, _ = fake.communicate(timeout=60)
    # It was connected to, and sent nothing: no descriptors, no command line.
    assert out == "" or out == "b''\n"
    time.sleep(0.5)
    assert place.live_servers() == []


# ---------------------------------------------------------------------------
# The same results
# ---------------------------------------------------------------------------
CASES = {
    "jsonl": ["--format", "jsonl", "{noise.wav}", "{mixed.wav}"],
    "table": ["--format", "table", "{mixed.wav}", "{stereo.wav}"],
    "summary": ["--summary", "{mixed.wav}", "{noise.wav}"],
    "jobs": ["--jobs", "3", "--block", "0.5", "{noise.wav}", "{mixed.wav}", "{stereo.wav}"],
    "hop and channel": ["--block", "0.5", "--hop", "0.25", "--channel", "2", "{stereo.wav}"],
    "debug trace": ["--debug", "--format", "jsonl", "{noise.wav}"],
    "missing file": ["missing.wav", "{noise.wav}"],
    "no such channel": ["--channel", "3", "{stereo.wav}"],
    "truncated": ["--format", "table", "{truncated.wav}"],
    "relative names": ["--format", "jsonl", "noise.wav", "-o", "out.jsonl"],
    "stdin": ["--format", "jsonl", "-"],
}


def expand(args, sounds):
    """{name} in the arguments is the path of that sound."""
    out = []
    for a in args:
        for name, path in sounds.items():
            a = a.replace("{" + name + "}", str(path))
        out.append(a)
    return out


def library_lines(text):
    """The library's own start and stop lines: the server's, not the run's."""
    return "".join(line for line in text.splitlines(True)
                   if line not in ("korvane 初始化完成\n", "korvane 已释放\n"))


@pytest.mark.parametrize("case", CASES)
def test_served_run_gives_what_a_cold_run_gives(warm, sounds, case, tmp_path):
    args = expand(CASES[case], sounds)
    stdin = sounds["mixed.wav"].read_bytes() if "-" in args else None
    outputs = []
    for cold in (True, False):
        umask = os.umask(0o027)  # what the served run must take on
        try:
            proc = warm.run(*args, cold=cold, cwd=sounds["dir"], input=stdin)
        finally:
            os.umask(umask)
        written = sounds["dir"] / "out.jsonl"
        extra = None
        if written.exists():
            extra = (written.read_bytes(), written.stat().st_mode & 0o777)
            written.unlink()
        outputs.append((proc.returncode, proc.stdout, proc.stderr.decode(), extra))
    cold_run, warm_run = outputs
    if case == "debug trace":
        # Identical but for the interpreter's start and stop, made by the server.
        assert library_lines(cold_run[2]) == warm_run[2] != ""
        cold_run, warm_run = cold_run[:2], warm_run[:2]
    assert warm_run == cold_run
    # And it really was served.
    verbose = warm.run("--verbose", *args, cwd=sounds["dir"], input=stdin)
    assert SERVED.search(verbose.stderr.decode())
    (sounds["dir"] / "out.jsonl").unlink(missing_ok=True)


def test_requests_at_once_are_served_side_by_side(warm, sounds):
    args = [str(TOOL), "--verbose", "--format", "jsonl", str(sounds["noise.wav"]),
            str(sounds["mixed.wav"])]
    cold = warm.run(*args[1:], cold=True)
    clients = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=warm.env) for _ in range(4)]
    results = [c.communicate(timeout=300) + (c.returncode,) for c in clients]
    for out, err, status in results:
        assert status == 0 and out == cold.stdout
        assert SERVED.search(err.decode())


def test_closed_output_ends_a_served_run_as_it_ends_a_cold_one(warm, sounds):
    # Far more output than a pipe holds, to a reader that has gone.
    args = ["--format", "jsonl", "--block", "0.01", sounds["noise.wav"]]
    statuses = []
    for cold in (True, False):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            statuses.append(warm.run(*args, cold=cold, stdout=write_end,
                                     capture_output=False, stderr=subprocess.PIPE).returncode)
        finally:
            os.close(write_end)
    assert statuses == [-signal.SIGPIPE] * 2


def test_served_run_on_a_terminal_gets_a_table_and_a_progress_bar(warm, sounds):
    status, seen = run_on_terminal([str(TOOL), "--verbose", str(sounds["noise.wav"])], warm.env)
    assert status == 0
    assert SERVED.search(seen.decode().replace("\r\n", "\n"))
    assert b"peak dBFS" in seen and b"\x1b[K" in seen


def test_served_run_takes_the_clients_cpu_affinity(warm, sounds):
    # --jobs 0 is one process per core the caller may use.
    proc = subprocess.run(["taskset", "-c", "0", str(TOOL), "--verbose", "--jobs", "0",
                           str(sounds["noise.wav"]), str(sounds["mixed.wav"])],
                          capture_output=True, env=warm.env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    stderr = proc.stderr.decode()
    assert SERVED.search(stderr)
    assert len(re.findall(r"process \d+: ready after", stderr)) == 1


# ---------------------------------------------------------------------------
# Ending a served run from the client
# ---------------------------------------------------------------------------
def served_stream(place, args, first=b"", **popen):
    """A served run on a stream that has only begun (the request waits for
    more): (server, client, request)."""
    assert place.run("--server", "start").returncode == 0
    server, _ = place.status()
    client = subprocess.Popen([str(TOOL), *args, "-"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=place.env,
                              **popen)
    client.stdin.write(STREAM_HEADER + first)
    client.stdin.flush()
    deadline = time.monotonic() + 60
    while not children(server):
        assert time.monotonic() < deadline, "the request never started"
        time.sleep(0.02)
    (request,) = children(server)
    return server, client, request


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_ending_the_client_ends_its_request(place, sig):
    server, client, request = served_stream(place, ["--verbose"], b"\0" * RATE)
    time.sleep(0.2)
    client.send_signal(sig)
    # As a run without the server: a stop signal ends the run cleanly with
    # 128 + its number; SIGKILL ends the client itself.
    assert client.wait(timeout=60) == (-sig if sig == signal.SIGKILL else 128 + sig)
    wait_gone(request)
    client.stdin.close()
    client.stdout.close()
    client.stderr.close()
    # The server goes on serving.
    assert place.status()[0] == server


def test_server_that_ends_during_a_served_run_fails_the_client(place):
    server, client, request = served_stream(place, ["--format", "jsonl"], b"\0" * RATE)
    os.kill(server, signal.SIGKILL)
    # The client cannot know how the run ended: it tells so and fails.
    assert client.wait(timeout=60) == 1
    client.stdin.close()  # the request, on its own now, reads to the end
    wait_gone(request)
    assert "korvane-detect: the server ended before the run did\n" in client.stderr.read().decode()
    client.stdout.close()
    client.stderr.close()


def wait_state(pid, wanted, timeout=30):
    deadline = time.monotonic() + timeout
    while (now := process_state(pid)) not in wanted:
        assert time.monotonic() < deadline, f"process {pid} is {now!r}, not {wanted!r}"
        time.sleep(0.02)


def test_stopping_the_client_stops_its_request(place):
    # Ctrl-Z and fg of a served run: its request stops and goes on with the
    # client, as a run without the server stops and goes on.
    server, client, request = served_stream(place, ["--format", "jsonl"], **AS_A_JOB)
    try:
        client.send_signal(signal.SIGTSTP)
        wait_state(client.pid, "T")
        wait_state(request, "T")
        client.send_signal(signal.SIGCONT)
        wait_state(client.pid, "SR")
        wait_state(request, "SR")
        # Still the same run: what comes now is analysed and the run ends well.
        out, err = client.communicate(np.zeros(2 * RATE, "<i2").tobytes(), timeout=60)
    finally:
        if client.poll() is None:
            client.send_signal(signal.SIGCONT)
            client.kill()
            client.wait()
    assert client.returncode == 0, err.decode()
    assert len(out.decode().splitlines()) == 2
    assert place.status()[0] == server


@pytest.mark.parametrize("where", ["ignored", "orphaned"])
def test_ctrl_z_that_cannot_stop_the_client_leaves_the_run_going(place, where):
    # A run without the server goes on when SIGTSTP is ignored, or dropped
    # by the kernel (a process group no shell can continue); a served run
    # must not leave its request stopped for good then.
    popen = ({"preexec_fn": lambda: signal.signal(signal.SIGTSTP, signal.SIG_IGN), **AS_A_JOB}
             if where == "ignored" else {"start_new_session": True})
    _, client, _ = served_stream(place, ["--format", "jsonl"], **popen)
    client.send_signal(signal.SIGTSTP)
    time.sleep(0.5)  # for the client to take it
    try:
        out, err = client.communicate(np.zeros(2 * RATE, "<i2").tobytes(), timeout=60)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    assert client.returncode == 0, err.decode()
    assert len(out.decode().splitlines()) == 2


def test_client_continued_after_its_request_ended_reports_its_end(place):
    # Frozen while its request ends, the client finds the end's status and
    # a signal to pass on at once: the status wins.
    server, client, request = served_stream(place, ["--format", "jsonl"])
    client.stdin.write(np.zeros(RATE, "<i2").tobytes())
    client.stdin.close()
    client.send_signal(signal.SIGSTOP)
    wait_gone(request)
    client.send_signal(signal.SIGCONT)
    assert client.wait(timeout=60) == 0, client.stderr.read().decode()
    assert len(client.stdout.read().decode().splitlines()) == 1
    client.stdout.close()
    client.stderr.close()


def test_killing_a_stopped_client_ends_its_stopped_request(place):
    server, client, request = served_stream(place, ["--format", "jsonl"], **AS_A_JOB)
    try:
        client.send_signal(signal.SIGTSTP)
        wait_state(request, "T")
    finally:
        client.kill()
    assert client.wait(timeout=60) == -signal.SIGKILL
    wait_gone(request)
    for stream in (client.stdin, client.stdout, client.stderr):
        stream.close()
    assert place.status()[0] == server


@pytest.mark.parametrize("args, message", [
    (["--server", "start", "x.wav"], "--server start takes no FILE"),
    (["--server", "restart"], "--server: restart not in {start,stop,status}"),
    ([], "FILE is required"),
])
def test_usage_errors(place, args, message):
    proc = place.run(*args)
    assert proc.returncode == 2
    assert proc.stderr.decode().startswith(f"korvane-detect: {message}\n")


# ---------------------------------------------------------------------------
# The caller's own run, or none: descriptors, limits, credentials, views
# ---------------------------------------------------------------------------
def shell(place, script, cold=False, timeout=20, **env):
    """bash -c `script` with the place's environment, $T the tool; all it
    started is ended if it does not end in time."""
    env = dict(place.env, T=str(TOOL), **{k: str(v) for k, v in env.items()})
    if cold:
        env["KORVANE_DETECT_SERVER"] = "0"
    with subprocess.Popen(["bash", "-c", script], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, start_new_session=True) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def outcome(proc):
    return proc.returncode, proc.stdout, proc.stderr.decode()


RAN_HERE = re.compile(r"korvane-detect: running here, not served: (.*)\n")

# Each with `$V` where --verbose goes; `served`: whether the server can run it.
DESCRIPTOR_CASES = {
    "process substitution": ('$T $V --summary <(cat "$F")', True),
    "exec 3< and a pipe": ('exec 3<"$F"; $T $V --summary /dev/fd/3 | cat', True),
    "/proc/self/fd": ('exec 5<"$F"; $T $V --format jsonl /proc/self/fd/5', True),
    "-o to a descriptor": ('exec 4>"$OUT"; $T $V --format jsonl -o /dev/fd/4 "$F"; cat "$OUT"',
                           True),
    "--output=/dev/stdout": ('$T $V --format jsonl --output=/dev/stdout "$F" | cat', True),
    "a descriptor not open": ('$T $V --summary /dev/fd/7', False),
    "stdout closed": ('$T $V "$F" >&-; echo "status $?" >&2', False),
    "stdin closed": ('$T $V --summary "$F" <&-', False),
    "stdin closed, reading it": ('$T $V --summary - "$F" <&-', False),
}


@pytest.mark.parametrize("case", DESCRIPTOR_CASES)
def test_descriptors_named_are_the_callers(warm, sounds, tmp_path, case):
    script, servable = DESCRIPTOR_CASES[case]
    files = {"F": sounds["mixed.wav"], "OUT": tmp_path / "out"}
    cold = shell(warm, script, cold=True, V="", **files)
    served = shell(warm, script, V="", **files)
    assert outcome(served) == outcome(cold)
    verbose = shell(warm, script, V="--verbose", **files).stderr.decode()
    assert bool(SERVED.search(verbose)) == servable, verbose
    assert bool(RAN_HERE.search(verbose)) != servable, verbose


@pytest.mark.parametrize("limit", ["ulimit -f 8", "ulimit -S -n 12"])
def test_served_run_has_the_callers_limits(warm, sounds, tmp_path, limit):
    # More output than 8 KiB; descriptors enough only for a run that does
    # not open many more.
    script = (f'{limit}; $T $V --format jsonl --block 0.05 -o "$OUT" "$F"; '
              'echo "status $?"; wc -c < "$OUT"')
    files = {"F": sounds["noise.wav"], "OUT": tmp_path / "out"}
    cold = shell(warm, script, cold=True, V="", **files)
    served = shell(warm, script, V="", **files)
    assert outcome(served) == outcome(cold)
    verbose = shell(warm, script, V="--verbose", **files).stderr.decode()
    assert SERVED.search(verbose), verbose


def test_served_run_has_the_callers_environment(warm, sounds, tmp_path):
    # Read by matplotlib when --plot imports it: the caller's value, not
    # the server's.
    script = '$T $V --summary --plot "$OUT" "$F"'
    files = {"F": sounds["mixed.wav"], "OUT": tmp_path / "plots", "MPLBACKEND": "no-such-backend"}
    cold = shell(warm, script, cold=True, V="", **files)
    assert cold.returncode == 1 and b"no-such-backend" in cold.stderr
    served = shell(warm, script, V="", **files)
    assert outcome(served) == outcome(cold)
    verbose = shell(warm, script, V="--verbose", **files).stderr.decode()
    assert SERVED.search(verbose), verbose


def refused_by_the_kernel(prefix):
    probe = subprocess.run(["bash", "-c", f"{prefix} true"], capture_output=True)
    return probe.returncode != 0 and probe.stderr.decode()


# How a caller can differ from its server in what it may read, write or use.
UNLIKE = {
    "supplementary groups": ("setpriv --groups 0,4242", "supplementary groups differ"),
    "no_new_privs": ("setpriv --no-new-privs", "no_new_privs differs"),
    "capabilities": ("setpriv --bounding-set -net_raw", "capabilities differ"),
    "mount namespace": ("unshare -m", "another mnt namespace"),
    "uts namespace": ("unshare -u", "another uts namespace"),
}


@pytest.mark.parametrize("case", UNLIKE)
def test_caller_unlike_the_server_runs_here(warm, sounds, case):
    prefix, reason = UNLIKE[case]
    if os.geteuid() != 0:
        pytest.skip("needs root to change groups, capabilities and namespaces")
    if refused := refused_by_the_kernel(prefix):
        pytest.skip(f"the kernel refuses {prefix}: {refused}")
    script = f'{prefix} $T $V --summary "$F"'
    cold = shell(warm, script, cold=True, V="", F=sounds["mixed.wav"])
    served = shell(warm, script, V="", F=sounds["mixed.wav"])
    assert outcome(served) == outcome(cold)
    verbose = shell(warm, script, V="--verbose", F=sounds["mixed.wav"]).stderr.decode()
    assert not SERVED.search(verbose)
    assert reason in RAN_HERE.search(verbose).group(1)


def test_caller_that_left_a_group_cannot_read_through_the_server(place, sounds, tmp_path):
    # A server started while its user was in group 4242 reads a file only
    # that group may read; the caller, no longer in it, must not.
    if os.geteuid() != 0:
        pytest.skip("needs root to change groups")
    no_override = "setpriv --bounding-set -dac_override,-dac_read_search"
    if refused := refused_by_the_kernel(no_override):
        pytest.skip(f"the kernel refuses {no_override}: {refused}")
    secret = tmp_path / "secret.wav"
    shutil.copy(sounds["mixed.wav"], secret)
    os.chown(secret, 65534, 4242)
    secret.chmod(0o040)
    started = shell(place, f"{no_override} --groups 0,4242 $T --server start")
    assert started.returncode == 0, started.stderr
    script = f'{no_override} --groups 0 $T $V --summary "$F"'
    cold = shell(place, script, cold=True, V="", F=secret)
    assert cold.returncode == 1 and b"secret.wav" in cold.stderr
    served = shell(place, script, V="", F=secret)
    assert outcome(served) == outcome(cold)
    verbose = shell(place, script, V="--verbose", F=secret).stderr.decode()
    assert "supplementary groups differ" in RAN_HERE.search(verbose).group(1)


def test_caller_in_its_own_mount_namespace_reads_and_writes_its_own_view(warm, sounds, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for a mount namespace")
    view = tmp_path / "view"
    view.mkdir()
    shutil.copy(sounds["noise.wav"], view / "outside.wav")
    script = ('unshare -m bash -c \'mount -t tmpfs none "$D" || exit 99; cp "$F" "$D/inside.wav"; '
              '$T --format jsonl -o "$D/out" "$D/inside.wav" "$D/outside.wav"; '
              'echo "status $?"; cat "$D/out"\'')
    cold = shell(warm, script, cold=True, D=view, F=sounds["mixed.wav"])
    if cold.returncode == 99:
        pytest.skip(f"the kernel refuses a tmpfs in a mount namespace: {cold.stderr.decode()}")
    assert b"outside.wav: cannot open" in cold.stderr or b"outside.wav" in cold.stderr
    served = shell(warm, script, D=view, F=sounds["mixed.wav"])
    assert outcome(served) == outcome(cold)
    # Nothing of it landed outside its view.
    assert sorted(p.name for p in view.iterdir()) == ["outside.wav"]


# ---------------------------------------------------------------------------
# Nothing of the process that started it
# ---------------------------------------------------------------------------
def server_descriptors(pid):
    return {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}


def test_detached_server_keeps_no_lock_of_its_starter(place, sounds, tmp_path):
    lock = tmp_path / "lk"
    first = shell(place, 'flock "$L" $T "$F" > /dev/null', L=lock, F=sounds["noise.wav"])
    assert first.returncode == 0, first.stderr
    server = place.wait_running()
    # The server is up; the lock is free.
    assert shell(place, 'flock -n "$L" true', L=lock).returncode == 0
    own = {place.dir, *place.dir.iterdir()}
    for fd, target in server_descriptors(server).items():
        assert (fd < 3 and target == "/dev/null" or target.startswith(("socket:", "anon_inode:"))
                or Path(target) in own), (fd, target)


def test_pipe_on_a_higher_descriptor_ends_with_the_first_run(place, sounds):
    # The pipe to wc reaches the run as descriptor 3 too; wc must not wait
    # for the server started for later runs.
    proc = shell(place, '{ $T "$F" 3>&1; } | wc -l', F=sounds["noise.wav"])
    assert proc.returncode == 0 and int(proc.stdout) > 0
    place.wait_running()


# ---------------------------------------------------------------------------
# No connection holds the server up
# ---------------------------------------------------------------------------
QUERY = struct.pack("=IBii", 9, ord("P"), 0, 0)


def connect(path):
    with ShortName(path) as name:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(15)
        s.connect(name)
    return s


def closed_by_the_server(s):
    try:
        while s.recv(4096):
            pass
    except ConnectionResetError:
        pass
    return True


def drip(s, data, every, stop):
    for b in data:
        if stop.wait(every):
            return
        try:
            s.send(bytes([b]))
        except OSError:
            return


@pytest.mark.parametrize("peer", ["half frames", "dripping", "oversized",
                                  "oversized under a memory limit"])
def test_bad_connection_holds_up_no_run(place, sounds, peer):
    import threading

    # Callers under the same limit as their server: it is theirs to take on.
    limit = "ulimit -v 3000000; " if peer == "oversized under a memory limit" else ""
    if limit and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer reserves more address space than the limit allows")
    assert shell(place, limit + "$T --server start").returncode == 0
    server, path = place.status()
    script = limit + '$T $V --format jsonl "$F"'
    cold = shell(place, script, cold=True, V="", F=sounds["mixed.wav"])
    stop = threading.Event()
    peers, drippers = [], []
    try:
        if peer == "half frames":
            # Each takes the server's time limit for a message; many at once
            # must not add up.
            for _ in range(10):
                s = connect(path)
                s.sendall(struct.pack("=I", 100) + b"Q")
                peers.append(s)
        elif peer == "dripping":
            s = connect(path)
            drippers.append(threading.Thread(
                target=drip, args=(s, struct.pack("=I", 60) + b"Q" * 60, 0.5, stop)))
            drippers[-1].start()
            peers.append(s)
        else:
            s = connect(path)
            s.sendall(struct.pack("=I", 0xFFFFFFFF) + b"Q" * 1000)
            peers.append(s)
        run = shell(place, script, timeout=15, V="--verbose", F=sounds["mixed.wav"])
        assert SERVED.search(run.stderr.decode()), run.stderr
        assert run.stdout == cold.stdout
        for s in peers:
            assert closed_by_the_server(s)
    finally:
        stop.set()
        for t in drippers:
            t.join()
        for s in peers:
            s.close()
    assert place.status()[0] == server
    log = (place.dir / "server.log").read_text()
    if peer.startswith("oversized"):
        assert "a frame of 4294967295 bytes, beyond the limit" in log
    else:
        assert "no whole request in time" in log


def test_request_of_a_killed_client_ends_and_the_server_idles_out(place, tmp_path):
    # The request waits for a writer of a FIFO that never comes: SIGTERM
    # alone does not end an open() the run takes up again.
    fifo = tmp_path / "never"
    os.mkfifo(fifo)
    assert place.run("--server", "start", "--server-idle", "2").returncode == 0
    server, path = place.status()
    client = subprocess.Popen([str(TOOL), "--summary", str(fifo)], env=place.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while not children(server):
        assert time.monotonic() < deadline, "the request never started"
        time.sleep(0.02)
    (request,) = children(server)
    client.kill()
    client.wait()
    wait_gone(request, timeout=10)
    # Idle from then on: it ends, and leaves neither socket nor lock behind.
    wait_gone(server, timeout=10)
    assert not os.path.exists(path) and not list(place.dir.glob("*.lock"))


@pytest.mark.parametrize("how", ["stopped", "SIGTERM"])
def test_ended_server_leaves_nothing_behind(place, how):
    assert place.run("--server", "start").returncode == 0
    server, path = place.status()
    if how == "stopped":
        place.run("--server", "stop")
    else:
        os.kill(server, signal.SIGTERM)
    wait_gone(server)
    assert sorted(p.name for p in place.dir.iterdir()) in ([], ["server.log"])


def request_frame(args, fd_numbers=()):
    body = b"Q" + struct.pack("=I", len(args))
    for a in args:
        body += struct.pack("=I", len(a)) + a
    body += struct.pack("=II", 0o22, 0) + struct.pack("=I", len(fd_numbers))
    body += b"".join(struct.pack("=i", n) for n in fd_numbers)
    return struct.pack("=I", len(body)) + body


def fuzz(path, seed, stop, null_fd, dir_fd):
    import random
    rng = random.Random(seed)
    while not stop.is_set():
        kind = rng.choice(["random", "truncated", "oversized", "slow", "query", "request"])
        try:
            s = connect(path)
        except OSError:
            continue
        with s:
            s.settimeout(5)
            try:
                if kind == "random":
                    s.sendall(rng.randbytes(rng.randint(1, 300)))
                elif kind == "truncated":
                    frame = request_frame([b"--summary", rng.randbytes(20)])
                    s.sendall(frame[:rng.randint(1, len(frame) - 1)])
                elif kind == "oversized":
                    s.sendall(struct.pack("=I", rng.randint(33 << 20, 0xFFFFFFFF)) + b"Q")
                elif kind == "slow":
                    for b in QUERY:
                        if stop.wait(0.3):
                            break
                        s.send(bytes([b]))
                elif kind == "query":
                    s.sendall(QUERY)
                else:
                    # A request with descriptors, named ones that are not there
                    # among them, for a file that is not there either.
                    fds = [null_fd, null_fd, null_fd, dir_fd]
                    numbers = [rng.randint(3, 9)] if rng.random() < 0.5 else []
                    socket.send_fds(s, [request_frame([b"/missing.wav"], numbers)],
                                    fds + [null_fd] * rng.randint(0, 1))
                s.recv(100)
            except OSError:
                pass


def test_server_survives_fuzzed_messages_while_it_serves(place, sounds):
    import threading

    assert place.run("--server", "start").returncode == 0
    server, path = place.status()
    args = ["--format", "jsonl", sounds["noise.wav"], sounds["mixed.wav"]]
    cold = place.run(*args, cold=True)
    stop = threading.Event()
    null_fd = os.open(os.devnull, os.O_RDWR)
    dir_fd = os.open(sounds["dir"], os.O_RDONLY | os.O_DIRECTORY)
    fuzzers = [threading.Thread(target=fuzz, args=(path, seed, stop, null_fd, dir_fd))
               for seed in range(4)]
    for t in fuzzers:
        t.start()
    try:
        for _ in range(5):
            run = place.run("--verbose", *args, timeout=15)
            assert SERVED.search(run.stderr.decode()), run.stderr
            assert (run.returncode, run.stdout) == (cold.returncode, cold.stdout)
    finally:
        stop.set()
        for t in fuzzers:
            t.join()
        os.close(null_fd)
        os.close(dir_fd)
    assert place.status()[0] == server
    assert "beyond the limit" in (place.dir / "server.log").read_text()
