/*
 * Turns the command line into an Options record, or into an exit status when there is nothing to
 * run. CLI11 fills a Cli, whose initial values are the defaults; validate() then checks what
 * depends on several options together and splits the window text. Only after both succeed are the
 * values copied to the caller's record, some of them converted on the way. Failures of either step
 * travel as exceptions to parse_options(), which has them printed with the usage line. A new
 * option outside the analysis parameters needs a field in Cli, a binding in build_app() and a copy
 * at the end of parse_options().
 */
#include "options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <CLI/CLI.hpp>

#ifndef KORVANE_VERSION
// Must be a string literal: build_app() joins it to the program name by writing the two side by
// side.
#define KORVANE_VERSION "unknown"
#endif

namespace korvane_detect {
namespace {

constexpr const char* kUsage = "Usage: korvane-detect [OPTIONS] FILE...";

// Shown below the options by --help. In this raw string line breaks and quotes are part of the
// text, but a closing parenthesis directly followed by a double quote would end it. The defaults
// and statuses named here are plain text and have to be kept in step with the code by hand.
constexpr const char* kFooter = R"(FILE "-" reads a WAV stream (or another format libsndfile reads from a pipe)
from standard input, e.g.  ffmpeg -i talk.mp3 -f wav - | korvane-detect -
A stream may announce no length (ffmpeg writes 0xFFFFFFFF); it is read to
its end.

Blocks: block k covers [k*hop, k*hop + block); the last block is the first
one that reaches the end of the file and may be shorter ("partial": true).
Multichannel audio is mixed to mono by averaging unless --channel is given.

Output: --format jsonl writes one JSON object per block:
  {"file", "block", "start", "end", "samplerate", "channels", "partial",
   "result"}
with times in seconds and "result" the library's Result record (numbers
that are not finite, which JSON cannot hold, are written as null). A block
whose analysis failed has "result": null and an "error" text. With
--summary, one object per file instead: block counts by kind and the merged
silent and noise intervals. --format table writes aligned lines and a
summary per file. "noise" and "signal" blocks are the non-silent ones that
the library does and does not call noise.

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

Bundle: the tool runs the library from the bundle it is installed in
(the parent of the directory holding this program), which it makes its
working directory after resolving the file names.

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
in full, a block could not be analysed, or the analysis could not start;
2 usage error.)";

// What the parser writes into. Several initial values double as marks for "not given": they lie
// outside what the option's check accepts, so a user cannot type them.
struct Cli {
  std::vector<std::string> files;
  double block = 1.0;
  // 0 means not given; parse_options() then uses the block length, so this 0 does not reach the
  // settings.
  double hop = 0.0;
  bool whole = false;
  // Counted from 1; 0 means no single channel was chosen.
  int channel = 0;
  AnalysisParams analysis;
  // Held as one text, just as a user would type it, so that the default passes through
  // parse_window() too.
  std::string window = std::string(korvane::defaults::window_name) + "," +
                       korvane::defaults::window_parameter_text;
  // Empty when not given; it is handed on empty, as nothing here looks at the terminal.
  std::string format;
  bool summary = false;
  std::string output;
  int jobs = 1;
  bool quiet = false;
  bool verbose = false;
  std::string server;
  bool no_server = false;
  // Negative when not given, and handed on that way.
  double server_idle = -1.0;
};

// Thrown by parse_window() and validate() and caught only in parse_options(), so both have to be
// called inside its try block.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns the status rather than ending the process, so that parse_options() can hand it up.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "korvane-detect: %s\n%s\nRun with --help for more information.\n",
               message.c_str(), kUsage);
  return 2;
}

