// The C++ interface used from several threads: handing the interpreter over,
// concurrent calls and their console lines, the refusal of other threads
// before the handover, taking the interpreter back and finalizing.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "host_support.hpp"
#include "korvane_wrapper.h"

namespace py = pybind11;
using nlohmann::json;
using namespace korvane_host;

namespace {

constexpr int kRate = 16000;

// Ends the test process with a message unless the scope is left within the
// limit: a call that blocked for ever would otherwise hang the test, as its
// thread could not be joined.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(120))
      : thread_([this, what, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!left_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "FATAL: %s did not finish within %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    left_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool done_ = false;
  std::thread thread_;
};

// What `f` printed and threw when run on another thread.
Outcome run_on_other_thread(const std::function<void()>& f) {
  std::exception_ptr error;
  Outcome outcome = run([&] {
    Watchdog watchdog("a call on another thread");
    std::thread thread([&] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    });
    thread.join();
  });
  outcome.error = error;
  return outcome;
}

// One kind of detection call in the mix, and what it gives when made alone.
struct CallKind {
  std::vector<double> samples;
  std::vector<std::string> window{"tukey", "0.25"};
  int noverlap = 32;
  bool debug = false;
  json result;        // of the call alone
  std::string error;  // type and text of what it threw alone, if anything
  std::string out;    // what it printed alone
};

struct Returned {
  json result;
  std::string error;
};

Returned perform(const CallKind& kind) {
  Returned r;
  try {
    korvane_wrapper::detect_signal_wrapper(r.result, kind.samples, kRate, 0.003, -70.0, -70.0,
                                           kind.window, 256, kind.noverlap, 256, kind.debug);
  } catch (const std::exception& e) {
    r.error = std::string(typeid(e).name()) + ": " + e.what();
  }
  return r;
}

// Fills in what each kind gives and prints when called alone.
void record_alone(std::vector<CallKind>& kinds) {
  for (CallKind& kind : kinds) {
    Returned alone;
    kind.out = run([&] { alone = perform(kind); }).out;
    kind.result = alone.result;
    kind.error = alone.error;
  }
}

// Debug traces, error lines from both layers (a trace line from Python,
// then lines from C stdio) and quiet calls, each on 1 s blocks.
std::vector<CallKind> call_mix() {
  std::vector<CallKind> kinds(7);
  kinds[0].samples = noise(kRate, 11);
  kinds[1].samples = noise(kRate, 12);
  kinds[1].debug = true;
  kinds[2].samples = std::vector<double>(kRate, 0.001);  // silent
  kinds[2].debug = true;
  kinds[3].samples = noise(kRate, 13);  // trace line 1, then scipy refuses
  kinds[3].noverlap = 300;
  kinds[3].debug = true;
  kinds[4].samples = noise(kRate, 14);  // the wrapper's line only
  kinds[4].window = {"tukey", "abc"};
  kinds[5].samples = noise(kRate, 15);  // both layers' lines
  kinds[5].noverlap = 300;
  kinds[6].samples = noise(kRate, 16);
  kinds[6].debug = true;
  record_alone(kinds);
  return kinds;
}

// Blocks of 40 s, whose windowing runs long enough without the interpreter
// lock that the call lends its turn to the others meanwhile: a quiet call,
// a debug call (which keeps the console while it lends the turn), and 1 s
// calls that print and fail, to run between them.
std::vector<CallKind> lending_call_mix() {
  std::vector<CallKind> kinds(4);
  kinds[0].samples = noise(40 * kRate, 21);
  kinds[1].samples = noise(40 * kRate, 22);
  kinds[1].debug = true;
  kinds[2].samples = noise(kRate, 23);  // both layers' lines
  kinds[2].noverlap = 300;
  kinds[3].samples = noise(kRate, 24);
  kinds[3].debug = true;
  record_alone(kinds);
  return kinds;
}

// C stdio and Python's sys.stdout both write straight to the file
// descriptor, a print in two writes (text, then newline) that let other
// threads run between them: the captured text is in the order of the
// writes, with no buffer to tidy it up.
void write_console_unbuffered() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  exec_python(
      "import io, sys\n"
      "sys.stdout = io.TextIOWrapper(io.FileIO(1, 'w', closefd=False), encoding='utf-8',\n"
      "                              write_through=True)\n");
}

