#include "output/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace korvane_detect {
namespace {

int terminal_columns() {
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

}  // namespace

void Progress::set_label(const std::string& label) {
  label_ = label;
  draw(true);
}

void Progress::add(double seconds) {
  done_ += seconds;
  draw(false);
}

void Progress::clear() {
  if (!enabled_ || !shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void Progress::draw(bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // A few redraws a second are enough and keep the terminal cheap; after
  // a clear() the bar may stay away until the next one.
  if (!force && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const int columns = terminal_columns();
  char tail[96];
  std::string line;
  if (total_ > 0) {
    const double fraction = std::clamp(done_ / total_, 0.0, 1.0);
    const int width = 24;
    const int filled = static_cast<int>(fraction * width);
    line = "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] ";
    std::snprintf(tail, sizeof tail, "%3d%%  %.0f of %.0f s  ", static_cast<int>(fraction * 100),
                  done_, total_);
  } else {
    std::snprintf(tail, sizeof tail, "%.0f s  ", done_);
  }
  line += tail;
  line += label_;
  if (static_cast<int>(line.size()) > columns - 1) line.resize(columns - 1);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void ProgressFeed::block(size_t task, const BlockResult& result) {
  // Each channel's block covers the same audio: counted once.
  if (result.channel > 0) return;
  if (rate_[task] > 0) progress_.add(static_cast<double>(result.end - result.start) / rate_[task]);
}

}  // namespace korvane_detect
