/*
 * Turns Message values into length-prefixed frames and back, and moves them over sockets, with
 * descriptors alongside where asked. message_fields() lists the fields of each type once, and
 * Writer and Reader both run over that list, so the two directions keep the same order. A blocking
 * caller uses send() and receive() or the pair with descriptors; one that polls fills a
 * FrameBuffer through read_available() and takes messages out with next(). Numbers travel as they
 * lie in memory, so both ends need the same byte order and type sizes.
 */
#include "process/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace korvane_detect::wire {
namespace {

// ---------------------------------------------------------------------------
// The fields of each message type, in wire order. `f` is called with each
// field, const for encoding, mutable for decoding.
// ---------------------------------------------------------------------------
template <class Info, class F>
void info_fields(Info& i, F& f) {
  f(i.samplerate);
  f(i.channels);
  f(i.frames);
  f(i.seekable);
  f(i.exact_seek);
  f(i.format);
}

template <class Result, class F>
void block_fields(Result& r, F& f) {
  f(r.index);
  f(r.start);
  f(r.end);
  f(r.partial);
  f(r.channel);
  f(r.error);
  f(r.json);
  f(r.peak);
  f(r.silent);
  f(r.above);
  f(r.cv);
  f(r.noise);
}

// False for an unknown type.
template <class M, class F>
bool message_fields(M& m, F& f) {
  // A field added here is written and read at the same place. A type outside the list drops out of
  // the switch to false, which decode() turns into a refusal.
  switch (m.type) {
    case Type::ready:
    case Type::started:
      return true;
    case Type::assign:
      f(m.task);
      return true;
    case Type::opened:
      f(m.task);
      info_fields(m.info, f);
      return true;
    case Type::block:
      f(m.task);
      block_fields(m.block, f);
      return true;
    case Type::done:
      f(m.task);
      f(m.error);
      f(m.truncation);
      return true;
    case Type::request:
      f(m.args);
      f(m.umask);
      f(m.cpus);
      f(m.fd_numbers);
      return true;
    case Type::declined:
      f(m.error);
      return true;
    case Type::interrupt:
      f(m.signal);
      return true;
    case Type::exited:
      f(m.status);
      return true;
    case Type::query:
    case Type::stop:
      f(m.status);
      f(m.pid);
      return true;
  }
  return false;
}

// bool as one byte, strings as a 32-bit length and the bytes, numbers as
// they are in memory.
struct Writer {
  std::string out;
  // The cast fixes the length at four bytes whatever the size of size_t: "ab" takes six bytes,
  // four for the 2 and two for the text.
  void operator()(const std::string& s) {
    (*this)(static_cast<uint32_t>(s.size()));
    out += s;
  }
  void operator()(const std::vector<std::string>& list) {
    (*this)(static_cast<uint32_t>(list.size()));
    for (const std::string& s : list) (*this)(s);
  }
  void operator()(const std::vector<int32_t>& list) {
    (*this)(static_cast<uint32_t>(list.size()));
    for (const int32_t v : list) (*this)(v);
  }
  void operator()(bool b) { out.push_back(b ? 1 : 0); }
  template <class T>
  void operator()(const T& v) {
    // A struct or enum field fails to compile here instead of being copied with its padding.
    static_assert(std::is_arithmetic_v<T>);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
};

// A failed read clears `ok`, and later reads then fail too, so message_fields() can run to its end
// unchecked and decode() tests once. `p` does not pass `end`.
struct Reader {
  const char* p;
  const char* end;
  bool ok = true;
  bool take(void* dst, size_t n) {
    if (!ok || static_cast<size_t>(end - p) < n) return ok = false;
    std::memcpy(dst, p, n);
    p += n;
    return true;
  }
  void operator()(std::string& s) {
    uint32_t n = 0;
    (*this)(n);
    // The length is compared with the bytes left before anything is allocated, so a false length
    // costs no memory.
    if (!ok || static_cast<size_t>(end - p) < n) {
      ok = false;
      return;
    }
    s.assign(p, n);
    p += n;
  }
  void operator()(std::vector<std::string>& list) {
    uint32_t n = 0;
    (*this)(n);
    // Each string takes at least its length: no count beyond the bytes left.
    if (!ok || n > static_cast<size_t>(end - p) / sizeof(uint32_t)) {
      ok = false;
      return;
    }
    list.resize(n);
    for (std::string& s : list) (*this)(s);
  }
  void operator()(std::vector<int32_t>& list) {
    uint32_t n = 0;
    (*this)(n);
    if (!ok || n > static_cast<size_t>(end - p) / sizeof(int32_t)) {
      ok = false;
      return;
    }
    list.resize(n);
    for (int32_t& v : list) (*this)(v);
  }
  void operator()(bool& b) {
    uint8_t v = 0;
    if (take(&v, 1)) b = v != 0;
  }
  template <class T>
  void operator()(T& v) {
    static_assert(std::is_arithmetic_v<T>);
    take(&v, sizeof v);
  }
};

}  // namespace

std::string encode(const Message& message) {
  Writer w;
  // Room for the header comes first and is filled in once the body's size is known. A `ready`
  // message has a body of 1, its type byte. kHeaderSize must equal the size of the 32-bit length
  // copied into it.
  w.out.assign(kHeaderSize, '\0');
  w.out.push_back(static_cast<char>(message.type));
  message_fields(message, w);
  const uint32_t n = static_cast<uint32_t>(w.out.size() - kHeaderSize);
  std::memcpy(w.out.data(), &n, kHeaderSize);
  return w.out;
}

bool decode(const char* body, size_t size, Message& message) {
  Reader r{body, body + size};
  uint8_t type = 0;
  r(type);
  // Starts from defaults, so fields that this type does not carry hold nothing from an earlier
  // message. After a false return the contents may be half filled.
  message = Message{};
  message.type = static_cast<Type>(type);
  if (!message_fields(message, r)) return false;
  // Bytes left over are refused just as missing ones are. An empty body fails too, having no type
  // byte.
  return r.ok && r.p == r.end;
}

FrameBuffer::Status FrameBuffer::next(Message& out) {
  // Once a frame is bad, where the next one starts is unknown, so the buffer stays corrupt.
  if (corrupt_) return corrupt;
  if (pending() < kHeaderSize) return incomplete;
  uint32_t n = 0;
  std::memcpy(&n, data_.data() + pos_, kHeaderSize);
  // Tested before waiting for the body, so an oversized claim ends at once instead of being
  // buffered.
  if (n > kMaxBodySize) {
    corrupt_ = true;
    problem_ = "a frame of " + std::to_string(n) + " bytes, beyond the limit of " +
               std::to_string(kMaxBodySize);
    return corrupt;
  }
  if (pending() - kHeaderSize < n) return incomplete;
  const char* body = data_.data() + pos_ + kHeaderSize;
  pos_ += kHeaderSize + n;
  if (!decode(body, n, out)) {
    corrupt_ = true;
    problem_ = "a frame that is not a message";
    return corrupt;
  }
  // Keep the buffer from growing with what has been taken.
  if (pos_ * 2 >= data_.size()) {
    data_.erase(0, pos_);
    pos_ = 0;
  }
  return message;
}

namespace {

// End of file before `size` bytes is a failure like an error; a size of 0 succeeds without
// reading.
bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}


// One recvmsg of at most `size` bytes (EINTR retried), with every descriptor
// that came along appended to `fds`; room is made for one more than
// `max_fds`, so that too many show. `cut`: the kernel had more than that
// room and closed the rest.
ssize_t receive_some(int fd, void* data, size_t size, int flags, size_t max_fds,
                     std::vector<int>& fds, bool& cut) {
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (max_fds + 1)));
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t got;
  do {
    // Received descriptors get close-on-exec as they arrive, leaving no moment in which another
    // thread's exec could inherit them.
    got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
  } while (got < 0 && errno == EINTR);
  cut = (msg.msg_flags & MSG_CTRUNC) != 0;
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header as well, so that is taken off before dividing.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const size_t at = fds.size();
    fds.resize(at + count);
    std::memcpy(fds.data() + at, CMSG_DATA(c), count * sizeof(int));
  }
  return got;
}

}  // namespace

