"""korvane-detect on what libsndfile does not read: AAC in M4A or ADTS, a
video's audio track in MP4, MKV and MPEG-TS, AC-3, all through FFmpeg, from
files and from standard input. Each gives the
records of the same audio decoded by ffmpeg to a WAV of the decoder's own
sample format: the very samples, so the records are equal, not close."""

import json
import subprocess
from pathlib import Path

import pytest

from once_per_run import once_per_run
from stream_server import outside_env
from test_korvane_detect import built_tool, run  # noqa: F401

pytestmark = [pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")]

# The decoder's sample format and the WAV encoding that holds it exactly.
WAV_CODEC = {"flt": "pcm_f32le", "fltp": "pcm_f32le", "s16": "pcm_s16le", "s16p": "pcm_s16le",
             "s32": "pcm_s32le", "s32p": "pcm_s32le", "dbl": "pcm_f64le", "dblp": "pcm_f64le"}

VIDEO = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4"]
# name: ffmpeg's arguments after the source (input 0 the WAV, then video)
MEDIA = {
    "aac.m4a": ["-c:a", "aac", "-b:a", "128k"],
    "video.mp4": [*VIDEO, "-map", "1:v", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "aac"],
    # Video first, then the stereo track, then a mono one.
    "video.mkv": [*VIDEO, "-map", "1:v", "-map", "0:a", "-map", "0:a", "-c:v", "mpeg4",
                  "-c:a", "aac", "-ac:a:1", "1"],
    "video.ts": [*VIDEO, "-map", "1:v", "-map", "0:a", "-c:v", "mpeg2video", "-c:a", "mp2"],
    "sound.ac3": ["-c:a", "ac3", "-b:a", "192k"],
    "sound.aac": ["-c:a", "aac", "-b:a", "128k", "-f", "adts"],
}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    *map(str, args)], check=True, env=outside_env())


def sample_format(path, stream):
    return subprocess.run(["ffprobe", "-v", "error", "-select_streams", str(stream),
                           "-show_entries", "stream=sample_fmt", "-of", "default=nw=1:nk=1",
                           str(path)], check=True, capture_output=True, text=True,
                          env=outside_env()).stdout.split()[0]


def decoded_wav(path, stream, out):
    """`stream` of `path` as ffmpeg decodes it, in a WAV that holds it exactly."""
    ffmpeg("-i", path, "-map", f"0:{stream}", "-c:a", WAV_CODEC[sample_format(path, stream)],
           out)
    return out


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """Four seconds of a stereo tone, silence and noise in turn, in each
    container (made once per test run)."""
    return Path(once_per_run(tmp_path_factory, "sources", lambda tmp: str(make_sources(tmp))))


def make_sources(tmp):
    """Writes the source WAV, each container of it and two that hold no
    sound into `tmp`."""
    source = tmp / "source.wav"
    # Commas inside a filter's option are escaped.
    quiet = r"if(between(t\,1\,2)\,0\,{})"
    ffmpeg("-f", "lavfi", "-i",
           "aevalsrc=" + quiet.format("0.5*sin(2*PI*440*t)") + "|"
           + quiet.format("0.3*(2*random(0)-1)") + ":s=44100:d=4",
           "-c:a", "pcm_s16le", source)
    for name, args in MEDIA.items():
        ffmpeg("-i", source, *args, tmp / name)
    ffmpeg(*VIDEO, "-c:v", "mpeg4", tmp / "silent.mp4")
    (tmp / "garbage.bin").write_bytes(b"not a sound file at all\n" * 200)
    return tmp


def records(*args, input=None):
    proc = run("--format", "jsonl", *args, input=input)
    assert proc.returncode == 0, proc.stderr.decode()
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def without_file(recs):
    return [{**r, "file": None} for r in recs]


# (file, --stream given, the stream ffmpeg decodes)
CASES = [("aac.m4a", None, 0), ("video.mp4", None, 1), ("video.mkv", None, 1),
         ("video.mkv", 2, 2), ("video.ts", None, 1), ("sound.ac3", None, 0)]


@pytest.mark.parametrize("name,stream,decoded", [
    pytest.param(*c, id=f"{c[0]}-{c[2]}") for c in CASES])
def test_records_are_those_of_the_decoded_audio(media, tmp_path, name, stream, decoded):
    args = ["--stream", stream] if stream is not None else []
    got = records(*args, media / name)
    want = records(decoded_wav(media / name, decoded, tmp_path / "decoded.wav"))
    assert got and without_file(got) == without_file(want)
    assert {r["file"] for r in got} == {str(media / name)}


@pytest.mark.parametrize("name", ["sound.aac", "video.ts", "sound.ac3"])
def test_a_stream_libsndfile_does_not_read_goes_to_ffmpeg(media, name):
    """Standard input is read once: its first bytes pick the library."""
    got = records("-", input=(media / name).read_bytes())
    assert got and without_file(got) == without_file(records(media / name))


def test_a_stream_neither_reads_says_both_reasons(media):
    proc = run("-", input=(media / "garbage.bin").read_bytes())
    assert proc.returncode == 1
    assert proc.stderr.decode() == (
        "korvane-detect: standard input: not a sound stream that libsndfile or FFmpeg can read "
        "(libsndfile: no header of a format it reads; FFmpeg: invalid data (not a format FFmpeg "
        "reads, or damaged))\n")


def test_resample_asks_ffmpeg_for_the_rate(media):
    got = records("--resample", 16000, media / "source.wav")
    assert {r["samplerate"] for r in got} == {16000}
    assert [r["end"] for r in got] == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("name,args,reason", [
    ("garbage.bin", [], "not a sound file that libsndfile or FFmpeg can read (libsndfile: "
                        "format not recognised; FFmpeg: not audio (no audio stream))"),
    ("silent.mp4", [], "not a sound file that libsndfile or FFmpeg can read (libsndfile: "
                       "format not recognised; FFmpeg: not audio (no audio stream))"),
    ("video.mkv", ["--stream", 0], "stream 0 is video, not audio"),
    ("video.mkv", ["--stream", 7], "there is no stream 7 (the input has 3, from 0)"),
], ids=["garbage", "video-only", "video-stream", "no-such-stream"])
def test_what_cannot_be_read_says_why_naming_the_file(media, name, args, reason):
    proc = run(*args, media / name)
    assert proc.returncode == 1
    assert proc.stderr.decode() == f"korvane-detect: {media / name}: {reason}\n"


def test_headerless_input_takes_no_stream(media):
    proc = run("--raw-format", "s16le", "--raw-rate", 8000, "--raw-channels", 1,
               "--stream", 1, media / "garbage.bin")
    assert proc.returncode == 2
    assert "it takes neither --stream nor --resample" in proc.stderr.decode()


@pytest.mark.parametrize("name", sorted(MEDIA))
def test_the_package_reads_them_as_the_tool_does(media, name):
    """The package opens files by the tool's rule, so what only FFmpeg reads
    gives the tool's very records through analyze_file too."""
    import korvane_detect as kd
    from package_checks import assert_same_records, tool_records
    from test_package import TOOL

    tool, status, stderr = tool_records(TOOL, [media / name], [])
    assert status == 0, stderr
    assert_same_records(tool, list(kd.analyze_file(str(media / name))))
