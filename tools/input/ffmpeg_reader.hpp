// Any container and codec the linked FFmpeg decodes, from a file, a
// descriptor or a URL, as doubles: the decoder's own sample values (no
// resampling unless a rate is asked for), in the shape of the libsndfile
// reader. A URL gets only its own family's protocols, bounded probing and a
// time-out for connecting and reading; every failure is an AudioError whose
// what() a person reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rules/audio_types.hpp"
#include "ffmpeg_log.hpp"
#include "sound_reader.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVIOContext;
struct AVPacket;
struct AVFrame;
struct AVDictionary;
struct SwrContext;

namespace korvane_input {

struct ReadOptions {
  // The container's stream index (as ffprobe numbers them); -1 for the first
  // audio stream.
  int stream = -1;
  // Resample to this rate; 0 keeps the decoder's.
  int samplerate = 0;
  // Seconds a URL may go without a response while connecting or without
  // audio while reading.
  double timeout = 10;
  // Certificates (PEM) to trust for TLS instead of the system's.
  std::string ca_file;
  // Checked while the reader waits, from any thread or a signal handler:
  // once true, the reader gives up with "stopped".
  const std::atomic<bool>* stop = nullptr;
  // How often the process was continued after a stop (SIGCONT): a wait of
  // a URL starts again then, since time spent stopped is no time the
  // server kept it waiting. Empty: never stopped.
  std::function<unsigned()> continued;
};

class FfmpegReader : public SoundReader {
 public:
  // `input` is a URL (see is_url), "-" for standard input (left open), or a
  // path. Throws AudioError; std::invalid_argument for bad options.
  explicit FfmpegReader(const std::string& input, const ReadOptions& options = {});
  // A descriptor (a pipe, socket or file), which the reader then owns and
  // closes, also when it throws.
  explicit FfmpegReader(int fd, const ReadOptions& options = {});
  ~FfmpegReader() override;
  FfmpegReader(const FfmpegReader&) = delete;
  FfmpegReader& operator=(const FfmpegReader&) = delete;

  const AudioInfo& info() const override { return info_; }
  // Nothing is announced that the decoder could miss: always empty.
  const std::string& truncation() const override { return truncation_; }
  // The stream read, as the container numbers it.
  int stream_index() const { return stream_; }
  // A URL: it has no end of its own, and a time-out applies.
  bool live() const { return timed_; }

  // An Icecast/Shoutcast server's "icy-*" response headers, one
  // "icy-name: value" a line; empty for other inputs.
  const std::string& station_headers() const { return station_; }
  // The latest in-band title ("StreamTitle='...';"), empty when none came.
  std::string stream_title() const;

  // Positions the next read at `frame` (exact when info().exact_seek).
  // Throws AudioError.
  void seek(long long frame) override;

  // Reads up to `count` frames into `out` (appended), as the mean of all
  // channels, with `channel` >= 0 that channel alone, or with kEachChannel
  // all of them interleaved. Returns the frames read, fewer than `count`
  // only at the end; 0 at the end. Throws AudioError.
  long long read(Samples& out, long long count, int channel) override;

  // Makes a waiting or later call give up with "stopped"; any thread.
  void request_stop() { stop_.store(true); }

 private:
  enum class Interrupted { none, stop, timeout, flood };
  static int interrupt(void* self);
  // FFmpeg opens nested inputs (playlists, segments) through these, which
  // keep count of what they read.
  static int open_nested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                         AVDictionary** options);
  static int close_nested(AVFormatContext* s, AVIOContext* pb);
  int64_t bytes_in() const;
  static int read_fd(void* self, uint8_t* buf, int size);
  static int64_t seek_fd(void* self, int64_t offset, int whence);

  void open_fd(int fd, bool own, const std::string& name);
  void open_input(const char* url, const char* whitelist, bool custom_io);
  [[noreturn]] void fail(const std::string& reason);  // frees what is open, throws
  void release();  // frees what is open; once closing, interrupt() answers at once
  [[noreturn]] void throw_failure(const char* doing, int error);
  std::string timeout_reason() const;
  void arm_deadline();
  // The time-out counts from now (also after the process was continued).
  void wait_from_now();
  // Decodes on until frames are pending or the input ends; false at the end.
  bool decode_more();
  void take_frame();

  ReadOptions options_;
  AudioInfo info_;
  std::string truncation_;
  FfmpegLog log_;
  std::string station_;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVIOContext* io_ = nullptr;  // ours, for descriptors and paths
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  int fd_ = -1;
  bool own_fd_ = false;
  bool timed_ = false;
  bool opened_ = false;  // past avformat_open_input
  bool closing_ = false;  // being freed: FFmpeg may still call interrupt()
  bool constructed_ = false;  // failures from now on leave the reader to its destructor
  int stream_ = -1;
  int decoded_rate_ = 0;
  std::atomic<bool> stop_{false};
  // Why FFmpeg was told to give up; it stays so, as the input stays failed.
  Interrupted interrupted_ = Interrupted::none;
  int64_t interrupted_bytes_ = -1;  // input bytes read then; -1 before any response
  std::chrono::steady_clock::time_point deadline_;
  unsigned continued_at_ = 0;  // options_.continued() when the deadline was last set
  int64_t bytes_at_audio_ = 0;  // input bytes when audio last came
  std::vector<AVIOContext*> nested_;  // open nested inputs
  int64_t closed_bytes_ = 0;          // read by nested inputs since closed
  int (*default_open_)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
  int (*default_close_)(AVFormatContext*, AVIOContext*) = nullptr;
  bool draining_ = false;       // the input ended; the decoder gives its last frames
  bool ended_ = false;
  long long position_ = 0;
  long long skip_to_ = -1;  // after a seek: frames before it are dropped
  int decode_errors_ = 0;   // in a row
  std::vector<double> pending_;  // decoded, interleaved, not yet read
  size_t pending_at_ = 0;        // values of pending_ already read
};

}  // namespace korvane_input
