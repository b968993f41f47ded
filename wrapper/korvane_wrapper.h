// C++ interface of libkorvane: start an embedded Python interpreter, run the
// signal detection on a block of samples, and get the Result record as JSON.
//
//   korvane_wrapper::initialize();
//   nlohmann::json result;
//   korvane_wrapper::detect_signal_wrapper(result, samples, 16000);
//   korvane_wrapper::finalize();
//
// Run the host with the deployment bundle as its working directory: the
// interpreter finds its standard library and modules relative to it.
//
// Threads: initialize() leaves the interpreter lock with the calling thread,
// which may go on calling detect_signal_wrapper (or use the Python API
// itself). To call it from other threads, for instance a pool that serves
// many channels, that thread hands the interpreter over first and takes it
// back before it uses Python itself again:
//
//   korvane_wrapper::initialize();
//   {
//     korvane_wrapper::interpreter_handover handover;  // gives the lock up
//     std::vector<std::thread> pool;
//     for (int c = 0; c < 8; ++c)
//       pool.emplace_back([&, c] {
//         nlohmann::json result;
//         korvane_wrapper::detect_signal_wrapper(result, block_of(c), 16000);
//       });
//     for (std::thread& t : pool) t.join();
//   }                                                  // takes it back
//   korvane_wrapper::finalize();
//
// After the handover any thread may call detect_signal_wrapper, also
// several at once: each call returns what it would return alone, and the
// console lines of one call (its debug trace, its error lines) come out
// together, never mixed with another call's. Before the handover a call
// from another thread throws std::logic_error at once. initialize() and
// finalize() must not overlap with calls; finalize() takes the interpreter
// back itself.
//
// A host that analyses block after block should raise glibc's mmap and trim
// thresholds (mallopt(M_MMAP_THRESHOLD, 64 << 20) and M_TRIM_THRESHOLD
// 128 << 20): with the defaults, NumPy's large temporaries go back to the
// system after every call and are page-faulted in again, which about
// doubles the cost of a detection. The library leaves the host's allocator
// settings alone.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define KORVANE_WRAPPER_API __attribute__((visibility("default")))

namespace korvane_wrapper {

// The analysis defaults, spelled out here so that this header needs no other
// header of the library; the library checks them against its own table.
namespace default_args {
inline constexpr double silence_threshold = 0.003;
inline constexpr double db_threshold = -70.0;
inline constexpr double cv_threshold = -70.0;
inline constexpr const char* window_name = "tukey";
inline constexpr const char* window_parameter = "0.25";
inline constexpr int nperseg = 256;
inline constexpr int noverlap = 32;
inline constexpr int nfft = 256;
inline constexpr bool debug = false;
}  // namespace default_args

// Starts the interpreter and imports numpy, scipy and libkorvane. Does
// nothing when already done. Throws std::runtime_error when an interpreter
// is already running, pybind11::error_already_set when an import fails.
KORVANE_WRAPPER_API void initialize();

// Shuts the interpreter down. Does nothing when not initialized. After a
// handover it takes the interpreter back first (on the initialising thread,
// as take_back_interpreter()).
KORVANE_WRAPPER_API void finalize();

// Called on the thread that called initialize(): gives up the interpreter
// lock that this thread keeps, so that detect_signal_wrapper may be called
// from any thread. Throws std::runtime_error before initialize(), and
// std::logic_error on another thread or when already handed over.
KORVANE_WRAPPER_API void hand_over_interpreter();

// Takes the interpreter lock back on the thread that called initialize(),
// after the calls under way have returned; later calls from other threads
// throw std::logic_error again. Does nothing when not handed over; throws
// std::logic_error on another thread.
KORVANE_WRAPPER_API void take_back_interpreter();

// hand_over_interpreter() for the lifetime of a scope: construct and destroy
// it on the thread that called initialize().
class interpreter_handover {
 public:
  interpreter_handover() { hand_over_interpreter(); }
  ~interpreter_handover() { take_back_interpreter(); }
  interpreter_handover(const interpreter_handover&) = delete;
  interpreter_handover& operator=(const interpreter_handover&) = delete;
};

// Analyses `audio_signal` and stores the Result record in `result` (keys in
// ascending order). `window` holds the window's name and its parameter as a
// decimal number. On failure `result` is left as it was and the exception
// (std::runtime_error, std::invalid_argument, std::out_of_range or one of
// pybind11's) is rethrown after one line per layer on standard output.
// NumPy's floating-point errors are ignored during the call (zero power
// gives -inf dB without a RuntimeWarning); the caller's NumPy error state
// and warning filters hold again afterwards.
// Throws std::logic_error, printing nothing, when called on a thread other
// than the initialising one before hand_over_interpreter().
KORVANE_WRAPPER_API nlohmann::json& detect_signal_wrapper(
    nlohmann::json& result, const std::vector<double>& audio_signal, double audio_samplerate,
    double silence_threshold = default_args::silence_threshold,
    double db_threshold = default_args::db_threshold,
    double cv_threshold = default_args::cv_threshold,
    const std::vector<std::string>& window = {default_args::window_name,
                                              default_args::window_parameter},
    int nperseg = default_args::nperseg, int noverlap = default_args::noverlap,
    int nfft = default_args::nfft, bool debug = default_args::debug);

}  // namespace korvane_wrapper
