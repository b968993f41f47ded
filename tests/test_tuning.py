"""korvane-detect --tune: thresholds from labelled examples made as a user
would make them (sox, espeak-ng), the report checked against runs with the
options it prints; dBFS thresholds; the cells the search counts on; the
package's tune() against the tool's."""

import json
import math
import re
import subprocess

import numpy as np
import pytest

from test_detect_events import outside_env
from test_korvane_detect import records, run

pytestmark = [
    pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning"),
]

RATE = 16000


def sox(*args):
    # -R: sox's noise and dither from a fixed seed, the same sounds every run.
    subprocess.run(["sox", "-R", *map(str, args)], check=True, capture_output=True, env=outside_env(),
                   timeout=120)


@pytest.fixture(scope="module")
def sounds(tmp_path_factory):
    """Noise at several levels, brown noise, a tone, a hum, and speech with
    a pause of hiss at about -45 dBFS."""
    d = tmp_path_factory.mktemp("tuning")
    synth = {"white_loud": "whitenoise vol 0.1", "white_quiet": "whitenoise vol 0.01",
             "pink_quiet": "pinknoise vol 0.01", "brown": "brownnoise vol 0.5",
             "tone": "sine 440 vol 0.3", "hum": "sine 50 vol 0.3",
             "hiss": "whitenoise vol 0.005"}
    for name, what in synth.items():
        sox("-n", "-r", RATE, "-c", 1, "-b", 16, d / f"{name}.wav", "synth",
            4 if name == "hiss" else 2, *what.split())
    subprocess.run(["espeak-ng", "-w", str(d / "spoken.wav"),
                    "Good morning, this is the news at seven."],
                   check=True, capture_output=True, env=outside_env(), timeout=120)
    sox(d / "spoken.wav", "-r", RATE, "-c", 1, "-b", 16, d / "speech.wav", "trim", 0, 2)
    sox(d / "speech.wav", d / "hiss.wav", d / "speech.wav", d / "talk.wav")
    return d


def labels(directory, text, name="labels.txt"):
    path = directory / name
    path.write_text(text)
    return path


def tuned_options(out):
    line = re.search(r"^  (--silence-threshold .*)$", out, re.M)
    assert line, out
    return line.group(1).split()


def kind(record):
    result = record["result"]
    if result["silence_state"]["silence"]:
        return "silent"
    return "noise" if result["noise"] else "signal"


def verdicts_with(options, path):
    proc = run("--format", "jsonl", *options, path)
    assert proc.returncode == 0, proc.stderr
    return [(r["start"], r["end"], kind(r)) for r in records(proc)]


SEPARABLE = """\
# each noise, whatever its level, is noise
noise white_loud.wav
noise white_quiet.wav
noise pink_quiet.wav
noise brown.wav
signal tone.wav
signal 0 2 talk.wav
silent 2 6 talk.wav
signal 6 8 talk.wav
"""


def test_tune_finds_a_setting_and_a_run_with_it_agrees(sounds):
    proc = run("--tune", labels(sounds, SEPARABLE))
    out = proc.stdout.decode()
    assert proc.returncode == 0, proc.stderr
    assert out.startswith("Thresholds that give all 18 labelled blocks their expected verdict:")
    assert "Blocks that still disagree" not in out
    assert re.search(r"^  talk\.wav 2-6 +silent +4 +4 +0 +0 +4$", out, re.M), out
    options = tuned_options(out)
    # What a run with the printed options makes of each labelled stretch.
    for line in SEPARABLE.splitlines()[1:]:
        words = line.split()
        expected, file = words[0], words[-1]
        start, end = (float(words[1]), float(words[2])) if len(words) == 4 else (0, math.inf)
        found = {k for s, e, k in verdicts_with(options, sounds / file) if s >= start and e <= end}
        assert found == {expected}, (line, options)
    # The same labels at the library's defaults: quiet noise and hiss are
    # signal there, so the defaults are not what was found.
    assert {k for *_, k in verdicts_with([], sounds / "white_quiet.wav")} == {"signal"}


def test_no_setting_tells_a_hum_from_a_tone(sounds):
    proc = run("--tune", labels(sounds, "noise hum.wav\nsignal tone.wav\n"))
    out = proc.stdout.decode()
    assert proc.returncode == 0, proc.stderr
    assert out.startswith("No setting gives every labelled block its expected verdict. "
                          "The best gives 2 of 4 blocks theirs (50.0 %):"), out
    disagree = out.split("Blocks that still disagree:\n")[1].split("\n\n")[0].splitlines()
    assert len(disagree) == 2
    assert all(line.startswith("  hum.wav ") for line in disagree), disagree


