// An alert as an HTTP POST of its JSON, through libcurl (TLS certificates
// checked, no redirects followed, http and https only), signed with
// HMAC-SHA256 when the target has a secret; retried with a doubling pause
// after a failure or a 5xx answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "alert_queue.hpp"

namespace korvane_monitor {

// "sha256=" and the hex HMAC-SHA256 of `body` under `secret`.
std::string signature(const std::string& secret, const std::string& body);

class Webhook : public Delivery {
 public:
  // The pause before the first retry; it doubles up to 30 s.
  explicit Webhook(const TargetConfig& config, double first_pause = 0.5);
  bool deliver(const std::string& body, std::string& error) override;
  void cancel() override;
  std::string describe() const override;

 private:
  // One POST: true for a 2xx answer; `retry` whether another may help.
  bool post(const std::string& body, std::string& error, bool& retry) const;

  std::string url_;
  std::string secret_;
  double timeout_;
  int retries_;
  double first_pause_;
  std::mutex mutex_;
  std::condition_variable cancelled_;
  bool cancel_ = false;
};

}  // namespace korvane_monitor
