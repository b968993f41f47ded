// In-order delivery: whatever order the tasks report in, the events come
// out task by task, each task's in its own order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/in_order.hpp"

namespace kd = korvane_detect;

namespace {

// Writes each event as a word: "0o" opened, "0b3" block of index 3,
// "0f" finished, "0f:why" finished with an error, "0f/cut" with truncation.
struct Log : kd::TaskEvents {
  std::vector<std::string> events;
  // What broken() answers; a test sets it to play a consumer that has gone away.
  bool gone = false;
  void opened(size_t task, const kd::AudioInfo& info) override {
    // A samplerate of 0 adds a "?". Since play() opens with 8000, an AudioInfo lost on the way
    // would show up as "0o?" and fail the comparison.
    events.push_back(std::to_string(task) + "o" + (info.samplerate ? "" : "?"));
  }
  void block(size_t task, const kd::BlockResult& r) override {
    events.push_back(std::to_string(task) + "b" + std::to_string(r.index));
  }
  void finished(size_t task, const std::string& error, const std::string& truncation) override {
    // The two marks are independent, so a task with both reads "0f:why/cut".
    events.push_back(std::to_string(task) + "f" + (error.empty() ? "" : ":" + error) +
                     (truncation.empty() ? "" : "/" + truncation));
  }
  bool broken() const override { return gone; }
};

// Plays a script of the same words into `into`.
void play(kd::TaskEvents& into, const std::vector<std::string>& script) {
  for (const std::string& word : script) {
    // The task is a single digit, so a script can name tasks 0 to 9 only; block indices may be
    // longer.
    const size_t task = static_cast<size_t>(word[0] - '0');
    const char what = word[1];
    if (what == 'o') {
      kd::AudioInfo info;
      info.samplerate = 8000;
      into.opened(task, info);
    } else if (what == 'b') {
      kd::BlockResult r;
      r.index = std::stoll(word.substr(2));
      into.block(task, r);
    } else {
      const std::string rest = word.substr(2);
      const size_t slash = rest.find('/');
      // The part before the slash is tested first because "/cut" has its slash at 0: there slash -
      // 1 would wrap round and "cut" would be taken for the error. For ":why/cut" the slash is at
      // 4 and substr(1, 3) gives "why"; with no slash, the count is large enough to take all that
      // follows the colon.
      const std::string error = rest.substr(0, slash).empty() ? "" : rest.substr(1, slash - 1);
      // Without the check, npos + 1 would wrap to 0 and the error text would be passed as the
      // truncation too.
      into.finished(task, error, slash == std::string::npos ? "" : rest.substr(slash + 1));
    }
  }
}

struct OrderCase {
  const char* name;
  size_t tasks;
  std::vector<std::string> arrivals;
  std::vector<std::string> delivered;
  std::vector<char> live = {};  // by task; none when empty
};

class Delivery : public testing::TestWithParam<OrderCase> {};

// InOrder stands between the script and the log: it takes the same TaskEvents calls that it passes
// on, so arrivals and deliveries can be written in the same words.
TEST_P(Delivery, InTaskOrder) {
  const OrderCase& c = GetParam();
  Log log;
  kd::InOrder in_order(c.tasks, log, c.live);
  play(in_order, c.arrivals);
  EXPECT_EQ(log.events, c.delivered);
  // Each script finishes all its tasks, which leaves the head one past the last index.
  EXPECT_EQ(in_order.head(), c.tasks);
}

// In later_task_waits_for_the_head, the events of tasks 1 and 2 are held while task 0 is open.
// "0f" then releases all of task 1, which has already finished, and after it "2o" and "2b9"; the
// last "2f" passes straight through because task 2 is now the head. In the live case, "0f"
// releases task 2 although live task 1 is still open, and "1b2" is dropped because it comes after
// "1f".
INSTANTIATE_TEST_SUITE_P(
    Cases, Delivery,
    testing::Values(
        OrderCase{"in_order_passes_straight_through", 2,
                  {"0o", "0b0", "0b1", "0f", "1o", "1b2", "1f"},
                  {"0o", "0b0", "0b1", "0f", "1o", "1b2", "1f"}},
        OrderCase{"later_task_waits_for_the_head", 3,
                  {"1o", "1b5", "0o", "2o", "0b0", "2b9", "1f", "0b1", "0f", "2f"},
                  {"0o", "0b0", "0b1", "0f", "1o", "1b5", "1f", "2o", "2b9", "2f"}},
        OrderCase{"finished_in_reverse", 3,
                  {"2o", "2b2", "2f", "1o", "1b1", "1f", "0o", "0b0", "0f"},
                  {"0o", "0b0", "0f", "1o", "1b1", "1f", "2o", "2b2", "2f"}},
        OrderCase{"failures_without_blocks", 3,
                  {"2f:no channel 2", "0f:cannot open", "1o", "1f/cut"},
                  {"0f:cannot open", "1o", "1f/cut", "2f:no channel 2"}},
        OrderCase{"nothing_after_a_finished_task", 2,
                  {"0o", "0f", "0b7", "1o", "1f", "1b8"}, {"0o", "0f", "1o", "1f"}},
        // A live stream neither waits for the tasks before it nor keeps
        // the ones after it waiting.
        OrderCase{"live_task_is_not_held_and_holds_no_one", 3,
                  {"1o", "1b0", "0o", "2o", "2b0", "0b1", "1b1", "0f", "2f", "1f", "1b2"},
                  {"1o", "1b0", "0o", "0b1", "1b1", "0f", "2o", "2b0", "2f", "1f"},
                  {0, 1, 0}},
        OrderCase{"leading_live_tasks", 3,
                  {"2o", "2f", "0o", "1o", "0b0", "1f", "0f"},
                  {"2o", "2f", "0o", "1o", "0b0", "1f", "0f"},
                  {1, 1, 0}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Finishing a later task does not move the head: with task 1 done and task 0 open it stays at 0
// and nothing is delivered. Once task 0 finishes, the head passes both and stops at 2.
TEST(Delivery, HeadIsTheFirstUnfinishedTask) {
  Log log;
  kd::InOrder in_order(3, log);
  play(in_order, {"1o", "1f"});
  EXPECT_EQ(in_order.head(), 0u);
  EXPECT_TRUE(log.events.empty());
  play(in_order, {"0o", "0f"});
  EXPECT_EQ(in_order.head(), 2u);
  EXPECT_EQ(log.events, (std::vector<std::string>{"0o", "0f", "1o", "1f"}));
}

TEST(Delivery, BrokenWhenTheConsumerIs) {
  Log log;
  kd::InOrder in_order(1, log);
  EXPECT_FALSE(in_order.broken());
  // Set after in_order was built, so the answer has to come from the consumer at each call and not
  // from a copy taken at the start.
  log.gone = true;
  EXPECT_TRUE(in_order.broken());
}

}  // namespace
