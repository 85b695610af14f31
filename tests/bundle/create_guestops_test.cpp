// `cluster support-bundler create` on its default channel, end to end: the plug-in binary
// against the Supervisor simulator, the management-server simulator and three real node
// sandboxes reached only through the management server's guest operations. The run's temporary
// account must exist while it collects and be gone afterwards however the run ends. Needs root
// for the nodes; skipped (saying why) without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bundle_env.hpp"
#include "support/mgmt_sim.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;
using mgmtsimtest::Json;
using mgmtsimtest::MgmtSim;
using sandbox::NodeSandbox;
using namespace std::chrono_literals;

const char* kNodePassword = "e2e-Guest-pw-4c1d";
const char* kAccount = "selvo-support-bundler-user-logs-ns1";
const char* kRole = "selvo-support-bundler-guestops-role-logs-ns1";

// What the management server holds of the run's temporary account.
struct AccountTrace {
  bool user = false;
  bool role = false;
  bool permission = false;
  bool groupMember = false;
  bool any() const { return user || role || permission || groupMember; }
};

AccountTrace accountIn(const Json& state) {
  AccountTrace t;
  for (const auto& u : state.value("users", Json::array())) {
    if (u.value("name", "") == kAccount) t.user = true;
  }
  for (const auto& m : state.value("groups", Json::object()).value("ServiceProviderUsers", Json::array())) {
    if (m.dump().find(kAccount) != std::string::npos) t.groupMember = true;
  }
  for (const auto& r : state.value("roles", Json::array())) {
    if (r.value("name", "") == kRole) t.role = true;
  }
  for (const auto& p : state.value("permissions", Json::array())) {
    if (p.value("principal", "").starts_with(std::string(kAccount) + "@")) t.permission = true;
  }
  return t;
}

class GuestOpsBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NodeSandbox::unavailable()) return;
    env_.start(kNodePassword);
    std::vector<std::string> args;
    for (size_t i = 0; i < env_.nodes.size(); ++i) {
      args.push_back("--vm");
      args.push_back(e2e::vmId(i) + "=" + std::to_string(env_.nodes[i]->pid()));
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
    ASSERT_TRUE(mgmt_ && mgmt_->ready());
    mgmt_->call("DELETE", "/sim/faults");
  }
  void TearDown() override {
    if (mgmt_) mgmt_->call("DELETE", "/sim/faults");
  }

  Json state() { return mgmt_->call("GET", "/sim/state").body; }
  int calls(const std::string& operation) {
    return mgmt_->call("GET", "/sim/calls?operation=" + operation).body.value("count", 0);
  }

  struct Run {
    simtest::CommandResult result;
    fs::path out;
    std::string console() const { return result.out + result.err; }
  };
  // The plug-in on the default channel as the simulator's administrator (password from a
  // configuration file), with `flags` added; `whileRunning` as for simtest::run.
  Run create(std::vector<std::string> flags, const std::function<void(pid_t)>& whileRunning = {},
             std::vector<std::string> env = {}) {
    static int n = 0;
    Run r;
    r.out = env_.work->path() / ("gout-" + std::to_string(++n));
    fs::create_directories(r.out);
    fs::create_directories(env_.work->path() / "home");
    const fs::path config = env_.work->path() / ("gcfg-" + std::to_string(n) + ".yaml");
    {
      std::ofstream c(config);
      c << "password: '" << mgmt_->adminPassword() << "'\n";
    }
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> argv = {
        CLUSTER_BIN, "support-bundler", "create", "-c", "logs", "-n", "ns1", "-o", r.out.string(),
        "-k", (env_.sim->dir() / "kubeconfig").string(),
        "-v", mgmtsimtest::trimmed(mgmtsimtest::slurp(mgmt_->dir() / "address")),
        "-u", "administrator@corp.local",
        "--ca-certificate", (mgmt_->dir() / "ca.crt").string(),
        "--config", config.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    env.push_back("HOME=" + (env_.work->path() / "home").string());
    env.push_back("NIMBRA_CONFIG=" + (env_.work->path() / "home" / "none.yaml").string());
    r.result = simtest::run(argv, env_.work->path(), env, std::chrono::seconds(240), whileRunning);
    return r;
  }

  // Watches the management server while the run lasts: what it saw of the temporary account.
  std::function<void(pid_t)> watchAccount(AccountTrace& seen) {
    return [this, &seen](pid_t pid) {
      for (int i = 0; i < 2400; ++i) {  // at most 4 minutes
        auto t = accountIn(state());
        seen.user |= t.user;
        seen.role |= t.role;
        seen.permission |= t.permission;
        seen.groupMember |= t.groupMember;
        if (seen.user && seen.role && seen.permission && seen.groupMember) return;
        if (!running(pid)) return;
        std::this_thread::sleep_for(100ms);
      }
    };
  }
  // Whether `pid` still runs (a finished child waiting to be reaped does not).
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }

  // No password of the run in the console, the run log or the traces.
  void expectNoSecrets(const Run& run, const std::vector<std::string>& more = {}) {
    std::vector<std::string> texts = {run.console(), e2e::BundleEnv::runLog(run.out)};
    texts.insert(texts.end(), more.begin(), more.end());
    for (const auto& text : texts) {
      EXPECT_EQ(text.find(mgmt_->adminPassword()), std::string::npos);
      EXPECT_EQ(text.find(kNodePassword), std::string::npos);
    }
  }

  static inline e2e::BundleEnv env_;
  static inline std::unique_ptr<MgmtSim> mgmt_;
};

