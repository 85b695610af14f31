// The Supervisor (or workload-cluster) access that the lifecycle operations go through: one
// connection bound to one kubeconfig file and context, typed reads and writes of the cluster
// objects, `kubectl apply`, and the waits that follow a cluster through creation and upgrade.
//
//   client::ConnectOptions opts{.GetClientInterval = 1s, .GetClientTimeout = 3s};
//   auto access = BREVIK_TRY(factory.NewClient(path, context, opts));
//   auto clusters = BREVIK_TRY(access->list(kube::Cluster::kApiVersion, kube::Cluster::kKind, {}));
//
// Every call may be made from several threads at once (the listing runs its four list calls in
// parallel); the waits run on the calling thread and sleep through the options' clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"
#include "wait/clock.hpp"
#include "wait/status_info.hpp"

namespace brevik::client {

using namespace std::chrono_literals;

// Interval and timeout of one polled call.
struct PollOptions {
  Duration Interval{};
  Duration Timeout{};
};

// Construction options of an access client. Zero durations select the defaults: connect poll
// interval 10 s, connect timeout 300 s, operation timeout 30 min.
struct ConnectOptions {
  Duration GetClientInterval{};
  Duration GetClientTimeout{};
  Duration OperationTimeout{};
  // The clock of the connect poll and of every wait; the real clock when null.
  wait::Clock* clock = nullptr;
};

inline constexpr Duration kDefaultGetClientInterval = 10s;
inline constexpr Duration kDefaultGetClientTimeout = 300s;
inline constexpr Duration kDefaultOperationTimeout = 30min;

class AccessClient {
 public:
  // Loads the kubeconfig ("unable to read kube config"), selects the context and polls the
  // connection (REST configuration, server version) until it works or the connect timeout passes;
  // the last connection error is wrapped "unable to get client". An empty path follows the
  // default loading rules ($KUBECONFIG, ~/.kube/config).
  [[nodiscard]] static Result<std::shared_ptr<AccessClient>> connect(const std::string& kubeconfig,
                                                                     const std::string& context,
                                                                     ConnectOptions options);

  const std::string& kubeconfigPath() const { return kubeconfigPath_; }
  const std::string& contextName() const { return context_; }
  Duration operationTimeout() const { return options_.OperationTimeout; }
  wait::Clock& clock() const;
  kube::DynamicClient& dynamic() { return *dynamic_; }

  // The namespace of the client's context ("default" when it names none).
  [[nodiscard]] Result<std::string> GetCurrentNamespace() const;
  // Fills an empty namespace with the current one ("failed to get current namespace").
  [[nodiscard]] Result<void> SetNamespace(std::string& ns) const;
  // The cluster entry of the named (or current) context in the kubeconfig.
  [[nodiscard]] Result<std::string> GetCurrentClusterName(std::string_view context) const;
  // The git version of the server.
  [[nodiscard]] Result<std::string> GetKubernetesVersion();

  // One object; errors keep their kind (NotFound...).
  [[nodiscard]] Result<Json> get(std::string_view apiVersion, std::string_view kind,
                                 std::string_view ns, std::string_view name);
  // The items of a list (all namespaces when the options name none).
  [[nodiscard]] Result<std::vector<Json>> list(std::string_view apiVersion, std::string_view kind,
                                               const kube::ListOptions& options);
  // Objects labelled with the cluster name, in the namespace (current one when empty).
  [[nodiscard]] Result<std::vector<Json>> listForCluster(std::string_view apiVersion,
                                                         std::string_view kind,
                                                         std::string_view clusterName,
                                                         std::string_view ns);
  // Sends the object as it is (its own namespace and name) and returns the server's answer.
  [[nodiscard]] Result<Json> update(const Json& object);
  [[nodiscard]] Result<Json> patch(std::string_view apiVersion, std::string_view kind,
                                   std::string_view ns, std::string_view name, kube::PatchType type,
                                   std::string_view patch);
  [[nodiscard]] Result<void> remove(std::string_view apiVersion, std::string_view kind,
                                    std::string_view ns, std::string_view name);

