// What the kernel says about the process at the other end of a connection,
// compared with this process: whether a run made here, on its behalf, could
// read, write and use exactly what it could itself.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvane_detect {

// Empty when `pid` has the ids, supplementary groups, capabilities,
// no_new_privs, seccomp mode, security label, namespaces, cgroup and root
// directory of this process; otherwise the first difference, as a phrase
// ("it is in another mount namespace"). Refuses (with the reason) what
// cannot be read.
std::string unlike_this_process(pid_t pid);

// What a process forked here takes on from `pid` to run as it would: its
// resource limits, nice value and environment (as it started).
struct Circumstances {
  std::vector<rlimit> limits;  // indexed by resource
  int nice = 0;
  std::vector<std::string> environment;
};

// Reads them from the kernel; false with `why` when it cannot.
bool circumstances_of(pid_t pid, Circumstances& out, std::string& why);

// Takes them on in this process; false with `why` when one cannot be taken
// on exactly (a hard limit above this process's, a lower nice value).
bool take_on(const Circumstances& c, std::string& why);

}  // namespace korvane_detect
