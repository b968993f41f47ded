// The one rule for which library reads an input, for the tool and for the
// package:
//
// - headerless PCM (`raw`): libsndfile;
// - a URL: FFmpeg (it is live, with the time-out);
// - a container stream (`stream` >= 0) or a sample rate asked for: FFmpeg,
//   the library that has both;
// - otherwise libsndfile for what it reads (WAV, FLAC, Ogg, MP3, AIFF, ...:
//   their records stay what they have always been), and FFmpeg for every
//   file libsndfile does not read (AAC/M4A, a video's audio, MPEG-TS,
//   AC-3, ...). A file neither reads is refused with both reasons.
//
// A stream descriptor (standard input, a FIFO, a live feed) can be read
// only once, so there is no second try: its first bytes decide. A socket's
// (the live feed's) are looked at without taking them: libsndfile reads a
// stream that starts with a header of a format it reads (WAV, AIFF, AU,
// CAF, FLAC, Ogg, MP3), FFmpeg any other (ADTS AAC, MPEG-TS, AC-3,
// Matroska, ...). Another descriptor goes to libsndfile. `stream` or
// `samplerate` ask for FFmpeg, as for files.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "input/audio_reader.hpp"

namespace korvane_detect {

struct OpenOptions {
  // Every input is headerless PCM of this format.
  std::optional<RawFormat> raw;
  // The container's stream index (as ffprobe numbers them); -1 for the
  // first audio stream.
  int stream = -1;
  // Resample to this rate (Hz); 0 keeps the input's.
  int samplerate = 0;
  // Seconds a URL may go without a response or without audio.
  double timeout = 10;
  // Checked while a URL's reader waits: once true it gives up.
  const std::atomic<bool>* stop = nullptr;
};

// `input`: a path, "-" for standard input, or a URL. Throws AudioError (the
// reason, without the input's name); std::invalid_argument for options
// that do not fit together.
std::unique_ptr<SoundReader> open_audio(const std::string& input, const OpenOptions& options);

// A stream's descriptor, which the reader then owns and closes, also when
// it throws.
std::unique_ptr<SoundReader> open_audio(int fd, const OpenOptions& options);

// Whether `input` is a URL (and so a live input read by FFmpeg).
bool is_url_input(const std::string& input);

// Whether a stream that starts with these bytes is one libsndfile reads.
bool sndfile_stream_header(const unsigned char* head, size_t size);

}  // namespace korvane_detect
