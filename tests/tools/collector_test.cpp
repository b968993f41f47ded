// The collector turns a run's events into the report: each stretch event
// right after the block line that decided it, open stretches closed at the
// end of a file, stalls told without touching the stretches, and a summary
// and events of their own for each channel.
#include "output/collector.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers.hpp"

namespace korvane_detect {
namespace {

// Ordered: the order of the fields is part of the format.
using json = nlohmann::ordered_json;

// 10 frames a second: a 10-frame block is 1 s.
constexpr int kRate = 10;

// The output of a collector over one file of `channels` channels, read
// back as JSON lines.
class Collected {
 public:
  explicit Collected(ReportOptions report, double min_duration = 0.0, double min_return = 0.0,
               int channels = 1) {
    const int fd = memfd_create("collected", MFD_CLOEXEC);
    read_fd_ = dup(fd);
    out_ = std::make_unique<Output>(fd, "collected", false);
    FileJob job;
    job.name = "in.wav";
    job.path = "/in.wav";
    job.probed = true;
    job.info.samplerate = kRate;
    job.info.channels = channels;
    job.info.frames = -1;
    files_.push_back(job);
    tasks_.push_back(Task{});
    report_ = make_report(report, *out_);
    CollectorOptions options;
    options.per_channel = report.per_channel;
    options.min_duration = min_duration;
    options.min_return = min_return;
    collector_ = std::make_unique<Collector>(files_, tasks_, *report_, progress_, *out_, options);
    collector_->opened(0, files_[0].info);
  }
  ~Collected() { close(read_fd_); }

  // One 10-frame block per letter from block `first` on: S silent, N noise,
  // . signal, F failed.
  void blocks(const std::string& kinds, long long first = 0, int channel = -1) {
    for (size_t i = 0; i < kinds.size(); ++i) block(first + static_cast<long long>(i), kinds[i], channel);
  }
  void block(long long index, char kind, int channel = -1) {
    BlockResult r;
    r.index = index;
    r.start = index * 10;
    r.end = r.start + 10;
    r.channel = channel;
    r.silent = kind == 'S';
    r.noise = kind == 'N';
    if (kind == 'F') r.error = "analysis failed";
    r.json = "{}";
    collector_->block(0, r);
  }
  Collector& collector() { return *collector_; }

