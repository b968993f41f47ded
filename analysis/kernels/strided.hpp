// Plain views of float64 data laid out as NumPy lays arrays out: a base
// pointer and byte strides, any sign, no alignment promised. The numeric
// kernels read only these, so they run without the interpreter (and without
// its lock) and can be tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane {

// The double at `p`; memcpy keeps unaligned exporters legal.
inline double load(const char* p) noexcept {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct StridedVector {
  const char* data;
  std::ptrdiff_t size;
  std::ptrdiff_t stride;  // bytes

  double at(std::ptrdiff_t i) const noexcept { return load(data + i * stride); }
  // Whether the elements are packed, aligned doubles.
  bool packed() const noexcept {
    return stride == static_cast<std::ptrdiff_t>(sizeof(double)) &&
           reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0;
  }
};

struct StridedMatrix {
  const char* data;
  std::ptrdiff_t rows, cols;
  std::ptrdiff_t row_stride, col_stride;  // bytes

  double at(std::ptrdiff_t r, std::ptrdiff_t c) const noexcept {
    return load(data + r * row_stride + c * col_stride);
  }
};

}  // namespace korvane
