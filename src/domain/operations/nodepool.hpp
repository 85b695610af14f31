// Node pools: the worker machine deployments of a ClusterClass topology. A node pool is listed
// from the cluster's MachineDeployment objects, and created, changed or removed by editing the
// Cluster's spec.topology.workers.machineDeployments (and the pool's variable overrides) and
// writing the whole Cluster back; the topology controller does the rest.
//
//   auto pool = BREVIK_TRY(operations::decodeNodePool(yamlDocument));
//   BREVIK_CHECK(operations::setNodePoolInTopology(cluster, pool));   // pure edit of the Cluster JSON
//
// Everything in this header is pure; the operations that read and write the Supervisor are
// members of BrevikClient (operations/brevikclient.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::operations {

inline constexpr std::string_view kTopologyDeploymentLabel =
    "topology.cluster.x-k8s.io/deployment-name";

// One taint of the file (keys key, value, effect, timeadded).
struct NodePoolTaint {
  std::string Key;
  std::string Value;
  std::string Effect;
  std::optional<std::string> TimeAdded;  // an RFC 3339 time, passed on as written
};

// One volume of the file (keys name, mountpath, capacity.storage, storageclass).
struct NodePoolVolume {
  std::string Name;
  std::string MountPath;
  std::string Storage;  // a quantity; "0" when the file gives none
  std::string StorageClass;
};

// The `aldera` record: placement and machine size of a new pool.
struct AlderaSettings {
  std::string CloneMode;
  std::string Datacenter;
  std::string Datastore;
  std::string StoragePolicyName;
  std::string Folder;
  std::string Network;
  std::vector<std::string> Nameservers;
  std::string BrevikIPFamily;  // accepted, not used
  std::string ResourcePool;
  std::string TovIP;
  std::string Template;  // accepted, not used
  int64_t MemoryMiB = 0;
  int32_t DiskGiB = 0;
  int32_t NumCPUs = 0;
  int32_t NumCoresPerSocket = 0;
};

// The `alderaOptions` record. Each part is absent when the file leaves it out; the JSON values
// are already in the shape the variable takes.
struct NodePoolAlderaOptions {
  std::optional<Json> InfrastructurePolicies;  // list of {kind, name}
  std::optional<Json> PersistentVolumes;       // object
};

// The node-pool file. Texts are "not given" when empty; the optional parts are "not given" when
// absent, and an empty map or list still counts as given.
struct NodePool {
  std::string Name;
  std::optional<int32_t> Replicas;
  std::string AZ;
  std::string NodeMachineType;
  std::string WorkerClass;
  std::optional<std::vector<std::pair<std::string, std::string>>> Labels;  // file order
  AlderaSettings Aldera;
  std::optional<NodePoolAlderaOptions> AlderaOptions;
  std::optional<std::vector<NodePoolTaint>> Taints;
  std::string VMClass;
  std::string StorageClass;
  std::string KrResolver;
  std::optional<std::vector<NodePoolVolume>> Volumes;
  std::string BaseMachineDeployment;
};

struct GetMachineDeploymentOptions {
  std::string ClusterName;
  std::string Name;  // empty: every pool
  std::string Namespace;
};

struct SetMachineDeploymentOptions {
  std::string ClusterName;
  std::string Namespace;
  NodePool Pool;
};

struct DeleteMachineDeploymentOptions {
  std::string ClusterName;
  std::string Name;
  std::string Namespace;
};

// The node-pool record of a parsed YAML document (null reads as an empty record). Unknown keys
// are ignored; a value of the wrong type fails naming its key, e.g. "replicas: expected an
// integer".
[[nodiscard]] Result<NodePool> decodeNodePool(const Json& document);

// The listed MachineDeployment objects that belong to the topology, each renamed to its topology
// name (label topology.cluster.x-k8s.io/deployment-name), in list order then topology order.
std::vector<Json> topologyNodePools(const Json& cluster, const std::vector<Json>& listed);

// Adds or updates the pool in the Cluster's topology (the edit of `node-pool set`). On failure
// the Cluster may be half edited and must not be written.
[[nodiscard]] Result<void> setNodePoolInTopology(Json& cluster, const NodePool& pool);

// Removes the pool from the Cluster's topology: "unable to delete last node pool" when none
// would be left, "could not find node pool <name> to delete" when there is no such pool.
[[nodiscard]] Result<void> deleteNodePoolFromTopology(Json& cluster, std::string_view name);

// Writes value under the variable name for one topology deployment: the cluster-level variable is
// added when missing (with its default value), and the deployment's override is removed when the
// value equals the cluster-level one, else created or replaced.
[[nodiscard]] Result<void> setDeploymentVariable(Json& cluster, Json& deployment,
                                                 std::string_view name, const Json& value);

}  // namespace brevik::operations
