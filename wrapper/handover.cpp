// Handing the interpreter over from the initialising thread to any thread,
// and the hold each detection call takes on the interpreter and the console.
#include "handover.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "interface_state.hpp"
#include "korvane_wrapper.h"
#include "without_gil.hpp"

namespace py = pybind11;

namespace korvane_wrapper {

namespace {

constexpr const char* kNotHandedOver =
    "korvane: detect_signal_wrapper was called on a thread other than the one that called "
    "korvane_wrapper::initialize(), which keeps the interpreter lock; that thread must hand the "
    "interpreter over first with korvane_wrapper::hand_over_interpreter() (or a "
    "korvane_wrapper::interpreter_handover guard)";

struct Handover {
  // Guards the fields below. Held only briefly and never while waiting for
  // the interpreter lock.
  std::mutex mutex;
  std::condition_variable idle;  // calls_in_flight dropped to 0
  std::thread::id initialising_thread;
  bool handed_over = false;
  // Calls that entered without the interpreter lock and have not returned:
  // the take-back waits for them, as they need the lock to finish.
  int calls_in_flight = 0;
  // The initialising thread's lock, given up while handed over. Touched by
  // that thread only.
  std::optional<py::gil_scoped_release> released;
};

// Never destroyed: a handover still open at exit must not take the lock
// back during static destruction, after the host may have gone on.
Handover& handover() {
  static Handover* state = new Handover;
  return *state;
}

// The turn at the interpreter: calls take it before the interpreter lock and
// hold it while they need the interpreter, so that they follow one another
// instead of handing the interpreter lock back and forth each time NumPy
// lets go of it, which makes concurrent calls slower than one after another.
std::mutex turn;
// Keeps the console lines of one call together. Taken before the turn.
std::mutex console;

// The detection calls under way on this thread (a call can run another, as
// detect_signal_wrapper runs detect_signal) and what of ours they hold; the
// outermost one gives it back.
thread_local int call_depth = 0;
thread_local bool turn_held = false;
thread_local bool console_held = false;
// The turn given up while the analysis runs a native loop without the
// interpreter lock, so that another call runs its Python parts meanwhile.
thread_local bool turn_lent = false;

void lend_turn() {
  if (!turn_held) return;
  turn.unlock();
  turn_lent = true;
}

// Called without the interpreter lock, which is taken after it.
void take_lent_turn_back() {
  if (!turn_lent) return;
  turn.lock();
  turn_lent = false;
}

// The interpreter lock, given up for the scope when this thread holds it.
class GilReleasedIfHeld {
 public:
  GilReleasedIfHeld() {
    if (PyGILState_Check()) released_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> released_;
};

void take_turn() {
  if (turn_held) return;
  if (!turn.try_lock()) {
    GilReleasedIfHeld unlocked;
    turn.lock();
  }
  turn_held = true;
}

bool on_initialising_thread(const Handover& h) {
  return std::this_thread::get_id() == h.initialising_thread;
}

}  // namespace

void remember_initialising_thread() {
  korvane::install_lock_hooks({lend_turn, take_lent_turn_back});
  Handover& h = handover();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.initialising_thread = std::this_thread::get_id();
  h.handed_over = false;
}

void hand_over_interpreter() {
  if (!python_initialized) throw std::runtime_error("korvane 未初始化");
  Handover& h = handover();
  // Only the initialising thread changes handed_over or the lock it keeps,
  // and it is this thread once the first check has passed.
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!on_initialising_thread(h)) {
      throw std::logic_error(
          "korvane_wrapper::hand_over_interpreter() must be called on the thread that called "
          "korvane_wrapper::initialize()");
    }
  }
  if (h.handed_over) {
    throw std::logic_error("korvane_wrapper::hand_over_interpreter(): already handed over");
  }
  if (!PyGILState_Check()) {
    throw std::logic_error(
        "korvane_wrapper::hand_over_interpreter(): this thread does not hold the interpreter "
        "lock");
  }
  h.released.emplace();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.handed_over = true;
}

void take_back_interpreter() {
  Handover& h = handover();
  std::unique_lock<std::mutex> lock(h.mutex);
  if (!h.handed_over) return;
  if (!on_initialising_thread(h)) {
    throw std::logic_error(
        "korvane_wrapper::take_back_interpreter() must be called on the thread that called "
        "korvane_wrapper::initialize()");
  }
  // From here on other threads are refused; those under way finish first.
  h.handed_over = false;
  h.idle.wait(lock, [&] { return h.calls_in_flight == 0; });
  lock.unlock();
  h.released.reset();
}

CallGuard::CallGuard(bool debug) {
  if (call_depth == 0 && !PyGILState_Check()) {
    Handover& h = handover();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.handed_over && !on_initialising_thread(h)) throw std::logic_error(kNotHandedOver);
    ++h.calls_in_flight;
    counted_ = true;
  }
  ++call_depth;
  if (debug) hold_console();
  take_turn();
  gil_.emplace();
}

CallGuard::~CallGuard() {
  gil_.reset();
  if (--call_depth > 0) return;
  if (turn_held) {
    turn_held = false;
    turn.unlock();
  }
  if (console_held) {
    console_held = false;
    console.unlock();
  }
  if (counted_) {
    Handover& h = handover();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (--h.calls_in_flight == 0) h.idle.notify_all();
  }
}

void CallGuard::hold_console() {
  if (console_held) return;
  if (!console.try_lock()) {
    // The call that prints now may be waiting for the turn or the
    // interpreter lock: wait without them, then take them back in order.
    GilReleasedIfHeld unlocked;
    if (turn_held) turn.unlock();
    console.lock();
    if (turn_held) turn.lock();
  }
  console_held = true;
}

}  // namespace korvane_wrapper
