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

#include "support/sim_process.hpp"
#include "node_sandbox.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;
using sandbox::NodeSandbox;

const char* kNodePassword = "e2e-N0de-pw-7f3a";

std::string b64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The cluster "logs" in ns1: its node credentials and one VirtualMachine per node address.
std::string seed(const std::vector<std::string>& addresses, const std::string& key) {
  std::string s =
      "apiVersion: v1\nkind: Namespace\nmetadata: {name: ns1}\n---\n"
      "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata: {name: logs, namespace: ns1}\n"
      "spec: {paused: false}\nstatus: {phase: Provisioned}\n---\n"
      "apiVersion: run.kestrel.orvane.com/v1alpha3\nkind: OSImage\nmetadata: {name: ubuntu-2204}\n"
      "spec: {os: {name: ubuntu, type: Linux}}\n---\n"
      "apiVersion: v1\nkind: Secret\nmetadata: {name: logs-ssh-password, namespace: ns1}\n"
      "data: {ssh-passwordkey: " + b64(kNodePassword) + "}\n---\n"
      "apiVersion: v1\nkind: Secret\nmetadata: {name: logs-ssh, namespace: ns1}\n"
      "data: {ssh-privatekey: " + b64(key) + "}\n";
  for (size_t i = 0; i < addresses.size(); ++i) {
    const bool cp = i == 0;
    const std::string name = cp ? "logs-cp-1" : "logs-md-" + std::to_string(i);
    s += "---\napiVersion: vmoperator.orvane.com/v1alpha2\nkind: VirtualMachine\n"
         "metadata:\n  name: " + name + "\n  namespace: ns1\n  labels:\n"
         "    capald.orvane.com/cluster.name: logs\n" +
         (cp ? "    capald.orvane.com/cluster.role: controlplane\n" : "") +
         "spec: {imageName: ubuntu-2204}\nstatus:\n  powerState: poweredOn\n  uniqueID: vm-" + name +
         "\n  network: {primaryIP4: " + addresses[i] + "}\n  conditions:\n"
         "  - {type: VirtualMachineToolsRunning, status: \"True\"}\n  - {type: Ready, status: \"True\"}\n";
  }
  return s;
}

class SshBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NodeSandbox::unavailable()) return;
    for (int i = 0; i < 3; ++i) {
      auto node = NodeSandbox::start({.password = kNodePassword});
      ASSERT_TRUE(node) << node.error().message();
      nodes_.push_back(std::move(*node));
    }
    auto key = NodeSandbox::generateKeyPair();
    ASSERT_TRUE(key) << key.error().message();
    work_ = std::make_unique<simtest::TempDir>();
    std::vector<std::string> addresses;
    for (auto& n : nodes_) addresses.push_back(n->address());
    const fs::path seedPath = work_->path() / "seed.yaml";
    std::ofstream(seedPath) << seed(addresses, key->privateKey);
    sim_ = std::make_unique<simtest::SimProcess>(std::vector<std::string>{"--seed", seedPath.string()});
    ASSERT_TRUE(sim_->ready());
    // The control plane's admin kubeconfig points at a real API server: the simulator.
    ASSERT_TRUE(nodes_[0]->writeFile("/home/orvane-system-user/.kube/config",
                                     simtest::readFile(sim_->dir() / "kubeconfig"), 0600));
    // kubectl keeps its discovery cache next to it: the folder belongs to the node user.
    const std::string kubeDir = nodes_[0]->hostPath("/home/orvane-system-user/.kube");
    const std::string home = nodes_[0]->hostPath("/home/orvane-system-user");
    struct stat owner {};
    ASSERT_EQ(::stat(home.c_str(), &owner), 0);
    ASSERT_EQ(::chown(kubeDir.c_str(), owner.st_uid, owner.st_gid), 0);
  }
  static void TearDownTestSuite() {
    sim_.reset();
    nodes_.clear();
    work_.reset();
  }
  void SetUp() override {
    if (auto why = NodeSandbox::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(sim_ && sim_->ready());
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
    r.out = output.value_or(work_->path() / ("out-" + std::to_string(++n)));
    if (!output) fs::create_directories(r.out);
    fs::create_directories(work_->path() / "home");
    std::vector<std::string> argv = {CLUSTER_BIN, "support-bundler", "create", "--channel", "ssh",
                                     "-c", "logs", "-n", "ns1", "-o", r.out.string(), "-k",
                                     (sim_->dir() / "kubeconfig").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    r.result = simtest::run(argv, work_->path(),
                            {"HOME=" + (work_->path() / "home").string(),
                             "NIMBRA_CONFIG=" + (work_->path() / "home" / "none.yaml").string()},
                            std::chrono::seconds(240));
    return r;
  }
  // The entries of the run's archive, and the archive's path.
  static fs::path archiveOf(const fs::path& out) {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().string().ends_with("-support-bundle.tar.gz")) return e.path();
    }
    return {};
  }
  static std::string runLog(const fs::path& out) {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".log") return simtest::readFile(e.path());
    }
    return "";
  }
  std::vector<std::string> tarList(const fs::path& archive) {
    auto r = simtest::run({"tar", "-tzf", archive.string()}, work_->path());
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) names.push_back(l);
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline std::vector<std::unique_ptr<NodeSandbox>> nodes_;
  static inline std::unique_ptr<simtest::TempDir> work_;
  static inline std::unique_ptr<simtest::SimProcess> sim_;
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
  ASSERT_EQ(simtest::run({"tar", "-xzf", archive.string(), "-C", x.string()}, work_->path()).exitCode, 0);
  for (const char* node : {"logs-cp-1.tar.gz", "logs-md-1.tar.gz", "logs-md-2.tar.gz"}) {
    SCOPED_TRACE(node);
    auto inner = simtest::run({"tar", "-tzf", (x / node).string()}, work_->path());
    ASSERT_EQ(inner.exitCode, 0) << inner.err;
    EXPECT_NE(inner.out.find(hostName() + "/host-identity.out"), std::string::npos) << inner.out;
    EXPECT_NE(inner.out.find(hostName() + "/processes.out"), std::string::npos);
  }
  auto k = simtest::run({"tar", "-xzOf", (x / "kubectl-output.tar.gz").string(),
                         "kubectl-objects/kube-system/get-yaml.out"},
                        work_->path());
  EXPECT_NE(k.out.find("### kubectl get configmaps -n kube-system -o yaml"), std::string::npos) << k.out;
  EXPECT_NE(k.out.find("apiVersion: v1"), std::string::npos) << k.out;
  auto t = simtest::run({"tar", "-tzf", (x / "tools-output.tar.gz").string()}, work_->path());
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
  const fs::path missing = work_->path() / "no-such-folder";
  auto gone = create({}, missing);
  EXPECT_EQ(gone.result.exitCode, 1);
  EXPECT_NE(gone.result.err.find(" error accessing path " + missing.string() + ": stat " +
                                 missing.string() + ": no such file or directory"),
            std::string::npos)
      << gone.console();
  auto kube = create({"-k", (work_->path() / "nokube").string()});
  EXPECT_EQ(kube.result.exitCode, 1);
  EXPECT_NE(kube.result.err.find("error accessing path " + (work_->path() / "nokube").string()),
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
