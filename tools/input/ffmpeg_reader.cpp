/*
 * Decodes a sound file, a descriptor or a URL with FFmpeg into interleaved doubles and hands them
 * out by the frame. The constructors check their options and end in open_input(), which picks one
 * audio stream, opens its decoder and fills info_. read() takes samples from pending_; when that
 * runs dry, decode_more() moves packets through the decoder and take_frame() appends what comes
 * out. While FFmpeg waits it asks interrupt(), and throw_failure() words the reason that left
 * behind. Until constructed_ is set, failures must pass through release(), as no destructor runs
 * then.
 */
#include "ffmpeg_reader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "failure_reason.hpp"
#include "sample_convert.hpp"
#include "url_policy.hpp"

namespace korvane_input {
namespace {

// Probing reads at most this much of an input that does not say what it
// is, and at most this much stream time, so that garbage or a server that
// never sends audio costs bounded memory and time.
constexpr int64_t kProbeBytes = 1 << 20;
constexpr int64_t kAnalyzeMicroseconds = 3'000'000;
// An audio packet is a few kilobytes; PCM in a container can hold a second
// of many channels. Anything larger is garbage.
constexpr int kMaxPacketBytes = 16 << 20;
// Decoding errors in a row before the input counts as undecodable; single
// damaged packets of a live stream are skipped, as ffmpeg skips them.
constexpr int kMaxDecodeErrors = 50;
constexpr int kIoBufferBytes = 64 << 10;
// A URL may send this much before its format is known, and this much
// between pieces of audio: an endless playlist, headers in disguise or
// garbage end there, before what FFmpeg keeps of them fills memory.
constexpr int64_t kMaxOpenBytes = 2 << 20;
constexpr int64_t kMaxBytesWithoutAudio = 16 << 20;

// Codecs whose every packet decodes on its own: decoding from a seek point
// gives what decoding from the start gives there.
bool independent_frames(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  // Lossless alone is not enough: a lossless codec may still predict from earlier packets, so the
  // descriptor must also mark it as intra-only.
  if (d && (d->props & AV_CODEC_PROP_LOSSLESS) && (d->props & AV_CODEC_PROP_INTRA_ONLY)) {
    return true;
  }
  // FLAC and ALAC are accepted by name, whatever their descriptor says. The PCM codecs share one
  // run of ids, which ends where the ADPCM ones begin.
  return id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC ||
         (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT);
}

std::string codec_name(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  // An id without a descriptor still needs a text, since this goes into error messages and
  // info_.format.
  if (!d) return "an unknown codec";
  return d->long_name ? d->long_name : d->name;
}

const char* media_type(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitles";
    case AVMEDIA_TYPE_DATA: return "data";
    case AVMEDIA_TYPE_ATTACHMENT: return "an attachment";
    default: return "not audio";
  }
}

// Frees what FFmpeg allocated for a dictionary of options.
struct Options {
  AVDictionary* dict = nullptr;
  // avformat_open_input leaves the options it did not use in the dictionary, so there can be
  // something to free after success as well as after a throw.
  ~Options() { av_dict_free(&dict); }
  void set(const char* key, const std::string& value) { av_dict_set(&dict, key, value.c_str(), 0); }
};

}  // namespace

// Three ways in: "-" reads standard input, a plain path is opened here and read through read_fd,
// and a URL is left to FFmpeg's own protocols. The option checks come first, while there is
// nothing to release.
FfmpegReader::FfmpegReader(const std::string& input, const ReadOptions& options)
    : options_(options) {
  // Written as a negation so that NaN is refused too. A sample rate of 0 passes the next check and
  // keeps the stream's own rate.
  if (!(options.timeout > 0)) throw std::invalid_argument("the time-out must be above 0 seconds");
  if (options.samplerate < 0) throw std::invalid_argument("the sample rate must be above 0");
  if (input == "-") {
    // Standard input is not owned, so release() leaves it open for the rest of the process.
    open_fd(STDIN_FILENO, false, "pipe:");
    return;
  }
  if (!is_url(input)) {
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw AudioError(std::string("cannot open: ") + std::strerror(errno));
    open_fd(fd, true, input);
    return;
  }
  const std::string whitelist = protocol_whitelist(input);
  // Switches on the time-out and the byte limits in interrupt(). It has to come before
  // open_input(), because FFmpeg already calls back while it connects.
  timed_ = true;
  open_input(input.c_str(), whitelist.c_str(), false);
}

