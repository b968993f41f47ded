/*
 * Runs tasks in forked worker processes or, for a single job, in this process, and hands their
 * results on in task order. Pool starts the detector once, forks workers from it and polls their
 * sockets. Bytes go from service() through parse() and handle() to deliver(), which passes on
 * events of the first unfinished task and holds back those of later ones. A worker gets its next
 * task when it reports ready or done, and a closed socket tells it to stop. A worker that dies
 * costs its current task, which is reported as failed, and may be replaced.
 */
#include "workers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>

namespace korvane_detect {
namespace {

// ---------------------------------------------------------------------------
// Messages between the workers and the parent: a 32-bit length, then a type
// byte and the fields, in host byte order (both ends are this program).
// Parent to worker: a 32-bit task number; closing the socket means stop.
// ---------------------------------------------------------------------------
enum : uint8_t { kReady = 'R', kOpened = 'O', kBlock = 'B', kDone = 'D' };

// Builds one message: the constructor leaves four bytes for the length, the fields follow in call
// order, and framed() fills in the length last.
class Writer {
 public:
  explicit Writer(uint8_t type) : buf_(4, '\0') { u8(type); }
  void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  template <typename T>
  void raw(T v) {
    buf_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void str(const std::string& s) {
    raw<uint32_t>(static_cast<uint32_t>(s.size()));
    buf_ += s;
  }
  // The reference points into this Writer and is good only while it lives and nothing more is
  // added.
  const std::string& framed() {
    const uint32_t n = static_cast<uint32_t>(buf_.size() - 4);
    std::memcpy(buf_.data(), &n, 4);
    return buf_;
  }

 private:
  std::string buf_;
};

// Reads fields in the order they were written. A read past the end gives a zero or empty value and
// clears ok_ for good, so callers can read a whole message and test ok() once.
class Parser {
 public:
  Parser(const char* data, size_t size) : p_(data), end_(data + size) {}
  // Bytes left over are an error as well, since they mean that the two sides disagree about the
  // fields.
  bool ok() const { return ok_ && p_ == end_; }
  uint8_t u8() { return raw<uint8_t>(); }
  template <typename T>
  T raw() {
    T v{};
    if (static_cast<size_t>(end_ - p_) < sizeof v) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  std::string str() {
    const uint32_t n = raw<uint32_t>();
    // If the length itself could not be read, n is 0 and the result is an empty string, with ok_
    // already false.
    if (static_cast<size_t>(end_ - p_) < n) {
      ok_ = false;
      return {};
    }
    std::string s(p_, n);
    p_ += n;
    return s;
  }

 private:
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// Sends everything or returns false. On a non-blocking socket a full buffer is a failure too;
// assign() sends only four bytes that way.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a worker that died must not take the parent with it.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// End of stream gives false, which is how a worker learns that the parent has closed its socket.
bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The order and widths here must match get_block(); a change to one needs the same change in the
// other.
void put_block(Writer& w, const BlockResult& r) {
  w.raw<int64_t>(r.index);
  w.raw<int64_t>(r.start);
  w.raw<int64_t>(r.end);
  w.u8(r.partial);
  w.str(r.error);
  w.str(r.json);
  w.raw<double>(r.peak);
  w.u8(r.silent);
  w.raw<double>(r.above);
  w.raw<double>(r.cv);
  w.u8(r.noise);
}

// Does not check for a short message itself: handle() tests ok() before the result is used.
BlockResult get_block(Parser& p) {
  BlockResult r;
  r.index = p.raw<int64_t>();
  r.start = p.raw<int64_t>();
  r.end = p.raw<int64_t>();
  r.partial = p.u8() != 0;
  r.error = p.str();
  r.json = p.str();
  r.peak = p.raw<double>();
  r.silent = p.u8() != 0;
  r.above = p.raw<double>();
  r.cv = p.raw<double>();
  r.noise = p.u8() != 0;
  return r;
}

// ---------------------------------------------------------------------------
// Worker side
// ---------------------------------------------------------------------------
class SocketSink : public TaskSink {
 public:
  SocketSink(int fd, uint32_t task) : fd_(fd), task_(task) {}
  bool broken() const override { return !ok_; }

  // handle() reads these fields back in the same order.
  void opened(const AudioInfo& info) override {
    Writer w(kOpened);
    w.raw<uint32_t>(task_);
    w.raw<int32_t>(info.samplerate);
    w.raw<int32_t>(info.channels);
    w.raw<int64_t>(info.frames);
    w.u8(info.seekable);
    w.str(info.format);
    send(w);
  }
  void block(const BlockResult& r) override {
    Writer w(kBlock);
    w.raw<uint32_t>(task_);
    put_block(w, r);
    send(w);
  }
  void finished(const std::string& error, const std::string& truncation) override {
    Writer w(kDone);
    w.raw<uint32_t>(task_);
    w.str(error);
    w.str(truncation);
    send(w);
  }

 private:
  // Once a write fails ok_ stays false, later messages are dropped, and broken() makes run_task()
  // stop before the next block.
  void send(Writer& w) {
    if (ok_) ok_ = write_all(fd_, w.framed());
  }
  int fd_;
  uint32_t task_;
  bool ok_ = true;
};

// Runs in a child forked from the parent's started detector: the interpreter
// is ready, so the worker says so and takes tasks until the socket closes.
[[noreturn]] void worker_main(int fd, const std::vector<FileJob>& files,
                              const std::vector<Task>& tasks, const Settings& settings,
                              Detector& detector) {
  int status = 0;
  Writer ready(kReady);
  if (!write_all(fd, ready.framed())) status = 4;
  uint32_t id = 0;
  while (status == 0 && read_all(fd, &id, sizeof id)) {
    // The number comes from the socket and is used as an index below.
    if (id >= tasks.size()) {
      status = 4;
      break;
    }
    // A new sink for each task, because it stamps the task number on its messages.
    SocketSink sink(fd, id);
    run_task(files[tasks[id].file], tasks[id], settings, detector, sink);
    if (sink.broken()) status = 4;
  }
  detector.exit_copy(status);
}

// ---------------------------------------------------------------------------
// Parent side
// ---------------------------------------------------------------------------
struct Event {
  // One report about a task, read from a worker or made up by the parent when a task fails without
  // one. `type` tells which of the other members are filled.
  uint8_t type = 0;
  AudioInfo info;
  BlockResult block;
  std::string error, truncation;
};

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the result.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The parent's record of one worker. An fd of -1 means that its socket is closed, a pid of -1 that
// the process has been waited for, and a task of -1 that it holds no task; these change at
// different times.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  // Bytes received that do not yet make a whole message.
  std::string in;
  long long task = -1;
  bool ready = false;
  // Seconds since the pool was made, as is last_block_after.
  double ready_after = 0.0;
  double last_block_after = 0.0;
  long long blocks = 0;
};

// For a worker ended by SIGKILL this gives "killed by signal 9" with the signal's description in
// brackets.
std::string exit_text(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// Owns the detector and the workers of one run. Each worker holds at most one task, and tasks are
// handed out in order, but they may end in any order; pending_, done_ and head_ put their events
// back in order. The constructor's arguments, except the analysis settings, are kept by reference
// and must outlive the pool.
class Pool {
 public:
  Pool(const std::vector<FileJob>& files, const std::vector<Task>& tasks, const Settings& settings,
       TaskEvents& events, const std::vector<int>& close_in_workers)
      : files_(files),
        tasks_(tasks),
        settings_(settings),
        events_(events),
        close_in_workers_(close_in_workers),
        detector_(settings.analysis),
        pending_(tasks.size()),
        done_(tasks.size(), 0) {}

  RunOutcome run(int jobs) {
    // Tasks of files already known to be unusable are finished here with a made-up done event, so
    // they keep their place in the output without needing a worker.
    size_t runnable = 0;
    for (size_t t = 0; t < tasks_.size(); ++t) {
      const std::string& error = files_[tasks_[t].file].error;
      if (error.empty()) {
        ++runnable;
      } else {
        Event e;
        e.type = kDone;
        e.error = error;
        pending_[t].push_back(std::move(e));
        done_[t] = 1;
      }
    }
    // Reports failed tasks at the front at once. If all tasks have failed, head_ reaches the end,
    // count is 0, and neither the detector nor a worker is started.
    flush_head();
    // With 8 jobs and 3 runnable tasks, 3 workers start and the spawn limit becomes 6.
    const size_t count = std::min(static_cast<size_t>(jobs), runnable);
    if (count > 0) {
      // One start-up, here; the workers are forked from it.
      try {
        detector_.start();
      } catch (const std::exception& e) {
        outcome_.fatal = e.what();
        return outcome_;
      }
    }
    // Room for every worker and replacement, so that spawning never moves
    // the workers that callers hold.
    spawn_limit_ = 2 * count;
    workers_.reserve(spawn_limit_);
    for (size_t i = 0; i < count; ++i) spawn();
    while (head_ < tasks_.size() && outcome_.fatal.empty()) {
      if (live() == 0) {
        // If no worker ever became ready, starting is what fails and the whole run is given up.
        // Otherwise results already exist, and only the tasks left are marked as failed.
        if (!started_any_) {
          outcome_.fatal = last_death_.empty() ? "no analysis process could be started"
                                               : last_death_ + " while starting";
        } else {
          fail_remaining("no analysis process left");
        }
        break;
      }
      // Built anew each round, as sockets close and replacements join.
      std::vector<pollfd> fds;
      std::vector<size_t> index;
      for (size_t i = 0; i < workers_.size(); ++i) {
        if (workers_[i].fd < 0) continue;
        fds.push_back({workers_[i].fd, POLLIN, 0});
        // Closed workers are skipped, so poll slots and worker numbers differ: with workers 0 and
        // 2 open, slot 1 is worker 2.
        index.push_back(i);
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        outcome_.fatal = std::string("poll: ") + std::strerror(errno);
        break;
      }
      // service() closes no socket but that of its own worker, so the later slots remain valid. A
      // replacement started meanwhile is polled in the next round.
      for (size_t k = 0; k < fds.size() && outcome_.fatal.empty(); ++k) {
        if (fds[k].revents) service(index[k]);
      }
    }
    shut_down(!outcome_.fatal.empty());
    return outcome_;
  }

 private:
  // Counts open sockets, not processes: a retired worker may still be shutting down.
  size_t live() const {
    size_t n = 0;
    for (const Worker& w : workers_) n += w.fd >= 0;
    return n;
  }

  void spawn() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      last_death_ = std::string("socketpair: ") + std::strerror(errno);
      return;
    }
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    const pid_t pid = detector_.fork_process();
    if (pid < 0) {
      last_death_ = std::string("fork: ") + std::strerror(errno);
      close(sv[0]);
      close(sv[1]);
      return;
    }
    // The parent could die before prctl() takes effect, and no signal would come then; the
    // getppid() test catches that case.
    if (pid == 0) {
      // A worker whose parent is gone has no one to report to.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(4);
      // The child has copies of the parent's ends of its own and the other workers' sockets. If it
      // kept them, those workers would see no end of stream when the parent closes its ends.
      close(sv[0]);
      for (const Worker& w : workers_) {
        if (w.fd >= 0) close(w.fd);
      }
      for (int fd : close_in_workers_) close(fd);
      worker_main(sv[1], files_, tasks_, settings_, detector_);
    }
    // While the parent held this end open, the death of the worker would not show as end of
    // stream.
    close(sv[1]);
    // service() reads until nothing is left, which would hang on a blocking socket.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    Worker w;
    w.pid = pid;
    w.fd = sv[0];
    workers_.push_back(std::move(w));
    // Counts successful forks only, first workers and replacements together.
    ++spawned_;
  }

