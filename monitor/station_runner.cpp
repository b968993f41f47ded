#include "station_runner.hpp"

#include <cmath>

#include "alert_queue.hpp"
#include "command_target.hpp"
#include "event_text.hpp"
#include "input/open_audio.hpp"
#include "input/reconnect_policy.hpp"
#include "rules/absence.hpp"
#include "rules/summary.hpp"
#include "webhook.hpp"

namespace korvane_monitor {

using korvane_detect::EventLine;
using korvane_detect::LiveItem;
using Steady = std::chrono::steady_clock;

// One station: its configuration, its present run and what it has found.
class Station {
 public:
  explicit Station(StationConfig c)
      : config(std::move(c)), reconnect(config.settings.reconnect_max) {
    job.name = config.name;
    job.path = config.input;
    // Every station is read as it comes, also a regular file, so that a
    // stop ends its reading at once.
    job.live = true;
    // A URL is read by its own feed, which reconnects by itself.
    job.url = korvane_detect::is_url_input(job.path);
    task.last_of_file = true;
  }

  StationConfig config;
  korvane_detect::FileJob job;
  korvane_detect::Task task;
  std::unique_ptr<korvane_detect::Detector> detector;
  std::vector<std::unique_ptr<AlertQueue>> alerts;
  std::unique_ptr<korvane_detect::LiveInput> input;  // the present run, if any
  size_t run = 0;
  int samplerate = 1;
  std::vector<korvane_detect::FileSummary> summaries;
  // Its stalls and outages: a URL's feed's, and the runs that end and are
  // tried again (the next opening is the `up`).
  korvane_detect::Absence absence;
  Wall down_at;  // of the outage told
  korvane_input::ReconnectPolicy reconnect;
  std::optional<Steady::time_point> retry_at;
};

namespace {

Wall wall_now() { return std::chrono::system_clock::now(); }

}  // namespace

StationRunner::StationRunner(StationBoard& board, Log log)
    : board_(board), log_(std::move(log)), owner_(korvane_detect::AnalysisParams{}) {}

StationRunner::~StationRunner() {
  queue_.stop();
  for (auto& [name, s] : stations_) {
    if (s->input) s->input->stop_feed();
  }
  for (auto& [name, s] : stations_) {
    s->detector.reset();
    s->input.reset();
  }
  stations_.clear();
  for (std::thread& t : retiring_) t.join();
}

void StationRunner::start() { owner_.start(); }

void StationRunner::run(std::vector<StationConfig> stations, const Control& control) {
  apply(std::move(stations));
  LiveItem item;
  while (!control.stop()) {
    if (auto next = control.reload()) apply(std::move(*next));
    restart_due();
    // Wakes now and then for a stop, a reload or a retry.
    if (queue_.pop(item, std::chrono::milliseconds(50))) handle(item);
  }
}

void StationRunner::apply(std::vector<StationConfig> stations) {
  std::map<std::string, StationConfig> wanted;
  std::vector<std::string> order;  // the file's, for the board
  for (StationConfig& c : stations) {
    order.push_back(c.name);
    wanted.emplace(c.name, std::move(c));
  }
  for (auto it = stations_.begin(); it != stations_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second.same_run(it->second->config)) {
      if (!(w->second.targets == it->second->config.targets)) {
        // Its input, stretches and state run on; only its alerts are new.
        log_("korvane-monitor: station \"" + it->first + "\": alerts changed");
        it->second->config.targets = std::move(w->second.targets);
        make_alerts(*it->second);
      }
      wanted.erase(w);
      ++it;
      continue;
    }
    log_("korvane-monitor: station \"" + it->first + "\": " +
         (w == wanted.end() ? "removed" : "changed, restarting"));
    if (w == wanted.end()) board_.remove(it->first);
    retire(std::move(it->second));
    it = stations_.erase(it);
  }
  for (const std::string& name : order) {
    auto w = wanted.find(name);
    if (w == wanted.end()) continue;  // runs on
    auto s = std::make_unique<Station>(std::move(w->second));
    Station& st = *s;
    s->detector = std::make_unique<korvane_detect::Detector>(s->config.settings.analysis);
    s->detector->start_beside(owner_);
    make_alerts(*s);
    board_.add(name, s->config.input, s->config.per_channel, wall_now());
    stations_.emplace(name, std::move(s));
    open(st);
  }
}

