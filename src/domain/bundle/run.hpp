// One support-bundle run: discover the cluster, collect every node in batches of parallel
// workers, dump the Kubernetes objects from a control-plane node, all into one archive.
//
//   BundleDeps deps = NewDefaultBundleDeps(sshDialer);
//   BREVIK_CHECK(CreateSupportBundle(deps, cfg));
//
// Every collaborator is a member of BundleDeps, so tests replace the cluster client, the
// archive, the collectors or the dial step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bundle/account/account.hpp"
#include "bundle/collect/collectors.hpp"
#include "bundle/config/config.hpp"
#include "bundle/inventory/discovery.hpp"
#include "bundle/log/log.hpp"
#include "bundle/node/ssh/ssh.hpp"
#include "bundle/output/archive.hpp"
#include "bundle/output/progress.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// The per-node phase: collects every node (or only the control-plane nodes) in batches of
// cfg.BatchSize workers; each node's failures are logged and skipped.
using NodePhase = std::function<Result<void>(
    const Context& ctx, ArchiveWriter& archive, const ClusterInfo& info, const AuthConfig& auth,
    const BundlerCfg& cfg, const LogCollectorFactory& factory, NodeStatusMap& nodes)>;

struct BundleDeps {
  // The Supervisor client (kubeconfig, or the pod's service account with cfg.InCluster).
  std::function<Result<std::unique_ptr<SupervisorClient>>(const BundlerCfg& cfg)> KubeClientNew;
  // Starts the progress display over the node map; the display ends when the returned handle
  // is destroyed.
  std::function<std::shared_ptr<void>(std::shared_ptr<NodeStatusMap> nodes)> DisplayProgressBar;
  std::function<Result<std::unique_ptr<ArchiveWriter>>(const std::string& outputDir,
                                                       const std::string& fileName)>
      GetTarWriter;
  std::function<Result<void>(const Context& ctx, ArchiveWriter& archive, const Node& node,
                             const AuthConfig& auth, const BundlerCfg& cfg)>
      CollectK8sClusterInfo;
  NodePhase SupportBundleCollectionFromEachNodes;
  LogCollectorFactory NewLogCollector;
  std::function<std::chrono::system_clock::time_point()> Now;

  // How management-server clients are made (the HTTPS client; a test's fake).
  ApiFactory NewApi;
  // The temporary collector account (guestops channel without cfg.SkipCreateUser): creates the
  // account and its role, returning the role id and the generated password.
  std::function<Result<CreatedAccount>(const Context& ctx, const BundlerCfg& cfg,
                                       const MgmtSessions& sessions, const std::string& accountName,
                                       const std::string& roleName)>
      CreateUserAccount;
  // Removes the account's permission, principal and role.
  std::function<Result<void>(const Context& ctx, const std::string& accountName, int32_t roleId,
                             const BundlerCfg& cfg, const MgmtSessions& sessions)>
      removeUserAccountFunc;
  // Subscribes to SIGINT and SIGTERM; the returned wait blocks until one arrives and returns it.
  std::function<Result<std::function<int()>>()> SubscribeInterrupts;
  // Ends the process (after an interrupt); flushes the bundler log first.
  std::function<void(int status)> Exit;
};

// The folder for the management client's request and answer traces (--verbose); empty for none.
void SetManagementTraceDir(std::string dir);
std::string ManagementTraceDir();

// "selvo-support-bundler-user-<cluster>-<namespace>" and
// "selvo-support-bundler-guestops-role-<cluster>-<namespace>".
std::pair<std::string, std::string> buildUserAndRoleName(const BundlerCfg& cfg);

// The run's way to management-server sessions: deps.NewApi with the trace folder of --verbose.
MgmtSessions runSessions(const BundleDeps& deps);

// Removes the temporary account unless cfg.SkipCreateUser (then nothing is done).
[[nodiscard]] Result<void> CleanUpUserIfNeeded(const BundleDeps& deps, const Context& ctx,
                                               const std::string& accountName, int32_t roleId,
                                               const BundlerCfg& cfg);

// The real collaborators, with `dialer` as the SSH dial step.
BundleDeps NewDefaultBundleDeps(CommunicatorDialer dialer);

// The per-node phase itself (see NodePhase).
[[nodiscard]] Result<void> supportBundleCollectionFromEachNodes(
    const Context& ctx, ArchiveWriter& archive, const ClusterInfo& info, const AuthConfig& auth,
    const BundlerCfg& cfg, const LogCollectorFactory& factory, NodeStatusMap& nodes);

// "<cluster>-<namespace>-<unix seconds>-support-bundle.tar.gz".
std::string defaultBundleFileName(const BundlerCfg& cfg, std::chrono::system_clock::time_point now);

// The whole run with a background context. Errors: "failed to prepare Kubernetes client: ...",
// the discovery errors, "authentication validation failed: ...", archive creation and closing
// failures. Node failures are logged, not returned.
[[nodiscard]] Result<void> CreateSupportBundleWithContext(const Context& ctx,
                                                          const BundleDeps& deps, BundlerCfg cfg);
[[nodiscard]] Result<void> CreateSupportBundle(const BundleDeps& deps, BundlerCfg cfg);

}  // namespace brevik::bundle
