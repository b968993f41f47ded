#include "server/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "call/bundle.hpp"
#include "server/contact.hpp"
#include "process/standard_streams.hpp"
#include "process/stop.hpp"

namespace korvane_detect {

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

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0 && !standard_stream_closed(fd); }

// `path` made absolute and without "." and ".." (no link followed): how
// the kernel would first read it, enough to tell the names of this
// process's own descriptors.
std::string plain_path(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    whole = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= whole.size()) {
    size_t end = whole.find('/', pos);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.size() < 8 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor of this process that `path` names (/dev/fd/N,
// /proc/self/fd/N, /dev/stdin ...); -1 when it names none, -2 when it
// names something else of this process (which a served run would take
// for its own).
int named_descriptor(const std::string& path) {
  if (path.find("/dev") == std::string::npos && path.find("/proc") == std::string::npos &&
      path.find("fd") == std::string::npos && path.find("std") == std::string::npos &&
      path.find("self") == std::string::npos) {
    return -1;  // the common case, without a look at the working directory
  }
  const std::string p = plain_path(path);
  if (p == "/dev/stdin") return 0;
  if (p == "/dev/stdout") return 1;
  if (p == "/dev/stderr") return 2;
  std::string rest;
  for (const std::string& own :
       {std::string("/dev/fd"), std::string("/proc/self"), std::string("/proc/thread-self"),
        "/proc/" + std::to_string(getpid())}) {
    if (p == own || p.rfind(own + "/", 0) == 0) {
      rest = own == "/dev/fd" ? "fd" + p.substr(own.size()) : p.substr(own.size() + 1);
      if (p == own) return -2;
      break;
    }
  }
  if (rest.empty()) return -1;
  if (rest.rfind("fd/", 0) == 0 && all_digits(rest.substr(3))) return std::stoi(rest.substr(3));
  return -2;
}

// The descriptors beyond the standard ones that the command line names,
// in order; false with `why` when the run cannot be served (a name of
// this process the server cannot stand for, one that is not open here).
// Looked at before this process opens anything of its own.
bool named_descriptors(int argc, char** argv, std::vector<int>& out, std::string& why) {
  out.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::vector<std::string> names{arg};
    if (arg.size() > 1 && arg[0] == '-') {
      if (const size_t eq = arg.find('='); eq != std::string::npos) names.push_back(arg.substr(eq + 1));
      if (arg[1] != '-' && arg.size() > 2) names.push_back(arg.substr(2));  // -oFILE
    }
    for (const std::string& name : names) {
      const int fd = named_descriptor(name);
      if (fd == -1) continue;
      if (fd == -2) {
        why = name + " names something of this process";
        return false;
      }
      if (!is_open(fd)) {
        why = name + " is not open";
        return false;
      }
      if (fd > 2 && std::find(out.begin(), out.end(), fd) == out.end()) out.push_back(fd);
    }
  }
  if (out.size() > kMaxNamedDescriptors) {
    why = "the command line names more than " + std::to_string(kMaxNamedDescriptors) +
          " descriptors";
    return false;
  }
  return true;
}

wire::Message request_for(int argc, char** argv, const std::vector<int>& named) {
  wire::Message m;
  m.type = wire::Type::request;
  m.args.assign(argv + 1, argv + argc);
  m.fd_numbers.assign(named.begin(), named.end());
  const mode_t mask = umask(0);
  umask(mask);
  m.umask = mask;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    m.cpus.assign(reinterpret_cast<const char*>(&cpus), sizeof cpus);
  }
  return m;
}

// How a request ended, as the server told it.
struct Ending {
  enum class How { ran, not_run, broken } how = How::not_run;
  int status = 0;       // ran: its wait status
  std::string why;      // not_run: why the server did not run it
  int interrupted = 0;  // the first signal passed on that was meant to end it
};

