// Keeping the library's console lines out of the tool's output.
#pragma once

namespace korvane_detect {

// The library writes its start, stop and error lines (and, with debug, its
// trace) to standard output. Points descriptor 1 at standard error when
// `show` is set, at /dev/null otherwise, and returns a new descriptor for
// what standard output was, for the tool's own output. Returns -1 (errno
// set) on failure.
int divert_library_output(bool show);

}  // namespace korvane_detect
