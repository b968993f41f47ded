/*
 * Checks a file before the run: probe() opens it once and keeps its format, and unusable() tests
 * that format against the settings.
 */
#include "inputs.hpp"

#include <stdexcept>

#include "blocks.hpp"

namespace korvane_detect {

std::string unusable(const AudioInfo& info, const Settings& settings) {
  // Channels count from 0 here and from 1 in the text: channel 2 of a stereo file gives "has 2
  // channels, no channel 3". Negative values pass.
  if (settings.channel >= info.channels) {
    return "has " + std::to_string(info.channels) + " channel" +
           (info.channels == 1 ? "" : "s") + ", no channel " +
           std::to_string(settings.channel + 1);
  }
  try {
    make_plan(settings.block_seconds, settings.hop_seconds, settings.whole, info.samplerate);
  } catch (const std::invalid_argument& e) {
    return std::string(e.what()) + " at " + std::to_string(info.samplerate) + " Hz";
  }
  return {};
}

void probe(FileJob& job, const Settings& settings) {
  if (job.path == "-") return;
  try {
    AudioReader reader(job.path);
    job.info = reader.info();
    job.probed = true;
    job.error = unusable(job.info, settings);
  } catch (const AudioError& e) {
    job.error = e.what();
  }
}

}  // namespace korvane_detect
