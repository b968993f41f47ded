// For a host built with the bundle's CMake package (find_package(korvane)):
// tells whether the program runs with the bundle as its working directory,
// which the embedded interpreter needs (its home is "./", libkorvane.so
// finds libpython in "./lib").
//
//   try {
//     korvane_bundle::check_working_directory();
//   } catch (const std::exception& e) {
//     std::fprintf(stderr, "%s\n", e.what());
//     return 2;
//   }
//   korvane_wrapper::initialize();
//
// A program linked through the package that calls it starts from any
// directory: this library, which lies in the bundle's lib/, finds libpython
// as libkorvane.so does and, from elsewhere, in its own directory (the
// program's run path must reach the bundle and its lib/ by absolute paths,
// as CMake's build tree does). A program that does not call it leaves it out
// of its link and needs the bundle as working directory to start at all.
#pragma once

#include <string>

#define KORVANE_BUNDLE_API __attribute__((visibility("default")))

namespace korvane_bundle {

// The root of the bundle this program uses (the directory above the lib/
// that holds this library), as an absolute path.
KORVANE_BUNDLE_API std::string directory();

// Returns when the working directory is that bundle; otherwise throws
// std::runtime_error with a message that names both.
KORVANE_BUNDLE_API void check_working_directory();

}  // namespace korvane_bundle