// Waits for the end of the request, passing on the signals meant to end
// it, and stopping and continuing it with this process (Ctrl-Z, fg). Not
// run: the server declined it, or ended before it started it; broken: the
// connection broke while it ran.
Ending await_request(int conn, HeldSignals& held) {
  Ending ending;
  auto not_run = [&](std::string why) {
    ending.how = Ending::How::not_run;
    ending.why = std::move(why);
    return ending;
  };
  auto broken = [&] {
    ending.how = Ending::How::broken;
    return ending;
  };
  bool started = false;
  while (true) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {held.fd(), POLLIN, 0}};
    if (poll(fds, held.fd() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return broken();
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(held.fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        wire::Message m;
        m.type = wire::Type::interrupt;
        m.signal = static_cast<int32_t>(info.ssi_signo);
        const bool job_control = m.signal == SIGTSTP || m.signal == SIGCONT;
        if (!ending.interrupted && !job_control) ending.interrupted = m.signal;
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
      if (!wire::receive(conn, answer)) {
        return started ? broken() : not_run("the server ended the connection");
      }
      if (answer.type == wire::Type::started && !started) {
        started = true;
        continue;
      }
      if (answer.type == wire::Type::declined && !started) return not_run(answer.error);
      if (answer.type != wire::Type::exited) {
        return started ? broken() : not_run("the request could not be sent");
      }
      if (!started) return not_run("the server could not start it");
      ending.how = Ending::How::ran;
      ending.status = answer.status;
      return ending;
    }
  }
}

}  // namespace

Offer run_through_server(int argc, char** argv) {
  Offer offer;
  auto here = [&](const std::string& why) {
    offer.why = "running here, not served: " + why;
    return offer;
  };
  auto not_private = [&](const std::string& why) {
    offer.why = "not using the server: " + why;
    offer.always = true;
    return offer;
  };
  // Before anything is opened here: a closed standard stream would be
  // taken by this process's own descriptor, and passed on as the caller's.
  for (const auto& [fd, stream] : {std::pair{STDIN_FILENO, "input"}, std::pair{STDOUT_FILENO, "output"},
                                   std::pair{STDERR_FILENO, "error"}}) {
    if (!is_open(fd)) return here(std::string("standard ") + stream + " is closed");
  }
  std::vector<int> named;
  if (std::string why; !named_descriptors(argc, argv, named, why)) return here(why);
  const Result<PrivateDir> private_dir = open_private_dir();
  if (!private_dir) return not_private(private_dir.failure().message);
  const PrivateDir& dir = *private_dir;
  std::string name;
  try {
    name = server_name(find_bundle());
  } catch (const std::exception&) {
    return offer;  // the run itself tells what is wrong with the bundle
  }
  const int conn = connect_to_server(dir, name);
  if (conn < 0) {
    if (errno == EPERM) {
      return not_private(dir.path() + "/" + name + ".sock is served by another user");
    }
    offer.start_one = errno == ENOENT || errno == ECONNREFUSED;
    return here(offer.start_one ? "no server is running (one starts for the next runs)"
                                : std::string("the server cannot be reached: ") + std::strerror(errno));
  }
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) {
    const std::string why = std::string("the working directory cannot be opened: ") + std::strerror(errno);
    close(conn);
    return here(why);
  }
  std::vector<int> passed{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, cwd};
  passed.insert(passed.end(), named.begin(), named.end());
  HeldSignals held;
  if (stop_signal()) {
    // Asked to stop before the signals were held: the run ends here, at once.
    close(cwd);
    close(conn);
    return offer;
  }
  const bool sent = wire::send_with_fds(conn, request_for(argc, argv, named), passed);
  close(cwd);
  Ending ending;
  ending.why = "the request could not be sent";
  if (sent) ending = await_request(conn, held);
  close(conn);
  held.release();  // a signal that came meanwhile is delivered here
  if (ending.how == Ending::How::not_run && ending.interrupted) {
    // Taken from the queue while nothing ran: this process ends by it now.
    std::signal(ending.interrupted, SIG_DFL);
    raise(ending.interrupted);
  }
  if (ending.how == Ending::How::not_run) return here(ending.why);
  offer.served = true;
  if (ending.how == Ending::How::broken) {
    offer.failure = Failure{"the server ended before the run did"};
    return offer;
  }
  offer.status = as_ended(ending.status);
  return offer;
}

}  // namespace korvane_detect