FfmpegReader::FfmpegReader(int fd, const ReadOptions& options) : options_(options) {
  if (!(options.timeout > 0) || options.samplerate < 0) {
    // fd_ does not hold the descriptor yet, so release() would not close it; the reader owns it
    // from the call on, also when it throws.
    close(fd);
    throw std::invalid_argument("the time-out and the sample rate must be above 0");
  }
  open_fd(fd, true, "pipe:");
}

FfmpegReader::~FfmpegReader() { release(); }

// Frees everything in whatever state construction reached; members still null are skipped by
// FFmpeg's free functions. Both the destructor and fail() come through here, so each pointer and
// fd_ is left cleared.
void FfmpegReader::release() {
  closing_ = true;
  swr_free(&swr_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&dec_);
  // A context that avformat_open_input has accepted needs the full close, which also shuts the
  // demuxer. One that was only allocated is just freed.
  if (opened_) {
    avformat_close_input(&fmt_);
  } else {
    avformat_free_context(fmt_);
    fmt_ = nullptr;
  }
  if (io_) {
    // FFmpeg may have replaced the buffer given to avio_alloc_context, so the one the context
    // holds now is freed, not the first one. avio_context_free does not free it by itself.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (own_fd_ && fd_ >= 0) close(fd_);
  fd_ = -1;
}

void FfmpegReader::fail(const std::string& reason) {
  // The destructor does not run for a constructor that throws.
  release();
  throw AudioError(reason);
}

// FFmpeg's interrupt callback, also called by read_fd() between waits: 1 aborts the running call,
// 0 lets it go on. The cause stays in interrupted_ for throw_failure(), because the code FFmpeg
// then returns does not tell it.
int FfmpegReader::interrupt(void* self) {
  auto* r = static_cast<FfmpegReader*>(self);
  // Closing: avformat_close_input frees the context before it closes the
  // input, and a goodbye to a server needs no waiting.
  if (r->closing_) return 1;
  if (r->stop_.load(std::memory_order_relaxed) || (r->options_.stop && r->options_.stop->load())) {
    r->interrupted_ = Interrupted::stop;
    return 1;
  }
  // Once set, an interruption holds: later calls into FFmpeg abort at once instead of starting a
  // new wait.
  if (r->interrupted_ != Interrupted::none) return 1;
  if (!r->timed_) return 0;
  // A changed count from the callback restarts the waiting time only. bytes_at_audio_ stays, so
  // the byte limit still counts from the last audio.
  if (r->options_.continued) {
    const unsigned continued = r->options_.continued();
    if (continued != r->continued_at_) {
      r->continued_at_ = continued;
      r->wait_from_now();
    }
  }
  const int64_t bytes = r->bytes_in();
  // The count runs from the last arm_deadline(). If audio last came at 5 MiB of an opened input,
  // the limit trips once more than 21 MiB are in.
  if (bytes - r->bytes_at_audio_ > (r->opened_ ? kMaxBytesWithoutAudio : kMaxOpenBytes)) {
    r->interrupted_ = Interrupted::flood;
    r->interrupted_bytes_ = bytes;
    return 1;
  }
  if (std::chrono::steady_clock::now() > r->deadline_) {
    r->interrupted_ = Interrupted::timeout;
    // -1 records that no connection was open yet, which timeout_reason() words as no response
    // rather than as missing data.
    r->interrupted_bytes_ = (r->fmt_ && r->fmt_->pb) || !r->nested_.empty() ? bytes : -1;
    return 1;
  }
  return 0;
}

// Sums what was read from the main input, from nested inputs still open and from nested ones
// already closed, so the total does not drop when a playlist moves on to its next segment.
int64_t FfmpegReader::bytes_in() const {
  const AVIOContext* main = fmt_ ? fmt_->pb : nullptr;
  int64_t n = closed_bytes_ + (main ? main->bytes_read : 0);
  for (const AVIOContext* pb : nested_) {
    // avformat_open_input opens a URL's main input through io_open as well, so it can be listed in
    // nested_ and would count twice.
    if (pb != main) n += pb->bytes_read;
  }
  return n;
}

// Stands in for FFmpeg's io_open, which open_input() saved in default_open_. The real opening is
// left to that; only inputs that did open are noted, for bytes_in().
int FfmpegReader::open_nested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                              AVDictionary** options) {
  auto* r = static_cast<FfmpegReader*>(s->opaque);
  const int error = r->default_open_(s, pb, url, flags, options);
  if (error >= 0 && *pb) r->nested_.push_back(*pb);
  return error;
}

