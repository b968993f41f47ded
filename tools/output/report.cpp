/*
 * Turns analysis results into text on an Output, in one of two forms behind the Report interface.
 * make_report() gives the aligned table for Format::table and the JSON Lines writer for the other
 * formats. The JSON Lines writer settles in its constructor which kinds of record it writes and
 * lets the other calls pass without output. The table writes a heading in begin_file(), a line per
 * block, and summaries and problems in end_file(). Both hold the Output by reference, so it must
 * outlive the report.
 */
#include "output/report.hpp"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "rules/json_text.hpp"
#include "output/output.hpp"
#include "rules/level.hpp"
#include "rules/settings.hpp"
#include "rules/block_line.hpp"

namespace korvane_detect {
namespace {

using nlohmann::json;

// A negative frame count means the length is not known; the summary's last_end then stands in for
// it.
long long duration_frames(const AudioInfo& info, const FileSummary& s) {
  return info.frames >= 0 ? info.frames : s.last_end;
}

// Each interval becomes a pair [start, end] in seconds. Starting from json::array() makes an empty
// list come out as [] and not as null.
json intervals_json(const std::vector<Interval>& intervals, int samplerate) {
  json list = json::array();
  for (const Interval& i : intervals) {
    list.push_back({seconds(i.start, samplerate), seconds(i.end, samplerate)});
  }
  return list;
}

// The 1-based channel of a record, when each channel is analysed on its own.
std::optional<int> user_channel(int channel) {
  if (channel < 0) return std::nullopt;
  return channel + 1;
}

// JSON Lines: block records, events and summaries, each kind written or not.
class JsonlReport : public Report {
 public:
  // Events can go with either of the other kinds: jsonl with summary_only and events writes events
  // and summaries but no blocks, while Format::events writes events whatever the other flags say.
  JsonlReport(const ReportOptions& o, Output& out)
      : blocks_(o.format == Format::jsonl && !o.summary_only),
        events_(o.format == Format::events || o.events),
        summaries_(o.format == Format::jsonl && o.summary_only),
        per_channel_(o.per_channel),
        out_(out) {}

  void begin_file(const FileView&) override {}

  void block(const FileView& f, const BlockResult& r) override {
    if (!blocks_) return;
    out_.write(block_line(f.name, f.info.samplerate, f.info.channels, r));
  }

  void event(const FileView& f, int channel, const EventLine& e) override {
    if (!events_) return;
    out_.write(format_event(f.name, user_channel(channel), e, f.info.samplerate));
  }

  void end_file(const FileView& f, const std::vector<FileSummary>& summaries,
                const std::vector<std::string>& problems) override {
    if (!summaries_) return;
    for (size_t c = 0; c < summaries.size(); ++c) {
      // The index is a channel number only with per_channel_. Otherwise the one summary covers the
      // whole file and the "channel" key is left out.
      write_summary(f, per_channel_ ? user_channel(static_cast<int>(c)) : std::nullopt,
                    summaries[c], problems);
    }
  }

 private:
  void write_summary(const FileView& f, std::optional<int> channel, const FileSummary& s,
                     const std::vector<std::string>& problems) {
    const int rate = f.info.samplerate;
    // ordered_json keeps the keys in the order set here; plain json would sort them by name.
    nlohmann::ordered_json o;
    o["file"] = f.name;
    if (const auto bytes = file_bytes(f.name)) o["file_bytes"] = *bytes;
    if (channel) o["channel"] = *channel;
    o["samplerate"] = rate;
    o["channels"] = f.info.channels;
    o["duration"] = seconds(duration_frames(f.info, s), rate);
    o["blocks"] = s.blocks;
    o["silent"] = s.silent;
    o["noise"] = s.noise;
    o["signal"] = s.signal;
    o["failed"] = s.failed;
    o["silent_intervals"] = intervals_json(s.silent_intervals, rate);
    o["noise_intervals"] = intervals_json(s.noise_intervals, rate);
    o["problems"] = problems;
    // An indent of -1 keeps the record on one line, as JSON Lines needs. With the replace handler,
    // bytes that are not UTF-8 become U+FFFD; the default handler would throw on them.
    out_.write(o.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  }

  bool blocks_;
  bool events_;
  bool summaries_;
  bool per_channel_;
  Output& out_;
};

// Aligned lines per block, with a channel column when each channel is
// analysed on its own, and each file's (each channel's) summary; no events.
class TableReport : public Report {
 public:
  TableReport(const ReportOptions& o, Output& out)
      : summary_only_(o.summary_only),
        per_channel_(o.per_channel),
        name_lines_(o.name_lines),
        analysis_(o.analysis),
        out_(out) {}

