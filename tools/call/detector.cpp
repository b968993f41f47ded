#include "call/detector.hpp"

#include <Python.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

#include "korvane_wrapper.h"

namespace korvane_detect {
namespace {

double number_at(const nlohmann::json& record, const char* section, const char* key) {
  const auto s = record.find(section);
  if (s == record.end() || !s->is_object()) return std::numeric_limits<double>::quiet_NaN();
  const auto v = s->find(key);
  if (v == s->end() || !v->is_number()) return std::numeric_limits<double>::quiet_NaN();
  return v->get<double>();
}

bool flag_at(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

// Owns a new reference.
struct Owned {
  PyObject* object;
  ~Owned() { Py_XDECREF(object); }
};

// What importing NumPy and SciPy made lives as long as the interpreter.
// Frozen, the collector no longer walks it: the shut-down's collections
// did (0.12 s of a run on a 1 s file, and a stall of the --jobs parent,
// which shuts down while its workers run), and in a forked worker walking
// it wrote to pages shared with the parent. A cycle of garbage the imports
// left behind stays until the process ends.
void freeze_collected_objects() {
  const Owned gc{PyImport_ImportModule("gc")};
  const Owned done{gc.object ? PyObject_CallMethod(gc.object, "freeze", nullptr) : nullptr};
  if (!done.object) PyErr_Clear();
}

std::string first_line(const char* text) {
  std::string s(text);
  const auto nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s.empty() ? "unknown error" : s;
}

// Set in a request forked from the warm server.
bool interpreter_inherited = false;

}  // namespace

void Detector::keep_inherited_interpreter() { interpreter_inherited = true; }

void Detector::start() {
  // The interpreter takes over SIGINT (to raise KeyboardInterrupt inside
  // Python code, which would turn Ctrl-C into a failed block) and ignores
  // SIGPIPE (so `| head` would not end the tool). Back to what they were,
  // with the stop signals held meanwhile so that none is lost to it.
  struct sigaction old_int {};
  sigaction(SIGINT, nullptr, &old_int);
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &before);
  try {
    korvane_wrapper::initialize();
  } catch (...) {
    sigaction(SIGINT, &old_int, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  started_ = true;
  freeze_collected_objects();
  sigaction(SIGINT, &old_int, nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  make_direct_call();
}

void Detector::start_beside(const Detector& owner) {
  if (!owner.started_) throw std::logic_error("the detector's interpreter is not started");
  started_ = true;
  beside_ = true;
  make_direct_call();
}

void Detector::make_direct_call() {
  try {
    direct_ = std::make_unique<DirectCall>(params_);
  } catch (const std::exception&) {
    direct_.reset();  // every block through the interface
    PyErr_Clear();
  }
}

Detector::~Detector() { stop(); }

void Detector::stop() {
  if (!started_) return;
  started_ = false;
  direct_.reset();
  if (beside_) return;
  if (interpreter_inherited) {
    std::fflush(stdout);
    return;
  }
  try {
    korvane_wrapper::finalize();
  } catch (const std::exception&) {
    // Nothing left to report to; the process is about to end.
  }
  std::fflush(stdout);
}

namespace {

// Calls sys.<stream>.<method>(**kwargs) for stdout and stderr; errors are
// dropped, there is nowhere to report them.
void for_python_streams(const char* method, PyObject* kwargs) {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream) continue;
    const Owned bound{PyObject_GetAttrString(stream, method)};
    const Owned args{PyTuple_New(0)};
    const Owned result{bound.object && args.object ? PyObject_Call(bound.object, args.object, kwargs)
                                                   : nullptr};
    if (!result.object) PyErr_Clear();
  }
}

}  // namespace

void Detector::exit_copy(int status) {
  for_python_streams("flush", nullptr);
  std::fflush(nullptr);
  _exit(status);
}

pid_t Detector::fork_process() {
  // Nothing buffered may be written twice, by the child and by the parent.
  for_python_streams("flush", nullptr);
  std::fflush(nullptr);
  // The thread that started the interpreter holds its lock, which these
  // calls need; they take the import lock around the fork and renew the
  // interpreter's thread state in the child.
  PyOS_BeforeFork();
  const pid_t pid = fork();
  if (pid == 0) {
    PyOS_AfterFork_Child();
    // Workers share standard error; whole lines keep their --debug traces
    // from interleaving.
    const Owned kwargs{
        Py_BuildValue("{s:O,s:O}", "line_buffering", Py_True, "write_through", Py_False)};
    if (kwargs.object) for_python_streams("reconfigure", kwargs.object);
    PyErr_Clear();
  } else {
    const int saved = errno;
    PyOS_AfterFork_Parent();
    errno = saved;
  }
  return pid;
}

BlockResult Detector::analyse(Block& block, int samplerate) const {
  BlockResult r;
  r.index = block.index;
  r.start = block.start;
  r.end = block.end;
  r.partial = block.partial;
  r.channel = block.channel;
  if (direct_ && direct_->analyse(block.samples, samplerate, r)) return r;
  try {
    nlohmann::json record;
    const std::vector<double> samples(block.samples.begin(), block.samples.end());
    korvane_wrapper::detect_signal_wrapper(
        record, samples, static_cast<double>(samplerate), params_.silence_threshold,
        params_.db_threshold, params_.cv_threshold, params_.window, params_.nperseg,
        params_.noverlap, params_.nfft, params_.debug);
    if (!record.is_object()) {
      r.error = "the analysis returned no Result record";
      return r;
    }
    // Non-finite numbers come out as null: JSON has no NaN or infinity.
    r.json = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.peak = number_at(record, "silence_state", "max_signal");
    const auto state = record.find("silence_state");
    r.silent = state != record.end() && state->is_object() && flag_at(state->value("silence", false));
    r.above = number_at(record, "above_db_threshold_stats", "above_db_val_percentage");
    r.cv = number_at(record, "spatial_coefficient_of_variation", "cv");
    const auto noise = record.find("noise");
    r.noise = noise != record.end() && flag_at(*noise);
  } catch (const std::exception& e) {
    r.error = first_line(e.what());
    r.json.clear();
  }
  return r;
}

}  // namespace korvane_detect