int FfmpegReader::close_nested(AVFormatContext* s, AVIOContext* pb) {
  auto* r = static_cast<FfmpegReader*>(s->opaque);
  const auto it = std::find(r->nested_.begin(), r->nested_.end(), pb);
  if (it != r->nested_.end()) {
    // The count must be taken before default_close_ frees the context. The main input is left out,
    // as bytes_in() reads it directly.
    if (!r->fmt_ || pb != r->fmt_->pb) r->closed_bytes_ += pb->bytes_read;
    r->nested_.erase(it);
  }
  return r->default_close_(s, pb);
}

// Starts a fresh wait for audio: new deadline and new byte baseline. It runs before opening, at
// the start of each read() and after each decoded frame, so time the caller spends between reads
// is not held against the input.
void FfmpegReader::arm_deadline() {
  if (options_.continued) continued_at_ = options_.continued();
  wait_from_now();
  bytes_at_audio_ = bytes_in();
}

// Moves the deadline alone. The time-out is a double, so fractions count: 2.5 gives a deadline
// 2500 ms ahead.
void FfmpegReader::wait_from_now() {
  deadline_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(options_.timeout));
}

std::string FfmpegReader::timeout_reason() const {
  const std::string t = seconds_text(options_.timeout);
  if (interrupted_bytes_ < 0) return "no response for " + t;
  // Bytes came in after the last audio but no frame came of them; with equal counts the input was
  // silent.
  if (interrupted_bytes_ > bytes_at_audio_) return "no audio in the data for " + t;
  return "no data for " + t;
}

// Turns a failed FFmpeg call into an AudioError. `doing`, when not empty, goes in front, as in
// "cannot decode: ...".
void FfmpegReader::throw_failure(const char* doing, int error) {
  // Once interrupted, whatever FFmpeg returns follows from that, also where
  // a demuxer turns the interruption into another error.
  std::string reason;
  if (interrupted_ == Interrupted::stop) {
    reason = "stopped";
  } else if (interrupted_ == Interrupted::timeout) {
    reason = timeout_reason();
  } else if (interrupted_ == Interrupted::flood) {
    // The figures repeat kMaxBytesWithoutAudio and kMaxOpenBytes and must change with them;
    // opened_ selects the same limit here as in interrupt().
    reason = std::string("no audio in ") + (opened_ ? "16" : "the first 2") + " MiB of data";
  } else {
    // The first request is no redirect: three logged requests mean two redirects. The guard keeps
    // an input without requests at 0 rather than -1.
    reason = failure_reason(error, log_.messages, log_.requests > 0 ? log_.requests - 1 : 0,
                            log_.location);
  }
  if (doing && *doing) reason = std::string(doing) + ": " + reason;
  // During construction the members are released here. Later the object lives on after the throw,
  // and its destructor frees them.
  if (!constructed_) fail(reason);
  throw AudioError(reason);
}