  std::vector<json> lines() {
    out_->flush();
    std::vector<json> parsed;
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(read_fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      EXPECT_NE(nl, std::string::npos) << "a line without its newline";
      if (nl == std::string::npos) break;
      parsed.push_back(json::parse(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return parsed;
  }

  // What each line is: "block 3", an event's name, or "summary".
  std::vector<std::string> shape() {
    std::vector<std::string> out;
    for (const json& l : lines()) {
      std::string s = l.contains("event")   ? l["event"].get<std::string>()
                      : l.contains("block") ? "block " + std::to_string(l["block"].get<int>())
                                            : "summary";
      if (l.contains("channel")) s += " ch" + std::to_string(l["channel"].get<int>());
      out.push_back(s);
    }
    return out;
  }

 private:
  int read_fd_ = -1;
  std::unique_ptr<Output> out_;
  std::vector<FileJob> files_;
  std::vector<Task> tasks_;
  Progress progress_{false};
  std::unique_ptr<Report> report_;
  std::unique_ptr<Collector> collector_;
};

const ReportOptions kBlocksAndEvents{Format::jsonl, false, true, false};
const ReportOptions kEventsOnly{Format::events, false, false, false};
const ReportOptions kSummaryAndEvents{Format::jsonl, true, true, false};

using Shape = std::vector<std::string>;

TEST(Collector, EventsFollowTheBlockThatDecidedThem) {
  Collected run(kBlocksAndEvents);
  run.blocks("SS.NN");
  run.collector().finished(0, {}, {});
  EXPECT_EQ(run.shape(), (Shape{"block 0", "silence_start", "block 1", "block 2", "silence_end",
                                "block 3", "noise_start", "block 4", "noise_end"}));
  const std::vector<json> l = run.lines();
  EXPECT_EQ(l[4], json::parse(R"({"file":"in.wav","event":"silence_end","time":2.0,
                                  "detected_at":3.0,"duration":2.0})"));
  // Open at the end of the input: ends there, cut off.
  EXPECT_EQ(l[8], json::parse(R"({"file":"in.wav","event":"noise_end","time":5.0,
                                  "detected_at":5.0,"duration":2.0,"cut_off":true})"));
}

TEST(Collector, EventsFormatWritesNothingElse) {
  Collected run(kEventsOnly, 2.0);
  run.blocks("S.SSS");
  run.collector().finished(0, {}, {});
  // The first silent block is too short to be reported.
  EXPECT_EQ(run.shape(), (Shape{"silence_start", "silence_end"}));
  EXPECT_EQ(run.lines()[0]["time"], 2.0);
  EXPECT_EQ(run.lines()[0]["detected_at"], 4.0);
}

TEST(Collector, TaskStoppedEarlyClosesItsStretchesBeforeTheSummary) {
  // An interrupt or a closed pipe ends the task with an error: what is
  // open still ends, cut off, and the summary lists it.
  Collected run(kSummaryAndEvents);
  run.blocks("NNN");
  run.collector().finished(0, "interrupted", {});
  EXPECT_EQ(run.shape(), (Shape{"noise_start", "noise_end", "summary"}));
  const std::vector<json> l = run.lines();
  EXPECT_EQ(l[1]["cut_off"], true);
  EXPECT_EQ(l[2]["noise_intervals"], json::parse("[[0.0, 3.0]]"));
  EXPECT_EQ(l[2]["problems"], json::parse(R"(["interrupted"])"));
  EXPECT_TRUE(run.collector().failed());
}

TEST(Collector, StallInsideAStretchEndsNothing) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point at(milliseconds(1797811200123LL));
  Collected run(kBlocksAndEvents);
  run.blocks("SS");
  run.collector().stalled(0, 20, at);
  // Told once, however often the runtime notices.
  run.collector().stalled(0, 20, at + milliseconds(5000));
  run.collector().resumed(0, 20, at + milliseconds(30000));
  run.blocks("S.", 2);
  run.collector().finished(0, {}, {});
  EXPECT_EQ(run.shape(), (Shape{"block 0", "silence_start", "block 1", "stalled", "resumed",
                                "block 2", "block 3", "silence_end"}));
  const std::vector<json> l = run.lines();
  EXPECT_EQ(l[3], json::parse(R"({"file":"in.wav","event":"stalled","time":2.0,
                                  "detected_at":2.0,"wall_time":"2026-12-21T00:00:00.123Z"})"));
  EXPECT_EQ(l[4]["wall_time"], "2026-12-21T00:00:30.123Z");
  EXPECT_EQ(l[7]["duration"], 3.0);
}

TEST(Collector, OutageInsideAStretchEndsNothingAndTakesInAStall) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point at(milliseconds(1797811200123LL));
  Collected run(kEventsOnly);
  run.blocks("SS");
  // A stall that turns out to be the stream going away: one outage, ended
  // by the up alone; stalls and downs told again meanwhile are not news.
  run.collector().stalled(0, 20, at);
  run.collector().down(0, 20, at + milliseconds(10000), "no data for 10 s");
  run.collector().stalled(0, 20, at + milliseconds(11000));
  run.collector().down(0, 20, at + milliseconds(12000), "HTTP 503 Service Unavailable");
  run.collector().resumed(0, 20, at + milliseconds(13000));
  run.collector().up(0, 20, at + milliseconds(40000));
  run.blocks("S.", 2);
  run.collector().finished(0, {}, {});
  EXPECT_EQ(run.shape(), (Shape{"silence_start", "stalled", "down", "up", "silence_end"}));
  const std::vector<json> l = run.lines();
  EXPECT_EQ(l[2], json::parse(R"({"file":"in.wav","event":"down","time":2.0,"detected_at":2.0,
                                  "wall_time":"2026-12-21T00:00:10.123Z",
                                  "reason":"no data for 10 s"})"));
  EXPECT_EQ(l[3], json::parse(R"({"file":"in.wav","event":"up","time":2.0,"detected_at":2.0,
                                  "wall_time":"2026-12-21T00:00:40.123Z"})"));
  // Three blocks of silence, however long the station was away.
  EXPECT_EQ(l[4]["duration"], 3.0);
  EXPECT_FALSE(run.collector().failed());
}

TEST(Collector, UpWithoutADownIsNoEvent) {
  Collected run(kEventsOnly);
  run.collector().up(0, 0, std::chrono::system_clock::now());
  run.blocks("SS");
  run.collector().finished(0, {}, {});
  EXPECT_EQ(run.shape(), (Shape{"silence_start", "silence_end"}));
}

TEST(Collector, BlockPastAStallNotYetResumedIsTaken) {
  // The resumption may be told after audio from beyond the stall arrived.
  Collected run(kEventsOnly);
  run.blocks("SS");
  run.collector().stalled(0, 20, std::chrono::system_clock::now());
  run.blocks("S", 2);
  run.collector().resumed(0, 20, std::chrono::system_clock::now());
  run.collector().finished(0, {}, {});
  EXPECT_EQ(run.shape(), (Shape{"silence_start", "stalled", "resumed", "silence_end"}));
  EXPECT_EQ(run.lines()[3]["duration"], 3.0);
}

TEST(Collector, EachChannelHasItsOwnStretchesEventsAndSummary) {
  Collected run({Format::jsonl, true, true, true}, 0.0, 0.0, 2);
  // Left drops out after 1 s; right is noise throughout.
  const std::string left = "..SS", right = "NNNN";
  for (long long k = 0; k < 4; ++k) {
    run.block(k, left[k], 0);
    run.block(k, right[k], 1);
  }
  run.collector().stalled(0, 40, std::chrono::system_clock::now());
  run.collector().finished(0, {}, {});
  EXPECT_EQ(run.shape(), (Shape{"noise_start ch2", "silence_start ch1", "stalled ch1",
                                "stalled ch2", "silence_end ch1", "noise_end ch2", "summary ch1",
                                "summary ch2"}));
  const std::vector<json> l = run.lines();
  EXPECT_EQ(l[6]["silent_intervals"], json::parse("[[2.0, 4.0]]"));
  EXPECT_EQ(l[6]["noise_intervals"], json::array());
  EXPECT_EQ(l[7]["noise_intervals"], json::parse("[[0.0, 4.0]]"));
  EXPECT_EQ(l[7]["blocks"], 4);
  EXPECT_EQ(l[7].begin().key(), "file");
  EXPECT_EQ(std::next(l[7].begin()).key(), "channel");
}

// ---------------------------------------------------------------------------
// Summaries and events are the same stretches, whatever the options.
// ---------------------------------------------------------------------------
std::vector<Interval> paired(const std::vector<StretchEvent>& events, StretchEvent::Type start,
                             StretchEvent::Type end) {
  std::vector<Interval> out;
  long long open = -1;
  for (const StretchEvent& e : events) {
    if (e.type == start) {
      EXPECT_EQ(open, -1) << "two starts without an end";
      open = e.time;
    } else if (e.type == end) {
      EXPECT_EQ(e.time - open, e.duration);
      out.push_back({open, e.time});
      open = -1;
    }
  }
  EXPECT_EQ(open, -1) << "a start without its end";
  return out;
}

TEST(FileSummary, IntervalsAreThoseOfTheEvents) {
  std::mt19937 rng(11);
  const char kinds[] = "SSNN.F";
  for (int trial = 0; trial < 300; ++trial) {
    const double min_duration = (rng() % 5) * 0.5;
    const double min_return = (rng() % 4) * 0.5;
    const long long length = 10, hop = 5 + rng() % 10;  // overlapping, touching, with gaps
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", min_duration " << min_duration
                                    << ", min_return " << min_return << ", hop " << hop);
    FileSummary s(kRate, min_duration, min_return);
    std::vector<StretchEvent> events;
    const int blocks = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < blocks; ++k) {
      BlockResult r;
      r.index = k;
      r.start = k * hop;
      r.end = r.start + length;
      const char kind = kinds[rng() % 6];
      r.silent = kind == 'S';
      r.noise = kind == 'N';
      if (kind == 'F') r.error = "failed";
      for (const StretchEvent& e : s.add(r)) events.push_back(e);
    }
    const std::vector<Interval> silent_before = s.silent_intervals;
    const std::vector<Interval> noise_before = s.noise_intervals;
    for (const StretchEvent& e : s.finish()) events.push_back(e);
    using T = StretchEvent::Type;
    EXPECT_EQ(s.silent_intervals, paired(events, T::silence_start, T::silence_end));
    EXPECT_EQ(s.noise_intervals, paired(events, T::noise_start, T::noise_end));
    // What stood after the last block is what the end confirms.
    EXPECT_EQ(s.silent_intervals, silent_before);
    EXPECT_EQ(s.noise_intervals, noise_before);
  }
}

}  // namespace
}  // namespace korvane_detect
