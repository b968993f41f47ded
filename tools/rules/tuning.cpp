#include "rules/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

#include "defaults.hpp"
#include "rules/level.hpp"

namespace korvane_detect {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The noise verdict's fixed bounds.
constexpr double kMinAbovePercent = 30.0;

// The k-th largest (1-based) of `values`, which it reorders; -inf when
// there are fewer.
double kth_largest(std::vector<double>& values, size_t k) {
  if (k == 0 || k > values.size()) return -kInf;
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(values.begin(), nth, values.end(), std::greater<double>());
  return *nth;
}

// The fewest cells of `n` above the level that make the share reach 30 %,
// computed as the library computes the share.
size_t loud_count(size_t n) {
  const double total = static_cast<double>(n);
  size_t k = static_cast<size_t>(std::floor(total * 0.3));
  k = k > 2 ? k - 2 : 0;
  while (k < n && !(static_cast<double>(k) / total * 100.0 >= kMinAbovePercent)) ++k;
  return k;
}

}  // namespace

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::silent: return "silent";
    case Verdict::noise: return "noise";
    case Verdict::signal: return "signal";
  }
  return "signal";
}

std::optional<Verdict> verdict_named(std::string_view name) {
  for (Verdict v : {Verdict::silent, Verdict::noise, Verdict::signal}) {
    if (name == verdict_name(v)) return v;
  }
  return std::nullopt;
}

const char* knob_option(Knob k) {
  return k == Knob::silence ? "--silence-threshold" : k == Knob::db ? "--db-threshold" : "--cv-threshold";
}

std::string threshold_text(const Tuning& t, Knob k) {
  if (k == Knob::silence) {
    if (!std::isnan(t.silence_dbfs)) return shortest_text(t.silence_dbfs) + "dBFS";
    return shortest_text(t.thresholds.silence);
  }
  return shortest_text(k == Knob::db ? t.thresholds.db : t.thresholds.cv);
}

std::string tuned_options(const Tuning& tuning) {
  std::string s;
  for (Knob k : {Knob::silence, Knob::db, Knob::cv}) {
    if (!s.empty()) s += ' ';
    s += std::string(knob_option(k)) + " " + threshold_text(tuning, k);
  }
  return s;
}

BlockFacts block_facts(double peak, const std::vector<double>& ratios, std::vector<double> cells) {
  BlockFacts f;
  f.peak = peak;
  // NaN compares false, so a NaN ratio is not steady.
  f.steady = std::all_of(ratios.begin(), ratios.end(), [](double r) { return r <= 1.0; });
  const size_t n = cells.size();
  cells.erase(std::remove_if(cells.begin(), cells.end(), [](double c) { return std::isnan(c); }),
              cells.end());
  if (n == 0) {
    f.loud_edge = f.even_edge = f.top = -kInf;
    return f;
  }
  f.loud_edge = kth_largest(cells, loud_count(n));
  // The coefficient of variation of k marked cells of n is sqrt((n-k)/k):
  // at most 1.0 exactly when 2k >= n.
  f.even_edge = kth_largest(cells, (n + 1) / 2);
  f.top = cells.empty() ? -kInf : *std::max_element(cells.begin(), cells.end());
  return f;
}

Verdict verdict_of(const BlockFacts& b, const Thresholds& t) {
  if (b.peak < t.silence) return Verdict::silent;
  const bool loud = t.db < b.loud_edge;
  const bool even = t.cv < b.even_edge || t.cv >= b.top;
  return b.steady && loud && even ? Verdict::noise : Verdict::signal;
}

