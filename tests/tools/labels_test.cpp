/*
 * Checks how label text is parsed and applied, and how levels are read. parse_labels gives one
 * Label for each labelled line, with a verdict, a file and a stretch in seconds that has no end
 * when no times are given; label_text prints it back, and covers compares it with a block of
 * frames. Refused text throws std::invalid_argument with a message that starts with the source
 * name passed in.
 */
#include "rules/labels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rules/level.hpp"

namespace korvane_detect {
namespace {

TEST(Labels, WholeFilesAndStretches) {
  const auto labels = parse_labels(
      "# expected, [start end,] file\n"
      "\n"
      "noise hiss.wav\r\n"
      "silent  2.5 8\ttalk with pauses.wav  \n"
      "signal 8 12 talk with pauses.wav\n"
      "signal 2024 take.wav\n",
      "labels.txt");
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[0].file, "hiss.wav");
  EXPECT_EQ(labels[0].expected, Verdict::noise);
  EXPECT_TRUE(std::isinf(labels[0].end));
  EXPECT_EQ(labels[1].file, "talk with pauses.wav");
  EXPECT_EQ(labels[1].start, 2.5);
  EXPECT_EQ(labels[1].end, 8.0);
  EXPECT_EQ(labels[1].line, 4);
  EXPECT_EQ(labels[2].expected, Verdict::signal);
  // One number is part of the name.
  EXPECT_EQ(labels[3].file, "2024 take.wav");
  EXPECT_EQ(label_text(labels[1]), "talk with pauses.wav 2.5-8");
  EXPECT_EQ(label_text(labels[0]), "hiss.wav");
}

struct BadCase {
  const char* text;
  const char* message;
};

class BadLabels : public testing::TestWithParam<BadCase> {};

TEST_P(BadLabels, NameTheLineAndTheReason) {
  try {
    parse_labels(GetParam().text, "l.txt");
    // FAIL() records the failure and returns from the test, so it does not end up in the catch
    // below.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadLabels,
    testing::Values(BadCase{"quiet a.wav\n", "l.txt:1: expected silent, noise or signal, got 'quiet'"},
                    BadCase{"noise\n", "l.txt:1: no file named"},
                    BadCase{"noise 3 3 a.wav\n", "l.txt:1: the stretch 3 to 3 s is empty or starts before 0"},
                    BadCase{"noise -1 3 a.wav\n", "l.txt:1: the stretch -1 to 3 s is empty or starts before 0"},
                    BadCase{"noise 0 4 a.wav\n#\nsignal 3 5 a.wav\n",
                            "l.txt:3: overlaps line 1 (a.wav 0-4)"},
                    BadCase{"noise a.wav\nsilent 1 2 a.wav\n", "l.txt:2: overlaps line 1 (a.wav)"},
                    BadCase{"# nothing\n\n", "l.txt: no labels"}));

// At 100 frames a second, the stretch from 1 to 3 s is frames 100 to 300. Blocks that touch either
// edge from inside are covered; 50 to 150 and 250 to 350 each stick out by 50 frames and are not.
TEST(Labels, CoverWholeBlocksOnly) {
  const Label l = parse_labels("silent 1 3 a.wav\n", "l")[0];
  EXPECT_TRUE(covers(l, 100, 200, 100));
  EXPECT_TRUE(covers(l, 200, 300, 100));
  EXPECT_FALSE(covers(l, 50, 150, 100));
  EXPECT_FALSE(covers(l, 250, 350, 100));
  const Label whole = parse_labels("silent a.wav\n", "l")[0];
  EXPECT_TRUE(covers(whole, 0, 1 << 30, 100));
}

TEST(Level, LinearOrDbfs) {
  EXPECT_EQ(parse_amplitude("0.003"), 0.003);
  EXPECT_EQ(parse_amplitude("-20dBFS"), amplitude_of_dbfs(-20.0));
  // By the formula, 10^(-20 / 20) is 0.1, and the comparison is exact.
  EXPECT_EQ(parse_amplitude("-20dBFS"), 0.1);
  EXPECT_EQ(parse_amplitude("-50.5 dbfs"), amplitude_of_dbfs(-50.5));
  EXPECT_EQ(parse_amplitude("0dBFS"), 1.0);
  // The whole text must be a finite number with an optional full unit: a leading space, a bare
  // "dB" and a value too large for a double are all refused.
  for (const char* bad : {"", "dBFS", "abc", "-50dB", "inf", "nandBFS", " 1", "1e999"}) {
    EXPECT_FALSE(parse_amplitude(bad).has_value()) << bad;
  }
  // What the tool prints reads back as the same level.
  for (double db : {-52.5, -47.3, -60.0}) {
    EXPECT_EQ(parse_amplitude(shortest_text(db) + "dBFS"), amplitude_of_dbfs(db));
  }
}

}  // namespace
}  // namespace korvane_detect
