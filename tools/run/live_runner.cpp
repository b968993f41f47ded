// The runner for a run with live inputs: every input is read at once, each
// by a thread of its own (a live one through a feed that watches its
// bytes arrive), which cuts its blocks and queues them; this thread, the
// interpreter's, analyses them in the order they come and reports. A quiet
// or stalled input thus never holds the others back.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "call/detector.hpp"
#include "input/inputs.hpp"
#include "input/stream_feed.hpp"
#include "input/url_feed.hpp"
#include "process/stop.hpp"
#include "run/runner.hpp"
#include "run/task_recipe.hpp"

namespace korvane_detect {
namespace {

using Wall = std::chrono::system_clock::time_point;

struct Item {
  enum Type { opened, block, stalled, resumed, down, up, finished } type = finished;
  size_t task = 0;
  AudioInfo info;
  Block samples;
  long long frame = 0;
  Wall wall;
  std::string error, truncation;  // a down's reason in `error`
};

// Blocks cut but not yet analysed, at most a few per task: memory stays
// bounded when the analysis is slower than an input (a regular file read
// alongside, a live one fed faster than real time), which then waits.
constexpr int kBlocksInFlight = 4;

class Queue {
 public:
  explicit Queue(size_t tasks) : in_flight_(tasks, 0) {}

