// A URL read as one endless stream: on an error, a time-out or the end of
// the stream the feed tells `down` with the reason, connects again after the
// reconnect policy's back-off, and tells `up` once audio flows again. The
// reader of the feed sees one stream whose time runs on across the outage:
// the time away holds no frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ffmpeg_reader.hpp"
#include "reconnect_policy.hpp"
#include "sound_reader.hpp"

namespace korvane_input {

// What the feed tells of its connection, from the thread that reads it.
struct UrlWatch {
  virtual ~UrlWatch() = default;
  // The stream went away after `frame` frames, for `reason` ("HTTP 404 Not
  // Found", "no data for 10 s", "end of stream").
  virtual void down(long long frame, std::chrono::system_clock::time_point wall,
                    const std::string& reason) = 0;
  // Audio flows again, from `frame` on.
  virtual void up(long long frame, std::chrono::system_clock::time_point wall) = 0;
};

struct UrlFeedOptions {
  ReadOptions read;  // its `stop` is the feed's own
  bool reconnect = true;
  double reconnect_max = 60;
  double reconnect_first = 1;
  ReconnectPolicy::Random random;  // the policy's jitter; empty: random
};

class UrlFeed : public SoundReader {
 public:
  UrlFeed(std::string url, UrlFeedOptions options, UrlWatch& watch);
  ~UrlFeed() override;

  // Connects, and without reconnecting that is the only try. Returns false
  // once stopped; throws AudioError when the first connection fails and
  // reconnecting is off.
  bool connect();

  // Of the first connection; later ones are resampled to its rate.
  const AudioInfo& info() const override { return info_; }
  const std::string& truncation() const override { return truncation_; }
  void seek(long long frame) override;
  // As SoundReader::read; returns 0 once stopped, or at the end of the
  // stream without reconnecting. Throws AudioError for a failure without
  // reconnecting, or a stream that came back with other channels.
  long long read(Samples& out, long long count, int channel) override;

  // Ends a wait for data or for the next attempt; any thread.
  void request_stop();
  bool stopped() const { return stop_.load(); }
  // Frames delivered so far.
  long long position() const { return position_.load(std::memory_order_relaxed); }
  // Since when a read waits for the stream (steady clock); nullopt while
  // none does, or while the feed is away and waits to connect again. A
  // reader that is slower than the stream is not waiting.
  std::optional<std::chrono::steady_clock::time_point> waiting_since() const;

 private:
  // Opens the URL; the reason when that fails, empty on success.
  std::string open();
  // The connection is lost for `reason`: tells it and connects again.
  // False when the feed ends instead (stopped).
  bool lost(const std::string& reason);
  // Waits `seconds` unless stopped; false once stopped.
  bool wait(double seconds);

  std::string url_;
  UrlFeedOptions options_;
  UrlWatch& watch_;
  ReconnectPolicy policy_;
  std::unique_ptr<FfmpegReader> reader_;
  AudioInfo info_;
  std::string truncation_;
  bool connected_once_ = false;
  bool away_ = false;  // told down, not yet up
  std::string failure_;  // of the connection, told on the next read
  std::atomic<long long> position_{0};
  // steady_clock ticks of the read's start; 0: none waits.
  std::atomic<std::chrono::steady_clock::rep> waiting_since_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
};

}  // namespace korvane_input
