// `get CLUSTER_NAME` end to end: the real plug-in against the simulator over HTTPS, with the
// objects of testdata/cluster.yaml seeded and their times moved to "now".
#ifdef SIM_BIN

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "inspect/conditions.hpp"
#include "support/golden.hpp"
#include "support/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using brevik::test::golden;
using clienttest::PluginSim;
using namespace std::chrono;

// The instant testdata/cluster.yaml describes.
const system_clock::time_point kDataNow = sys_days(year(2024) / 5 / 1) + hours(10);

std::string testdata(const std::string& name) {
  return std::string(TESTS_SOURCE_DIR) + "/inspect/testdata/" + name;
}

// The file's text with every quoted UTC time moved forward by `shift`.
std::string shiftTimes(const std::string& text, system_clock::duration shift) {
  // Only quoted times in whole seconds ending in Z are matched; other forms stay as they are in
  // the text.
  static const std::regex kTime("\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kTime);
  // End of the previous match, so that the text between two times is copied unchanged.
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    // Group 1 is the time without its quotes. The result is used below without a check, so
    // anything of this shape in the data must be a real date.
    auto t = brevik::inspect::parseTime((*it)[1].str());
    out += text.substr(last, it->position() - last);
    // The shift carries fractions of a second, which floor drops: moved by 24 hours and 0.7
    // seconds, 2024-05-01T08:00:00Z becomes 2024-05-02T08:00:00Z. The quotes belong to the match
    // and are written again.
    out += fmt::format("\"{:%Y-%m-%dT%H:%M:%SZ}\"", floor<seconds>(*t + shift));
    last = it->position() + it->length();
  }
  return out + text.substr(last);
}

// One simulator serves the whole suite. The tests can share it because they only run `get`, which
// leaves the seeded objects alone.
class GetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(testdata("cluster.yaml"));
    std::stringstream ss;
    ss << in.rdbuf();
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's seed.
    seed_ = new fs::path(fs::temp_directory_path() /
                         fmt::format("inspect-get-seed-{}.yaml", ::getpid()));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator is started with its path. All times move by the same amount, which keeps the
    // ages in the output equal to those the golden text was written for.
    std::ofstream(*seed_) << shiftTimes(ss.str(), system_clock::now() - kDataNow);
    sim_ = new PluginSim(
        {"--namespace", "tree", "--seed", testdata("crds.yaml"), "--seed", seed_->string()});
  }
  // The simulator goes first and its seed file after it. The error code keeps a failed removal
  // from throwing.
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    std::error_code ec;
    fs::remove(*seed_, ec);
    delete seed_;
  }

  // NO_COLOR keeps colour codes out of the output, so it can be compared as plain text.
  static clienttest::PluginRun get(std::vector<std::string> words) {
    words.insert(words.begin(), "get");
    return sim_->run(words, "", {"NO_COLOR=1"});
  }

  static PluginSim* sim_;
  static fs::path* seed_;
};
PluginSim* GetTest::sim_ = nullptr;
fs::path* GetTest::seed_ = nullptr;

// The tree part of the output: everything after the summary table.
std::string treeOf(const std::string& out) {
  // The summary table's header starts with two blanks, so a line that starts directly with NAME is
  // the header of the tree. Adding 1 skips the line break; output without a tree is returned
  // whole.
  auto at = out.find("\nNAME ");
  return at == std::string::npos ? out : out.substr(at + 1);
}

TEST_F(GetTest, SummaryDetailsAndTree) {
  ASSERT_TRUE(sim_->ready());
  auto r = get({"wc1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, golden("cluster get wc1"));
  // The details go to the error stream, apart from the table and tree on standard output.
  EXPECT_NE(r.err.find("\n\nDetails:\n\n"), std::string::npos) << r.err;
}

TEST_F(GetTest, FlagsShapeTheTree) {
  ASSERT_TRUE(sim_->ready());
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string tree;
  };
  // Each case names the golden text of its tree. The summary table is cut off before comparing,
  // since the test above covers it.
  const Case cases[] = {
      {"like machines collapse into a group",
       {"wc1", "--show-group-members"},
       golden("cluster get wc1 --show-group-members (tree)")},
      {"ready infrastructure machines and bootstrap configurations on request",
       {"wc1", "--show-details"},
       golden("cluster get wc1 --show-details (tree)")},
      {"every current condition of every object, messages over several lines",
       {"wc1", "--show-all-conditions", "all"},
       golden("cluster get wc1 --show-all-conditions all (tree)")},
      {"V1Beta1 conditions of chosen objects",
       {"wc1", "--show-all-conditions", "Cluster/wc1, kubeadmcontrolplane", "--show-v1beta1"},
       golden("cluster get wc1 --show-all-conditions 'Cluster/wc1, kubeadmcontrolplane' "
              "--show-v1beta1 (tree)")},
  };
  for (const auto& c : cases) {
    auto r = get(c.args);
    ASSERT_EQ(r.exitCode, 0) << c.label << ": " << r.err;
    EXPECT_EQ(treeOf(r.out), c.tree) << c.label;
  }
}

TEST_F(GetTest, ContractReferencesUseTheVersionOfTheCurrentContract) {
  ASSERT_TRUE(sim_->ready());
  // Runs the command itself, so the requests looked for below exist even when this test is run
  // alone.
  ASSERT_EQ(get({"wc1"}).exitCode, 0);
  // The label of the AlderaCluster definition names v1beta2; its storage version is v1beta1.
  EXPECT_FALSE(
      sim_->requestsMatching("GET",
                             "/apis/orvane.infrastructure.cluster.x-k8s.io/v1beta2/namespaces/tree/"
                             "alderaclusters/wc1")
          .empty());
  // Without a label: the storage version, here of a definition found through the full list.
  EXPECT_FALSE(sim_->requestsMatching("GET",
                                      "/apis/bootstrap.kestrel.orvane.com/v1beta1/namespaces/tree/"
                                      "kubeadmconfigsets/wc1-np1-d")
                   .empty());
}

// Discovery reports an unknown cluster as an error, but the command exits with 0 and an empty
// table, with no details on the error stream.
TEST_F(GetTest, AClusterNotInTheNamespacePrintsOnlyTheHeader) {
  ASSERT_TRUE(sim_->ready());
  auto r = get({"nope"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "  NAME   NAMESPACE   STATUS   CONTROLPLANE   WORKERS   KUBERNETES   KUBERNETESRELEASE  \n");
  EXPECT_EQ(r.err.find("Details:"), std::string::npos) << r.err;
}

}  // namespace

#endif  // SIM_BIN
