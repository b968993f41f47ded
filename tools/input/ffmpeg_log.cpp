#include "ffmpeg_log.hpp"

extern "C" {
#include <libavutil/log.h>
}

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
  // http logs each request it sends at debug level; that counts redirects.
  if (level == AV_LOG_DEBUG && std::strncmp(format, "request: ", 9) == 0) {
    ++log->requests;
    return;
  }
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int print_prefix = 0;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  if (log->messages.size() == FfmpegLog::kKept) log->messages.erase(log->messages.begin());
  log->messages.emplace_back(line);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Debug level lets the request lines through; the callback drops the
    // rest before any formatting.
    av_log_set_level(AV_LOG_DEBUG);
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
