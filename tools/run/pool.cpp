// The pool of worker processes: starting them from this process's
// interpreter, handing out tasks, passing their events on, replacing the
// ones lost while tasks wait, and ending them all with the run.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "call/detector.hpp"
#include "run/runner.hpp"
#include "process/stop.hpp"
#include "process/wire.hpp"
#include "run/worker.hpp"

namespace korvane_detect {
namespace {

struct Worker {
  explicit Worker(StatsClock::time_point run_start) : stats(run_start) {}
  pid_t pid = -1;
  int fd = -1;
  wire::FrameBuffer in;
  long long task = -1;
  ProcessStats stats;  // ready once it said so
};

std::string exit_text(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

class Pool {
 public:
  Pool(const std::vector<FileJob>& files, const std::vector<Task>& tasks, const Settings& settings,
       TaskEvents& events, const std::vector<int>& close_in_workers, bool keep_interpreter)
      : files_(files),
        tasks_(tasks),
        settings_(settings),
        events_(events),
        close_in_workers_(close_in_workers),
        keep_interpreter_(keep_interpreter),
        detector_(settings.analysis),
        done_(tasks.size(), 0) {}

  RunOutcome run(int jobs) {
    size_t to_run = 0;
    for (size_t t = 0; t < tasks_.size(); ++t) {
      if (runnable(files_, tasks_, t, events_)) {
        ++to_run;
      } else {
        done(t);
      }
    }
    const size_t count = std::min(static_cast<size_t>(jobs), to_run);
    // One start-up, here; the workers are forked from it.
    if (count > 0 && !start_detector(detector_, outcome_)) return outcome_;
    // Room for every worker and replacement, so that spawning never moves
    // the workers that callers hold.
    spawn_limit_ = 2 * count;
    workers_.reserve(spawn_limit_);
    for (size_t i = 0; i < count; ++i) spawn();
    while (finished_ < tasks_.size() && outcome_.fatal.empty()) {
      if (stop_signal()) {
        fail_remaining(stop_reason());
        break;
      }
      // The output cannot be written (told once, at the end): the rest
      // would be analysed for nothing.
      if (events_.broken()) break;
      if (live() == 0) {
        if (!started_any_) {
          outcome_.fatal = last_death_.empty() ? "no analysis process could be started"
                                               : last_death_ + " while starting";
        } else {
          fail_remaining("no analysis process left");
        }
        break;
      }
      std::vector<pollfd> fds;
      std::vector<size_t> index;
      if (stop_fd() >= 0) fds.push_back({stop_fd(), POLLIN, 0});
      for (size_t i = 0; i < workers_.size(); ++i) {
        if (workers_[i].fd < 0) continue;
        fds.push_back({workers_[i].fd, POLLIN, 0});
        index.push_back(i);
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        outcome_.fatal = std::string("poll: ") + std::strerror(errno);
        break;
      }
      const size_t first = fds.size() - index.size();  // past the stop's
      for (size_t k = first; k < fds.size() && outcome_.fatal.empty() && !stop_signal(); ++k) {
        if (fds[k].revents) service(workers_[index[k - first]]);
      }
    }
    shut_down(!outcome_.fatal.empty() || stop_signal() != 0 || events_.broken());
    return outcome_;
  }

 private:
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
    const pid_t parent = getpid();
    const pid_t pid = detector_.fork_process();
    if (pid < 0) {
      last_death_ = std::string("fork: ") + std::strerror(errno);
      close(sv[0]);
      close(sv[1]);
      return;
    }
    if (pid == 0) {
      // A worker whose parent is gone has no one to report to.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(4);
      worker_signals();
      close(sv[0]);
      for (const Worker& w : workers_) {
        if (w.fd >= 0) close(w.fd);
      }
      for (int fd : close_in_workers_) close(fd);
      worker_main(sv[1], files_, tasks_, settings_, detector_);
    }
    close(sv[1]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    Worker w(start_);
    w.pid = pid;
    w.fd = sv[0];
    workers_.push_back(std::move(w));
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
    wire::Message m;
    m.type = wire::Type::assign;
    m.task = static_cast<uint32_t>(next_);
    if (!wire::send(w.fd, m)) {
      lost(w);
      return;
    }
    w.task = static_cast<long long>(next_++);
    // Once every task is handed out no replacement worker can be needed:
    // this process's interpreter is shut down then, while the workers
    // finish.
    if (!tasks_waiting() && !keep_interpreter_) detector_.stop();
  }

  void service(Worker& w) {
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
      handle_arrived(w);
      if (w.fd >= 0) lost(w);
      return;
    }
    if (!handle_arrived(w)) lost(w);
  }

  // Handles every complete message; false on a malformed or unexpected one.
  bool handle_arrived(Worker& w) {
    wire::Message m;
    while (w.fd >= 0 && outcome_.fatal.empty()) {
      const wire::FrameBuffer::Status status = w.in.next(m);
      if (status == wire::FrameBuffer::incomplete) return true;
      if (status == wire::FrameBuffer::corrupt || !handle(w, m)) return false;
    }
    return true;
  }

  bool handle(Worker& w, const wire::Message& m) {
    if (m.type == wire::Type::ready) {
      if (w.stats.is_ready()) return false;
      w.stats.ready();
      started_any_ = true;
      assign(w);
      return true;
    }
    if (static_cast<long long>(m.task) != w.task) return false;
    switch (m.type) {
      case wire::Type::opened:
        events_.opened(m.task, m.info);
        return true;
      case wire::Type::block:
        w.stats.block();
        events_.block(m.task, m.block);
        return true;
      case wire::Type::done:
        w.task = -1;
        finish(m.task, m.error, m.truncation);
        assign(w);
        return true;
      default:
        return false;
    }
  }

  void finish(size_t task, const std::string& error, const std::string& truncation = {}) {
    done(task);
    events_.finished(task, error, truncation);
  }
  void done(size_t task) {
    done_[task] = 1;
    ++finished_;
  }

  void retire(Worker& w) {
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
  }

  // The worker's socket broke: it died, or sent something unreadable.
  void lost(Worker& w) {
    retire(w);
    const pid_t pid = w.pid;
    if (pid > 0) kill(pid, SIGKILL);
    const std::string why = "analysis process " + std::to_string(pid) + " " + reap(w);
    last_death_ = why;
    if (w.task >= 0) {
      const Task& t = tasks_[static_cast<size_t>(w.task)];
      const size_t task = static_cast<size_t>(w.task);
      w.task = -1;
      finish(task, why + " in blocks " + std::to_string(t.first) + "-" +
                       (t.limit < 0 ? std::string("end") : std::to_string(t.first + t.limit - 1)));
    }
    // A replacement takes its place while tasks wait to be handed out; the
    // lost task itself is not tried again (it may be what killed the worker).
    if (started_any_ && tasks_waiting() && detector_.started() && spawned_ < spawn_limit_) {
      spawn();
    }
  }

  std::string reap(Worker& w) {
    int status = 0;
    struct rusage usage {};
    if (w.pid > 0 && wait4(w.pid, &status, 0, &usage) == w.pid) {
      outcome_.workers.push_back(w.stats.of(w.pid, usage));
      w.pid = -1;
      return exit_text(status);
    }
    w.pid = -1;
    return "vanished";
  }

  void fail_remaining(const std::string& why) {
    for (size_t t = 0; t < tasks_.size(); ++t) {
      if (!done_[t]) finish(t, why);
    }
  }

  // A worker not yet ready when the work is done has nothing to do and
  // nothing to report: it is stopped rather than waited for.
  void shut_down(bool abort) {
    for (Worker& w : workers_) {
      if ((abort || !w.stats.is_ready()) && w.pid > 0) kill(w.pid, SIGTERM);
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
  bool keep_interpreter_;
  Detector detector_;
  std::vector<Worker> workers_;
  size_t spawned_ = 0;
  size_t spawn_limit_ = 0;
  std::vector<char> done_;  // finished, by worker, loss or probe
  size_t finished_ = 0;
  size_t next_ = 0;
  bool started_any_ = false;
  StatsClock::time_point start_ = StatsClock::now();
  std::string last_death_;
  RunOutcome outcome_;
};

}  // namespace

RunOutcome run_in_pool(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                       const Settings& settings, int jobs, TaskEvents& events,
                       const std::vector<int>& close_in_workers, bool keep_interpreter) {
  Pool pool(files, tasks, settings, events, close_in_workers, keep_interpreter);
  return pool.run(jobs);
}

}  // namespace korvane_detect
