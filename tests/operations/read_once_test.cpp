// One command, one read of the Supervisor kubeconfig: `list` and `scale` run in process with the
// standard factory against the simulator, and the reads of kubeconfig files are counted.
#ifdef SIM_BIN

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "commands/factory.hpp"
#include "commands/root.hpp"
#include "kube/kubeconfig.hpp"
#include "support/plugin_fixture.hpp"

namespace {

using clienttest::PluginSim;
using clienttest::testdata;

// The standard factory with captured output.
class CapturingFactory final : public brevik::commands::StandardFactory {
 public:
  std::ostream& Out() override { return out; }
  std::ostream& ErrOut() override { return err; }
  std::ostringstream out, err;
};

TEST(ReadOnce, ListAndScaleReadTheKubeconfigOnce) {
  PluginSim sim({"--namespace", "demo", "--seed", testdata("supervisor.yaml")});
  ASSERT_TRUE(sim.ready());
  setenv("HOME", sim.home().c_str(), 1);
  setenv("NIMBRA_CONFIG", (sim.sim().dir() / "nimbra-config.yaml").c_str(), 1);

  for (const auto& args : {std::vector<std::string>{"list", "-o", "json"},
                           std::vector<std::string>{"scale", "prod", "-w", "3"}}) {
    SCOPED_TRACE(args.front());
    auto factory = std::make_shared<CapturingFactory>();
    const auto before = brevik::kube::kubeconfigFileReads();
    int status = brevik::commands::Run(args, factory);
    EXPECT_EQ(status, 0) << factory->err.str();
    EXPECT_EQ(brevik::kube::kubeconfigFileReads() - before, 1u);
  }
  unsetenv("NIMBRA_CONFIG");
}

}  // namespace

#endif  // SIM_BIN
