/*
 * Runs one support-bundle collection from the cluster lookup to the closed archive.
 * CreateSupportBundleWithContext drives it: it fetches the cluster, checks the credentials, may
 * create a temporary account and open a session, then opens the archive, runs the node workers in
 * batches and adds the control-plane dump. The main steps go through functions in BundleDeps,
 * whose defaults NewDefaultBundleDeps supplies. Failures before the collection end the run, while
 * failures of single nodes are logged and the archive is still closed. An AccountGuard shared with
 * a signal-watching thread lets either side remove the account, once.
 */
#include "bundle/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "mgmt/https.hpp"
#include "util/interrupt.hpp"
#include "util/timestamp.hpp"

namespace brevik::bundle {
namespace {

Result<ClusterInfo> validateAndFetchClusterInfo(SupervisorClient& client, const BundlerCfg& cfg) {
  GenerateLogs("validating input kubeconfig...");
  // Checked before the fetch so that a kubeconfig or cluster name that does not work is reported
  // as such and not as missing cluster information.
  BREVIK_CHECK_WRAP(client.CheckClusterExists(cfg.ClusterName, cfg.ClusterNamespace),
                    "error using Supervisor cluster kubeconfig");
  GenerateLogs("verified access to cluster " + cfg.ClusterName);
  GenerateLogs("fetching configuration for " + cfg.ClusterName + "...");
  return BREVIK_TRY_WRAP(client.GetClusterInfo(cfg.ClusterName, cfg.ClusterNamespace),
                         fmt::format("could not get information for cluster {}", cfg.ClusterName));
}

// Runs before an account is created, so a missing credential ends the run with nothing to undo.
// SSH needs the private key but not the password; GuestOps needs the password, even if a key
// exists.
Result<void> validateAuthRequirements(const std::string& channel, const ClusterInfo& info) {
  if (channel == kChannelSSH) {
    if (info.ClusterSshPrivateKey.empty())
      return fail("cluster private key is required for SSH protocol");
    return {};
  }
  if (channel == kChannelGuestOps) {
    if (info.ClusterSshPassword.empty())
      return fail("cluster ssh password is required for GuestOps protocol");
    return {};
  }
  return fail(fmt::format("unsupported channel: {}", channel));
}

// The temporary account of a run, shared by the run's deferred clean-up and the interrupt
// watcher: whichever comes first removes it, the other finds nothing left to do.
class AccountGuard {
 public:
  AccountGuard(const BundleDeps& deps, BundlerCfg cfg, std::string accountName)
      : deps_(deps), cfg_(std::move(cfg)), accountName_(std::move(accountName)) {}

  // Records the outcome of the account's creation (role id, or that it failed).
  void created(std::optional<int32_t> roleId) {
    std::lock_guard lock(mu_);
    creating_ = false;
    roleId_ = roleId;
    cv_.notify_all();
  }

  // Removes the account once; later calls do nothing. Waits for a creation in progress first,
  // so that an interrupt in the middle of it removes what it made.
  Result<void> cleanUp() {
    // The lock is held through the removal, so a second caller waits until it has finished: a
    // signal during the deferred clean-up does not end the process halfway through it.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !creating_; });
    if (done_ || !roleId_) return {};
    // Set before the attempt, so a removal that fails is reported once and not tried again.
    done_ = true;
    // Uses the background context and not the run's own, so that a run whose context has been
    // cancelled can still remove its account.
    return CleanUpUserIfNeeded(deps_, Context::background(), accountName_, *roleId_, cfg_);
  }