// Read callback for files, pipes and standard input. It returns at least one byte, AVERROR_EOF at
// the end, or an error; FFmpeg does not take 0 as an end here.
int FfmpegReader::read_fd(void* self, uint8_t* buf, int size) {
  auto* r = static_cast<FfmpegReader*>(self);
  for (;;) {
    // Waits in slices, so that a stop request is seen while a pipe is quiet.
    pollfd p{r->fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (interrupt(self)) return AVERROR_EXIT;
    if (ready < 0 && errno != EINTR) return AVERROR(errno);
    if (ready <= 0) continue;
    const ssize_t n = ::read(r->fd_, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    // A non-blocking descriptor can report EAGAIN even after poll, and a signal can break off the
    // read; both go back to waiting.
    if (errno != EINTR && errno != EAGAIN) return AVERROR(errno);
  }
}

int64_t FfmpegReader::seek_fd(void* self, int64_t offset, int whence) {
  auto* r = static_cast<FfmpegReader*>(self);
  // A question for the size, not a move: the file position stays where it is.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return fstat(r->fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a flag of FFmpeg's that lseek does not know, so it is masked out.
  const off_t at = lseek(r->fd_, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

void FfmpegReader::open_fd(int fd, bool own, const std::string& name) {
  // Stored before the first check, so that fail() closes an owned descriptor whichever check
  // refuses it.
  fd_ = fd;
  own_fd_ = own;
  struct stat st {};
  if (fstat(fd, &st) != 0) fail(std::string("cannot open: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("is a directory");
  const bool regular = S_ISREG(st.st_mode);
  if (regular && st.st_size == 0) fail(fd == STDIN_FILENO ? "standard input is empty" : "empty file");
  unsigned char* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (!buffer) fail("out of memory");
  // Without a seek callback FFmpeg treats the input as a stream. From here on the buffer belongs
  // to io_; until then it has to be freed by hand, as below.
  io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &read_fd, nullptr,
                           regular ? &seek_fd : nullptr);
  if (!io_) {
    av_free(buffer);
    fail("out of memory");
  }
  io_->seekable = regular ? AVIO_SEEKABLE_NORMAL : 0;
  // A file may name others beside it (a local playlist's segments), but
  // nothing remote.
  open_input(name.c_str(), kFileWhitelist, true);
}

// Common end of the construction paths: sets up the demuxer, chooses the stream, opens its decoder
// and fills info_. With `custom_io` the bytes come through io_ and `url` serves as a name.
void FfmpegReader::open_input(const char* url, const char* whitelist, bool custom_io) {
  FfmpegLogScope scope(log_);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  fmt_ = avformat_alloc_context();
  if (!packet_ || !frame_ || !fmt_) fail("out of memory");
  fmt_->interrupt_callback = {&FfmpegReader::interrupt, this};
  fmt_->opaque = this;
  // The defaults are kept because open_nested() and close_nested() pass the work on to them. The
  // hooks find the reader through `opaque`, set just above.
  default_open_ = fmt_->io_open;
  default_close_ = fmt_->io_close2;
  fmt_->io_open = &FfmpegReader::open_nested;
  fmt_->io_close2 = &FfmpegReader::close_nested;
  fmt_->probesize = kProbeBytes;
  fmt_->max_analyze_duration = kAnalyzeMicroseconds;
  // FFmpeg does not close a context supplied this way, which is why release() frees io_ itself.
  if (custom_io) fmt_->pb = io_;

  Options opts;
  opts.set("protocol_whitelist", whitelist);
  const std::string scheme = url_scheme(url);
  const bool tls_family = scheme == "http" || scheme == "https" || scheme == "rtmps" ||
                          scheme == "rtsps";
  if (tls_family) {
    // FFmpeg trusts any certificate unless told otherwise; an http URL may
    // redirect to https, so its family checks too.
    opts.set("tls_verify", "1");
    if (!options_.ca_file.empty()) opts.set("ca_file", options_.ca_file);
  }
  if (scheme == "http" || scheme == "https") {
    opts.set("icy", "1");
    opts.set("user_agent", "korvane");
    // Reconnecting is the caller's policy, with its own reporting.
    opts.set("reconnect", "0");
  } else if (scheme == "udp") {
    // UDP waits without asking the interrupt callback; its own time-out.
    opts.set("timeout", std::to_string(static_cast<long long>(options_.timeout * 1e6)));
  }
  // Must precede avformat_open_input, which already calls interrupt() and would otherwise meet a
  // deadline that was not set.
  arm_deadline();
  int error = avformat_open_input(&fmt_, url, nullptr, &opts.dict);
  if (error < 0) {
    // avformat_open_input frees the context when it fails.
    fmt_ = nullptr;
    throw_failure("", error);
  }
  // From here release() closes instead of freeing, and the byte limit rises from kMaxOpenBytes to
  // kMaxBytesWithoutAudio, which then covers the probing below.
  opened_ = true;
  error = avformat_find_stream_info(fmt_, nullptr);
  if (error < 0) throw_failure("", error);

  if (options_.stream >= 0) {
    if (options_.stream >= static_cast<int>(fmt_->nb_streams)) {
      fail("there is no stream " + std::to_string(options_.stream) + " (the input has " +
           std::to_string(fmt_->nb_streams) + ", from 0)");
    }
    const AVMediaType type = fmt_->streams[options_.stream]->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_AUDIO) {
      fail("stream " + std::to_string(options_.stream) + " is " + media_type(type) +
           ", not audio");
    }
    stream_ = options_.stream;
  } else {
    // Without a chosen stream the first audio stream in the container's order is taken, whatever
    // its quality or language.
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        stream_ = static_cast<int>(i);
        break;
      }
    }
    if (stream_ < 0) fail("not audio (no audio stream)");
  }
  // The demuxer then queues nothing of the other streams.
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVStream* st = fmt_->streams[stream_];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) fail("no decoder for " + codec_name(st->codecpar->codec_id) + " in the linked FFmpeg");
  dec_ = avcodec_alloc_context3(codec);
  if (!dec_) fail("out of memory");
  if ((error = avcodec_parameters_to_context(dec_, st->codecpar)) < 0) {
    throw_failure("cannot decode", error);
  }
  // Tells the decoder the unit of the packets' timestamps, which take_frame() relies on after a
  // seek.
  dec_->pkt_timebase = st->time_base;
  // One thread: the samples do not depend on it, and a host runs many
  // readers at once.
  dec_->thread_count = 1;
  if ((error = avcodec_open2(dec_, codec, nullptr)) < 0) throw_failure("cannot decode", error);
  // Later code divides by both, so an input that leaves either open ends here.
  if (dec_->sample_rate <= 0 || dec_->ch_layout.nb_channels <= 0) {
    fail("cannot decode: the stream gives no sample rate or no channels");
  }
  decoded_rate_ = dec_->sample_rate;
  info_.samplerate = options_.samplerate > 0 ? options_.samplerate : decoded_rate_;
  info_.channels = dec_->ch_layout.nb_channels;
  info_.seekable = !timed_ && fmt_->pb && (fmt_->pb->seekable & AVIO_SEEKABLE_NORMAL);
  // Exact only without resampling, since a resampled seek lands near the frame, and only for
  // codecs whose packets need no earlier ones.
  info_.exact_seek = info_.seekable && info_.samplerate == decoded_rate_ &&
                     independent_frames(st->codecpar->codec_id);
  // A container's length is the decoded length only for codecs without
  // priming or padding; for lossy ones it is off by up to a frame or two.
  if (!timed_ && independent_frames(st->codecpar->codec_id)) {
    // The stream's own duration goes before the container's. It is converted to output frames:
    // 441000 ticks of 1/44100 s at an output rate of 48000 give 480000. With neither known,
    // info_.frames keeps its initial value.
    int64_t duration = AV_NOPTS_VALUE;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
      duration = av_rescale_q(st->duration, st->time_base, AVRational{1, info_.samplerate});
    } else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0) {
      duration = av_rescale_q(fmt_->duration, AV_TIME_BASE_Q, AVRational{1, info_.samplerate});
    }
    if (duration != AV_NOPTS_VALUE) info_.frames = duration;
  }
  info_.format = std::string(fmt_->iformat->long_name ? fmt_->iformat->long_name
                                                      : fmt_->iformat->name) +
                 ", " + codec_name(st->codecpar->codec_id);
  if (fmt_->pb && (scheme == "http" || scheme == "https")) {
    uint8_t* headers = nullptr;
    // The option belongs to the HTTP protocol beneath the I/O context, hence the search in child
    // objects. The string returned is a copy to be freed.
    if (av_opt_get(fmt_->pb, "icy_metadata_headers", AV_OPT_SEARCH_CHILDREN, &headers) >= 0 &&
        headers) {
      station_ = reinterpret_cast<char*>(headers);
    }
    av_free(headers);
  }
  // Last on purpose: up to here throw_failure() has to release the members itself.
  constructed_ = true;
}

