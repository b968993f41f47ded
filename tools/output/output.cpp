/*
 * Gathers text in one string and sends it to the descriptor, or just keeps it in memory when there
 * is no descriptor. print() formats and passes on to write(), which appends; flush() sends up to
 * the last newline, and close() sends all that is left, even a line without its newline. Both use
 * send(), and an error it cannot wait out or retry ends in fail(), after which nothing more is
 * taken or written.
 */
#include "output/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace korvane_detect {
namespace {

// Lines are held up to about this much before they go out unasked.
constexpr size_t kChunk = 16384;

}  // namespace

Output::Output(int fd, std::string name, bool line_buffered, bool owned)
    : fd_(fd), name_(std::move(name)), line_buffered_(line_buffered), owned_(owned) {
  // Only a regular file can be cut back after a failed write, so fail() and failure() go by this
  // flag.
  struct stat st {};
  regular_file_ = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Output::~Output() { close(); }

void Output::write(std::string_view text) {
  if (failed()) return;
  held_.append(text);
  if (fd_ < 0) return;
  if (line_buffered_ || held_.size() >= kChunk) flush();
}

void Output::print(const char* format, ...) {
  char small[256];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the full length without the NUL: 255 characters still fit here, 256 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    write(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string large(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it is started again.
  va_start(args, format);
  std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  large.pop_back();
  write(large);
}

void Output::flush() {
  if (failed() || fd_ < 0) return;
  // An unfinished line stays held: of "a\nbc" two bytes go out and "bc" waits for its newline.
  const size_t end = held_.rfind('\n');
  if (end != std::string::npos) send(end + 1);
}

bool Output::close() {
  if (fd_ < 0) return !failed();
  if (!failed() && !held_.empty()) send(held_.size());
  if (owned_) ::close(fd_);
  fd_ = -1;
  return !failed();
}

bool Output::send(size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, held_.data() + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A stop noted meanwhile is taken after the line, by the runner.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Standard output may have been left non-blocking by whoever
      // passed it on: wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    fail(errno, done);
    return false;
  }
  held_.erase(0, size);
  return true;
}

void Output::fail(int error, size_t written) {
  error_ = error;
  if (regular_file_) {
    // The bytes after the last newline written are a piece of a line.
    size_t whole = 0;
    // If 4 bytes of "ab\ncd" went out, whole is 3 and the piece to cut is 1 byte.
    for (size_t i = written; i > 0; --i) {
      if (held_[i - 1] == '\n') {
        whole = i;
        break;
      }
    }
    if (whole < written) {
      const off_t end = lseek(fd_, 0, SEEK_CUR);
      const off_t piece = static_cast<off_t>(written - whole);
      if (end >= piece && ftruncate(fd_, end - piece) == 0) {
        // ftruncate does not move the file offset; left past the new end, a later write through it
        // would leave a gap of zero bytes.
        lseek(fd_, end - piece, SEEK_SET);
        cut_ = Cut::done;
      } else {
        cut_ = Cut::failed;
        cut_error_ = end < piece ? EINVAL : errno;
      }
    }
  }
  held_.clear();
}

std::string Output::failure() const {
  if (!failed()) return {};
  if (!regular_file_) return std::string("cannot write the output: ") + std::strerror(error_);
  std::string text = "cannot write the output to " + name_ + ": " + std::strerror(error_);
  switch (cut_) {
    case Cut::none:
      return text + "; the file ends with its last whole line";
    case Cut::done:
      return text + "; the file is cut back to its last whole line";
    case Cut::failed:
      return text + "; cutting the file back to its last whole line failed: " +
             std::strerror(cut_error_);
  }
  return text;
}

}  // namespace korvane_detect