namespace {

// The finite values among `v`, sorted, each once.
std::vector<double> levels(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Intervals between the levels: interval i runs from level i-1 to level i
// (-inf before the first, +inf after the last). How many intervals lie
// below `x`'s own level, i.e. the first interval whose upper end exceeds x
// is at index `upper_index`: for x finite its position + 1.
long index_of(const std::vector<double>& lv, double x) {
  if (x == kInf) return static_cast<long>(lv.size()) + 1;
  if (!(x > -kInf)) return 0;
  return static_cast<long>(std::lower_bound(lv.begin(), lv.end(), x) - lv.begin()) + 1;
}

Span interval(const std::vector<double>& lv, long i) {
  return {i == 0 ? -kInf : lv[static_cast<size_t>(i - 1)],
          i == static_cast<long>(lv.size()) ? kInf : lv[static_cast<size_t>(i)]};
}

// Room given beyond an open end: the threshold goes this far past the last
// level at which a verdict changes.
constexpr double kOpenRoom = 10.0;

// How far (dB) the threshold that pick() places in the span is from its
// nearer end.
double half_width(double low, double high) {
  if (low == -kInf || high == kInf) return kOpenRoom;
  return (high - low) / 2;
}

double half_width_db(const Span& s) { return half_width(s.low, s.high); }

double silence_half_width_db(const Span& s) {
  if (!(s.high > 0.0)) return 0.0;  // only 0 itself: nothing silent
  return half_width(s.low > 0.0 ? dbfs_of_amplitude(s.low) : -kInf,
                    s.high == kInf ? kInf : dbfs_of_amplitude(s.high));
}

// How a candidate ranks after its score: the smallest half-width, then the
// sum of the distances (each counted up to 60 dB).
struct Rank {
  long long score = -1;
  double least = -kInf;
  double sum = -kInf;
  bool operator>(const Rank& o) const {
    if (score != o.score) return score > o.score;
    if (least != o.least) return least > o.least;
    return sum > o.sum;
  }
};

Rank rank_of(long long score, double a, double b, double c) {
  const double h[3] = {a, b, c};
  Rank r;
  r.score = score;
  r.least = std::min({h[0], h[1], h[2]});
  r.sum = 0;
  for (double x : h) r.sum += std::min(x, 60.0);
  return r;
}

// A value inside [low, high) (or (low, high] with `closed_high`) with as
// few digits as keep it in the middle half of the span; open ends get 10 dB
// of room.
double pick(const Span& s, bool closed_high, double fallback) {
  double low = s.low, high = s.high;
  if (low == -kInf && high == kInf) return fallback;
  if (low == -kInf) low = high - 2 * kOpenRoom;
  if (high == kInf) high = low + 2 * kOpenRoom;
  const double mid = low + (high - low) / 2;
  auto inside = [&](double v) {
    const bool above = closed_high ? v > s.low : v >= s.low;
    const bool below = closed_high ? v <= s.high : v < s.high;
    return above && below && std::fabs(v - mid) <= (high - low) / 4;
  };
  for (double step = 10.0; step >= 1e-9; step /= 10) {
    for (double scale : {1.0, 0.5}) {
      const double v = std::round(mid / (step * scale)) * (step * scale);
      if (inside(v)) return v;
    }
  }
  return mid;
}

// The silence threshold for (low, high], in dBFS steps: the linear value
// and the dBFS level it is (NaN when not a level).
std::pair<double, double> pick_silence(const Span& s) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (!(s.high > 0.0)) return {0.0, kNaN};  // nothing may be silent, even a peak of 0
  const Span db{s.low > 0.0 ? dbfs_of_amplitude(s.low) : -kInf,
                s.high == kInf ? kInf : dbfs_of_amplitude(s.high)};
  const double chosen_db = pick(db, true, dbfs_of_amplitude(korvane::defaults::silence_threshold));
  const double v = amplitude_of_dbfs(chosen_db);
  if (v > s.low && v <= s.high) return {v, chosen_db};
  return {s.high, kNaN};  // a span too narrow for a rounded level
}

struct Best {
  Rank rank;
  Span silence, db, cv;
};

}  // namespace

