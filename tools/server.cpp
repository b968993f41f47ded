#include "server.hpp"

#include <Python.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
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
#include <exception>
#include <stdexcept>

#include "bundle.hpp"
#include "client.hpp"
#include "command.hpp"
#include "detector.hpp"
#include "environment.hpp"
#include "options.hpp"
#include "private_dir.hpp"
#include "stop.hpp"
#include "wire.hpp"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

extern char** environ;

namespace korvane_detect {
namespace {

// What tells one build of a file from another.
std::string file_stamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string program_path() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  exe[n] = '\0';
  return exe;
}

// Read when the interpreter starts, or by the numeric libraries and the
// allocator when they load; the server's interpreter has them fixed.
bool matters_at_start(const std::string& name) {
  auto ends_with = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
  };
  return name.rfind("PYTHON", 0) == 0 || name.rfind("LC_", 0) == 0 || name == "LANG" ||
         name.rfind("LD_", 0) == 0 || name.rfind("ASAN_", 0) == 0 ||
         name.rfind("UBSAN_", 0) == 0 || name == "GLIBC_TUNABLES" || ends_with("_NUM_THREADS");
}

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The server's own files and what it notices changing.
struct Stamps {
  std::string library;
  std::string program;
  bool operator==(const Stamps& o) const { return library == o.library && program == o.program; }
};

Stamps stamps_of(const std::string& bundle, const std::string& program) {
  return {file_stamp(bundle + "/libkorvane.so"), file_stamp(program)};
}

using Clock = std::chrono::steady_clock;

// A request being served: its connection (-1 once the client is gone), the
// process running it (leader of its own process group) and a descriptor
// that becomes readable when that process ends.
struct Request {
  int conn = -1;
  pid_t pid = -1;
  int pidfd = -1;
};

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Signals a client may pass on to its request.
// Ends a request and its workers, also when they are stopped (Ctrl-Z of
// their client): a stopped process takes SIGTERM only once continued.
void end_request(pid_t pid) {
  kill(-pid, SIGTERM);
  kill(-pid, SIGCONT);
}

bool passable(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGCONT;
}

class Server {
 public:
  Server(const PrivateDir& dir, std::string name, double idle, std::string bundle, int lock)
      : dir_(dir),
        name_(std::move(name)),
        idle_(idle),
        bundle_(std::move(bundle)),
        program_(program_path()),
        lock_(lock),
        detector_(AnalysisParams{}) {}

