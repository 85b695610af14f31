// The bundle run in-process: discovery answered by a fake client, nodes by fake communicators,
// the archive recorded. What the collectors did is read back from the fake nodes.
#include "bundle/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "commands/supportbundler/create.hpp"
#include "fake_mgmt.hpp"
#include "fake_node.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;
using testing::Concurrency;
using testing::Content;
using testing::FakeCommunicator;
using testing::FakeNode;
using testing::RecordingArchive;

constexpr const char* kNodePassword = "N0de-Passw0rd-xyz";
constexpr const char* kNodeKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACBh7mQnVfakekeymaterialthatmustnotleakanywhere0000000000AAAA\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

class FakeClusterClient : public SupervisorClient {
 public:
  explicit FakeClusterClient(ClusterInfo info) : info_(std::move(info)) {}
  Result<void> CheckClusterExists(const std::string&, const std::string&) override { return {}; }
  Result<ClusterInfo> GetClusterInfo(const std::string&, const std::string&) override {
    return info_;
  }

 private:
  ClusterInfo info_;
};

class RunFixture : public ::testing::Test {
 protected:
  // A cluster of `cps` control-plane and `workers` worker VMs (ids cp-N / w-N, hosts
  // host-cp-N / host-w-N, addresses 127.0.1.x).
  void cluster(int cps, int workers) {
    info_ = {};
    info_.ClusterSshPassword = kNodePassword;
    info_.ClusterSshPrivateKey = kNodeKey;
    auto add = [&](const std::string& id, bool cp) {
      info_.VmIdList.push_back(id);
      if (cp) info_.ControlPlaneList.push_back(id);
      info_.VmHostNameMap[id] = "host-" + id;
      info_.VmIPMap[id] = "127.0.1." + std::to_string(info_.VmIdList.size());
      info_.VmType[id] = kVmTypeLinux;
      nodes_[id] = std::make_shared<FakeNode>();
    };
    for (int i = 1; i <= cps; ++i) add("cp-" + std::to_string(i), true);
    for (int i = 1; i <= workers; ++i) add("w-" + std::to_string(i), false);
  }

  BundleDeps deps() {
    BundleDeps d = NewDefaultBundleDeps(dialer());
    d.KubeClientNew = [this](const BundlerCfg&) -> Result<std::unique_ptr<SupervisorClient>> {
      ++clientsMade_;
      return std::unique_ptr<SupervisorClient>(std::make_unique<FakeClusterClient>(info_));
    };
    d.GetTarWriter = [this](const std::string&,
                            const std::string& name) -> Result<std::unique_ptr<ArchiveWriter>> {
      archiveName_ = name;
      return std::unique_ptr<ArchiveWriter>(std::make_unique<RecordingArchive>(archive_));
    };
    return d;
  }

  CommunicatorDialer dialer() {
    return
        [this](const Node& node, const SSHAuth& auth) -> Result<std::unique_ptr<NodeCommunicator>> {
          std::lock_guard lock(mu_);
          ++dials_;
          lastAuth_ = auth;
          if (unreachable_.contains(node.id)) {
            return fail("failed to establish SSH connection: dial tcp " + node.address +
                        ":22: connection refused");
          }
          auto& n = nodes_.at(node.id);
          ++n->connections;
          return std::unique_ptr<NodeCommunicator>(
              std::make_unique<FakeCommunicator>(n, "ssh", concurrency_));
        };
  }

  BundlerCfg cfg() {
    BundlerCfg c;
    c.ClusterName = "c1";
    c.ClusterNamespace = "ns1";
    c.OutputDir = "/out";
    c.Channel = "ssh";
    c.BatchSize = 5;
    return c;
  }

