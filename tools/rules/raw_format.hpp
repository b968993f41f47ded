// What headerless PCM holds, as the command line says it: the encodings by
// name, for the options and for every reader.
#pragma once

#include <string>

namespace korvane_detect {

// Samples of headerless PCM, little-endian where that matters.
enum class RawEncoding { s16le, s24le, s32le, u8, f32le, f64le };

// What headerless input holds: its header would otherwise say.
struct RawFormat {
  RawEncoding encoding = RawEncoding::s16le;
  int samplerate = 0;
  int channels = 0;
};

// The encoding by its name ("s16le", ...). Throws std::invalid_argument
// naming `name` and the names there are.
RawEncoding parse_raw_format(const std::string& name);
// "s16le, s24le, s32le, u8, f32le, f64le", for help texts.
std::string raw_format_names();
// Bytes of one sample of `encoding`.
int raw_sample_bytes(RawEncoding encoding);

}  // namespace korvane_detect
