// What a reader of the input layer tells about its input and hands out,
// one set for every reader (the tool's libsndfile reader uses it too), so
// that the readers can stand side by side behind one choice of reader.
#pragma once

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane_input {

// An input that cannot be opened, read or decoded; what() is the reason as a
// person reads it ("HTTP 404 Not Found", "no data for 10 s"), without the
// input's name.
struct AudioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AudioInfo {
  int samplerate = 0;
  int channels = 0;
  // -1 when not known ahead: a live stream, a container without a length,
  // a lossy codec (whose priming and padding the container counts).
  long long frames = -1;
  bool seekable = false;
  // Decoding from a seek point gives the very samples that decoding from the
  // start gives there (PCM and lossless codecs; not lossy ones, whose
  // decoders need a run-in).
  bool exact_seek = false;
  std::string format;  // container, then codec: "Matroska / WebM, AAC (Advanced Audio Coding)"
};

// A `channel` for read(): every channel kept apart (interleaved as decoded),
// where -1 mixes them and N >= 0 picks channel N.
constexpr int kEachChannel = -2;

// A vector whose growth leaves the new doubles unset, because the reader
// writes each of them at once.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() noexcept = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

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

}  // namespace korvane_input

// The tool's code names them in its own namespace.
namespace korvane_detect {
using korvane_input::AudioError;
using korvane_input::AudioInfo;
using korvane_input::kEachChannel;
}  // namespace korvane_detect
