// Planning: the task size for the workers, and long files cut into runs of
// blocks that together cover each block exactly once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/blocks.hpp"
#include "rules/task_plan.hpp"

namespace kd = korvane_detect;

namespace {

kd::FileJob probed(long long frames, int rate = 8000, bool exact_seek = true) {
  kd::FileJob job;
  job.name = job.path = "/audio/x.wav";
  job.probed = true;
  job.info.samplerate = rate;
  job.info.channels = 1;
  job.info.frames = frames;
  job.info.seekable = true;
  job.info.exact_seek = exact_seek;
  return job;
}

kd::Settings settings(double block, double hop) {
  kd::Settings s;
  s.block_seconds = block;
  s.hop_seconds = hop;
  return s;
}

struct SplitCase {
  long long frames;
  double block, hop;
  long long per_task;
  long long blocks;  // in the file
  size_t tasks;
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, RunsCoverEveryBlockOnce) {
  const SplitCase c = GetParam();
  const kd::Settings s = settings(c.block, c.hop);
  const std::vector<kd::FileJob> files{probed(c.frames)};
  ASSERT_EQ(kd::block_count(kd::make_plan(c.block, c.hop, false, 8000), c.frames), c.blocks);
  const std::vector<kd::Task> tasks = kd::plan_tasks(files, s, c.per_task);
  ASSERT_EQ(tasks.size(), c.tasks);
  long long next = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const kd::Task& t = tasks[i];
    SCOPED_TRACE(testing::Message() << "task " << i);
    EXPECT_EQ(t.file, 0u);
    EXPECT_EQ(t.first, next);
    EXPECT_EQ(t.first_of_file, i == 0);
    EXPECT_EQ(t.last_of_file, i + 1 == tasks.size());
    if (t.last_of_file) {
      // The last run goes on to the end, whatever the header said.
      EXPECT_EQ(t.limit, -1);
      EXPECT_GT(c.blocks - t.first, 0);
      EXPECT_LE(c.blocks - t.first, c.per_task);
    } else {
      EXPECT_EQ(t.limit, c.per_task);
      next += t.limit;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    testing::Values(
        // 16 blocks in runs of 8: two runs, not a third with nothing in it.
        SplitCase{16 * 8000, 1.0, 1.0, 8, 16, 2},
        SplitCase{16 * 8000 + 1, 1.0, 1.0, 8, 17, 3},
        SplitCase{15 * 8000 + 4000, 1.0, 1.0, 8, 16, 2},  // partial 16th block
        // Overlap: (frames - block) a multiple of the hop.
        SplitCase{8000 + 31 * 4000, 1.0, 0.5, 8, 32, 4},
        // Hop beyond the block.
        SplitCase{100 * 8000, 1.0, 2.5, 10, 40, 4},
        // No more blocks than a run: the file stays whole.
        SplitCase{8 * 8000, 1.0, 1.0, 8, 8, 1},
        SplitCase{3 * 8000, 1.0, 1.0, 8, 3, 1}));

TEST(Split, FilesThatStayWhole) {
  kd::FileJob stream;  // standard input: never probed
  stream.name = stream.path = "-";
  kd::FileJob failed = probed(800000);
  failed.error = "has 1 channel, no channel 2";
  kd::FileJob unknown_length = probed(-1);
  const kd::FileJob inexact = probed(800000, 8000, false);  // e.g. MP3
  const kd::FileJob splittable = probed(800000);
  const std::vector<kd::FileJob> files{stream, failed, unknown_length, inexact, splittable};

  const std::vector<kd::Task> tasks = kd::plan_tasks(files, settings(1.0, 1.0), 8);
  ASSERT_EQ(tasks.size(), 4u + 13u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tasks[i].file, i);
    EXPECT_EQ(tasks[i].first, 0);
    EXPECT_EQ(tasks[i].limit, -1);
    EXPECT_TRUE(tasks[i].first_of_file && tasks[i].last_of_file);
  }
  for (size_t i = 4; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].file, 4u);

  // One task per file without workers, and for --whole.
  EXPECT_EQ(kd::plan_tasks(files, settings(1.0, 1.0), 0).size(), files.size());
  kd::Settings whole = settings(1.0, 1.0);
  whole.whole = true;
  EXPECT_EQ(kd::plan_tasks(files, whole, 8).size(), files.size());
}

TEST(BlocksPerTask, AFewRunsPerWorkerOfAtLeastEightBlocks) {
  struct Case {
    long long blocks;
    int jobs;
    long long per_task;
  };
  for (const Case& c : {Case{1000, 1, 0}, Case{1000, 0, 0}, Case{100, 2, 13}, Case{64, 2, 8},
                        Case{65, 2, 9}, Case{10, 4, 8}, Case{0, 4, 8}, Case{3600, 15, 60},
                        Case{3601, 15, 61}}) {
    EXPECT_EQ(kd::blocks_per_task(c.blocks, c.jobs), c.per_task)
        << c.blocks << " blocks, " << c.jobs << " jobs";
  }
}

TEST(Measure, SecondsAndBlocksOfTheProbedFiles) {
  kd::FileJob failed = probed(16000, 16000);
  failed.error = "no channel 3";
  const std::vector<kd::FileJob> known{probed(20000), failed, probed(44100, 44100)};
  const kd::Workload w = kd::measure(known, settings(1.0, 1.0));
  EXPECT_DOUBLE_EQ(w.seconds, 2.5 + 1.0 + 1.0);
  EXPECT_EQ(w.blocks, 3 + 1);  // the failed file has none to analyse

  kd::FileJob stream;
  stream.path = "-";
  EXPECT_LT(kd::measure({probed(8000), stream}, settings(1.0, 1.0)).seconds, 0);
  EXPECT_LT(kd::measure({probed(-1), probed(8000)}, settings(1.0, 1.0)).seconds, 0);
  EXPECT_EQ(kd::measure({probed(-1), probed(8000)}, settings(1.0, 1.0)).blocks, 1);

  kd::Settings whole = settings(1.0, 1.0);
  whole.whole = true;
  EXPECT_EQ(kd::measure(known, whole).blocks, 0);
}

}  // namespace