Tuning tune(const std::vector<LabelledBlock>& blocks) {
  Tuning out;
  out.total = static_cast<long long>(blocks.size());
  out.thresholds = {korvane::defaults::silence_threshold, korvane::defaults::db_threshold,
                    korvane::defaults::cv_threshold};
  out.silence = out.db = out.cv = {-kInf, kInf};
  if (blocks.empty()) return out;

  // Silence intervals k = 0..m: (p_k, p_k+1]; a block is silent in interval
  // k when its peak's rank (1-based) is at most k.
  std::vector<double> peaks;
  for (const auto& b : blocks) peaks.push_back(b.facts.peak);
  const std::vector<double> p = levels(peaks);
  const long m = static_cast<long>(p.size());
  std::vector<long> rank(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const double x = blocks[i].facts.peak;
    rank[i] = std::isfinite(x) ? index_of(p, x) : m + 1;
  }
  // base[k]: blocks right whatever the dB levels; open[k]: blocks the dB
  // levels decide.
  std::vector<long long> base(static_cast<size_t>(m) + 1, 0), open(static_cast<size_t>(m) + 1, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Verdict e = blocks[i].expected;
    const long r = rank[i];
    for (long k = 0; k <= m; ++k) {  // O(blocks x peaks) of additions at most
      const bool silent = r <= k;
      if (e == Verdict::silent) base[static_cast<size_t>(k)] += silent;
      else if (!silent) {
        if (!blocks[i].facts.steady) base[static_cast<size_t>(k)] += e == Verdict::signal;
        else ++open[static_cast<size_t>(k)];
      }
    }
  }
  std::vector<long> order(static_cast<size_t>(m) + 1);
  std::iota(order.begin(), order.end(), 0);
  auto bound = [&](long k) { return base[static_cast<size_t>(k)] + open[static_cast<size_t>(k)]; };
  std::stable_sort(order.begin(), order.end(), [&](long a, long b) { return bound(a) > bound(b); });

  Best best;
  for (const long k : order) {
    const Span s_span = interval(p, k);
    const double s_half = silence_half_width_db(s_span);
    // No candidate of this interval can rank higher: its best score is the
    // bound, its smallest half-width at most the silence one.
    if (bound(k) < best.rank.score) break;
    if (bound(k) == best.rank.score && s_half <= best.rank.least) continue;

    std::vector<size_t> counted;
    long long signals = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Verdict e = blocks[i].expected;
      if (e == Verdict::silent || rank[i] <= k || !blocks[i].facts.steady) continue;
      counted.push_back(i);
      signals += e == Verdict::signal;
    }
    std::vector<double> a_values, e_values;
    for (size_t i : counted) {
      a_values.push_back(blocks[i].facts.loud_edge);
      e_values.push_back(blocks[i].facts.even_edge);
      e_values.push_back(blocks[i].facts.top);
    }
    const std::vector<double> a = levels(a_values), e = levels(e_values);
    const long q = static_cast<long>(a.size()), r = static_cast<long>(e.size());
    // Blocks by the number of dB intervals in which they may be noise.
    struct Entry { long ia, jb, jm; int w; };
    std::vector<Entry> entries;
    for (size_t i : counted) {
      const BlockFacts& f = blocks[i].facts;
      entries.push_back({index_of(a, f.loud_edge), index_of(e, f.even_edge), index_of(e, f.top),
                         blocks[i].expected == Verdict::noise ? 1 : -1});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.ia > y.ia; });
    // Sweep db_threshold down: a block may be noise in interval i when
    // i < ia. diff over the cv intervals: its noise test passes for j < jb
    // and for j >= jm.
    std::vector<long long> diff(static_cast<size_t>(r) + 2, 0);
    size_t next = 0;
    const long long base_k = base[static_cast<size_t>(k)] + signals;
    for (long i = q; i >= 0; --i) {
      for (; next < entries.size() && entries[next].ia > i; ++next) {
        const Entry& en = entries[next];
        diff[0] += en.w;
        diff[static_cast<size_t>(en.jb)] -= en.w;
        diff[static_cast<size_t>(en.jm)] += en.w;
      }
      const Span d_span = interval(a, i);
      const double d_half = half_width_db(d_span);
      long long running = 0;
      for (long j = 0; j <= r; ++j) {
        running += diff[static_cast<size_t>(j)];
        const long long score = base_k + running;
        if (score < best.rank.score) continue;
        const Span c_span = interval(e, j);
        const Rank rk = rank_of(score, s_half, d_half, half_width_db(c_span));
        if (rk > best.rank) best = {rk, s_span, d_span, c_span};
      }
    }
  }
  out.agreeing = best.rank.score;
  std::tie(out.thresholds.silence, out.silence_dbfs) = pick_silence(best.silence);
  out.thresholds.db = pick(best.db, false, korvane::defaults::db_threshold);
  out.thresholds.cv = pick(best.cv, false, korvane::defaults::cv_threshold);
  // The search's spans count only the blocks its score depends on; what is
  // reported is where any labelled block's verdict changes.
  out.silence = verdict_span(blocks, out.thresholds, Knob::silence);
  out.db = verdict_span(blocks, out.thresholds, Knob::db);
  out.cv = verdict_span(blocks, out.thresholds, Knob::cv);
  return out;
}