  // Entry names; node entries come in the order their downloads got the lock, so they are
  // sorted, and the control-plane entries (written last) keep their place.
  std::vector<std::string> entryNames() {
    std::vector<std::string> names;
    for (const auto& e : archive_->entries) names.push_back(e.name);
    auto cp = std::find_if(names.begin(), names.end(), [](const std::string& n) {
      return n.starts_with("kubectl-output") || n.starts_with("tools-output");
    });
    std::sort(names.begin(), cp);
    return names;
  }
  std::string entryHead(const std::string& name) {
    for (const auto& e : archive_->entries) {
      if (e.name == name) return e.head;
    }
    return "<missing>";
  }

  ClusterInfo info_;
  std::map<std::string, std::shared_ptr<FakeNode>> nodes_;
  std::set<std::string> unreachable_;
  std::shared_ptr<RecordingArchive::State> archive_ = std::make_shared<RecordingArchive::State>();
  std::shared_ptr<Concurrency> concurrency_ = std::make_shared<Concurrency>();
  std::mutex mu_;
  int dials_ = 0;
  int clientsMade_ = 0;
  SSHAuth lastAuth_;
  std::string archiveName_;
};

TEST_F(RunFixture, CollectsEveryNodeThenTheControlPlaneDump) {
  cluster(1, 2);
  nodes_["w-1"]->bundle = Content::literal("worker one");
  auto r = CreateSupportBundle(deps(), cfg());
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(entryNames(),
            (std::vector<std::string>{"host-cp-1.tar.gz", "host-w-1.tar.gz", "host-w-2.tar.gz",
                                      "kubectl-output.tar.gz", "tools-output.tar.gz"}));
  EXPECT_EQ(entryHead("host-w-1.tar.gz"), "worker one");
  EXPECT_EQ(entryHead("kubectl-output.tar.gz"), "kubectl objects");
  EXPECT_TRUE(archive_->closed);
  EXPECT_FALSE(archive_->interleaved);
  EXPECT_TRUE(archiveName_.starts_with("c1-ns1-") &&
              archiveName_.ends_with("-support-bundle.tar.gz"))
      << archiveName_;
  EXPECT_EQ(lastAuth_.Username, "orvane-system-user");
  EXPECT_EQ(lastAuth_.Password, kNodePassword);

  // A worker gets the three worker scripts, the control plane all five; the object-dump script
  // carries the defaults.
  auto& worker = *nodes_["w-1"];
  EXPECT_EQ(worker.uploads.size(), 3u);
  EXPECT_FALSE(worker.uploads.contains("/tmp/selvo-cp-k8s-cmds.sh"));
  EXPECT_EQ(worker.permissions["/tmp/selvo-os-cmds.sh"], 0644u);
  EXPECT_EQ(nodes_["cp-1"]->uploads.size(), 5u);
  EXPECT_EQ(
      worker.commandLog(),
      (std::vector<std::string>{"/usr/bin/bash /tmp/selvo-os-cmds.sh", "/usr/bin/cat /tmp/free.out",
                                "/usr/bin/bash /tmp/selvo-get-cluster-logs.sh"}));
  // Scripts and result removed from the node; every communicator closed.
  EXPECT_EQ(worker.removed,
            (std::vector<std::string>{"/tmp/selvo-os-cmds.sh", "/tmp/selvo-get-cluster-logs.sh",
                                      std::string(kLinuxBundlePath)}));
  EXPECT_EQ(worker.closes, worker.connections);
  auto cpCommands = nodes_["cp-1"]->commandLog();
  EXPECT_EQ(cpCommands.back(), "/usr/bin/bash /tmp/selvo-cp-tools-cmds.sh");
  EXPECT_FALSE(nodes_["cp-1"]->files.contains(std::string(kKubectlObjectsPath)));
}

