/*
 * Starts the configured program for one event, hands it the event as a line on its standard input,
 * and turns the way it ends into success or an error text. The caller of deliver is blocked until
 * the program ends or the time limit passes. wait_for reaps a program that ends in time, so
 * deliver reaps one itself only after killing it.
 */
#include "command_target.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

extern char** environ;

namespace korvane_monitor {
namespace {

// Waits up to `seconds` for `pid` to end; true with its status once it has.
bool wait_for(pid_t pid, double seconds, int& status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Fixed once before the loop, so that a poll cut short by a signal does not lengthen the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const double left =
        std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    pollfd p{pidfd, POLLIN, 0};
    // Without a pidfd: look again every 10 ms.
    if (pidfd >= 0) poll(&p, 1, static_cast<int>(std::ceil(left)));
    else poll(nullptr, 0, std::min(10, static_cast<int>(std::ceil(left))));
  }
  if (pidfd >= 0) close(pidfd);
  return true;
}

}  // namespace

bool CommandTarget::deliver(const std::string& body, std::string& error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = std::string("cannot start: ") + std::strerror(errno);
    return false;
  }
  shutdown(sv[0], SHUT_WR);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and main ignores SIGPIPE; without this the
  // program would inherit that.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so that the time limit ends all it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (std::string& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, hence strerror(rc) below. There is no PATH search:
  // argv[0] must be a path.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[0]);
  if (rc != 0) {
    close(sv[1]);
    error = std::string("cannot run: ") + std::strerror(rc);
    return false;
  }
  // The event is small; a program that reads none of it loses nothing of ours.
  const std::string line = body + "\n";
  [[maybe_unused]] const ssize_t n = send(sv[1], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // This is the program's end of input; one that reads to the end would otherwise wait until the
  // time limit.
  close(sv[1]);
  int status = 0;
  if (!wait_for(pid, timeout_, status)) {
    // The setpgroup of 0 made the program's pid its group's id, so the negated pid reaches its
    // children too. The waitpid then keeps the killed program from staying a zombie.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", timeout_);
    error = std::string("still running after ") + limit + " s: killed";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status)) {
    error = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    error = std::string("ended by signal ") + strsignal(WTERMSIG(status));
  }
  return false;
}

}  // namespace korvane_monitor
