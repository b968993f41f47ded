// Adds a frame named like a Python function to the traceback of the pending
// exception, so that errors leaving native code show where they came from.
#pragma once

namespace korvane {

// Requires a pending exception; leaves it pending with the entry added.
void add_traceback(const char* funcname, const char* filename, int line) noexcept;

}  // namespace korvane