 private:
  BundleDeps deps_;
  BundlerCfg cfg_;
  std::string accountName_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool creating_ = true;
  bool done_ = false;
  std::optional<int32_t> roleId_;
};

// Creates the temporary account and watches for SIGINT and SIGTERM from then on: a signal
// removes the account and ends the process with status 1. The watcher is subscribed before the
// account is created, so that no moment exists in which the account lives and an interrupt
// would leave it behind.
Result<std::pair<std::shared_ptr<AccountGuard>, std::string>> createAndHandleUser(
    const Context& ctx, const BundleDeps& deps, const BundlerCfg& cfg) {
  auto [accountName, roleName] = buildUserAndRoleName(cfg);
  auto guard = std::make_shared<AccountGuard>(deps, cfg, accountName);
  std::function<int()> waitForSignal;
  if (deps.SubscribeInterrupts) {
    auto subscribed = deps.SubscribeInterrupts();
    if (!subscribed) return fail(subscribed.error());
    waitForSignal = std::move(*subscribed);
  }
  if (waitForSignal) {
    // The thread is detached and may outlive this call and the whole run, so it holds its own
    // copies and a share of the guard, and no references to the arguments.
    std::thread([guard, waitForSignal, exit = deps.Exit] {
      waitForSignal();
      GenerateLogs(
          "Kubernetes cluster Support Bundle collection was terminated by an interrupt signal. "
          "Exiting...");
      if (auto r = guard->cleanUp(); !r) {
        log::FatalLevelf("Failed to invoke clean up. Error: {}", r.error().message());
      }
      if (exit) exit(1);
    }).detach();
  }
  auto created = deps.CreateUserAccount(ctx, cfg, runSessions(deps), accountName, roleName);
  if (!created) {
    // Needed on this path too: a watcher already inside cleanUp would otherwise wait for ever for
    // creating_ to become false.
    guard->created(std::nullopt);
    return fail(created.error().wrap(
        fmt::format("could not get create support bundler user account {}", cfg.ClusterName)));
  }
  // The secret is registered before created wakes a waiting watcher, whose removal of the account
  // may write log lines.
  standardLogger().AddSecret(created->password);
  guard->created(created->roleId);
  GenerateLogs("Successfully obtained user account " + accountName +
               " with root privileges to run GuestOps");
  return std::pair{std::move(guard), std::move(created->password)};
}

// The nodes a run collects: every node, or only the control-plane ones.
std::vector<Node> runNodes(const ClusterInfo& info, const BundlerCfg& cfg) {
  std::vector<Node> nodes = info.Nodes();
  if (cfg.ControlPlaneNodeOnly) std::erase_if(nodes, [](const Node& n) { return !n.controlPlane; });
  return nodes;
}

// One node's worker.
void collectNode(const Context& parent, ArchiveWriter& archive, const AuthConfig& auth,
                 const BundlerCfg& cfg, const LogCollectorFactory& factory, NodeStatusMap& nodes,
                 std::mutex& downloadLock, const Node& node) {
  const std::string& vmId = node.id;
  auto collector = factory(archive, auth, cfg, node);
  if (!collector) {
    log::Errorf("Failed to create collector for VM {}: {}", vmId, collector.error().message());
    return;
  }
  Collector& c = **collector;
  const Context ctx = parent.withValue("vm_id", vmId);
  const bool progress = cfg.ProgressBar;

  UpdateNodeCollectionStatus(nodes, progress, vmId, 2);
  if (auto up = c.UploadFileToNode(ctx); !up) {
    // An upload refused because the file is there already does not stop the node. Any other upload
    // failure closes the collector and leaves the bar at 20 percent, so the display then ends only
    // through stop.
    if (up.error().message().find("already exists") != std::string::npos) {
      log::Warnf("File already exists on the node. Skipping upload. {}", up.error().message());
    } else {
      log::Infof("Failed to upload file to node. {}", up.error().message());
      if (auto closed = c.Close(); !closed) {
        log::Errorf("Failed to close collector for VM {}: {}", vmId, closed.error().message());
      }
      return;
    }
  }
  UpdateNodeCollectionStatus(nodes, progress, vmId, 3);
  UpdateNodeCollectionStatus(nodes, progress, vmId, 4);
  c.CollectLogs(ctx);
  UpdateNodeCollectionStatus(nodes, progress, vmId, 5);
  UpdateNodeCollectionStatus(nodes, progress, vmId, 6);
  if (auto cleaned = c.CleanScript(ctx); !cleaned) {
    log::Errorf("Failed to clean script{}", cleaned.error().message());
  }
  UpdateNodeCollectionStatus(nodes, progress, vmId, 7);
  UpdateNodeCollectionStatus(nodes, progress, vmId, 8);
  {
    // The archive takes one entry at a time and a download may span several, so the lock covers
    // the whole transfer. Uploads and log collection in the same batch still run side by side.
    std::lock_guard lock(downloadLock);
    if (auto got = c.DownloadSupportBundle(ctx, c.GetSupportBundlePath()); !got) {
      log::Errorf("Failed to download support bundle from VM {}: {} (continuing with best effort)",
                  vmId, got.error().message());
    }
  }
  // Stage 9 means that the step is over, not that it succeeded: a failed download arrives here
  // too.
  UpdateNodeCollectionStatus(nodes, progress, vmId, 9);
  if (auto cleaned = c.CleanSupportBundleFile(ctx); !cleaned) {
    log::Errorf("Failed to clean support bundle file{}", cleaned.error().message());
  }
  if (auto closed = c.Close(); !closed) {
    log::Errorf("Failed to close collector for VM {}: {}", vmId, closed.error().message());
  }
}

}  // namespace

std::string defaultBundleFileName(const BundlerCfg& cfg,
                                  std::chrono::system_clock::time_point now) {
  // duration_cast drops the fraction, so 1700000000.9 seconds puts 1700000000 in the name.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}-{}-{}-support-bundle.tar.gz", cfg.ClusterName, cfg.ClusterNamespace, secs);
}

// Works through the nodes in batches and joins each batch before the next starts: 7 nodes with a
// batch size of 3 run as 3, 3 and 1. A slow node therefore holds up the next batch. Node failures
// stay in the log, so the result is success even when no node delivered anything.
Result<void> supportBundleCollectionFromEachNodes(const Context& ctx, ArchiveWriter& archive,
                                                  const ClusterInfo& info, const AuthConfig& auth,
                                                  const BundlerCfg& cfg,
                                                  const LogCollectorFactory& factory,
                                                  NodeStatusMap& nodes) {
  const std::vector<Node> list = runNodes(info, cfg);
  if (cfg.ControlPlaneNodeOnly) {
    GenerateLogs(fmt::format(
        "ControlPlaneNodeOnly is true, collecting logs only from control plane nodes: {}",
        list.size()));
  } else {
    GenerateLogs(fmt::format("Number of Kubernetes cluster Nodes: {}", list.size()));
  }
  // The input checks refuse a batch size below 1; a direct caller gets one node at a time.
  const size_t batch = cfg.BatchSize < 1 ? 1 : static_cast<size_t>(cfg.BatchSize);
  std::mutex downloadLock;
  for (size_t start = 0; start < list.size(); start += batch) {
    std::vector<std::thread> workers;
    for (size_t i = start; i < std::min(list.size(), start + batch); ++i) {
      // The references hold because the threads are joined before the locals go; i is copied
      // because the loop changes it while the thread runs.
      workers.emplace_back(
          [&, i] { collectNode(ctx, archive, auth, cfg, factory, nodes, downloadLock, list[i]); });
    }
    for (auto& w : workers) w.join();
  }
  return {};
}

namespace {
// Guards gTraceDir, which is handed out by value so that no caller reads it without the lock.
std::mutex gTraceDirMu;
std::string gTraceDir;
}  // namespace

void SetManagementTraceDir(std::string dir) {
  std::lock_guard lock(gTraceDirMu);
  gTraceDir = std::move(dir);
}

std::string ManagementTraceDir() {
  std::lock_guard lock(gTraceDirMu);
  return gTraceDir;
}

std::pair<std::string, std::string> buildUserAndRoleName(const BundlerCfg& cfg) {
  return {bundlerUserName(cfg.ClusterName, cfg.ClusterNamespace),
          bundlerRoleName(cfg.ClusterName, cfg.ClusterNamespace)};
}

// Reads the trace directory at each call, so SetManagementTraceDir has to come before the run for
// the directory to reach its first session.
MgmtSessions runSessions(const BundleDeps& deps) {
  return MgmtSessions{.newApi = deps.NewApi, .traceDir = ManagementTraceDir()};
}

Result<void> CleanUpUserIfNeeded(const BundleDeps& deps, const Context& ctx,
                                 const std::string& accountName, int32_t roleId,
                                 const BundlerCfg& cfg) {
  // With SkipCreateUser the run has not created the account, so it must not remove it.
  if (cfg.SkipCreateUser) return {};
  if (!deps.removeUserAccountFunc) return fail("no way to remove the temporary account");
  return deps.removeUserAccountFunc(ctx, accountName, roleId, cfg, runSessions(deps));
}

// The lambdas that need dialer capture it by value, so the returned BundleDeps stays usable after
// this function ends.
BundleDeps NewDefaultBundleDeps(CommunicatorDialer dialer) {
  BundleDeps deps;
  deps.KubeClientNew = [](const BundlerCfg& cfg) -> Result<std::unique_ptr<SupervisorClient>> {
    if (cfg.InCluster) {
      log::Infof("Creating Kubernetes client using in-cluster ServiceAccount");
      auto c = NewClientFromInCluster();
      if (!c) return fail(c.error().wrap("failed to create in-cluster Kubernetes client"));
      return std::unique_ptr<SupervisorClient>(std::move(*c));
    }
    log::Infof("Creating Kubernetes client using kubeconfig: {}", cfg.KubeConfig);
    auto c = NewClient(cfg.KubeConfig);
    if (!c) return fail(c.error());
    return std::unique_ptr<SupervisorClient>(std::move(*c));
  };
  deps.DisplayProgressBar = [](std::shared_ptr<NodeStatusMap> nodes) -> std::shared_ptr<void> {
    // The shared_ptr<void> keeps the deleter of ProgressDisplay, so dropping the last handle runs
    // its destructor, which stops the thread.
    return std::make_shared<ProgressDisplay>(std::move(nodes), std::cout,
                                             ::isatty(STDOUT_FILENO) == 1);
  };
  deps.GetTarWriter = [](const std::string& dir, const std::string& name) {
    auto w = openBundleArchive(dir, name);
    if (!w) log::Errorf("{}", w.error().message());
    return w;
  };
  deps.CollectK8sClusterInfo = [dialer](const Context& ctx, ArchiveWriter& archive,
                                        const Node& node, const AuthConfig& auth,
                                        const BundlerCfg& cfg) {
    return collectK8sClusterInfo(ctx, archive, node, auth, cfg, dialer);
  };
  deps.SupportBundleCollectionFromEachNodes = supportBundleCollectionFromEachNodes;
  deps.NewLogCollector = newLogCollectorFactory(dialer);
  deps.Now = [] { return std::chrono::system_clock::now(); };
  deps.NewApi = [](const ApiOptions& o) -> Result<std::shared_ptr<mgmt::Api>> {
    auto api = mgmt::newHttpsApi(
        {.address = o.address, .insecure = o.insecure, .caFile = o.caFile, .traceDir = o.traceDir});
    if (!api) return fail(api.error());
    return std::shared_ptr<mgmt::Api>(std::move(*api));
  };
  deps.CreateUserAccount = CreateUserAccount;
  deps.removeUserAccountFunc = removeUserAccount;
  deps.SubscribeInterrupts = []() -> Result<std::function<int()>> {
    auto queue = BREVIK_TRY(interrupt::Queue::subscribe());
    // The function carries queue along, so it lives as long as the watcher that waits on it.
    return std::function<int()>([queue] { return queue->wait(); });
  };
  deps.Exit = [](int status) {
    (void)log::SetFilePath("");
    // ::_exit skips destructors and exit handlers, which matters because worker threads may still
    // be using shared objects; buffered output would be lost if it were not flushed first.
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(status);
  };
  return deps;
}

namespace {

// The cluster as the Supervisor describes it, with the node credentials registered as secrets.
Result<ClusterInfo> fetchCluster(const BundleDeps& deps, BundlerCfg& cfg,
                                 std::chrono::system_clock::time_point now) {
  auto client = deps.KubeClientNew(cfg);
  if (!client) return fail(client.error().wrap("failed to prepare Kubernetes client"));
  // This changes the caller's cfg, from which the archive's name is later taken.
  if (cfg.BundleFileName.empty()) cfg.BundleFileName = defaultBundleFileName(cfg, now);

  log::Infof("Validating and fetching cluster info...");
  auto info = validateAndFetchClusterInfo(**client, cfg);
  if (!info) {
    log::Errorf("Failed to fetch cluster info: {}", info.error().message());
    return fail(info.error());
  }
  // Node output may echo the node credentials: no log line shows them, however they appear.
  standardLogger().AddSecret(info->ClusterSshPassword);
  standardLogger().AddSecret(info->ClusterSshPrivateKey);
  return info;
}

// The credentials the nodes are reached with: the node key and password on ssh; on guestops the
// node user over the collection session, opened as the temporary account unless
// cfg.SkipCreateUser. A created account is handed to `account` at once, so that the caller's
// clean-up removes it whatever happens next.
Result<AuthConfig> nodeCredentials(const Context& ctx, const BundleDeps& deps,
                                   const BundlerCfg& cfg, const std::string& channel,
                                   const ClusterInfo& info,
                                   std::shared_ptr<AccountGuard>& account) {
  if (channel == kChannelSSH) {
    return NewSSHAuthConfig(std::string(kNodeUser), info.ClusterSshPrivateKey,
                            info.ClusterSshPassword);
  }
  std::string password;
  if (!cfg.SkipCreateUser) {
    log::Debug("Creating temporary user for support bundle collection");
    auto created = createAndHandleUser(ctx, deps, cfg);
    if (!created) {
      log::Errorf("Failed to create and handle user: {}", created.error().message());
      return fail(created.error());
    }
    account = std::move(created->first);
    password = std::move(created->second);
  }
  log::Debug("Creating ZelClient..");
  // The user name comes from cfg and not from the guard, since with SkipCreateUser there is no
  // guard to ask.
  auto session =
      openCollectionSession(ctx, buildUserAndRoleName(cfg).first, password, cfg, runSessions(deps));
  if (!session) {
    log::Errorf("Failed to create ZelClient: {}", session.error().message());
    return fail(session.error());
  }
  AuthConfig auth =
      NewGuestOpsAuthConfig(getVMAuth(std::string(kNodeUser), info.ClusterSshPassword));
  auth.guestOps->Session = std::move(*session);
  return auth;
}

// The node status map of the progress display, and the display itself with cfg.ProgressBar
// (it ends when the handle is dropped).
std::shared_ptr<void> startProgress(const BundleDeps& deps, const BundlerCfg& cfg,
                                    const ClusterInfo& info,
                                    const std::shared_ptr<NodeStatusMap>& nodes) {
  // The map is filled before the display starts, because ProgressDisplay gives bars only to the
  // nodes it finds in its constructor. runNodes applies the same filter as the collection, so no
  // bar waits for a node that gets no worker.
  for (const Node& node : runNodes(info, cfg)) nodes->set(node.id, {node.hostName, 0, nullptr});
  if (!cfg.ProgressBar || !deps.DisplayProgressBar) return nullptr;
  log::Infof("Starting progress bar display");
  return deps.DisplayProgressBar(nodes);
}

// The object dump from the first control-plane node that can give it.
void collectFromControlPlane(const Context& ctx, const BundleDeps& deps, ArchiveWriter& archive,
                             const ClusterInfo& info, const AuthConfig& auth,
                             const BundlerCfg& cfg) {
  log::Infof("Collecting kubernetes related cluster info from the control plane...");
  // One dump is enough: the first success ends the loop, and a failure moves on to the next
  // control-plane node. If none succeeds, the errors stay in the log and the run goes on.
  for (const Node& node : info.Nodes()) {
    if (!node.controlPlane) continue;
    log::Debug("Collecting k8s info from control plane: {}", node.id);
    auto r = deps.CollectK8sClusterInfo(ctx, archive, node, auth, cfg);
    if (r) break;
    log::Errorf("Failed to collect k8s related cluster info from {}. Error: {}", node.id,
                r.error().message());
  }
}

}  // namespace

// cfg is taken by value because fetchCluster may fill in BundleFileName; the caller's copy stays
// as it was.
Result<void> CreateSupportBundleWithContext(const Context& ctx, const BundleDeps& deps,
                                            BundlerCfg cfg) {
  const std::string channel = cfg.Channel.empty() ? std::string(kChannelGuestOps) : cfg.Channel;
  // Registered before the first log line of the run, so that this line is covered as well.
  standardLogger().AddSecret(cfg.Password);
  standardLogger().AddSecret(cfg.WindowsPassword);
  log::Infof("Start: cluster={}, namespace={}, skipCreateUser={}", cfg.ClusterName,
             cfg.ClusterNamespace, cfg.SkipCreateUser);
  const auto now = deps.Now ? deps.Now() : std::chrono::system_clock::now();
  const ClusterInfo info = BREVIK_TRY(fetchCluster(deps, cfg, now));
  GenerateLogs("bundle request time: " + formatLocalTime(now, "%m-%d-%Y %H:%M:%S"));
  GenerateLogs("Creating service account...");
  if (auto ok = validateAuthRequirements(channel, info); !ok) {
    return fail(ok.error().wrap("authentication validation failed"));
  }

  // Removes the temporary account when the run ends, however it ends; armed once it exists.
  std::shared_ptr<AccountGuard> account;
  // Locals are destroyed in reverse order. Declared after account, this clean-up runs while
  // account still exists; declared before auth, display and archive, it runs once those are gone.
  struct DeferredCleanUp {
    std::shared_ptr<AccountGuard>& account;
    ~DeferredCleanUp() {
      if (!account) return;
      log::Debug("Performing clean up...");
      if (auto r = account->cleanUp(); !r) {
        log::Errorf("Failed to clean up user: {}", r.error().message());
      }
    }
  } deferredCleanUp{account};
  const AuthConfig auth = BREVIK_TRY(nodeCredentials(ctx, deps, cfg, channel, info, account));

  auto nodes = std::make_shared<NodeStatusMap>();
  std::shared_ptr<void> display = startProgress(deps, cfg, info, nodes);

  log::Debug("Creating tar writer: outputDir={}, bundleFileName={}", cfg.OutputDir,
             cfg.BundleFileName);
  // Opened only after the credentials are ready, so a failed login or account creation leaves no
  // new file behind and does not truncate an old one.
  auto archive = deps.GetTarWriter(cfg.OutputDir, cfg.BundleFileName);
  if (!archive) {
    log::Errorf("Failed to obtain tar writer. Error: {}", archive.error().message());
    return fail(archive.error());
  }

  log::Infof("Invoking {} to collect logs on each node...", channel);
  // A failed phase does not end the run: the control-plane dump may still work, and the archive is
  // closed either way.
  if (auto phase = deps.SupportBundleCollectionFromEachNodes(ctx, **archive, info, auth, cfg,
                                                             deps.NewLogCollector, *nodes);
      !phase) {
    log::Errorf("Failed to collect support bundle on each nodes. Error: {}",
                phase.error().message());
  }
  // Ends the display even if some bars have not reached 100, before the control-plane step writes
  // its log lines. Without a progress bar the handle is null and nothing happens.
  display.reset();
  collectFromControlPlane(ctx, deps, **archive, info, auth, cfg);

  // An archive that cannot be closed lacks its end: the run has not produced a bundle.
  if (auto closed = (*archive)->Close(); !closed) {
    log::Errorf("Failed to close compressed tar writer: {}", closed.error().message());
    return fail(closed.error().wrap("failed to close the support bundle"));
  }
  log::Infof("Finished successfully for cluster={}", cfg.ClusterName);
  return {};
}

Result<void> CreateSupportBundle(const BundleDeps& deps, BundlerCfg cfg) {
  return CreateSupportBundleWithContext(Context::background(), deps, std::move(cfg));
}

}  // namespace brevik::bundle
