// `available-upgrades get` and the target choice of `upgrade`, through the plug-in binary.
#ifdef SIM_BIN

#include <gtest/gtest.h>

#include <thread>

#include "support/plugin_fixture.hpp"
#include "util/yamljson.hpp"

namespace {

using clienttest::PluginSim;
using clienttest::testdata;
using namespace std::chrono_literals;

// The tests share one simulator, started once for the suite with its controllers on.
// SetUpTestSuite adds two clusters: top, which has nothing newer to move to, and stalled-up, which
// is not running. The upgrade questions are answered with n, so the clusters stay usable for
// whichever test runs next.
class UpgradeCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PluginSim(clienttest::fastControllerArgs("20"), simtest::Controllers::On);
    // Without a simulator there is nothing to seed; SetUp then fails each test before its body
    // runs.
    if (!sim_->ready()) return;
    for (const auto& [name, version] :
         {std::pair{"top", "v1.34.0+build.2"}, std::pair{"stalled-up", "v1.33.1+build.1"}}) {
      std::string text = clienttest::clusterYaml(name, version, 1, "best-effort-large");
      auto file = sim_->sim().work() / (std::string(name) + ".yaml");
      simtest::writeFile(file, text);
      sim_->sim().kubectl({"apply", "-f", file.string()});
    }
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sim_->ready()); }
  // Bounded wait until the cluster lists with the status.
  static bool waitStatus(const std::string& name, const std::string& status) {
    // At most 100 tries with 100 ms after each, so about ten seconds plus the time the list
    // commands take.
    for (int i = 0; i < 100; ++i) {
      auto r = sim_->run({"list", "-o", "json"});
      // Output that does not parse counts as a failed try, and the loop asks again.
      if (auto rows = brevik::json::parse(r.out)) {
        for (const auto& row : *rows) {
          if (row["name"] == name && row["status"] == status) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static PluginSim* sim_;
};
PluginSim* UpgradeCliTest::sim_ = nullptr;

TEST_F(UpgradeCliTest, AvailableUpgradesTableAndNoUpgradesText) {
  ASSERT_TRUE(sim_->ready());
  ASSERT_TRUE(waitStatus("prod", "running"));
  auto r = sim_->run({"available-upgrades", "get", "prod"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The Kubernetes client's request traces stay out of the console at the default verbosity.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("NAME"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COMPATIBLE"), std::string::npos);
  EXPECT_NE(r.out.find("v1.33.10---build.1"), std::string::npos);
  EXPECT_NE(r.out.find("v1.34.0+build.2"), std::string::npos);
  // v1.33.1 must not be offered. The entry v1.33.10---build.1 cannot trip this check, since a 0
  // follows its v1.33.1.
  EXPECT_EQ(r.out.find("v1.33.1---build.1 "), std::string::npos) << r.out;

  ASSERT_TRUE(waitStatus("top", "running"));
  auto none = sim_->run({"available-upgrades", "get", "top", "-n", "demo"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  // Compared whole: no table header comes before the message and no newline after it.
  EXPECT_EQ(none.out, "no available upgrades for cluster 'top', namespace 'demo'");

  // No -n is given, so the demo in the message is the namespace the command found by itself.
  auto missing = sim_->run({"available-upgrades", "get", "ghost"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("unable to get cluster \"ghost\" from namespace \"demo\""),
            std::string::npos)
      << missing.err;
}

TEST_F(UpgradeCliTest, TargetChoiceShownInTheConfirmation) {
  ASSERT_TRUE(waitStatus("prod", "running"));
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the version in the question, or empty when the command fails first
    std::string error;
  };
  // Without --kr the newest offer, v1.34.0, is taken, and the prefix v1.33 selects v1.33.10. v1.3
  // begins the text of both offers yet matches neither, so a prefix must stop where a part of the
  // version ends. Release names carry ---, while the question shows the version with +.
  const std::vector<Case> cases = {
      {{"upgrade", "prod"}, "v1.34.0+build.2", "aborted"},
      {{"upgrade", "prod", "--kr", "v1.33"}, "v1.33.10+build.1", "aborted"},
      {{"upgrade", "prod", "--kr", "v1.33.10---build.1"}, "v1.33.10+build.1", "aborted"},
      {{"upgrade", "prod", "--kr", "v1.3"},
       "",
       "cluster cannot be upgraded, no compatible upgrades found matching the KR name/prefix "
       "'v1.3', available compatible upgrades [v1.33.10---build.1 v1.34.0---build.2]"},
      {{"upgrade", "stalled-up", "--kr", "v1.34"},
       "",
       "cannot upgrade the cluster when it is not running. Instead, use --force to ignore the "
       "check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The answer n ends a command that reaches the question with "aborted", so each case exits
    // with 1.
    auto r = sim_->run(c.args, "n\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.find(" milliseconds"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: " + c.error + "\n"), std::string::npos) << r.err;
    if (c.shown.empty()) {
      // An unmatched target or a cluster that is not running has to be refused before the question
      // is asked.
      EXPECT_EQ(r.err.find("[y/N]"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("Upgrading workload cluster 'prod' to kubernetes version '" + c.shown +
                           "', varo version '" + c.shown + "'. Are you sure? [y/N]: "),
                std::string::npos)
          << r.err;
    }
  }
  // --force passes the running check and reaches the question.
  auto forced = sim_->run({"upgrade", "stalled-up", "--force"}, "n\n");
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_NE(forced.err.find("Upgrading workload cluster 'stalled-up'"), std::string::npos)
      << forced.err;
}

}  // namespace

#endif  // SIM_BIN
