"""The result files of analyze_corpus without a cluster: ResultWriter and
read_results/read_stretches on records made here. File names of any bytes,
values JSON cannot hold, failed blocks, rows that cannot be written and a
write stopped part way."""

import base64
import json
import math
import os

import pytest

import korvane_detect as kd
from korvane_detect import _corpus_out
from korvane_detect._corpus_out import ResultWriter

pyarrow = pytest.importorskip("pyarrow")  # the cluster extra; test_wheel installs it

FORMATS = ["jsonl", "parquet"]


def result(silent=False, above=12.5, cv=0.75):
    if silent:
        return {"silence_state": {"max_signal": 0.0, "silence_threshold": 0.003, "silence": True},
                "above_db_threshold_stats": None, "spatial_coefficient_of_variation": None,
                "median_fluctuation_strength": None, "noise": False}
    return {"silence_state": {"max_signal": 0.5, "silence_threshold": 0.003, "silence": False},
            "above_db_threshold_stats": {"total_count": 1000, "db_threshold": -70.0,
                                         "above_db_val_count": 125,
                                         "above_db_val_percentage": above},
            "spatial_coefficient_of_variation": {"cv_threshold": -70.0, "cv": cv,
                                                 "cv_percentage": 40.0},
            "median_fluctuation_strength": {"abs_fs_count": [1.0] * 15,
                                            "abs_fs_ratio": [0.5] * 15},
            "noise": False}


def record(name, block, res=None, **extra):
    r = {"file": name, "block": block, "start": float(block), "end": block + 1.0,
         "samplerate": 16000, "channels": 1, "partial": False,
         "result": result() if res is None else res}
    r.update(extra)
    return r


def write(path, files):
    """Each file's records as one task; returns what write() and close() told."""
    told = []
    writer = ResultWriter(path)
    for records in files:
        told += writer.write(records, file_done=True) or []
    told += writer.close() or []
    return told


# Names as Python gives them: os.fsdecode of the bytes.
NAMES = {
    "ascii": "plain.wav",
    "utf-8": "Grüße 音.wav",
    "latin-1": os.fsdecode(b"caf\xe9.wav"),
    "lone byte": os.fsdecode(b"bad\xffname.wav"),
    "cut sequence": os.fsdecode(b"cut\xe2\x82.wav"),
    "overlong": os.fsdecode(b"over\xc0\xaflong.wav"),
    "surrogate": os.fsdecode(b"sur\xed\xa0\x80.wav"),
}


@pytest.mark.parametrize("ext", FORMATS)
def test_file_names_of_any_bytes_come_back_as_given(tmp_path, ext):
    out = tmp_path / f"results.{ext}"
    files = [[record(name, 0), record(name, 1, result(silent=True))] for name in NAMES.values()]
    assert write(out, files) == []
    assert [r["file"] for r in kd.read_results(out)] == [n for n in NAMES.values() for _ in "ab"]
    assert [s["file"] for s in kd.read_stretches(out)] == list(NAMES.values())


@pytest.mark.parametrize("ext", FORMATS)
def test_written_names_are_utf8_text_with_the_bytes_beside(tmp_path, ext):
    """"file" is what every reader takes (U+FFFD for bytes that are not
    UTF-8); "file_bytes", right after it, only when the name needs it."""
    out = tmp_path / f"results.{ext}"
    write(out, [[record(name, 0)] for name in NAMES.values()])
    stretches_out = tmp_path / f"results.stretches.{ext}"
    if ext == "jsonl":
        rows = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
        texts = [(r["file"], base64.b64decode(r["file_bytes"]) if "file_bytes" in r else None)
                 for r in rows]
        assert all(list(r)[:2] == ["file", "file_bytes"] for r in rows if "file_bytes" in r)
    else:
        import pyarrow.parquet as pq
        table = pq.read_table(out)
        assert table.schema.names[:2] == ["file", "file_bytes"]
        texts = list(zip(table.column("file").to_pylist(), table.column("file_bytes").to_pylist()))
        assert pq.read_table(stretches_out).schema.names[:2] == ["file", "file_bytes"]
    for key, (text, raw) in zip(NAMES, texts):
        exact = os.fsencode(NAMES[key])
        assert text == exact.decode("utf-8", "replace")
        assert raw == (None if key in ("ascii", "utf-8") else exact)


