#include "process/stop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace korvane_detect {
namespace {

volatile std::sig_atomic_t g_signal = 0;
int g_pipe[2] = {-1, -1};
std::atomic<unsigned> g_continued{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "used in a signal handler");
sigset_t g_before_hold;
bool g_held = false;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

void on_continue(int) { g_continued.fetch_add(1, std::memory_order_relaxed); }

void on_signal(int sig) {
  if (g_signal != 0) {
    // Asked twice: the user will not wait for the clean end.
    std::signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  g_signal = sig;
  const int saved = errno;
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_set();
  if (sigprocmask(SIG_BLOCK, &set, &g_before_hold) == 0) g_held = true;
}

void release_stop_signals() {
  if (g_held) sigprocmask(SIG_SETMASK, &g_before_hold, nullptr);
  g_held = false;
}

void install_stop_handlers() {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
  // Counting disturbs nothing: calls it interrupts go on.
  struct sigaction cont {};
  cont.sa_handler = on_continue;
  sigemptyset(&cont.sa_mask);
  cont.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &cont, nullptr);
  // The handlers take the signals from here on, also one held so far (or
  // blocked by whoever started the process, as a served run would not be).
  const sigset_t set = stop_set();
  g_held = false;
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int stop_signal() { return g_signal; }

int stop_fd() { return g_pipe[0]; }

unsigned continued() { return g_continued.load(std::memory_order_relaxed); }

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
