// A one-line progress bar on standard error, redrawn in place.
#pragma once

#include <chrono>
#include <string>

namespace korvane_detect {

class Progress {
 public:
  // Draws nothing unless `enabled`.
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { clear(); }

  bool enabled() const { return enabled_; }

  // Seconds of audio in all files; negative when some length is unknown.
  void set_total(double seconds) { total_ = seconds; }
  void set_label(const std::string& label);
  void add(double seconds);
  // Erases the line, so that other output can take its place; the next
  // update draws it again.
  void clear();

 private:
  void draw(bool force);

  bool enabled_;
  bool shown_ = false;
  double total_ = -1.0;
  double done_ = 0.0;
  std::string label_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace korvane_detect