  void begin_file(const FileView& f) override {
    // The blank line goes between files, so none comes before the first.
    if (files_++ > 0) out_.write("\n");
    out_.print("%s: %d Hz, %d channel%s", f.name.c_str(), f.info.samplerate,
                 f.info.channels, f.info.channels == 1 ? "" : "s");
    if (f.info.frames >= 0) out_.print(", %.3f s", seconds(f.info.frames, f.info.samplerate));
    out_.print(" (%s)\n", f.info.format.c_str());
    if (analysis_ && !summary_only_) {
      const AnalysisParams& a = *analysis_;
      // The limits 30 and 1.0 are fixed text here; only the three thresholds are read from the
      // analysis parameters.
      out_.print("  silent: peak below %s dBFS; noise: above %% >= 30 (cells above %s dB), "
                 "cv <= 1.0 (of cells above %s dB)\n",
                 dbfs(a.silence_threshold).c_str(), shortest_text(a.db_threshold).c_str(),
                 shortest_text(a.cv_threshold).c_str());
    }
    if (!summary_only_) {
      if (per_channel_) out_.print("%4s", "ch");
      // The column widths are repeated in block() and must change in both places, as must the 4 of
      // the channel column.
      out_.print("%10s %10s %10s %7s %8s %8s %6s\n", "start", "end", "peak dBFS", "silent",
                   "above %", "cv", "noise");
    }
  }

  void block(const FileView& f, const BlockResult& r) override {
    if (summary_only_) return;
    const int rate = f.info.samplerate;
    if (name_lines_) out_.print("%s: ", f.name.c_str());
    if (per_channel_) out_.print("%4d", r.channel + 1);
    out_.print("%10.3f %10.3f", seconds(r.start, rate), seconds(r.end, rate));
    // A failed block keeps its times, but the message takes the place of all the measured columns.
    if (!r.error.empty()) {
      out_.print("  failed: %s\n", r.error.c_str());
      return;
    }
    out_.print(" %10s %7s %8s %8s %6s%s\n", dbfs(r.peak).c_str(),
                 r.silent ? "yes" : "no", fixed(r.above, 2).c_str(), fixed(r.cv, 3).c_str(),
                 r.noise ? "yes" : "no", r.partial ? "  (partial)" : "");
  }

  void event(const FileView&, int, const EventLine&) override {}

  void end_file(const FileView& f, const std::vector<FileSummary>& summaries,
                const std::vector<std::string>& problems) override {
    for (size_t c = 0; c < summaries.size(); ++c) {
      const FileSummary& s = summaries[c];
      // A channel's lines under its own heading, indented once more.
      std::string indent = "  ";
      if (per_channel_) {
        out_.print("  channel %zu:", c + 1);
        indent = "    ";
      }
      out_.print("%s%lld block%s: %lld silent, %lld noise, %lld signal",
                   per_channel_ ? " " : "  ", s.blocks, s.blocks == 1 ? "" : "s", s.silent,
                   s.noise, s.signal);
      if (s.failed > 0) out_.print(", %lld failed", s.failed);
      out_.write("\n");
      write_intervals(indent, "silent", s.silent_intervals, f.info.samplerate);
      write_intervals(indent, "noise", s.noise_intervals, f.info.samplerate);
    }
    // Problems belong to the file, not to a channel, so they come once, after all the summaries.
    for (const std::string& p : problems) out_.print("  problem: %s\n", p.c_str());
  }

 private:
  // The peak is an amplitude with 1.0 as 0 dBFS: 0.5 gives "-6.0". NaN shows as "-", and zero is
  // caught before the logarithm.
  static std::string dbfs(double peak) {
    if (std::isnan(peak)) return "-";
    if (peak <= 0.0) return "-inf";
    return fixed(20.0 * std::log10(peak), 1);
  }

  static std::string fixed(double v, int digits) {
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
  }

  void write_intervals(const std::string& margin, const char* label,
                       const std::vector<Interval>& intervals, int rate) {
    std::string line = margin + label + ":";
    // Padding to 8 characters after the margin lines up both lists: "silent:" gets one blank and
    // "noise:" two. With a margin of 2 the first interval starts after 10 characters.
    line.resize(margin.size() + 8, ' ');
    const size_t indent = line.size();
    if (intervals.empty()) line += "none";
    size_t width = line.size();
    // width counts the characters of the current row, which may reach 100. With a margin of 2,
    // entries such as "10.000-12.000," (14 characters) take the row to 24, 39, 54, 69, 84 and 99;
    // a seventh would need 114, so it starts a new row.
    for (size_t i = 0; i < intervals.size(); ++i) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "%.3f-%.3f%s", seconds(intervals[i].start, rate),
                    seconds(intervals[i].end, rate), i + 1 < intervals.size() ? "," : "");
      const size_t n = std::char_traits<char>::length(buf);
      // Long lists wrap under the first interval.
      if (i > 0 && width + 1 + n > 100) {
        line += "\n" + std::string(indent, ' ');
        width = indent;
      } else if (i > 0) {
        line += ' ';
        ++width;
      }
      line += buf;
      width += n;
    }
    out_.print("%s\n", line.c_str());
  }

  bool summary_only_;
  bool per_channel_;
  bool name_lines_;
  // Null when the thresholds are not to be named under the headings.
  const AnalysisParams* analysis_;
  Output& out_;
  // Counts the headings begun, for the blank line between files.
  int files_ = 0;
};

}  // namespace

std::unique_ptr<Report> make_report(const ReportOptions& options, Output& out) {
  if (options.format == Format::table) return std::make_unique<TableReport>(options, out);
  return std::make_unique<JsonlReport>(options, out);
}

}  // namespace korvane_detect
