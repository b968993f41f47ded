// Standard descriptors that the run was started with closed. Each is given
// /dev/null at once, so that no descriptor the tool opens later (a pipe, a
// socket) lands there and is taken for standard input or output; what it
// stood for stays closed for the run: reading "-" or writing to standard
// output fails as it would on the closed descriptor.
#pragma once

namespace korvane_detect {

// First thing in main().
void guard_standard_streams();

// Whether descriptor 0, 1 or 2 was closed when guard_standard_streams() ran.
bool standard_stream_closed(int fd);

// In a served request, whose standard streams are the caller's (open).
void standard_streams_given();

}  // namespace korvane_detect
