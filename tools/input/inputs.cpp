#include "input/inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "input/audio_reader.hpp"
#include "process/standard_streams.hpp"

namespace korvane_detect {

void probe(FileJob& job, const Settings& settings) {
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
    AudioReader reader(job.path, settings.raw);
    job.info = reader.info();
    job.probed = true;
    job.error = unusable(job.info, settings);
  } catch (const AudioError& e) {
    job.error = e.what();
  }
}

}  // namespace korvane_detect