void StationRunner::make_alerts(Station& s) {
  if (!s.alerts.empty()) {
    // The old queues deliver what they hold, or finish what is under way,
    // on a thread of their own, as a retired station's do.
    retiring_.emplace_back([old = std::move(s.alerts)]() mutable { old.clear(); });
    s.alerts.clear();
  }
  for (const TargetConfig& t : s.config.targets) {
    std::unique_ptr<Delivery> delivery;
    if (t.type == TargetConfig::Type::webhook) delivery = std::make_unique<Webhook>(t);
    else delivery = std::make_unique<CommandTarget>(t);
    s.alerts.push_back(std::make_unique<AlertQueue>(
        t, std::move(delivery),
        [this, station = s.config.name](StationBoard::AlertOutcome o) { board_.alert(station, o); },
        [this, station = s.config.name](const std::string& m) {
          log_("korvane-monitor: station \"" + station + "\": " + m);
        }));
  }
}

void StationRunner::open(Station& s) {
  s.retry_at.reset();
  s.run = next_run_++;
  by_run_[s.run] = &s;
  s.input = std::make_unique<korvane_detect::LiveInput>(s.run, s.job, s.task, s.config.settings,
                                                        queue_);
}

// Its reading ends on a thread of its own: the blocks it still queues are
// taken (and dropped) here meanwhile, and its alerts go out.
void StationRunner::retire(std::unique_ptr<Station> s) {
  by_run_.erase(s->run);
  if (s->input) s->input->stop_feed();
  s->detector.reset();  // its Python objects, on the interpreter's thread
  retiring_.emplace_back([s = std::move(s)]() mutable { s.reset(); });
}

void StationRunner::restart_due() {
  const auto now = Steady::now();
  for (auto& [name, s] : stations_) {
    if (s->retry_at && *s->retry_at <= now) open(*s);
  }
}

namespace {

void tell(Station& s, StationBoard& board, const StationRunner::Log& log, const std::string& kind,
          std::optional<int> channel, EventLine line, const std::optional<BlockFacts>& facts,
          const std::string& reason = {}, bool held = false) {
  if (!line.wall_time) line.wall_time = wall_now();
  StationEvent e;
  e.kind = kind;
  e.channel = channel;
  e.wall = *line.wall_time;
  e.reason = reason;
  e.held = held;
  e.json = event_json(s.config.name, channel, line, s.samplerate, facts, reason);
  board.event(s.config.name, e);
  log(e.json);
  for (auto& a : s.alerts) a->push(e);
}

EventLine simple_line(const char* kind, long long frame, Wall wall) {
  EventLine line;
  line.event = kind;
  line.time = line.detected_at = frame;
  line.wall_time = wall;
  return line;
}

}  // namespace

