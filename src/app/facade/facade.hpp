// The cluster client facade: the one object every cluster command talks to. It owns what all
// lifecycle operations share: namespace defaulting, confirmation prompts, the per-cluster audit
// log and the operation timeout. Below it sits the lifecycle client (operations/brevikclient.hpp).
//
//   auto facade = BREVIK_TRY(facade::New({.KubeConfigPath = path, .ConfigDir = dir}));
//   auto rows = BREVIK_TRY(facade->GetClusters({.Namespace = ns}));
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "identity/jwt.hpp"
#include "identity/kubeconfig.hpp"
#include "kube/kubeconfig.hpp"
#include "lifecycle/status.hpp"
#include "log/log.hpp"
#include "operations/brevikclient.hpp"
#include "settings/paths.hpp"
#include "settings/readerwriter.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"

namespace brevik::facade {

using namespace std::chrono_literals;

// Writes the message and " [y/N]: " to standard error (even in quiet mode), reads one line of `in`
// and accepts exactly one word "y" or "Y"; anything else, or a read failure, is the error
// "aborted".
[[nodiscard]] Result<void> askForConfirmation(std::string_view message, std::istream& in);

// Log settings of a facade.
struct FacadeLogOptions {
  std::string LogFile;
  bool QuietMode = false;
  int32_t Verbosity = 0;
};

// Arguments of New.
struct FacadeOptions {
  std::string KubeConfigPath;
  std::string KubeContext;
  std::string ConfigDir;
  FacadeLogOptions LogOptions;
  // Receives every log line as well, when set.
  std::shared_ptr<log::ProgressQueue> LogSink;
  std::string SettingsFile;
  // The access-client factory and the clock of waits (the standard ones when null).
  std::shared_ptr<access::ClusterClientFactory> ClientFactory;
  wait::Clock* Clock = nullptr;
  // Where confirmation prompts read their answer (standard input when null).
  std::istream* In = nullptr;
  // The Supervisor kubeconfig, already loaded (read from KubeConfigPath on first use when null).
  std::shared_ptr<kube::KubeconfigSource> KubeConfig;
};

struct AppConfig {
  std::string BREVIKConfigDir;
  std::string BREVIKSettingsFile;
};

struct ListBREVIKClustersOptions {
  std::string ClusterName;
  std::string Namespace;
  bool AllNamespaces = false;
};

struct DeleteClustersOptions {
  std::string ClusterName;
  std::string Namespace;
  bool SkipPrompt = false;
};

struct CreateClusterOptions {
  bool SkipPrompt = false;
  std::string ClusterConfigFile;
  std::string ClusterName;
  std::string Namespace;
  Duration Timeout{};
};

struct ScaleClusterOptions {
  std::string ClusterName;
  int32_t WorkerCount = 0;
  int32_t ControlPlaneCount = 0;
  std::string Namespace;
  std::string NodePoolName;
};

// Arguments of GetCredentials: the cluster, its namespace (the current one when empty) and the
// file that receives the administrator kubeconfig (the default kubeconfig file when empty).
struct GetWorkloadClusterCredentialsOptions {
  std::string ClusterName;
  std::string Namespace;
  std::string ExportFile;
};

// Arguments of ChooseUpgradeTarget: the cluster, its namespace (already resolved), the --kr flag
// (a release name, a name prefix or empty for the newest compatible one) and --force.
struct UpgradeTargetOptions {
  std::string ClusterName;
  std::string Namespace;
  std::string KrPrefix;
  bool Force = false;
};

// Arguments of GetAvailableUpgrades: the cluster and its namespace (already resolved).
struct AvailableUpgradesOptions {
  std::string ClusterName;
  std::string Namespace;
};

// A release of the Supervisor: its name and its Kubernetes version.
struct ReleaseVersion {
  std::string Name;
  std::string Version;
};

// What a cluster can be upgraded to.
struct AvailableUpgrades {
  // Whether the Cluster reports its updates at all (it has the UpdatesAvailable condition).
  bool Reported = false;
  // The versions the Cluster says it can move to.
  std::set<std::string> Versions;
  // The Supervisor's releases of those versions, in the order the Supervisor lists them.
  std::vector<ReleaseVersion> Releases;
  // The namespace the Cluster was read from.
  std::string Namespace;
};

struct UpgradeClusterOptions {
  std::string ClusterName;
  std::string Namespace;
  std::string KrVersion;
  bool SkipPrompt = false;
  Duration Timeout{};
};

// Options of the node-pool operations (operations/nodepool.hpp).
using GetMachineDeploymentOptions = operations::GetMachineDeploymentOptions;
using SetMachineDeploymentOptions = operations::SetMachineDeploymentOptions;
using DeleteMachineDeploymentOptions = operations::DeleteMachineDeploymentOptions;

// Options of the machine health-check operations (operations/mhc.hpp). The set options hold the
// flag texts; the facade splits the lists on ",".
struct SetMachineHealthCheckOptions {
  std::string ClusterName;
  std::string MachineHealthCheckName;
  std::string MachineDeploymentName;
  std::string Namespace;
  std::string MatchLabels;
  std::string UnhealthyConditions;
  std::string NodeStartupTimeout;
  std::string MaxUnhealthy;
};
struct GetMachineHealthCheckOptions {
  std::string ClusterName;
  std::string MachineHealthCheckName;
  std::string Namespace;
  std::string MatchLabel;
};
using DeleteMachineHealthCheckOptions = operations::DeleteMachineHealthCheckOptions;

// Arguments of DescribeCluster: the cluster, its namespace (the current one when empty) and
// the flags of `get` (show-all-conditions, show-details, show-group-members, show-v1beta1).
struct DescribeBREVIKClustersOptions {
  std::string ClusterName;
  std::string Namespace;
  std::string ShowOtherConditions;
  bool ShowDetails = false;
  bool ShowGroupMembers = false;
  bool ShowV1Beta1 = false;
};

// The row of one cluster found by name, or nothing when the namespace has no such cluster.
struct DescribeClusterResult {
  std::optional<lifecycle::ClusterInfo> ClusterInfo;
  // DescribeCluster only: the object tree and the Cluster (absent when the cluster is not listed).
  std::shared_ptr<inspect::ObjectTree> Objs;
  std::optional<Json> Cluster;
};

// The facade's operations as the commands see them.
class BREVIKClient {
 public:
  virtual ~BREVIKClient() = default;
  [[nodiscard]] virtual Result<void> CreateCluster(const CreateClusterOptions& options) = 0;
  [[nodiscard]] virtual Result<void> DeleteCluster(const DeleteClustersOptions& options) = 0;
  // Runs the VM-class check (its warning on standard output), then removes the node pool.
  [[nodiscard]] virtual Result<void> DeleteMachineDeployment(
      const DeleteMachineDeploymentOptions& options) = 0;
  [[nodiscard]] virtual Result<std::vector<lifecycle::ClusterInfo>> GetClusters(
      const ListBREVIKClustersOptions& options) = 0;
  [[nodiscard]] virtual Result<operations::RegionContext> GetCurrentRegionContext() = 0;
  // The node pools of a cluster as MachineDeployment objects under their topology names.
  [[nodiscard]] virtual Result<std::vector<Json>> GetMachineDeployments(
      const GetMachineDeploymentOptions& options) = 0;
  [[nodiscard]] virtual Result<void> ScaleCluster(const ScaleClusterOptions& options) = 0;
  // Runs the VM-class check (its warning on standard output), then adds or updates the pool.
  [[nodiscard]] virtual Result<void> SetMachineDeployment(
      const SetMachineDeploymentOptions& options) = 0;
  [[nodiscard]] virtual Result<void> SetNamespace(std::string& ns) = 0;
  [[nodiscard]] virtual Result<void> UpgradeCluster(const UpgradeClusterOptions& options) = 0;
  // The release an upgrade moves the cluster to: the Cluster is read, the target chosen among
  // its compatible updates, and a cluster that is not running refused unless Force.
  [[nodiscard]] virtual Result<std::string> ChooseUpgradeTarget(
      const UpgradeTargetOptions& options) = 0;
  // The releases the cluster can be upgraded to: the Supervisor's releases are listed, then the
  // Cluster read as ChooseUpgradeTarget reads it.
  [[nodiscard]] virtual Result<AvailableUpgrades> GetAvailableUpgrades(
      const AvailableUpgradesOptions& options) = 0;
  // The status row of one cluster from the namespace's listing (nothing when absent).
  [[nodiscard]] virtual Result<DescribeClusterResult> DescribeClusterInfo(const std::string& name,
                                                                          std::string ns) = 0;
  // The cluster's row, its Cluster and its object tree; an empty result (no error) when the
  // namespace lists no cluster of that name.
  [[nodiscard]] virtual Result<DescribeClusterResult> DescribeCluster(
      const DescribeBREVIKClustersOptions& options) = 0;
  // The identity record of a cluster behind a "kubernetes" context (namespace completed first).
  [[nodiscard]] virtual Result<identity::ClusterSeligaInfo> GetClusterSeligaInfo(
      const std::string& clusterName, std::string ns) = 0;
  // The identity record of a cluster behind an "ambra-interface" context.
  [[nodiscard]] virtual Result<identity::ClusterSeligaInfoForAMBRA> GetClusterSeligaInfoAMBRA(
      const std::string& clusterName, const std::string& ns) = 0;
  // Merges the cluster's administrator kubeconfig into the export file (the default kubeconfig
  // file when empty) without switching its current context, and says how to use it.
  [[nodiscard]] virtual Result<void> GetCredentials(
      const GetWorkloadClusterCredentialsOptions& options) = 0;
  // The cluster classes of a namespace (every namespace with `allNamespaces`), sorted by
  // namespace, then name.
  [[nodiscard]] virtual Result<std::vector<inspect::ClusterClassInfo>> GetClusterClasses(
      const std::string& ns, bool allNamespaces) = 0;
  // One ClusterClass object as the Supervisor holds it.
  [[nodiscard]] virtual Result<Json> GetClusterClass(const std::string& name,
                                                     const std::string& ns) = 0;
  // Registers the automation server as a JWT issuer of the workload cluster, through a client on
  // the cluster's administrator credentials.
  [[nodiscard]] virtual Result<void> RegisterPellarJwtAuthenticator(
      const identity::RegisterAuthenticatorOptions& options) = 0;
  // The cluster's MachineHealthCheck objects that match the options (namespace completed first).
  [[nodiscard]] virtual Result<std::vector<operations::MachineHealthCheck>> GetMachineHealthCheck(
      const GetMachineHealthCheckOptions& options) = 0;
  // Creates or updates a health check, then logs "The MachineHealthCheck was set successfully".
  [[nodiscard]] virtual Result<void> SetMachineHealthCheck(
      const SetMachineHealthCheckOptions& options) = 0;
  // Asks for confirmation unless SkipPrompt, removes the health check, then logs "The
  // MachineHealthCheck was deleted successfully".
  [[nodiscard]] virtual Result<void> DeleteMachineHealthCheck(
      const DeleteMachineHealthCheckOptions& options) = 0;
};

class Facade final : public BREVIKClient {
 public:
  [[nodiscard]] Result<void> CreateCluster(const CreateClusterOptions& options) override;
  [[nodiscard]] Result<void> DeleteCluster(const DeleteClustersOptions& options) override;
  [[nodiscard]] Result<void> DeleteMachineDeployment(
      const DeleteMachineDeploymentOptions& options) override;
  [[nodiscard]] Result<std::vector<lifecycle::ClusterInfo>> GetClusters(
      const ListBREVIKClustersOptions& options) override;
  [[nodiscard]] Result<operations::RegionContext> GetCurrentRegionContext() override;
  [[nodiscard]] Result<std::vector<Json>> GetMachineDeployments(
      const GetMachineDeploymentOptions& options) override;
  [[nodiscard]] Result<void> ScaleCluster(const ScaleClusterOptions& options) override;
  [[nodiscard]] Result<void> SetMachineDeployment(
      const SetMachineDeploymentOptions& options) override;
  [[nodiscard]] Result<void> SetNamespace(std::string& ns) override;
  [[nodiscard]] Result<void> UpgradeCluster(const UpgradeClusterOptions& options) override;
  [[nodiscard]] Result<std::string> ChooseUpgradeTarget(
      const UpgradeTargetOptions& options) override;
  [[nodiscard]] Result<AvailableUpgrades> GetAvailableUpgrades(
      const AvailableUpgradesOptions& options) override;
  [[nodiscard]] Result<DescribeClusterResult> DescribeClusterInfo(const std::string& name,
                                                                  std::string ns) override;
  [[nodiscard]] Result<DescribeClusterResult> DescribeCluster(
      const DescribeBREVIKClustersOptions& options) override;
  [[nodiscard]] Result<identity::ClusterSeligaInfo> GetClusterSeligaInfo(
      const std::string& clusterName, std::string ns) override;
  [[nodiscard]] Result<identity::ClusterSeligaInfoForAMBRA> GetClusterSeligaInfoAMBRA(
      const std::string& clusterName, const std::string& ns) override;
  [[nodiscard]] Result<void> GetCredentials(
      const GetWorkloadClusterCredentialsOptions& options) override;
  [[nodiscard]] Result<std::vector<inspect::ClusterClassInfo>> GetClusterClasses(
      const std::string& ns, bool allNamespaces) override;
  [[nodiscard]] Result<Json> GetClusterClass(const std::string& name,
                                             const std::string& ns) override;
  [[nodiscard]] Result<void> RegisterPellarJwtAuthenticator(
      const identity::RegisterAuthenticatorOptions& options) override;
  [[nodiscard]] Result<std::vector<operations::MachineHealthCheck>> GetMachineHealthCheck(
      const GetMachineHealthCheckOptions& options) override;
  [[nodiscard]] Result<void> SetMachineHealthCheck(
      const SetMachineHealthCheckOptions& options) override;
  [[nodiscard]] Result<void> DeleteMachineHealthCheck(
      const DeleteMachineHealthCheckOptions& options) override;
  // The current context of the merged administrator kubeconfig and the export path (empty when
  // none was given).
  [[nodiscard]] Result<std::pair<std::string, std::string>> GetWorkloadClusterCredentials(
      const std::string& clusterName, std::string ns, const std::string& exportFile);

