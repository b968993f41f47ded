// The messages between the tool and its worker processes, and their one
// encoding: a frame is a 32-bit length, then a type byte and the fields, in
// host byte order (both ends are this program). Each message type lists its
// fields once; encoding and decoding both follow that list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio_reader.hpp"
#include "block_result.hpp"

namespace korvane_detect::wire {

enum class Type : uint8_t {
  ready = 'R',   // worker: its interpreter is ready for tasks
  assign = 'A',  // tool: run task `task`
  opened = 'O',  // worker: task's input opened, `info`
  block = 'B',   // worker: a block of the task analysed, `block`
  done = 'D',    // worker: the task finished, `error` and `truncation`
};

struct Message {
  Type type = Type::ready;
  uint32_t task = 0;
  AudioInfo info;
  BlockResult block;
  std::string error;
  std::string truncation;
};

constexpr size_t kHeaderSize = 4;  // the length before each frame's body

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
  // frame does not decode.
  Status next(Message& out);
  // Bytes received and not yet taken as messages.
  size_t pending() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool corrupt_ = false;
};

// Blocking transfer of one message over a socket. send() never raises
// SIGPIPE. Both return false when the connection is gone (or, receive(),
// the frame is corrupt).
bool send(int fd, const Message& message);
bool receive(int fd, Message& message);

}  // namespace korvane_detect::wire
