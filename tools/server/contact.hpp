// Where this user's warm server is and how to reach it, for everyone who
// does: the client offering a run, the server itself, its controls.
#pragma once

#include <cstddef>
#include <string>

#include "process/private_dir.hpp"
#include "rules/failure.hpp"
#include "process/wire.hpp"

namespace korvane_detect {

// The most descriptors a command line may name (/dev/fd/N) and be served.
inline constexpr size_t kMaxNamedDescriptors = 64;

// The server's own files and what it notices changing.
struct Stamps {
  std::string library;
  std::string program;
  bool operator==(const Stamps& o) const { return library == o.library && program == o.program; }
};

// This program's file (/proc/self/exe). Throws std::runtime_error.
std::string program_path();
Stamps stamps_of(const std::string& bundle, const std::string& program);

// The name (without suffix) of the socket of the server that this program,
// in `bundle`, would start in this environment: a hash of the bundle's real
// path, the version, the identity of the program and of libkorvane.so, and
// the variables the interpreter and the numeric libraries read at start, so
// that a server never serves a client it does not match. Throws
// std::runtime_error when the bundle cannot be resolved.
std::string server_name(const std::string& bundle);

// This user's private directory (private_dir_path()), opened; the Failure
// names what is wrong with it.
Result<PrivateDir> open_private_dir();

// A connected socket to the server `name` in `dir`, whose owner is checked
// to be this user; -1 otherwise, with errno from connect() (ECONNREFUSED:
// a stale socket; ENOENT: none) or EPERM when the owner is someone else.
int connect_to_server(const PrivateDir& dir, const std::string& name);

// Sends `type` (query or stop) to the server and takes its answer; false
// when no server answers.
bool ask_server(const PrivateDir& dir, const std::string& name, wire::Type type,
                wire::Message& answer);

}  // namespace korvane_detect
