// A node's bundle unpacks under the node's own host name, over guest operations as over SSH: three
// node sandboxes, each renamed in its UTS namespace, bundled through both channels by the plug-in
// binary against the Supervisor and management-server simulators. Needs root for the nodes;
// skipped (saying why) without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle_env.hpp"
#include "support/mgmt_sim.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;
using mgmtsimtest::MgmtSim;
using sandbox::NodeSandbox;

const char* kNodePassword = "e2e-Host-pw-8b2e";

// Whether `pid` is in another UTS namespace than this process.
bool ownUts(pid_t pid) {
  std::error_code ec;
  auto theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/uts", ec);
  auto ours = fs::read_symlink("/proc/self/ns/uts", ec);
  return !ec && !theirs.empty() && theirs != ours;
}

// The host name each node is given: not the machine's.
std::string nodeHostName(size_t i) {
  return "node-host-" + e2e::nodeName(i);
}

class NodeHostNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NodeSandbox::unavailable()) return;
    env_.start(kNodePassword);
    if (!env_.ready()) return;
    std::vector<std::string> args;
    for (size_t i = 0; i < env_.nodes.size(); ++i) {
      // The sandbox's first process holds the node's UTS namespace: name the node there.
      const std::string pid = std::to_string(env_.nodes[i]->pid());
      pid_t init = 0;
      std::istringstream(mgmtsimtest::slurp("/proc/" + pid + "/task/" + pid + "/children")) >> init;
      std::string command =
          "nsenter --target " + std::to_string(init) + " --uts hostname " + nodeHostName(i);
      // Never the machine's own name: only a process in a UTS namespace of its own is renamed.
      renamed_ = renamed_ && init > 0 && ownUts(init) && std::system(command.c_str()) == 0;
      args.push_back("--vm");
      args.push_back(e2e::vmId(i) + "=" + pid);
    }
    mgmt_ = std::make_unique<MgmtSim>(args);
  }
  static void TearDownTestSuite() {
    mgmt_.reset();
    env_.stop();
  }
  void SetUp() override {
    if (auto why = NodeSandbox::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(env_.ready());
    ASSERT_TRUE(renamed_);
    ASSERT_TRUE(mgmt_ && mgmt_->ready());
  }

  // The plug-in's bundle of the cluster "logs" over `channel`; the archive's path.
  fs::path bundle(const std::string& channel) {
    const fs::path out = env_.work->path() / ("hout-" + channel);
    fs::create_directories(out);
    fs::create_directories(env_.work->path() / "home");
    std::vector<std::string> argv = {CLUSTER_BIN,
                                     "support-bundler",
                                     "create",
                                     "--channel",
                                     channel,
                                     "-c",
                                     "logs",
                                     "-n",
                                     "ns1",
                                     "-o",
                                     out.string(),
                                     "-k",
                                     (env_.sim->dir() / "kubeconfig").string()};
    if (channel != "ssh") {
      const fs::path config = env_.work->path() / "hcfg.yaml";
      std::ofstream(config) << "password: '" << mgmt_->adminPassword() << "'\n";
      fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
      const std::vector<std::string> more = {
          "-v",
          mgmtsimtest::trimmed(mgmtsimtest::slurp(mgmt_->dir() / "address")),
          "-u",
          "administrator@corp.local",
          "--ca-certificate",
          (mgmt_->dir() / "ca.crt").string(),
          "--config",
          config.string()};
      argv.insert(argv.end(), more.begin(), more.end());
    }
    auto r = simtest::run(argv, env_.work->path(),
                          {"HOME=" + (env_.work->path() / "home").string(),
                           "NIMBRA_CONFIG=" + (env_.work->path() / "home" / "none.yaml").string()},
                          std::chrono::seconds(240));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return e2e::BundleEnv::archiveOf(out);
  }

  // Every entry of each node's inner archive lies under that node's host name.
  void expectNodeFolders(const fs::path& archive) {
    ASSERT_FALSE(archive.empty());
    const fs::path x = archive.parent_path() / "x";
    fs::create_directories(x);
    ASSERT_EQ(simtest::run({"tar", "-xzf", archive.string(), "-C", x.string()}, x).exitCode, 0);
    for (size_t i = 0; i < env_.nodes.size(); ++i) {
      SCOPED_TRACE(e2e::nodeName(i));
      auto inner = simtest::run({"tar", "-tzf", (x / (e2e::nodeName(i) + ".tar.gz")).string()}, x);
      ASSERT_EQ(inner.exitCode, 0) << inner.err;
      std::istringstream lines(inner.out);
      int entries = 0;
      for (std::string l; std::getline(lines, l); ++entries)
        EXPECT_TRUE(l.starts_with(nodeHostName(i) + "/")) << l;
      EXPECT_GT(entries, 0);
      EXPECT_NE(inner.out.find(nodeHostName(i) + "/host-identity.out"), std::string::npos);
    }
  }

  static inline e2e::BundleEnv env_;
  static inline std::unique_ptr<MgmtSim> mgmt_;
  static inline bool renamed_ = true;
};

TEST_F(NodeHostNames, GuestOperationsBundleUnpacksUnderEachNodesHostName) {
  expectNodeFolders(bundle("guestops"));
}

TEST_F(NodeHostNames, SshBundleUnpacksUnderEachNodesHostName) {
  expectNodeFolders(bundle("ssh"));
}

}  // namespace
}  // namespace brevik::bundle
