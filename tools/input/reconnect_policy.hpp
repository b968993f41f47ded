// When to try a lost stream again: a back-off that doubles from the first
// delay to a maximum, each delay jittered so that many readers of one server
// do not all come back at the same instant, and reset once audio flows
// again. Pure: it does no waiting and no I/O; the caller waits.
#pragma once

#include <functional>

namespace korvane_input {

class ReconnectPolicy {
 public:
  // Uniform in [0, 1).
  using Random = std::function<double()>;

  // Throws std::invalid_argument unless 0 < first_delay <= max_delay. Without
  // `random`, a generator seeded from the system's entropy.
  explicit ReconnectPolicy(double max_delay = 60, Random random = {}, double first_delay = 1);

  // Seconds to wait before the next attempt: the back-off times a factor in
  // (0.75, 1], never more than the back-off, which then doubles up to the
  // maximum.
  double next_delay();

  // Audio flows again: the next loss starts from the first delay.
  void audio_flowing();

  // The back-off the next next_delay() jitters (before jitter).
  double backoff() const { return backoff_; }
  // Attempts since audio last flowed.
  int attempts() const { return attempts_; }

 private:
  double first_;
  double max_;
  double backoff_;
  int attempts_ = 0;
  Random random_;
};

}  // namespace korvane_input