TEST_F(RunFixture, BatchSizeBoundsParallelWorkers) {
  struct Case {
    int64_t batch;
    int expectedPeak;
  };
  for (auto c : {Case{1, 1}, Case{2, 2}, Case{10, 5}}) {
    SCOPED_TRACE(c.batch);
    cluster(1, 4);
    for (auto& [id, n] : nodes_) n->scriptTime = std::chrono::milliseconds(100);
    concurrency_ = std::make_shared<Concurrency>();
    archive_ = std::make_shared<RecordingArchive::State>();
    auto config = cfg();
    config.BatchSize = c.batch;
    ASSERT_TRUE(CreateSupportBundle(deps(), config));
    // The control-plane step runs alone after the workers; it does not raise the peak.
    EXPECT_EQ(concurrency_->peak.load(), c.expectedPeak);
    EXPECT_EQ(archive_->entries.size(), 7u);
    EXPECT_FALSE(archive_->interleaved);
  }
}

TEST_F(RunFixture, ControlPlaneNodeOnly) {
  cluster(3, 5);
  auto config = cfg();
  config.ControlPlaneNodeOnly = true;
  ASSERT_TRUE(CreateSupportBundle(deps(), config));
  EXPECT_EQ(entryNames(),
            (std::vector<std::string>{"host-cp-1.tar.gz", "host-cp-2.tar.gz", "host-cp-3.tar.gz",
                                      "kubectl-output.tar.gz", "tools-output.tar.gz"}));
  EXPECT_TRUE(nodes_["w-1"]->commandLog().empty());
}

TEST_F(RunFixture, FailingNodesAreSkippedAndTheRestIsComplete) {
  cluster(2, 3);
  unreachable_ = {"w-1", "cp-1"};                             // no collector; no dump from cp-1
  nodes_["w-2"]->uploadError = "scp: permission denied";      // no entry
  nodes_["w-3"]->uploadError = "file /tmp/x already exists";  // still collected
  nodes_["cp-2"]->bundle = Content::literal("");              // empty download: no entry
  ASSERT_TRUE(CreateSupportBundle(deps(), cfg()));
  EXPECT_EQ(entryNames(), (std::vector<std::string>{"host-w-3.tar.gz", "kubectl-output.tar.gz",
                                                    "tools-output.tar.gz"}));
  EXPECT_TRUE(nodes_["w-2"]->commandLog().empty());
  EXPECT_EQ(nodes_["w-2"]->closes, 1);
}

TEST_F(RunFixture, AllControlPlaneDumpsFailingStillSucceeds) {
  cluster(1, 1);
  nodes_["cp-1"]->kubectlObjects = Content::literal("");
  nodes_["cp-1"]->toolLogs = Content::literal("");
  ASSERT_TRUE(CreateSupportBundle(deps(), cfg()));
  EXPECT_EQ(entryNames(), (std::vector<std::string>{"host-cp-1.tar.gz", "host-w-1.tar.gz"}));
}

TEST_F(RunFixture, LowMemoryNodeGivesTheMinimalBundleOnly) {
  cluster(0, 1);
  nodes_["w-1"]->lowMemory = true;
  auto config = cfg();
  config.CollectNodeStats = true;
  ASSERT_TRUE(CreateSupportBundle(deps(), config));
  EXPECT_EQ(nodes_["w-1"]->commandLog(),
            (std::vector<std::string>{"/usr/bin/bash /tmp/selvo-get-node-stats.sh",
                                      "/usr/bin/bash /tmp/selvo-os-cmds.sh"}));
  EXPECT_EQ(entryHead("host-w-1.tar.gz"), "minimal bundle");
}

TEST_F(RunFixture, NodeBundleChunksInTheRun) {
  cluster(0, 1);
  nodes_["w-1"]->bundle = Content::pattern(250ull * 1024 * 1024, 11);
  archive_->checkSeed = 11;
  ASSERT_TRUE(CreateSupportBundle(deps(), cfg()));
  EXPECT_EQ(entryNames(), (std::vector<std::string>{"host-w-1.tar.gz.FRAG-0000001",
                                                    "host-w-1.tar.gz.FRAG-0000002",
                                                    "host-w-1.tar.gz.FRAG-0000003"}));
  EXPECT_EQ(archive_->mismatches, 0u);
}