// How many calls of each kind `out` is made of, one whole call's output
// after another; fails at the first text that begins no call's output.
std::vector<int> calls_printed(const std::string& out, const std::vector<CallKind>& kinds) {
  std::vector<int> found(kinds.size());
  size_t pos = 0;
  while (pos < out.size()) {
    int match = -1;
    for (size_t k = 0; k < kinds.size(); ++k) {
      const std::string& o = kinds[k].out;
      if (!o.empty() && out.compare(pos, o.size(), o) == 0 &&
          (match < 0 || o.size() > kinds[match].out.size())) {
        match = static_cast<int>(k);
      }
    }
    if (match < 0) {
      ADD_FAILURE() << "the output is not made of whole calls' lines at byte " << pos << ":\n"
                    << out.substr(pos < 300 ? 0 : pos - 300, 900);
      break;
    }
    ++found[match];
    pos += kinds[match].out.size();
  }
  return found;
}

// `threads` threads each make `calls` calls, kind after kind; every call
// must give its single-thread result, and the console must hold each
// printing call's lines whole and together.
void run_mix_concurrently(const std::vector<CallKind>& kinds, int threads, int calls) {
  std::vector<std::vector<Returned>> returned(threads);
  std::vector<int> expected(kinds.size());
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < calls; ++i) {
      const size_t k = (t + i) % kinds.size();
      if (!kinds[k].out.empty()) ++expected[k];
    }
  }
  const Outcome outcome = run([&] {
    Watchdog watchdog("the pool of detection threads");
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < calls; ++i) returned[t].push_back(perform(kinds[(t + i) % kinds.size()]));
      });
    }
    for (std::thread& thread : pool) thread.join();
  });
  ASSERT_FALSE(outcome.error);
  int mismatches = 0;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < calls; ++i) {
      const CallKind& kind = kinds[(t + i) % kinds.size()];
      const Returned& r = returned[t][i];
      if (r.result != kind.result || r.error != kind.error) {
        if (++mismatches <= 3) {
          ADD_FAILURE() << "thread " << t << " call " << i << ": got " << r.result.dump() << " / "
                        << r.error << "; alone " << kind.result.dump() << " / " << kind.error;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(calls_printed(outcome.out, kinds), expected);
}

std::string error_of_detection_on_other_thread(bool debug, json& result) {
  const Outcome outcome = run_on_other_thread([&] {
    korvane_wrapper::detect_signal_wrapper(result, noise(kRate), kRate, 0.003, -70.0, -70.0,
                                           {"tukey", "0.25"}, 256, 32, 256, debug);
  });
  EXPECT_EQ(outcome.out, "");
  return what_of<std::logic_error>(outcome);
}

}  // namespace

TEST(Threads, ConcurrentCallsGiveSingleThreadResultsAndKeepTheirLinesTogether) {
  korvane_wrapper::initialize();
  write_console_unbuffered();
  const std::vector<CallKind> kinds = call_mix();
  // The mix prints through both paths, or the check below would prove little.
  ASSERT_NE(kinds[1].out.find("median fluctuation strength: "), std::string::npos) << kinds[1].out;
  ASSERT_EQ(kinds[3].out.rfind("max signal value: ", 0), 0u) << kinds[3].out;
  ASSERT_NE(kinds[3].out.find("\nkorvane 检测错误: "), std::string::npos) << kinds[3].out;
  ASSERT_EQ(kinds[4].out, "korvane 信号检测错误: stod\n");
  ASSERT_EQ(kinds[0].out, "");
  {
    korvane_wrapper::interpreter_handover handover;
    run_mix_concurrently(kinds, 8, 100);
  }
  korvane_wrapper::finalize();
}

TEST(Threads, CallsThatLendTheirTurnGiveSingleThreadResultsAndKeepTheirLinesTogether) {
  korvane_wrapper::initialize();
  write_console_unbuffered();
  const std::vector<CallKind> kinds = lending_call_mix();
  ASSERT_NE(kinds[1].out.find("median fluctuation strength: "), std::string::npos) << kinds[1].out;
  ASSERT_NE(kinds[2].out.find("korvane 信号检测错误: "), std::string::npos) << kinds[2].out;
  {
    korvane_wrapper::interpreter_handover handover;
    run_mix_concurrently(kinds, 4, 12);
  }
  korvane_wrapper::finalize();
}

TEST(Threads, CallFromAnotherThreadBeforeHandoverFailsAtOnce) {
  korvane_wrapper::initialize();
  for (const bool debug : {false, true}) {
    json result = {{"keep", 1}};
    const std::string what = error_of_detection_on_other_thread(debug, result);
    EXPECT_NE(what.find("korvane_wrapper::hand_over_interpreter()"), std::string::npos) << what;
    EXPECT_EQ(result, (json{{"keep", 1}}));
  }
  // The initialising thread goes on as before.
  json result;
  korvane_wrapper::detect_signal_wrapper(result, noise(kRate), kRate);
  EXPECT_TRUE(result.contains("noise"));
  korvane_wrapper::finalize();
}

// The interface started, with a block and its single-thread result.
class Started : public testing::Test {
 protected:
  void SetUp() override {
    korvane_wrapper::initialize();
    korvane_wrapper::detect_signal_wrapper(alone, samples, kRate);
  }

  // `samples` analysed on `n` threads at once, each giving `alone`.
  void detect_on_threads(int n) {
    std::vector<json> results(n);
    {
      Watchdog watchdog("the detection threads");
      std::vector<std::thread> pool;
      for (json& r : results) {
        pool.emplace_back([&] { korvane_wrapper::detect_signal_wrapper(r, samples, kRate); });
      }
      for (std::thread& t : pool) t.join();
    }
    for (const json& r : results) EXPECT_EQ(r, alone);
  }

  const std::vector<double> samples = noise(kRate, 5);
  json alone;
};

TEST_F(Started, FinalizeAfterHandoverTakesTheInterpreterBack) {
  korvane_wrapper::hand_over_interpreter();
  detect_on_threads(4);
  {
    Watchdog watchdog("finalize");
    EXPECT_EQ(run([] { korvane_wrapper::finalize(); }).out, "korvane 已释放\n");
  }
  EXPECT_FALSE(run([] { korvane_wrapper::take_back_interpreter(); }).error);
  json result;
  const Outcome late =
      run_on_other_thread([&] { korvane_wrapper::detect_signal_wrapper(result, samples, kRate); });
  EXPECT_EQ(what_of<std::runtime_error>(late), "korvane 未初始化");
}

TEST_F(Started, TakenBackAndHandedOverAgain) {
  {
    korvane_wrapper::interpreter_handover handover;
    detect_on_threads(2);
  }
  // Taken back: the initialising thread holds the lock again, others are
  // refused again.
  EXPECT_TRUE(PyGILState_Check());
  exec_python("import sys\nassert sys.modules['libkorvane']\n");
  json result;
  EXPECT_EQ(&korvane_wrapper::detect_signal_wrapper(result, samples, kRate), &result);
  EXPECT_EQ(result, alone);
  json untouched;
  error_of_detection_on_other_thread(false, untouched);
  EXPECT_TRUE(untouched.is_null());
  {
    korvane_wrapper::interpreter_handover handover;
    detect_on_threads(2);
  }
  korvane_wrapper::finalize();
}

TEST_F(Started, TakeBackWaitsForCallsUnderWay) {
  korvane_wrapper::hand_over_interpreter();
  // Each thread calls until it is refused: the calls that got in before the
  // take-back finish with their result, the later ones fail at once.
  std::atomic<int> succeeded{0};
  std::atomic<int> wrong{0};
  std::vector<std::string> refusals(4);
  {
    Watchdog watchdog("a take-back while four threads call");
    std::vector<std::thread> pool;
    for (std::string& refusal : refusals) {
      pool.emplace_back([&] {
        for (;;) {
          json r;
          try {
            korvane_wrapper::detect_signal_wrapper(r, samples, kRate);
          } catch (const std::logic_error& e) {
            refusal = e.what();
            return;
          }
          if (r != alone) ++wrong;
          ++succeeded;
        }
      });
    }
    while (succeeded < 20) std::this_thread::yield();
    korvane_wrapper::take_back_interpreter();
    EXPECT_TRUE(PyGILState_Check());
    for (std::thread& t : pool) t.join();
  }
  EXPECT_EQ(wrong, 0);
  for (const std::string& refusal : refusals) {
    EXPECT_NE(refusal.find("korvane_wrapper::hand_over_interpreter()"), std::string::npos) << refusal;
  }
  exec_python("import libkorvane\n");
  korvane_wrapper::finalize();
}

struct Misuse {
  const char* name;
  std::function<void()> before;  // on the initialising thread
  std::function<Outcome()> act;
  enum { Nothing, LogicError, NotInitialized } expect;
  const char* names = "";  // what the logic_error's text names
};

class HandoverMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(HandoverMisuse, IsRefusedWithoutPrinting) {
  const Misuse& m = GetParam();
  if (m.before) m.before();
  const Outcome outcome = m.act();
  EXPECT_EQ(outcome.out, "");
  switch (m.expect) {
    case Misuse::Nothing:
      EXPECT_FALSE(outcome.error);
      break;
    case Misuse::LogicError:
    {
      const std::string what = what_of<std::logic_error>(outcome);
      EXPECT_NE(what.find(m.names), std::string::npos) << what;
    }
      break;
    case Misuse::NotInitialized:
      EXPECT_EQ(what_of<std::runtime_error>(outcome), "korvane 未初始化");
      break;
  }
  korvane_wrapper::finalize();
}

INSTANTIATE_TEST_SUITE_P(
    Handover, HandoverMisuse,
    testing::Values(
        Misuse{"HandOverBeforeInitialize", nullptr,
               [] { return run([] { korvane_wrapper::hand_over_interpreter(); }); },
               Misuse::NotInitialized},
        Misuse{"HandOverOnAnotherThread", [] { korvane_wrapper::initialize(); },
               [] { return run_on_other_thread([] { korvane_wrapper::hand_over_interpreter(); }); },
               Misuse::LogicError, "must be called on the thread that called"},
        Misuse{"HandOverTwice",
               [] {
                 korvane_wrapper::initialize();
                 korvane_wrapper::hand_over_interpreter();
               },
               [] { return run([] { korvane_wrapper::hand_over_interpreter(); }); },
               Misuse::LogicError, "already handed over"},
        Misuse{"TakeBackOnAnotherThread",
               [] {
                 korvane_wrapper::initialize();
                 korvane_wrapper::hand_over_interpreter();
               },
               [] { return run_on_other_thread([] { korvane_wrapper::take_back_interpreter(); }); },
               Misuse::LogicError, "take_back_interpreter() must be called on the thread"},
        Misuse{"TakeBackWithoutHandover", [] { korvane_wrapper::initialize(); },
               [] { return run([] { korvane_wrapper::take_back_interpreter(); }); },
               Misuse::Nothing},
        Misuse{"FinalizeOnAnotherThreadAfterHandover",
               [] {
                 korvane_wrapper::initialize();
                 korvane_wrapper::hand_over_interpreter();
               },
               [] { return run_on_other_thread([] { korvane_wrapper::finalize(); }); },
               Misuse::LogicError, "take_back_interpreter() must be called on the thread"}),
    [](const testing::TestParamInfo<Misuse>& info) { return info.param.name; });