// Reads the title from the latest metadata block of an ICY station, and gives an empty string for
// inputs that sent no station headers.
std::string FfmpegReader::stream_title() const {
  if (!fmt_ || !fmt_->pb || station_.empty()) return {};
  uint8_t* packet = nullptr;
  std::string title;
  if (av_opt_get(fmt_->pb, "icy_metadata_packet", AV_OPT_SEARCH_CHILDREN, &packet) >= 0 &&
      packet) {
    const std::string text = reinterpret_cast<char*>(packet);
    const std::string key = "StreamTitle='";
    const size_t at = text.find(key);
    if (at != std::string::npos) {
      // The end is a quote with a semicolon, so an apostrophe in the title does no harm:
      // "StreamTitle='Don't Stop';" gives "Don't Stop". Without that end the rest of the text is
      // taken.
      const size_t end = text.find("';", at + key.size());
      title = text.substr(at + key.size(),
                          end == std::string::npos ? std::string::npos : end - at - key.size());
    }
  }
  av_free(packet);
  return title;
}

// Appends the decoded frame_ to pending_ as interleaved doubles, straight or through the
// resampler. It may append nothing while a seek is still skipping.
void FfmpegReader::take_frame() {
  const int channels = info_.channels;
  // info_ has been given to the caller and pending_ is cut by its channel count, so a change in
  // mid-stream cannot be carried on.
  if (frame_->ch_layout.nb_channels != channels || frame_->sample_rate != decoded_rate_) {
    throw AudioError("the stream changed from " + std::to_string(decoded_rate_) + " Hz, " +
                     std::to_string(channels) + " channels to " +
                     std::to_string(frame_->sample_rate) + " Hz, " +
                     std::to_string(frame_->ch_layout.nb_channels) + " channels");
  }
  int offset = 0;
  if (skip_to_ >= 0) {
    // A seek lands on a packet at or before the frame asked for.
    const AVStream* st = fmt_->streams[stream_];
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (frame_->best_effort_timestamp != AV_NOPTS_VALUE) {
      const int64_t at = av_rescale_q(frame_->best_effort_timestamp - start, st->time_base,
                                      AVRational{1, decoded_rate_});
      // With skip_to_ at 1000, a frame of 512 samples at 256 ends at 768 and is dropped. The next,
      // at 768, ends at 1280 and is kept with an offset of 232, leaving 280 samples.
      if (at + frame_->nb_samples <= skip_to_) return;
      if (at < skip_to_) offset = static_cast<int>(skip_to_ - at);
    }
    // The target is reached, so later frames are taken whole. A frame without a timestamp also
    // ends the skipping, as its place cannot be told.
    skip_to_ = -1;
  }
  const int frames = frame_->nb_samples - offset;
  if (!swr_) {
    const auto format = static_cast<AVSampleFormat>(frame_->format);
    const int bytes = av_get_bytes_per_sample(format);
    const bool planar = av_sample_fmt_is_planar(format);
    std::vector<const uint8_t*> planes(planar ? channels : 1);
    for (size_t c = 0; c < planes.size(); ++c) {
      // The offset in bytes depends on the layout. For 232 stereo samples of 4 bytes each plane
      // moves on by 928, while the single interleaved plane moves on by 1856. extended_data also
      // covers more channels than `data` has room for.
      planes[c] = frame_->extended_data[c] + static_cast<size_t>(offset) * bytes *
                                                  (planar ? 1 : channels);
    }
    if (!append_interleaved(planes.data(), format, channels, frames, pending_)) {
      throw AudioError("cannot decode: unknown sample format " +
                       std::to_string(frame_->format));
    }
    return;
  }
  // An upper bound that includes samples the resampler still holds. pending_ grows by that much
  // and is cut back to what was really written.
  const int room = swr_get_out_samples(swr_, frames);
  const size_t base = pending_.size();
  pending_.resize(base + static_cast<size_t>(room) * channels);
  uint8_t* out = reinterpret_cast<uint8_t*>(pending_.data() + base);
  const int got = swr_convert(swr_, &out, room,
                              const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
  if (got < 0) throw AudioError("cannot resample: " + failure_reason(got, {}));
  pending_.resize(base + static_cast<size_t>(got) * channels);
}

// Decodes until pending_ holds something not yet delivered, and returns false once the input is
// used up. Each round first asks the decoder for a frame and feeds it a packet only when it wants
// more.
bool FfmpegReader::decode_more() {
  FfmpegLogScope scope(log_);
  // Made on first need, and only when the caller's rate differs from the stream's; without it
  // take_frame() converts directly.
  if (options_.samplerate > 0 && options_.samplerate != decoded_rate_ && !swr_) {
    const int r = swr_alloc_set_opts2(&swr_, &dec_->ch_layout, AV_SAMPLE_FMT_DBL,
                                      options_.samplerate, &dec_->ch_layout, dec_->sample_fmt,
                                      decoded_rate_, 0, nullptr);
    if (r < 0 || swr_init(swr_) < 0) throw AudioError("cannot resample to " +
                                                      std::to_string(options_.samplerate) + " Hz");
  }
  while (pending_.size() == pending_at_) {
    if (ended_) return false;
    int r = avcodec_receive_frame(dec_, frame_);
    if (r == 0) {
      decode_errors_ = 0;
      take_frame();
      av_frame_unref(frame_);
      arm_deadline();
      continue;
    }
    if (r == AVERROR_EOF) {
      if (swr_) {
        // The resampler's delay line.
        const int room = static_cast<int>(swr_get_delay(swr_, options_.samplerate)) + 32;
        const size_t base = pending_.size();
        pending_.resize(base + static_cast<size_t>(room) * info_.channels);
        uint8_t* out = reinterpret_cast<uint8_t*>(pending_.data() + base);
        const int got = swr_convert(swr_, &out, room, nullptr, 0);
        pending_.resize(base + static_cast<size_t>(got > 0 ? got : 0) * info_.channels);
      }
      // The loop condition is tested first, so a tail from the resampler is still delivered with
      // true; the following call returns false.
      ended_ = true;
      continue;
    }
    if (r != AVERROR(EAGAIN)) {
      // Each decoded frame resets the count, so it takes 51 failures without a good frame in
      // between to give up.
      if (++decode_errors_ > kMaxDecodeErrors) throw_failure("cannot decode", r);
      continue;
    }
    if (draining_) {
      ended_ = true;
      continue;
    }
    r = av_read_frame(fmt_, packet_);
    if (ends_stream(r, log_.messages)) {
      draining_ = true;
      // A null packet makes the decoder hand out the frames it still holds, then report
      // AVERROR_EOF.
      avcodec_send_packet(dec_, nullptr);
      continue;
    }
    if (r < 0) throw_failure("", r);
    // Packets of other streams can still turn up in spite of AVDISCARD_ALL, and this decoder must
    // not get them.
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_);
      continue;
    }
    if (packet_->size > kMaxPacketBytes) {
      av_packet_unref(packet_);
      throw AudioError("cannot read: a packet of " + std::to_string(packet_->size) +
                       " bytes (garbage)");
    }
    r = avcodec_send_packet(dec_, packet_);
    av_packet_unref(packet_);
    if (r < 0 && r != AVERROR(EAGAIN)) {
      if (++decode_errors_ > kMaxDecodeErrors) throw_failure("cannot decode", r);
    }
  }
  return true;
}