// The same entries as over SSH; the account, its role, permission and group membership exist
// during the run and none of them afterwards; nothing is left on the nodes.
TEST_F(GuestOpsBundle, CollectsEveryNodeThroughATemporaryAccount) {
  AccountTrace seen;
  auto run = create({}, watchAccount(seen));
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  const fs::path archive = e2e::BundleEnv::archiveOf(run.out);
  ASSERT_FALSE(archive.empty()) << run.console();
  EXPECT_EQ(env_.tarList(archive), e2e::kWholeBundle);
  EXPECT_TRUE(seen.user && seen.role && seen.permission && seen.groupMember)
      << seen.user << seen.role << seen.permission << seen.groupMember;
  EXPECT_FALSE(accountIn(state()).any()) << state().dump();

  const std::string log = e2e::BundleEnv::runLog(run.out);
  EXPECT_NE(log.find("Successfully obtained user account " + std::string(kAccount) +
                     " with root privileges to run GuestOps"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Finished successfully for cluster=logs"), std::string::npos);
  expectNoSecrets(run);
  for (auto& n : env_.nodes) {
    EXPECT_FALSE(fs::exists(n->hostPath("/tmp/selvo-os-cmds.sh")));
    EXPECT_FALSE(fs::exists(n->hostPath("/home/orvane-system-user/support-bundle.tar.gz")));
  }
}

// A node whose programs cannot start is skipped; the account still goes.
TEST_F(GuestOpsBundle, FailingNodeIsSkippedAndTheAccountRemoved) {
  ASSERT_EQ(mgmt_->call("POST", "/sim/faults",
                        {{"spec", "op=StartProgram,vm=vm-logs-md-2,type=SystemError,status=500,"
                                  "message=A general system error occurred: boom"}})
                .status,
            201);
  auto run = create({});
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  auto names = env_.tarList(e2e::BundleEnv::archiveOf(run.out));
  EXPECT_EQ(std::count(names.begin(), names.end(), "logs-md-2.tar.gz"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "logs-md-1.tar.gz"), 1);
  EXPECT_FALSE(accountIn(state()).any()) << state().dump();
}

// An account left by an interrupted run is found by its name, removed with its role and
// permission, and made again.
TEST_F(GuestOpsBundle, StaleAccountIsRemovedAndMadeAgain) {
  Json stale = {{"name", kAccount},
                {"groups", {"ServiceProviderUsers"}},
                {"role", {{"name", kRole},
                          {"privileges", {"VirtualMachine.GuestOperations.Execute",
                                          "VirtualMachine.GuestOperations.Query",
                                          "VirtualMachine.GuestOperations.Modify"}}}},
                {"permission", {{"entity", "group-d1"}, {"propagate", true}}}};
  auto seeded = mgmt_->call("POST", "/sim/users", stale);
  ASSERT_EQ(seeded.status, 201) << seeded;
  ASSERT_TRUE(accountIn(state()).permission);
  auto run = create({});
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  const std::string log = e2e::BundleEnv::runLog(run.out);
  EXPECT_NE(log.find("Stale support bundler user account detected; attempting automatic cleanup "
                     "before retrying creation..."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Stale user cleaned up successfully; retrying temporary user creation..."),
            std::string::npos);
  EXPECT_EQ(env_.tarList(e2e::BundleEnv::archiveOf(run.out)), e2e::kWholeBundle);
  EXPECT_FALSE(accountIn(state()).any()) << state().dump();
}

// The server's transient faults are absorbed, its policy rejections met with new passwords, and a
// node whose guest tools are down is reported with the hint and skipped.
TEST_F(GuestOpsBundle, TransientFaultsPolicyRejectionsAndToolsDown) {
  for (const char* spec : {"op=CreatePersonUser,kind=password-policy,count=2",
                           "op=InitiateFileTransferToGuest,vm=vm-logs-md-1,kind=TaskInProgress,count=9",
                           "op=StartProgram,vm=vm-logs-md-2,kind=tools-not-running,count=1000"}) {
    ASSERT_EQ(mgmt_->call("POST", "/sim/faults", {{"spec", spec}}).status, 201) << spec;
  }
  const int created = calls("CreatePersonUser");
  auto run = create({});
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  EXPECT_EQ(calls("CreatePersonUser"), created + 3);
  auto names = env_.tarList(e2e::BundleEnv::archiveOf(run.out));
  EXPECT_EQ(std::count(names.begin(), names.end(), "logs-md-1.tar.gz"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "logs-md-2.tar.gz"), 0);
  const std::string log = e2e::BundleEnv::runLog(run.out);
  EXPECT_NE(log.find("[KELT error 3016: Orvane Tools is not running or not responding in the guest]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("rejected generated password by SSO policy"), std::string::npos);
  EXPECT_FALSE(accountIn(state()).any()) << state().dump();
}

// With --skip-create-user no account is made: the operator's user collects as given.
TEST_F(GuestOpsBundle, SkipCreateUserMakesNoAccount) {
  const int created = calls("CreatePersonUser");
  AccountTrace seen;
  auto run = create({"--skip-create-user"}, watchAccount(seen));
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  EXPECT_FALSE(seen.any());
  EXPECT_EQ(calls("CreatePersonUser"), created);
  EXPECT_EQ(env_.tarList(e2e::BundleEnv::archiveOf(run.out)), e2e::kWholeBundle);
  EXPECT_NE(e2e::BundleEnv::runLog(run.out).find(
                "Skip creating user, will use existing user: administrator@corp.local"),
            std::string::npos);
}

// --verbose: the management client's traces are 0600 files in a 0700 folder, without a password.
TEST_F(GuestOpsBundle, VerboseTracesArePrivateAndHoldNoPassword) {
  const fs::path home = env_.work->path() / "bundler-home";
  auto run = create({"--verbose", "--controlplane-node-only"}, {},
                    {"SUPPORT_BUNDLER_HOME=" + home.string()});
  ASSERT_EQ(run.result.exitCode, 0) << run.console();
  std::vector<std::string> traces;
  int folders = 0;
  for (const auto& dir : fs::directory_iterator(home)) {
    ++folders;
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir.path();
    for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
      if (!f.is_regular_file()) continue;
      ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
      traces.push_back(simtest::readFile(f.path()));
    }
  }
  EXPECT_EQ(folders, 1);
  EXPECT_FALSE(traces.empty());
  expectNoSecrets(run, traces);
}

// Runs last: an interrupted run may leave its programs running on the nodes.
// SIGINT or SIGTERM while the nodes are being collected: the account, role and permission are
// removed and the process ends with status 1.
TEST_F(GuestOpsBundle, InterruptRemovesTheAccountAndExitsOne) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const int before = calls("StartProgram");
    AccountTrace seen;
    auto run = create({}, [&](pid_t pid) {
      for (int i = 0; i < 1200 && running(pid); ++i) {  // at most 2 minutes
        seen = accountIn(state());
        if (seen.permission && calls("StartProgram") > before) {
          ::kill(pid, sig);
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_TRUE(seen.permission);
    EXPECT_EQ(run.result.exitCode, 1) << run.console();
    EXPECT_NE(run.console().find("Kubernetes cluster Support Bundle collection was terminated by an "
                                 "interrupt signal. Exiting..."),
              std::string::npos)
        << run.console();
    EXPECT_FALSE(accountIn(state()).any()) << state().dump();
    expectNoSecrets(run);
  }
}

}  // namespace
}  // namespace brevik::bundle
