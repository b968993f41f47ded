// One input read live by threads of its own: a live one through a feed that
// watches its bytes arrive, its blocks cut and queued for the interpreter's
// thread to analyse. The live runner reads every input of a run this way;
// the station monitor reads each station this way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_reader.hpp"
#include "blocks.hpp"
#include "inputs.hpp"
#include "settings.hpp"
#include "stream_feed.hpp"
#include "task_plan.hpp"

namespace korvane_detect {

struct LiveItem {
  enum Type { opened, block, stalled, resumed, finished } type = finished;
  size_t task = 0;
  AudioInfo info;
  Block samples;
  long long frame = 0;
  std::chrono::system_clock::time_point wall;
  // A block: when its last frame was in.
  std::chrono::steady_clock::time_point cut_at;
  std::string error, truncation;
};

// Blocks cut but not yet analysed, at most a few per task: memory stays
// bounded when the analysis is slower than an input (a regular file read
// alongside, a live one fed faster than real time), which then waits.
class LiveQueue {
 public:
  static constexpr int kBlocksInFlight = 4;

  // Tasks are numbered from 0; a number beyond `tasks` is welcome too.
  explicit LiveQueue(size_t tasks = 0) : in_flight_(tasks, 0) {}

  // False once stopped (the item is dropped).
  bool push(LiveItem&& item);
  // Waits up to `wait` for the next item.
  bool pop(LiveItem& item, std::chrono::milliseconds wait);
  void stop();
  bool stopped();

 private:
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<LiveItem> items_;
  std::vector<int> in_flight_;
  bool stopped_ = false;
};

// Reads `job` as task number `index` into `queue`: an `opened`, its blocks
// (with `stalled`/`resumed` between them), and a `finished` unless the queue
// stopped first. The job, task and settings must outlive it.
class LiveInput : public FeedWatch {
 public:
  LiveInput(size_t index, const FileJob& job, const Task& task, const Settings& settings,
            LiveQueue& queue);
  // Joins the threads: after stop_feed(), or once the queue is stopped or
  // drained, they end.
  ~LiveInput() override;
  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  // Ends the feed where it is (the run stops, or the decoder needs no more).
  void stop_feed();

  bool may_stall() const override { return opened_.load(); }
  void stalled(std::chrono::system_clock::time_point wall) override;
  void resumed(std::chrono::system_clock::time_point wall) override;

 private:
  void tell(LiveItem::Type type, std::chrono::system_clock::time_point wall);
  void finish(const std::string& error, const std::string& truncation = {});
  void decode(int fd);
  bool decode_blocks(int fd, std::string& error, std::string& truncation);

  size_t index_;
  const FileJob& job_;
  const Task& task_;
  const Settings& settings_;
  LiveQueue& queue_;
  std::atomic<bool> opened_{false};
  std::atomic<long long> frames_{0};
  long long stalled_at_ = 0;  // the feeder's own
  std::string feed_error_;    // the feeder's, read after it is joined
  int quit_[2] = {-1, -1};    // readable: the feed ends
  std::thread feeder_, decoder_;
};

}  // namespace korvane_detect
