// One input read live by threads of its own (a live one through a feed
// that watches its bytes arrive, a URL through its reconnecting feed), its
// blocks cut by the task's recipe and queued for the interpreter's thread to
// analyse. The live runner reads every input of a run this way; the station
// monitor reads each station this way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/audio_reader.hpp"
#include "input/stream_feed.hpp"
#include "input/url_feed.hpp"
#include "rules/blocks.hpp"
#include "rules/file_job.hpp"
#include "rules/settings.hpp"
#include "rules/task_plan.hpp"
#include "run/task_recipe.hpp"

namespace korvane_detect {

struct LiveItem {
  enum Type { opened, block, stalled, resumed, down, up, finished } type = finished;
  size_t task = 0;
  AudioInfo info;
  Block samples;
  long long frame = 0;
  std::chrono::system_clock::time_point wall;
  // A block: when its last frame was in.
  std::chrono::steady_clock::time_point cut_at;
  std::string error, truncation;  // a down's reason in `error`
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
// (with `stalled`/`resumed`, and a URL's `down`/`up`, between them), and a
// `finished` unless the queue stopped first. The job, task and settings
// must outlive it.
class LiveInput : public FeedWatch, public korvane_input::UrlWatch, TaskSteps {
 public:
  using Wall = std::chrono::system_clock::time_point;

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
  void stalled(Wall wall) override { tell_stall(LiveItem::stalled, wall); }
  void resumed(Wall wall) override { tell_stall(LiveItem::resumed, wall); }
  void down(long long frame, Wall wall, const std::string& reason) override {
    tell(LiveItem::down, frame, wall, reason);
  }
  void up(long long frame, Wall wall) override { tell(LiveItem::up, frame, wall); }
  void stalled_at(long long frame, Wall wall) override {
    tell_stall(LiveItem::stalled, wall, frame);
  }
  void resumed_at(long long, Wall wall) override { tell_stall(LiveItem::resumed, wall); }

 private:
  static korvane_input::UrlFeedOptions url_options(const Settings& settings);
  // A stall and its end are at the same stream time: none passes while
  // nothing comes. `frame`: where the stream stands, when the caller knows
  // better than the block source's count.
  void tell_stall(LiveItem::Type type, Wall wall, std::optional<long long> frame = std::nullopt);
  void tell(LiveItem::Type type, long long frame, Wall wall, const std::string& reason = {});
  void finish(const std::string& error, const std::string& truncation = {});
  // `fd`: the feed's socket, or -1 to read the file itself.
  void decode(int fd);

  // The recipe's steps: each block queued for the interpreter's thread.
  bool opened(const AudioInfo& info) override;
  bool block(Block& block, const AudioInfo& info) override;
  std::atomic<long long>* position() override { return &frames_; }

  size_t index_;
  const FileJob& job_;
  const Task& task_;
  const Settings& settings_;
  LiveQueue& queue_;
  std::atomic<bool> opened_{false};
  std::atomic<long long> frames_{0};
  long long stalled_at_ = 0;  // the feeder's or the URL feed's watcher's own
  std::string feed_error_;    // the feeder's, read after it is joined
  int quit_[2] = {-1, -1};    // readable: the feed ends
  std::unique_ptr<korvane_input::UrlFeed> url_;
  std::thread feeder_, decoder_;
};

}  // namespace korvane_detect
