#include "input/audio_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace korvane_detect {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

std::string seconds_text(long long frames, int samplerate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(frames) / samplerate);
  return buf;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where a RIFF/WAVE file's data chunk starts and the length its header
// gives, when both are in the first bytes. libsndfile silently shortens a
// data chunk that runs past the end of the file, so a cut-off recording
// would otherwise pass for a complete one.
bool wav_data_chunk(int fd, long long& offset, uint32_t& declared) {
  unsigned char head[65536];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    return false;
  }
  long long pos = 12;
  while (pos + 8 <= n) {
    const uint32_t size = le32(head + pos + 4);
    if (std::memcmp(head + pos, "data", 4) == 0) {
      offset = pos + 8;
      declared = size;
      return true;
    }
    pos += 8 + static_cast<long long>(size) + (size & 1);
  }
  return false;
}

// 16-bit PCM that libsndfile decodes in its generic PCM code, where a
// double is the short times 1/32768: read as shorts (no conversion inside
// libsndfile, half the bytes) and scaled here, to the very same doubles.
bool reads_as_short(int format) {
  if ((format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return false;
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
    case SF_FORMAT_RAW:
      return true;
    default:
      return false;
  }
}

double sample_value(double v) { return v; }
// Exact: a power of two.
double sample_value(short v) { return v * (1.0 / 32768); }

// `frames` interleaved frames as mono into `dst`: the mean of all channels
// or, with `channel` >= 0, that channel alone.
template <class Sample>
void take_samples(const Sample* src, sf_count_t frames, int channels, int channel,
                  double* dst) {
  if (channels == 1 || channel == kEachChannel) {
    // Every value as it is: one signal, or the frames kept interleaved.
    const sf_count_t values = channel == kEachChannel ? frames * channels : frames;
    for (sf_count_t i = 0; i < values; ++i) dst[i] = sample_value(src[i]);
  } else if (channel >= 0) {
    for (sf_count_t i = 0; i < frames; ++i) dst[i] = sample_value(src[i * channels + channel]);
  } else {
    for (sf_count_t i = 0; i < frames; ++i) {
      const Sample* frame = src + i * channels;
      double sum = sample_value(frame[0]);
      for (int c = 1; c < channels; ++c) sum += sample_value(frame[c]);
      dst[i] = sum / channels;
    }
  }
}

int bytes_per_sample(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

bool exact_seek(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_VORBIS:
      return true;
    default:
      return false;
  }
}

std::string format_name(int format) {
  SF_FORMAT_INFO major{}, sub{};
  major.format = format & SF_FORMAT_TYPEMASK;
  sub.format = format & SF_FORMAT_SUBMASK;
  std::string name = "unknown format";
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name) {
    name = major.name;
  }
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) {
    name += std::string(", ") + sub.name;
  }
  return name;
}

// libsndfile's subtype and byte order of each encoding of headerless PCM.
int raw_sndfile_format(RawEncoding encoding) {
  switch (encoding) {
    case RawEncoding::s16le: return SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    case RawEncoding::s24le: return SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE;
    case RawEncoding::s32le: return SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE;
    case RawEncoding::u8: return SF_FORMAT_PCM_U8;
    case RawEncoding::f32le: return SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
    case RawEncoding::f64le: return SF_FORMAT_DOUBLE | SF_ENDIAN_LITTLE;
  }
  throw std::invalid_argument("unknown raw encoding");
}

std::string incomplete_frame(const char* input, long long bytes, int frame_bytes) {
  return std::string("truncated: the ") + input + " ends with " + std::to_string(bytes) +
         " byte" + (bytes == 1 ? "" : "s") + " of an incomplete frame (" +
         std::to_string(frame_bytes) + " bytes per frame)";
}

}  // namespace

// libsndfile's virtual I/O over a stream that can only be read on: it
// counts the bytes, so that a frame cut short at the end can be told.
struct AudioReader::RawStream {
  int fd = -1;
  long long bytes = 0;  // read so far
  int error = 0;        // errno of a failed read