// "NAME,PARAMETER", the parameter a decimal number.
std::vector<std::string> parse_window(const std::string& text) {
  const auto comma = text.find(',');
  // There must be exactly one comma, with a name before it: "tukey,0.25" passes with the comma at
  // 5, while ",0.25" and "tukey,1,2" are refused.
  if (comma == std::string::npos || comma == 0 || text.find(',', comma + 1) != std::string::npos) {
    throw UsageError("--window: expected NAME,PARAMETER (e.g. tukey,0.25), got '" + text + "'");
  }
  const std::string parameter = text.substr(comma + 1);
  char* end = nullptr;
  // strtod() sets errno on overflow but does not clear it on success, so an ERANGE left from
  // earlier would make a good number fail.
  errno = 0;
  const double value = std::strtod(parameter.c_str(), &end);
  // Empty text needs its own test: for "tukey," strtod() reads nothing and leaves `end` on the
  // terminating zero, just as after a full read. "0.25x" stops at the x, "1e999" sets ERANGE, and
  // "inf" and "nan" are read in full but are not finite.
  if (parameter.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
    throw UsageError("--window: the parameter '" + parameter + "' is not a number");
  }
  // The parameter goes on as typed; its value served only for the check.
  return {text.substr(0, comma), parameter};
}

// Validators without their name in the help's type column.
CLI::Validator quiet(const CLI::Validator& v) { return CLI::Validator(v).description(""); }

// The options and their help, bound to `cli`; returns the options whose
// presence the checks need.
struct Given {
  // The App owns the options, so these pointers are good only while it lives.
  CLI::Option* block;
  CLI::Option* hop;
  CLI::Option* server;
};

// The App keeps references to the fields of `cli`, which must therefore outlive the parse. The
// fields must also hold their defaults already, because capture_default_str() copies the current
// value into the help text when it is called.
Given build_app(CLI::App& app, Cli& cli) {
  app.get_formatter()->column_width(34);
  app.footer(kFooter);
  app.set_version_flag("-V,--version", "korvane-detect " KORVANE_VERSION);

  // Required unless --server is given (checked in validate()).
  app.add_option("FILE", cli.files, "Sound files to analyse; - is standard input")->type_name("");
  auto* block = app.add_option("--block", cli.block, "Block length in seconds")
                    ->type_name("SECONDS")
                    ->check(quiet(CLI::PositiveNumber))
                    ->capture_default_str();
  // No default is captured here: the help would show the 0 that only marks a missing option.
  auto* hop = app.add_option("--hop", cli.hop,
                             "Distance between block starts in seconds [default: the block length]")
                  ->type_name("SECONDS")
                  ->check(quiet(CLI::PositiveNumber));
  app.add_flag("--whole", cli.whole,
               "One block per file, all of it (holds the file in memory); not with --block, --hop");
  app.add_option("--channel", cli.channel,
                 "Analyse only channel N (1 is the first) [default: the mean of all channels]")
      ->type_name("N")
      ->check(quiet(CLI::PositiveNumber));
  auto& a = cli.analysis;
  app.add_option("--silence-threshold", a.silence_threshold,
                 "A block whose peak amplitude is below this is silent")
      ->type_name("X")
      ->capture_default_str();
  app.add_option("--db-threshold", a.db_threshold, "dB level for the share of loud cells")
      ->type_name("DB")
      ->capture_default_str();
  app.add_option("--cv-threshold", a.cv_threshold, "dB level for the coefficient of variation")
      ->type_name("DB")
      ->capture_default_str();
  app.add_option("--window", cli.window, "Spectrogram window: name and parameter")
      ->type_name("NAME,PARAM")
      ->capture_default_str();
  app.add_option("--nperseg", a.nperseg, "Samples per spectrogram segment")
      ->type_name("N")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  app.add_option("--noverlap", a.noverlap, "Samples shared by neighbouring segments")
      ->type_name("N")
      ->check(quiet(CLI::NonNegativeNumber))
      ->capture_default_str();
  app.add_option("--nfft", a.nfft, "FFT length per segment")
      ->type_name("N")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  app.add_flag("--debug", a.debug,
               "Let the library print its trace lines (on standard error, see below)");
  app.add_option("--format", cli.format,
                 "Output format [default: table when the output is a terminal, jsonl otherwise]")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"jsonl", "table"}));
  app.add_flag("--summary", cli.summary, "Write only the summary of each file");
  app.add_option("-o,--output", cli.output, "Write the output to FILE [default: standard output]")
      ->type_name("FILE");
  // Unlike the other counts checked for being positive, 0 is let through here, as it has a meaning
  // of its own.
  app.add_option("-j,--jobs", cli.jobs,
                 "Analyse in N worker processes, at most one per core; 0 is one per core")
      ->type_name("N")
      ->check(quiet(CLI::NonNegativeNumber))
      ->capture_default_str();
  app.add_flag("-q,--quiet", cli.quiet,
               "No progress bar (shown only when standard error is a terminal)");
  app.add_flag("-v,--verbose", cli.verbose,
               "Show the library's console lines and per-process statistics on standard error");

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

  return {block, hop, server};
}

