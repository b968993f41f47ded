// Detections per second on 1 s blocks (or as many seconds as the third
// argument says) with 1, 2, 4 and 8 threads calling
// korvane_wrapper::detect_signal_wrapper after the interpreter is handed
// over, against the same calls on the initialising thread before the
// handover, all in this one process. Also the CPU time of the calling
// threads summed and divided by the wall time: how many threads computed at
// once (1.0 while calls take turns at the interpreter). bench/gil_share.py
// measures, on the same program, the share of a call that holds the
// interpreter lock.
// Run from the bundle:
//   cd build/bundle && ../bench/bench_threads [seconds-per-round] [rounds] [block-seconds]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "korvane_wrapper.h"

using clock_type = std::chrono::steady_clock;

namespace {

constexpr int kRate = 16000;

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Round {
  long calls = 0;
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, summed over the calling threads
  double rate() const { return calls / wall; }
};

// `threads` threads (0: the calling thread itself) detect block after block
// for about `seconds`.
Round run_round(const std::vector<std::vector<double>>& blocks, int threads, double seconds) {
  std::atomic<bool> go{false};
  std::vector<long> calls(std::max(threads, 1));
  std::vector<double> cpu(calls.size());
  clock_type::time_point start;
  const auto work = [&](int t) {
    while (!go) std::this_thread::yield();
    const double cpu0 = thread_cpu_seconds();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    nlohmann::json result;
    size_t b = t;
    do {
      korvane_wrapper::detect_signal_wrapper(result, blocks[b++ % blocks.size()], kRate);
      ++calls[t];
    } while (clock_type::now() < deadline);
    cpu[t] = thread_cpu_seconds() - cpu0;
  };
  Round round;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
  start = clock_type::now();
  go = true;
  if (threads == 0) work(0);
  for (std::thread& thread : pool) thread.join();
  round.wall = std::chrono::duration<double>(clock_type::now() - start).count();
  for (size_t t = 0; t < calls.size(); ++t) {
    round.calls += calls[t];
    round.cpu += cpu[t];
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const double block_seconds = argc > 3 ? std::atof(argv[3]) : 1.0;
  const std::vector<int> counts = {1, 2, 4, 8};

  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<std::vector<double>> blocks(
      16, std::vector<double>(static_cast<size_t>(block_seconds * kRate)));
  for (auto& block : blocks) {
    for (double& s : block) s = noise(gen);
  }

  korvane_wrapper::initialize();
  run_round(blocks, 0, 0.2);  // warm-up
  // Best of the rounds for each way of calling; the ways alternate within a
  // round so that drift in machine load hits all alike.
  Round before;
  std::vector<Round> after(counts.size());
  const auto keep_best = [](Round& best, const Round& r) {
    if (best.calls == 0 || r.rate() > best.rate()) best = r;
  };
  for (int r = 0; r < rounds; ++r) {
    keep_best(before, run_round(blocks, 0, seconds));
    korvane_wrapper::interpreter_handover handover;
    for (size_t i = 0; i < counts.size(); ++i) {
      keep_best(after[i], run_round(blocks, counts[i], seconds));
    }
  }
  korvane_wrapper::finalize();

  std::printf(
      "detect_signal_wrapper on %g s blocks of 16 kHz noise, %u CPUs, best of %d rounds of %.1f s\n",
      block_seconds, std::thread::hardware_concurrency(), rounds, seconds);
  std::printf("%-34s %10s %9s %10s %13s\n", "calling", "calls/s", "speed-up", "us/call",
              "threads busy");
  const auto row = [&](const char* name, const Round& r) {
    std::printf("%-34s %10.0f %8.2fx %10.1f %13.2f\n", name, r.rate(), r.rate() / after[0].rate(),
                1e6 / r.rate(), r.cpu / r.wall);
  };
  row("initialising thread, no handover", before);
  for (size_t i = 0; i < counts.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%d thread%s after handover", counts[i], counts[i] > 1 ? "s" : "");
    row(name, after[i]);
  }
  std::printf("threads busy: CPU time of the calling threads / wall time\n");
  const double speedup4 = after[2].rate() / after[0].rate();
  std::printf("  target: 4 threads >= 1.5x one thread: %.2fx  %s\n", speedup4,
              speedup4 >= 1.5 ? "met" : "MISSED");
  return 0;
}