def test_fragile_and_moving_thresholds_are_told(sounds):
    # Hiss at -45 dBFS silent, quiet pink noise at -43 dBFS not: the silence
    # threshold has about 2 dB of room.
    proc = run("--tune", labels(sounds, "silent 2 6 talk.wav\nnoise pink_quiet.wav\n"))
    out = proc.stdout.decode()
    assert proc.returncode == 0, proc.stderr
    line = re.search(r"^  --silence-threshold (\S+): from (\S+) dBFS to (\S+) dBFS .*$", out, re.M)
    assert line, out
    low, high = float(line.group(2)), float(line.group(3))
    assert -47 < low < high < -41
    assert re.search(r"^    below \S+ dBFS: 1 block changes \(agreeing -1\), first talk\.wav ",
                     out, re.M), out


def test_tune_draws_the_sweeps(sounds, tmp_path):
    proc = run("--tune", labels(sounds, "noise brown.wav\nsignal tone.wav\n"),
               "--plot", tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "tuning.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("text, message", [
    ("noisy brown.wav\n", "labels.txt:1: expected silent, noise or signal, got 'noisy'"),
    ("noise 3 1 brown.wav\n", "labels.txt:1: the stretch 3 to 1 s is empty or starts before 0"),
    ("noise missing.wav\n", "missing.wav: "),
    ("noise 5 9 brown.wav\n", "labels.txt:1: covers no whole block of brown.wav 5-9"),
])
def test_labels_that_cannot_be_used_are_named(sounds, text, message, tmp_path):
    (tmp_path / "brown.wav").symlink_to(sounds / "brown.wav")
    proc = run("--tune", labels(tmp_path, text))
    assert proc.returncode == 1
    assert message in proc.stderr.decode()


def report_table(out):
    """The tool's rows of expected against found verdicts, by label."""
    table = out.split("Verdicts by label, found by the analysis at this setting:\n")[1]
    rows = {}
    for line in table.split("\n\n")[0].splitlines()[1:]:
        *label, expected, blocks, silent, noise, signal, agree = line.split()
        rows[" ".join(label)] = (expected, *map(int, (blocks, silent, noise, signal, agree)))
    return rows


def report_spans(out):
    """The tool's (low, high) per threshold, as it prints them."""
    found = re.findall(r"^  --(\S+) \S+: from (.+?) to (.+?)(?: \(|, every|$)", out, re.M)
    return {name.replace("-", "_"): (low, high) for name, low, high in found}


def shown(key, level):
    """A threshold's level in the tool's units and digits."""
    if math.isinf(level):
        return "-inf" if level < 0 else "inf"
    if key == "silence_threshold":
        return f"{20 * math.log10(level):.1f} dBFS" if level > 0 else "-inf dBFS"
    return f"{level:.2f} dB"


def report_counts(out):
    """(agreeing, total) from the first line of the tool's report."""
    every = re.match(r"Thresholds that give all (\d+) labelled blocks", out)
    if every:
        return int(every.group(1)), int(every.group(1))
    best = re.match(r"No setting .* The best gives (\d+) of (\d+) blocks", out)
    assert best, out
    return int(best.group(1)), int(best.group(2))


# The counts the package must give are the tool's on the same labels.
@pytest.mark.parametrize("text", [SEPARABLE, "noise hum.wav\nsignal tone.wav\n"],
                         ids=["all agree", "hum against tone"])
def test_package_tune_chooses_and_finds_as_the_tool(sounds, text):
    from korvane_detect import analyze_file, kind_of, tune

    path = labels(sounds, text, name="package.txt")
    proc = run("--tune", path)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.decode()
    result = tune(path)
    assert result.options.split() == tuned_options(out)
    agreeing, total = report_counts(out)
    assert (result.agreeing, result.total) == (agreeing, total)
    if "hum.wav" in text:  # no setting tells a hum from a tone
        assert (agreeing, total) == (2, 4)
    table = report_table(out)
    assert {c.label: (c.expected, c.blocks, c.silent, c.noise, c.signal, c.agree)
            for c in result.labels} == table
    disagree = sum(row[1] - row[5] for row in table.values())
    assert len(result.disagreeing) == disagree
    assert all(d.found != d.expected for d in result.disagreeing)
    # The spans are the tool's; each sweep, at the chosen value of its
    # threshold, counts what the search chose, and changes at the span's ends.
    spans = report_spans(out)
    for key, value in result.thresholds.items():
        low, high = result.spans[key]
        assert (shown(key, low), shown(key, high)) == spans[key]
        points = result.sweeps[key]
        at = next((p for p in reversed(points) if p[0] <= value), points[0])
        assert at[4] == result.agreeing and sum(at[1:4]) == total, (key, points)
        values = [p[0] for p in points]
        assert all(end in values for end in (low, high) if math.isfinite(end)), (key, points)
    # The chosen setting, passed back to the analysis, gives the found verdicts.
    for d in result.disagreeing:
        kinds = {kind_of(r) for r in analyze_file(sounds / d.file, **result.thresholds)
                 if r["start"] == d.start}
        assert kinds == {d.found}