bool send(int fd, const Message& message) {
  const std::string data = encode(message);
  // Refused before the first byte goes out, so the stream stays usable. A failure in the loop
  // below may leave half a frame behind, and the connection cannot carry further messages then.
  if (data.size() - kHeaderSize > kMaxBodySize) return false;
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a peer that died must not take this process with it.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Blocks for exactly one frame and reads nothing beyond it. The length is checked before the body
// is allocated.
bool receive(int fd, Message& message) {
  uint32_t n = 0;
  if (!read_all(fd, &n, sizeof n) || n > kMaxBodySize) return false;
  std::string body(n, '\0');
  return read_all(fd, body.data(), n) && decode(body.data(), n, message);
}

bool send_with_fds(int fd, const Message& message, const std::vector<int>& fds) {
  const std::string data = encode(message);
  if (data.size() - kHeaderSize > kMaxBodySize) return false;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that CMSG_SPACE put in the buffer: three
    // descriptors on 64-bit Linux give 28 here and 32 there.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  // EINTR means that nothing was sent, so repeating the call does not pass the descriptors twice.
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // The descriptors went with the first bytes; the rest is plain data.
  size_t done = static_cast<size_t>(n);
  while (done < data.size()) {
    const ssize_t k = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

bool receive_with_fds(int fd, Message& message, std::vector<int>& fds, size_t max_fds) {
  fds.clear();
  uint32_t n = 0;
  // The descriptors arrive with the frame's first bytes: its length.
  bool cut = false;
  // MSG_WAITALL asks for the whole length in one call; a short count is treated as a failure, not
  // continued.
  const ssize_t got = receive_some(fd, &n, sizeof n, MSG_WAITALL, max_fds, fds, cut);
  const bool whole = got == static_cast<ssize_t>(sizeof n) && !cut && fds.size() <= max_fds &&
                     n <= kMaxBodySize;
  std::string body;
  if (whole) body.resize(n);
  if (whole && read_all(fd, body.data(), n) && decode(body.data(), n, message)) return true;
  // Whatever failed, the descriptors that came are closed, so the caller owns some only after a
  // true return.
  for (int d : fds) close(d);
  fds.clear();
  return false;
}

Arrival read_available(int fd, FrameBuffer& in, std::vector<int>& fds, size_t max_fds) {
  char data[16384];
  std::vector<int> arrived;
  bool refused = false;
  const ssize_t got = receive_some(fd, data, sizeof data, MSG_DONTWAIT, max_fds, arrived, refused);
  const int error = errno;
  for (const int d : arrived) {
    // The limit is on what `fds` holds across calls: with a limit of 3 and 2 held, two arrivals
    // mean one kept, one closed and a refusal.
    if (fds.size() < max_fds) {
      fds.push_back(d);
    } else {
      close(d);
      refused = true;
    }
  }
  // close() may have changed errno, which the tests below still need.
  errno = error;
  // Comes before the append, so bytes that came with too many descriptors are dropped. Those
  // already in `fds` remain the caller's to close.
  if (refused) return Arrival::refused;
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Arrival::nothing : Arrival::closed;
  if (got == 0) return Arrival::closed;
  in.append(data, static_cast<size_t>(got));
  return Arrival::data;
}

}  // namespace korvane_detect::wire
