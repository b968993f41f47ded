"""Result files of a corpus run, written as records come and readable
whenever the run stops: JSON Lines (one record a line, as
``korvane-detect --format jsonl`` writes them) or Parquet (one row per block,
the Result record flattened to columns), each with a companion file of the
silent and noise stretches per file (``NAME.stretches.jsonl`` /
``NAME.stretches.parquet``). File names are written as
``korvane-detect`` writes them (``_names.py``)."""

from __future__ import annotations

import json
import math
import os
from typing import Any, Iterable, Iterator

from ._analysis import Record
from ._names import file_fields, given_name, name_bytes, named, unnamed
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
# "file_bytes" holds the name's bytes when it is not valid UTF-8 (None otherwise).
RECORD_COLUMNS: list[tuple[str, str]] = [
    ("file", "string"), ("file_bytes", "binary"), ("channel", "int32"), ("block", "int64"), ("start", "float64"),
    ("end", "float64"), ("samplerate", "int32"), ("channels", "int32"), ("partial", "bool"),
    ("error", "string"),
]

STRETCH_COLUMNS: list[tuple[str, str]] = [
    ("file", "string"), ("file_bytes", "binary"), ("channel", "int32"), ("kind", "string"), ("start", "float64"),
    ("end", "float64"),
]

# Rows per Parquet row group: large enough to read fast, small enough that
# an interrupted run has lost little.
ROW_GROUP = 8192


def companion(path: str) -> str:
    """``results.parquet`` -> ``results.stretches.parquet``."""
    stem, ext = os.path.splitext(path)
    return f"{stem}.stretches{ext}"


def _stretches_file(path: str) -> str:
    """The stretches file named by the result file's name or by its own."""
    stem = os.path.splitext(path)[0]
    return path if stem.endswith(".stretches") else companion(path)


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


def json_line(item: Any) -> str:
    """A record or stretch as one line of JSON Lines: a block's record by
    korvane-detect's own writer, byte for byte its line; anything else in
    the same compact form."""
    if isinstance(item.get("block"), int) and isinstance(item.get("file"), str):
        return _block_line(item, item["file"])
    return json.dumps(as_json(named(item)), allow_nan=False, separators=(",", ":")) + "\n"


def _block_line(record: Record, name: str) -> str:
    from . import _core

    rate = record["samplerate"]
    error = record.get("error") or ""
    channel = record.get("channel")
    line: str = _core.block_line(
        name_bytes(name), rate, record["channels"], record["block"],
        round(record["start"] * rate), round(record["end"] * rate), record["partial"],
        -1 if channel is None else channel - 1, record["result"], error)
    return line


def unwritable(item: Any, error: BaseException) -> Record:
    """What is written in place of a record that cannot be: the record of
    a failure, naming the block."""
    name = item.get("file") if isinstance(item, dict) else None
    block = item.get("block") if isinstance(item, dict) else None
    where = f"block {block} " if isinstance(block, int) else ""
    return {"file": name if isinstance(name, str) else repr(name),  # type: ignore[typeddict-item]
            "error": f"{where}cannot be written: {type(error).__name__}: {error}"}


def _slim(record: Record) -> Record:
    """What the stretches need of a record."""
    result = record.get("result")
    slim: dict[str, Any] = {k: record[k] for k in ("file", "block", "start", "end", "samplerate")}
    if "channel" in record:
        slim["channel"] = record["channel"]
    slim["result"] = None if result is None else {
        "silence_state": {"silence": result["silence_state"]["silence"]}, "noise": result["noise"]}
    if record.get("error"):
        slim["error"] = record["error"]
    return slim  # type: ignore[return-value]


# What converting one row to Arrow may raise.
_ROW_ERRORS = (ArithmeticError, TypeError, ValueError, LookupError)


class _Sink:
    """Lines or row groups, appended and made durable in whole units. A
    record that cannot be written is replaced by the record of that failure,
    a stretch that cannot be is left out; each call gives back those
    failures' records."""

    def blocks(self, records: list[Record]) -> list[Record]:
        raise NotImplementedError

    def stretches(self, found: list[Stretch]) -> list[Record]:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


