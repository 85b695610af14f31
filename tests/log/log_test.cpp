/*
 * Checks what the logger writes and where: the console gets bare messages, while the log file, the
 * audit file and the progress queue get them behind a header, each with its own rule on levels.
 * Setup resets the process-wide logger, sends the console to string buffers and fixes the clock,
 * so whole lines can be compared. A header also names the source line of the log call, so tests
 * take __LINE__ next to the call they check. Cases that end the process run in a child through
 * EXPECT_EXIT.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "log_test_env.hpp"

namespace brevik::log {
namespace {

using brevik::testing::modeOf;
using brevik::testing::slurp;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // The logger's state is shared by the whole process, so a file, threshold or queue left by an
    // earlier test has to go before this one sets its own streams and clock.
    ResetForTest();
    SetConsoleForTest(&out_, &err_);
    SetClockForTest(brevik::testing::fixedLocalTime);
    dir_ = brevik::testing::scratchDir();
  }
  void TearDown() override {
    // Resetting comes first, while the streams and the folder that the logger may still refer to
    // exist.
    ResetForTest();
    SetConsoleForTest(nullptr, nullptr);
    SetClockForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Builds the expected header from the severity letter, the fixed clock's time and the line of
  // the log call. The file name is written out here, so renaming this source file breaks the
  // comparisons.
  static std::string header(char letter, int line) {
    return fmt::format("{}0514 09:03:12.123456 log_test.cpp:{}] ", letter, line);
  }

  std::ostringstream out_, err_;
  std::string dir_;
};

TEST_F(LogTest, ConsoleFileAndLevels) {
  std::string file = dir_ + "/logs/sub/cli.log";
  SetFile(file);
  SetVerbosity(0);

  // The + 1 means the next line, so nothing may be put between this line and the call it
  // describes.
  int line = __LINE__ + 1;
  Infof("creating cluster {}", "c1");
  // With verbosity 0, level 4 is kept off the console but still goes to the file, while level 5
  // reaches neither.
  V(4).Infof("waiting for {}", "nodes");
  V(5).Infof("too detailed");
  int warnLine = __LINE__ + 1;
  Warningf("careful");

  EXPECT_EQ(err_.str(), "creating cluster c1\ncareful\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(slurp(file), header('I', line) + "creating cluster c1\n" + header('I', line + 1) +
                             "waiting for nodes\n" + header('W', warnLine) + "careful\n");
  // The file is readable by its owner only, whereas the folders made on the way to it get the
  // usual 0755.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/logs"), 0755u);
  EXPECT_EQ(modeOf(dir_ + "/logs/sub"), 0755u);
}

TEST_F(LogTest, WithoutThresholdEveryLevelReachesTheConsole) {
  // No threshold has been set since the reset, and that state lets even level 9 through; the first
  // SetVerbosity call is what starts the filtering.
  V(9).Info("deep");
  EXPECT_EQ(err_.str(), "deep\n");
  EXPECT_TRUE(V(9).Enabled());
  SetVerbosity(2);
  EXPECT_TRUE(V(2).Enabled());
  EXPECT_FALSE(V(3).Enabled());
}

TEST_F(LogTest, RaisedVerbosityWidensTheFile) {
  std::string file = dir_ + "/cli.log";
  SetFile(file);
  // The file takes level 4 even at verbosity 0, so a value above that is needed to see its reach
  // grow: now 6 is written and 7 is not.
  SetVerbosity(6);
  V(6).Info("six");
  V(7).Info("seven");
  SetVerbosity(0);  // never lowers the file's reach
  V(6).Info("six again");
  EXPECT_EQ(err_.str(), "six\n");
  std::string text = slurp(file);
  // The bracket and the line break pin the whole message; a search for the bare word would also
  // match "six again".
  EXPECT_NE(text.find("] six\n"), std::string::npos);
  EXPECT_EQ(text.find("seven"), std::string::npos);
  EXPECT_NE(text.find("] six again\n"), std::string::npos);
}

TEST_F(LogTest, AuditFileGetsEveryLevel) {
  std::string audit = dir_ + "/audit/c1.log";
  SetAuditLog(audit);
  // Shuts level 9 out of the console, so the entry found below can only have come through the
  // audit file's own rule.
  SetVerbosity(0);
  int line = __LINE__ + 1;
  V(9).Info("package read");
  EXPECT_EQ(slurp(audit), header('I', line) + "package read\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(modeOf(audit), 0600u);
}

TEST_F(LogTest, OutputGoesToStandardOutput) {
  std::string file = dir_ + "/cli.log";
  SetFile(file);
  Outputf("{} clusters\n", 3);
  EXPECT_EQ(out_.str(), "3 clusters\n");
  EXPECT_EQ(err_.str(), "");
  // The file copy starts with a header whose letter is O, while the console text above has no
  // header.
  EXPECT_EQ(slurp(file).substr(0, 1), "O");
}

TEST_F(LogTest, QuietKeepsTheConsoleSilentButNotTheFile) {
  std::string file = dir_ + "/cli.log";
  SetFile(file);
  QuietMode(true);
  Info("hidden");
  Outputf("hidden too");
  EXPECT_EQ(out_.str() + err_.str(), "");
  // The line break ties the match to the Info entry, since "hidden too" does not contain it.
  EXPECT_NE(slurp(file).find("hidden\n"), std::string::npos);
}

TEST_F(LogTest, Bodies) {
  struct Case {
    const char* label;
    std::function<void()> log;
    std::string want;
  };
  // Each case gives the full console line. Pairs follow the message as key=value with the value in
  // JSON form, so text is quoted and numbers are not. An error's text comes after the message and
  // a colon, and before the pairs: "failed", then "apply: boom", then k=1. A line break is added
  // only if the body lacks one.
  const Case cases[] = {
      {"repeated key keeps last value", [] { Info("done", "count", 3, "count", 4); },
       "done count=4\n"},
      {"values as JSON",
       [] {
         Info("x", "b", true, "s", "t\"q", "l", Json::array({1, 2}), "n", nullptr);
       },
       "x b=true s=\"t\\\"q\" l=[1,2] n=null\n"},
      {"error with empty message", [] { Error(brevik::Error("boom"), ""); }, "boom\n"},
      {"error after message", [] { Error(brevik::Error("boom").wrap("apply"), "failed", "k", 1); },
       "failed: apply: boom k=1\n"},
      {"empty body", [] { Info(""); }, "\n"},
      {"own line break kept", [] { Info("line\n"); }, "line\n"},
      {"prefix", [] { logger().WithName("a").WithName("b").Info("hi"); }, "[a/b] hi\n"},
      {"logger pairs first", [] { logger().WithValues("cluster", "c1").Info("hi", "ns", "n"); },
       "hi cluster=\"c1\" ns=\"n\"\n"},
      {"error value as pair", [] { Info("hi", "cause", brevik::Error("x")); }, "hi cause=\"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one buffer, so it is emptied before each.
    err_.str("");
    c.log();
    EXPECT_EQ(err_.str(), c.want);
  }
}

TEST_F(LogTest, MalformedPairsTurnIntoWarnings) {
  struct Case {
    const char* label;
    std::function<void()> log;
    std::string want;
  };
  // In each case the warning takes the place of the console line: the message "m" is not printed,
  // nor are the pairs.
  const Case cases[] = {
      {"odd count", [] { Info("m", "k"); }, "log entry cannot have odd number off keyAndValues\n"},
      {"key not text", [] { Info("m", 5, "v"); }, "WARNING: key is not a string: 5\n"},
      {"msg not text", [] { Info("m", "msg", 4); },
       "WARNING: the msg value is not of type string: 4\n"},
      {"error not an error", [] { Info("m", "error", "oops"); },
       "WARNING: the error value is not of type error: oops\n"},
  };
  std::string file = dir_ + "/cli.log";
  SetFile(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    err_.str("");
    c.log();
    EXPECT_EQ(err_.str(), c.want);
  }
  // The entry itself still reaches the file, with its header and an empty body.
  std::string text = slurp(file);
  // The searched text runs across a line break, so it also fixes the order: the warning first,
  // then directly the header of the entry that caused it.
  EXPECT_NE(
      text.find(
          "log entry cannot have odd number off keyAndValues\nI0514 09:03:12.123456 log_test.cpp:"),
      std::string::npos);
}

TEST_F(LogTest, HeaderFormat) {
  // Only the first letter of the severity name is used, so "WARN" gives W and "OUTPUT" gives O.
  EXPECT_EQ(formatHeader("WARN", brevik::testing::fixedLocalTime(), "x.cpp", 7),
            "W0514 09:03:12.123456 x.cpp:7] ");
  // One microsecond more turns .123456 into .123457, which shows that the last digit is kept.
  EXPECT_EQ(formatHeader("OUTPUT", brevik::testing::fixedLocalTime() + std::chrono::microseconds(1),
                         "y.go", 1),
            "O0514 09:03:12.123457 y.go:1] ");
}

TEST_F(LogTest, ProgressQueueReceivesLinesAndUpdates) {
  auto queue = std::make_shared<ProgressQueue>();
  SetChannel(queue);
  SetVerbosity(0);
  std::vector<std::string> got;
  // Receives on its own thread while the test sends. The five-second limit ends the loop if a
  // message fails to come, so a failure shows up as a short list and not as a hang.
  std::thread receiver([&] {
    for (int i = 0; i < 3; ++i) {
      auto m = queue->Receive(std::chrono::seconds(5));
      if (!m) break;
      got.push_back(*m);
    }
  });
  int line = __LINE__ + 1;
  Warning("w");
  // Level 5 is over verbosity 0 and must not take up one of the three places the receiver waits
  // for.
  V(5).Info("too deep for the queue");
  Error(brevik::Error("e"), "");
  SendProgressUpdate("running", "collect", {"prepare", "collect"});
  // The list is filled by the other thread without a lock, so it may be read only after the join.
  receiver.join();
  ASSERT_EQ(got.size(), 3u);
  // Doubled braces are fmt's escape for single ones. In the raw string, \n stays a backslash and
  // an n, which is how JSON writes a line break.
  EXPECT_EQ(got[0], fmt::format(R"({{"type":"log","data":{{"message":"{}w\n","logType":"WARN"}}}})",
                                header('W', line)));
  // The Error call stands two lines below the Warning call whose number was taken, so lines added
  // between them change this offset.
  EXPECT_EQ(got[1],
            fmt::format(R"({{"type":"log","data":{{"message":"{}e\n","logType":"ERROR"}}}})",
                        header('E', line + 2)));
  EXPECT_EQ(
      got[2],
      R"({"type":"progress","data":{"status":"running","currentPhase":"collect","totalPhases":["prepare","collect"]}})");
}

TEST_F(LogTest, LibraryAdapter) {
  SetVerbosity(1);
  auto sink = GetLogr();
  EXPECT_EQ(sink.logger().callDepth(), 2);
  EXPECT_TRUE(sink.Enabled(1));
  EXPECT_FALSE(sink.Enabled(2));
  // The name becomes the prefix, and pairs given through WithValues come before those of the call
  // itself.
  sink.WithName("capi").WithValues({"cluster", "c1"}).Info(0, "reconciled", {"n", 2});
  // This goes through the original sink and prints no [capi], so WithName and WithValues leave the
  // object they are called on unchanged.
  sink.Error(brevik::Error("bad"), "failed", {});
  EXPECT_EQ(err_.str(), "[capi] reconciled cluster=\"c1\" n=2\nfailed: bad\n");
}

TEST_F(LogTest, ForceWriteToStdErrIgnoresQuiet) {
  QuietMode(true);
  ForceWriteToStdErr("raw");
  // The text arrives exactly as given, with no header and no added line break.
  EXPECT_EQ(err_.str(), "raw");
}

TEST_F(LogTest, UnwritableFilesEndTheProcess) {
  std::string blocker = dir_ + "/plain-file";
  // A plain file where a folder is needed makes creating the folder fail for every user, root
  // included, which missing permissions would not do.
  std::ofstream(blocker) << "x";
  EXPECT_EXIT(
      {
        SetFile(blocker + "/sub/cli.log");
        Info("x");
      },
      ::testing::ExitedWithCode(1), "Unable to create log directory: " + blocker + "/sub");
  EXPECT_EXIT(
      {
        SetAuditLog(dir_);  // a directory cannot be opened for appending
        Info("x");
      },
      ::testing::ExitedWithCode(1), "open " + dir_ + ": is a directory");
}

TEST_F(LogTest, FatalLogsThenEnds) {
  // The child has to write to the real standard error, because that is what EXPECT_EXIT compares.
  SetConsoleForTest(nullptr, nullptr);
  EXPECT_EXIT(logger().Fatal(brevik::Error("boom"), "giving up"), ::testing::ExitedWithCode(1),
              "giving up: boom");
}

}  // namespace
}  // namespace brevik::log
