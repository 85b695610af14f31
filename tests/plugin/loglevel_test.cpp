// NIMBRA_CLI_LOG_LEVEL is read when the plug-in starts: a value that does not parse is reported
// once on standard error and the command runs on; valid and empty values say nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/run_cluster.hpp"

namespace {

using brevik::testing::runProgram;

std::map<std::string, std::string> envWithLevel(const std::string& level) {
  return {{"NO_COLOR", "1"},
          {"NIMBRA_CLI_INVOKED_GROUP", "<unset>"},
          {"NIMBRA_CLI_INVOKED_COMMAND", "<unset>"},
          {"NIMBRA_CLI_COMMAND_MAPPED_FROM", "<unset>"},
          {"NIMBRA_CLI_LOG_LEVEL", level}};
}

TEST(LogLevelAtStart, BadValuesWarnOnceValidAndEmptyStaySilent) {
  auto plain = runProgram(CLUSTER_BIN, {"version"}, envWithLevel("<unset>"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_FALSE(plain.out.empty());
  EXPECT_EQ(plain.err, "");

  struct Case {
    const char* value;
    const char* wantErr;
  };
  const Case cases[] = {
      {"abc", "invalid value \"abc\" for NIMBRA_CLI_LOG_LEVEL\n"},
      {"-1", "invalid value \"-1\" for NIMBRA_CLI_LOG_LEVEL\n"},
      {"4294967296", "invalid value \"4294967296\" for NIMBRA_CLI_LOG_LEVEL\n"},
      {"", ""},
      {"0", ""},
      {"3", ""},
      {"9", ""},
      {"4294967295", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("NIMBRA_CLI_LOG_LEVEL=") + c.value);
    auto r = runProgram(CLUSTER_BIN, {"version"}, envWithLevel(c.value));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
    // The whole of standard error: the warning exactly once, nothing else.
    EXPECT_EQ(r.err, c.wantErr);
  }
}

}  // namespace
