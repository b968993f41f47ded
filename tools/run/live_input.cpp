/*
 * Carries decoded blocks from reader threads to the one thread that analyses them. A live input
 * uses two threads: a feeder passes its bytes into a socket, and a decoder reads the other end,
 * cuts blocks and pushes them. A URL or plain file starts only the decoder here. Blocks, stalls
 * and the end share one queue, so they are popped in the order they were pushed, and a full task
 * holds up its own decoder alone.
 */
#include "run/live_input.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "input/inputs.hpp"
#include "input/open_audio.hpp"
#include "process/stop.hpp"

namespace korvane_detect {

bool LiveQueue::push(LiveItem&& item) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (item.task >= in_flight_.size()) in_flight_.resize(item.task + 1, 0);
  if (item.type == LiveItem::block) {
    // Only blocks wait for room: with four of a task's blocks queued, the fifth holds its decoder
    // here until pop() takes one or stop() is called. Other items go straight in.
    space_.wait(lock, [&] { return stopped_ || in_flight_[item.task] < kBlocksInFlight; });
    if (!stopped_) ++in_flight_[item.task];
  }
  if (stopped_) return false;
  items_.push_back(std::move(item));
  ready_.notify_one();
  return true;
}

bool LiveQueue::pop(LiveItem& item, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return false;
  item = std::move(items_.front());
  items_.pop_front();
  if (item.type == LiveItem::block) {
    --in_flight_[item.task];
    // All producers share this condition, so waking just one could pick a task that is still full
    // and leave the one with room asleep.
    space_.notify_all();
  }
  return true;
}

void LiveQueue::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  space_.notify_all();
}

bool LiveQueue::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

LiveInput::LiveInput(size_t index, const FileJob& job, const Task& task,
                     const Settings& settings, LiveQueue& queue)
    : index_(index), job_(job), task_(task), settings_(settings), queue_(queue) {
  // The feed must exist before the decoder thread starts, since decode() picks its source by
  // whether `url_` is set.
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
    // No thread runs yet, so the end is queued from the constructing thread; being no block, it
    // cannot wait for room there.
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

LiveInput::~LiveInput() {
  // The decoder goes first because decode() itself joins the feeder; only after that is `feeder_`
  // free to be looked at here.
  if (decoder_.joinable()) decoder_.join();
  if (feeder_.joinable()) feeder_.join();
  for (int fd : quit_) {
    if (fd >= 0) close(fd);
  }
}

void LiveInput::stop_feed() {
  if (url_) url_->request_stop();
  if (quit_[1] >= 0) {
    [[maybe_unused]] const ssize_t n = write(quit_[1], "q", 1);
  }
}

korvane_input::UrlFeedOptions LiveInput::url_options(const Settings& settings) {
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

void LiveInput::tell_stall(LiveItem::Type type, Wall wall, std::optional<long long> frame) {
  // A resume repeats the frame kept by its stall: stalled at 48000, resumed at 48000, even if the
  // frame count has moved since.
  if (type == LiveItem::stalled) stalled_at_ = frame.value_or(frames_.load(std::memory_order_relaxed));
  tell(type, stalled_at_, wall);
}

void LiveInput::tell(LiveItem::Type type, long long frame, Wall wall, const std::string& reason) {
  LiveItem item;
  item.type = type;
  item.task = index_;
  item.frame = frame;
  item.wall = wall;
  item.error = reason;
  queue_.push(std::move(item));
}

void LiveInput::finish(const std::string& error, const std::string& truncation) {
  LiveItem item;
  item.type = LiveItem::finished;
  item.task = index_;
  item.error = error;
  item.truncation = truncation;
  queue_.push(std::move(item));
}

void LiveInput::decode(int fd) {
  // The source is opened inside the recipe, on this thread, so a slow connection does not delay
  // the other inputs.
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
  // A URL stopped while it was away (before the stop of the feed below).
  const bool url_stopped = url_ && url_->stopped();
  // The input may go on past what its header announced, or past a
  // header that could not be read: the feed is not waited for.
  stop_feed();
  // Besides ending the thread, the join makes `feed_error_` complete before it is read below.
  if (feeder_.joinable()) feeder_.join();
  // Ended by a stop (a URL's too, while it was away): the runner tells why.
  if (end.cut_short || queue_.stopped() || url_stopped) return;
  // The decoder's own error wins over the feed's, and a truncation is passed on only when the
  // decoder had no error.
  finish(end.error.empty() ? feed_error_ : end.error,
         end.error.empty() ? end.truncation : std::string());
}

bool LiveInput::opened(const AudioInfo& info) {
  LiveItem item;
  item.type = LiveItem::opened;
  item.task = index_;
  item.info = info;
  if (!queue_.push(std::move(item))) return false;
  // Set after the push, so that may_stall() turns true only once `opened` is in the queue ahead of
  // any stall.
  opened_ = true;
  return true;
}

bool LiveInput::block(Block& block, const AudioInfo& /*info*/) {
  LiveItem item;
  item.type = LiveItem::block;
  item.task = index_;
  item.samples = std::move(block);
  item.cut_at = std::chrono::steady_clock::now();
  return queue_.push(std::move(item));
}

}  // namespace korvane_detect
