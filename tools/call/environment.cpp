#include "call/environment.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvane_detect {
namespace {

void default_env(const char* name, const char* value) { setenv(name, value, 0); }

// Every block allocates and frees arrays of its size in NumPy and SciPy.
// With glibc's defaults, large freed blocks go back to the system and are
// page-faulted in again by the next block; kept, they make long blocks
// markedly cheaper. The caller's own malloc tunables win.
void keep_freed_memory() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace

int cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

void prepare_environment(bool show_library) {
  keep_freed_memory();
  default_env("OPENBLAS_NUM_THREADS", "1");
  default_env("OMP_NUM_THREADS", "1");
  default_env("MKL_NUM_THREADS", "1");
  if (!show_library) default_env("PYTHONWARNINGS", "ignore");
}

}  // namespace korvane_detect
