/*
 * Searches for the thresholds that best fit labelled audio and reports how they do. A label file
 * becomes a job, whose labelled blocks are measured in a first pass; the search runs on those
 * measurements, and a second pass analyses the same blocks at the thresholds found. Both passes
 * walk the files in the same order through the same block reader, and the second matches its
 * results to the first by position alone. A file that fails is told and makes the status 1, while
 * the other files go on. A stop signal seen after a file ends the run without a report.
 */
#include "cli/tuning_runner.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "input/audio_reader.hpp"
#include "input/block_source.hpp"
#include "rules/blocks.hpp"
#include "call/bundle.hpp"
#include "call/block_cells.hpp"
#include "output/tuning_plot.hpp"
#include "call/detector.hpp"
#include "input/inputs.hpp"
#include "output/messages.hpp"
#include "output/tuning_report.hpp"
#include "output/progress.hpp"
#include "process/stop.hpp"

namespace korvane_detect {

TuningJob read_tuning_job(const std::string& name) {
  const std::string path = absolute_path(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("--tune: cannot read " + name);
  std::ostringstream text;
  text << in.rdbuf();
  TuningJob job;
  job.name = name;
  job.labels = parse_labels(text.str(), name);
  // Relative names in the label file are taken from its own directory, not the working one: with
  // labels in /data/set/labels.txt, "a.wav" becomes /data/set/a.wav.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  for (const Label& l : job.labels) {
    // Paths stay parallel to the labels: paths[i] belongs to labels[i], and run_tuning indexes
    // both with one number.
    job.paths.push_back(absolute_path(l.file[0] == '/' ? l.file : dir + l.file));
  }
  return job;
}

namespace {

// The labelled blocks of one file in order, each with its label; `visit`
// gets every block that a label covers. Returns an error text, empty when
// the file was read to its end.
template <class Visit>
std::string each_labelled_block(const std::string& path, const std::vector<size_t>& labels,
                                const TuningJob& job, const Settings& settings, Visit&& visit) {
  try {
    AudioReader reader(path, settings.raw);
    const AudioInfo& info = reader.info();
    const std::string problem = unusable(info, settings);
    if (!problem.empty()) return problem;
    // The plan depends on the sample rate, so it is made anew for each file.
    const BlockPlan plan =
        make_plan(settings.block_seconds, settings.hop_seconds, settings.whole, info.samplerate);
    BlockSource blocks(reader, plan, settings.channel, 0, -1);
    Block block;
    while (!stop_signal() && blocks.next(block)) {
      // The first covering label in list order takes the block, so overlapping labels never count
      // it twice.
      for (size_t l : labels) {
        if (covers(job.labels[l], block.start, block.end, info.samplerate)) {
          visit(l, block, info.samplerate);
          break;
        }
      }
    }
    // A stop comes back as error text like a read failure; the caller has to ask stop_signal()
    // itself to tell them apart.
    if (stop_signal()) return stop_reason();
  } catch (const AudioError& e) {
    return e.what();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return {};
}

}  // namespace

int run_tuning(const TuningJob& job, const Settings& settings, Output& out,
               const std::string& picture, bool show_progress) {
  // The labels of each file, in the order the files first appear.
  std::vector<std::string> files;
  std::map<std::string, std::vector<size_t>> by_file;
  for (size_t l = 0; l < job.labels.size(); ++l) {
    // The map sorts by path, so the order of appearance is kept in `files`; a list still empty
    // marks a path's first label. Labels on b, a, b give files {b, a} and the list {0, 2} for b.
    auto& list = by_file[job.paths[l]];
    if (list.empty()) files.push_back(job.paths[l]);
    list.push_back(l);
  }
  auto shown = [&](const std::string& path) { return job.labels[by_file[path][0]].file; };
  int status = 0;
  auto complain = [&](const std::string& what) {
    tell(what);
    status = 1;
  };

  // Started before any audio is read, so a failed start ends the run early. The first pass does
  // not analyse with it; the second pass's detector is started beside it.
  Detector detector(settings.analysis);
  try {
    detector.start();
  } catch (const std::exception& e) {
    return tell(Failure{std::string("cannot start the analysis: ") + e.what()});
  }
  Progress progress(show_progress);
  progress.set_label("tuning: reading the blocks");

  // Pass 1: what decides each labelled block's verdict.
  TuningOutcome outcome;
  outcome.labels = job.labels;
  std::vector<size_t> counted(job.labels.size(), 0);
  std::map<std::string, bool> readable;
  std::map<std::string, size_t> file_blocks;
  for (const std::string& path : files) {
    std::string failed_block;
    const std::string error = each_labelled_block(
        path, by_file[path], job, settings, [&](size_t l, Block& block, int rate) {
          progress.add(static_cast<double>(block.end - block.start) / rate);
          // After a first failure the file's remaining blocks still move the progress on but are
          // not measured.
          if (!failed_block.empty()) return;
          try {
            BlockCells c = block_cells(block.samples, rate, settings.analysis);
            // `blocks` and `tuned` grow together, so one index means the same block in both; a
            // block whose measuring throws enters neither.
            outcome.blocks.push_back(
                {block_facts(c.peak, c.ratios, std::move(c.cells)), job.labels[l].expected});
            TunedBlock t;
            t.label = l;
            t.start = static_cast<double>(block.start) / rate;
            t.end = static_cast<double>(block.end) / rate;
            outcome.tuned.push_back(t);
            ++counted[l];
            ++file_blocks[path];
          } catch (const std::exception& e) {
            failed_block = e.what();
          }
        });
    // A file that fails midway counts as unreadable, yet the blocks measured before the failure
    // stay in the search.
    readable[path] = error.empty() && failed_block.empty();
    if (!error.empty()) complain(shown(path) + ": " + error);
    if (!failed_block.empty()) complain(shown(path) + ": cannot analyse a block: " + failed_block);
    if (stop_signal()) {
      progress.clear();
      return stop_status();
    }
  }
  for (size_t l = 0; l < job.labels.size(); ++l) {
    // Only told, with the status left alone; an unreadable file has had its own complaint already.
    if (counted[l] == 0 && readable[job.paths[l]]) {
      tellf("%s:%d: covers no whole block of %s", job.name.c_str(), job.labels[l].line,
            label_text(job.labels[l]).c_str());
    }
  }
  progress.clear();
  if (outcome.blocks.empty()) {
    complain("--tune: no labelled block to tune on");
    return status;
  }

  progress.set_label("tuning: searching");
  outcome.tuning = tune(outcome.blocks);
  progress.set_label("tuning: checking the setting");

  // Pass 2: the library's verdicts at the thresholds found.
  outcome.params = settings.analysis;
  // Only these three thresholds change; the other analysis settings stay as they were in the first
  // pass.
  outcome.params.silence_threshold = outcome.tuning.thresholds.silence;
  outcome.params.db_threshold = outcome.tuning.thresholds.db;
  outcome.params.cv_threshold = outcome.tuning.thresholds.cv;
  Detector checking(outcome.params);
  checking.start_beside(detector);
  // Runs through `tuned` across all files. With 3 and 2 measured blocks, the first file owns
  // entries 0 to 2 and the second 3 and 4.
  size_t next = 0;
  for (const std::string& path : files) {
    const size_t first = next;
    if (!readable[path]) {
      for (; next < first + file_blocks[path]; ++next) outcome.tuned[next].error = "not analysed";
      continue;
    }
    const std::string error = each_labelled_block(
        path, by_file[path], job, settings, [&](size_t, Block& block, int rate) {
          // Should the second read give more blocks than the first, the extra ones are dropped, or
          // they would overwrite the next file's entries.
          if (next >= first + file_blocks[path]) return;
          TunedBlock& t = outcome.tuned[next++];
          const BlockResult r = checking.analyse(block, rate);
          t.error = r.error;
          t.peak = r.peak;
          t.above = r.above;
          t.cv = r.cv;
          // Silence takes precedence over noise when both are set.
          t.found = r.silent ? Verdict::silent : r.noise ? Verdict::noise : Verdict::signal;
        });
    if (!error.empty()) complain(shown(path) + ": " + error);
    if (stop_signal()) {
      progress.clear();
      return stop_status();
    }
    // Should the second read end early, the entries left over are marked, which also brings `next`
    // to the following file's first entry.
    for (; next < first + file_blocks[path]; ++next) outcome.tuned[next].error = "not analysed";
  }
  progress.clear();
  for (const TunedBlock& t : outcome.tuned) {
    if (!t.error.empty()) complain(label_text(job.labels[t.label]) + ": a block failed: " + t.error);
  }
  write_tuning_report(outcome, settings, out);
  if (!picture.empty()) {
    const std::string error = draw_tuning(outcome, picture);
    if (!error.empty()) complain("--plot: cannot draw " + picture + ": " + error);
  }
  return status;
}

}  // namespace korvane_detect
