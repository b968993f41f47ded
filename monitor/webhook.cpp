/*
 * Sends an alert body as an HTTP POST and decides whether a failed attempt is worth repeating.
 * Each delivery loops over single posts, which create the curl handle on first use and reuse it
 * afterwards. Between attempts the loop sleeps on a condition variable, so a cancel from another
 * thread ends the wait early. The mutex guards only the cancel flag, while the handle and its
 * error buffer are used without a lock and must stay on one thread.
 */
#include "webhook.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace korvane_monitor {
namespace {

// libcurl's global set-up, once per process, before any thread uses it.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};
const CurlGlobal curl_global;

// Returning the full size tells libcurl the data was consumed; a smaller number would make the
// transfer fail with a write error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The URL without what may carry credentials or tokens (user info, query).
std::string shown_url(const std::string& url) {
  std::string out = url;
  const auto scheme = out.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = out.find('@', host);
  const auto slash = out.find('/', host);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) out.erase(host, at + 1 - host);
  const auto query = out.find_first_of("?#");
  if (query != std::string::npos) out.resize(query);
  return out;
}

}  // namespace

std::string signature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
  static const char hex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first, so byte 0xaf gives "af" and the 32-byte digest 64 digits.
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

Webhook::Webhook(const TargetConfig& config, double first_pause)
    : url_(config.url),
      secret_(config.secret),
      timeout_(config.timeout),
      retries_(config.retries),
      first_pause_(first_pause) {}

std::string Webhook::describe() const { return "webhook " + shown_url(url_); }

void Webhook::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Never reset, so a later delivery still makes its first attempt but gives up instead of
  // pausing.
  cancel_ = true;
  cancelled_.notify_all();
}

// The options that are the same for every alert, set once on the handle.
bool Webhook::ready(std::string& error) {
  if (curl_) return true;
  curl_.reset(curl_easy_init());
  if (!curl_) {
    error = "cannot start an HTTP request";
    return false;
  }
  CURL* c = curl_.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ * 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message_);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "korvane-monitor");
  return true;
}

bool Webhook::post(const std::string& body, std::string& error, bool& retry) {
  retry = false;
  if (!ready(error)) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!secret_.empty())
    headers = curl_slist_append(headers, ("X-Korvane-Signature: " + signature(secret_, body)).c_str());
  // An empty value removes the header, so libcurl does not hold back a larger body waiting for a
  // "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(headers, curl_slist_free_all);
  CURL* c = curl_.get();
  message_[0] = '\0';
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so the body must stay alive until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode rc = curl_easy_perform(c);
  // The handle outlives this body and these headers.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    error = message_[0] ? message_ : curl_easy_strerror(rc);
    retry = true;
    return false;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return true;
  error = "HTTP " + std::to_string(status);
  // Other statuses, such as 404 or an unfollowed redirect, are final.
  retry = status >= 500;
  return false;
}

bool Webhook::deliver(const std::string& body, std::string& error) {
  double pause = first_pause_;
  int attempts = 0;
  while (true) {
    bool retry = false;
    ++attempts;
    if (post(body, error, retry)) return true;
    // With retries_ at 3, the fourth failure ends the loop, after pauses of 0.5, 1 and 2 s by
    // default.
    if (!retry || attempts > retries_) break;
    std::unique_lock<std::mutex> lock(mutex_);
    // True once cancelled, even if that happened before the wait; false when the pause has run
    // out.
    if (cancelled_.wait_for(lock, std::chrono::duration<double>(pause), [&] { return cancel_; }))
      break;
    pause = std::min(pause * 2, 30.0);
  }
  if (attempts > 1) error += " (" + std::to_string(attempts) + " attempts)";
  return false;
}

}  // namespace korvane_monitor