  // ---- internal operations ----
  const std::shared_ptr<settings::BREVIKConfigReaderWriter>& BREVIKConfigReaderWriter() const {
    return brevikConfigReaderWriter_;
  }
  [[nodiscard]] Result<bool> IsClusterExists(const std::string& name, const std::string& ns);
  // Raises the lifecycle timeout; the returned action restores 30 seconds.
  [[nodiscard]] std::function<void()> restoreAfterSettingTimeout(Duration timeout);
  [[nodiscard]] Result<std::string> ensureLogDirectory();
  [[nodiscard]] Result<std::string> getAuditLogPath(const std::string& clusterName);
  void removeAuditLog(const std::string& clusterName);
  operations::BrevikClient& lifecycleClient() { return *brevikClient_; }
  const std::string& configDir() const { return configDir_; }
  const std::string& kubeconfig() const { return kubeconfig_; }
  const std::string& kubecontext() const { return kubecontext_; }

 private:
  friend Result<std::unique_ptr<BREVIKClient>> New(const FacadeOptions& options);
  Facade() = default;
  // Points the plug-in logger's audit log at the cluster's file; failures are ignored.
  void useAuditLog(const std::string& clusterName);
  // askForConfirmation on the facade's input.
  [[nodiscard]] Result<void> confirm(std::string_view message) {
    return askForConfirmation(message, *in_);
  }
  // An access client on the Supervisor with the short client retry of the upgrade.
  [[nodiscard]] Result<std::shared_ptr<access::Client>> upgradeAccess();
  // The Cluster an upgrade reads, `ns` filled by the access client when empty. Fails with
  // "unable to get cluster "<name>" from namespace "<ns>": <cause>".
  [[nodiscard]] Result<Json> clusterToUpgrade(access::Client& access, const std::string& name,
                                              std::string& ns);
  [[nodiscard]] Result<void> handleDeletionPrompt(const std::string& name, bool skipPrompt,
                                                  bool volumesAnnotation);

  std::string kubeconfig_;
  std::string kubecontext_;
  std::string configDir_;
  std::istream* in_ = nullptr;
  // The Supervisor kubeconfig, read once for every client of the command.
  std::shared_ptr<kube::KubeconfigSource> kubeSource_;
  AppConfig appConfig_;
  std::shared_ptr<operations::BrevikClient> brevikClient_;
  std::optional<settings::PathsClient> brevikConfigPathsClient_;
  std::shared_ptr<settings::BREVIKConfigReaderWriter> brevikConfigReaderWriter_;
};

// Builds the facade: logging first, then the clients ("config directory cannot be empty. Please
// provide config directory when creating brevikctl client" without a configuration directory).
[[nodiscard]] Result<std::unique_ptr<BREVIKClient>> New(const FacadeOptions& options);

// A timeout below 15 minutes becomes 30 minutes (logged at verbosity 6).
Duration longOperationTimeout(Duration requested);

}  // namespace brevik::facade