void StationRunner::handle(LiveItem& item) {
  auto found = by_run_.find(item.task);
  if (found == by_run_.end()) return;  // of a run that has ended
  Station& s = *found->second;
  const std::string& name = s.config.name;
  switch (item.type) {
    case LiveItem::opened: {
      s.samplerate = item.info.samplerate;
      const size_t n = s.config.per_channel ? static_cast<size_t>(item.info.channels) : 1;
      s.summaries.clear();
      for (size_t c = 0; c < n; ++c)
        s.summaries.emplace_back(s.samplerate, s.config.min_duration, s.config.min_return);
      board_.opened(name, item.info.channels, wall_now());
      s.reconnect.audio_flowing();
      if (s.absence.up(s.summaries)) {
        EventLine line = simple_line("up", 0, wall_now());
        line.duration = std::llround(std::chrono::duration<double>(wall_now() - s.down_at).count() *
                                     s.samplerate);
        tell(s, board_, log_, "up", std::nullopt, line, std::nullopt);
      }
      break;
    }
    case LiveItem::block: {
      const korvane_detect::BlockResult r = s.detector->analyse(item.samples, s.samplerate);
      const double delay = std::chrono::duration<double>(Steady::now() - item.cut_at).count();
      const std::optional<int> channel =
          s.config.per_channel ? std::optional<int>(r.channel) : std::nullopt;
      board_.block(name, channel, r.peak, delay);
      const size_t k = channel ? static_cast<size_t>(*channel) : 0;
      if (k >= s.summaries.size()) break;
      const Wall end_wall = wall_now() - std::chrono::duration_cast<Wall::duration>(
                                             std::chrono::duration<double>(delay));
      const BlockFacts facts{r.peak, r.above, r.cv};
      for (const auto& e : s.summaries[k].add(r)) {
        EventLine line = korvane_detect::event_line(e);
        line.wall_time = end_wall - std::chrono::duration_cast<Wall::duration>(
                                        std::chrono::duration<double>(
                                            static_cast<double>(e.detected_at - e.time) / s.samplerate));
        tell(s, board_, log_, line.event, channel, line, facts);
      }
      break;
    }
    case LiveItem::stalled:
      if (s.absence.stalled(item.frame, s.summaries)) {
        tell(s, board_, log_, "stalled", std::nullopt,
             simple_line("stalled", item.frame, item.wall), std::nullopt);
      }
      break;
    case LiveItem::resumed:
      if (s.absence.resumed(s.summaries)) {
        tell(s, board_, log_, "resumed", std::nullopt,
             simple_line("resumed", item.frame, item.wall), std::nullopt);
      }
      break;
    // A URL's feed reconnects by itself and tells its outages: the stream
    // time stands still meanwhile, as in a stall, and stretches stay open.
    case LiveItem::down:
      if (s.absence.down(item.frame, s.summaries)) {
        s.down_at = item.wall;
        tell(s, board_, log_, "down", std::nullopt, simple_line("down", item.frame, item.wall),
             std::nullopt, item.error.empty() ? "end of stream" : item.error, true);
      }
      break;
    case LiveItem::up:
      if (s.absence.up(s.summaries)) {
        EventLine line = simple_line("up", item.frame, item.wall);
        line.duration = std::llround(
            std::chrono::duration<double>(item.wall - s.down_at).count() * s.samplerate);
        tell(s, board_, log_, "up", std::nullopt, line, std::nullopt);
      }
      break;
    case LiveItem::finished: {
      for (size_t c = 0; c < s.summaries.size(); ++c) {
        const std::optional<int> channel =
            s.config.per_channel ? std::optional<int>(static_cast<int>(c)) : std::nullopt;
        for (const auto& e : s.summaries[c].finish()) {
          EventLine line = korvane_detect::event_line(e);
          tell(s, board_, log_, line.event, channel, line, std::nullopt);
        }
      }
      long long at = 0;  // where the stream stopped
      for (const auto& summary : s.summaries) at = std::max(at, summary.last_end);
      s.summaries.clear();
      // Told once: the attempts that fail while it is down are no news.
      if (s.absence.down(at, s.summaries)) {
        const std::string reason = item.error.empty() ? "end of stream" : item.error;
        s.down_at = wall_now();
        tell(s, board_, log_, "down", std::nullopt, simple_line("down", at, s.down_at),
             std::nullopt, reason);
      }
      by_run_.erase(s.run);
      s.input.reset();  // its threads have ended or are about to
      s.retry_at = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                       std::chrono::duration<double>(s.reconnect.next_delay()));
      break;
    }
  }
}

}  // namespace korvane_monitor
