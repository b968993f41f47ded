// The messages between the tool and its worker processes, and their one
// encoding: a frame is a 32-bit length, then a type byte and the fields, in
// host byte order (both ends are this program). Each message type lists its
// fields once; encoding and decoding both follow that list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rules/audio_types.hpp"
#include "rules/block_result.hpp"

namespace korvane_detect::wire {

enum class Type : uint8_t {
  ready = 'R',   // worker: its interpreter is ready for tasks
  assign = 'A',  // tool: run task `task`
  opened = 'O',  // worker: task's input opened, `info`
  block = 'B',   // worker: a block of the task analysed, `block`
  done = 'D',    // worker: the task finished, `error` and `truncation`
  // Between the tool and its warm server (tools/server.*, tools/client.*):
  request = 'Q',    // client: run the command line `args`, with descriptors attached
  started = 'S',    // server: the request runs (until then the client may run it itself)
  interrupt = 'I',  // client: it was sent signal `signal`; pass it on to the request
  exited = 'E',     // server: the request ended with wait status `status`
  query = 'P',      // client: who is serving? (answered with `status` = 0 and `pid`)
  stop = 'K',       // client: end the server (answered as a query)
  declined = 'N',   // server: the request is not served, for the reason `error`
};

struct Message {
  Type type = Type::ready;
  uint32_t task = 0;
  AudioInfo info;
  BlockResult block;
  std::string error;
  std::string truncation;
  // request
  std::vector<std::string> args;  // the command line, without the program name
  uint32_t umask = 022;
  std::string cpus;  // the client's CPU affinity mask, as cpu_set_t bytes
  // The client's own numbers of the descriptors attached after the first
  // four (standard streams and working directory): those its command line
  // names (/dev/fd/N).
  std::vector<int32_t> fd_numbers;
  // interrupt, exited, query
  int32_t signal = 0;
  int32_t status = 0;
  int32_t pid = 0;
};

constexpr size_t kHeaderSize = 4;  // the length before each frame's body

// The longest body any reader takes: far beyond the longest real message
// (a command line, which the kernel keeps to a few MiB), so that a length
// beyond it is damage or an attack, never data; it ends the connection
// before anything of that size is allocated.
constexpr uint32_t kMaxBodySize = 32u << 20;

// The whole frame, length included.
std::string encode(const Message& message);

// One frame's body (without its length) into `message`; false when it is
// not exactly one message of a known type.
bool decode(const char* body, size_t size, Message& message);

// Splits a byte stream into frames as it arrives.
class FrameBuffer {
 public:
  void append(const char* data, size_t size) { data_.append(data, size); }
  enum Status { message, incomplete, corrupt };
  // The next whole message, if one has arrived; `corrupt` for good once a
  // frame does not decode or announces more than kMaxBodySize bytes.
  Status next(Message& out);
  // Bytes received and not yet taken as messages.
  size_t pending() const { return data_.size() - pos_; }
  // After `corrupt`: what was wrong, in a phrase.
  const std::string& problem() const { return problem_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool corrupt_ = false;
  std::string problem_;
};

// What read_available() found.
enum class Arrival { data, nothing, closed, refused };

// Reads what a non-blocking socket has now into `in`, adding the
// descriptors that came with it to `fds` (close-on-exec, the caller's to
// close). `refused`: more than `max_fds` descriptors arrived in all
// (those beyond are closed).
Arrival read_available(int fd, FrameBuffer& in, std::vector<int>& fds, size_t max_fds);

// Blocking transfer of one message over a socket. send() never raises
// SIGPIPE. Both return false when the connection is gone (or, receive(),
// the frame is corrupt).
bool send(int fd, const Message& message);
bool receive(int fd, Message& message);

// A frame longer than kMaxBodySize is neither sent nor received.
//
// As send() and receive(), with descriptors passed along (SCM_RIGHTS).
// The received ones are close-on-exec and the caller's to close; a message
// that brings more than `max_fds` is refused (and those closed).
bool send_with_fds(int fd, const Message& message, const std::vector<int>& fds);
bool receive_with_fds(int fd, Message& message, std::vector<int>& fds, size_t max_fds);

}  // namespace korvane_detect::wire
