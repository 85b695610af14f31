// The lifecycle client: holds the Supervisor kubeconfig and, for every operation, builds a fresh
// access client for it (nothing is cached between operations). The facade (facade::Facade) sits on
// top and owns prompts, namespace defaulting and the audit log.
//
//   operations::BrevikClient lc({.configDir = dir, .kubeConfig =
//   operations::ClusterKubeConfig{path, ""}}); auto rows =
//   BREVIK_TRY(lc.ListBREVIKClusters("ns1"));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/client.hpp"
#include "capacity/vmclass.hpp"
#include "inspect/classes.hpp"
#include "inspect/discovery.hpp"
#include "lifecycle/status.hpp"
#include "operations/mhc.hpp"
#include "operations/nodepool.hpp"
#include "settings/readerwriter.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::operations {

using namespace std::chrono_literals;

inline constexpr Duration kDefaultLifecycleTimeout = 30s;

// The Supervisor kubeconfig: file and context (empty: the file's current context).
struct ClusterKubeConfig {
  std::string File;
  std::string Context;
  // The file already loaded, shared by every client of one command (read from File when null).
  std::shared_ptr<kube::KubeconfigSource> Source;
};

// The Supervisor context. YAML/JSON keys: name, context, file, status, isCurrentContext.
struct RegionContext {
  std::string ClusterName;
  std::string ContextName;
  std::string SourceFilePath;
  std::string Status;
  bool IsCurrentContext = false;
};
void to_json(Json& j, const RegionContext& rc);

// The Cluster and its object tree, as the describe operation found them.
struct DescribedCluster {
  std::shared_ptr<inspect::ObjectTree> Objs;
  Json Cluster;
};

// An error with a message and a code; its text is the message.
struct ValidationError {
  std::string Message;
  int Code = 0;
};
[[nodiscard]] Error toError(const ValidationError& v);

// Lifecycle options of a creation.
struct CreateClusterOptions {
  ClusterKubeConfig Kubeconfig;
  std::string TargetNamespace;  // filled by the facade
  std::string ClusterName;
  bool IsInputFileClusterClassBased = false;
  std::string ClusterConfigFile;
};

// Lifecycle options of an upgrade.
struct UpgradeClusterOptions {
  std::string ClusterName;
  std::string Namespace;
  std::string KubernetesVersion;
  std::string BREVIKVersion;
  std::string KrVersion;
  std::string ClusterClassName;
  std::string Kubeconfig;
  bool SkipAddonUpgrade = false;
  bool SkipPrompt = false;
};

// The answer of a capacity check: a warning text when the VM-class capacity may fall short.
using CapacityWarning = capacity::CapacityVerdict;

class BrevikClient {
 public:
  struct Options {
    std::string configDir;
    std::optional<ClusterKubeConfig> kubeConfig;
    // Builds every access client; the standard factory when null.
    std::shared_ptr<access::ClusterClientFactory> factory;
    // The clock of waits and of the stall test; the real clock when null.
    wait::Clock* clock = nullptr;
  };
  explicit BrevikClient(Options options);

  // ---- common ----
  [[nodiscard]] Result<RegionContext> GetCurrentRegionContext() const;
  // A fresh access client for the Supervisor (connect interval 1 s, timeout 3 s).
  [[nodiscard]] Result<std::shared_ptr<access::Client>> getClusterClient() const;
  [[nodiscard]] Result<std::shared_ptr<access::Client>> getRegionalClusterClient() const;
  // An access client for the Supervisor of `rc` with `o` (on the lifecycle clock unless `o` names
  // one, and on the already loaded kubeconfig).
  [[nodiscard]] Result<std::shared_ptr<access::Client>> newSupervisorClient(
      const RegionContext& rc, access::Options o) const;
  void ConfigureTimeout(Duration timeout);
  Duration timeout() const;
  // Sets the timeout and returns the action that sets it back to 30 seconds.
  [[nodiscard]] std::function<void()> restoreAfterSettingTimeout(Duration timeout);
  const std::shared_ptr<settings::BREVIKConfigReaderWriter>& BREVIKConfigReaderWriter() const {
    return readerWriter_;
  }
  // Starts the reader-writer afresh without a configuration file.
  [[nodiscard]] Result<void> initReaderWriter();
  const std::string& configDir() const { return configDir_; }
  wait::Clock& clock() const;
  access::ClusterClientFactory& factory() const { return *factory_; }

