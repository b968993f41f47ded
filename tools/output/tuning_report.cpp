/*
 * Writes the outcome of a tuning run as text: the chosen options, the verdicts by label, the
 * blocks that still disagree, and the room each threshold has. The first parts use the verdicts
 * found by the analysis at the chosen setting (o.tuned); the last works out verdicts anew from
 * each block's stored facts (o.blocks). The two lists run in parallel, index i being the same
 * block in both, and the code relies on that throughout.
 */
#include "output/tuning_report.hpp"

#include <cmath>
#include <cstdio>

#include "rules/level.hpp"

namespace korvane_detect {
namespace {

std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string dbfs_text(double amplitude) {
  if (std::isnan(amplitude)) return "-";
  if (amplitude <= 0.0) return "-inf dBFS";
  return fixed(dbfs_of_amplitude(amplitude), 1) + " dBFS";
}

// A level of the knob as the user reads it.
std::string level_text(Knob k, double v) {
  // An infinite end means that the threshold can move that way without limit.
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The silence threshold is an amplitude and is converted; the other two are in dB already.
  if (k == Knob::silence) return dbfs_text(v);
  return fixed(v, 2) + " dB";
}

// Below this distance to a level where a verdict changes, a threshold is
// fragile: the analysis parameters or a slightly different recording move
// cell levels by that much.
constexpr double kFragileDb = 1.0;

}  // namespace

void write_tuning_report(const TuningOutcome& o, const Settings& settings, Output& out) {
  const Tuning& t = o.tuning;
  long long agreeing = 0;
  // Counted afresh from the analysis, to be held against the tuner's own t.agreeing further down.
  // A failed block does not count as agreeing.
  for (size_t i = 0; i < o.tuned.size(); ++i) {
    agreeing += o.tuned[i].error.empty() && o.tuned[i].found == o.blocks[i].expected;
  }
  // A run of 0 of 0 blocks also comes this way, which keeps a zero total out of the division
  // below.
  if (t.agreeing == t.total) {
    out.print("Thresholds that give all %lld labelled blocks their expected verdict:\n", t.total);
  } else {
    out.print("No setting gives every labelled block its expected verdict. The best gives %lld "
              "of %lld blocks theirs (%.1f %%):\n",
              t.agreeing, t.total, 100.0 * static_cast<double>(t.agreeing) / static_cast<double>(t.total));
  }
  out.print("  %s\n", tuned_options(t).c_str());
  const AnalysisParams& a = settings.analysis;
  if (settings.whole) {
    out.print("  (for whole files");
  } else {
    out.print("  (for blocks of %s s every %s s", shortest_text(settings.block_seconds).c_str(),
              shortest_text(settings.hop_seconds).c_str());
  }
  out.print(", --window %s,%s --nperseg %d --noverlap %d --nfft %d)\n", a.window.at(0).c_str(),
            a.window.at(1).c_str(), a.nperseg, a.noverlap, a.nfft);
  if (agreeing != t.agreeing) {
    out.print("  The analysis at this setting gives %lld blocks their verdict, not %lld.\n",
              agreeing, t.agreeing);
  }

  out.write("\nVerdicts by label, found by the analysis at this setting:\n");
  out.print("  %-36s %8s %7s %7s %7s %7s %7s\n", "label", "expected", "blocks", "silent",
            "noise", "signal", "agree");
  for (size_t l = 0; l < o.labels.size(); ++l) {
    long long n = 0, silent = 0, noise = 0, signal = 0, agree = 0;
    for (size_t i = 0; i < o.tuned.size(); ++i) {
      const TunedBlock& b = o.tuned[i];
      if (b.label != l) continue;
      ++n;
      // A failed block counts in "blocks" but in no verdict column, so silent, noise and signal
      // can add up to less than "blocks".
      if (!b.error.empty()) continue;
      silent += b.found == Verdict::silent;
      noise += b.found == Verdict::noise;
      signal += b.found == Verdict::signal;
      agree += b.found == o.labels[l].expected;
    }
    out.print("  %-36s %8s %7lld %7lld %7lld %7lld %7lld\n", label_text(o.labels[l]).c_str(),
              verdict_name(o.labels[l].expected), n, silent, noise, signal, agree);
  }

  std::string disagreeing;
  long long listed = 0, others = 0;
  for (size_t i = 0; i < o.tuned.size(); ++i) {
    const TunedBlock& b = o.tuned[i];
    const Verdict expected = o.blocks[i].expected;
    if (b.error.empty() && b.found == expected) continue;
    // The list stops at 40 lines and the rest are only counted: 43 disagreeing blocks give 40
    // lines and "... and 3 more".
    if (listed == 40) {
      ++others;
      continue;
    }
    ++listed;
    char line[512];
    if (!b.error.empty()) {
      std::snprintf(line, sizeof line, "  %s %.3f-%.3f s: failed: %s\n",
                    o.labels[b.label].file.c_str(), b.start, b.end, b.error.c_str());
    } else {
      std::snprintf(line, sizeof line,
                    "  %s %.3f-%.3f s: expected %s, found %s (peak %s, above %s %%, cv %s)\n",
                    o.labels[b.label].file.c_str(), b.start, b.end, verdict_name(expected),
                    verdict_name(b.found), dbfs_text(b.peak).c_str(), fixed(b.above, 2).c_str(),
                    fixed(b.cv, 3).c_str());
    }
    disagreeing += line;
  }
  if (!disagreeing.empty()) {
    out.write("\nBlocks that still disagree:\n");
    out.write(disagreeing);
    if (others > 0) out.print("  ... and %lld more\n", others);
  }

  out.write("\nHow far each threshold can move before a labelled block changes its verdict:\n");
  for (Knob k : {Knob::silence, Knob::db, Knob::cv}) {
    const Span& s = t.span(k);
    const double margin = margin_db(t, k);
    out.print("  %s %s: from %s to %s", knob_option(k), threshold_text(t, k).c_str(),
              level_text(k, s.low).c_str(), level_text(k, s.high).c_str());
    // An infinite margin has no nearer end to name. Otherwise the unrounded margin decides: 0.96
    // prints as 1.0 dB and is still called fragile.
    if (std::isinf(margin)) out.write(", every block alike\n");
    else out.print(" (%.1f dB to the nearer end)%s\n", margin, margin < kFragileDb ? ": fragile" : "");
    // Each finite end is tried in turn, low before high: the verdicts at the chosen thresholds are
    // compared with those at the thresholds beyond that end. An infinite end has no change to
    // report and is skipped.
    for (bool above : {false, true}) {
      if (std::isinf(above ? s.high : s.low)) continue;
      const Thresholds past = beyond(t, k, above);
      long long changed = 0, gained = 0, lost = 0;
      std::string first;
      for (size_t i = 0; i < o.blocks.size(); ++i) {
        const Verdict now = verdict_of(o.blocks[i].facts, t.thresholds);
        const Verdict then = verdict_of(o.blocks[i].facts, past);
        if (now == then) continue;
        ++changed;
        // A block that goes from one wrong verdict to another counts as changed but as neither
        // gained nor lost. With 5 changed, 1 gained and 3 lost, the line says "5 blocks change
        // (agreeing -2)".
        gained += then == o.blocks[i].expected;
        lost += now == o.blocks[i].expected;
        // Only the first changed block, in block order, is named as an example.
        if (first.empty()) {
          char buf[400];
          std::snprintf(buf, sizeof buf, "%s %.3f-%.3f s from %s to %s",
                        o.labels[o.tuned[i].label].file.c_str(), o.tuned[i].start, o.tuned[i].end,
                        verdict_name(now), verdict_name(then));
          first = buf;
        }
      }
      out.print("    %s %s: %lld block%s change%s (agreeing %+lld), first %s\n",
                above ? "above" : "below", level_text(k, above ? s.high : s.low).c_str(), changed,
                changed == 1 ? "" : "s", changed == 1 ? "s" : "", gained - lost, first.c_str());
    }
  }
}

}  // namespace korvane_detect
