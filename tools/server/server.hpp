// The warm server: one per user, bundle and environment, holding a started
// interpreter and forking a process per request from it, as --jobs forks its
// workers. It never analyses anything itself, and it ends after an idle time
// or when the program or the library it was started from changes.
#pragma once

#include <string>

namespace korvane_detect {

// Becomes the server `name` (the process is detached already): serves until
// `idle` seconds pass without a request, reporting to the starter through
// the descriptor `ready` ("R" serving, "A" another holds the name, "E" and
// why when it failed). Never returns.
[[noreturn]] void run_server(const std::string& name, double idle, int ready);

}  // namespace korvane_detect