void FfmpegReader::seek(long long frame) {
  // Already there, so nothing is thrown away. This also lets a stream accept a seek to its current
  // position.
  if (frame == position_) return;
  if (!info_.seekable) throw AudioError("cannot seek: the input is a stream");
  if (frame < 0) throw AudioError("cannot seek to frame " + std::to_string(frame));
  FfmpegLogScope scope(log_);
  const AVStream* st = fmt_->streams[stream_];
  // In the decoder's rate: a resampled input seeks about there.
  const long long at = swr_ ? av_rescale(frame, decoded_rate_, info_.samplerate) : frame;
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  // Timestamps need not begin at 0. Frame 96000 at 48000 Hz in a stream with ticks of 1/1000 s and
  // a start of 25 becomes 25 + 2000 = 2025.
  const int64_t ts = start + av_rescale_q(at, AVRational{1, decoded_rate_}, st->time_base);
  // The target is also the upper limit, so the landing point is not past it; take_frame() can drop
  // samples before the target but could not bring back missing ones.
  const int r = avformat_seek_file(fmt_, stream_, INT64_MIN, ts, ts, 0);
  if (r < 0) {
    throw AudioError("cannot seek to frame " + std::to_string(frame) + ": " +
                     failure_reason(r, log_.messages));
  }
  // What the decoder, the resampler and pending_ hold belongs to the old position and would be
  // heard before the new one.
  avcodec_flush_buffers(dec_);
  if (swr_) swr_init(swr_);
  pending_.clear();
  pending_at_ = 0;
  // Allows a seek back after the end was reached; otherwise decode_more() would go on returning
  // false.
  draining_ = ended_ = false;
  skip_to_ = at;
  position_ = frame;
}

