/*
 * Judges whether a cluster's worker pools, as they are or after a planned change, add up to the
 * minimum CPU and memory. nodePoolSetDelta, nodePoolDeleteDelta and scaleDelta express a change as
 * replica differences per VM class. ValidateClusterResources adds such a delta to the counts from
 * ExtractWorkerVMClassReplicas, multiplies by the hardware of the classes and hands the totals to
 * ValidateTotalVMClassResources. The delta must be computed from the same cluster object that is
 * validated, before the change is applied to it, or the change counts twice. Windows pools are
 * left out of both the counts and the deltas, and the two sides must stay in step on this.
 */
#include "capacity/vmclass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "capacity/quantity.hpp"
#include "lifecycle/objects.hpp"
#include "util/text.hpp"

namespace brevik::capacity {

namespace {

// Lives at namespace scope because topologyDeployments returns a reference to it.
const Json kEmptyList = Json::array();

// The topology machine deployments of the Cluster (an empty list when there are none).
const Json& topologyDeployments(const Json& cluster) {
  const Json* mds = obj::at(cluster, {"spec", "topology", "workers", "machineDeployments"});
  // A missing or non-array field gives the shared empty list, so callers can iterate without a
  // null check.
  return mds != nullptr && mds->is_array() ? *mds : kEmptyList;
}

// The value of the named variable in a list of {name, value} entries; nullptr when absent.
const Json* variableValue(const Json* variables, std::string_view name) {
  if (variables == nullptr || !variables->is_array()) return nullptr;
  // Stands for an entry that has the name but no value. decodeVMClass rejects null, while a
  // nullptr means the variable is not set at all, so the two must stay distinct. It is static
  // because its address is returned.
  static const Json kNull;
  for (const Json& v : *variables) {
    if (obj::string(v, {"name"}) == name) {
      const Json* value = obj::at(v, {"value"});
      return value != nullptr ? value : &kNull;
    }
  }
  return nullptr;
}

// An absent replicas field counts as one replica, not zero.
int32_t replicasOf(const Json& md) {
  auto r = obj::integer(md, {"replicas"});
  return r ? static_cast<int32_t>(*r) : 1;
}

// The name of a topology machine deployment.
std::string poolName(const Json& md) {
  return obj::string(md, {"name"});
}

// The deployment's `vmClass` override, decoded; empty when it has none.
Result<std::string> overrideVMClass(const Json& md) {
  // Success with an empty string means that no override is set; an override that is present but
  // null or empty is an error.
  auto v = decodeVMClass(variableValue(obj::at(md, {"variables", "overrides"}), "vmClass"));
  if (!v)
    return fail(v.error().wrap(fmt::format("machineDeployment {}", text::quote(poolName(md)))));
  return v;
}

// The class a deployment runs: its override, else the cluster-level class.
Result<std::string> deploymentVMClass(const Json& md, const std::string& clusterClass) {
  // A malformed override ends the lookup here and does not fall back to the cluster-level class.
  std::string own = BREVIK_TRY(overrideVMClass(md));
  if (!own.empty()) return own;
  if (!clusterClass.empty()) return clusterClass;
  return fail(
      fmt::format("machineDeployment {} has no vmClass override and no cluster-level vmClass",
                  text::quote(poolName(md))));
}

// Overflow clamps to the largest value, so a huge total still passes the minimum check instead of
// wrapping round to a negative number and raising a warning.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace

// Separates "not set" from "set badly": nullptr succeeds with an empty string, JSON null or ""
// fails as Invalid, and other non-string types fail as a decoding error. Callers rely on an empty
// result meaning only that the variable is absent.
Result<std::string> decodeVMClass(const Json* value) {
  if (value == nullptr) return std::string();
  if (!value->is_string() && !value->is_null()) {
    return fail(Error(fmt::format("cannot decode a JSON {} as a string", value->type_name()))
                    .wrap("invalid vmClass value"));
  }
  std::string v = value->is_string() ? value->get<std::string>() : std::string();
  if (v.empty()) return fail("vmClass must not be empty", ErrorKind::Invalid);
  return v;
}

// An empty result is a success and means the cluster has no default class; whether that is a
// problem depends on the pool being resolved.
Result<std::string> clusterVMClass(const Json& cluster) {
  return decodeVMClass(
      variableValue(obj::at(cluster, {"spec", "topology", "variables"}), "vmClass"));
}

// Reads the annotation as comma-separated key=value pairs, ignoring case and surrounding spaces,
// so "arch=amd64, OS-Type = Windows" marks a Windows pool. A pool without the annotation is not
// treated as Windows.
bool isWindowsNodePool(const Json& md) {
  auto annotation = obj::optString(md, {"metadata", "annotations", kResolveOSImageAnnotation});
  if (!annotation) return false;
  for (const std::string& pair : text::split(*annotation, ",")) {
    auto eq = pair.find('=');
    // A piece without "=" is skipped and does not spoil the pairs after it.
    if (eq == std::string::npos) continue;
    std::string key = text::toLower(text::trimSpace(std::string_view(pair).substr(0, eq)));
    std::string value = text::toLower(text::trimSpace(std::string_view(pair).substr(eq + 1)));
    if ((key == "os-name" || key == "os-type") && value == "windows") return true;
  }
  return false;
}

// A topology block alone is not enough: classRef.name must also be non-empty.
bool isClusterClassBased(const Json& cluster) {
  const Json* topology = obj::at(cluster, {"spec", "topology"});
  return topology != nullptr && topology->is_object() &&
         !obj::string(*topology, {"classRef", "name"}).empty();
}

Result<ReplicaMap> ExtractWorkerVMClassReplicas(const Json* cluster) {
  if (cluster == nullptr || cluster->is_null()) return fail("cluster is nil");
  std::string clusterClass = BREVIK_TRY(clusterVMClass(*cluster));
  ReplicaMap out;
  for (const Json& md : topologyDeployments(*cluster)) {
    // Skipped before the class is resolved, so a Windows pool without any vmClass does not fail
    // the count.
    if (isWindowsNodePool(md)) continue;
    std::string vmClass = BREVIK_TRY(deploymentVMClass(md, clusterClass));
    // Pools of the same class are summed: one with 3 replicas and one with no replicas field give
    // 4.
    out[vmClass] += replicasOf(md);
  }
  return out;
}

// Reports a pool's state through the last two fields of the result, IsWindows and Exists, and
// leaves it to the callers to decide what a missing pool means. The cluster-level class is decoded
// first, so a malformed one fails even for a pool with its own override.
Result<NodePoolVMClass> GetVMClassForNodePool(const Json* cluster, std::string_view nodePoolName) {
  if (cluster == nullptr || cluster->is_null()) return fail("cluster is nil");
  auto clusterClass = clusterVMClass(*cluster);
  if (!clusterClass)
    return fail(clusterClass.error().wrap("failed to decode cluster-level vmClass"));
  const Json& mds = topologyDeployments(*cluster);
  auto md = std::find_if(mds.begin(), mds.end(),
                         [&](const Json& m) { return poolName(m) == nodePoolName; });
  // A missing pool is not an error here: nodePoolSetDelta takes it as a creation and uses the
  // cluster-level class returned with it, while the delete and scale paths turn it into NotFound.
  // That class may be empty.
  if (md == mds.end()) return NodePoolVMClass{*clusterClass, 0, false, false};
  if (isWindowsNodePool(*md)) return NodePoolVMClass{"", 0, true, true};
  std::string vmClass = BREVIK_TRY(deploymentVMClass(*md, *clusterClass));
  return NodePoolVMClass{vmClass, replicasOf(*md), false, true};
}

// An empty optional means the change has no effect on the counted capacity. Otherwise the map
// holds one class with a signed difference: going from 3 replicas to 5 gives +2, and creating a
// pool of 2 also gives +2.
Result<std::optional<DeltaMap>> nodePoolSetDelta(const Json& cluster, const NodePoolChange& pool) {
  NodePoolVMClass current = BREVIK_TRY(GetVMClassForNodePool(&cluster, pool.name));
  std::string vmClass;
  int32_t oldReplicas = 0;
  if (current.Exists) {
    if (!pool.baseMachineDeployment.empty()) {
      return fail("cannot specify a base machine deployment when updating a node pool",
                  ErrorKind::Invalid);
    }
    vmClass = current.VMClass;
    oldReplicas = current.Replicas;
  } else {
    // For a new pool, current.VMClass holds the cluster-level class, which serves as the fallback
    // when the request names none.
    vmClass = !pool.vmClass.empty() ? pool.vmClass : current.VMClass;
    if (vmClass.empty()) {
      return fail(
          "must specify VMClass when creating a node pool because the cluster has no default "
          "vmClass",
          ErrorKind::Invalid);
    }
  }
  // Must come before the delta is built, since an existing Windows pool is reported with an empty
  // class name.
  if (current.IsWindows) return std::optional<DeltaMap>();
  // A request without a replica count changes nothing, so the difference is zero.
  int32_t change = pool.replicas ? *pool.replicas - oldReplicas : 0;
  if (change == 0) return std::optional<DeltaMap>();
  return std::optional<DeltaMap>(DeltaMap{{vmClass, change}});
}

Result<std::optional<DeltaMap>> nodePoolDeleteDelta(const Json& cluster,
                                                    std::string_view nodePoolName) {
  NodePoolVMClass current = BREVIK_TRY(GetVMClassForNodePool(&cluster, nodePoolName));
  if (!current.Exists) {
    return fail(fmt::format("could not find node pool {} to delete", nodePoolName),
                ErrorKind::NotFound);
  }
  if (current.IsWindows) return std::optional<DeltaMap>();
  // Takes away the pool's whole contribution: deleting a pool of 3 gives -3 for its class.
  return std::optional<DeltaMap>(DeltaMap{{current.VMClass, -current.Replicas}});
}

// Spreads the total as evenly as possible, with the earlier pools taking the remainder: 7 over 3
// pools gives 3, 2, 2. The first check prevents a division by zero, and the second ensures that no
// pool ends up with zero workers.
Result<std::vector<int32_t>> DistributeWorkerReplicas(int32_t total, int32_t pools) {
  if (pools <= 0) return fail("number of machine deployments must be greater than zero");
  if (total < pools) {
    return fail(fmt::format(
        "new worker count must be greater than or equal to the number of machine deployments. "
        "worker count: {}, machine deployment count: {}",
        total, pools));
  }
  std::vector<int32_t> out(static_cast<size_t>(pools), total / pools);
  for (int32_t i = 0; i < total % pools; ++i) ++out[static_cast<size_t>(i)];
  return out;
}

// With a pool name, workerCount is that pool's new size; without one, it is the total to spread
// over the topology's deployments.
Result<std::optional<DeltaMap>> scaleDelta(const Json& cluster, std::string_view nodePoolName,
                                           int32_t workerCount) {
  // A count of zero or less means no scaling and gives an empty optional. Past this point a
  // successful result holds a map, which is itself empty when nothing changes.
  if (workerCount <= 0) return std::optional<DeltaMap>();
  DeltaMap delta;
  if (!nodePoolName.empty()) {
    NodePoolVMClass pool = BREVIK_TRY(GetVMClassForNodePool(&cluster, nodePoolName));
    if (!pool.Exists) {
      return fail(fmt::format("could not find node pool with name {}", nodePoolName),
                  ErrorKind::NotFound);
    }
    if (!pool.IsWindows && pool.Replicas != workerCount) {
      delta[pool.VMClass] += workerCount - pool.Replicas;
    }
    return std::optional<DeltaMap>(std::move(delta));
  }
  const Json& mds = topologyDeployments(cluster);
  // Windows pools take a share of the total here too, although they add nothing to the delta.
  // counts[i] belongs to mds[i], so the order must not change. A cluster with no deployments fails
  // in this call.
  std::vector<int32_t> counts =
      BREVIK_TRY(DistributeWorkerReplicas(workerCount, static_cast<int32_t>(mds.size())));
  std::string clusterClass;
  for (size_t i = 0; i < mds.size(); ++i) {
    const Json& md = mds[i];
    if (isWindowsNodePool(md) || counts[i] == replicasOf(md)) continue;
    // Decoded only once a counted pool really changes, so a malformed cluster-level class does not
    // block a scale that alters nothing.
    if (clusterClass.empty()) {
      auto c = clusterVMClass(cluster);
      if (!c) return fail(c.error().wrap("failed to decode cluster-level vmClass"));
      clusterClass = *c;
    }
    std::string vmClass = BREVIK_TRY(deploymentVMClass(md, clusterClass));
    // Pools sharing a class are netted: scaling pools of 1 and 5 to 7 workers gives targets of 4
    // and 3, so +3 and -2 leave +1.
    delta[vmClass] += counts[i] - replicasOf(md);
  }
  return std::optional<DeltaMap>(std::move(delta));
}

Result<CapacityVerdict> ValidateClusterResources(const Json& cluster,
                                                 const std::vector<Json>& vmClasses,
                                                 const DeltaMap* delta) {
  ReplicaMap replicas = BREVIK_TRY(ExtractWorkerVMClassReplicas(&cluster));
  if (delta != nullptr) {
    for (const auto& [vmClass, change] : *delta) {
      // A class not yet in use is inserted with a count of zero, so a delta can introduce it, but
      // a negative change to it is rejected below.
      int64_t count = replicas[vmClass] + change;
      if (count < 0) {
        return fail(
            fmt::format("replica count for vmClass {} would become negative ({})", vmClass, count),
            ErrorKind::Invalid);
      }
      replicas[vmClass] = count;
    }
  }
  int64_t cpus = 0, memory = 0;
  for (const auto& [vmClass, count] : replicas) {
    // A class reduced to zero is skipped, so it need not be found in vmClasses.
    if (count <= 0) continue;
    const std::string& wanted = vmClass;  // clang 14 cannot capture a structured binding
    auto found = std::find_if(vmClasses.begin(), vmClasses.end(),
                              [&](const Json& c) { return obj::name(c) == wanted; });
    if (found == vmClasses.end()) {
      return fail(fmt::format("vmClass {} not found", vmClass), ErrorKind::NotFound);
    }
    // A class without a CPU figure adds nothing to the total, and the same holds below for absent
    // or null memory.
    int64_t classCPUs = obj::integer(*found, {"spec", "hardware", "cpus"}).value_or(0);
    int64_t classMemory = 0;
    if (const Json* m = obj::at(*found, {"spec", "hardware", "memory"}); m && !m->is_null()) {
      // An integer is taken as a byte count and a string as a quantity such as "4Gi". Other types
      // are parsed from their JSON text, so 1.5 becomes 2 and true is an error.
      Result<int64_t> bytes = m->is_string()           ? parseQuantity(m->get<std::string>())
                              : m->is_number_integer() ? Result<int64_t>(m->get<int64_t>())
                                                       : parseQuantity(m->dump());
      if (!bytes) {
        return fail(bytes.error().wrap(fmt::format("invalid memory of vmClass {}", vmClass)));
      }
      classMemory = *bytes;
    }
    cpus = saturatingAdd(cpus, saturatingMul(count, classCPUs));
    memory = saturatingAdd(memory, saturatingMul(count, classMemory));
  }
  return ValidateTotalVMClassResources(cpus, memory);
}

// A shortage is reported as a verdict with a message, not as an error. The message names only the
// resource that falls short, or both joined with " AND ".
CapacityVerdict ValidateTotalVMClassResources(int64_t totalCPU, int64_t totalMemoryBytes) {
  if (totalCPU >= kMinVCPU && totalMemoryBytes >= kMinMemoryBytes) return {};
  std::vector<std::string> parts;
  if (totalCPU < kMinVCPU) parts.push_back(fmt::format("add {} more vCPU", kMinVCPU - totalCPU));
  if (totalMemoryBytes < kMinMemoryBytes) {
    // The shortfall prints in the largest unit that divides it exactly, so 1.5 GiB appears as
    // "1536Mi".
    parts.push_back(
        fmt::format("add {} memory", formatBinaryQuantity(kMinMemoryBytes - totalMemoryBytes)));
  }
  return CapacityVerdict{
      true, fmt::format("Warning: For clusters attached to NIMBRA Automation, VMClass replicas may "
                        "be insufficient. In aggregate this equates to at least {} vCPU and {} GB "
                        "of RAM allocated to your SELVO cluster. {}",
                        kMinVCPU, kMinMemoryBytes >> 30, text::join(parts, " AND "))};
}

}  // namespace brevik::capacity
