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
#include <thread>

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
  // With a stall timeout, from the feed's watcher thread: a read has waited
  // that long for the stream after `frame` frames, and that wait ended with
  // audio (a down ends it otherwise, and tells it).
  virtual void stalled_at(long long /*frame*/, std::chrono::system_clock::time_point /*wall*/) {}
  virtual void resumed_at(long long /*frame*/, std::chrono::system_clock::time_point /*wall*/) {}
};

struct UrlFeedOptions {
  ReadOptions read;  // its `stop` is the feed's own
  bool reconnect = true;
  double reconnect_max = 60;
  double reconnect_first = 1;
  ReconnectPolicy::Random random;  // the policy's jitter; empty: random
  // Seconds a read may wait for the stream before it is stalled; 0: never.
  double stall_timeout = 0;
  // How often the process was continued after a stop (SIGCONT): time it
  // spent stopped is no wait of the stream. Empty: never stopped.
  std::function<unsigned()> continued;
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

 private:
  // Opens the URL; the reason when that fails, empty on success.
  std::string open();
  // The connection is lost for `reason`: tells it and connects again.
  // False when the feed ends instead (stopped).
  bool lost(const std::string& reason);
  // Waits `seconds` unless stopped; false once stopped.
  bool wait(double seconds);
  // The watcher thread: a read that waits for the stall timeout (not a
  // consumer slower than the stream, which is no read waiting).
  void watch_stalls();

  std::string url_;
  UrlFeedOptions options_;
  UrlWatch& watch_;
  ReconnectPolicy policy_;
  std::unique_ptr<FfmpegReader> reader_;
  AudioInfo info_;
  std::string truncation_;
  bool connected_once_ = false;
  std::atomic<bool> away_{false};  // told down, not yet up
  std::string failure_;  // of the connection, told on the next read
  std::atomic<long long> position_{0};
  // steady_clock ticks of the read's start; 0: none waits.
  std::atomic<std::chrono::steady_clock::rep> waiting_since_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ending_ = false;  // under mutex_: the watcher ends
  std::thread watcher_;
};

}  // namespace korvane_input
