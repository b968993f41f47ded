// Where the tool runs from: the bundle that holds it in bin/.
#pragma once

#include <string>

namespace korvane_detect {

// `path` made absolute against the current working directory ("-" stays).
// Throws std::runtime_error when the working directory is unknown.
std::string absolute_path(const std::string& path);

// The bundle directory: the parent of the directory of this executable.
// Throws std::runtime_error when it cannot be found or does not look like a
// bundle.
std::string find_bundle();

}  // namespace korvane_detect
