// Settings the lifecycle operations read.
#include <gtest/gtest.h>

#include <sstream>

#include "operations/brevikclient.hpp"
#include "log/log.hpp"

namespace {

using namespace brevik;
using namespace std::chrono_literals;

// An unset or empty setting gives 25 minutes and logs nothing; abc also gives 25 minutes, but it
// has to be reported.
TEST(PackageInstallTimeoutTest, FromTheSettingOrTwentyFiveMinutes) {
  struct Case {
    std::optional<std::string> env;
    Duration want;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, 25min, false}, {"", 25min, false},   {"30m", 30min, false},
      {"1h30m", 90min, false},      {"abc", 25min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    std::ostringstream out, err;
    log::ResetForTest();
    log::SetConsoleForTest(&out, &err);
    settings::BREVIKConfigReaderWriter rw([&](const std::string& key) -> std::optional<std::string> {
      // Other keys read as unset through this lookup, so the cases differ in c.env alone.
      if (key == "PACKAGE_INSTALL_TIMEOUT") return c.env;
      return std::nullopt;
    });
    ASSERT_TRUE(rw.Init(""));
    EXPECT_EQ(operations::packageInstallTimeout(rw), c.want);
    // Both streams are searched together, so the check holds whichever one carries the message.
    const std::string all = out.str() + err.str();
    EXPECT_EQ(all.find("Unable to parse 'PACKAGE_INSTALL_TIMEOUT: abc'") != std::string::npos,
              c.logged)
        << all;
    // out and err end with this iteration, so the console must stop pointing at them first.
    log::SetConsoleForTest(nullptr, nullptr);
  }
}

}  // namespace
