// Where the plug-in binary finds an exec credential plug-in named in a kubeconfig: a command with
// a directory part beside the kubeconfig, whatever folder the command runs from; a bare name on
// PATH. End to end against the simulator with a bearer token only the credential plug-in knows.
#ifdef SIM_BIN

#include <gtest/gtest.h>

#include "support/sim_fixture.hpp"
#include "util/yamljson.hpp"

namespace {

namespace fs = std::filesystem;
using kubetest::spit;

constexpr auto kExecutable = fs::perms::owner_all;

class ExecCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ =
        new simtest::SimProcess({"--namespace", "ns1", "--seed",
                                 std::string(TESTS_SOURCE_DIR) + "/operations/testdata/clusters.yaml"});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // A script printing an ExecCredential with the simulator's token.
  static std::string credentialScript() {
    auto kc = brevik::yaml::parse(simtest::readFile(sim_->dir() / "token.kubeconfig"));
    std::string token = (*kc)["users"][0]["user"]["token"].get<std::string>();
    return "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
           "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" +
           token + "\"}}'\n";
  }

  // Writes `dir`/kubeconfig (the simulator's, its user an exec plug-in running `command`) and a
  // CLI configuration naming it; returns the configuration's path.
  static fs::path configWithExec(const fs::path& dir, const std::string& command) {
    auto kc = brevik::yaml::parse(simtest::readFile(sim_->dir() / "token.kubeconfig"));
    brevik::Json doc = *kc;
    doc["users"][0]["user"] = brevik::Json{{"exec",
                                            {{"apiVersion", "client.authentication.k8s.io/v1"},
                                             {"command", command},
                                             {"interactiveMode", "Never"}}}};
    spit(dir / "kubeconfig", brevik::yaml::dump(doc));
    std::string cfg = simtest::readFile(sim_->dir() / "nimbra-config.yaml");
    const std::string from = (sim_->dir() / "kubeconfig").string();
    auto pos = cfg.find(from);
    EXPECT_NE(pos, std::string::npos) << cfg;
    if (pos != std::string::npos) cfg.replace(pos, from.size(), (dir / "kubeconfig").string());
    spit(dir / "nimbra-config.yaml", cfg);
    return dir / "nimbra-config.yaml";
  }

  // `cluster list -A -o json` run from `cwd` with the CLI configuration `cfg` and `binDir` first
  // on PATH.
  static simtest::CommandResult listFrom(const fs::path& cwd, const fs::path& cfg,
                                         const fs::path& binDir) {
    fs::create_directories(sim_->work() / "home");
    const char* path = std::getenv("PATH");
    return simtest::run({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd.string(),
                         CLUSTER_BIN, "list", "-A", "-o", "json"},
                        sim_->work(),
                        {"HOME=" + (sim_->work() / "home").string(),
                         "NIMBRA_CONFIG=" + cfg.string(), "NIMBRA_CLI_NO_COLOR=1",
                         "PATH=" + binDir.string() + ":" + (path ? path : "/usr/bin:/bin")});
  }

  static simtest::SimProcess* sim_;
};
simtest::SimProcess* ExecCommandTest::sim_ = nullptr;

TEST_F(ExecCommandTest, CommandIsFoundBesideTheKubeconfigOrOnPath) {
  ASSERT_TRUE(sim_->ready());
  const std::string good = credentialScript();
  const std::string decoy = "#!/bin/sh\nexit 7\n";
  struct Case {
    const char* name;
    std::string command;
    // Scripts written beside the kubeconfig, in the working folder and in the PATH folder.
    std::vector<std::pair<std::string, std::string>> besideKubeconfig, inWorkingDir, onPath;
  };
  const Case cases[] = {
      {"relative path beside the kubeconfig", "./plugin.sh", {{"plugin.sh", good}}, {}, {}},
      {"relative path into a subfolder", "bin/plugin.sh", {{"bin/plugin.sh", good}}, {}, {}},
      // A bare name is never taken from the kubeconfig's folder.
      {"bare name on PATH",
       "cred-plugin-on-path",
       {{"cred-plugin-on-path", decoy}},
       {{"cred-plugin-on-path", decoy}},
       {{"cred-plugin-on-path", good}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = sim_->work() / ("found-" + std::to_string(++n));
    fs::create_directories(root / "elsewhere");
    fs::create_directories(root / "path-bin");
    for (const auto& [file, text] : c.besideKubeconfig) spit(root / "kc" / file, text, kExecutable);
    for (const auto& [file, text] : c.inWorkingDir)
      spit(root / "elsewhere" / file, text, kExecutable);
    for (const auto& [file, text] : c.onPath) spit(root / "path-bin" / file, text, kExecutable);
    auto cfg = configWithExec(root / "kc", c.command);
    auto r = listFrom(root / "elsewhere", cfg, root / "path-bin");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rows = brevik::json::parse(r.out);
    ASSERT_TRUE(rows) << r.out;
    EXPECT_EQ(rows->size(), 7u) << r.out;
  }
}

TEST_F(ExecCommandTest, MissingRelativeCommandNamesTheResolvedPath) {
  ASSERT_TRUE(sim_->ready());
  fs::path root = sim_->work() / "missing";
  // A working script of that name in the working folder must not be picked up.
  spit(root / "elsewhere" / "get-token.sh", credentialScript(), kExecutable);
  fs::create_directories(root / "path-bin");
  auto cfg = configWithExec(root / "kc", "./get-token.sh");
  auto r = listFrom(root / "elsewhere", cfg, root / "path-bin");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string want = "getting credentials: fork/exec " +
                           (root / "kc" / "get-token.sh").string() + ": No such file or directory";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

}  // namespace

#endif  // SIM_BIN