  static sf_count_t length(void*) {
    // Not known. libsndfile's raw mode takes the length for the end of the
    // audio, so it is given the largest there is; reads end where the
    // stream does.
    return std::numeric_limits<sf_count_t>::max();
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    // Only "stay where you are" can be done.
    const long long at = static_cast<RawStream*>(self)->bytes;
    if ((whence == SEEK_SET && offset == at) || (whence == SEEK_CUR && offset == 0)) return at;
    return -1;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* self) {
    RawStream& s = *static_cast<RawStream*>(self);
    // A short read tells libsndfile the end, so read on until the count is
    // there or the stream has ended.
    sf_count_t total = 0;
    while (total < count && s.error == 0) {
      const ssize_t n = ::read(s.fd, static_cast<char*>(ptr) + total,
                               static_cast<size_t>(count - total));
      if (n > 0) {
        total += n;
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        s.error = errno;
      }
    }
    s.bytes += total;
    return total;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return static_cast<RawStream*>(self)->bytes; }
};

void AudioReader::open_raw(int fd, bool regular, long long size, const RawFormat& raw) {
  SF_INFO sfinfo{};
  sfinfo.samplerate = raw.samplerate;
  sfinfo.channels = raw.channels;
  sfinfo.format = SF_FORMAT_RAW | raw_sndfile_format(raw.encoding);
  if (regular) {
    file_ = sf_open_fd(fd, SFM_READ, &sfinfo, 0);
  } else {
    raw_stream_ = std::make_unique<RawStream>();
    raw_stream_->fd = fd;
    static SF_VIRTUAL_IO io{&RawStream::length, &RawStream::seek, &RawStream::read,
                            &RawStream::write, &RawStream::tell};
    file_ = sf_open_virtual(&io, SFM_READ, &sfinfo, raw_stream_.get());
  }
  if (!file_) throw AudioError("cannot decode: " + trimmed(sf_strerror(nullptr)));
  raw_frame_bytes_ = raw_sample_bytes(raw.encoding) * raw.channels;
  info_.samplerate = raw.samplerate;
  info_.channels = raw.channels;
  info_.format = format_name(sfinfo.format);
  short_samples_ = reads_as_short(sfinfo.format);
  if (regular) {
    info_.seekable = sfinfo.seekable != 0;
    info_.exact_seek = info_.seekable && exact_seek(sfinfo.format);
    info_.frames = sfinfo.frames;
    if (const long long rest = size % raw_frame_bytes_) {
      truncation_ = incomplete_frame("file", rest, raw_frame_bytes_);
    }
  }
}

AudioReader::AudioReader(const std::string& path, const std::optional<RawFormat>& raw) {
  check(raw);
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw AudioError(std::string("cannot open: ") + std::strerror(errno));
  open(fd, from_stdin, raw);
}

AudioReader::AudioReader(int fd, const std::optional<RawFormat>& raw) {
  try {
    check(raw);
  } catch (...) {
    close(fd);
    throw;
  }
  open(fd, false, raw);
}

void AudioReader::check(const std::optional<RawFormat>& raw) {
  if (raw && (raw->samplerate <= 0 || raw->channels <= 0)) {
    throw std::invalid_argument("headerless input needs a sample rate and a channel count above 0");
  }
}

