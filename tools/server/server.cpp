#include "server/server.hpp"

#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "call/bundle.hpp"
#include "output/messages.hpp"
#include "server/contact.hpp"
#include "cli/command.hpp"
#include "call/detector.hpp"
#include "call/environment.hpp"
#include "cli/options.hpp"
#include "process/peer.hpp"
#include "process/private_dir.hpp"
#include "process/standard_streams.hpp"
#include "process/stop.hpp"
#include "process/wire.hpp"

extern char** environ;

namespace korvane_detect {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// How long a peer may take over a message once it has begun one (the
// request, right after connecting, included): a client sends each whole.
constexpr std::chrono::milliseconds kMessageTime{2000};
// How long a request whose client has gone has to end by SIGTERM before
// SIGKILL ends it (a run blocked in a read that is retried).
constexpr std::chrono::milliseconds kEndingTime{2000};
// The descriptors a request brings: standard streams, working directory
// and those its command line names.
constexpr size_t kMaxFds = 4 + kMaxNamedDescriptors;

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Ends a request and its workers, also when they are stopped (Ctrl-Z of
// their client): a stopped process takes SIGTERM only once continued.
void end_request(pid_t pid) {
  kill(-pid, SIGTERM);
  kill(-pid, SIGCONT);
}

// Signals a client may pass on to its request.
bool passable(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGCONT;
}

// A connection and, once it asked for one, the request it is served by.
struct Conn {
  int fd = -1;  // -1 once the client is gone
  wire::FrameBuffer in;
  std::vector<int> fds;          // what came with the request
  Clock::time_point deadline;    // a message begun must be whole by then
  pid_t client_pid = 0;          // the connecting process, as the kernel saw it
  int client = -1;               // its pidfd: readable once it has ended
  pid_t pid = -1;                // the request's process (leader of its group)
  int pidfd = -1;                // readable once that has ended
  Clock::time_point kill_at = kNever;  // SIGKILL then, its client gone
  bool done() const { return fd < 0 && pid < 0; }
};

// The process at the other end of `conn`: its pidfd (which names it
// whatever happens to its pid later) and pid; -1 when unknown.
int peer_pidfd(int conn, pid_t pid) {
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
  int fd = -1;
  socklen_t size = sizeof fd;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERPIDFD, &fd, &size) == 0 && fd >= 0) return fd;
  // An older kernel: the pid as connect() left it, while the client waits.
  return open_pidfd(pid);
}

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

class Server {
 public:
  Server(const PrivateDir& dir, std::string name, double idle, std::string bundle, int lock,
         int log)
      : dir_(dir),
        name_(std::move(name)),
        idle_(idle),
        bundle_(std::move(bundle)),
        program_(program_path()),
        lock_(lock),
        log_(log),
        detector_(AnalysisParams{}) {}

