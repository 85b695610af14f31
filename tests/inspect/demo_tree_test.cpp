// `cluster get` on the demo Supervisor (tools/supervisor-sim/samples with its demo scenario), end
// to end: the plug-in binary against the simulator's controllers once they have settled. The
// views are kept in testdata/demo-trees.golden ("=== words" then the output, ages written "<age>"
// and blanks between cells as two), reviewed as text; BREVIK_UPDATE_GOLDEN=1 writes what the
// plug-in prints instead.
// The health checks the topology asks for are checked the same way, through `mhc node`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using clienttest::PluginSim;
using Json = nlohmann::json;

const std::string kSamples = std::string(TESTS_SOURCE_DIR) + "/../tools/supervisor-sim/samples";
const std::string kGolden = std::string(TESTS_SOURCE_DIR) + "/inspect/testdata/demo-trees.golden";

// The cases of the golden file by their words.
std::map<std::string, std::string> readGolden() {
  std::ifstream in(kGolden, std::ios::binary);
  std::map<std::string, std::string> cases;
  std::string line, name, body;
  auto close = [&] {
    if (!name.empty()) cases[name] = body;
  };
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      close();
      name = line.substr(4);
      body.clear();
    } else {
      body += line + "\n";
    }
  }
  close();
  return cases;
}

// The view with every age (a SINCE cell: "15s", "2m5s", "<invalid>" for a time ahead of this
// machine's clock, as the simulator's scaled clock runs) written "<age>", and every run of blanks
// between cells written as two, so that the text does not depend on when it was taken.
std::string withoutAges(const std::string& out) {
  static const std::regex age(R"(^(<invalid>|[0-9]+[smhdy]([0-9]+[smh])?)$)");
  std::istringstream in(out);
  std::string result, line;
  while (std::getline(in, line)) {
    // The leading blanks are the tree's indentation: kept as they are.
    size_t i = std::min(line.find_first_not_of(' '), line.size());
    std::string normal = line.substr(0, i);
    while (i < line.size()) {
      size_t blank = line.find(' ', i);
      std::string word = line.substr(i, blank == std::string::npos ? std::string::npos : blank - i);
      normal += std::regex_match(word, age) ? "<age>" : word;
      if (blank == std::string::npos) break;
      size_t next = line.find_first_not_of(' ', blank);
      if (next == std::string::npos) break;
      normal += next - blank > 1 ? "  " : " ";
      i = next;
    }
    result += normal + "\n";
  }
  return result;
}

class DemoSupervisor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PluginSim({"--namespace", "demo", "--seed", kSamples + "/supervisor.yaml",
                          "--scenario", kSamples + "/scenarios/demo.yaml", "--time-scale", "20"},
                         simtest::Controllers::On);
    // Settled: prod available, and then twenty seconds of scenario time for edge and broken.
    for (int i = 0; i < 600 && sim_->ready(); ++i) {
      auto r =
          sim_->sim().kubectl({"get", "cluster", "prod", "-n", "demo", "-o",
                               "jsonpath={.status.conditions[?(@.type==\"Available\")].status}"});
      if (r.out == "True") {
        settled_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->ready());
    ASSERT_TRUE(settled_) << "prod did not become available";
  }

  static inline PluginSim* sim_ = nullptr;
  static inline bool settled_ = false;
};

// What `get` shows of a healthy cluster, of one whose control plane never initialises and of
// one whose VM cannot be placed: the READY column from the deprecated conditions, machines
// grouped on request, infrastructure machines and bootstrap configurations left out as echoes
// unless asked for, and the current conditions on request.
TEST_F(DemoSupervisor, TreeViewsMatchTheReviewedText) {
  const std::vector<std::vector<std::string>> views = {
      {"get", "prod"},
      {"get", "prod", "--show-group-members"},
      {"get", "prod", "--show-details"},
      {"get", "prod", "--show-all-conditions", "KubeadmControlPlane,Cluster"},
      {"get", "prod", "--show-all-conditions", "MachineDeployment", "--show-v1beta1"},
      {"get", "edge"},
      {"get", "broken"},
      {"get", "broken", "--show-details"},
  };
  const bool update = std::getenv("BREVIK_UPDATE_GOLDEN") != nullptr;
  auto golden = readGolden();
  std::string written;
  for (const auto& words : views) {
    std::string name;
    for (const auto& w : words) name += (name.empty() ? "" : " ") + w;
    SCOPED_TRACE(name);
    auto r = sim_->run(words);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string got = withoutAges(r.out);
    written += "=== " + name + "\n" + got;
    if (!update) EXPECT_EQ(got, golden[name]);
  }
  if (update) std::ofstream(kGolden, std::ios::binary) << written;
}

// The topology controller turns `mhc node set` into a MachineHealthCheck that `mhc node get`
// then shows; `mhc node delete` removes the section and with it the object.
TEST_F(DemoSupervisor, NodeHealthCheckFollowsTheTopology) {
  auto set = sim_->run({"mhc", "node", "set", "prod", "--unhealthy-conditions", "Ready:False:10m",
                        "--max-unhealthy", "40%", "--node-startup-timeout", "15m"});
  ASSERT_EQ(set.exitCode, 0) << set.err;

  Json checks;
  for (int i = 0; i < 100; ++i) {
    auto get = sim_->run({"mhc", "node", "get", "prod"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    checks = Json::parse(get.out);
    if (!checks.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(checks.size(), 1u) << checks.dump(2);
  const Json& c = checks[0];
  EXPECT_TRUE(c["name"].get<std::string>().starts_with("prod-np-1-")) << c["name"];
  EXPECT_EQ(c["namespace"], "demo");
  EXPECT_EQ(c["spec"]["clusterName"], "prod");
  EXPECT_EQ(c["spec"]["selector"]["matchLabels"]["topology.cluster.x-k8s.io/deployment-name"],
            "np-1");
  EXPECT_EQ(c["spec"]["checks"]["nodeStartupTimeoutSeconds"], 900);
  EXPECT_EQ(c["spec"]["checks"]["unhealthyNodeConditions"],
            Json::parse(R"([{"type":"Ready","status":"False","timeoutSeconds":600}])"));
  EXPECT_EQ(c["spec"]["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], "40%");
  EXPECT_EQ(c["status"]["expectedMachines"], 2);

  auto cp = sim_->run({"mhc", "control-plane", "get", "prod"});
  ASSERT_EQ(cp.exitCode, 0) << cp.err;
  EXPECT_EQ(cp.out, "[]\n");

  auto del = sim_->run({"mhc", "node", "delete", "prod", "--yes"});
  ASSERT_EQ(del.exitCode, 0) << del.err;
  std::string after;
  for (int i = 0; i < 100; ++i) {
    after = sim_->run({"mhc", "node", "get", "prod"}).out;
    if (after == "[]\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after, "[]\n");
}

}  // namespace