void AudioReader::open(int fd, bool from_stdin, const std::optional<RawFormat>& raw) {
  // Standard input stays open for the rest of the process.
  auto fail_as = [&](auto error) {
    if (!from_stdin) close(fd);
    throw error;
  };
  auto fail = [&](const std::string& reason) { fail_as(AudioError(reason)); };
  auto not_read = [&](const std::string& reason) { fail_as(FormatNotRead(reason)); };
  struct stat st {};
  if (fstat(fd, &st) != 0) fail(std::string("cannot open: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("is a directory");
  const bool regular = S_ISREG(st.st_mode);
  if (regular && st.st_size == 0) fail(from_stdin ? "standard input is empty" : "empty file");

  if (raw) {
    try {
      open_raw(fd, regular, st.st_size, *raw);
    } catch (const AudioError& e) {
      fail(e.what());
    }
    if (!from_stdin) fd_ = fd;
    return;
  }

  long long data_offset = 0;
  uint32_t declared = 0;
  const bool riff = regular && wav_data_chunk(fd, data_offset, declared);

  SF_INFO sfinfo{};
  // The descriptor stays ours, also when libsndfile fails.
  file_ = sf_open_fd(fd, SFM_READ, &sfinfo, 0);
  if (!file_) {
    const std::string reason = trimmed(sf_strerror(nullptr));
    if (reason == "Format not recognised") {
      not_read("not a sound file that libsndfile can read (format not recognised)");
    }
    not_read("cannot decode: " + reason);
  }
  if (sfinfo.samplerate <= 0 || sfinfo.channels <= 0) {
    sf_close(file_);
    file_ = nullptr;
    not_read("cannot decode: header gives no sample rate or no channels");
  }
  if (!from_stdin) fd_ = fd;
  info_.samplerate = sfinfo.samplerate;
  info_.channels = sfinfo.channels;
  info_.seekable = sfinfo.seekable != 0;
  info_.exact_seek = info_.seekable && exact_seek(sfinfo.format);
  info_.format = format_name(sfinfo.format);
  short_samples_ = reads_as_short(sfinfo.format);

  if (info_.seekable) {
    info_.frames = sfinfo.frames;
    // 0 and 0xFFFFFFFF are what writers leave when they cannot go back to
    // fill in the length; libsndfile then takes the file's size.
    const int bps = bytes_per_sample(sfinfo.format);
    if (riff && declared != 0 && declared != 0xFFFFFFFFu && bps > 0 &&
        data_offset + static_cast<long long>(declared) > static_cast<long long>(st.st_size)) {
      const long long announced = declared / (static_cast<long long>(bps) * info_.channels);
      truncation_ = "truncated: the header announces " +
                    seconds_text(announced, info_.samplerate) + ", the file holds " +
                    seconds_text(sfinfo.frames, info_.samplerate);
    }
  } else {
    // A stream's header may give a real length or a placeholder for "until
    // the end" (ffmpeg writes 0xFFFFFFFF); lengths near 4 GiB or 2 GiB are
    // taken for placeholders.
    const int bps = bytes_per_sample(sfinfo.format);
    const long long bytes = bps > 0 ? sfinfo.frames * bps * info_.channels : -1;
    const bool placeholder = sfinfo.frames <= 0 || (bps > 0 && bytes >= 0x7FFF0000LL) ||
                             (bps == 0 && sfinfo.frames >= 0x7FFF0000LL);
    if (!placeholder) {
      stream_announced_ = sfinfo.frames;
      info_.frames = sfinfo.frames;
    }
  }
}

AudioReader::~AudioReader() {
  if (file_) sf_close(file_);
  if (fd_ >= 0) close(fd_);
}

void AudioReader::seek(long long frame) {
  if (frame == position_) return;
  if (sf_seek(file_, frame, SEEK_SET) < 0) {
    throw AudioError("cannot seek to frame " + std::to_string(frame) + ": " +
                     trimmed(sf_strerror(file_)));
  }
  position_ = frame;
}

long long AudioReader::read(Samples& out, long long count, int channel) {
  const int channels = info_.channels;
  const size_t values = static_cast<size_t>(count) * channels;
  sf_count_t got;
  if (short_samples_) {
    interleaved_short_.resize(values);
    got = sf_readf_short(file_, interleaved_short_.data(), count);
  } else {
    interleaved_.resize(values);
    got = sf_readf_double(file_, interleaved_.data(), count);
  }
  if (raw_stream_ && raw_stream_->error != 0) {
    throw AudioError("cannot read at " +
                     seconds_text(position_ + (got > 0 ? got : 0), info_.samplerate) + ": " +
                     std::strerror(raw_stream_->error));
  }
  if (got < 0 || (got < count && sf_error(file_) != SF_ERR_NO_ERROR)) {
    throw AudioError("cannot decode at " + seconds_text(position_ + (got > 0 ? got : 0),
                                                        info_.samplerate) +
                     ": " + trimmed(sf_strerror(file_)));
  }
  const size_t base = out.size();
  const size_t width = channel == kEachChannel ? static_cast<size_t>(channels) : 1;
  out.resize(base + static_cast<size_t>(got) * width);
  if (short_samples_) {
    take_samples(interleaved_short_.data(), got, channels, channel, out.data() + base);
  } else {
    take_samples(interleaved_.data(), got, channels, channel, out.data() + base);
  }
  position_ += got;
  if (got < count && stream_announced_ > position_ && truncation_.empty()) {
    truncation_ = "truncated: the header announces " +
                  seconds_text(stream_announced_, info_.samplerate) + ", the stream held " +
                  seconds_text(position_, info_.samplerate);
  }
  if (got < count && raw_stream_ && truncation_.empty()) {
    if (const long long rest = raw_stream_->bytes - position_ * raw_frame_bytes_) {
      truncation_ = incomplete_frame("stream", rest, raw_frame_bytes_);
    }
  }
  return got;
}

}  // namespace korvane_detect