TEST_F(RunFixture, MissingKeyOrGuestOpsEndTheRun) {
  cluster(1, 0);
  info_.ClusterSshPrivateKey.clear();
  auto r = CreateSupportBundle(deps(), cfg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "authentication validation failed: cluster private key is required for SSH protocol");
  EXPECT_EQ(dials_, 0);
  EXPECT_TRUE(archiveName_.empty());  // no archive before the credentials are there
}

TEST(WindowsCollector, CommandTextsOverSsh) {
  auto node = std::make_shared<FakeNode>();
  auto state = std::make_shared<RecordingArchive::State>();
  RecordingArchive archive(state);
  BundlerCfg cfg;
  cfg.WindowsEventHoursAgo = "48";
  std::map<std::string, std::string> env = {{"SKIP_COLLECT_WINDOWS_EVENT", "1"}};
  WindowsCollector c(std::make_unique<FakeCommunicator>(node, "ssh"), "vm-w", archive, "win-1", cfg,
                     [&](const std::string& n) -> std::optional<std::string> {
                       auto it = env.find(n);
                       if (it == env.end()) return std::nullopt;
                       return it->second;
                     });
  auto ctx = Context::background();
  ASSERT_TRUE(c.UploadFileToNode(ctx));
  EXPECT_TRUE(node->uploads.contains("C:\\Windows\\Temp\\selvo-get-os-cmds.ps1"));
  c.CollectLogs(ctx);
  const std::string ps =
      "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -ExecutionPolicy Bypass "
      "-NonInteractive -NoLogo";
  EXPECT_EQ(
      node->commandLog(),
      (std::vector<std::string>{ps + " -File C:\\Windows\\Temp\\selvo-get-os-cmds.ps1 -HoursAgo 48 "
                                     "-SkipCollectWindowEvent $true",
                                ps + " -File C:\\Windows\\Temp\\selvo-get-cluster-logs.ps1"}));
  ASSERT_TRUE(c.DownloadSupportBundle(ctx, c.GetSupportBundlePath()));
  ASSERT_EQ(state->entries.size(), 1u);
  EXPECT_EQ(state->entries[0].name, "win-1.zip");
  ASSERT_TRUE(c.CleanScript(ctx));
  EXPECT_EQ(node->removed,
            (std::vector<std::string>{"C:\\Windows\\Temp\\selvo-get-os-cmds.ps1",
                                      "C:\\Windows\\Temp\\selvo-get-cluster-logs.ps1"}));

  // Without the memory file the second script does not run, unless the check is switched off.
  auto low = std::make_shared<FakeNode>();
  low->lowMemory = true;
  WindowsCollector lc(std::make_unique<FakeCommunicator>(low, "ssh"), "vm-w", archive, "win-1", cfg,
                      [](const std::string&) { return std::nullopt; });
  lc.CollectLogs(ctx);
  EXPECT_EQ(low->commandLog().size(), 1u);
  env = {{"SKIP_WINDOWS_MEMORY_CHECK", "yes"}};
  auto skip = std::make_shared<FakeNode>();
  skip->lowMemory = true;
  WindowsCollector sc(std::make_unique<FakeCommunicator>(skip, "ssh"), "vm-w", archive, "win-1",
                      cfg, [&](const std::string& n) -> std::optional<std::string> {
                        auto it = env.find(n);
                        if (it == env.end()) return std::nullopt;
                        return it->second;
                      });
  sc.CollectLogs(ctx);
  EXPECT_EQ(skip->commandLog().size(), 2u);
}

