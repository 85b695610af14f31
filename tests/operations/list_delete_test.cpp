// `list` and `delete` end to end: the real plug-in against the simulator over HTTPS.
#ifdef SIM_BIN

#include <gtest/gtest.h>

#include "support/plugin_fixture.hpp"
#include "util/yamljson.hpp"

namespace {

namespace fs = std::filesystem;
using clienttest::PluginSim;
using clienttest::testdata;

// The tests here only list clusters, so they can share one simulator and its seed. DeleteTest
// changes the clusters and therefore starts a new one for each test.
class ListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PluginSim({"--namespace", "ns1", "--seed", testdata("clusters.yaml")});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static PluginSim* sim_;
};
PluginSim* ListTest::sim_ = nullptr;

TEST_F(ListTest, AllNamespacesJsonShowsEveryStatusSortedByNamespaceThenName) {
  ASSERT_TRUE(sim_->ready());
  auto r = sim_->run({"list", "-A", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = brevik::json::parse(r.out);
  ASSERT_TRUE(rows) << r.out;
  // Kept as an ordered vector, so a single comparison catches a wrong status, a missing or extra
  // row and a wrong order.
  std::vector<std::pair<std::string, std::string>> got;  // namespace/name -> status
  for (const auto& row : *rows) {
    got.emplace_back(row["namespace"].get<std::string>() + "/" + row["name"].get<std::string>(),
                     row["status"].get<std::string>());
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"ns1/b", "updating"},          {"ns1/new", "creating"}, {"ns1/run", "running"},
      {"ns1/stuck", "createStalled"}, {"ns2/a", "deleting"},   {"ns2/legacy", "creating"},
      {"ns2/old", "updateStalled"},
  };
  EXPECT_EQ(got, want);

  // Rows are picked by position, in the order checked above: 0 is ns1/b, 1 is ns1/new and 2 is
  // ns1/run.
  const auto& run = (*rows)[2];
  EXPECT_EQ(run["controlplane"], "1/1");
  EXPECT_EQ(run["workers"], "2/2");
  EXPECT_EQ(run["kubernetes"], "v1.33.1+build.1");
  // Kubernetes doesn't allow "+" in names and label values, so the release carries "---" in its
  // place: v1.33.1+build.1 becomes v1.33.1---build.1.
  EXPECT_EQ(run["kubernetesrelease"], "v1.33.1---build.1");
  EXPECT_EQ((*rows)[0]["kubernetesrelease"], "v1.34.0---build.2");  // the older label
  // No control plane: the CONTROLPLANE cell stays empty, workers read 0/0.
  EXPECT_EQ((*rows)[1]["controlplane"], "");
  EXPECT_EQ((*rows)[1]["workers"], "0/0");
}

TEST_F(ListTest, TableAndYamlOfTheContextNamespace) {
  // Without -n the listing falls back to the namespace of the context, ns1. So "createStalled"
  // from ns1/stuck has to show up, and nothing of ns2.
  auto table = sim_->run({"list"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("NAME"), std::string::npos);
  EXPECT_NE(table.out.find("KUBERNETESRELEASE"), std::string::npos);
  EXPECT_NE(table.out.find("createStalled"), std::string::npos);
  EXPECT_EQ(table.out.find("ns2"), std::string::npos) << table.out;

  auto yaml = sim_->run({"list", "-n", "ns2", "-o", "yaml"});
  ASSERT_EQ(yaml.exitCode, 0) << yaml.err;
  auto docs = brevik::yaml::parse(yaml.out);
  ASSERT_TRUE(docs) << yaml.out;
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0]["name"], "a");

  // Output words other than the exact lower-case json/yaml take the table path.
  auto upper = sim_->run({"list", "-n", "ns2", "-o", "JSON"});
  EXPECT_EQ(upper.exitCode, 0) << upper.err;
  // The table has no quoted keys, so a quoted "name" would mean that JSON was printed after all.
  EXPECT_EQ(upper.out.find("\"name\""), std::string::npos) << upper.out;

  auto empty = sim_->run({"list", "-n", "nothing-here", "-o", "json"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  // An empty result has to be the array [], which scripts can loop over. Output that doesn't parse
  // turns into null through value_or() and fails the comparison too.
  EXPECT_EQ(brevik::json::parse(empty.out).value_or(brevik::Json()), brevik::Json::array());
}

TEST_F(ListTest, OneListingMakesExactlyFourListCalls) {
  // The simulator is shared and its record keeps growing, so the length before the run marks where
  // this run's requests begin.
  auto before = sim_->sim().requests().size();
  auto r = sim_->run({"list", "-A", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = sim_->sim().requests();
  std::vector<std::string> mine(lines.begin() + static_cast<long>(before), lines.end());
  ASSERT_FALSE(mine.empty());
  EXPECT_NE(mine.front().find("/version"), std::string::npos) << mine.front();
  int lists = 0;
  for (const auto& l : mine) {
    // Each request other than /version counts as a list, so an additional lookup of any kind would
    // break the total of four as well.
    if (l.find("/version") == std::string::npos) ++lists;
  }
  EXPECT_EQ(lists, 4) << testing::PrintToString(mine);
}

TEST_F(ListTest, TokenKubeconfigAndKubeconfigListWork) {
  // The same listing through a bearer-token kubeconfig named by the CLI configuration.
  auto cfg = simtest::readFile(sim_->sim().dir() / "nimbra-config.yaml");
  auto pos = cfg.find("/kubeconfig");
  ASSERT_NE(pos, std::string::npos) << cfg;
  std::string tokenCfg = cfg;
  // Only the file name changes: <dir>/kubeconfig becomes <dir>/token.kubeconfig in the same
  // folder. The result goes to a new file, so the shared configuration stays as it is for the
  // other tests.
  tokenCfg.replace(pos, std::string("/kubeconfig").size(), "/token.kubeconfig");
  auto tokenCfgPath = sim_->sim().work() / "token-config.yaml";
  simtest::writeFile(tokenCfgPath, tokenCfg);
  // The second argument is the standard input, empty here; the third adds environment variables,
  // which point the plug-in at the changed configuration.
  auto r = sim_->run({"list", "-A", "-o", "json"}, "", {"NIMBRA_CONFIG=" + tokenCfgPath.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Four clusters in ns1 and three in ns2.
  EXPECT_EQ(brevik::json::parse(r.out)->size(), 7u);
}

TEST_F(ListTest, ExecCredentialPluginKubeconfig) {
  // The bearer token comes from a credential plug-in instead of the file.
  auto tokenKc = brevik::yaml::parse(simtest::readFile(sim_->sim().dir() / "token.kubeconfig"));
  ASSERT_TRUE(tokenKc);
  brevik::Json kc = *tokenKc;
  auto& user = kc["users"][0]["user"];
  // Copied before the assignment to user below, which replaces the whole node inside kc and the
  // token with it. Afterwards the script is the only source of the token.
  const std::string token = user["token"].get<std::string>();
  auto script = sim_->sim().work() / "cred.sh";
  // The script prints an ExecCredential object on standard output, where a Kubernetes client
  // expects the answer of its credential plug-in.
  simtest::writeFile(script,
                     "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                     "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" +
                         token + "\"}}'\n");
  // The client runs the script as a command, so the file needs the execute permission.
  fs::permissions(script, fs::perms::owner_all);
  user = brevik::Json{{"exec",
                       {{"apiVersion", "client.authentication.k8s.io/v1"},
                        {"command", script.string()},
                        {"interactiveMode", "Never"}}}};
  auto execKc = sim_->sim().work() / "exec.kubeconfig";
  simtest::writeFile(execKc, brevik::yaml::dump(kc));
  auto cfg = simtest::readFile(sim_->sim().dir() / "nimbra-config.yaml");
  const std::string from = (sim_->sim().dir() / "kubeconfig").string();
  // The full path is replaced here, not just the file name, because the new kubeconfig lies in the
  // work folder and not beside the old one.
  auto pos = cfg.find(from);
  ASSERT_NE(pos, std::string::npos) << cfg;
  cfg.replace(pos, from.size(), execKc.string());
  auto cfgPath = sim_->sim().work() / "exec-config.yaml";
  simtest::writeFile(cfgPath, cfg);
  auto r = sim_->run({"list", "-A", "-o", "json"}, "", {"NIMBRA_CONFIG=" + cfgPath.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(brevik::json::parse(r.out)->size(), 7u);
  // The token must not show up in the messages either, whether or not the call went well.
  EXPECT_EQ(r.err.find(token), std::string::npos);
}

TEST(ListErrorsTest, UnreachableServerFailsAfterTheConnectTimeout) {
  // This test stops its simulator and so can't use the one shared by ListTest. The kubeconfig
  // written at the start still names the address that no longer answers.
  PluginSim sim({"--namespace", "ns1"});
  ASSERT_TRUE(sim.ready());
  sim.sim().stop();
  // Taken after stop(), so the time of the shutdown doesn't count against the 20 s.
  auto start = std::chrono::steady_clock::now();
  auto r = sim.run({"list"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unable to get client"), std::string::npos) << r.err;
  EXPECT_LT(took, std::chrono::seconds(20));
}

class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new simulator with the same seed for each test, so a cluster deleted in one is there again
    // in the next.
    sim_ = std::make_unique<PluginSim>(
        std::vector<std::string>{"--namespace", "ns1", "--seed", testdata("clusters.yaml")});
    ASSERT_TRUE(sim_->ready());
  }
  bool exists(const std::string& ns, const std::string& name) {
    // Asks the simulator through kubectl and not through the plug-in's own output; kubectl get
    // exits with a nonzero code when the object doesn't exist.
    return sim_->sim().kubectl({"get", "clusters.cluster.x-k8s.io", "-n", ns, name}).exitCode == 0;
  }
  std::unique_ptr<PluginSim> sim_;
};

TEST_F(DeleteTest, AnswersFromStandardInput) {
  struct Case {
    std::string label, name, ns, input;
    bool deleted;
    int prompts;
  };
  // The cases run in order against one simulator, so the refusals for a cluster must come before
  // the case that deletes it. "y y" shows that the whole line has to match, not its first word.
  // The annotated cluster asks twice, but a first "n" ends the call with one prompt and leaves the
  // "y" behind it unused.
  std::vector<Case> cases = {
      {"refused", "run", "ns1", "n\n", false, 1},
      {"two words", "run", "ns1", "y y\n", false, 1},
      {"annotated, first refused", "a", "ns2", "n\ny\n", false, 1},
      {"annotated, both accepted", "a", "ns2", "y\nY\n", true, 2},
      {"accepted", "run", "ns1", "y\n", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = sim_->run({"delete", c.name, "-n", c.ns}, c.input);
    int prompts = 0;
    // Searching again from p + 1 steps past the match just counted; starting at p would find the
    // same one without end.
    for (size_t p = r.err.find("[y/N]: "); p != std::string::npos;
         p = r.err.find("[y/N]: ", p + 1)) {
      ++prompts;
    }
    EXPECT_EQ(prompts, c.prompts) << r.err;
    EXPECT_EQ(r.exitCode, c.deleted ? 0 : 1) << r.err;
    EXPECT_EQ(exists(c.ns, c.name), !c.deleted);
    if (!c.deleted) EXPECT_NE(r.err.find("Error: aborted"), std::string::npos) << r.err;
  }
}

TEST_F(DeleteTest, YesSkipsPromptsKeepsWarningAndRemovesAuditLog) {
  auto r = sim_->run({"delete", "a", "-n", "ns2", "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Both streams are joined because the test is about the text, not about which stream carries it.
  std::string all = r.out + r.err;
  EXPECT_NE(all.find("WARNING: Cluster annotation "
                     "'kubernetes.orvane.com/dangerous-delete-volumes-on-cluster-delete' is found"),
            std::string::npos)
      << all;
  // This is the annotated cluster that asks two questions without --yes; here it may ask none,
  // though its warning still appears.
  EXPECT_EQ(all.find("[y/N]"), std::string::npos);
  EXPECT_NE(all.find("Workload cluster 'a' is being deleted"), std::string::npos) << all;
  EXPECT_FALSE(exists("ns2", "a"));
  // The folder has to exist while the file doesn't, which tells a removed log from a log folder
  // that was not set up at all.
  EXPECT_TRUE(fs::is_directory(sim_->auditLog("a").parent_path()));
  EXPECT_FALSE(fs::exists(sim_->auditLog("a")));
}

TEST_F(DeleteTest, MissingClusterSucceedsAndUnsupportedTypeFails) {
  // Deleting a cluster that is already gone counts as success, so the command can be repeated
  // without failing.
  auto missing = sim_->run({"delete", "ghost", "--yes"});
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_NE((missing.out + missing.err).find("The cluster ghost doesn't exist or has been deleted"),
            std::string::npos);

  auto legacy = sim_->run({"delete", "legacy", "-n", "ns2", "--yes"});
  EXPECT_EQ(legacy.exitCode, 1);
  EXPECT_NE(legacy.err.find("Error: unsupported cluster type"), std::string::npos) << legacy.err;
  // The refusal has to come before anything is deleted, so the cluster must still be there.
  EXPECT_TRUE(exists("ns2", "legacy"));
}

}  // namespace

#endif  // SIM_BIN
