// An alert as an HTTP POST of its JSON, through libcurl (TLS certificates
// checked, no redirects followed, http and https only), signed with
// HMAC-SHA256 when the target has a secret; retried with a doubling pause
// after a failure or a 5xx answer. One libcurl handle per target, kept for
// its life, so that the connection to the receiver stays open between
// alerts (no TCP and TLS set-up on an alert's way).
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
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
  // Only ever called on the alert queue's thread, which owns `curl_`.
  bool post(const std::string& body, std::string& error, bool& retry);
  // Makes the handle on first use; false (and `error`) when it cannot.
  bool ready(std::string& error);

  struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<CURL, CurlDeleter> curl_;
  char message_[CURL_ERROR_SIZE] = "";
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