  // Starts the interpreter and puts the socket in place; throws
  // std::exception.
  void start() {
    if (chdir(bundle_.c_str()) != 0) {
      throw std::runtime_error("cannot enter the bundle " + bundle_ + ": " + std::strerror(errno));
    }
    stamps_ = stamps_of(bundle_, program_);
    detector_.start();
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Bound under a temporary name and renamed into place once listening:
    // a client never meets a socket that is not ready, and a stale one
    // (from a server that was killed) is replaced in one step.
    const std::string fresh = name_ + ".new";
    unlinkat(dir_.fd(), fresh.c_str(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_.through_fd(fresh);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 64) != 0 ||
        renameat(dir_.fd(), fresh.c_str(), dir_.fd(), (name_ + ".sock").c_str()) != 0) {
      const std::string why = std::strerror(errno);
      unlinkat(dir_.fd(), fresh.c_str(), 0);
      throw std::runtime_error("cannot listen on " + dir_.path() + "/" + name_ + ".sock: " + why);
    }
    // Ended from outside (kill, a shut-down): as when stopped, but without
    // waiting for the requests.
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, sig);
    sigprocmask(SIG_BLOCK, &ends, nullptr);
    ends_ = signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
    last_activity_ = Clock::now();
  }

  // Serves until idle, stopped, or what it runs changed. A failure (an
  // allocation refused) stops it listening; the requests in flight are
  // still seen to their end, and a second failure ends them.
  void serve() {
    bool failed = false;
    while (true) {
      try {
        if (!turn()) return;
      } catch (const std::exception& e) {
        log(std::string("failed: ") + e.what());
        stop_listening();
        if (failed) return;
        failed = true;
      }
    }
  }

  // Leaves nothing behind: no socket, no request.
  void shut_down() {
    stop_listening();
    for (Conn& c : conns_) {
      if (c.pid > 0) {
        end_request(c.pid);
        kill(-c.pid, SIGKILL);
      }
      if (c.pid > 0) waitpid(c.pid, nullptr, 0);
      close_if_open(c.fd);
    }
  }

  [[noreturn]] void exit(int status) { detector_.exit_copy(status); }

  void stop_listening() {
    if (listen_ < 0) return;
    // The lock is held: the name is still this server's.
    unlinkat(dir_.fd(), (name_ + ".sock").c_str(), 0);
    close(listen_);
    listen_ = -1;
  }

  // One line in the user's server log (its directory's server.log).
  void log(const std::string& what) const {
    if (log_ < 0) return;
    char when[32] = "";
    const time_t now = time(nullptr);
    tm local {};
    if (localtime_r(&now, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
    const std::string line =
        when + name_ + " " + std::to_string(getpid()) + ": " + what + "\n";
    const ssize_t n = write(log_, line.data(), line.size());
    (void)n;
  }

 private:
  // One wait for something to happen, and what it brought; false when the
  // server is done.
  bool turn() {
    if (listen_ >= 0 && !(stamps_of(bundle_, program_) == stamps_)) stop_listening();
    if (listen_ < 0 && conns_.empty()) return false;
    Clock::time_point now = Clock::now();
    // Idle: no client waits for anything. A request whose client has gone
    // keeps nobody.
    const bool idle = std::none_of(conns_.begin(), conns_.end(),
                                   [](const Conn& c) { return c.fd >= 0; });
    Clock::time_point wake = now + std::chrono::seconds(5);  // the files looked at again
    if (idle) {
      const auto end = last_activity_ + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(idle_));
      if (now >= end) return false;
      wake = std::min(wake, end);
    }
    std::vector<pollfd> fds{{ends_, POLLIN, 0}};
    if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
    for (const Conn& c : conns_) {
      // Each ignored by poll while -1.
      fds.push_back({c.fd, POLLIN, 0});
      fds.push_back({c.pid > 0 ? c.client : -1, POLLIN, 0});
      fds.push_back({c.pidfd, POLLIN, 0});
      if (c.fd >= 0) wake = std::min(wake, c.deadline);
      wake = std::min(wake, c.kill_at);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0) {
      if (errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      return true;
    }
    if (fds[0].revents) {
      log("ended by a signal");
      return false;
    }
    size_t k = 1;
    const bool incoming = listen_ >= 0 && fds[k++].revents;
    const size_t known = conns_.size();
    for (size_t i = 0; i < known; ++i, k += 3) {
      Conn& c = conns_[i];
      if (fds[k + 2].revents) ended(c);
      if (fds[k + 1].revents && c.fd >= 0) client_gone(c, nullptr);
      if (fds[k].revents && c.fd >= 0) from_client(c);
    }
    now = Clock::now();
    for (Conn& c : conns_) {
      if (c.fd >= 0 && now >= c.deadline) {
        client_gone(c, c.pid < 0 ? "no whole request in time" : "a message left half-sent");
      }
      if (c.pid > 0 && now >= c.kill_at) {
        kill(-c.pid, SIGKILL);
        c.kill_at = kNever;
      }
    }
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const Conn& c) {
                   return c.done();
                 }),
                 conns_.end());
    if (incoming) accept_all();
    return true;
  }

  void accept_all() {
    // A bounded number per turn, so that the rest is not starved.
    for (int i = 0; i < 16; ++i) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
        close(fd);  // only its owner may use a server
        continue;
      }
      Conn c;
      c.fd = fd;
      c.client_pid = peer.pid;
      c.deadline = Clock::now() + kMessageTime;
      conns_.push_back(std::move(c));
    }
  }

  // What has arrived from a client: its request, a query, or signals for
  // its request; or that it has gone.
  void from_client(Conn& c) {
    const wire::Arrival got =
        wire::read_available(c.fd, c.in, c.fds, c.pid < 0 ? kMaxFds : 0);
    if (got == wire::Arrival::nothing) return;
    if (got == wire::Arrival::refused) return client_gone(c, "descriptors beyond what is taken");
    if (got == wire::Arrival::closed) return client_gone(c, nullptr);
    while (c.fd >= 0) {
      wire::Message m;
      const wire::FrameBuffer::Status status = c.in.next(m);
      if (status == wire::FrameBuffer::corrupt) return client_gone(c, c.in.problem().c_str());
      if (status == wire::FrameBuffer::incomplete) {
        // A request is due whole from the start; later, a message begun.
        if (c.pid > 0) c.deadline = c.in.pending() ? std::min(c.deadline, Clock::now() + kMessageTime)
                                                   : kNever;
        return;
      }
      if (c.pid > 0) {
        if (m.type != wire::Type::interrupt) return client_gone(c, "not a signal to pass on");
        pass_on(c, m.signal);
      } else if (m.type == wire::Type::request) {
        start_request(c, m);
      } else if (m.type == wire::Type::query || m.type == wire::Type::stop) {
        wire::Message answer;
        answer.type = m.type;
        answer.pid = getpid();
        wire::send(c.fd, answer);
        close_if_open(c.fd);
        if (m.type == wire::Type::stop) stop_listening();
      } else {
        return client_gone(c, "an unexpected message");
      }
    }
  }

  void pass_on(const Conn& c, int sig) {
    // Ctrl-Z of the client: SIGSTOP, which nothing in the request can
    // catch or ignore, stops it and its workers as the job's own would be.
    if (sig == SIGTSTP) {
      kill(-c.pid, SIGSTOP);
    } else if (passable(sig)) {
      kill(-c.pid, sig);
    }
  }

  // The client went away, or broke the exchange (`why`, logged): so does
  // its request, stopped or not, and by force if it does not end by itself.
  void client_gone(Conn& c, const char* why) {
    if (why) log(std::string("connection ended: ") + why);
    close_if_open(c.fd);
    close_if_open(c.client);
    for (int& fd : c.fds) close_if_open(fd);
    c.fds.clear();
    if (c.pid > 0) {
      end_request(c.pid);
      c.kill_at = Clock::now() + kEndingTime;
      last_activity_ = Clock::now();
    }
  }

  void decline(Conn& c, const std::string& why) {
    wire::Message answer;
    answer.type = wire::Type::declined;
    answer.error = why;
    wire::send(c.fd, answer);
    client_gone(c, nullptr);
  }

  void start_request(Conn& c, const wire::Message& m) {
    std::vector<int> numbers(m.fd_numbers.begin(), m.fd_numbers.end());
    std::sort(numbers.begin(), numbers.end());
    const bool fds_as_said =
        c.fds.size() == 4 + m.fd_numbers.size() && m.fd_numbers.size() <= kMaxNamedDescriptors &&
        std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end() &&
        (numbers.empty() || (numbers.front() > 2 && numbers.back() < (1 << 20)));
    if (!fds_as_said) return client_gone(c, "a request without its descriptors");
    // Who is asking, as the kernel sees it; and alike to the end of the
    // checks (a pidfd names the process whatever becomes of its pid).
    c.client = peer_pidfd(c.fd, c.client_pid);
    if (c.client < 0) return decline(c, "its process cannot be examined");
    std::string why = unlike_this_process(c.client_pid);
    Circumstances circumstances;
    if (why.empty()) circumstances_of(c.client_pid, circumstances, why);
    if (why.empty() && has_ended(c.client)) return client_gone(c, nullptr);
    if (!why.empty()) return decline(c, why);

    const pid_t pid = detector_.fork_process();
    if (pid == 0) run_request(c, m, circumstances);
    if (pid > 0) setpgid(pid, pid);  // also done by the child: whichever comes first
    const int pidfd = pid > 0 ? open_pidfd(pid) : -1;
    if (pidfd < 0) {
      const std::string error = std::strerror(errno);
      if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      return decline(c, "the server cannot start a process: " + error);
    }
    for (int& fd : c.fds) close_if_open(fd);
    c.fds.clear();
    c.pid = pid;
    c.pidfd = pidfd;
    c.deadline = kNever;  // the request sends `started` itself, once it is set up
  }

  void ended(Conn& c) {
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) != c.pid) return;
    // Workers of the request that outlive it have no one to report to.
    kill(-c.pid, SIGKILL);
    if (c.fd >= 0) {
      wire::Message answer;
      answer.type = wire::Type::exited;
      answer.status = status;
      wire::send(c.fd, answer);
      last_activity_ = Clock::now();
    }
    close_if_open(c.fd);
    close_if_open(c.client);
    close_if_open(c.pidfd);
    c.pid = -1;
    c.kill_at = kNever;
  }

  // In the process forked for a request: becomes the client's run, with
  // its descriptors at their numbers, its limits, umask, nice value, CPU
  // mask, working directory and environment; or, where one of them cannot
  // be taken on, declines and ends, and the client runs it itself.
  [[noreturn]] void run_request(Conn& self, const wire::Message& m, const Circumstances& circ) {
    // The server holds the stop signals (its signalfd): the request is born
    // with them held, and takes any that comes from now on as the tool does.
    install_stop_handlers();
    setpgid(0, 0);
    // The request's process group goes with the server.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Nothing of the server stays open in the request (and its workers):
    // the server's connections, socket, lock and log end with the server.
    close_if_open(listen_);
    close_if_open(ends_);
    close(lock_);
    close_if_open(log_);
    close(dir_.fd());
    for (Conn& c : conns_) {
      close_if_open(c.client);
      close_if_open(c.pidfd);
      if (&c == &self) continue;
      close_if_open(c.fd);
      for (int& fd : c.fds) close_if_open(fd);
    }
    int conn = self.fd;
    const std::vector<int>& fds = self.fds;
    auto refuse = [&](const std::string& why) {
      wire::Message answer;
      answer.type = wire::Type::declined;
      answer.error = why;
      wire::send(conn, answer);
      _exit(0);
    };
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    standard_streams_given();  // the caller's, open (or it would run them itself)
    const bool entered = fchdir(fds[3]) == 0;
    const int entered_errno = errno;
    for (int i = 0; i < 4; ++i) close(fds[i]);
    // The named ones at the caller's own numbers: first all out of the way.
    int above = 3;
    for (const int32_t n : m.fd_numbers) above = std::max(above, static_cast<int>(n) + 1);
    std::vector<int> named;
    for (size_t i = 4; i < fds.size(); ++i) {
      named.push_back(fcntl(fds[i], F_DUPFD_CLOEXEC, above));
      close(fds[i]);
    }
    if (const int moved = fcntl(conn, F_DUPFD_CLOEXEC, above); moved >= 0) {
      close(conn);
      conn = moved;
    }
    for (size_t i = 0; i < named.size(); ++i) {
      const int n = m.fd_numbers[i];
      if (named[i] < 0 || conn < above) refuse("its descriptors cannot be placed");
      if (fcntl(n, F_GETFD) >= 0) refuse("descriptor " + std::to_string(n) + " is the server's");
      if (dup2(named[i], n) != n) refuse("descriptor " + std::to_string(n) + " cannot be placed");
      close(named[i]);
    }
    set_python_environment(circ.environment);
    if (std::string why; !take_on(circ, why)) refuse(why);
    umask(static_cast<mode_t>(m.umask & 0777));
    if (m.cpus.size() == sizeof(cpu_set_t)) {
      sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<const cpu_set_t*>(m.cpus.data()));
    }
    wire::Message started;
    started.type = wire::Type::started;
    if (!wire::send(conn, started)) _exit(1);
    close(conn);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!entered) {
      detector_.exit_copy(tell(
          Failure{std::string("cannot enter the working directory: ") + std::strerror(entered_errno)}));
    }
    Detector::keep_inherited_interpreter();

    std::vector<std::string> args{"korvane-detect"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const Result<Options> parsed = parse_options(static_cast<int>(args.size()), argv.data());
    if (!parsed) detector_.exit_copy(tell(parsed.failure()));
    const Options& options = *parsed;
    prepare_python(options.verbose || options.settings.analysis.debug);
    if (options.verbose) {
      tellf("served by the server, process %d", static_cast<int>(getppid()));
    }
    detector_.exit_copy(run_command(options));
  }

  // os.environ as the caller's environment (it is read once, at start).
  static void set_python_environment(const std::vector<std::string>& environment) {
    PyObject* os = PyImport_ImportModule("os");
    PyObject* env = os ? PyObject_GetAttrString(os, "environ") : nullptr;
    PyObject* cleared = env ? PyObject_CallMethod(env, "clear", nullptr) : nullptr;
    if (cleared) {
      for (const std::string& entry : environment) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        PyObject* key = PyUnicode_DecodeFSDefaultAndSize(entry.data(), eq);
        PyObject* value =
            PyUnicode_DecodeFSDefaultAndSize(entry.data() + eq + 1, entry.size() - eq - 1);
        if (key && value) PyObject_SetItem(env, key, value);
        Py_XDECREF(key);
        Py_XDECREF(value);
      }
    }
    Py_XDECREF(cleared);
    Py_XDECREF(env);
    Py_XDECREF(os);
    PyErr_Clear();
  }

  // What a fresh interpreter would have for this run: Python's standard
  // output buffered as for what descriptor 1 will be (standard error when
  // the library's lines are shown, /dev/null otherwise), and warnings off
  // unless they are shown or the caller's PYTHONWARNINGS (then the
  // server's too) says otherwise.
  static void prepare_python(bool show_library) {
    const bool interactive = show_library && isatty(STDERR_FILENO);
    std::string code = "import sys\n";
    code += std::string("sys.stdout.reconfigure(line_buffering=") +
            (interactive ? "True" : "False") + ")\n";
    code += "sys.stderr.reconfigure(line_buffering=True)\n";
    if (!show_library && !std::getenv("PYTHONWARNINGS")) {
      code += "import warnings\nwarnings.simplefilter('ignore')\n";
    }
    if (PyRun_SimpleString(code.c_str()) != 0) PyErr_Clear();
  }

  const PrivateDir& dir_;
  std::string name_;
  double idle_;
  std::string bundle_;
  std::string program_;
  int lock_;
  int log_;
  Detector detector_;
  Stamps stamps_;
  int listen_ = -1;
  int ends_ = -1;  // signalfd of the signals that end the server
  std::vector<Conn> conns_;
  Clock::time_point last_activity_;
};