  // Clusters.
  [[nodiscard]] Result<Json> getCluster(std::string_view name, std::string_view ns);
  // Topology defined and spec.topology.classRef.name non-empty (errors of the read returned).
  [[nodiscard]] Result<bool> IsClusterClassBased(std::string_view name, std::string_view ns);
  // Refuses a cluster without a ClusterClass ("unsupported cluster type"), then deletes it.
  [[nodiscard]] Result<void> DeleteCluster(std::string_view name, std::string_view ns);
  // The kubeconfig held in the "<name>-kubeconfig" Secret under "value", polled (default
  // interval 5 s, timeout the operation timeout).
  [[nodiscard]] Result<std::string> GetKubeConfigForCluster(std::string_view name,
                                                            std::string_view ns,
                                                            std::optional<PollOptions> poll);
  // Every KubernetesRelease whose name starts with the prefix, in list order.
  [[nodiscard]] Result<std::vector<Json>> GetKubernetesReleases(std::string_view prefix);
  [[nodiscard]] Result<std::vector<Json>> GetVirtualMachineClasses(std::string_view ns);
  // The package-controller Package, polled (interval 5 s, timeout the operation timeout).
  [[nodiscard]] Result<Json> GetPackage(std::string_view name, std::string_view ns);

  // Writes the YAML into a private temporary file and runs `kubectl apply -f` on it, retrying a
  // failure every 5 s for 30 s (an admission refusal is tried once). The file is removed
  // afterwards unless BREVIK_KEEP_APPLIED_YAML is set.
  [[nodiscard]] Result<void> Apply(std::string_view yaml);

  // One snapshot for the waits: the workload server version (with a workload client), the
  // Cluster, its control plane, its machines and, unless it is a single control-plane machine
  // without workers, its machine deployments. Errors are gathered, never returned.
  wait::ClusterStatusInfo GetClusterStatusInfo(std::string_view name, std::string_view ns,
                                               AccessClient* workload);

  // Waits (see wait/progress.hpp and wait/poll.hpp for the engines).
  [[nodiscard]] Result<void> WaitForClusterInitialized(std::string_view name, std::string_view ns);
  [[nodiscard]] Result<void> WaitForClusterReady(std::string_view name, std::string_view ns,
                                                 bool checkReplicas);
  // Timeout 0 means 25 minutes.
  [[nodiscard]] Result<void> WaitForPackageInstall(std::string_view name, std::string_view ns,
                                                   Duration timeout);
  [[nodiscard]] Result<void> WaitK8sVersionUpdateForCPNodes(std::string_view name,
                                                            std::string_view ns,
                                                            std::string_view version,
                                                            AccessClient* workload);
  [[nodiscard]] Result<void> WaitK8sVersionUpdateForWorkerNodes(std::string_view name,
                                                                std::string_view ns,
                                                                std::string_view version,
                                                                AccessClient* workload);
  // JSON merge patch of the Cluster, polled (PatchClusterObject: every 30 s for 5 min); failure
  // wrapped "unable to patch the cluster object".
  [[nodiscard]] Result<void> PatchClusterObject(std::string_view name, std::string_view ns,
                                                std::string_view patch);
  [[nodiscard]] Result<void> PatchClusterObjectWithPollOptions(std::string_view name,
                                                               std::string_view ns,
                                                               std::string_view patch,
                                                               PollOptions poll);
  // Stamps "BREVIKOperationLastObservedTimestamp" with the current time.
  [[nodiscard]] Result<void> patchClusterWithOperationObservedTimestamp(std::string_view name,
                                                                        std::string_view ns);

 private:
  AccessClient() = default;

  std::string kubeconfigPath_;
  std::string context_;
  kube::Kubeconfig kubeconfig_;
  ConnectOptions options_;
  std::shared_ptr<kube::Transport> transport_;
  std::unique_ptr<kube::DynamicClient> dynamic_;
};

// Builds access clients; replaceable so that tests can count or fail connections.
class ClusterClientFactory {
 public:
  virtual ~ClusterClientFactory() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<AccessClient>> NewClient(
      const std::string& kubeconfig, const std::string& context, ConnectOptions options) = 0;
};

// The standard factory (AccessClient::connect), with an optional clock handed to every client.
class DefaultClusterClientFactory final : public ClusterClientFactory {
 public:
  explicit DefaultClusterClientFactory(wait::Clock* clock = nullptr) : clock_(clock) {}
  [[nodiscard]] Result<std::shared_ptr<AccessClient>> NewClient(const std::string& kubeconfig,
                                                                const std::string& context,
                                                                ConnectOptions options) override;

 private:
  wait::Clock* clock_;
};

// Log hook for the wait engines: verbosity 0 goes to the console, higher levels through V().
void logAt(int verbosity, const std::string& message);

}  // namespace brevik::client
