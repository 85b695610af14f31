/*
 * Checks which notices reach the console, a log file or nowhere for a given verbosity, file path
 * and quiet flag. The fixture swaps both console streams for string buffers and gives each test
 * its own scratch folder; a test then calls Configure, logs, and compares the exact text, colour
 * codes included. The configuration outlives a test, so teardown puts it back before the next one
 * starts.
 */
#include "log/clilog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "log_test_env.hpp"

namespace brevik::clilog {
namespace {

using brevik::testing::slurp;

// The reset code stands before the message, so only the bullet is coloured.
constexpr const char* kCyanBullet = "\x1b[36m• \x1b[0m";
constexpr const char* kMagentaBullet = "\x1b[35m• \x1b[0m";

class ClilogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    SetStreamsForTest(&out_, &err_);
    dir_ = brevik::testing::scratchDir();
  }
  void TearDown() override {
    // Runs before the folder is removed, because reconfiguring is what closes a log file still
    // open in it.
    Configure(0, "", Quiet::No);
    SetStreamsForTest(nullptr, nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::ostringstream out_, err_;
  std::string dir_;
};

TEST_F(ClilogTest, LevelsByVerbosity) {
  struct Case {
    int verbosity;
    bool debug, info;
  };
  // The values sit on both sides of each limit: debug needs 5 or more, info needs 0 or more, and
  // every negative value silences both.
  for (const Case& c : {Case{9, true, true}, Case{5, true, true}, Case{4, false, true},
                        Case{0, false, true}, Case{-1, false, false}, Case{-7, false, false}}) {
    SCOPED_TRACE(c.verbosity);
    out_.str("");
    Configure(c.verbosity, "", Quiet::No);
    Debugf("d{}", 1);
    Infof("i{}", 2);
    std::string want = std::string(c.debug ? kMagentaBullet + std::string("d1\n") : "") +
                       (c.info ? kCyanBullet + std::string("i2\n") : "");
    EXPECT_EQ(out_.str(), want);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(ClilogTest, LogFileGetsPlainNotices) {
  std::string file = dir_ + "/notices.log";
  Configure(0, file, Quiet::No);
  Infof("hello {}", "there");
  EXPECT_EQ(slurp(file), "• hello there\n");
  // 0644 holds only under the umask 022 that SetUp sets.
  EXPECT_EQ(brevik::testing::modeOf(file), 0644u);
  EXPECT_EQ(out_.str(), "");
  // Reconfiguring closes the file and goes back to the console.
  Configure(0, "", Quiet::No);
  Infof("back");
  EXPECT_EQ(out_.str(), std::string(kCyanBullet) + "back\n");
}

TEST_F(ClilogTest, UnopenableLogFileFallsBackToColouredConsole) {
  Configure(0, dir_ + "/missing-dir/notices.log", Quiet::No);
  Infof("still shown");
  EXPECT_EQ(out_.str(), std::string(kCyanBullet) + "still shown\n");
}

TEST_F(ClilogTest, QuietDiscardsEverything) {
  Configure(9, dir_ + "/ignored.log", Quiet::Yes);
  Debugf("x");
  Infof("y");
  EXPECT_EQ(out_.str() + err_.str(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ignored.log"));
}

TEST_F(ClilogTest, FatalPrintsEvenWhenNoticesAreSuppressed) {
  // EXPECT_EXIT matches the child's real standard error, which text kept in err_ would never
  // reach.
  SetStreamsForTest(nullptr, nullptr);
  EXPECT_EXIT(
      {
        Configure(-1, "", Quiet::No);
        Fatal("cannot start");
      },
      ::testing::ExitedWithCode(1), "\x1b\\[31m✕ \x1b\\[0mcannot start");
}

TEST(ClilogFormat, Notice) {
  EXPECT_EQ(formatNotice("\x1b[31m", "✕ ", "m", true), "\x1b[31m✕ \x1b[0mm\n");
  EXPECT_EQ(formatNotice("\x1b[31m", "✕ ", "m", false), "✕ m\n");
}

}  // namespace
}  // namespace brevik::clilog