@pytest.mark.parametrize("text, message", [
    ("noise brown.wav\nnoisy brown.wav\n",
     "labels.txt:2: expected silent, noise or signal, got 'noisy'"),
    ("noise 3 1 brown.wav\n", "labels.txt:1: the stretch 3 to 1 s is empty or starts before 0"),
])
def test_package_tune_names_the_labels_line(sounds, text, message, tmp_path):
    from korvane_detect import tune

    with pytest.raises(ValueError, match=re.escape(message)):
        tune(labels(tmp_path, text))


@pytest.mark.parametrize("args, message", [
    (["--tune", "l.txt", "x.wav"], "--tune takes its files from LABELS, not as FILE"),
    (["--tune", "l.txt", "--format", "jsonl"], "--tune writes its own report"),
    (["--silence-threshold", "-50dB", "x.wav"],
     "--silence-threshold: expected a linear amplitude (0.003) or dBFS (-50dBFS), got '-50dB'"),
])
def test_usage_errors(args, message):
    proc = run(*args)
    assert proc.returncode == 2
    assert message in proc.stderr.decode()


@pytest.mark.parametrize("dbfs", ["-30", "-50.5", "-6", "-38.9"])
def test_dbfs_threshold_gives_the_records_of_its_linear_value(dbfs, sounds):
    linear = 10.0 ** (float(dbfs) / 20.0)
    by_dbfs = run("--format", "jsonl", f"--silence-threshold={dbfs}dBFS", sounds / "talk.wav")
    by_value = run("--format", "jsonl", "--silence-threshold", repr(linear), sounds / "talk.wav")
    assert by_dbfs.returncode == by_value.returncode == 0
    assert by_dbfs.stdout == by_value.stdout
    assert records(by_dbfs)[0]["result"]["silence_state"]["silence_threshold"] == linear


def test_table_names_the_thresholds_in_its_units(sounds):
    proc = run("--format", "table", "--silence-threshold=-45dBFS", "--db-threshold", "-90",
               sounds / "tone.wav")
    assert proc.returncode == 0, proc.stderr
    assert ("  silent: peak below -45.0 dBFS; noise: above % >= 30 (cells above -90 dB), "
            "cv <= 1.0 (of cells above -70 dB)\n") in proc.stdout.decode()


@pytest.mark.parametrize("make", [
    lambda r: r.normal(0, 0.01, RATE),
    lambda r: r.normal(0, 1e-4, RATE),  # below the default silence threshold
    lambda r: np.concatenate([np.zeros(RATE // 2), r.normal(0, 0.3, RATE // 2)]),
    lambda r: np.sin(np.arange(RATE) * 0.2) * 0.3,
])
def test_block_cells_are_the_cells_the_analysis_counts(make, lk):
    from korvane_detect._tuning import block_cells

    x = make(np.random.default_rng(5))
    peak, ratios, cells = block_cells(x, RATE)
    with np.errstate(all="ignore"):
        plain = lk.detect_signal(x, RATE, 0.0)
    assert peak == plain["silence_state"]["max_signal"]
    np.testing.assert_array_equal(ratios, plain["median_fluctuation_strength"]["abs_fs_ratio"])
    for level in [-130.0, -100.0, -70.0, -55.5, -40.0, float(np.median(cells[np.isfinite(cells)]))]:
        with np.errstate(all="ignore"):
            record = lk.detect_signal(x, RATE, 0.0, level, level)
        stats = record["above_db_threshold_stats"]
        assert cells.size == stats["total_count"]
        assert int((cells > level).sum()) == stats["above_db_val_count"]
        share = (cells > level).mean() * 100
        assert record["spatial_coefficient_of_variation"]["cv_percentage"] == pytest.approx(share)
