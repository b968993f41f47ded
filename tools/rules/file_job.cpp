/*
 * Says why an input does not suit the settings, in words meant to follow its name: channel 2 of a
 * stereo input gives "has 2 channels, no channel 3", since users count from 1.
 */
#include "rules/file_job.hpp"

#include <stdexcept>

#include "rules/blocks.hpp"

namespace korvane_detect {

std::string unusable(const AudioInfo& info, const Settings& settings) {
  if (settings.channel >= info.channels) {
    return "has " + std::to_string(info.channels) + " channel" +
           (info.channels == 1 ? "" : "s") + ", no channel " +
           std::to_string(settings.channel + 1);
  }
  try {
    // The plan itself is thrown away; only whether it throws matters.
    make_plan(settings.block_seconds, settings.hop_seconds, settings.whole, info.samplerate);
  } catch (const std::invalid_argument& e) {
    return std::string(e.what()) + " at " + std::to_string(info.samplerate) + " Hz";
  }
  return {};
}

}  // namespace korvane_detect