// Reports to the starting process through `ready`: "R" when serving, "A"
// when another server holds the name, "E" and why when it failed.
void tell(int ready, const std::string& text) {
  if (ready < 0) return;
  const ssize_t n = write(ready, text.data(), text.size());
  (void)n;
  close(ready);
}

// The lock of `name` in `dir`, taken; -1 when another server holds it.
// The file goes when its server ends, so a lock taken on a file that has
// gone meanwhile is taken again on the one now there.
int take_lock(const PrivateDir& dir, const std::string& name) {
  const std::string file = name + ".lock";
  while (true) {
    const int lock = openat(dir.fd(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                            0600);
    if (lock < 0) throw std::runtime_error(std::string("cannot lock: ") + std::strerror(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      close(lock);
      return -1;
    }
    struct stat held {}, there {};
    if (fstat(lock, &held) == 0 && fstatat(dir.fd(), file.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == there.st_dev && held.st_ino == there.st_ino) {
      return lock;
    }
    close(lock);
  }
}

// The user's server log, kept short: begun again once it grows large.
int open_log(const PrivateDir& dir) {
  const int fd = openat(dir.fd(), "server.log",
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > (1 << 20)) {
    const int n = ftruncate(fd, 0);
    (void)n;
  }
  return fd;
}

}  // namespace

[[noreturn]] void run_server(const std::string& name, double idle, int ready) {
  const int null = open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) dup2(null, i);
  if (null > 2) close(null);
  umask(077);
  try {
    PrivateDir dir(private_dir_path());
    const int lock = take_lock(dir, name);
    if (lock < 0) {
      tell(ready, "A");
      _exit(0);
    }
    prepare_environment(true);
    Server server(dir, name, idle, find_bundle(), lock, open_log(dir));
    int status = 0;
    try {
      server.start();
      tell(ready, "R");
      ready = -1;
      server.serve();
    } catch (const std::exception& e) {
      server.log(std::string("failed: ") + e.what());
      tell(ready, std::string("E") + e.what());
      status = 1;
    }
    server.shut_down();
    // The name is free again: its lock goes too (while held, see take_lock).
    unlinkat(dir.fd(), (name + ".lock").c_str(), 0);
    // The interpreter is left as it is: its shut-down only costs time.
    server.exit(status);
  } catch (const std::exception& e) {
    tell(ready, std::string("E") + e.what());
  }
  _exit(1);
}


}  // namespace korvane_detect
