// The process environment that every analysing process inherits, set up
// before the interpreter starts.
#pragma once

namespace korvane_detect {

// Cores this process may run on.
int cores();

// One thread per numeric library (parallel work comes from --jobs), Python's
// warnings off unless `show_library`, and freed memory kept for reuse;
// whatever the caller set wins.
void prepare_environment(bool show_library);

}  // namespace korvane_detect