// The command body: checks first (nothing contacted when they fail), the run log in the output
// folder, and no secret in the log or on the console even when node errors echo them.
class CreateFixture : public RunFixture {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bundle-create-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    kubeconfig_ = (dir_ / "kubeconfig").string();
    std::ofstream(kubeconfig_) << "apiVersion: v1\n";
  }
  void TearDown() override {
    standardLogger().ClearSecrets();
    fs::remove_all(dir_);
  }
  SettingsSources sources(std::map<std::string, std::string> given) {
    SettingsSources s;
    s.flags.KubeConfig = kubeconfig_;
    given.try_emplace("cluster", "c1");
    given.try_emplace("namespace", "ns1");
    given.try_emplace("output", dir_.string());
    for (const auto& [k, v] : given) {
      EXPECT_TRUE(decodeSetting(s.flags, *findSetting(k), v)) << k;
      s.given.insert(k);
    }
    s.getenv = [](const std::string&) { return std::nullopt; };
    return s;
  }
  // Runs the command body with standard error captured.
  Result<void> create(const SettingsSources& s, std::string& console) {
    class NoTerminal : public Terminal {
      Result<std::string> ReadSecret(std::string_view) override { return fail("no terminal"); }
    } term;
    std::ostringstream out;
    auto capture = dir_ / "stderr";
    fflush(stderr);
    int saved = ::dup(2);
    int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    auto r = runCreate(s, term, out, deps());
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(capture);
    std::stringstream buf;
    buf << in.rdbuf();
    console = out.str() + buf.str();
    return r;
  }
  std::string runLog() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".log") {
        std::ifstream in(e.path());
        std::stringstream buf;
        buf << in.rdbuf();
        return buf.str();
      }
    }
    return "";
  }

  fs::path dir_;
  std::string kubeconfig_;
};

TEST_F(CreateFixture, InjectionIsRefusedBeforeAnythingIsContacted) {
  cluster(1, 1);
  const std::map<std::string, std::string> bad[] = {
      {{"resource-types", "pods\"; touch pwned; \""}},
      {{"log-ns", "$(id)"}},
      {{"windows-event-hours-ago", "1; Remove-Item x"}},
      {{"batch-size", "0"}},
  };
  for (const auto& given : bad) {
    auto g = given;
    g["channel"] = "ssh";
    std::string console;
    auto r = create(sources(g), console);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid --")) << r.error().message();
  }
  EXPECT_EQ(clientsMade_, 0);
  EXPECT_EQ(dials_, 0);
  EXPECT_EQ(runLog(), "");
  for (auto& [id, n] : nodes_) EXPECT_TRUE(n->commandLog().empty());
}

