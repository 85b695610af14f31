// VM-class capacity of a cluster's worker node pools: how many vCPUs and how much memory the
// pools' VM classes add up to, and a warning when the total is below 4 vCPU or 8 GiB. Windows
// node pools and control-plane machines are not counted. Everything here is pure: the Cluster and
// the namespace's VirtualMachineClass objects come in, a verdict comes out.
//
//   auto verdict = capacity::ValidateClusterResources(cluster, vmClasses, &delta);
//   if (verdict && verdict->warn) out << verdict->message << "\n";
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::capacity {

inline constexpr int64_t kMinVCPU = 4;
inline constexpr int64_t kMinMemoryBytes = int64_t{8} << 30;
inline constexpr std::string_view kResolveOSImageAnnotation =
    "run.kestrel.orvane.com/resolve-os-image";

// VM class name -> total worker replicas.
using ReplicaMap = std::map<std::string, int64_t>;
// VM class name -> replica change.
using DeltaMap = std::map<std::string, int32_t>;

// What a validation concluded: a warning with its text, or none (empty message).
struct CapacityVerdict {
  bool warn = false;
  std::string message;
  bool operator==(const CapacityVerdict&) const = default;
};

// The answer for one node pool.
struct NodePoolVMClass {
  std::string VMClass;
  int32_t Replicas = 0;
  bool IsWindows = false;
  bool Exists = false;
  bool operator==(const NodePoolVMClass&) const = default;
};

// The node-pool file fields that matter for the capacity of a `node-pool set`.
struct NodePoolChange {
  std::string name;
  std::optional<int32_t> replicas;
  std::string vmClass;
  std::string baseMachineDeployment;
};

// Decodes a `vmClass` variable value: absent (nullptr or null) gives the empty class; a value that
// is not a string fails "invalid vmClass value: ..."; an empty string fails
// "vmClass must not be empty".
[[nodiscard]] Result<std::string> decodeVMClass(const Json* value);

// The cluster-level `vmClass` (spec.topology.variables), decoded.
[[nodiscard]] Result<std::string> clusterVMClass(const Json& cluster);

// Whether the topology machine deployment `md` is a Windows pool: its resolve-os-image annotation
// holds os-name=windows or os-type=windows (comma-separated key=value pairs, trimmed, any case).
bool isWindowsNodePool(const Json& md);

// Whether the Cluster is built from a ClusterClass (topology with a non-empty classRef name).
bool isClusterClassBased(const Json& cluster);

// Worker replicas per VM class over the topology's machine deployments (Windows pools skipped;
// unset replicas count 1). `cluster` null fails "cluster is nil".
[[nodiscard]] Result<ReplicaMap> ExtractWorkerVMClassReplicas(const Json* cluster);

// The VM class and replicas of one node pool; a pool that does not exist answers the cluster-level
// class with Exists false.
[[nodiscard]] Result<NodePoolVMClass> GetVMClassForNodePool(const Json* cluster,
                                                            std::string_view nodePoolName);

// The change a `node-pool set` makes, or nothing when the check should run without changes
// (a Windows pool, or no replica change).
[[nodiscard]] Result<std::optional<DeltaMap>> nodePoolSetDelta(const Json& cluster,
                                                               const NodePoolChange& pool);
// The change a `node-pool delete` makes (nothing for a Windows pool); a pool that does not exist
// fails "could not find node pool <name> to delete".
[[nodiscard]] Result<std::optional<DeltaMap>> nodePoolDeleteDelta(const Json& cluster,
                                                                  std::string_view nodePoolName);

// Splits `total` workers over `pools` node pools: each gets total / pools, and the first
// total % pools get one more (10 over 3 gives 4, 3, 3).
[[nodiscard]] Result<std::vector<int32_t>> DistributeWorkerReplicas(int32_t total, int32_t pools);

// The change a `scale` makes to worker capacity (nothing when workerCount <= 0). With a node pool,
// only that pool; without, the count is spread over every pool. Windows pools add nothing.
[[nodiscard]] Result<std::optional<DeltaMap>> scaleDelta(const Json& cluster,
                                                         std::string_view nodePoolName,
                                                         int32_t workerCount);

// The core: worker replicas per class, changed by `delta`, multiplied out with the classes'
// spec.hardware.cpus and spec.hardware.memory, then the threshold test.
[[nodiscard]] Result<CapacityVerdict> ValidateClusterResources(const Json& cluster,
                                                               const std::vector<Json>& vmClasses,
                                                               const DeltaMap* delta = nullptr);

// The threshold test on totals: no warning at or above 4 vCPU and 8 GiB, else the warning text
// naming what to add.
CapacityVerdict ValidateTotalVMClassResources(int64_t totalCPU, int64_t totalMemoryBytes);

}  // namespace brevik::capacity
