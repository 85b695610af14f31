// One snapshot of a cluster as the waits see it: the Cluster, its control plane, its machine
// deployments and its machines, plus whatever went wrong while gathering them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::wait {

struct ClusterStatusInfo {
  // The workload cluster's server version, when a workload-cluster client was used.
  std::string KubernetesVersion;
  std::optional<Json> ClusterObject;
  std::optional<Json> KCPObject;
  std::vector<Json> MDObjects;
  // Machines keyed by machineKey(): a machine that changes phase shows up under a new key.
  std::map<std::string, Json> CPMachineObjects;
  std::map<std::string, Json> WorkerMachineObjects;
  // Every error met while gathering, joined; absent when none.
  std::optional<Error> RetrievalError;
};

// "<name>-<status.phase>", the key of a machine in a snapshot.
std::string machineKey(const Json& machine);

}  // namespace brevik::wait
