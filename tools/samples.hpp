// Decoded samples as they go from the reader through the cutter to the
// analysis: a vector whose growth leaves the new doubles unset, because the
// decoder writes each of them at once. std::vector<double> would zero them
// first, a second pass over every block.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace korvane_detect {

template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() noexcept = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

  // Default construction is no construction; anything else as usual.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Samples = std::vector<double, UnfilledAllocator<double>>;

}  // namespace korvane_detect
