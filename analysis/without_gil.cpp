/*
 * Pairs the release in the constructor with the reacquisition in the destructor; saved_ and lent_
 * record how far the release went, so exactly that is undone.
 */
#include "without_gil.hpp"

#include <atomic>

namespace korvane {

namespace {

std::atomic<void (*)()> lend_hook{nullptr};
std::atomic<void (*)()> take_back_hook{nullptr};

}  // namespace

void install_lock_hooks(LockHooks hooks) noexcept {
  lend_hook.store(hooks.lend, std::memory_order_release);
  take_back_hook.store(hooks.take_back, std::memory_order_release);
}

WithoutGil::WithoutGil(std::ptrdiff_t cells) {
  if (cells < kReleaseCells) return;
  saved_ = PyEval_SaveThread();
  // For example, 100000 cells release only the interpreter lock, 600000 also run the hook.
  if (cells < kLendCells) return;
  if (auto lend = lend_hook.load(std::memory_order_acquire)) {
    lend();
    lent_ = true;
  }
}

WithoutGil::~WithoutGil() {
  if (!saved_) return;
  if (lent_) take_back_hook.load(std::memory_order_acquire)();
  PyEval_RestoreThread(saved_);
}

}  // namespace korvane
