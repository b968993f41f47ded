#include "input/inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "input/audio_reader.hpp"
#include "input/url_policy.hpp"
#include "process/standard_streams.hpp"

namespace korvane_detect {

OpenOptions open_options(const Settings& settings) {
  OpenOptions options;
  options.raw = settings.raw;
  options.stream = settings.stream;
  options.samplerate = settings.samplerate;
  options.timeout = settings.timeout;
  return options;
}

void probe(FileJob& job, const Settings& settings) {
  if (is_url_input(job.path)) {
    // Connected to when the run starts, and again after each loss; a
    // scheme that is never read is no outage to wait out.
    job.live = job.url = true;
    try {
      korvane_input::protocol_whitelist(job.path);
    } catch (const AudioError& e) {
      job.error = e.what();
    }
    return;
  }
  if (job.path == "-" && standard_stream_closed(STDIN_FILENO)) {
    job.error = "cannot open: standard input is closed";
    return;
  }
  struct stat st {};
  const int got = job.path == "-" ? fstat(STDIN_FILENO, &st) : stat(job.path.c_str(), &st);
  // What cannot be looked at is left to the open, which tells why.
  job.live = job.path == "-" || (got == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
  if (job.live) return;
  try {
    const std::unique_ptr<SoundReader> reader = open_audio(job.path, open_options(settings));
    job.info = reader->info();
    job.probed = true;
    job.error = unusable(job.info, settings);
  } catch (const AudioError& e) {
    job.error = e.what();
  } catch (const std::invalid_argument& e) {
    job.error = e.what();
  }
}

}  // namespace korvane_detect
