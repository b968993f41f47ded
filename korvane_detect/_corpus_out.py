"""Result files of a corpus run, written as records come and readable
whenever the run stops: JSON Lines (one record a line, as
``korvane-detect --format jsonl`` writes them) or Parquet (one row per block,
the Result record flattened to columns), each with a companion file of the
silent and noise stretches per file (``NAME.stretches.jsonl`` /
``NAME.stretches.parquet``)."""

from __future__ import annotations

import json
import math
import os
from typing import Any, Iterable, Iterator

from ._analysis import Record
from ._stretches import Stretch, stretches

# The Result record flattened: column, path of keys, Arrow type name.
RESULT_COLUMNS: list[tuple[str, tuple[str, ...], str]] = [
    ("silence_state.max_signal", ("silence_state", "max_signal"), "float64"),
    ("silence_state.silence_threshold", ("silence_state", "silence_threshold"), "float64"),
    ("silence_state.silence", ("silence_state", "silence"), "bool"),
    ("above_db_threshold_stats.total_count", ("above_db_threshold_stats", "total_count"), "int64"),
    ("above_db_threshold_stats.db_threshold", ("above_db_threshold_stats", "db_threshold"),
     "float64"),
    ("above_db_threshold_stats.above_db_val_count",
     ("above_db_threshold_stats", "above_db_val_count"), "int64"),
    ("above_db_threshold_stats.above_db_val_percentage",
     ("above_db_threshold_stats", "above_db_val_percentage"), "float64"),
    ("spatial_coefficient_of_variation.cv_threshold",
     ("spatial_coefficient_of_variation", "cv_threshold"), "float64"),
    ("spatial_coefficient_of_variation.cv", ("spatial_coefficient_of_variation", "cv"), "float64"),
    ("spatial_coefficient_of_variation.cv_percentage",
     ("spatial_coefficient_of_variation", "cv_percentage"), "float64"),
    ("median_fluctuation_strength.abs_fs_count", ("median_fluctuation_strength", "abs_fs_count"),
     "list<float64>"),
    ("median_fluctuation_strength.abs_fs_ratio", ("median_fluctuation_strength", "abs_fs_ratio"),
     "list<float64>"),
    ("noise", ("noise",), "bool"),
]

# The record's own fields; "error" is set for a failed block and for a file
# that could not be analysed (in full), whose row has no block.
RECORD_COLUMNS: list[tuple[str, str]] = [
    ("file", "string"), ("channel", "int32"), ("block", "int64"), ("start", "float64"),
    ("end", "float64"), ("samplerate", "int32"), ("channels", "int32"), ("partial", "bool"),
    ("error", "string"),
]

STRETCH_COLUMNS: list[tuple[str, str]] = [
    ("file", "string"), ("channel", "int32"), ("kind", "string"), ("start", "float64"),
    ("end", "float64"),
]

# Rows per Parquet row group: large enough to read fast, small enough that
# an interrupted run has lost little.
ROW_GROUP = 8192


def companion(path: str) -> str:
    """``results.parquet`` -> ``results.stretches.parquet``."""
    stem, ext = os.path.splitext(path)
    return f"{stem}.stretches{ext}"


def format_of(path: str) -> str:
    ext = os.path.splitext(path)[1].lower()
    if ext not in (".jsonl", ".parquet"):
        raise ValueError(f"out: {path}: the name must end in .jsonl or .parquet")
    return ext[1:]


