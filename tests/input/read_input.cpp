// Reads a file or URL through the FFmpeg reader and prints what it got, one
// "key: value" a line, for the Python tests:
//   info: <samplerate> <channels> <frames> seekable=<0|1> exact_seek=<0|1> <format>
//   station: <icy headers on one line, "; " between>
//   title: <stream title, when one came>
//   frames: <frames read>
//   digest: <FNV-1a over the doubles' bytes>
//   end: end of stream | error: <reason>
//   rss_kb: <peak resident set>
//   sanitized: 1 (built with AddressSanitizer, whose footprint rss_kb then is)
// Exits 0 at the end of the input, 1 on a failure, 2 on bad arguments.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "ffmpeg_reader.hpp"

using korvane_input::AudioError;
using korvane_input::FfmpegReader;
using korvane_input::ReadOptions;
using korvane_input::Samples;

namespace {

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int usage() {
  std::cerr << "usage: read_input [--stream N] [--rate HZ] [--timeout S] [--channel C|each]\n"
               "                  [--frames N] [--ca-file PEM] INPUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ReadOptions options;
  int channel = korvane_input::kEachChannel;
  long long limit = -1;
  std::string input;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (arg == "--stream") {
      options.stream = std::stoi(value());
    } else if (arg == "--rate") {
      options.samplerate = std::stoi(value());
    } else if (arg == "--timeout") {
      options.timeout = std::stod(value());
    } else if (arg == "--channel") {
      const std::string v = value();
      channel = v == "each" ? korvane_input::kEachChannel : std::stoi(v);
    } else if (arg == "--frames") {
      limit = std::stoll(value());
    } else if (arg == "--ca-file") {
      options.ca_file = value();
    } else if (input.empty()) {
      input = arg;
    } else {
      return usage();
    }
  }
  if (input.empty()) return usage();

  uint64_t digest = 1469598103934665603ULL;
  long long frames = 0;
  int rc = 0;
  try {
    FfmpegReader reader(input, options);
    const auto& info = reader.info();
    std::cout << "info: " << info.samplerate << " " << info.channels << " " << info.frames
              << " seekable=" << info.seekable << " exact_seek=" << info.exact_seek << " "
              << info.format << std::endl;
    std::string station = reader.station_headers();
    for (size_t at; (at = station.find('\n')) != std::string::npos;) station.replace(at, 1, "; ");
    if (!station.empty()) std::cout << "station: " << station << std::endl;
    Samples block;
    std::string title;
    for (;;) {
      block.clear();
      long long want = 4096;
      if (limit >= 0) want = std::min(want, limit - frames);
      if (want <= 0) break;
      const long long got = reader.read(block, want, channel);
      for (double v : block) {
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        for (unsigned char b : bytes) digest = (digest ^ b) * 1099511628211ULL;
      }
      frames += got;
      const std::string now = reader.stream_title();
      if (now != title) {
        title = now;
        std::cout << "title: " << title << std::endl;
      }
      if (got < want) {
        std::cout << "frames: " << frames << "\n";
        std::cout << "end: end of stream" << std::endl;
        break;
      }
    }
    if (limit >= 0 && frames >= limit) std::cout << "frames: " << frames << "\nend: limit\n";
  } catch (const AudioError& e) {
    std::cout << "frames: " << frames << "\n";
    std::cout << "error: " << e.what() << std::endl;
    rc = 1;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  std::cout << "digest: " << hex << "\n";
  std::cout << "rss_kb: " << peak_rss_kb() << std::endl;
#if defined(__SANITIZE_ADDRESS__)
  std::cout << "sanitized: 1" << std::endl;
#endif
  return rc;
}