class _JsonlSink(_Sink):
    def __init__(self, path: str) -> None:
        self._files = [open(path, "wb", buffering=0)]
        self._files.append(open(companion(path), "wb", buffering=0))
        self._whole = [0, 0]  # bytes of whole lines

    def _write(self, which: int, items: Iterable[Any]) -> list[Record]:
        lines: list[str] = []
        failed: list[Record] = []
        for item in items:
            try:
                lines.append(json_line(item))
            except (TypeError, ValueError, OverflowError, RecursionError) as e:
                failed.append(unwritable(item, e))
                if which == 0:  # a record's place is taken by its failure's
                    lines.append(json_line(failed[-1]))
        data = memoryview("".join(lines).encode("utf-8"))
        f = self._files[which]
        while data:
            # Unbuffered: what is not written yet is nowhere but here, and
            # an interrupt part way leaves a torn line that close() cuts.
            data = data[f.write(data) or 0:]
        self._whole[which] = f.tell()
        return failed

    def blocks(self, records: list[Record]) -> list[Record]:
        return self._write(0, records)

    def stretches(self, found: list[Stretch]) -> list[Record]:
        return self._write(1, found)

    def close(self) -> None:
        for f, whole in zip(self._files, self._whole):
            try:
                if os.fstat(f.fileno()).st_size != whole:
                    os.ftruncate(f.fileno(), whole)
            finally:
                f.close()


class _ParquetSink(_Sink):
    """Each batch is made a table at once (a row that cannot be is replaced
    by its failure's record), and written as a row group once ROW_GROUP
    rows are in."""

    def __init__(self, path: str) -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        self._pa = pa
        self._errors = _ROW_ERRORS + (pa.ArrowException,)
        types = {"string": pa.string(), "binary": pa.binary(), "int32": pa.int32(),
                 "int64": pa.int64(), "float64": pa.float64(), "bool": pa.bool_(),
                 "list<float64>": pa.list_(pa.float64())}
        self.block_schema = pa.schema(
            [(n, types[t]) for n, t in RECORD_COLUMNS] +
            [(n, types[t]) for n, _, t in RESULT_COLUMNS])
        self.stretch_schema = pa.schema([(n, types[t]) for n, t in STRETCH_COLUMNS])
        self._writers = [pq.ParquetWriter(path, self.block_schema)]
        self._writers.append(pq.ParquetWriter(companion(path), self.stretch_schema))
        self._pending: list[list[Any]] = [[], []]  # tables not yet written
        self._rows = [0, 0]
        # The Result record's parts: key, then (key within, column) pairs.
        parts: dict[str, list[tuple[str, str]]] = {}
        for name, keys, _ in RESULT_COLUMNS:
            parts.setdefault(keys[0], []).append((keys[-1], name))
        self._result_parts = list(parts.items())

    def _block_columns(self, records: list[Record]) -> dict[str, list[Any]]:
        # Column by column: appending to lists costs less than a dict a row.
        cols: dict[str, list[Any]] = {n: [] for n in self.block_schema.names}
        record_cols = [(n, cols[n]) for n, _ in RECORD_COLUMNS if n not in ("file", "file_bytes")]
        parts = [(key, [(sub, cols[n]) for sub, n in fields]) for key, fields in self._result_parts]
        for record in records:
            text, raw = file_fields(record.get("file"))
            cols["file"].append(text)
            cols["file_bytes"].append(raw)
            for name, column in record_cols:
                column.append(record.get(name))
            result = record.get("result")
            for key, fields in parts:
                part: Any = None if result is None else result.get(key)
                if isinstance(part, dict):
                    for sub, column in fields:
                        column.append(part.get(sub))
                else:  # "noise" is a value of its own; a silent block's parts are None
                    for _, column in fields:
                        column.append(part)
        return cols

    def _stretch_columns(self, found: list[Stretch]) -> dict[str, list[Any]]:
        cols: dict[str, list[Any]] = {n: [] for n in self.stretch_schema.names}
        for s in found:
            text, raw = file_fields(s.get("file"))
            cols["file"].append(text)
            cols["file_bytes"].append(raw)
            for name in self.stretch_schema.names[2:]:
                cols[name].append(s.get(name))
        return cols

    def _add(self, which: int, items: list[Any]) -> list[Record]:
        columns: Any = self._block_columns if which == 0 else self._stretch_columns
        schema = self._writers[which].schema
        failed: list[Record] = []
        try:
            tables = [self._pa.Table.from_pydict(columns(items), schema=schema)]
        except self._errors:
            # Row by row: only the rows that cannot be written are left out.
            tables = []
            for item in items:
                try:
                    tables.append(self._pa.Table.from_pydict(columns([item]), schema=schema))
                except self._errors as e:
                    failed.append(unwritable(item, e))
                    if which == 0:  # a record's place is taken by its failure's
                        tables.append(self._pa.Table.from_pydict(columns(failed[-1:]), schema=schema))
        for table in tables:
            self._pending[which].append(table)
            self._rows[which] += table.num_rows
        if self._rows[which] >= ROW_GROUP:
            self._flush(which)
        return failed

    def blocks(self, records: list[Record]) -> list[Record]:
        return self._add(0, records)

    def stretches(self, found: list[Stretch]) -> list[Record]:
        return self._add(1, found)

    def _flush(self, which: int) -> None:
        if self._rows[which]:
            table = self._pa.concat_tables(self._pending[which])
            self._pending[which] = []
            self._rows[which] = 0
            self._writers[which].write_table(table, row_group_size=max(table.num_rows, 1))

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
        self._closed = False

    def write(self, records: list[Record], file_done: bool = False) -> list[Record]:
        """The records of one finished task; ``file_done`` when they are
        the last of their file (its stretches are then written). Returns
        the records of what could not be written (each also in the file
        in place of its record)."""
        failed: list[Record] = []
        for record in records:
            if record["file"] != self._file:
                failed += self._end_file()
                self._file = record["file"]
            if "block" in record:
                self._held.append(_slim(record))
        failed += self._sink.blocks(records)
        if file_done:
            failed += self._end_file()
        return failed

    def _end_file(self) -> list[Record]:
        if not self._held:
            return []
        found = stretches(self._held, *self._min)
        self._held = []
        return self._sink.stretches(found)

    def close(self, complete: bool = True) -> list[Record]:
        """Ends the run; with ``complete`` False (an interrupted run) the
        stretches of a file whose records were cut short are left out.
        Returns the records of stretches that could not be written."""
        if self._closed:
            return []
        self._closed = True
        try:
            return self._end_file() if complete else []
        finally:
            self._sink.close()

    def __enter__(self) -> ResultWriter:
        return self

    def __exit__(self, kind: Any, *_: Any) -> None:
        self.close(complete=kind is None)