  // Whether a task waits to be handed out; moves `next_` past finished ones.
  bool tasks_waiting() {
    while (next_ < tasks_.size() && done_[next_]) ++next_;
    return next_ < tasks_.size();
  }

  void assign(Worker& w) {
    if (!tasks_waiting()) {
      // Nothing left: let it shut its interpreter down while others work.
      retire(w);
      return;
    }
    const uint32_t id = static_cast<uint32_t>(next_);
    // On failure next_ has not moved and w.task is still -1, so lost() blames no task and this one
    // goes to another worker.
    if (!write_all(w.fd, std::string(reinterpret_cast<const char*>(&id), sizeof id))) {
      lost(w);
      return;
    }
    w.task = static_cast<long long>(next_++);
    release_interpreter();
  }

  // Once every task is handed out no replacement worker can be needed: this
  // process's interpreter is shut down then, while the workers finish.
  void release_interpreter() {
    if (!tasks_waiting()) detector_.stop();
  }

  // Reads all there is, then handles the messages. At end of stream parse() may already have
  // closed the socket, through retire() or lost() in assign(); lost() is called here only if the
  // socket is still open or a message was malformed.
  void service(size_t i) {
    Worker& w = workers_[i];
    char buf[65536];
    while (true) {
      const ssize_t n = read(w.fd, buf, sizeof buf);
      if (n > 0) {
        w.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // End of stream: handle what came before it, then the loss.
      if (!parse(w) || w.fd >= 0) lost(w);
      return;
    }
    if (!parse(w)) lost(w);
  }

  // Handles every complete message; false on a malformed one.
  bool parse(Worker& w) {
    // Advances an offset and erases once at the end, instead of moving the buffer for each
    // message.
    size_t pos = 0;
    while (w.fd >= 0 && outcome_.fatal.empty() && w.in.size() - pos >= 4) {
      uint32_t n = 0;
      std::memcpy(&n, w.in.data() + pos, 4);
      // With 10 bytes held and a length of 8, only 6 body bytes are there, so the message waits
      // for the next read.
      if (w.in.size() - pos - 4 < n) break;
      Parser p(w.in.data() + pos + 4, n);
      pos += 4 + n;
      if (!handle(w, p)) return false;
    }
    w.in.erase(0, pos);
    return true;
  }

  bool handle(Worker& w, Parser& p) {
    const uint8_t type = p.u8();
    if (type == kReady) {
      if (!p.ok()) return false;
      w.ready = true;
      w.ready_after = since(start_);
      started_any_ = true;
      assign(w);
      return true;
    }
    const uint32_t task = p.raw<uint32_t>();
    // A worker may speak only of the task it holds. The comparison is made in long long, where an
    // idle worker's -1 equals no 32-bit number.
    if (static_cast<long long>(task) != w.task) return false;
    Event e;
    e.type = type;
    if (type == kOpened) {
      e.info.samplerate = p.raw<int32_t>();
      e.info.channels = p.raw<int32_t>();
      e.info.frames = p.raw<int64_t>();
      e.info.seekable = p.u8() != 0;
      e.info.format = p.str();
    } else if (type == kBlock) {
      e.block = get_block(p);
    } else if (type == kDone) {
      e.error = p.str();
      e.truncation = p.str();
    } else {
      return false;
    }
    // Tested before anything is passed on, so no event is made from a partly read message.
    if (!p.ok()) return false;
    // arrived() is called as soon as a block comes in, while block() may wait until the task's
    // turn.
    if (type == kBlock) {
      ++w.blocks;
      w.last_block_after = since(start_);
      events_.arrived(task, e.block);
    }
    deliver(task, std::move(e));
    if (type == kDone) {
      // Cleared before assign(), so that a failed send there does not mark the finished task as
      // failed.
      w.task = -1;
      assign(w);
    }
    return true;
  }

  // Events of the head task can go straight out because flush_head() has already emptied its
  // queue; those of later tasks wait in pending_.
  void deliver(size_t task, Event&& e) {
    const bool last = e.type == kDone;
    if (task == head_) {
      apply(task, e);
    } else {
      pending_[task].push_back(std::move(e));
    }
    if (last) {
      // Set before flush_head(), which stops at the first task without this mark.
      done_[task] = 1;
      flush_head();
    }
  }

  void apply(size_t task, const Event& e) {
    switch (e.type) {
      case kOpened:
        events_.opened(task, e.info);
        break;
      case kBlock:
        events_.block(task, e.block);
        break;
      case kDone:
        events_.finished(task, e.error, e.truncation);
        break;
    }
  }

  // Moves on past finished tasks, handing on what their successors sent
  // meanwhile.
  void flush_head() {
    // Say task 0 ends after task 1 is done and task 2 has sent two blocks: head_ moves to 1, its
    // events go out, then the two blocks of 2, and the loop stops there. Later events of task 2 go
    // out directly.
    while (head_ < tasks_.size()) {
      for (const Event& e : pending_[head_]) apply(head_, e);
      pending_[head_].clear();
      pending_[head_].shrink_to_fit();
      if (!done_[head_]) break;
      ++head_;
    }
  }

  // Closing the socket is the signal to stop; the process is waited for later, in reap(). A second
  // call does nothing.
  void retire(Worker& w) {
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
  }

  // The worker's socket broke: it died, or sent something unreadable.
  void lost(Worker& w) {
    retire(w);
    // Kept for the message, because reap() sets w.pid to -1.
    const pid_t pid = w.pid;
    // A worker that sent something unreadable may still be running, and reap() would wait for it.
    // One that has already ended keeps its own exit status.
    if (pid > 0) kill(pid, SIGKILL);
    const std::string why = "analysis process " + std::to_string(pid) + " " + reap(w);
    last_death_ = why;
    if (w.task >= 0) {
      const Task& t = tasks_[static_cast<size_t>(w.task)];
      Event e;
      e.type = kDone;
      // The range is that of the task, not the place of the failure: first 8 with limit 4 gives
      // "8-11", and limit -1 gives "8-end".
      e.error = why + " in blocks " + std::to_string(t.first) + "-" +
                (t.limit < 0 ? std::string("end") : std::to_string(t.first + t.limit - 1));
      // Without this made-up end, head_ would stop at the lost task and later results would never
      // be passed on.
      deliver(static_cast<size_t>(w.task), std::move(e));
      w.task = -1;
    }
    // A replacement takes its place while tasks wait to be handed out; the
    // lost task itself is not tried again (it may be what killed the worker).
    if (started_any_ && tasks_waiting() && detector_.started() && spawned_ < spawn_limit_) {
      // Reached only after some worker has been ready, and at most until twice the first number of
      // workers has been forked, so a cause that kills every worker cannot lead to endless
      // forking.
      spawn();
    }
  }

  // Waits until the process ends, so it must have been told to stop before. Adds its block count,
  // peak memory and times to the outcome, with -1 as the ready time if it never became ready.
  std::string reap(Worker& w) {
    int status = 0;
    struct rusage usage {};
    if (w.pid > 0 && wait4(w.pid, &status, 0, &usage) == w.pid) {
      outcome_.workers.push_back({w.pid, w.blocks, usage.ru_maxrss, w.ready ? w.ready_after : -1.0,
                                  w.last_block_after});
      w.pid = -1;
      return exit_text(status);
    }
    w.pid = -1;
    return "vanished";
  }

  // Tasks that finished out of turn are skipped and keep their results; deliver() moves head_ past
  // them on the way.
  void fail_remaining(const std::string& why) {
    for (size_t t = head_; t < tasks_.size(); ++t) {
      if (done_[t]) continue;
      Event e;
      e.type = kDone;
      e.error = why;
      deliver(t, std::move(e));
    }
  }

  // A worker not yet ready when the work is done has nothing to do and
  // nothing to report: it is stopped rather than waited for.
  void shut_down(bool abort) {
    // All sockets are closed before any process is waited for, so the workers shut down side by
    // side and not one after another.
    for (Worker& w : workers_) {
      if ((abort || !w.ready) && w.pid > 0) kill(w.pid, SIGTERM);
      retire(w);
    }
    detector_.stop();
    for (Worker& w : workers_) {
      if (w.pid > 0) reap(w);
    }
  }

  const std::vector<FileJob>& files_;
  const std::vector<Task>& tasks_;
  const Settings& settings_;
  TaskEvents& events_;
  const std::vector<int>& close_in_workers_;
  Detector detector_;
  // Entries are not removed when a worker ends; its fd and pid become -1.
  std::vector<Worker> workers_;
  size_t spawned_ = 0;
  size_t spawn_limit_ = 0;
  // For each task, the events that came before its turn.
  std::vector<std::deque<Event>> pending_;
  std::vector<char> done_;
  // The first task not yet reported in full; events() calls for later tasks wait, apart from
  // arrived().
  size_t head_ = 0;
  // Where the search for a task to hand out goes on; it runs ahead of head_ while several workers
  // are busy.
  size_t next_ = 0;
  bool started_any_ = false;
  Clock::time_point start_ = Clock::now();
  // Why the latest worker was lost or could not be started, used when no worker ever got ready.
  std::string last_death_;
  RunOutcome outcome_;
};

// ---------------------------------------------------------------------------
// In this process
// ---------------------------------------------------------------------------
class LocalSink : public TaskSink {
 public:
  LocalSink(TaskEvents& events, size_t task) : events_(events), task_(task) {}
  void opened(const AudioInfo& info) override { events_.opened(task_, info); }
  // Tasks run in order here, so a block is due the moment it arrives and both calls are made
  // together.
  void block(const BlockResult& r) override {
    events_.arrived(task_, r);
    events_.block(task_, r);
  }
  void finished(const std::string& error, const std::string& truncation) override {
    events_.finished(task_, error, truncation);
  }