  // Starts the interpreter and puts the socket in place; throws
  // std::exception.
  void start() {
    if (chdir(bundle_.c_str()) != 0) {
      throw std::runtime_error("cannot enter the bundle " + bundle_ + ": " + std::strerror(errno));
    }
    stamps_ = stamps_of(bundle_, program_);
    detector_.start();
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
      throw std::runtime_error("cannot listen on " + dir_.path() + "/" + name_ + ".sock: " +
                               std::strerror(errno));
    }
    last_activity_ = Clock::now();
  }

  void serve() {
    while (true) {
      if (listen_ >= 0 && !(stamps_of(bundle_, program_) == stamps_)) stop_listening();
      if (listen_ < 0 && requests_.empty()) return;
      int timeout_ms = 5000;  // the files are looked at again at least this often
      if (requests_.empty()) {
        const double left =
            idle_ - std::chrono::duration<double>(Clock::now() - last_activity_).count();
        if (left <= 0) return;
        timeout_ms = std::min(timeout_ms, static_cast<int>(left * 1000) + 1);
      }
      std::vector<pollfd> fds;
      if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
      for (const Request& r : requests_) {
        fds.push_back({r.pidfd, POLLIN, 0});
        fds.push_back({r.conn, POLLIN, 0});  // ignored by poll while -1
      }
      if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      size_t k = 0;
      const bool incoming = listen_ >= 0 && fds[k++].revents;
      for (size_t i = 0; i < requests_.size(); ++i, k += 2) {
        if (fds[k + 1].revents) from_client(requests_[i]);
        if (fds[k].revents) ended(requests_[i]);
      }
      requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                     [](const Request& r) { return r.pid < 0; }),
                      requests_.end());
      if (incoming) accept_one();
    }
  }

  void shut_down() {
    stop_listening();
    for (Request& r : requests_) {
      if (r.pid > 0) end_request(r.pid);
    }
    // The interpreter is left as it is: its shut-down only costs time.
    detector_.exit_copy(0);
  }

 private:
  void stop_listening() {
    if (listen_ < 0) return;
    // The lock is held: the name is still this server's.
    unlinkat(dir_.fd(), (name_ + ".sock").c_str(), 0);
    close(listen_);
    listen_ = -1;
  }

  void accept_one() {
    const int conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    last_activity_ = Clock::now();
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
      close(conn);  // only its owner may use a server
      return;
    }
    // A client sends its request at once; one that does not is not waited for.
    const timeval wait{2, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    wire::Message m;
    std::vector<int> fds;
    if (!wire::receive_with_fds(conn, m, fds, 4)) {
      close(conn);
      return;
    }
    const timeval forever{0, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    if (m.type == wire::Type::request && fds.size() == 4) {
      start_request(conn, m, fds);
    } else if (m.type == wire::Type::query || m.type == wire::Type::stop) {
      wire::Message answer;
      answer.type = m.type;
      answer.pid = getpid();
      wire::send(conn, answer);
      close(conn);
      if (m.type == wire::Type::stop) stop_listening();
    } else {
      close(conn);
    }
    for (int fd : fds) close(fd);
  }

  void start_request(int conn, const wire::Message& m, const std::vector<int>& fds) {
    // A signal passed on at once finds the request's handlers in.
    hold_stop_signals();
    const pid_t pid = detector_.fork_process();
    if (pid == 0) run_request(conn, m, fds);
    release_stop_signals();
    if (pid > 0) setpgid(pid, pid);  // also done by the child: whichever comes first
    const int pidfd = pid > 0 ? open_pidfd(pid) : -1;
    if (pidfd < 0) {
      if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      // Not run: the client runs it itself.
      wire::Message answer;
      answer.type = wire::Type::exited;
      answer.status = -1;
      wire::send(conn, answer);
      close(conn);
      return;
    }
    requests_.push_back({conn, pid, pidfd});
    wire::Message started;
    started.type = wire::Type::started;
    wire::send(conn, started);  // a client gone already is noticed by poll
  }

  void from_client(Request& r) {
    wire::Message m;
    if (wire::receive(r.conn, m) && m.type == wire::Type::interrupt) {
      // Ctrl-Z of the client: SIGSTOP, which nothing in the request can
      // catch or ignore, stops it and its workers as the job's own would be.
      if (m.signal == SIGTSTP) {
        kill(-r.pid, SIGSTOP);
      } else if (passable(m.signal)) {
        kill(-r.pid, m.signal);
      }
      return;
    }
    // The client went away: so does its request.
    end_request(r.pid);
    close(r.conn);
    r.conn = -1;
  }

  void ended(Request& r) {
    int status = 0;
    if (waitpid(r.pid, &status, 0) != r.pid) return;
    // Workers of the request that outlive it have no one to report to.
    kill(-r.pid, SIGKILL);
    if (r.conn >= 0) {
      wire::Message answer;
      answer.type = wire::Type::exited;
      answer.status = status;
      wire::send(r.conn, answer);
      close(r.conn);
    }
    close(r.pidfd);
    r = Request{};
    last_activity_ = Clock::now();
  }

  // In the process forked for a request: becomes the client's run.
  [[noreturn]] void run_request(int conn, const wire::Message& m, const std::vector<int>& fds) {
    install_stop_handlers();
    setpgid(0, 0);
    // The request's process group goes with the server.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Nothing of the server stays open in the request (and its workers):
    // the server's connection, socket and lock end with the server.
    close(conn);
    close(listen_);
    close(lock_);
    close(dir_.fd());
    for (const Request& r : requests_) {
      if (r.conn >= 0) close(r.conn);
      close(r.pidfd);
    }
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    const bool entered = fchdir(fds[3]) == 0;
    for (int fd : fds) close(fd);
    umask(static_cast<mode_t>(m.umask & 0777));
    if (m.cpus.size() == sizeof(cpu_set_t)) {
      sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<const cpu_set_t*>(m.cpus.data()));
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!entered) {
      std::fprintf(stderr, "korvane-detect: cannot enter the working directory: %s\n",
                   std::strerror(errno));
      detector_.exit_copy(1);
    }
    Detector::keep_inherited_interpreter();

    std::vector<std::string> args{"korvane-detect"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Options options;
    if (const int status = parse_options(static_cast<int>(args.size()), argv.data(), options);
        status >= 0) {
      detector_.exit_copy(status);
    }
    prepare_python(options.verbose || options.settings.analysis.debug);
    if (options.verbose) {
      std::fprintf(stderr, "korvane-detect: served by the server, process %d\n",
                   static_cast<int>(getppid()));
    }
    detector_.exit_copy(run_command(options));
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
  Detector detector_;
  Stamps stamps_;
  int listen_ = -1;
  std::vector<Request> requests_;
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

[[noreturn]] void daemon_main(const std::string& name, double idle, int ready) {
  const int null = open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) dup2(null, i);
  if (null > 2) close(null);
  umask(077);
  try {
    PrivateDir dir(private_dir_path());
    if (!dir.valid()) throw std::runtime_error(dir.why());
    const int lock = openat(dir.fd(), (name + ".lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) throw std::runtime_error(std::string("cannot lock: ") + std::strerror(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      tell(ready, "A");
      _exit(0);
    }
    prepare_environment(true);
    Server server(dir, name, idle, find_bundle(), lock);
    server.start();
    tell(ready, "R");
    ready = -1;
    server.serve();
    server.shut_down();
  } catch (const std::exception& e) {
    tell(ready, std::string("E") + e.what());
  }
  _exit(1);
}

}  // namespace

std::string server_name(const std::string& bundle) {
  char real[PATH_MAX];
  if (!realpath(bundle.c_str(), real)) {
    throw std::runtime_error("cannot resolve " + bundle + ": " + std::strerror(errno));
  }
  std::string identity = std::string(real) + '\n' + KORVANE_VERSION + '\n';
  const Stamps stamps = stamps_of(real, program_path());
  identity += stamps.library + '\n' + stamps.program + '\n';
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (matters_at_start(entry.substr(0, entry.find('=')))) variables.push_back(entry);
  }
  std::sort(variables.begin(), variables.end());
  for (const std::string& v : variables) identity += v + '\n';
  char text[40];
  std::snprintf(text, sizeof text, "server-%016llx",
                static_cast<unsigned long long>(fnv1a(identity)));
  return text;
}

