"""analyze_corpus and python -m korvane_detect corpus on a local Dask
cluster: the records of analyze_file whatever the split, a worker killed
mid-run, files that fail, result files that survive an interrupt."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import soundfile

import korvane_detect as kd
from conftest import LIB_DIR, ROOT
from korvane_detect._corpus import Options, plan_tasks
from package_checks import as_json, assert_same_records

sys.path.insert(0, str(ROOT / "scripts"))
import make_samples  # noqa: E402

pytestmark = [
    # On one xdist worker, so that its tests share one local cluster.
    pytest.mark.xdist_group("cluster"),
    # Short blocks: SciPy shortens the segment, NumPy divides by zero counts.
    pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning"),
]

RATE = 8000


def _long_audio(seconds, seed):
    """Noise, silence and a tone in turns of a few seconds, so that runs of
    a split file start and end inside stretches."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    x = 0.3 * np.sin(2 * np.pi * 440 * t)
    turn = (t // 3.7).astype(int) % 3
    x[turn == 0] = 0.2 * rng.standard_normal(int((turn == 0).sum()))
    x[turn == 1] = 1e-4 * rng.standard_normal(int((turn == 1).sum()))
    return x


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """The samples, a long file (cut at 10 s tasks into several runs, the
    last one partial), the same as FLAC (entered exactly: split too) and as
    MP3 (not entered exactly at a frame: one task)."""
    out = tmp_path_factory.mktemp("corpus")
    make_samples.main(["make_samples", str(out)])
    audio = _long_audio(61.3, 1)
    soundfile.write(out / "long.wav", audio, RATE, subtype="PCM_16")
    soundfile.write(out / "long.flac", audio, RATE, subtype="PCM_16")
    soundfile.write(out / "long.mp3", audio, RATE, format="MP3", subtype="MPEG_LAYER_III")
    return sorted(str(p) for p in out.glob("*.*") if p.suffix in (".wav", ".flac", ".mp3"))


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def reference(files, **options):
    return [r for f in files for r in kd.analyze_file(f, **options)]


def assert_same(expected, got):
    assert_same_records([as_json(r) for r in expected], got)


# ---------------------------------------------------------------------------
# The plan
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name, options, task_seconds, runs", [
    ("long.wav", {}, 10, 7),  # 62 blocks: 6 runs of 10 and one of 2
    ("long.wav", {}, 1000, 1),
    ("long.wav", {"block": 0.5, "hop": 0.7}, 10, 7),  # gaps: 88 blocks, 14 a task
    ("long.wav", {"block": 0.3, "hop": 0.2}, 10, 7),  # overlaps: 306 blocks, 49 a task
    ("long.wav", {"block": 4.0}, 1, 16),  # a task is at least one block
    ("long.wav", {"block": None}, 10, 1),
    ("long.flac", {}, 10, 7),
    ("long.mp3", {}, 10, 1),
    ("missing.wav", {}, 10, 1),
])
def test_plan_cuts_long_files_in_runs_of_blocks(corpus, tmp_path, name, options, task_seconds,
                                                runs):
    path = os.path.join(os.path.dirname(corpus[0]), name)
    opts = Options(options.get("block", 1.0), options.get("hop"))
    tasks = plan_tasks([path], opts, task_seconds)
    assert len(tasks) == runs
    assert tasks[0].first == 0 and tasks[-1].limit is None and tasks[-1].last_of_file
    for before, after in zip(tasks, tasks[1:]):
        assert after.first == before.first + before.limit and not before.last_of_file
    if runs > 1:
        assert max(t.seconds for t in tasks) <= max(task_seconds, options.get("block", 1.0))


