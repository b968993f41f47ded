/*
 * Turns an input into items on a LiveQueue. For a live input a feeder thread passes the bytes from
 * the descriptor through a socket pair to a decoder thread, which cuts and queues the blocks; any
 * other input needs only the decoder. The feeder queues the stalls and their ends, the decoder
 * `opened`, the blocks and the end. The decoder stops and joins the feeder before it reports the
 * end, so that no stall follows `finished`.
 */
#include "live_input.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "block_source.hpp"

namespace korvane_detect {

bool LiveQueue::push(LiveItem&& item) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (item.task >= in_flight_.size()) in_flight_.resize(item.task + 1, 0);
  // Only blocks wait for room: with four of task 0 queued its fifth waits for a pop(), while other
  // tasks and the other item types go on.
  if (item.type == LiveItem::block) {
    space_.wait(lock, [&] { return stopped_ || in_flight_[item.task] < kBlocksInFlight; });
    if (!stopped_) ++in_flight_[item.task];
  }
  if (stopped_) return false;
  items_.push_back(std::move(item));
  ready_.notify_one();
  return true;
}

// Items already queued are still handed out after a stop; false says only that none came within
// `wait`.
bool LiveQueue::pop(LiveItem& item, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return false;
  item = std::move(items_.front());
  items_.pop_front();
  if (item.type == LiveItem::block) {
    --in_flight_[item.task];
    // All are woken, since space_ serves every task: a single wake-up might go to a thread whose
    // task is still full.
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

LiveInput::LiveInput(size_t index, const FileJob& job, const Task& task, const Settings& settings,
                     LiveQueue& queue)
    : index_(index), job_(job), task_(task), settings_(settings), queue_(queue) {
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
  // Started last: decode() joins feeder_, which must be assigned by then.
  decoder_ = std::thread([this, fd = sv[0]] { decode(fd); });
}

LiveInput::~LiveInput() {
  // The decoder first, as it may itself be joining feeder_; the pipe is closed last, as both
  // threads use it.
  if (decoder_.joinable()) decoder_.join();
  if (feeder_.joinable()) feeder_.join();
  for (int fd : quit_) {
    if (fd >= 0) close(fd);
  }
}

void LiveInput::stop_feed() {
  if (quit_[1] >= 0) {
    // The byte is not read back, so quit_[0] stays readable, and a stop given before the feeder's
    // first poll() still counts.
    [[maybe_unused]] const ssize_t n = write(quit_[1], "q", 1);
  }
}

void LiveInput::stalled(std::chrono::system_clock::time_point wall) { tell(LiveItem::stalled, wall); }
void LiveInput::resumed(std::chrono::system_clock::time_point wall) { tell(LiveItem::resumed, wall); }

void LiveInput::tell(LiveItem::Type type, std::chrono::system_clock::time_point wall) {
  LiveItem item;
  item.type = type;
  item.task = index_;
  // A stall and its end are at the same stream time: none passes
  // while nothing comes.
  if (type == LiveItem::stalled) stalled_at_ = frames_.load(std::memory_order_relaxed);
  item.frame = stalled_at_;
  item.wall = wall;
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

// `fd`: the feed's socket, or -1 to read the file itself.
void LiveInput::decode(int fd) {
  std::string error, truncation;
  const bool read_on = decode_blocks(fd, error, truncation);
  // The input may go on past what its header announced, or past a
  // header that could not be read: the feed is not waited for.
  stop_feed();
  if (feeder_.joinable()) feeder_.join();
  // Ended by a stop: the runner tells why.
  if (!read_on || queue_.stopped()) return;
  // A failed feed looks to the decoder like a plain end, so the feed's error is used when the
  // decoder has none of its own.
  finish(error.empty() ? feed_error_ : error, error.empty() ? truncation : std::string());
}

// Queues the input's blocks; false when the queue stopped taking them.
bool LiveInput::decode_blocks(int fd, std::string& error, std::string& truncation) {
  try {
    std::unique_ptr<AudioReader> reader =
        fd >= 0 ? std::make_unique<AudioReader>(fd, settings_.raw)
                : std::make_unique<AudioReader>(job_.path, settings_.raw);
    const AudioInfo& info = reader->info();
    error = unusable(info, settings_);
    // True with an error set: decode() then sends `finished` without an `opened` before it.
    if (!error.empty()) return true;
    LiveItem opened;
    opened.type = LiveItem::opened;
    opened.task = index_;
    opened.info = info;
    if (!queue_.push(std::move(opened))) return false;
    // Set only after the push, so that no `stalled` can come ahead of `opened` in the queue.
    opened_ = true;
    const BlockPlan plan =
        make_plan(settings_.block_seconds, settings_.hop_seconds, settings_.whole, info.samplerate);
    BlockSource blocks(*reader, plan, settings_.channel, task_.first, task_.limit, job_.live);
    blocks.publish_position(&frames_);
    while (true) {
      LiveItem item;
      item.type = LiveItem::block;
      item.task = index_;
      if (!blocks.next(item.samples)) break;
      // Taken before push(), which may wait for room; that wait then counts in the block's age.
      item.cut_at = std::chrono::steady_clock::now();
      if (!queue_.push(std::move(item))) return false;
    }
    if (task_.last_of_file) truncation = reader->truncation();
  } catch (const AudioError& e) {
    error = e.what();
  }
  return true;
}

}  // namespace korvane_detect
