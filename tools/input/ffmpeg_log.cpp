#include "ffmpeg_log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace korvane_input {
namespace {

thread_local FfmpegLog* current = nullptr;

void callback(void* avcl, int level, const char* format, va_list args) {
  FfmpegLog* log = current;
  // Other threads (a decoder's own workers, a host's other FFmpeg users)
  // are not ours to report on.
  if (!log) return;
  // http logs each request it sends at debug level, which counts
  // redirects, and each response header at trace level, which gives the
  // place a refused redirect pointed at. Everything else below warnings is
  // dropped before any formatting.
  char line[1024];
  int print_prefix = 1;  // each message is a line of its own: "[tls @ 0x...] ..."
  if (level == AV_LOG_DEBUG && std::strncmp(format, "request: ", 9) == 0) {
    ++log->requests;
    return;
  }
  if (level == AV_LOG_TRACE && std::strncmp(format, "header='", 8) == 0) {
    std::vsnprintf(line, sizeof line, format, args);
    if (strncasecmp(line, "header='Location:", 17) == 0) {
      std::string location = line + 17;
      while (!location.empty() && (location.front() == ' ')) location.erase(0, 1);
      while (!location.empty() && (location.back() == '\n' || location.back() == '\'')) {
        location.pop_back();
      }
      log->location = location;
    }
    return;
  }
  if (level > AV_LOG_WARNING) return;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  if (log->messages.size() == FfmpegLog::kKept) log->messages.erase(log->messages.begin());
  log->messages.emplace_back(line);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A callback of one's own gets every level; av_log_set_level filters
    // only for the default one.
    av_log_set_callback(callback);
  });
}

}  // namespace

FfmpegLogScope::FfmpegLogScope(FfmpegLog& log) : outer_(current) {
  install();
  current = &log;
}

FfmpegLogScope::~FfmpegLogScope() { current = outer_; }

}  // namespace korvane_input