def as_json(value: Any) -> Any:
    """JSON has no NaN or infinities: null, as the tool writes them."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: as_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_json(v) for v in value]
    return value


def _slim(record: Record) -> Record:
    """What the stretches need of a record."""
    result = record.get("result")
    slim: dict[str, Any] = {k: record[k] for k in ("file", "start", "end", "samplerate")}
    if "channel" in record:
        slim["channel"] = record["channel"]
    slim["result"] = None if result is None else {
        "silence_state": {"silence": result["silence_state"]["silence"]}, "noise": result["noise"]}
    if record.get("error"):
        slim["error"] = record["error"]
    return slim  # type: ignore[return-value]


class _Sink:
    """Lines or row groups, appended and made durable in whole units."""

    def blocks(self, records: list[Record]) -> None: ...
    def stretches(self, found: list[Stretch]) -> None: ...
    def close(self) -> None: ...


class _JsonlSink(_Sink):
    def __init__(self, path: str) -> None:
        self._files = [open(path, "w", encoding="utf-8"),
                       open(companion(path), "w", encoding="utf-8")]
        self._whole = [0, 0]  # bytes of whole lines

    def _write(self, which: int, items: Iterable[Any]) -> None:
        f = self._files[which]
        text = "".join(json.dumps(as_json(item), allow_nan=False) + "\n" for item in items)
        f.write(text)
        f.flush()
        # An interrupt part way through leaves a torn line; close() cuts it.
        self._whole[which] = f.tell()

    def blocks(self, records: list[Record]) -> None:
        self._write(0, records)

    def stretches(self, found: list[Stretch]) -> None:
        self._write(1, found)

    def close(self) -> None:
        for f, whole in zip(self._files, self._whole):
            try:
                f.flush()
            finally:
                if f.tell() != whole:
                    f.truncate(whole)
                f.close()


class _ParquetSink(_Sink):
    def __init__(self, path: str) -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        self._pa = pa
        types = {"string": pa.string(), "int32": pa.int32(), "int64": pa.int64(),
                 "float64": pa.float64(), "bool": pa.bool_(),
                 "list<float64>": pa.list_(pa.float64())}
        self.block_schema = pa.schema(
            [(n, types[t]) for n, t in RECORD_COLUMNS] +
            [(n, types[t]) for n, _, t in RESULT_COLUMNS])
        self.stretch_schema = pa.schema([(n, types[t]) for n, t in STRETCH_COLUMNS])
        self._writers = [pq.ParquetWriter(path, self.block_schema)]
        self._writers.append(pq.ParquetWriter(companion(path), self.stretch_schema))
        # Column by column: appending to lists costs less than a dict a row.
        self._columns: list[dict[str, list[Any]]] = [
            {n: [] for n in self.block_schema.names}, {n: [] for n in self.stretch_schema.names}]
        self._rows = [0, 0]
        cols = self._columns[0]
        self._record_cols = [(n, cols[n]) for n, _ in RECORD_COLUMNS]
        # The Result record's parts: key, then (key within, column) pairs.
        parts: dict[str, list[tuple[str, list[Any]]]] = {}
        for name, keys, _ in RESULT_COLUMNS:
            parts.setdefault(keys[0], []).append((keys[-1], cols[name]))
        self._result_parts = list(parts.items())

    def blocks(self, records: list[Record]) -> None:
        for record in records:
            for name, column in self._record_cols:
                column.append(record.get(name))
            result = record.get("result")
            for key, fields in self._result_parts:
                part: Any = None if result is None else result.get(key)
                if isinstance(part, dict):
                    for sub, column in fields:
                        column.append(part.get(sub))
                else:  # "noise" is a value of its own; a silent block's parts are None
                    for _, column in fields:
                        column.append(part)
        self._rows[0] += len(records)
        if self._rows[0] >= ROW_GROUP:
            self._flush(0)

    def stretches(self, found: list[Stretch]) -> None:
        for name, column in self._columns[1].items():
            column.extend(s.get(name) for s in found)
        self._rows[1] += len(found)
        if self._rows[1] >= ROW_GROUP:
            self._flush(1)

    def _flush(self, which: int) -> None:
        if self._rows[which]:
            columns = self._columns[which]
            writer = self._writers[which]
            writer.write_table(self._pa.Table.from_pydict(columns, schema=writer.schema))
            for column in columns.values():
                column.clear()
            self._rows[which] = 0

    def close(self) -> None:
        try:
            for which in (0, 1):
                self._flush(which)
        finally:
            for w in self._writers:
                w.close()


class ResultWriter:
    """Writes the records of a corpus run in order, and the stretches of
    each file once its last record is in. ``close()`` (also on an
    interrupt) leaves both files whole and readable."""

    def __init__(self, path: str | os.PathLike[str], min_duration: float = 0.0,
                 min_return: float = 0.0) -> None:
        name = os.fspath(path)
        kind = format_of(name)
        self.path = name
        self._sink: _Sink = _JsonlSink(name) if kind == "jsonl" else _ParquetSink(name)
        self._min = (min_duration, min_return)
        self._file: Any = object()
        self._held: list[Record] = []  # the current file's, slimmed

    def write(self, records: list[Record], file_done: bool = False) -> None:
        """The records of one finished task; ``file_done`` when they are
        the last of their file (its stretches are then written)."""
        for record in records:
            if record["file"] != self._file:
                self._end_file()
                self._file = record["file"]
            if "block" in record:
                self._held.append(_slim(record))
        self._sink.blocks(records)
        if file_done:
            self._end_file()

    def _end_file(self) -> None:
        if self._held:
            self._sink.stretches(stretches(self._held, *self._min))
            self._held = []

    def close(self, complete: bool = True) -> None:
        """Ends the run; with ``complete`` False (an interrupted run) the
        stretches of a file whose records were cut short are left out."""
        try:
            if complete:
                self._end_file()
        finally:
            self._sink.close()

    def __enter__(self) -> ResultWriter:
        return self

    def __exit__(self, kind: Any, *_: Any) -> None:
        self.close(complete=kind is None)


def read_results(path: str | os.PathLike[str]) -> Iterator[Record]:
    """The records of a result file (JSON Lines or Parquet) as the run gave
    them; numbers written as null (JSON) read back as None."""
    name = os.fspath(path)
    if format_of(name) == "jsonl":
        with open(name, encoding="utf-8") as f:
            for line in f:
                yield json.loads(line)
        return
    import pyarrow.parquet as pq

    table = pq.ParquetFile(name)
    for batch in table.iter_batches():
        for row in batch.to_pylist():
            yield _unflatten(row)


def read_stretches(path: str | os.PathLike[str]) -> list[Stretch]:
    """The stretches beside a result file (``path`` is the result file's name)."""
    name = companion(os.fspath(path))
    if format_of(name) == "jsonl":
        with open(name, encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    import pyarrow.parquet as pq

    found: list[Stretch] = pq.read_table(name).to_pylist()
    for s in found:
        if s["channel"] is None:
            del s["channel"]
    return found


def _unflatten(row: dict[str, Any]) -> Record:
    record: dict[str, Any] = {}
    if row["block"] is None:  # a file that could not be analysed
        return {"file": row["file"], "error": row["error"]}  # type: ignore[typeddict-item]
    for name, _ in RECORD_COLUMNS:
        if name in ("channel", "error") and row[name] is None:
            continue
        if name == "error":
            continue  # after "result", as in the records
        record[name] = row[name]
    if row["silence_state.silence"] is None:
        record["result"] = None
    else:
        result: dict[str, Any] = {}
        for name, keys, _ in RESULT_COLUMNS:
            if len(keys) == 1:
                result[keys[0]] = row[name]
                continue
            part = result.setdefault(keys[0], {})
            if part is not None:
                part[keys[1]] = row[name]
        if result["silence_state"]["silence"]:  # the silent form
            for key in ("above_db_threshold_stats", "spatial_coefficient_of_variation",
                        "median_fluctuation_strength"):
                result[key] = None
        record["result"] = result
    if row["error"] is not None:
        record["error"] = row["error"]
    return record  # type: ignore[return-value]
