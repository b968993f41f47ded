/*
 * Makes one unbroken run of frames out of however many connections a URL needs. read() takes
 * frames from reader_; when that fails or ends, the reason goes into failure_, and the next pass
 * without a reader either ends the stream or calls lost(), which retries open() at the policy's
 * delays. With a stall timeout, watcher_ runs alongside and judges the reading thread by
 * waiting_since_ and away_. stop_ is shared by the reader, the back-off and the read loop, so that
 * one request_stop() reaches them all.
 */
#include "url_feed.hpp"

#include <algorithm>
#include <utility>

namespace korvane_input {
namespace {

constexpr const char* kEndOfStream = "end of stream";

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

}  // namespace

UrlFeed::UrlFeed(std::string url, UrlFeedOptions options, UrlWatch& watch)
    : url_(std::move(url)),
      options_(std::move(options)),
      watch_(watch),
      policy_(options_.reconnect_max, options_.random, options_.reconnect_first) {
  options_.read.stop = &stop_;
  if (!options_.read.continued) options_.read.continued = options_.continued;
  if (options_.stall_timeout > 0) watcher_ = std::thread([this] { watch_stalls(); });
}

UrlFeed::~UrlFeed() {
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    woken_.notify_all();
    watcher_.join();
  }
}

// Wakes every 50 ms and tells each waiting read's stall once: stalled_wait keeps that read's
// start, and nothing more is told until waiting_since_ changes. The calls to watch_ run with
// mutex_ held, so they must not call request_stop(), which locks it too.
void UrlFeed::watch_stalls() {
  using Steady = std::chrono::steady_clock;
  const auto timeout = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(options_.stall_timeout));
  auto continued = [&] { return options_.continued ? options_.continued() : 0u; };
  Steady::rep stalled_wait = 0;  // the stalled read's start; 0: none stalled
  unsigned continued_at = continued();
  Steady::time_point continued_when{};
  std::unique_lock<std::mutex> lock(mutex_);
  while (!woken_.wait_for(lock, std::chrono::milliseconds(50), [&] { return ending_; })) {
    const Steady::rep waiting = waiting_since_.load();
    if (stalled_wait != 0 && waiting != stalled_wait) {
      stalled_wait = 0;
      if (!away_.load()) watch_.resumed_at(position(), std::chrono::system_clock::now());
    }
    if (continued() != continued_at) {
      // The process itself was stopped (Ctrl-Z): the wait starts again.
      continued_at = continued();
      continued_when = Steady::now();
    }
    // A read begun at 100 s in a process continued at 130 s stalls, with a 10 s timeout, at 140 s
    // and not at 110 s.
    const auto since = std::max(Steady::time_point(Steady::duration(waiting)), continued_when);
    if (stalled_wait == 0 && waiting != 0 && !away_.load() && Steady::now() - since >= timeout) {
      stalled_wait = waiting;
      watch_.stalled_at(position(), std::chrono::system_clock::now());
    }
  }
}

std::string UrlFeed::open() {
  ReadOptions read = options_.read;
  // A station that comes back at another rate is heard at the first one's,
  // so that stream time keeps one rate.
  if (connected_once_) read.samplerate = info_.samplerate;
  std::unique_ptr<FfmpegReader> reader;
  try {
    reader = std::make_unique<FfmpegReader>(url_, read);
  } catch (const AudioError& e) {
    return e.what();
  }
  if (connected_once_ && reader->info().channels != info_.channels) {
    // The blocks cut so far have the first connection's channels.
    throw AudioError("the stream came back with " + std::to_string(reader->info().channels) +
                     " channels instead of " + std::to_string(info_.channels));
  }
  if (!connected_once_) {
    info_ = reader->info();
    connected_once_ = true;
  }
  reader_ = std::move(reader);
  return {};
}

bool UrlFeed::connect() {
  const std::string reason = open();
  if (reason.empty()) return true;
  if (stopped()) return false;
  if (!options_.reconnect) throw AudioError(reason);
  return lost(reason);
}

bool UrlFeed::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  woken_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_.load(); });
  return !stop_.load();
}

void UrlFeed::request_stop() {
  {
    // Without the lock the store and the notification could both fall between wait()'s test and
    // its sleep, and the stop would take the whole back-off.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  woken_.notify_all();
}

bool UrlFeed::lost(const std::string& reason) {
  reader_.reset();
  if (!away_) {
    // Told once per outage; the attempts that fail meanwhile are part of it.
    away_ = true;
    watch_.down(position(), now(), reason);
  }
  // away_ stays set on success: a connection that opens but brings no frames belongs to the same
  // outage, which only read() ends.
  while (wait(policy_.next_delay())) {
    if (open().empty()) return true;
  }
  return false;
}

void UrlFeed::seek(long long frame) {
  if (frame != position()) throw AudioError("cannot seek: the input is a stream");
}

long long UrlFeed::read(Samples& out, long long count, int channel) {
  struct Waiting {
    std::atomic<std::chrono::steady_clock::rep>& since;
    explicit Waiting(std::atomic<std::chrono::steady_clock::rep>& s) : since(s) { start(); }
    // Clears the start on every way out, thrown errors too, so that the time between two reads is
    // not taken for a wait.
    ~Waiting() { since.store(0); }
    void start() { since.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  } waiting(waiting_since_);
  const size_t base = out.size();
  const size_t width = channel == kEachChannel ? static_cast<size_t>(info_.channels) : 1;
  while (!stopped()) {
    if (!reader_) {
      // Emptied here, or the test after the next read would drop the new connection for the old
      // reason.
      const std::string reason = std::exchange(failure_, {});
      if (!options_.reconnect) {
        if (reason == kEndOfStream) return 0;
        throw AudioError(reason);
      }
      waiting_since_.store(0);
      if (!lost(reason)) return 0;
      waiting.start();
      continue;
    }
    long long got = 0;
    try {
      got = reader_->read(out, count, channel);
      if (got == 0) failure_ = kEndOfStream;
    } catch (const AudioError& e) {
      if (stopped()) break;
      failure_ = e.what();
      // What came before the failure is delivered, in whole frames.
      got = static_cast<long long>((out.size() - base) / width);
      // With width 2 and 5 values appended, got is 2 and the odd fifth value is cut off.
      out.resize(base + static_cast<size_t>(got) * width);
    }
    if (!failure_.empty()) reader_.reset();
    if (got > 0) {
      if (away_) {
        away_ = false;
        // position_ is raised only afterwards, so `up` names the first frame after the gap, the
        // same number `down` gave.
        watch_.up(position(), now());
      }
      policy_.audio_flowing();
      position_.fetch_add(got, std::memory_order_relaxed);
      return got;
    }
  }
  return 0;
}

}  // namespace korvane_input
