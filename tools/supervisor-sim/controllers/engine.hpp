// The Supervisor's controllers, played by one deterministic engine.
//
// The engine watches the Supervisor's store for ClusterClass-based `Cluster` objects and plays
// what the platform's controllers would do, on the scheduler's scaled clock and following a
// scenario: it creates the control plane, machine deployments, machine sets and machines with
// their infrastructure and bootstrap objects and VirtualMachines, brings up a workload cluster
// API server with Node objects, writes the kubeconfig Secret, the ClusterBootstrap and the
// package objects, and moves the conditions. A changed spec.topology.version rolls the machines
// one by one, changed replica counts scale, and a deleted Cluster goes away after its delay.
//
// All reconciling runs on the scheduler's thread: store events only schedule work. Clusters that
// already carry a status when the engine starts (seeded as finished objects) are left alone.
//
//   SimHost host(sim);                                  // or a test host
//   auto engine = std::make_unique<Engine>(host, scenario::defaultScenario());
//   engine->start();
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apiserver.hpp"
#include "controllers/conditions.hpp"
#include "scenario/scenario.hpp"
#include "scheduler.hpp"
#include "store.hpp"

namespace sim::controllers {

// What the engine needs of the process it runs in.
class Host {
 public:
  virtual ~Host() = default;
  virtual ObjectStore& supervisor() = 0;
  virtual Scheduler& scheduler() = 0;
  // Starts the API server of a workload cluster (replacing one already there).
  virtual std::shared_ptr<ApiServer> startWorkload(const std::string& ns, const std::string& name,
                                                   VersionInfo version) = 0;
  virtual void stopWorkload(const std::string& ns, const std::string& name) = 0;
  // An administrator kubeconfig (YAML) of a started workload cluster; `token` selects a bearer
  // token instead of a client certificate.
  [[nodiscard]] virtual Result<std::string> workloadKubeconfig(const std::string& ns,
                                                               const std::string& name,
                                                               bool token) = 0;
};

// Label, annotation and namespace names the controllers write.
inline constexpr const char* kClusterNameLabel = "cluster.x-k8s.io/cluster-name";
inline constexpr const char* kControlPlaneLabel = "cluster.x-k8s.io/control-plane";
inline constexpr const char* kDeploymentNameLabel = "topology.cluster.x-k8s.io/deployment-name";
inline constexpr const char* kTopologyOwnedLabel = "topology.cluster.x-k8s.io/owned";
inline constexpr const char* kReleaseLabel = "run.kestrel.orvane.com/varo";
inline constexpr const char* kPackageNamespace = "orvane-system-brevik";
inline constexpr const char* kClusterFinalizer = "cluster.cluster.x-k8s.io";

// "v1.33.1+build.1" -> "v1.33.1---build.1".
std::string releaseName(std::string_view version);
// Semantic-version order with build metadata compared token by token (numbers as hexadecimal,
// other tokens by bytes); -1, 0 or 1. Unparsable texts sort first.
int compareVersions(std::string_view a, std::string_view b);
// True for releases 1.37.0 and later (which report addons through the AddonsReconciled condition).
bool reportsAddonsCondition(std::string_view version);
// Sets or adds a v1beta2 condition in `conditions` (an array); lastTransitionTime moves only when
// the status changes. Returns true when anything changed.
bool setCondition(Json& conditions, std::string_view type, std::string_view status,
                  std::string_view reason, std::string_view message, const std::string& now);
// Standard base64 of bytes.
std::string base64(std::string_view bytes);

class Engine {
 public:
  Engine(Host& host, scenario::Scenario sc);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Installs the scenario's admission denials, adopts existing Clusters without status and starts
  // watching the store.
  void start();

  const scenario::Scenario& scenario() const { return scenario_; }
  // The workload cluster's API server, or nullptr before the control plane is initialised.
  std::shared_ptr<ApiServer> workload(const std::string& ns, const std::string& name) const;
  // A kubeconfig with a fresh bearer token for the workload cluster: NotFound for an unknown
  // cluster, Unavailable while its control plane is not initialised.
  [[nodiscard]] Result<std::string> workloadKubeconfig(const std::string& ns,
                                                       const std::string& name);

 private:
  struct Machine;
  struct Pool;
  struct ClusterState;

  using Key = std::pair<std::string, std::string>;  // namespace, name

  void onEvent(const Event& e);
  void schedule(scenario::Duration delay, std::function<void()> fn);
  void later(const Key& key, scenario::Duration delay, std::function<void(ClusterState&)> fn);
  void refreshAllUpdates();

  // ---- cluster life (scheduler thread, mu_ held) ----
  void observeCluster(const Key& key);
  void adopt(const Key& key, const Json& cluster);
  void readTopology(ClusterState& c, const Json& cluster);
  void onInfrastructureReady(ClusterState& c);
  void onControlPlaneInitDue(ClusterState& c);
  void initializeControlPlane(ClusterState& c);
  void onAddonsDue(ClusterState& c);
  void beginDeletion(ClusterState& c);
  void finishDeletion(const Key& key);
  void reconcile(ClusterState& c);
  void reconcilePool(ClusterState& c, Pool& p);
  void ensurePoolObjects(ClusterState& c, Pool& p);
  void createMachine(ClusterState& c, Pool* pool);
  void advanceMachine(const Key& key, const std::string& machine, int phase);
  void deleteMachine(ClusterState& c, const std::string& machine);
  void registerNode(ClusterState& c, const Machine& m);
  void writeMachineObjects(ClusterState& c, const Machine& m);
  MachineFacts machineFacts(const ClusterState& c, const Machine& m, Failure& failure) const;
  void reconcileHealthChecks(ClusterState& c, const Json& cluster);
  void writeStatus(ClusterState& c);
  void updateWorkloadVersion(ClusterState& c);
  Json updatesCondition(const ClusterState& c);

  // ---- object helpers ----
  std::string now() const;
  std::string generateSuffix();
  Result<ObjectPtr> put(Json obj);
  void mutate(const std::string& apiVersion, const std::string& kind, const std::string& ns,
              const std::string& name, const std::function<void(Json&)>& fn);
  void remove(const std::string& apiVersion, const std::string& kind, const std::string& ns,
              const std::string& name);
  Json ownerRef(const ObjectPtr& owner, bool controller) const;
  void createPackages(ClusterState& c, ObjectStore& store, const std::string& ns, bool supervisor);
  void setPackageResults(ClusterState& c, ObjectStore& store, const std::string& ns);

  Host& host_;
  scenario::Scenario scenario_;
  mutable std::mutex mu_;
  std::map<Key, std::unique_ptr<ClusterState>> clusters_;
  std::map<Key, bool> unmanaged_;  // clusters seeded with a status
  uint64_t subscription_ = 0;
  uint64_t nameCounter_ = 0;
  uint64_t ipCounter_ = 0;
  uint64_t vmCounter_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace sim::controllers
