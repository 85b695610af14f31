// The start-up read of NIMBRA_CLI_LOG_LEVEL in a fresh process: the warning for a bad value is
// printed by the first Init only, not again when the logger is used afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "log/runtimelog.hpp"

namespace brevik::runtimelog {
namespace {

TEST(RuntimeLogStartDeathTest, BadLevelWarnsOnceAcrossLaterUse) {
  // A re-executed child: the process-wide "read once" state starts fresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("NIMBRA_CLI_LOG_LEVEL", "abc", 1);
        Init();
        Init();
        std::cerr << "threshold " << Threshold() << "\n";
        logger().Info("first");
        V(4).Info("hidden");
        Warningf("then {}", "more");
        std::cerr << "end" << std::flush;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^invalid value \"abc\" for NIMBRA_CLI_LOG_LEVEL\nthreshold 3\n\\[i\\] first\n"
      "\\[!\\] then more\nend$");
}

}  // namespace
}  // namespace brevik::runtimelog