  // ---- listing ----
  // The rows of one namespace (every namespace when empty), unsorted.
  [[nodiscard]] Result<std::vector<lifecycle::ClusterInfo>> ListBREVIKClusters(
      const std::string& ns) const;
  // The four lists (clusters, control planes, machine deployments, machines), fetched in
  // parallel, grouped by cluster and turned into rows. The first failure in that order wins.
  [[nodiscard]] static Result<std::vector<lifecycle::ClusterInfo>> GetClusterObjects(
      access::Client& access, const kube::ListOptions& options,
      std::chrono::system_clock::time_point now);

  // ---- description (operations/describe.cpp) ----
  // Reads the Cluster ns/name and discovers its object tree (inspect/discovery.hpp). Errors:
  // "unable to get cluster client while listing kubernetes clusters: ...", the Cluster's read
  // error ("failed to get cluster %q in namespace %q: ..."), discovery's errors unchanged.
  [[nodiscard]] Result<DescribedCluster> DescribeCluster(
      const std::string& name, const std::string& ns,
      const inspect::DiscoverOptions& options) const;

  // ---- deletion ----
  // Whether the Cluster carries the annotation key (errors of the read keep their kind).
  [[nodiscard]] Result<bool> GetWorkloadClusterAnnotations(const std::string& name,
                                                           const std::string& ns,
                                                           std::string_view key) const;
  // `ns` as the facade filled it.
  [[nodiscard]] Result<void> DeleteWorkloadCluster(const std::string& name,
                                                   const std::string& ns) const;

  // ---- creation ----
  // Applies the file and, with `wait`, follows the cluster until its nodes and core add-ons are
  // ready. The flag tells whether the apply was attempted.
  [[nodiscard]] std::pair<bool, Result<void>> CreateCluster(CreateClusterOptions options,
                                                            bool wait) const;

  // ---- scaling ----
  [[nodiscard]] Result<CapacityWarning> ValidateClusterResourcesForScale(
      const std::string& name, const std::string& ns, const std::string& nodePool,
      int32_t workerCount, int32_t controlPlaneCount) const;
  // `ns` as the facade filled it (the Supervisor's own cluster is always in "brevik-system").
  [[nodiscard]] Result<void> ScaleCluster(const std::string& name, const std::string& ns,
                                          const std::string& nodePool, int32_t workerCount,
                                          int32_t controlPlaneCount) const;
  // total ÷ pools each, the first (total mod pools) pools one more.
  [[nodiscard]] static Result<std::vector<int32_t>> DistributeWorkerReplicas(int32_t total,
                                                                             int32_t pools);

  // ---- upgrade ----
  // The options' namespace as the facade filled it.
  [[nodiscard]] Result<void> UpgradeCluster(const UpgradeClusterOptions* options) const;
  [[nodiscard]] Result<void> DoClassyClusterUpgrade(access::Client& access,
                                                    access::Client* workload,
                                                    const UpgradeClusterOptions& options) const;

  // ---- node pools (operations/nodepool.hpp) ----
  // The topology's node pools of a ClusterClass-based cluster, as MachineDeployment objects
  // renamed to their topology names; with a name, only that pool ("node pool named <name> not
  // found").
  [[nodiscard]] Result<std::vector<Json>> GetMachineDeployments(
      const GetMachineDeploymentOptions& options) const;
  // Adds or updates the pool in the Cluster's topology and writes the Cluster back once.
  [[nodiscard]] Result<void> SetMachineDeployment(const SetMachineDeploymentOptions& options) const;
  // Removes the pool from the Cluster's topology and writes the Cluster back once.
  [[nodiscard]] Result<void> DeleteMachineDeployment(
      const DeleteMachineDeploymentOptions& options) const;
  // The VM-class check of the cluster as the set or delete would leave it; clusters without a
  // class pass.
  [[nodiscard]] Result<CapacityWarning> ValidateClusterResourcesForNodePool(
      const SetMachineDeploymentOptions& options) const;
  [[nodiscard]] Result<CapacityWarning> ValidateClusterResourcesForNodePoolDelete(
      const DeleteMachineDeploymentOptions& options) const;

