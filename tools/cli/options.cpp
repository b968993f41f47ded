/*
 * Turns the command line into Options, or into a Failure that carries the text to show and the
 * exit status. Data passes through three stages: CLI11 fills a Cli with values much as typed, the
 * checks between options run over it, and what passes is converted and copied into Options and its
 * Settings. Where a default value cannot be told from a typed one, the checks ask the CLI11 option
 * objects whether they occurred. Problems found in the checks travel as UsageError and end in
 * parse_options, which gives them the same form as CLI11's own parse errors.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

#include "rules/analysis_options.hpp"
#include "rules/raw_format.hpp"
#include "rules/level.hpp"

#ifndef KORVANE_VERSION
// Must be a string literal, not a variable or a bare word: build_app joins it to the program name
// by literal concatenation.
#define KORVANE_VERSION "unknown"
#endif

namespace korvane_detect {
namespace {

// Shown under usage errors alone; the usage line of --help is CLI11's own, so a change to how the
// tool is called has to be made here as well.
constexpr const char* kUsage = "Usage: korvane-detect [OPTIONS] FILE...";

// Printed by CLI11 after the option list. The text repeats values that the code sets elsewhere,
// such as the 64 and 128 MiB malloc thresholds of keep_freed_memory, the one-thread library
// variables of prepare_environment and exit status 2 of usage_error, so a change there needs one
// here. As a raw string it ends at the first closing parenthesis directly followed by a double
// quote; that pair cannot appear in the text.
constexpr const char* kFooter = R"(Inputs: a file libsndfile reads (WAV, FLAC, Ogg Vorbis/Opus, MP3, AIFF, ...)
is read by libsndfile; any other file by FFmpeg, with every container and
codec it decodes (AAC/M4A, AC-3, MPEG-TS, the audio of MP4, MKV and other
video files: the first audio stream, or --stream N as ffprobe numbers
them), at the input's own rate. With --stream or --resample every input is
read by FFmpeg. A file neither reads is refused with both reasons.
FILE "-" reads a stream from standard input, e.g.
  ffmpeg -i talk.mp3 -f wav - | korvane-detect -
its first bytes decide: libsndfile for a header it reads (WAV, AIFF, AU,
CAF, FLAC, Ogg, MP3), FFmpeg for anything else (ADTS AAC, MPEG-TS, ...). A
stream may announce no length (ffmpeg writes 0xFFFFFFFF); it is read to
its end.

URLs: http(s) (Icecast/Shoutcast mounts, HLS playlists), rtmp(s), rtsp(s),
srt, udp and rtp URLs are live inputs read by FFmpeg. An error, --timeout
seconds without a response or without audio, or the stream's end is a
"down" event with its "reason" ("HTTP 404 Not Found", "connection refused",
"no data for 10 s", "end of stream"); the tool connects again after 1, 2,
4 ... seconds up to --reconnect-max (each wait shortened at random by up
to a quarter) and tells "up" once audio flows again. Stream time stands
still meanwhile: the outage counts towards no stretch and breaks none.
--no-reconnect ends the input at its first failure or at its end. A URL
gets only its own family's protocols (a playlist or redirect cannot open a
local file), TLS certificates are checked, and what a server may send
before audio is bounded.

Blocks: block k covers [k*hop, k*hop + block); the last block is the first
one that reaches the end of the file and may be shorter ("partial": true).
Multichannel audio is mixed to mono by averaging unless --channel is given;
with --per-channel each channel is analysed as a mono signal of its own,
and every record, event and summary carries "channel" (1 is the first)
right after "file".

Output: --format jsonl writes one JSON object per block:
  {"file", "block", "start", "end", "samplerate", "channels", "partial",
   "result"}
with times in seconds and "result" the library's Result record (numbers
that are not finite, which JSON cannot hold, are written as null). A block
whose analysis failed has "result": null and an "error" text. A file name
that is not UTF-8 is written with U+FFFD for the bytes that are not, and
"file_bytes", the base64 of the name's bytes, follows "file" (in events and
summaries too). With
--summary, one object per file instead: block counts by kind and the merged
silent and noise intervals. --format table writes aligned lines and a
summary per file. "noise" and "signal" blocks are the non-silent ones that
the library does and does not call noise.

Events: --format events writes one JSON object per confirmed change, and
--events adds them to the --format jsonl lines, each right after the line
of the block that decided it:
  {"file", "event", "time", "detected_at", "duration", "cut_off",
   "wall_time"}
"event" is silence_start, silence_end, noise_start, noise_end, stalled,
resumed, down or up; "time" is where the stretch really began or ended, "detected_at"
the stream time at which that could be told (seconds from the start of the
input). _end events carry "duration"; a stretch still open at the end of
an input ends there with "cut_off": true; stalled, resumed, down and up
carry "wall_time" (ISO 8601, UTC), down its "reason". A stretch is a run of silent (or noise)
blocks; --min-duration reports it only once it has lasted that long,
--min-return ends it only once the blocks that break it have lasted that
long (shorter interruptions are absorbed). --summary and the table's
stretches follow the same rules, so summaries and events agree.

Console: libkorvane prints its own start, stop and error lines (and, with
--debug, its trace) on standard output. The tool keeps them out of its
output: they go to standard error with --verbose or --debug, and are
dropped otherwise. The tool's own output goes to standard output, or to
--output. Problems are told on standard error, one line per file and
problem, naming the file.

Processes: each analysing process runs one embedded interpreter, with
OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and MKL_NUM_THREADS set to 1 unless
already set (parallel work comes from --jobs), PYTHONWARNINGS=ignore
unless set or --verbose/--debug is given, and glibc's malloc keeping freed
memory for reuse (mmap threshold 64 MiB, trim threshold 128 MiB) unless
GLIBC_TUNABLES sets malloc tunables. With --jobs N > 1, the interpreter
is started once and N worker processes are forked from it, each with its
own copy; long files are split into runs of blocks across them; output
stays in input order.

Thresholds: a block is silent when its peak is below --silence-threshold
(0.003 is -50.5 dBFS; -50dBFS is converted to 10^(-50/20)). Otherwise it is
noise when all three hold: at least 30 % of the cells of its dB spectrogram
(10*log10 of the power spectral density, amplitude^2 per Hz: half the
cells of white noise at -20 dBFS RMS sampled at 16 kHz lie above -61 dB,
at -40 dBFS above -81)
are above --db-threshold; the cells above --cv-threshold are at least half
of all cells, or none; and the median level does not swing from segment to
segment (no threshold moves this). 30 % and the half are fixed. Quiet noise
called signal: lower both dB levels below its cells (e.g. -110); hiss in a
pause called signal: raise --silence-threshold above its peak. --tune finds
them from examples; README.md, "Choosing thresholds", shows worked cases.

Tuning: --tune LABELS reads lines "VERDICT [START END] FILE": the verdict
expected (silent, noise or signal), optionally a stretch in seconds, and
the file (the rest of the line, relative to LABELS' directory); # starts a
comment. Blocks (as --block, --hop cut them) wholly inside a stretch are
labelled. The thresholds are searched on each block's spectrogram, computed
once; the report comes from analysing the blocks again at the setting
found: the options to use, expected against found verdicts per label, the
blocks that still disagree, and how far each threshold can move before a
verdict changes (fragile below 1 dB).

Pictures: --plot DIR draws for each input what korvane_detect.plot draws
(the Python package in the bundle): the dB spectrogram, the block verdicts
as a coloured band and, per block, the share of cells above the dB level
and the coefficient of variation against the noise verdict's bounds. It is
drawn from the input's records once they are all in, in this process,
whose interpreter then runs to the end (with --jobs too), reading the file
again for the spectrogram; standard input only when it is a file (a
stream's picture has none). Runs without --plot do not load matplotlib.
An input that could not be read gets no picture; a picture that cannot be
made is told as a problem of its input (exit status 1), the output is
complete all the same.

Bundle: the tool runs the library from the bundle it is installed in
(the parent of the directory holding this program), which it makes its
working directory after resolving the file names.

Live input: standard input, a FIFO, a URL or another input that is not a
regular file is live: each block is analysed as soon as its last frame is
in, and its line is written at once. Several live inputs are read at the same time,
each on its own; their lines interleave (whole lines, each naming its
file). A run with a live input analyses in this process, whatever --jobs
says. Headerless PCM, e.g.
  arecord -f S16_LE -r 16000 -c 1 | korvane-detect --raw-format s16le \
      --raw-rate 16000 --raw-channels 1 -
On SIGINT, SIGTERM or SIGHUP the tool stops after the line it is writing,
tells each input still open as interrupted, and exits with 130, 143 or 129.

Server: a run hands its command line, standard streams and working
directory to this user's warm server when one is running, which forks a
process with the interpreter already started to run it as this process
would; the output and exit status are the same either way. When none is
running the run is made here and one is started for the next runs; it ends
after --server-idle seconds without a request, or when the tool or the
library changes. Its socket is in $XDG_RUNTIME_DIR/korvane-detect (or
/tmp/korvane-detect-UID), a directory that must be this user's with mode
0700; only this user's processes are served. --no-server or
KORVANE_DETECT_SERVER=0 runs without it.

Exit status: 0 all files analysed; 1 a file could not be opened or decoded
in full, a block could not be analysed, the analysis could not start, or
a picture could not be made;
2 usage error.)";

// The values as CLI11 stores them, before any check between options. The initialisers do double
// duty: they apply when an option is absent, and where build_app calls capture_default_str they
// are also the defaults that --help shows.
struct Cli {
  std::vector<std::string> files;
  double block = 1.0;
  // A placeholder, not a usable distance: parse_options replaces it with the block length when
  // --hop is absent.
  double hop = 0.0;
  bool whole = false;
  // Counted from 1 as the user writes it, so 0 can stand for no --channel; the option's check
  // refuses a typed 0.
  int channel = 0;
  std::string raw_format;
  // A double although the rate must be whole, so that a value such as 44100.5 reaches
  // positive_count and is refused there under the option's name. The channel count is held the
  // same way.
  double raw_rate = 0.0;
  double raw_channels = 0.0;
  double stall_timeout = 0.0;
  bool line_buffered = false;
  // Stream 0 is a valid choice, so this default does not show whether --stream was given;
  // parse_options asks the option itself.
  int stream = 0;
  int resample = 0;
  double timeout = 10.0;
  bool reconnect = false;
  bool no_reconnect = false;
  double reconnect_max = 60.0;
  // Bound directly for the dB and CV thresholds, the segment sizes and debug. Its
  // silence_threshold and window stay at their defaults during parsing, since those two arrive as
  // text in the fields of their own below, and are filled in by parse_options.
  AnalysisParams analysis;
  std::string window = std::string(korvane::defaults::window_name) + "," +
                       korvane::defaults::window_parameter_text;
  // Empty means that no --format was given; the choice is then left to run_command, which looks at
  // whether the output is a terminal, unless --events settles it first.
  std::string format;
  bool summary = false;
  bool events = false;
  double min_duration = 0.0;
  double min_return = 0.0;
  bool per_channel = false;
  std::string output;
  int jobs = 1;
  bool quiet = false;
  bool verbose = false;
  std::string plot;
  std::string tune;
  // Kept as text because it may be a linear amplitude or a level with the dBFS suffix;
  // parse_amplitude turns either into a number after parsing.
  std::string silence_threshold = shortest_text(korvane::defaults::silence_threshold);
  std::string server;
  bool no_server = false;
  // Negative means not given. The option's check refuses zero and negative numbers, so this value
  // cannot come from the user.
  double server_idle = -1.0;
};

// Carries a failed check from the helpers below up to parse_options, which catches it and adds the
// usage line. A type of its own keeps it apart from other runtime errors, which are not the user's
// mistake and pass through.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the one form that usage problems take, whether CLI11 or a check here found them: the
// message, the usage line, a pointer to --help, and exit status 2.
Failure usage_error(const std::string& message) {
  return Failure{message + "\n" + kUsage + "\nRun with --help for more information.", 2};
}

// "NAME,PARAMETER", the parameter a decimal number.
std::vector<std::string> parse_window(const std::string& text) {
  // Exactly one comma with a name before it is required: ",0.25" fails on the position 0 and
  // "tukey,0.25,1" on the second comma. An empty parameter, as in "tukey,", passes here and is
  // caught below.
  const auto comma = text.find(',');
  if (comma == std::string::npos || comma == 0 || text.find(',', comma + 1) != std::string::npos) {
    throw UsageError("--window: expected NAME,PARAMETER (e.g. tukey,0.25), got '" + text + "'");
  }
  const std::string parameter = text.substr(comma + 1);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise get a good number refused.
  errno = 0;
  const double value = std::strtod(parameter.c_str(), &end);
  // Each test catches something the others miss. For an empty text strtod stops at the terminating
  // zero, which looks like a complete read; "0.25x" leaves text behind; "1e999" sets ERANGE; "inf"
  // and "nan" are read without an error but are not finite.
  if (parameter.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
    throw UsageError("--window: the parameter '" + parameter + "' is not a number");
  }
  // The parameter goes on as the text that was checked, not as the parsed value: "tukey,0.25"
  // gives {"tukey", "0.25"}, and DirectCall converts the second element itself.
  return {text.substr(0, comma), parameter};
}

// Validators without their name in the help's type column.
CLI::Validator quiet(const CLI::Validator& v) { return CLI::Validator(v).description(""); }

// The options and their help, bound to `cli`; returns the options whose
// presence the checks need.
struct Given {
  // Needed because --block 1 stores the same 1.0 as the default, while --whole has to refuse the
  // one and accept the other. The pointers in this struct belong to the CLI::App and are valid as
  // long as it lives.
  CLI::Option* block;
  CLI::Option* hop;
  CLI::Option* channel;
  CLI::Option* raw_format;
  CLI::Option* raw_rate;
  CLI::Option* raw_channels;
  CLI::Option* stream;
  CLI::Option* resample;
  CLI::Option* server;
};

// Registers the options with references to the fields of `cli`, so nothing is stored until
// app.parse runs and `cli` must still exist then. Validators attached here look at one value at a
// time; rules that involve two options are in validate.
Given build_app(CLI::App& app, Cli& cli) {
  app.get_formatter()->column_width(34);
  app.footer(kFooter);
  app.set_version_flag("-V,--version", "korvane-detect " KORVANE_VERSION);

  // Required unless --server is given (checked in validate()).
  app.add_option("FILE", cli.files,
                 "Sound or video files or URLs to analyse; - is standard input")
      ->type_name("");
  auto* block = app.add_option("--block", cli.block, "Block length in seconds")
                    ->type_name("SECONDS")
                    ->check(quiet(CLI::PositiveNumber))
                    ->capture_default_str();
  // Has no capture_default_str, as that would show the placeholder 0 in the help; the description
  // names the real default instead.
  auto* hop = app.add_option("--hop", cli.hop,
                             "Distance between block starts in seconds [default: the block length]")
                  ->type_name("SECONDS")
                  ->check(quiet(CLI::PositiveNumber));
  app.add_flag("--whole", cli.whole,
               "One block per file, all of it (holds the file in memory); not with --block, --hop");
  auto* channel = app.add_option("--channel", cli.channel,
                 "Analyse only channel N (1 is the first) [default: the mean of all channels]")
      ->type_name("N")
      ->check(quiet(CLI::PositiveNumber));
  // Live and headerless input.
  auto* raw_format =
      app.add_option("--raw-format", cli.raw_format,
                     "Read every input as headerless interleaved PCM of this encoding (" +
                         raw_format_names() + "); needs --raw-rate and --raw-channels")
          ->type_name("ENC");
  // No validator here or on --raw-channels: positive_count makes the check later, when raw_format
  // has seen that the three options came together.
  auto* raw_rate = app.add_option("--raw-rate", cli.raw_rate, "Sample rate of headerless input")
                       ->type_name("HZ");
  auto* raw_channels =
      app.add_option("--raw-channels", cli.raw_channels, "Channels of headerless input")
          ->type_name("N");
  app.add_option("--stall-timeout", cli.stall_timeout,
                 "Report a live input (standard input, a FIFO, ...) that delivers nothing for "
                 "this long as stalled; 0 never [default: 0]")
      ->type_name("SECONDS")
      ->check(quiet(CLI::NonNegativeNumber));
  app.add_flag("--line-buffered", cli.line_buffered,
               "Write out every line at once, as for live inputs, also for regular files");
  // What is read, and URLs.
  auto* stream = app.add_option("--stream", cli.stream,
                                "Read the container's stream N (0 is the first, as ffprobe "
                                "numbers them) [default: the first audio stream]")
                     ->type_name("N")
                     ->check(quiet(CLI::NonNegativeNumber));
  auto* resample = app.add_option("--resample", cli.resample,
                                  "Resample every input to this rate [default: each input's own]")
                       ->type_name("HZ")
                       ->check(quiet(CLI::PositiveNumber));
  app.add_option("--timeout", cli.timeout,
                 "A URL that gives no response, or no audio, for this long is down")
      ->type_name("SECONDS")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  // Repeats the default, so by itself it changes nothing; the value is read just to detect a
  // contradiction with --no-reconnect.
  app.add_flag("--reconnect", cli.reconnect,
               "Connect again to a URL that fails or ends, telling down and up events (the "
               "default)");
  app.add_flag("--no-reconnect", cli.no_reconnect,
               "End a URL's input at its first failure or at its end instead");
  // The lower bound equals the first wait of 1 s, so the limit cannot fall below where the
  // doubling starts; the upper bound is one day.
  app.add_option("--reconnect-max", cli.reconnect_max,
                 "Longest wait between attempts to connect again (the wait doubles from 1 s)")
      ->type_name("SECONDS")
      ->check(quiet(CLI::Range(1.0, 86400.0)))
      ->capture_default_str();
  auto& a = cli.analysis;
  // Names, shown values and help from the table the Python package shares.
  auto analysis = [&](const char* flag, auto& value) {
    // Returns the option so that a call can chain a validator on it, as the three segment sizes
    // do. The type of `value` follows the field passed in, text or number, and its current content
    // becomes the default in the help.
    const AnalysisOption& o = analysis_option(flag);
    return app.add_option(o.flag, value, o.help)->type_name(o.metavar)->capture_default_str();
  };
  analysis("--silence-threshold", cli.silence_threshold);
  analysis("--db-threshold", a.db_threshold);
  analysis("--cv-threshold", a.cv_threshold);
  analysis("--window", cli.window);
  // The checks on these three cover each number alone; how they must relate to each other is
  // tested in validate, once all are known.
  analysis("--nperseg", a.nperseg)->check(quiet(CLI::PositiveNumber));
  analysis("--noverlap", a.noverlap)->check(quiet(CLI::NonNegativeNumber));
  analysis("--nfft", a.nfft)->check(quiet(CLI::PositiveNumber));
  app.add_flag("--debug", a.debug,
               "Let the library print its trace lines (on standard error, see below)");
  app.add_option("--format", cli.format,
                 "Output format: jsonl, table or events [default: table when the output is a "
                 "terminal, jsonl otherwise]")
      ->type_name("FORMAT")
      ->check(quiet(CLI::IsMember({"jsonl", "table", "events"})));
  app.add_flag("--summary", cli.summary, "Write only the summary of each file");
  app.add_flag("--events", cli.events,
               "Add the events to the JSON Lines, each after the block that decided it (implies "
               "--format jsonl)");
  app.add_option("--min-duration", cli.min_duration,
                 "Report a silent or noise stretch only once it has lasted this long")
      ->type_name("SECONDS")
      ->check(quiet(CLI::NonNegativeNumber))
      ->capture_default_str();
  app.add_option("--min-return", cli.min_return,
                 "End a stretch only once what breaks it has lasted this long")
      ->type_name("SECONDS")
      ->check(quiet(CLI::NonNegativeNumber))
      ->capture_default_str();
  app.add_flag("--per-channel", cli.per_channel,
               "Analyse each channel on its own; records, events and summaries name it "
               "[default: one signal, see --channel]");
  app.add_option("-o,--output", cli.output, "Write the output to FILE [default: standard output]")
      ->type_name("FILE");
  // 0 is let through on purpose: run_command replaces it with the number of cores and cuts larger
  // requests down to that number.
  app.add_option("-j,--jobs", cli.jobs,
                 "Analyse in N worker processes, at most one per core; 0 is one per core")
      ->type_name("N")
      ->check(quiet(CLI::NonNegativeNumber))
      ->capture_default_str();
  app.add_flag("-q,--quiet", cli.quiet,
               "No progress bar (shown only when standard error is a terminal)");
  app.add_flag("-v,--verbose", cli.verbose,
               "Show the library's console lines and per-process statistics on standard error");
  // --plot: pictures through the Python package in the bundle.
  app.add_option("--plot", cli.plot,
                 "Also draw each input's spectrogram, block verdicts and statistics into "
                 "DIR/<name>.png (DIR made if missing; stdin.png for standard input; a "
                 "repeated name gets -2, -3, ...)")
      ->type_name("DIR");
  app.add_option("--tune", cli.tune,
                 "Search the three thresholds for the setting that gives the blocks of LABELS "
                 "the verdicts written there, and print it (see below); with --plot, "
                 "DIR/tuning.png")
      ->type_name("LABELS");

  // Its validator keeps its description, unlike the others here, so the help lists the accepted
  // actions; the text above it does not say how they are combined with the option.
  auto* server = app.add_option("--server", cli.server,
                                "Start, stop or show this user's warm server, then end")
                    ->type_name("ACTION")
                    ->check(CLI::IsMember({"start", "stop", "status"}));
  app.add_flag("--no-server", cli.no_server,
               "Run in this process: neither use nor start the warm server");
  app.add_option("--server-idle", cli.server_idle,
                 "Seconds a started server waits for a request before it ends "
                 "[default: KORVANE_DETECT_SERVER_IDLE, or 600]")
      ->type_name("SECONDS")
      ->check(quiet(CLI::PositiveNumber));

  // Must follow the order of the members of Given. They share one type, so two swapped entries
  // would still compile and the checks would then ask about the wrong option.
  return {block, hop, channel, raw_format, raw_rate, raw_channels, stream, resample, server};
}

// A count the user wrote as a number: a positive whole one, named by its
// option.
int positive_count(double value, const char* option) {
  // Written as a negated comparison so that NaN is refused too, since it compares false with
  // everything. 16000 passes, 44100.5 differs from its floor, and infinity fails on the upper
  // bound, which is the largest 32-bit int and keeps the cast below defined.
  if (!(value > 0) || value != std::floor(value) || value > 2147483647.0) {
    throw UsageError(std::string(option) + " must be a positive whole number");
  }
  return static_cast<int>(value);
}

// Headerless input comes with all three options or none; throws UsageError.
std::optional<RawFormat> raw_format(const Cli& cli, const Given& given) {
  // Any one of the three is enough to ask for headerless input. The missing partner is then
  // reported by name: a lone --raw-rate is told that it needs --raw-format, while a lone
  // --raw-format is told first about the rate and, once that is there, about the channels.
  const bool any = given.raw_format->count() || given.raw_rate->count() ||
                   given.raw_channels->count();
  if (!any) return std::nullopt;
  if (!given.raw_format->count()) throw UsageError("--raw-rate and --raw-channels need --raw-format");
  RawFormat raw;
  try {
    raw.encoding = parse_raw_format(cli.raw_format);
  } catch (const std::invalid_argument& e) {
    // Rethrown as a UsageError because parse_options does not catch std::invalid_argument; the
    // option's name is added on the way.
    throw UsageError(std::string("--raw-format: ") + e.what());
  }
  if (!given.raw_rate->count()) throw UsageError("--raw-format needs --raw-rate");
  if (!given.raw_channels->count()) throw UsageError("--raw-format needs --raw-channels");
  raw.samplerate = positive_count(cli.raw_rate, "--raw-rate");
  raw.channels = positive_count(cli.raw_channels, "--raw-channels");
  return raw;
}

// The checks between options that CLI11 cannot make; throws UsageError.
std::vector<std::string> validate(const Cli& cli, const Given& given) {
  const auto& a = cli.analysis;
  // Picks one of three modes: a server action, tuning, or an ordinary run, which alone needs a
  // FILE. The checks after this chain apply in each of them, so a contradiction such as
  // --reconnect with --no-reconnect is refused even beside --server.
  if (given.server->count() > 0) {
    if (!cli.files.empty()) throw UsageError("--server " + cli.server + " takes no FILE");
  } else if (!cli.tune.empty()) {
    if (!cli.files.empty()) throw UsageError("--tune takes its files from LABELS, not as FILE");
    if (cli.per_channel) throw UsageError("--tune takes no --per-channel; pick one with --channel N");
    if (cli.summary || cli.events || !cli.format.empty()) {
      throw UsageError("--tune writes its own report; it takes no --format, --summary or --events");
    }
  } else if (cli.files.empty()) {
    throw UsageError("FILE is required");
  }
  // Parsed here so that a malformed window is refused before any input is opened; the two parts
  // are the return value of this function.
  const std::vector<std::string> window = parse_window(cli.window);
  if (cli.whole && (given.block->count() > 0 || given.hop->count() > 0)) {
    throw UsageError("--whole takes neither --block nor --hop");
  }
  // Successive segments start nperseg - noverlap samples apart, so equal values would give a step
  // of 0. With --nperseg 256 the largest overlap accepted is 255, a step of one sample.
  if (a.noverlap >= a.nperseg) {
    throw UsageError("--noverlap (" + std::to_string(a.noverlap) +
                     ") must be smaller than --nperseg (" + std::to_string(a.nperseg) + ")");
  }
  // A transform shorter than its segment could not hold all of the segment's samples. Equal
  // lengths are accepted.
  if (a.nfft < a.nperseg) {
    throw UsageError("--nfft (" + std::to_string(a.nfft) + ") must be at least --nperseg (" +
                     std::to_string(a.nperseg) + ")");
  }
  // An empty format passes, since parse_options then chooses jsonl; an explicit jsonl passes as
  // well.
  if (cli.events && (cli.format == "table" || cli.format == "events")) {
    throw UsageError("--events adds the events to --format jsonl, not to --format " + cli.format);
  }
  if (cli.summary && cli.format == "events") {
    throw UsageError(
        "--format events writes the events alone; for summaries with them use --summary --events");
  }
  // Both options end in the single field settings.channel, so one of them would be lost without a
  // word.
  if (cli.per_channel && given.channel->count() > 0) {
    throw UsageError("--per-channel analyses every channel; it takes no --channel");
  }
  if (cli.per_channel && !cli.plot.empty()) {
    throw UsageError("--plot draws one signal per input; with --per-channel, draw a channel "
                     "at a time with --channel N");
  }
  for (const auto& [name, value] : {std::pair{"--min-duration", cli.min_duration},
                                    std::pair{"--min-return", cli.min_return}}) {
    // A stretch could never last an infinite time, and a comparison with NaN is false whatever the
    // duration, so neither can serve as a minimum.
    if (!std::isfinite(value)) throw UsageError(std::string(name) + " must be a finite number");
  }
  // Asks whether the options occurred rather than what they hold, because --stream 0 equals the
  // default and would go unnoticed.
  if (given.raw_format->count() && (given.stream->count() || given.resample->count())) {
    throw UsageError("headerless input (--raw-format) has one stream at its own rate; it takes "
                     "neither --stream nor --resample");
  }
  if (cli.reconnect && cli.no_reconnect) {
    throw UsageError("--reconnect and --no-reconnect exclude each other");
  }
  // Two entries would share one stream, and what the first has read is gone for the second. Other
  // names may be repeated.
  if (std::count(cli.files.begin(), cli.files.end(), "-") > 1) {
    throw UsageError("standard input (-) can be read only once");
  }
  return window;
}

}  // namespace

// Reports through its return value: Options when all checks pass, otherwise a Failure, which also
// serves for --help and --version. It reads no input and opens no file named on the command line.
Result<Options> parse_options(int argc, char** argv) {
  Cli cli;
  // Declared after `cli`, whose fields it refers to, so that it is destroyed first.
  CLI::App app{"Tells for each block of a sound file whether it is silent, noise or signal.",
               "korvane-detect"};
  const Given given = build_app(app, cli);
  std::vector<std::string> window;
  std::optional<RawFormat> raw;
  double silence = 0.0;
  try {
    app.parse(argc, argv);
    // Runs before raw_format, so when several things are wrong a conflict between options is the
    // one told. Parsing has to come first, as both functions read counts that app.parse sets.
    window = validate(cli, given);
    raw = raw_format(cli, given);
    // The result is linear: 0.003 stays as it is, and -50dBFS becomes 10^(-50/20), about 0.00316.
    const std::optional<double> level = parse_amplitude(cli.silence_threshold);
    if (!level) {
      throw UsageError("--silence-threshold: expected a linear amplitude (0.003) or dBFS "
                       "(-50dBFS), got '" + cli.silence_threshold + "'");
    }
    silence = *level;
  } catch (const CLI::Success& e) {
    // --help, --version: CLI11's own text, as it would print it.
    std::ostringstream text;
    // The same stream is passed for output and errors, so the text is collected whichever one
    // CLI11 picks, and nothing is printed here. This handler must stay ahead of the next one:
    // CLI::Success derives from CLI::ParseError, and help would otherwise be reported as a usage
    // error.
    const int status = app.exit(e, text, text);
    return Failure{text.str(), status, true};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  } catch (const UsageError& e) {
    return usage_error(e.what());
  }
  Options options;
  Settings& settings = options.settings;
  // Copies the whole struct, so it must come before the two lines that replace the silence
  // threshold and the window; after them it would put the defaults back.
  settings.analysis = cli.analysis;
  settings.analysis.silence_threshold = silence;
  settings.analysis.window = window;
  settings.whole = cli.whole;
  settings.block_seconds = cli.block;
  // Without --hop the blocks lie end to end: --block 2 alone gives a hop of 2 s. --block 1 --hop
  // 0.5 makes each block share half its length with the next.
  settings.hop_seconds = given.hop->count() ? cli.hop : cli.block;
  // Turns the user's count from 1 into an index from 0: --channel 2 gives 1. Without the option 0
  // - 1 gives -1, which stands for the mean of the channels.
  settings.channel = cli.per_channel ? kEachChannel : cli.channel - 1;
  settings.raw = raw;
  settings.stall_timeout = cli.stall_timeout;
  settings.line_buffered = cli.line_buffered;
  // -1 stands for the first audio stream, which need not be stream 0 of the container: in a video
  // file that may be the picture.
  settings.stream = given.stream->count() ? cli.stream : -1;
  // 0, the value without --resample, leaves each input at its own rate; the option's check keeps a
  // typed 0 out.
  settings.samplerate = cli.resample;
  settings.timeout = cli.timeout;
  settings.reconnect = !cli.no_reconnect;
  settings.reconnect_max = cli.reconnect_max;
  options.files = cli.files;
  // --events has no place in the table, so without a format it selects jsonl, even when the output
  // is a terminal. Otherwise an empty format is handed on for run_command to decide.
  options.format = cli.events && cli.format.empty() ? "jsonl" : cli.format;
  options.summary = cli.summary;
  options.events = cli.events;
  options.min_duration = cli.min_duration;
  options.min_return = cli.min_return;
  options.output = cli.output;
  options.jobs = cli.jobs;
  options.quiet = cli.quiet;
  options.verbose = cli.verbose;
  options.plot = cli.plot;
  options.tune = cli.tune;
  options.server = cli.server;
  options.no_server = cli.no_server;
  options.server_idle = cli.server_idle;
  return options;
}

}  // namespace korvane_detect