// Copies decoded frames to `out` until `count` are there or the input ends, so a smaller result
// means the end and 0 that nothing was left. Positions in pending_ count single values, those here
// count frames.
long long FfmpegReader::read(Samples& out, long long count, int channel) {
  if (count <= 0) return 0;
  const int channels = info_.channels;
  arm_deadline();
  long long got = 0;
  const size_t width = channel == kEachChannel ? static_cast<size_t>(channels) : 1;
  while (got < count) {
    if (pending_.size() == pending_at_ && !decode_more()) break;
    const long long available =
        static_cast<long long>(pending_.size() - pending_at_) / channels;
    const long long n = std::min(available, count - got);
    const size_t base = out.size();
    out.resize(base + static_cast<size_t>(n) * width);
    take_channels(pending_.data() + pending_at_, n, channels, channel, out.data() + base);
    // All channels are consumed even when one is picked. With 1024 stereo frames pending and 1000
    // wanted, the mark moves to 2000 of 2048 values, and 24 frames wait for the next call.
    pending_at_ += static_cast<size_t>(n * channels);
    got += n;
    if (pending_at_ == pending_.size()) {
      // Emptied only when used up, so the vector keeps its storage and the remaining samples need
      // not be moved after each read.
      pending_.clear();
      pending_at_ = 0;
    }
  }
  position_ += got;
  return got;
}

}  // namespace korvane_input