  // False once stopped (the item is dropped).
  bool push(Item&& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (item.type == Item::block) {
      space_.wait(lock, [&] { return stopped_ || in_flight_[item.task] < kBlocksInFlight; });
      if (!stopped_) ++in_flight_[item.task];
    }
    if (stopped_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Waits up to `wait` for the next item.
  bool pop(Item& item, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return false;
    item = std::move(items_.front());
    items_.pop_front();
    if (item.type == Item::block) {
      --in_flight_[item.task];
      space_.notify_all();
    }
    return true;
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    space_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<Item> items_;
  std::vector<int> in_flight_;
  bool stopped_ = false;
};

// One input's reading threads.
class Input : public FeedWatch, public korvane_input::UrlWatch, TaskSteps {
 public:
  Input(size_t index, const FileJob& job, const Task& task, const Settings& settings, Queue& queue)
      : index_(index), job_(job), task_(task), settings_(settings), queue_(queue) {
    if (job.url) {
      // FFmpeg reads the URL itself; its time-out and the feed's
      // reconnecting stand in for the byte feed.
      url_ = std::make_unique<korvane_input::UrlFeed>(job.path, url_options(settings), *this);
      decoder_ = std::thread([this] { decode(-1); });
      return;
    }
    if (!job.live) {
      decoder_ = std::thread([this] { decode(-1); });
      return;
    }
    int sv[2];
    const int in = open_live_input(job.path);
    if (in < 0) {
      finish(std::string("cannot open: ") + std::strerror(errno));
      return;
    }
    if (pipe2(quit_, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      finish(std::string("cannot start reading: ") + std::strerror(errno));
      if (in != STDIN_FILENO) close(in);
      return;
    }
    feeder_ = std::thread([this, in, out = sv[1]] {
      const std::string error = feed_stream(in, out, settings_.stall_timeout, quit_[0], *this);
      if (!error.empty()) feed_error_ = error;
      // The decoder sees the end; what it reads of the input stays whole.
      shutdown(out, SHUT_WR);
      close(out);
      if (in != STDIN_FILENO) close(in);
    });
    decoder_ = std::thread([this, fd = sv[0]] { decode(fd); });
  }

  ~Input() override {
    if (decoder_.joinable()) decoder_.join();

    if (feeder_.joinable()) feeder_.join();
    for (int fd : quit_) {
      if (fd >= 0) close(fd);
    }
  }

  // Ends the feed where it is (the run stops, or the decoder needs no more).
  void stop_feed() {
    if (url_) url_->request_stop();
    if (quit_[1] >= 0) {
      [[maybe_unused]] const ssize_t n = write(quit_[1], "q", 1);
    }
  }

  bool may_stall() const override { return opened_.load(); }
  void stalled(Wall wall) override { tell_stall(Item::stalled, wall); }
  void resumed(Wall wall) override { tell_stall(Item::resumed, wall); }
  void down(long long frame, Wall wall, const std::string& reason) override {
    tell(Item::down, frame, wall, reason);
  }
  void up(long long frame, Wall wall) override { tell(Item::up, frame, wall); }
  void stalled_at(long long frame, Wall wall) override {
    tell_stall(Item::stalled, wall, frame);
  }
  void resumed_at(long long, Wall wall) override { tell_stall(Item::resumed, wall); }

 private:
  static korvane_input::UrlFeedOptions url_options(const Settings& settings) {
    korvane_input::UrlFeedOptions options;
    const OpenOptions open = open_options(settings);
    options.read.stream = open.stream;
    options.read.samplerate = open.samplerate;
    options.read.timeout = open.timeout;
    options.reconnect = settings.reconnect;
    options.reconnect_max = settings.reconnect_max;
    options.stall_timeout = settings.stall_timeout;
    options.continued = [] { return continued(); };
    return options;
  }

  // A stall and its end are at the same stream time: none passes while
  // nothing comes. `frame`: where the stream stands, when the caller knows
  // better than the block source's count.
  void tell_stall(Item::Type type, Wall wall, std::optional<long long> frame = std::nullopt) {
    if (type == Item::stalled) stalled_at_ = frame.value_or(frames_.load(std::memory_order_relaxed));
    tell(type, stalled_at_, wall);
  }

  void tell(Item::Type type, long long frame, Wall wall, const std::string& reason = {}) {
    Item item;
    item.type = type;
    item.task = index_;
    item.frame = frame;
    item.wall = wall;
    item.error = reason;
    queue_.push(std::move(item));
  }

  void finish(const std::string& error, const std::string& truncation = {}) {
    Item item;
    item.type = Item::finished;
    item.task = index_;
    item.error = error;
    item.truncation = truncation;
    queue_.push(std::move(item));
  }

  // `fd`: the feed's socket, or -1 to read the file itself.
  void decode(int fd) {
    TaskEnd end = run_recipe(
        [&]() -> std::unique_ptr<SoundReader> {
          if (url_) {
            if (!url_->connect()) return nullptr;  // stopped
            return std::make_unique<korvane_input::LentReader>(*url_);
          }
          return fd >= 0 ? open_audio(fd, open_options(settings_))
                         : open_audio(job_.path, open_options(settings_));
        },
        task_, settings_, job_.live, *this);
    // The input may go on past what its header announced, or past a
    // header that could not be read: the feed is not waited for.
    stop_feed();
    if (feeder_.joinable()) feeder_.join();
    // Ended by a stop (a URL's too, while it was away): the runner tells why.
    if (end.cut_short || queue_.stopped() || (url_ && url_->stopped())) return;
    finish(end.error.empty() ? feed_error_ : end.error,
           end.error.empty() ? end.truncation : std::string());
  }

  // The recipe's steps: each block queued for the interpreter's thread.
  bool opened(const AudioInfo& info) override {
    Item item;
    item.type = Item::opened;
    item.task = index_;
    item.info = info;
    if (!queue_.push(std::move(item))) return false;
    opened_ = true;
    return true;
  }
  bool block(Block& block, const AudioInfo& /*info*/) override {
    Item item;
    item.type = Item::block;
    item.task = index_;
    item.samples = std::move(block);
    return queue_.push(std::move(item));
  }
  std::atomic<long long>* position() override { return &frames_; }

  size_t index_;
  const FileJob& job_;
  const Task& task_;
  const Settings& settings_;
  Queue& queue_;
  std::atomic<bool> opened_{false};
  std::atomic<long long> frames_{0};
  long long stalled_at_ = 0;  // the feeder's or the URL feed's watcher's own
  std::string feed_error_;    // the feeder's, read after it is joined
  int quit_[2] = {-1, -1};    // readable: the feed ends
  std::unique_ptr<korvane_input::UrlFeed> url_;
  std::thread feeder_, decoder_;
};

}  // namespace

RunOutcome run_live(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                    const Settings& settings, TaskEvents& events) {
  RunOutcome outcome;
  ProcessStats stats(StatsClock::now());
  Detector detector(settings.analysis);
  if (!start_detector(detector, outcome)) return outcome;
  stats.ready();
  Queue queue(tasks.size());
  std::vector<char> done(tasks.size(), 0);
  std::vector<int> rate(tasks.size(), 1);
  size_t running = 0;
  {
    std::vector<std::unique_ptr<Input>> inputs;
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!runnable(files, tasks, i, events)) {
        done[i] = 1;
        continue;
      }
      ++running;
      inputs.push_back(std::make_unique<Input>(i, files[tasks[i].file], tasks[i], settings, queue));
    }
    Item item;
    while (running > 0 && !stop_signal() && !events.broken()) {
      // Wakes now and then to see a stop.
      if (!queue.pop(item, std::chrono::milliseconds(50))) continue;
      const size_t t = item.task;
      switch (item.type) {
        case Item::opened:
          rate[t] = item.info.samplerate;
          events.opened(t, item.info);
          break;
        case Item::block: {
          const BlockResult result = detector.analyse(item.samples, rate[t]);
          stats.block();
          events.block(t, result);
          break;
        }
        case Item::stalled:
          events.stalled(t, item.frame, item.wall);
          break;
        case Item::resumed:
          events.resumed(t, item.frame, item.wall);
          break;
        case Item::down:
          events.down(t, item.frame, item.wall, item.error);
          break;
        case Item::up:
          events.up(t, item.frame, item.wall);
          break;
        case Item::finished:
          done[t] = 1;
          --running;
          events.finished(t, item.error, item.truncation);
          break;
      }
    }
    // Stopped early: the readers end where they are.
    queue.stop();
    for (const auto& input : inputs) input->stop_feed();
    inputs.clear();  // joins
  }
  if (running > 0) {
    const std::string why = stop_signal() ? stop_reason() : "stopped: the output cannot be written";
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!done[i]) events.finished(i, why, {});
    }
  }
  outcome.workers.push_back(stats.of_this_process());
  return outcome;
}

}  // namespace korvane_detect