// The checks between options that CLI11 cannot make; throws UsageError.
std::vector<std::string> validate(const Cli& cli, const Given& given) {
  const auto& a = cli.analysis;
  // An action on the server takes no files and a run needs at least one. The checks further down
  // apply in both cases, so a bad --window is an error with --server too.
  if (given.server->count() > 0) {
    if (!cli.files.empty()) throw UsageError("--server " + cli.server + " takes no FILE");
  } else if (cli.files.empty()) {
    throw UsageError("FILE is required");
  }
  const std::vector<std::string> window = parse_window(cli.window);
  // Presence is asked of the parser because the values cannot tell: --block 1 equals the default,
  // yet it still conflicts with --whole.
  if (cli.whole && (given.block->count() > 0 || given.hop->count() > 0)) {
    throw UsageError("--whole takes neither --block nor --hop");
  }
  // Segments start nperseg - noverlap samples apart: 256 and 255 give a step of 1, but 256 and 256
  // a step of 0, which would never move on.
  if (a.noverlap >= a.nperseg) {
    throw UsageError("--noverlap (" + std::to_string(a.noverlap) +
                     ") must be smaller than --nperseg (" + std::to_string(a.nperseg) + ")");
  }
  // Equal lengths are accepted, as the FFT then just holds the segment.
  if (a.nfft < a.nperseg) {
    throw UsageError("--nfft (" + std::to_string(a.nfft) + ") must be at least --nperseg (" +
                     std::to_string(a.nperseg) + ")");
  }
  // Both names would draw on the same stream, and what one has read is gone for the other.
  if (std::count(cli.files.begin(), cli.files.end(), "-") > 1) {
    throw UsageError("standard input (-) can be read only once");
  }
  return window;
}

}  // namespace

// Returns -1 when the run should go on, with `options` filled in. Any other value is the exit
// status to end with, and `options` is then left as it was.
int parse_options(int argc, char** argv, Options& options) {
  Cli cli;
  CLI::App app{"Tells for each block of a sound file whether it is silent, noise or signal.",
               "korvane-detect"};
  const Given given = build_app(app, cli);
  std::vector<std::string> window;
  try {
    app.parse(argc, argv);
    window = validate(cli, given);
  } catch (const CLI::Success& e) {
    // CLI11's Success derives from ParseError, so this handler has to come first; after the other,
    // --help would end as a usage error with status 2.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  } catch (const UsageError& e) {
    return usage_error(e.what());
  }
  Settings& settings = options.settings;
  settings.analysis = cli.analysis;
  // Has to follow the copy of the whole analysis record, which would otherwise replace the parsed
  // window.
  settings.analysis.window = window;
  settings.whole = cli.whole;
  settings.block_seconds = cli.block;
  // With --block 2 and no --hop the blocks start 2 seconds apart and so neither overlap nor leave
  // gaps.
  settings.hop_seconds = given.hop->count() ? cli.hop : cli.block;
  // From counting at 1 to counting at 0: --channel 1 becomes 0, and the 0 of a missing option
  // becomes -1, the mean of all channels.
  settings.channel = cli.channel - 1;
  options.files = cli.files;
  options.format = cli.format;
  options.summary = cli.summary;
  options.output = cli.output;
  options.jobs = cli.jobs;
  options.quiet = cli.quiet;
  options.verbose = cli.verbose;
  options.server = cli.server;
  options.no_server = cli.no_server;
  options.server_idle = cli.server_idle;
  return -1;
}

}  // namespace korvane_detect
