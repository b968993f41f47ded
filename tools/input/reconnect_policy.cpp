/*
 * Works out how long to wait before each reconnection attempt. next_delay() moves the back-off and
 * the attempt count on, and audio_flowing() puts both back to their start.
 */
#include "reconnect_policy.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

namespace korvane_input {

ReconnectPolicy::ReconnectPolicy(double max_delay, Random random, double first_delay)
    : first_(first_delay), max_(max_delay), backoff_(first_delay), random_(std::move(random)) {
  // Also refuses NaN.
  if (!(first_delay > 0) || !(max_delay >= first_delay)) {
    throw std::invalid_argument("the reconnect delays need 0 < first <= maximum");
  }
  if (!random_) {
    // Held by shared_ptr, so copies of the policy draw from one engine.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    random_ = [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
  }
}

double ReconnectPolicy::next_delay() {
  // Kept below 1 whatever the source returns, so the delay stays above 0.
  const double r = std::clamp(random_(), 0.0, 1.0);
  // A back-off of 4 with r = 0.5 gives 4 * 0.875 = 3.5 seconds, and the next back-off is 8.
  const double delay = backoff_ * (1 - 0.25 * r);
  backoff_ = std::min(backoff_ * 2, max_);
  ++attempts_;
  return std::min(delay, max_);
}

void ReconnectPolicy::audio_flowing() {
  backoff_ = first_;
  attempts_ = 0;
}

}  // namespace korvane_input
