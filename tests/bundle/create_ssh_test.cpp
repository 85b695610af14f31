// `cluster support-bundler create --channel ssh` end to end: the plug-in binary against the
// Supervisor simulator and three real sshd nodes (one control plane, two workers) in private
// namespaces on loopback addresses. Needs root for the nodes; skipped (saying why) without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "bundle_env.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;
using sandbox::NodeSandbox;

const char* kNodePassword = "e2e-N0de-pw-7f3a";

class SshBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NodeSandbox::unavailable()) return;
    env_.start(kNodePassword);
  }
  static void TearDownTestSuite() { env_.stop(); }
  void SetUp() override {
    if (auto why = NodeSandbox::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(env_.ready());
  }

  struct Run {
    simtest::CommandResult result;
    fs::path out;
    std::string console() const { return result.out + result.err; }
  };
  // The plug-in with the given flags; the output folder is made fresh unless `output` is given.
  Run create(std::vector<std::string> flags, std::optional<fs::path> output = std::nullopt) {
    static int n = 0;
    Run r;
    r.out = output.value_or(env_.work->path() / ("out-" + std::to_string(++n)));
    if (!output) fs::create_directories(r.out);
    fs::create_directories(env_.work->path() / "home");
    std::vector<std::string> argv = {CLUSTER_BIN, "support-bundler", "create", "--channel", "ssh",
                                     "-c", "logs", "-n", "ns1", "-o", r.out.string(), "-k",
                                     (env_.sim->dir() / "kubeconfig").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    r.result = simtest::run(argv, env_.work->path(),
                            {"HOME=" + (env_.work->path() / "home").string(),
                             "NIMBRA_CONFIG=" + (env_.work->path() / "home" / "none.yaml").string()},
                            std::chrono::seconds(240));
    return r;
  }
  static fs::path archiveOf(const fs::path& out) { return e2e::BundleEnv::archiveOf(out); }
  static std::string runLog(const fs::path& out) { return e2e::BundleEnv::runLog(out); }
  std::vector<std::string> tarList(const fs::path& archive) { return env_.tarList(archive); }

  static inline e2e::BundleEnv env_;
  static inline std::vector<std::unique_ptr<NodeSandbox>>& nodes_ = env_.nodes;
};

std::string hostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The whole bundle: one entry per node unpacking to the node's host-name folder with the
// scripts' output, real kubectl output from the control plane, the etcd note; a private archive;
// no node credential in the console or the run log; nothing left on the nodes.
TEST_F(SshBundle, CollectsEveryNodeAndTheControlPlaneDump) {
  auto run = create({});
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  const fs::path archive = archiveOf(run.out);
  ASSERT_FALSE(archive.empty()) << run.console();
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tarList(archive),
            (std::vector<std::string>{"kubectl-output.tar.gz", "logs-cp-1.tar.gz", "logs-md-1.tar.gz",
                                      "logs-md-2.tar.gz", "tools-output.tar.gz"}));

  const fs::path x = run.out / "x";
  fs::create_directories(x);
  ASSERT_EQ(simtest::run({"tar", "-xzf", archive.string(), "-C", x.string()}, env_.work->path()).exitCode, 0);
  for (const char* node : {"logs-cp-1.tar.gz", "logs-md-1.tar.gz", "logs-md-2.tar.gz"}) {
    SCOPED_TRACE(node);
    auto inner = simtest::run({"tar", "-tzf", (x / node).string()}, env_.work->path());
    ASSERT_EQ(inner.exitCode, 0) << inner.err;
    EXPECT_NE(inner.out.find(hostName() + "/host-identity.out"), std::string::npos) << inner.out;
    EXPECT_NE(inner.out.find(hostName() + "/processes.out"), std::string::npos);
  }
  auto k = simtest::run({"tar", "-xzOf", (x / "kubectl-output.tar.gz").string(),
                         "kubectl-objects/kube-system/get-yaml.out"},
                        env_.work->path());
  EXPECT_NE(k.out.find("### kubectl get configmaps -n kube-system -o yaml"), std::string::npos) << k.out;
  EXPECT_NE(k.out.find("apiVersion: v1"), std::string::npos) << k.out;
  auto t = simtest::run({"tar", "-tzf", (x / "tools-output.tar.gz").string()}, env_.work->path());
  EXPECT_NE(t.out.find("tool-logs/"), std::string::npos) << t.out;

  const std::string log = runLog(run.out);
  EXPECT_NE(log.find("Finished successfully for cluster=logs"), std::string::npos);
  for (const std::string& text : {log, run.console()}) {
    EXPECT_EQ(text.find(kNodePassword), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }
  for (auto& n : nodes_) {
    EXPECT_FALSE(fs::exists(n->hostPath("/tmp/selvo-os-cmds.sh")));
    EXPECT_FALSE(fs::exists(n->hostPath("/home/orvane-system-user/support-bundle.tar.gz")));
  }
}

TEST_F(SshBundle, ControlPlaneNodeOnly) {
  auto cp = create({"--controlplane-node-only"});
  ASSERT_EQ(cp.result.exitCode, 0) << cp.console();
  EXPECT_EQ(tarList(archiveOf(cp.out)),
            (std::vector<std::string>{"kubectl-output.tar.gz", "logs-cp-1.tar.gz", "tools-output.tar.gz"}));
}

// One at a time: a node starts only after the previous one finished.
TEST_F(SshBundle, BatchSizeOne) {
  auto one = create({"--batch-size", "1"});
  ASSERT_EQ(one.result.exitCode, 0) << one.console();
  const std::string log = runLog(one.out);
  EXPECT_LT(log.find("EXTRACT TAR ON LOCAL COMPLETED FOR vm-logs-cp-1"),
            log.find("UPLOAD FILES STARTED FOR vm-logs-md-1"));
  EXPECT_LT(log.find("EXTRACT TAR ON LOCAL COMPLETED FOR vm-logs-md-1"),
            log.find("UPLOAD FILES STARTED FOR vm-logs-md-2"));
  EXPECT_EQ(tarList(archiveOf(one.out)).size(), 5u);
}

// All at once: every node starts before the first one finishes.
TEST_F(SshBundle, BatchSizeTen) {
  auto ten = create({"--batch-size", "10"});
  ASSERT_EQ(ten.result.exitCode, 0) << ten.console();
  const std::string log = runLog(ten.out);
  const auto firstDone = log.find("EXTRACT TAR ON LOCAL COMPLETED FOR ");
  for (const char* vm : {"vm-logs-cp-1", "vm-logs-md-1", "vm-logs-md-2"}) {
    EXPECT_LT(log.find(std::string("UPLOAD FILES STARTED FOR ") + vm), firstDone) << vm;
  }
  EXPECT_EQ(tarList(archiveOf(ten.out)).size(), 5u);
}

TEST_F(SshBundle, InjectionIsRefusedAndNothingRuns) {
  for (auto flags : std::vector<std::vector<std::string>>{
           {"--resource-types", "pods\"; touch pwned; \""},
           {"--log-ns", "$(id)"},
           {"--windows-event-hours-ago", "1; Remove-Item x"}}) {
    auto run = create(flags);
    EXPECT_EQ(run.result.exitCode, 1) << run.console();
    EXPECT_NE(run.result.err.find("invalid " + flags[0] + " "), std::string::npos) << run.console();
    EXPECT_TRUE(archiveOf(run.out).empty());
  }
  for (auto& n : nodes_) {
    EXPECT_FALSE(fs::exists(n->hostPath("/tmp/selvo-cp-k8s-cmds.sh.pwned")));
    EXPECT_FALSE(fs::exists(n->hostPath("/home/orvane-system-user/pwned")));
  }
}

TEST_F(SshBundle, InputCheckMessagesAndStatus) {
  auto empty = create({}, fs::path(""));
  EXPECT_EQ(empty.result.exitCode, 1);
  EXPECT_NE(empty.result.err.find("output directory is required (provide via --output flag, "
                                  "SUPPORT_BUNDLER_OUTPUT env var, or config file)"),
            std::string::npos)
      << empty.console();
  const fs::path missing = env_.work->path() / "no-such-folder";
  auto gone = create({}, missing);
  EXPECT_EQ(gone.result.exitCode, 1);
  EXPECT_NE(gone.result.err.find(" error accessing path " + missing.string() + ": stat " +
                                 missing.string() + ": no such file or directory"),
            std::string::npos)
      << gone.console();
  auto kube = create({"-k", (env_.work->path() / "nokube").string()});
  EXPECT_EQ(kube.result.exitCode, 1);
  EXPECT_NE(kube.result.err.find("error accessing path " + (env_.work->path() / "nokube").string()),
            std::string::npos)
      << kube.console();
  auto user = create({"--user", "me@corp"});
  EXPECT_EQ(user.result.exitCode, 1);
  EXPECT_NE(user.result.err.find("--user (-u) parameter is not allowed when --channel is 'ssh'"),
            std::string::npos);
}

// Runs last: a node whose sshd is stopped is logged and skipped; the others are complete.
TEST_F(SshBundle, StoppedNodeIsSkipped) {
  nodes_[2]->stopSshd();
  auto run = create({});
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  EXPECT_EQ(tarList(archiveOf(run.out)),
            (std::vector<std::string>{"kubectl-output.tar.gz", "logs-cp-1.tar.gz", "logs-md-1.tar.gz",
                                      "tools-output.tar.gz"}));
  EXPECT_NE(runLog(run.out).find("Failed to create collector for VM vm-logs-md-2"), std::string::npos);
}

}  // namespace
}  // namespace brevik::bundle