# ---------------------------------------------------------------------------
# Records: analyze_file's, however the files are split
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("options", [
    {},
    {"block": 0.5, "hop": 0.7},
    {"block": 0.3, "hop": 0.2, "channel": 1},
    {"block": None},
    {"per_channel": True, "nperseg": 128, "noverlap": 16, "db_threshold": -60},
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
def test_records_are_analyze_files(client, corpus, options):
    got = list(kd.analyze_corpus(corpus, client=client, task_seconds=10, **options))
    assert_same(reference(corpus, **options), got)


def test_own_local_cluster_is_made_and_shut_down(corpus):
    import psutil

    def running():
        # Not multiprocessing's resource tracker: it stays for the process's life.
        return {p.pid for p in psutil.Process().children(recursive=True)
                if "resource_tracker" not in " ".join(p.cmdline())}

    before = running()
    got = list(kd.analyze_corpus(corpus, workers=2, task_seconds=10))
    assert_same(reference(corpus), got)
    deadline = time.monotonic() + 20
    while (left := running() - before) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not left, "the run's worker processes are still running"


def test_worker_killed_mid_run_changes_nothing(client, corpus):
    """The tasks of a killed worker run again on another; the records are
    complete and in order."""
    long = [p for p in corpus if p.endswith("long.wav")] * 4
    before = set(client.run(os.getpid).values())
    got = []
    records = kd.analyze_corpus(long, client=client, task_seconds=2)
    got.append(next(records))
    victim = sorted(before)[0]
    os.kill(victim, signal.SIGKILL)
    got.extend(records)
    assert_same(reference(long), got)
    client.wait_for_workers(2, timeout=60)
    after = set(client.run(os.getpid).values())
    assert victim not in after


def test_unreadable_file_gives_an_error_record_and_the_others_go_on(client, corpus, tmp_path):
    bad = tmp_path / "notes.wav"
    bad.write_text("not audio\n")
    good = [p for p in corpus if "speech" in p or "long.wav" in p]
    paths = [good[0], str(tmp_path / "missing.wav"), str(bad), good[1]]
    got = list(kd.analyze_corpus(paths, client=client, task_seconds=10))
    errors = [r for r in got if "block" not in r]
    assert errors == [
        {"file": paths[1], "error": "cannot open: No such file or directory"},
        {"file": paths[2],
         "error": "not a sound file that libsndfile can read (format not recognised)"},
    ]
    assert_same(reference([good[0]]) + reference([good[1]]),
                [r for r in got if "block" in r])
    # In input order: each error where its file stands.
    assert [r["file"] for r in got if r["file"] in paths[1:3]] == paths[1:3]


def test_truncated_file_warns_once(client, tmp_path):
    """Each run of a file holding less than its header announces sees the
    same header: one warning, after the records of what it holds."""
    path = tmp_path / "cut.wav"
    soundfile.write(path, _long_audio(30, 2), RATE, subtype="PCM_16")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    with pytest.warns(kd.AudioFileWarning, match="truncated") as met:
        got = list(kd.analyze_corpus([str(path)], client=client, task_seconds=5))
    assert len([w for w in met if w.category is kd.AudioFileWarning]) == 1
    with pytest.warns(kd.AudioFileWarning):
        assert_same(reference([str(path)]), got)


# ---------------------------------------------------------------------------
# Result files
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("ext", ["jsonl", "parquet"])
def test_result_files_hold_the_records_and_stretches(client, corpus, tmp_path, ext):
    paths = corpus + [str(tmp_path / "missing.wav")]
    out = tmp_path / f"results.{ext}"
    report = kd.analyze_corpus(paths, client=client, task_seconds=10, out=out, min_return=1.0)
    records = reference(corpus)
    written = list(kd.read_results(out))
    assert report.records == len(written) == len(records) + 1
    assert report.errors == [written[-1]] == [
        {"file": paths[-1], "error": "cannot open: No such file or directory"}]
    if ext == "jsonl":
        assert_same_records(written[:-1], records)
        assert [json.loads(line) for line in out.read_text().splitlines()] == written
    else:
        # Parquet keeps NaN: the records come back bit for bit.
        assert_same(records, [as_json(r) for r in written[:-1]])
        import pyarrow.parquet as pq
        assert pq.read_table(out).num_rows == len(records) + 1
    assert kd.read_stretches(out) == kd.stretches(records, min_return=1.0)
    assert report.stretches == str(tmp_path / f"results.stretches.{ext}")


def test_out_must_name_a_known_format(tmp_path):
    with pytest.raises(ValueError, match=r"\.jsonl or \.parquet"):
        kd.analyze_corpus([], out=tmp_path / "results.csv")


@pytest.mark.parametrize("kwargs, error", [
    ({"task_seconds": 0}, ValueError),
    ({"task_seconds": "600"}, ValueError),
    ({"block": -1}, ValueError),
    ({"block": None, "hop": 1.0}, ValueError),
])
def test_bad_arguments_are_told_at_the_call(kwargs, error):
    with pytest.raises(error):
        kd.analyze_corpus(["x.wav"], **kwargs)


# ---------------------------------------------------------------------------
# The command
# ---------------------------------------------------------------------------
def command(args, **kw):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(LIB_DIR), str(ROOT)]))
    return subprocess.Popen([sys.executable, "-m", "korvane_detect", "corpus", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            **kw)


def test_command_writes_records_and_exits_1_for_a_bad_file(client, corpus, tmp_path):
    missing = tmp_path / "missing.wav"
    good = [p for p in corpus if "speech" in p or "tone" in p]
    proc = command(["--scheduler", client.cluster.scheduler_address, "--block", "0.5", good[0],
                    missing, good[1]])
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 1, stderr
    assert f"{missing}: cannot open: No such file or directory" in stderr
    lines = [json.loads(line) for line in stdout.splitlines()]
    assert lines[len(reference([good[0]], block=0.5))] == {
        "file": str(missing), "error": "cannot open: No such file or directory"}
    assert_same_records([r for r in lines if "block" in r], reference(good, block=0.5))


@pytest.mark.parametrize("args, status, told", [
    (["--nperseg", "0"], 1, "ValueError"),  # the library's parameter error, on a worker
    ([], 1, "truncated: the header announces"),  # a file cut short, as the tool tells it
])
def test_command_tells_problems(client, tmp_path, args, status, told):
    path = tmp_path / "cut.wav"
    soundfile.write(path, _long_audio(4, 3), RATE, subtype="PCM_16")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    proc = command(["--scheduler", client.cluster.scheduler_address, *args, path])
    _, stderr = proc.communicate(timeout=120)
    assert proc.returncode == status and told in stderr, stderr
    assert "Traceback" not in stderr and "RuntimeWarning" not in stderr, stderr


def test_command_usage_errors_exit_2(tmp_path):
    for args in (["--whole", "--block", "1", "x.wav"], ["--window", "tukey", "x.wav"], []):
        proc = command(args)
        _, stderr = proc.communicate(timeout=60)
        assert proc.returncode == 2, (args, stderr)


@pytest.mark.parametrize("ext", ["jsonl", "parquet"])
def test_interrupted_command_leaves_a_whole_file(client, corpus, tmp_path, ext):
    long = [p for p in corpus if p.endswith("long.wav")] * 20
    out = tmp_path / f"results.{ext}"
    before = client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.clients))
    proc = command(["--scheduler", client.cluster.scheduler_address, "--task-seconds", "1",
                    "--out", out, *long])

    def command_has_results(dask_scheduler, before):
        return any(ts.state == "memory" and any(c.client_key not in before for c in ts.who_wants)
                   for ts in dask_scheduler.tasks.values())

    # Once the command's first tasks are done, ask it to stop.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not client.run_on_scheduler(command_has_results,
                                                                      before=before):
        time.sleep(0.02)
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 130, stderr
    written = list(kd.read_results(out))
    one = reference(long[:1])
    full = one * len(long)
    assert 0 < len(written) < len(full)
    assert_same(full[: len(written)], [as_json(r) for r in written])
    # The stretches of the files written in full.
    assert kd.read_stretches(out) == kd.stretches(one) * (len(written) // len(one))
