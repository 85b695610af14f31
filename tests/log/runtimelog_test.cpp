/*
 * Checks the runtime logger: how its threshold is read from an environment value, which indicator
 * each kind of message gets, and what the console, the log file and the audit file receive. The
 * threshold table calls the parser directly and needs no logger state. The other tests share a
 * fixture that resets the logger, captures both streams and fixes the clock.
 */
#include "log/runtimelog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "log_test_env.hpp"

namespace brevik::runtimelog {
namespace {

using brevik::testing::slurp;

TEST(RuntimeThreshold, FromEnvironmentValue) {
  struct Case {
    const char* value;
    int32_t want;
    const char* warning;
  };
  // Only plain digits up to 4294967295 count; a sign, a leading space or a larger number gives the
  // default 3 and a warning. The largest value fills all 32 bits, which read as int32_t is -1.
  // Unset and empty give 3 silently.
  const Case cases[] = {
      {nullptr, 3, ""},
      {"", 3, ""},
      {"0", 0, ""},
      {"9", 9, ""},
      {"4294967295", -1, ""},  // the full 32-bit range is accepted
      {"4294967296", 3, "invalid value \"4294967296\" for NIMBRA_CLI_LOG_LEVEL\n"},
      {"-1", 3, "invalid value \"-1\" for NIMBRA_CLI_LOG_LEVEL\n"},
      {"debug", 3, "invalid value \"debug\" for NIMBRA_CLI_LOG_LEVEL\n"},
      {" 4", 3, "invalid value \" 4\" for NIMBRA_CLI_LOG_LEVEL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    std::ostringstream err;
    EXPECT_EQ(parseThreshold(c.value, err), c.want);
    EXPECT_EQ(err.str(), c.warning);
  }
}

class RuntimeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ResetForTest();
    SetStdout(&out_);
    SetStderr(&err_);
    SetClockForTest(brevik::testing::fixedLocalTime);
    dir_ = brevik::testing::scratchDir();
  }
  void TearDown() override {
    // Lets go of the log files before their folder is deleted.
    ResetForTest();
    std::filesystem::remove_all(dir_);
  }
  std::ostringstream out_, err_;
  std::string dir_;
};

TEST_F(RuntimeLogTest, IndicatorsAndSinks) {
  logger().Info("i");
  Warningf("w{}", 1);
  logger().Error(brevik::Error("bad"), "e");
  Successf("done");
  Outputf("plain\n");
  V(4).Info("below threshold");
  EXPECT_EQ(err_.str(), "[i] i\n[!] w1\n[x] e: bad\n[ok] done\n");
  EXPECT_EQ(out_.str(), "plain\n");
}

TEST_F(RuntimeLogTest, TimestampsAndCaller) {
  std::string file = dir_ + "/logs/runtime.log";
  SetFile(file);
  ShowTimestamp(true);
  ShowCaller(true);
  int line = __LINE__ + 1;
  logger().Info("hello");
  Outputf("out\n");
  std::string stamp = "2026-05-14T09:03:12";
  // The fixed time is a local one, so the offset depends on the machine's zone: Z or a signed
  // hh:mm must both match.
  std::regex head(stamp + "(Z|[+-]\\d\\d:\\d\\d) \\[runtimelog_test.cpp:" + std::to_string(line) +
                  "\\] \\[i\\] hello\n");
  EXPECT_TRUE(std::regex_match(err_.str(), head)) << err_.str();
  EXPECT_EQ(out_.str(), "out\n");  // output lines never carry the header on the console
  EXPECT_TRUE(slurp(file).starts_with(stamp)) << slurp(file);
  EXPECT_EQ(brevik::testing::modeOf(file), 0600u);
  // Folders made for this log are open to their owner only.
  EXPECT_EQ(brevik::testing::modeOf(dir_ + "/logs"), 0700u);
}

TEST_F(RuntimeLogTest, AuditFileSkipsLevelNine) {
  std::string audit = dir_ + "/audit.log";
  SetAuditLog(audit);
  // Level 8 is kept off the console by default, so finding it here shows that the audit file has a
  // limit of its own.
  V(8).Info("eight");
  V(9).Info("nine");
  std::string text = slurp(audit);
  EXPECT_NE(text.find("[i] eight\n"), std::string::npos);
  EXPECT_EQ(text.find("nine"), std::string::npos);
}

}  // namespace
}  // namespace brevik::runtimelog
