// The names of --plot's pictures, and the directory they go to.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/plotter.hpp"

namespace kd = korvane_detect;

namespace {

struct NamesCase {
  const char* what;
  std::vector<std::string> inputs;  // as given; "-" is standard input
  std::vector<std::string> pictures;
};

class PictureNames : public testing::TestWithParam<NamesCase> {};

// The result must hold one path for each input, in input order, so that a picture can be matched
// to its file by index.
TEST_P(PictureNames, AreTheStemsMadeUnique) {
  std::vector<kd::FileJob> files;
  for (const std::string& name : GetParam().inputs) {
    kd::FileJob job;
    job.name = name;
    // Standard input keeps "-" as its path; the other names are made absolute under a made-up
    // directory, which must not show in the picture's name.
    job.path = name == "-" ? name : "/cwd/" + name;
    files.push_back(job);
  }
  std::vector<std::string> expected;
  for (const std::string& p : GetParam().pictures) expected.push_back("/out/" + p);
  EXPECT_EQ(kd::picture_paths(files, "/out"), expected);
}

// Only the last extension is dropped, so b.c.flac gives b.c.png. In "taken", x.ogg finds both x
// and x-2 in use and becomes x-3. The same file given twice still gets two pictures, and a path
// that ends in ".." or a slash has no stem and falls back to "input".
INSTANTIATE_TEST_SUITE_P(
    Plot, PictureNames,
    testing::Values(
        NamesCase{"stems", {"a/talk.wav", "b.c.flac", "noext"}, {"talk.png", "b.c.png", "noext.png"}},
        NamesCase{"stdin", {"-", "stdin.wav"}, {"stdin.png", "stdin-2.png"}},
        NamesCase{"repeats", {"a/x.wav", "b/x.wav", "x.flac", "a/x.wav"},
                  {"x.png", "x-2.png", "x-3.png", "x-4.png"}},
        // A suffix made for a repeat skips a name an input already has.
        NamesCase{"taken", {"x-2.wav", "x.wav", "x.ogg"}, {"x-2.png", "x.png", "x-3.png"}},
        NamesCase{"dot files", {".hidden", "dir/..", "dir/"}, {".hidden.png", "input.png",
                                                               "input-2.png"}}),
    [](const testing::TestParamInfo<NamesCase>& info) {
      std::string name = info.param.what;
      // GoogleTest allows only letters, digits and underscores in parameter names, so "dot files"
      // has to become "dot_files".
      for (char& c : name) c = c == ' ' ? '_' : c;
      return name;
    });

// A fresh directory under the system's temporary one, removed afterwards.
class PictureDir : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the name it chose over the X's; root_ can be set only
    // after that.
    char pattern[] = "/tmp/plotter_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string root_;
};

TEST_F(PictureDir, MadeWithItsParents) {
  const std::string dir = root_ + "/a/b/c";
  kd::prepare_picture_dir(dir, "a/b/c");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  kd::prepare_picture_dir(dir, "a/b/c");  // and again, once there
}

// Tries a path that is a plain file and one that would lie below it; both must fail with the same
// system error. The message has to use the second argument, the name as the user gave it, and not
// the full path.
TEST_F(PictureDir, NotADirectoryIsRefusedByTheNameGiven) {
  const std::string file = root_ + "/file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  for (const std::string& dir : {file, file + "/below"}) {
    try {
      kd::prepare_picture_dir(dir, "shown");
      // Unlike FAIL(), this does not return, so the second path is still tried.
      ADD_FAILURE() << dir << " was accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      // Searching backwards from position 0 can match only at the start, which makes this a test
      // for the prefix.
      EXPECT_EQ(what.rfind("--plot: cannot write pictures to shown: ", 0), 0u) << what;
      EXPECT_NE(what.find("Not a directory"), std::string::npos) << what;
    }
  }
}

}  // namespace
