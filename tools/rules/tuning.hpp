// The search for thresholds that give labelled blocks the verdicts a person
// expects. Pure: it works on what the analysis found in each block, reduced
// once to the few levels at which that block's verdict can change, and
// counts.
//
// The library's verdict per block: silent when the peak is below
// silence_threshold; otherwise noise when at least 30 % of the dB
// spectrogram's cells lie strictly above db_threshold, the coefficient of
// variation of the cells strictly above cv_threshold is at most 1.0 (one cell
// per grid block: that holds when at least half of the cells lie above, or
// none does) and every fluctuation ratio is at most 1.0 (which no threshold
// moves). So a block is told by its peak and three levels: the 30 % edge,
// the 50 % edge and its loudest cell.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_detect {

enum class Verdict { silent, noise, signal };

const char* verdict_name(Verdict v);
// The verdict `name` names ("silent", "noise", "signal"); none for another word.
std::optional<Verdict> verdict_named(std::string_view name);

struct Thresholds {
  double silence = 0.0;  // linear amplitude
  double db = 0.0;       // dB, cells of the dB spectrogram
  double cv = 0.0;       // dB
};

// What decides one block's verdict at any thresholds. Levels are -inf where
// no threshold reaches them (too few cells that are not NaN).
struct BlockFacts {
  double peak = 0.0;         // NaN: never silent
  bool steady = false;       // every fluctuation ratio <= 1.0
  double loud_edge = 0.0;    // above % >= 30 exactly when db_threshold < loud_edge
  double even_edge = 0.0;    // >= half the cells above exactly when cv_threshold < even_edge
  double top = 0.0;          // no cell above exactly when cv_threshold >= top
};

// The facts of a block from its peak, its fluctuation ratios and all cells
// of its dB spectrogram (any order; NaN cells count in the total only).
BlockFacts block_facts(double peak, const std::vector<double>& ratios, std::vector<double> cells);

Verdict verdict_of(const BlockFacts& block, const Thresholds& t);

struct LabelledBlock {
  BlockFacts facts;
  Verdict expected = Verdict::signal;
};

// Where a threshold can lie without changing any labelled block's verdict:
// (low, high] for the silence threshold, [low, high) for the dB levels;
// infinite at an open end.
struct Span {
  double low = 0.0;
  double high = 0.0;
};

enum class Knob { silence, db, cv };

struct Tuning {
  Thresholds thresholds;
  // The silence threshold as the dBFS level it was chosen as; NaN when it
  // is a linear value (0, or a span too narrow for a round level).
  double silence_dbfs = std::numeric_limits<double>::quiet_NaN();
  long long agreeing = 0;  // labelled blocks given the expected verdict
  long long total = 0;
  Span silence, db, cv;
  const Span& span(Knob k) const { return k == Knob::silence ? silence : k == Knob::db ? db : cv; }
};

// The setting with the most blocks given their expected verdict; among those
// the one whose thresholds lie farthest (in dB) from the nearest level at which a
// verdict changes, each in the middle of its span, rounded to as few digits
// as stay inside it. Without blocks: the library's defaults.
Tuning tune(const std::vector<LabelledBlock>& blocks);

// The command-line option of a knob ("--db-threshold").
const char* knob_option(Knob k);

// The chosen value of a knob as its option takes it ("-60dBFS", "-80").
std::string threshold_text(const Tuning& tuning, Knob k);

// "--silence-threshold -60dBFS --db-threshold -80 --cv-threshold -87.5".
std::string tuned_options(const Tuning& tuning);

// Where one threshold of `t` can lie without changing any block's verdict.
Span verdict_span(const std::vector<LabelledBlock>& blocks, const Thresholds& t, Knob knob);

// `t` with one threshold moved just past one end of its span (`above`:
// past the high end); the end must be finite.
Thresholds beyond(const Tuning& tuning, Knob knob, bool above);

// Distance in dB from the chosen threshold to the nearer end of its span;
// infinite when both ends are open.
double margin_db(const Tuning& tuning, Knob knob);

// How the verdicts move with one threshold, the others as tuned: one point
// per level at which some block's verdict changes, with the counts from
// that level up to the next (from the lowest level down for the first).
struct SweepPoint {
  double value = 0.0;  // threshold (linear amplitude for the silence knob)
  long long silent = 0, noise = 0, signal = 0, agreeing = 0;
};
std::vector<SweepPoint> sweep(const std::vector<LabelledBlock>& blocks, const Tuning& tuning,
                              Knob knob);

}  // namespace korvane_detect