Span verdict_span(const std::vector<LabelledBlock>& blocks, const Thresholds& t, Knob knob) {
  std::vector<double> values;
  for (const auto& b : blocks) {
    if (knob == Knob::silence) values.push_back(b.facts.peak);
    else if (knob == Knob::db) values.push_back(b.facts.loud_edge);
    else {
      values.push_back(b.facts.even_edge);
      values.push_back(b.facts.top);
    }
  }
  const std::vector<double> lv = levels(values);
  const double v = knob == Knob::silence ? t.silence : knob == Knob::db ? t.db : t.cv;
  auto changes = [&](double to) {
    Thresholds moved = t;
    (knob == Knob::silence ? moved.silence : knob == Knob::db ? moved.db : moved.cv) = to;
    for (const auto& b : blocks) {
      if (verdict_of(b.facts, moved) != verdict_of(b.facts, t)) return true;
    }
    return false;
  };
  // Silence: (low, high], the threshold at low or just above high differs;
  // dB levels: [low, high), just below low or at high.
  Span s{-kInf, kInf};
  const bool closed_high = knob == Knob::silence;
  auto up = std::upper_bound(lv.begin(), lv.end(), v);
  if (closed_high) up = std::lower_bound(lv.begin(), lv.end(), v);
  for (auto it = up; it != lv.end(); ++it) {
    if (changes(closed_high ? std::nextafter(*it, kInf) : *it)) {
      s.high = *it;
      break;
    }
  }
  for (auto it = up; it != lv.begin();) {
    --it;
    if (changes(closed_high ? *it : std::nextafter(*it, -kInf))) {
      s.low = *it;
      break;
    }
  }
  return s;
}

Thresholds beyond(const Tuning& tuning, Knob knob, bool above) {
  Thresholds t = tuning.thresholds;
  const Span& s = tuning.span(knob);
  if (knob == Knob::silence) {
    // (low, high]: low itself is past the low end.
    t.silence = above ? std::nextafter(s.high, kInf) : s.low;
  } else {
    double& v = knob == Knob::db ? t.db : t.cv;
    v = above ? s.high : std::nextafter(s.low, -kInf);
  }
  return t;
}

double margin_db(const Tuning& tuning, Knob knob) {
  const Span& s = tuning.span(knob);
  if (knob == Knob::silence) {
    const double v = dbfs_of_amplitude(tuning.thresholds.silence);
    const double low = s.low > 0.0 ? dbfs_of_amplitude(s.low) : -kInf;
    const double high = s.high == kInf ? kInf : dbfs_of_amplitude(s.high);
    return std::min(v - low, high - v);
  }
  const double v = knob == Knob::db ? tuning.thresholds.db : tuning.thresholds.cv;
  return std::min(v - s.low, s.high - v);
}

std::vector<SweepPoint> sweep(const std::vector<LabelledBlock>& blocks, const Tuning& tuning,
                              Knob knob) {
  std::vector<double> values;
  for (const auto& b : blocks) {
    const BlockFacts& f = b.facts;
    if (knob == Knob::silence) values.push_back(f.peak);
    else if (knob == Knob::db) values.push_back(f.loud_edge);
    else {
      values.push_back(f.even_edge);
      values.push_back(f.top);
    }
  }
  const std::vector<double> lv = levels(values);
  std::vector<SweepPoint> points;
  auto count_at = [&](double v) {
    Thresholds t = tuning.thresholds;
    (knob == Knob::silence ? t.silence : knob == Knob::db ? t.db : t.cv) = v;
    SweepPoint pt;
    for (const auto& b : blocks) {
      const Verdict found = verdict_of(b.facts, t);
      pt.silent += found == Verdict::silent;
      pt.noise += found == Verdict::noise;
      pt.signal += found == Verdict::signal;
      pt.agreeing += found == b.expected;
    }
    return pt;
  };
  for (size_t i = 0; i < lv.size(); ++i) {
    // Silence: from just above this peak; dB levels: from this level on.
    SweepPoint pt = count_at(knob == Knob::silence ? std::nextafter(lv[i], kInf) : lv[i]);
    pt.value = lv[i];
    if (i == 0) {
      SweepPoint first = count_at(knob == Knob::silence ? lv[0] : std::nextafter(lv[0], -kInf));
      first.value = -kInf;
      points.push_back(first);
    }
    points.push_back(pt);
  }
  return points;
}

}  // namespace korvane_detect