  // ---- machine health checks (operations/mhc.hpp) ----
  // The MachineHealthCheck objects of the cluster that match the options; a Supervisor that does
  // not serve the kind gives an empty list.
  [[nodiscard]] Result<std::vector<MachineHealthCheck>> GetMachineHealthChecks(
      const MachineHealthCheckOptions& options) const;
  // Creates or updates the check: a topology section of a ClusterClass-based cluster, an object
  // of any other.
  [[nodiscard]] Result<void> SetMachineHealthCheck(
      const SetMachineHealthCheckOptions& options) const;
  // Removes the check: switches the topology section off, or deletes the object.
  [[nodiscard]] Result<void> DeleteMachineHealthCheck(
      const DeleteMachineHealthCheckOptions& options) const;

  // ---- cluster classes (client/classes.cpp) ----
  // The classes of a namespace (the access client's current one when empty; every namespace with
  // `allNamespaces`), in list order.
  [[nodiscard]] Result<std::vector<inspect::ClusterClassInfo>> ListClusterClasses(
      const std::string& ns, bool allNamespaces) const;
  // One ClusterClass object.
  [[nodiscard]] Result<Json> GetClusterClass(const std::string& name, const std::string& ns) const;

  // ---- capacity ----
  // The VM-class check of a Cluster object (from a creation file).
  [[nodiscard]] Result<CapacityWarning> ValidateClusterVmClassResources(const Json& cluster) const;
  // The VM-class check of an existing cluster, unchanged; clusters without a class pass.
  [[nodiscard]] Result<CapacityWarning> ValidateExistedClusterResources(
      const std::string& name, const std::string& ns) const;
  // The core over a cluster and an optional change per VM class.
  [[nodiscard]] static Result<CapacityWarning> ValidateClusterResourcesWithClient(
      access::Client& access, const Json& cluster, const capacity::DeltaMap* delta);

 private:
  // The capacity check of an existing cluster with a change computed from its Cluster: the
  // access client (failure wrapped with `clientContext`), the Cluster, the change (none: the
  // cluster as it is). Clusters without a class pass.
  using ChangeFn = std::function<Result<std::optional<capacity::DeltaMap>>(const Json& cluster)>;
  [[nodiscard]] Result<CapacityWarning> validateClusterChange(const std::string& clientContext,
                                                              const std::string& name,
                                                              const std::string& ns,
                                                              const ChangeFn& change) const;

  std::string configDir_;
  std::optional<ClusterKubeConfig> kubeConfig_;
  std::shared_ptr<access::ClusterClientFactory> factory_;
  wait::Clock* clock_;
  std::shared_ptr<settings::BREVIKConfigReaderWriter> readerWriter_;
  mutable std::mutex mu_;
  Duration timeout_ = kDefaultLifecycleTimeout;
};

// Reads the Cluster; an empty namespace is the client's current one. Errors: "cluster client is
// nil", "failed to get current namespace: ...", "failed to get cluster %q in namespace %q: ...".
[[nodiscard]] Result<Json> GetClusterByNameWithClient(access::Client* access,
                                                      const std::string& name, std::string ns);

// Reads the Cluster (a failure wrapped with `readContext`), applies `edit` and writes the
// result back. The Supervisor's controllers write the Cluster too (its status shares the resource
// version), so a write that meets a newer version reads the object again and repeats the edit,
// up to five attempts. A failed write is returned as it is, or as `writeContext` with the error
// as its cause when that is given.
[[nodiscard]] Result<void> editCluster(access::Client& access, const std::string& name,
                                       const std::string& ns, std::string_view readContext,
                                       const std::function<Result<void>(Json&)>& edit,
                                       const std::string& writeContext = "");

// The package-install timeout: PACKAGE_INSTALL_TIMEOUT from the reader-writer (environment
// included); 25 minutes when unset, empty or unparsable (the last is logged).
Duration packageInstallTimeout(const settings::BREVIKConfigReaderWriter& rw);

}  // namespace brevik::operations
