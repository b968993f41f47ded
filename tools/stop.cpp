/*
 * Turns the first stop signal into a flag, for code that checks between steps, and a pipe byte,
 * for code waiting in poll(). Nothing here reads the byte back, so the descriptor stays readable.
 */
#include "stop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace korvane_detect {
namespace {

volatile std::sig_atomic_t g_signal = 0;
int g_pipe[2] = {-1, -1};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig) {
  if (g_signal != 0) {
    // Asked twice: the user will not wait for the clean end.
    std::signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so the default action strikes on return.
    raise(sig);
    return;
  }
  g_signal = sig;
  // write() may change errno under the interrupted code.
  const int saved = errno;
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

void install_stop_handlers() {
  // Non-blocking, so the handler cannot hang in write(); without a pipe, stop_fd() gives -1, which
  // poll() ignores.
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

int stop_signal() { return g_signal; }

int stop_fd() { return g_pipe[0]; }

std::string stop_reason() {
  const int sig = g_signal;
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
  return std::string("interrupted by ") + name;
}

int stop_status() { return 128 + g_signal; }

void worker_signals() {
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGTERM, SIG_DFL);
  if (g_pipe[0] >= 0) {
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
  }
}

}  // namespace korvane_detect