int start_server(double idle_seconds) {
  std::string name;
  try {
    name = server_name(find_bundle());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-detect: %s\n", e.what());
    return 1;
  }
  {
    PrivateDir dir(private_dir_path());
    if (!dir.valid()) {
      std::fprintf(stderr, "korvane-detect: cannot start the server: %s\n", dir.why().c_str());
      return 1;
    }
    wire::Message answer;
    if (ask_server(dir, name, wire::Type::query, answer)) {
      std::fprintf(stderr, "korvane-detect: the server is running, process %d\n",
                   static_cast<int>(answer.pid));
      return 0;
    }
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "korvane-detect: cannot start the server: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // Detached: its own session, and not this process's child.
    setsid();
    if (fork() != 0) _exit(0);
    daemon_main(name, idle_seconds, ready[1]);
  }
  close(ready[1]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = read(ready[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (said == "R" || said == "A") {
    std::fprintf(stderr, "korvane-detect: the server is %s\n",
                 said == "R" ? "ready" : "already starting");
    return 0;
  }
  std::fprintf(stderr, "korvane-detect: the server could not start: %s\n",
               said.size() > 1 ? said.c_str() + 1 : "it ended while starting");
  return 1;
}

void start_server_later(const std::vector<std::string>& environment, double idle_seconds) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return;  // the parent goes on (and ends) without waiting
  const int null = open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) dup2(null, i);
  if (null > 2) close(null);
  std::string idle = std::to_string(idle_seconds);
  std::vector<std::string> args{"korvane-detect", "--server", "start", "--server-idle", idle};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env(environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve("/proc/self/exe", argv.data(), envp.data());
  _exit(127);
}

}  // namespace korvane_detect