 private:
  TaskEvents& events_;
  size_t task_;
};

RunOutcome run_here(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                    const Settings& settings, TaskEvents& events) {
  RunOutcome outcome;
  const Clock::time_point start = Clock::now();
  bool any = false;
  // The detector is started only if at least one task has a usable file.
  for (const Task& t : tasks) any = any || files[t.file].error.empty();
  Detector detector(settings.analysis);
  if (any) {
    try {
      detector.start();
    } catch (const std::exception& e) {
      outcome.fatal = e.what();
      return outcome;
    }
  }
  const double ready_after = since(start);
  long long blocks = 0;
  double last_block_after = 0.0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const FileJob& file = files[tasks[i].file];
    if (!file.error.empty()) {
      // Gives the same event as the pool does for such a file, so the receiver need not know which
      // way was taken.
      events.finished(i, file.error, {});
      continue;
    }
    // The sink is new for each task, so the block count and the time of the last block are kept
    // outside it, behind pointers, and cover the whole run.
    struct Counting : LocalSink {
      using LocalSink::LocalSink;
      long long* count = nullptr;
      double* last = nullptr;
      Clock::time_point start;
      void block(const BlockResult& r) override {
        ++*count;
        *last = since(start);
        LocalSink::block(r);
      }
    } sink(events, i);
    sink.count = &blocks;
    sink.last = &last_block_after;
    sink.start = start;
    run_task(file, tasks[i], settings, detector, sink);
  }
  struct rusage usage {};
  // Covers the whole process, so the peak memory includes more than the analysis.
  getrusage(RUSAGE_SELF, &usage);
  outcome.workers.push_back({getpid(), blocks, usage.ru_maxrss, ready_after, last_block_after});
  return outcome;
}

}  // namespace

RunOutcome run_tasks(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                     const Settings& settings, int jobs, TaskEvents& events,
                     const std::vector<int>& close_in_workers) {
  // Zero and negative values run here as well, so Pool::run() gets at least 2 and its cast to
  // size_t cannot wrap. close_in_workers matters only when processes are forked.
  if (jobs <= 1) return run_here(files, tasks, settings, events);
  Pool pool(files, tasks, settings, events, close_in_workers);
  return pool.run(jobs);
}

}  // namespace korvane_detect