def read_results(path: str | os.PathLike[str]) -> Iterator[Record]:
    """The records of a result file (JSON Lines or Parquet) as the run gave
    them; numbers written as null (JSON) read back as None, file names as
    given (``os.fsdecode`` form, whatever their bytes)."""
    name = os.fspath(path)
    if format_of(name) == "jsonl":
        with open(name, encoding="utf-8") as f:
            for line in f:
                yield unnamed(json.loads(line))  # type: ignore[misc]
        return
    import pyarrow.parquet as pq

    table = pq.ParquetFile(name)
    for batch in table.iter_batches():
        for row in batch.to_pylist():
            yield _unflatten(row)


def read_stretches(path: str | os.PathLike[str]) -> list[Stretch]:
    """The stretches of a run: ``path`` is the result file's name or the
    stretches file's (``CorpusReport.stretches``)."""
    name = _stretches_file(os.fspath(path))
    if format_of(name) == "jsonl":
        with open(name, encoding="utf-8") as f:
            return [unnamed(json.loads(line)) for line in f]  # type: ignore[misc]
    import pyarrow.parquet as pq

    found: list[Stretch] = []
    for s in pq.read_table(name).to_pylist():
        s["file"] = given_name(s["file"], s.pop("file_bytes", None))
        if s["channel"] is None:
            del s["channel"]
        found.append(s)
    return found


def _unflatten(row: dict[str, Any]) -> Record:
    record: dict[str, Any] = {}
    file = given_name(row["file"], row.get("file_bytes"))
    if row["block"] is None:  # a file that could not be analysed
        return {"file": file, "error": row["error"]}  # type: ignore[typeddict-item]
    for name, _ in RECORD_COLUMNS:
        if name in ("channel", "error") and row[name] is None:
            continue
        if name in ("error", "file_bytes"):
            continue  # "error" after "result", as in the records
        record[name] = file if name == "file" else row[name]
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
