// Where the bundle is, as seen from this library's own place in its lib/.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "korvane_bundle.h"

namespace fs = std::filesystem;

namespace korvane_bundle {

std::string directory() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&directory), &info) || !info.dli_fname) {
    throw std::runtime_error("korvane: cannot tell where the bundle's lib/libkorvane_bundle.so lies");
  }
  // The path the loader opened (a link in the bundle stays the bundle's),
  // made absolute against the working directory of the start.
  return fs::absolute(fs::path(info.dli_fname)).lexically_normal().parent_path().parent_path();
}

void check_working_directory() {
  const std::string bundle = directory();
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (!error && fs::equivalent(cwd, bundle, error)) return;
  throw std::runtime_error("korvane: the working directory " +
                           (cwd.empty() ? std::string("(unknown)") : cwd.string()) +
                           " is not the bundle " + bundle +
                           "; start the program there, since the interpreter and its modules "
                           "are found relative to the working directory");
}

}  // namespace korvane_bundle