TEST_F(CreateFixture, SecretsStayOutOfLogAndConsole) {
  cluster(1, 1);
  // Node errors that echo a password, a bearer token and the node's own credentials.
  nodes_["w-1"]->commandError = std::string(
                                    "sudo: password=hunter2-node Authorization: Bearer "
                                    "eyJhbGciOiJSUzI1NiJ9.tokenpart | login ") +
                                kNodePassword + " key " + kNodeKey;
  std::string console;
  auto r = create(sources({{"channel", "ssh"}}), console);
  ASSERT_TRUE(r) << r.error().message();
  const std::string log = runLog();
  ASSERT_NE(log.find("Successfully created support-bundle at " + dir_.string()), std::string::npos);
  ASSERT_NE(log.find("UPLOAD FILES STARTED FOR w-1"), std::string::npos);
  ASSERT_NE(log.find("Error while running cluster log collection"), std::string::npos);
  for (const std::string& text : {log, console}) {
    for (const char* secret :
         {"hunter2-node", "eyJhbGciOiJSUzI1NiJ9.tokenpart", kNodePassword,
          "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
          "PRIVATE KEY"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
  }
}

// The default channel's account in the run: made before the nodes are touched, used by the
// collection session, removed after the archive is closed, however the run ends; an interrupt
// removes it at once and ends the process with status 1.
class GuestOpsRun : public RunFixture {
 protected:
  void SetUp() override {
    cluster(1, 1);
    api_ = std::make_shared<testing::FakeMgmtApi>();
    for (const auto& id : info_.VmIdList) api_->addVm(id);
  }
  void TearDown() override {
    interrupt(-1);  // releases a watcher that saw no signal
    standardLogger().ClearSecrets();
  }

  BundleDeps guestDeps() {
    BundleDeps d = deps();
    d.NewApi = [this](const ApiOptions&) -> Result<std::shared_ptr<mgmt::Api>> {
      std::lock_guard lock(mu_);
      events_.push_back("session");
      return std::shared_ptr<mgmt::Api>(api_);
    };
    auto create = d.CreateUserAccount;
    d.CreateUserAccount = [this, create](const Context& ctx, const BundlerCfg& c,
                                         const MgmtSessions& s, const std::string& account,
                                         const std::string& role) {
      {
        std::lock_guard lock(mu_);
        events_.push_back("create " + account + " " + role);
      }
      return create(ctx, c, s, account, role);
    };
    auto remove = d.removeUserAccountFunc;
    d.removeUserAccountFunc = [this, remove](const Context& ctx, const std::string& account,
                                             int32_t roleId, const BundlerCfg& c,
                                             const MgmtSessions& s) {
      {
        std::lock_guard lock(mu_);
        events_.push_back("remove " + account + " " + std::to_string(roleId));
      }
      return remove(ctx, account, roleId, c, s);
    };
    auto tar = d.GetTarWriter;
    d.GetTarWriter = [this, tar](const std::string& dir, const std::string& name) {
      {
        std::lock_guard lock(mu_);
        events_.push_back("archive");
      }
      return tar(dir, name);
    };
    // The watcher outlives the test (it is never joined): what it shares lives as long as it.
    d.SubscribeInterrupts = [intr = intr_]() -> Result<std::function<int()>> {
      return std::function<int()>([intr] {
        std::unique_lock lock(intr->mu);
        intr->cv.wait(lock, [&] { return intr->signal != 0; });
        return intr->signal;
      });
    };
    d.Exit = [intr = intr_](int status) {
      std::lock_guard lock(intr->mu);
      intr->exits.push_back(status);
      if (intr->exits.size() == 1) intr->exited.set_value();
    };
    return d;
  }
  BundlerCfg guestCfg() {
    BundlerCfg c = cfg();
    c.Channel = "";  // the default
    c.TovIP = "mgmt.test:8443";
    c.User = testing::FakeMgmtApi::operatorUser;
    c.Password = testing::FakeMgmtApi::operatorPassword;
    c.DomainName = "corp.local";
    return c;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool accountLeft() {
    return api_->persons().contains("selvo-support-bundler-user-c1-ns1") ||
           api_->roles().size() > 0 || !api_->permissions().empty();
  }
  void interrupt(int sig) {
    std::lock_guard lock(intr_->mu);
    if (intr_->signal == 0) intr_->signal = sig;
    intr_->cv.notify_all();
  }
  std::vector<int> exits() {
    std::lock_guard lock(intr_->mu);
    return intr_->exits;
  }

  struct Interrupts {
    std::mutex mu;
    std::condition_variable cv;
    int signal = 0;
    std::vector<int> exits;
    std::promise<void> exited;
  };
  std::shared_ptr<Interrupts> intr_ = std::make_shared<Interrupts>();
  std::shared_ptr<testing::FakeMgmtApi> api_;
  std::vector<std::string> events_;
};

TEST_F(GuestOpsRun, AccountLivesFromBeforeTheNodesUntilAfterTheArchive) {
  size_t rolesDuringCollection = 0;
  BundleDeps d = guestDeps();
  auto phase = d.SupportBundleCollectionFromEachNodes;
  d.SupportBundleCollectionFromEachNodes =
      [&](const Context& ctx, ArchiveWriter& a, const ClusterInfo& i, const AuthConfig& auth,
          const BundlerCfg& c, const LogCollectorFactory& f, NodeStatusMap& n) {
        rolesDuringCollection = api_->roles().size();
        EXPECT_EQ(auth.Type, "guestops");
        EXPECT_EQ(api_->sessionUser(), "selvo-support-bundler-user-c1-ns1@corp.local");
        return phase(ctx, a, i, auth, c, f, n);
      };
  auto r = CreateSupportBundle(d, guestCfg());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rolesDuringCollection, 1u);
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().rfind("create selvo-support-bundler-user-c1-ns1 "
                             "selvo-support-bundler-guestops-role-c1-ns1",
                             0),
            0u)
      << ev.front();
  auto removal = std::find_if(ev.begin(), ev.end(), [](auto& e) {
    return e.starts_with("remove selvo-support-bundler-user-c1-ns1 ");
  });
  ASSERT_NE(removal, ev.end());
  EXPECT_LT(std::find(ev.begin(), ev.end(), "archive"), removal);  // after the archive
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with("remove"); }),
            1);
  EXPECT_TRUE(exits().empty());
  EXPECT_FALSE(accountLeft());
  // The guest operations ran as the account, on both nodes.
  EXPECT_GE(api_->count("startProgram"), 2u);
}

