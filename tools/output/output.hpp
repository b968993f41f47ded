// The tool's own output (records, events, tables): whole lines, written
// with write(2) so that a signal never cuts or loses one. The stop
// handlers leave blocking calls with EINTR on purpose; a write that meets
// one is simply done again, and the stop is taken after the line. A write
// that fails (a full disk) leaves a file ending with its last whole line,
// and the failure is told once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace korvane_detect {

class Output {
 public:
  // Takes `fd` over (closed by close()). `name`, for the message, is what
  // the user named: the --output file, or "standard output". With
  // `line_buffered` (a terminal) each line goes out as it is completed;
  // otherwise lines are held until a chunk is full or flush() is called.
  // Not `owned`: close() leaves `fd` open (a standard stream that others
  // write to as well).
  Output(int fd, std::string name, bool line_buffered, bool owned = true);
  // Kept in memory, for text().
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text);
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Every whole line held so far out now.
  void flush();
  // Writes what is left and closes; false when some output was lost, with
  // the reason in failure().
  bool close();

  // True once a write failed: nothing more is written.
  bool failed() const { return error_ != 0; }
  // What went wrong, as one message (no program name, no newline); empty
  // while nothing did.
  std::string failure() const;
  int fd() const { return fd_; }
  // All that was written, of one kept in memory.
  const std::string& text() const { return held_; }

 private:
  // Writes the first `size` bytes held; false (and failed()) on an error.
  bool send(size_t size);
  void fail(int error, size_t written_of_chunk);

  int fd_ = -1;
  std::string name_;
  bool line_buffered_ = false;
  bool owned_ = true;
  bool regular_file_ = false;
  std::string held_;
  int error_ = 0;
  // What became of a regular file's piece of a line when a write failed.
  enum class Cut { none, done, failed } cut_ = Cut::none;
  int cut_error_ = 0;
};

}  // namespace korvane_detect
