// The conditions the Cluster API controllers keep on the objects they reconcile, computed from
// what the simulated controllers know of each object, and written the way the controllers write
// them: current conditions in status.conditions (with observedGeneration), the deprecated ones
// with their severities in status.deprecated.v1beta1.conditions.
//
//   MachineFacts f{.phase = MachinePhase::Running, .controlPlane = true};
//   ConditionSet s = machineConditions(f);
//   writeConditions(machineJson, s, now);   // lastTransitionTime moves only with the status
//
// Which kind carries which condition, and the reasons it goes through, is the table in
// tools/supervisor-sim/README.md.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store.hpp"

namespace sim::controllers {

// A current (v1beta2) condition.
struct Condition {
  std::string type;
  std::string status;  // True, False or Unknown
  std::string reason;
  std::string message;
};

// A deprecated v1beta1 condition. Empty severity, reason and message are left out when written.
struct V1Beta1Condition {
  std::string type;
  std::string status;
  std::string severity;  // Error, Warning, Info or ""
  std::string reason;
  std::string message;
};

struct ConditionSet {
  std::vector<Condition> current;
  std::vector<V1Beta1Condition> v1beta1;
  std::vector<std::string> absent;  // types removed from both lists (a check no longer targets)
};

// A failure that a controller reports on an object (reason and message of the failing condition).
struct Failure {
  std::string reason;
  std::string message;
};

enum class MachinePhase { Pending, Provisioning, Provisioned, Running };

struct MachineFacts {
  MachinePhase phase = MachinePhase::Pending;
  bool controlPlane = false;
  bool upToDate = true;
  std::string version;        // the machine's
  std::string wantedVersion;  // the topology's
  std::string infraKind = "AlderaMachine";
  std::string providerID;                 // set once provisioned
  bool healthChecked = false;             // a MachineHealthCheck targets the machine
  const Failure* infraFailure = nullptr;  // its infrastructure failed to provision
};

// Infrastructure machine (AlderaMachine) and bootstrap configuration (KubeadmConfig).
ConditionSet infraMachineConditions(const MachineFacts& f);
ConditionSet bootstrapConfigConditions(const MachineFacts& f);
ConditionSet machineConditions(const MachineFacts& f);

// Replica counts of a set of machines (a control plane, a machine deployment, a machine set).
struct ReplicaFacts {
  int desired = 0;
  int replicas = 0;
  int ready = 0;
  int upToDate = 0;
  int available = 0;
  // Names of machines that are not ready / not up to date, with the first line of their Ready
  // message, for the aggregated messages.
  std::vector<std::pair<std::string, std::string>> notReady;
  std::vector<std::string> notUpToDate;
  const Failure* failure = nullptr;  // the failure of a machine among them
};

struct ControlPlaneFacts {
  ReplicaFacts r;
  bool initialized = false;
  bool available = false;
  bool deleting = false;
};
ConditionSet controlPlaneConditions(const ControlPlaneFacts& f);

ConditionSet machineDeploymentConditions(const ReplicaFacts& r, bool deleting);
ConditionSet machineSetConditions(const ReplicaFacts& r, bool deleting);

struct ClusterFacts {
  bool infraReady = false;
  bool cpInitialized = false;
  bool cpAvailable = false;
  bool workersAvailable = false;
  bool deleting = false;
  ReplicaFacts machines;  // every machine of the cluster
  ReplicaFacts workers;
  // The v1beta1 Ready of the control plane, mirrored by the cluster's ControlPlaneReady.
  V1Beta1Condition controlPlaneReady;
  const Failure* infraFailure = nullptr;
};
// The Cluster API conditions of a Cluster but the ones the engine keeps itself, as its scenarios
// fail them (Available, InfrastructureReady, ControlPlaneInitialized, ControlPlaneAvailable),
// and the platform's own (AddonsReconciled, UpdatesAvailable).
ConditionSet clusterConditions(const ClusterFacts& f);

ConditionSet infraClusterConditions(bool ready, const Failure* failure);

struct HealthCheckFacts {
  int expected = 0;
  int healthy = 0;
};
ConditionSet healthCheckConditions(const HealthCheckFacts& f);

// The v1beta1 summary of `conditions` as the deprecated Ready: True when all are True, else the
// first one of the highest severity (Error, Warning, Info) with its reason and message.
V1Beta1Condition v1beta1Summary(const std::vector<V1Beta1Condition>& conditions);

// Writes the set into obj's status: each current condition is set (or added) in
// status.conditions with the object's metadata.generation as observedGeneration; the v1beta1
// list is set the same way in status.deprecated.v1beta1.conditions, and the set's absent types
// are removed from both. A condition's lastTransitionTime moves only when its status changes;
// conditions of other types stay.
void writeConditions(Json& obj, const ConditionSet& set, const std::string& now);

}  // namespace sim::controllers