TEST_F(GuestOpsRun, FailuresAfterTheAccountExistsStillRemoveIt) {
  // The collection session cannot be opened: the account made just before is removed.
  {
    BundleDeps d = guestDeps();
    // The operator logs in twice (login, logout, login again) to make the account; the
    // account's own first login fails.
    api_->passNext("login", 2);
    api_->failNext("login", Error("ServerFaultCode: Cannot complete login"), 1);
    auto r = CreateSupportBundle(d, guestCfg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("newVmClient Failed to obtain client data. err :"))
        << r.error().message();
    EXPECT_FALSE(accountLeft());
    auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "archive"), 0);
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with("remove"); }),
              1);
  }
  // The account cannot be made: nothing to remove, the run fails before any archive.
  events_.clear();
  {
    BundleDeps d = guestDeps();
    api_->failNext("createPersonUser", Error("ServerFaultCode: SSO is down"), 1);
    auto r = CreateSupportBundle(d, guestCfg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("could not get create support bundler user account c1: "))
        << r.error().message();
    for (const auto& e : events()) EXPECT_FALSE(e.starts_with("remove") || e == "archive") << e;
  }
}

TEST_F(GuestOpsRun, InterruptRemovesTheAccountOnceAndExitsOne) {
  BundleDeps d = guestDeps();
  auto phase = d.SupportBundleCollectionFromEachNodes;
  d.SupportBundleCollectionFromEachNodes =
      [&](const Context& ctx, ArchiveWriter& a, const ClusterInfo& i, const AuthConfig& auth,
          const BundlerCfg& c, const LogCollectorFactory& f, NodeStatusMap& n) {
        interrupt(SIGINT);
        EXPECT_EQ(intr_->exited.get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready);
        EXPECT_FALSE(accountLeft());
        return phase(ctx, a, i, auth, c, f, n);
      };
  (void)CreateSupportBundle(d, guestCfg());
  auto ev = events();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with("remove"); }),
            1);
  EXPECT_EQ(exits(), std::vector<int>{1});
}

TEST_F(GuestOpsRun, SkipCreateUserCollectsAsTheOperator) {
  BundleDeps d = guestDeps();
  BundlerCfg c = guestCfg();
  c.SkipCreateUser = true;
  auto r = CreateSupportBundle(d, c);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& e : events())
    EXPECT_FALSE(e.starts_with("create") || e.starts_with("remove")) << e;
  EXPECT_TRUE(api_->persons().empty() ||
              !api_->persons().contains("selvo-support-bundler-user-c1-ns1"));
  EXPECT_EQ(api_->sessionUser(), testing::FakeMgmtApi::operatorUser);
  EXPECT_GE(api_->count("startProgram"), 2u);
}

}  // namespace
}  // namespace brevik::bundle