@pytest.mark.parametrize("ext", FORMATS)
def test_infinities_and_nan_go_through(tmp_path, ext):
    """JSON cannot hold them: null, read back as None; Parquet keeps them."""
    values = [math.inf, -math.inf, math.nan]
    out = tmp_path / f"results.{ext}"
    write(out, [[record("x.wav", i, result(above=v, cv=-v)) for i, v in enumerate(values)]])
    got = list(kd.read_results(out))
    above = [r["result"]["above_db_threshold_stats"]["above_db_val_percentage"] for r in got]
    cv = [r["result"]["spatial_coefficient_of_variation"]["cv"] for r in got]
    if ext == "jsonl":
        assert above == cv == [None, None, None]
    else:
        assert above[:2] == [math.inf, -math.inf] and cv[:2] == [-math.inf, math.inf]
        assert math.isnan(above[2]) and math.isnan(cv[2])


@pytest.mark.parametrize("ext", FORMATS)
def test_failed_blocks_and_files_come_back(tmp_path, ext):
    """A block that failed (both "block" and "error"), a file that failed,
    and a channel's silent block: the same records, keys in the same order."""
    records = [
        record("a.wav", 0),
        {"file": "a.wav", "block": 1, "start": 1.0, "end": 1.25, "samplerate": 16000,
         "channels": 1, "partial": True, "result": None, "error": "ValueError: too short"},
        {"file": "b.wav", "error": "cannot open: No such file or directory"},
        {"file": "c.wav", "channel": 2, "block": 0, "start": 0.0, "end": 1.0,
         "samplerate": 16000, "channels": 2, "partial": False, "result": result(silent=True)},
    ]
    out = tmp_path / f"results.{ext}"
    write(out, [records[:2], records[2:3], records[3:]])
    got = list(kd.read_results(out))
    assert got == records
    assert [list(r) for r in got] == [list(r) for r in records]


@pytest.mark.parametrize("ext", FORMATS)
def test_a_record_that_cannot_be_written_leaves_the_others(tmp_path, ext):
    """One bad row is replaced by the record of its failure; nothing else
    of its batch or of the file is lost."""
    bad = record("a.wav", 1)
    bad["channels"] = object() if ext == "jsonl" else 2 ** 40  # no JSON; no int32
    out = tmp_path / f"results.{ext}"
    told = write(out, [[record("a.wav", 0), bad, record("a.wav", 2)], [record("b.wav", 0)]])
    assert len(told) == 1 and told[0]["file"] == "a.wav"
    assert told[0]["error"].startswith("block 1 cannot be written: ")
    got = list(kd.read_results(out))
    assert [(r["file"], r.get("block")) for r in got] == [
        ("a.wav", 0), ("a.wav", None), ("a.wav", 2), ("b.wav", 0)]
    assert got[1] == told[0]


class _Stopped(BaseException):
    pass


def test_a_write_stopped_part_way_leaves_whole_lines(tmp_path, monkeypatch):
    """An interrupt inside a write tears a line; close() cuts it off."""
    out = tmp_path / "results.jsonl"
    writer = ResultWriter(out)
    writer.write([record("a.wav", 0), record("a.wav", 1)])
    sink = writer._sink
    real = sink._files[0]

    class Torn:
        def __init__(self):
            self.fileno, self.tell, self.close = real.fileno, real.tell, real.close

        def write(self, data):
            real.write(bytes(data[: len(data) // 2]))
            raise _Stopped

    monkeypatch.setattr(sink, "_files", [Torn(), sink._files[1]])
    with pytest.raises(_Stopped):
        writer.write([record("a.wav", 2), record("a.wav", 3)])
    writer.close(complete=False)
    text = out.read_text()
    assert text.endswith("\n") and [r["block"] for r in kd.read_results(out)] == [0, 1]


@pytest.mark.parametrize("ext", FORMATS)
def test_read_stretches_takes_either_file(tmp_path, ext):
    out = tmp_path / f"results.{ext}"
    write(out, [[record("a.wav", 0, result(silent=True)), record("a.wav", 1)]])
    expected = [{"file": "a.wav", "kind": "silent", "start": 0.0, "end": 1.0}]
    assert kd.read_stretches(out) == kd.read_stretches(tmp_path / f"results.stretches.{ext}") \
        == expected
    assert _corpus_out.companion(str(out)) == str(tmp_path / f"results.stretches.{ext}")
