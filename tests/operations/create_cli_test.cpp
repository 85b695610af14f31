// `create` through the plug-in binary: the real kubectl applies the file, the waits follow the
// simulator's controllers to the end, and the temporary workload kubeconfig never outlives the
// command, also when the user interrupts it.
#ifdef SIM_BIN

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using clienttest::PluginSim;
using clienttest::testdata;
using namespace std::chrono_literals;

class CreateCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fast scenario: the controllers finish each step well before the plug-in's next pass.
    sim_ = new PluginSim(clienttest::fastControllerArgs("50"), simtest::Controllers::On);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->ready());
    fs::create_directories(tmp());
  }

  static fs::path tmp() { return sim_->home() / "tmp"; }

  static std::string clusterFile(const std::string& name) {
    auto file = sim_->home() / (name + ".yaml");
    simtest::writeFile(file, clienttest::clusterYaml(name, "v1.33.1+build.1", 1));
    return file.string();
  }

  // Files the command may leave behind: temporary kubeconfigs and applied YAML files.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const auto& dir : {sim_->home() / ".kube-brevik" / "tmp", tmp()}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().string());
    }
    return found;
  }

  static PluginSim* sim_;
};
PluginSim* CreateCliTest::sim_ = nullptr;

TEST_F(CreateCliTest, CreatesThroughKubectlAndFollowsTheWaitsToTheEnd) {
  auto r = sim_->run({"create", "-f", clusterFile("wc-cli"), "--yes"}, "",
                     {"TMPDIR=" + tmp().string()}, 240s);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  for (const char* step :
       {"waiting for cluster to be initialized...", "waiting for cluster nodes to be available...",
        "waiting for addons core packages installation...", "Workload cluster 'wc-cli' created"}) {
    EXPECT_NE(all.find(step), std::string::npos) << step << "\n" << all;
  }
  EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
  // The file went through kubectl: its own discovery and the server-side look-up come first.
  EXPECT_FALSE(sim_->requestsMatching("POST", "/clusters\"").empty());
}

TEST_F(CreateCliTest, InterruptRemovesTheTemporaryKubeconfig) {
  const std::string file = clusterFile("slow-addons-1");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", sim_->home().c_str(), 1);
    setenv("TMPDIR", tmp().c_str(), 1);
    setenv("NIMBRA_CONFIG", (sim_->sim().dir() / "nimbra-config.yaml").c_str(), 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(CLUSTER_BIN, CLUSTER_BIN, "create", "-f", file.c_str(), "--yes", nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The add-on wait never ends, so the temporary kubeconfig appears and stays (bounded look).
  const fs::path kubeDir = sim_->home() / ".kube-brevik" / "tmp";
  bool appeared = false;
  for (int i = 0; i < 1200 && !appeared; ++i) {
    appeared = fs::exists(kubeDir) && !fs::is_empty(kubeDir);
    if (!appeared) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(appeared);
  if (appeared) {
    for (const auto& e : fs::directory_iterator(kubeDir)) {
      EXPECT_EQ(fs::status(e).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  kill(pid, SIGINT);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
}

}  // namespace

#endif
