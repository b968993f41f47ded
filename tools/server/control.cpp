/*
 * Starts, queries and stops the server, and launches one for later runs. start_server asks for a
 * running server first, then forks twice and runs the server in the grandchild, while the parent
 * waits on a pipe for its verdict. Status and stop are one question over the socket.
 * start_server_later forks and executes this program again with the start action, so the new
 * process goes through those same steps in the environment it is given.
 */
#include "server/control.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "call/bundle.hpp"
#include "output/messages.hpp"
#include "process/private_dir.hpp"
#include "process/wire.hpp"
#include "server/contact.hpp"
#include "server/server.hpp"

namespace korvane_detect {
namespace {

// Closes every descriptor from `first` on: what the process that started a
// server had open is not the server's to keep (a lock, a pipe's end).
void close_from(int first) {
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  for (int fd = first; fd < 65536; ++fd) close(fd);
}

int start_server(double idle_seconds) {
  std::string name;
  try {
    name = server_name(find_bundle());
  } catch (const std::exception& e) {
    return tell(Failure{e.what()});
  }
  {
    const Result<PrivateDir> dir = open_private_dir();
    if (!dir) return tell(Failure{"cannot start the server: " + dir.failure().message});
    wire::Message answer;
    if (ask_server(*dir, name, wire::Type::query, answer)) {
      tellf("the server is running, process %d", static_cast<int>(answer.pid));
      return 0;
    }
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return tell(Failure{std::string("cannot start the server: ") + std::strerror(errno)});
  }
  // Buffered output would otherwise be copied into the child and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Detached: nothing of this process's descriptors, its own session,
    // and not this process's child.
    if (dup2(ready[1], 3) != 3) _exit(1);
    ready[1] = 3;
    close_from(4);
    // With setsid before the second fork, the grandchild is in the new session but does not lead
    // it, so it cannot gain a controlling terminal. The middle process exits at once and is reaped
    // by the parent's waitpid.
    setsid();
    if (fork() != 0) _exit(0);
    run_server(name, idle_seconds, ready[1]);
  }
  // If the parent kept its own write end, the read loop below would never see the end of the pipe.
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
    tell(said == "R" ? "the server is ready" : "the server is already starting");
    return 0;
  }
  // A report such as "Ecannot lock" loses its leading E; an empty one means the server ended
  // before reporting.
  return tell(Failure{"the server could not start: " +
                      (said.size() > 1 ? said.substr(1) : std::string("it ended while starting"))});
}

}  // namespace

double server_idle_seconds(double given) {
  if (given > 0) return given;
  if (const char* text = std::getenv("KORVANE_DETECT_SERVER_IDLE")) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a positive number: "90" is taken, "90s" and "0" fall through to the
    // default.
    if (end != text && *end == '\0' && value > 0) return value;
  }
  return kDefaultServerIdleSeconds;
}

int control_server(const std::string& action, double idle_seconds) {
  if (action == "start") return start_server(idle_seconds);
  const Result<PrivateDir> private_dir = open_private_dir();
  if (!private_dir) return tell(private_dir.failure());
  const PrivateDir& dir = *private_dir;
  std::string name;
  try {
    name = server_name(find_bundle());
  } catch (const std::exception& e) {
    return tell(Failure{e.what()});
  }
  const std::string socket = dir.path() + "/" + name + ".sock";
  wire::Message answer;
  const bool answered =
      ask_server(dir, name, action == "stop" ? wire::Type::stop : wire::Type::query, answer);
  if (action == "stop") {
    if (answered) {
      tell_on_output("server " + std::to_string(answer.pid) + " stops");
    } else {
      tell_on_output("no server running");
    }
    return 0;
  }
  if (answered) {
    answer_line("running: process " + std::to_string(answer.pid) + ", socket " + socket);
    return 0;
  }
  answer_line("not running: socket " + socket);
  return 1;
}

void start_server_later(const std::vector<std::string>& environment, double idle_seconds) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return;  // the parent goes on (and ends) without waiting
  const int null = open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) dup2(null, i);
  if (null > 2) close(null);
  close_from(3);
  std::string idle = std::to_string(idle_seconds);
  std::vector<std::string> args{"korvane-detect", "--server", "start", "--server-idle", idle};
  // argv and envp only point into the strings of args and env, which must stay unchanged until
  // execve.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env(environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve("/proc/self/exe", argv.data(), envp.data());
  // Reached only when execve failed; _exit skips the exit handlers and stdio buffers inherited
  // from the parent.
  _exit(127);
}

}  // namespace korvane_detect
