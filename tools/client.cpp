#include "client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "bundle.hpp"
#include "server.hpp"
#include "stop.hpp"

namespace korvane_detect {

int connect_to_server(const PrivateDir& dir, const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir.through_fd(name + ".sock");
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  // Whoever listens there must be this user.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool ask_server(const PrivateDir& dir, const std::string& name, wire::Type type,
                wire::Message& answer) {
  const int fd = connect_to_server(dir, name);
  if (fd < 0) return false;
  wire::Message m;
  m.type = type;
  const bool ok = wire::send_with_fds(fd, m, {}) && wire::receive(fd, answer) &&
                  answer.type == type;
  close(fd);
  return ok;
}

namespace {

// Blocks the signals that end a run while a request is served, and those of
// job control, and hands them over through a descriptor; the mask is
// restored at the end of scope.
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCONT}) sigaddset(&set_, sig);
    // Ctrl-Z only where it would stop this process: not when it is ignored.
    struct sigaction tstp {};
    if (sigaction(SIGTSTP, nullptr, &tstp) == 0 && tstp.sa_handler != SIG_IGN) {
      sigaddset(&set_, SIGTSTP);
    }
    sigprocmask(SIG_BLOCK, &set_, &old_);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
  }
  ~HeldSignals() { release(); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  int fd() const { return fd_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (held_) sigprocmask(SIG_SETMASK, &old_, nullptr);
    held_ = false;
  }

 private:
  sigset_t set_;
  sigset_t old_;
  int fd_ = -1;
  bool held_ = true;
};

// Stops this process as SIGTSTP's default action would (the shell sees the
// job stopped) and returns once it is continued, or at once where the
// kernel drops the stop (a process group without a shell to continue it).
void stop_here() {
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  std::signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // delivered here: stopped until SIGCONT
  sigprocmask(SIG_BLOCK, &tstp, nullptr);
}

// Ends this process as the request ended: the same exit status, or the
// same signal.
int as_ended(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;  // a signal that does not end a process by default
  }
  return 1;
}

// The descriptor is open (the request passes standard streams as they are).
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

wire::Message request_for(int argc, char** argv) {
  wire::Message m;
  m.type = wire::Type::request;
  m.args.assign(argv + 1, argv + argc);
  const mode_t mask = umask(0);
  umask(mask);
  m.umask = mask;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    m.cpus.assign(reinterpret_cast<const char*>(&cpus), sizeof cpus);
  }
  return m;
}

// Waits for the end of the request, passing on the signals meant to end
// it, and stopping and continuing it with this process (Ctrl-Z, fg).
// Returns the wait status, -1 when the server did not run it (it
// refused, or ended before it started it), -2 when the connection broke
// while it ran.
int await_request(int conn, HeldSignals& held, int& interrupted) {
  bool started = false;
  while (true) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {held.fd(), POLLIN, 0}};
    if (poll(fds, held.fd() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(held.fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        wire::Message m;
        m.type = wire::Type::interrupt;
        m.signal = static_cast<int32_t>(info.ssi_signo);
        const bool job_control = m.signal == SIGTSTP || m.signal == SIGCONT;
        if (!interrupted && !job_control) interrupted = m.signal;
        // A request that has just ended no longer takes signals; its exit
        // status is in the connection still, and is read below.
        if (wire::send(conn, m) && m.signal == SIGTSTP) {
          // The request is stopped first, then this process, as a job; on
          // with the request once this process goes on, whatever let it.
          stop_here();
          m.signal = SIGCONT;
          wire::send(conn, m);
        }
      }
    }
    if (fds[0].revents) {
      wire::Message answer;
      if (!wire::receive(conn, answer)) return started ? -2 : -1;
      if (answer.type == wire::Type::started && !started) {
        started = true;
        continue;
      }
      if (answer.type != wire::Type::exited) return -2;
      return answer.status;
    }
  }
}

}  // namespace

Offer run_through_server(int argc, char** argv) {
  Offer offer;
  PrivateDir dir(private_dir_path());
  if (!dir.valid()) {
    std::fprintf(stderr, "korvane-detect: not using the server: %s\n", dir.why().c_str());
    return offer;
  }
  std::string name;
  try {
    name = server_name(find_bundle());
  } catch (const std::exception&) {
    return offer;  // the run itself tells what is wrong with the bundle
  }
  const int conn = connect_to_server(dir, name);
  if (conn < 0) {
    if (errno == EPERM) {
      std::fprintf(stderr,
                   "korvane-detect: not using the server: %s/%s.sock is served by another user\n",
                   dir.path().c_str(), name.c_str());
    } else {
      offer.start_one = errno == ENOENT || errno == ECONNREFUSED;
    }
    return offer;
  }
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0 || !is_open(STDIN_FILENO) || !is_open(STDOUT_FILENO) || !is_open(STDERR_FILENO)) {
    if (cwd >= 0) close(cwd);
    close(conn);
    return offer;
  }
  HeldSignals held;
  if (stop_signal()) {
    // Asked to stop before the signals were held: the run ends here, at once.
    close(cwd);
    close(conn);
    return offer;
  }
  const bool sent = wire::send_with_fds(conn, request_for(argc, argv),
                                        {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, cwd});
  close(cwd);
  int interrupted = 0;
  const int status = sent ? await_request(conn, held, interrupted) : -1;
  close(conn);
  held.release();  // a signal that came meanwhile is delivered here
  if (status == -1 && interrupted) {
    // Taken from the queue while nothing ran: this process ends by it now.
    std::signal(interrupted, SIG_DFL);
    raise(interrupted);
  }
  if (status == -1) return offer;
  offer.served = true;
  if (status == -2) {
    std::fprintf(stderr, "korvane-detect: the server ended before the run did\n");
    offer.status = 1;
    return offer;
  }
  offer.status = as_ended(status);
  return offer;
}

int control_server(const std::string& action) {
  PrivateDir dir(private_dir_path());
  if (!dir.valid()) {
    std::fprintf(stderr, "korvane-detect: %s\n", dir.why().c_str());
    return 1;
  }
  std::string name;
  try {
    name = server_name(find_bundle());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-detect: %s\n", e.what());
    return 1;
  }
  const std::string socket = dir.path() + "/" + name + ".sock";
  wire::Message answer;
  const bool answered =
      ask_server(dir, name, action == "stop" ? wire::Type::stop : wire::Type::query, answer);
  if (action == "stop") {
    if (answered) {
      std::printf("korvane-detect: server %d stops\n", static_cast<int>(answer.pid));
    } else {
      std::printf("korvane-detect: no server running\n");
    }
    return 0;
  }
  if (answered) {
    std::printf("running: process %d, socket %s\n", static_cast<int>(answer.pid), socket.c_str());
    return 0;
  }
  std::printf("not running: socket %s\n", socket.c_str());
  return 1;
}

}  // namespace korvane_detect
