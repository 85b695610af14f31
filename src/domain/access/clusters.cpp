// Questions about clusters: existence, type, control plane, machine deployments, machines,
// snapshots, management-cluster check, VM classes.
#include <fmt/format.h>

#include "access/client.hpp"
#include "kube/errors.hpp"

namespace brevik::access {

// An empty namespace is passed on as it is, so the list spans all namespaces. Unlike the
// per-cluster lookups below, it does not fall back to the current one.
Result<std::vector<Json>> Client::ListClusters(std::string_view ns) {
  kube::ListOptions o;
  o.namespaceName = std::string(ns);
  return list(kube::Cluster::kApiVersion, kube::Cluster::kKind, o);
}

// Only a NotFound error becomes false. Any other failed read is returned as an error, so an
// unreachable server is not mistaken for an absent cluster.
Result<bool> Client::IsClusterExist(std::string_view name, std::string_view ns) {
  auto r = getCluster(name, ns);
  if (r) return true;
  if (kube::isNotFound(r.error())) return false;
  return fail(std::move(r).error());
}

// A missing cluster is an error here, not false; false means the object was read but has no
// topology or an empty class name.
Result<bool> Client::IsClusterClassBased(std::string_view name, std::string_view ns) {
  kube::Cluster cluster(BREVIK_TRY(getCluster(name, ns)));
  return cluster.hasTopology() && !cluster.topologyClassName().empty();
}

Result<void> Client::DeleteCluster(std::string_view name, std::string_view ns) {
  // The namespace is resolved once, so the type check and the delete address the same object even
  // when the caller passes an empty one.
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  auto classy = BREVIK_TRY_WRAP(IsClusterClassBased(name, n), "unable to determine cluster type");
  if (!classy) return fail("unsupported cluster type", ErrorKind::Invalid);
  // The delete target is built from name and namespace alone; the object read for the type check
  // is not reused.
  kube::Cluster cluster;
  cluster.setName(name);
  cluster.setNamespace(n);
  return DeleteResource(cluster);
}

Result<Json> Client::GetKCPObjectForCluster(std::string_view name, std::string_view ns) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  auto kcps = BREVIK_TRY(listForCluster(kube::KubeadmControlPlane::kApiVersion,
                                        kube::KubeadmControlPlane::kKind, name, n));
  // Both no match and several are refused: two control planes for c1 in ns end the message with "2
  // c1 ns".
  if (kcps.size() != 1) {
    return fail(fmt::format("zero or multiple KCP objects found for the given cluster, {} {} {}",
                            kcps.size(), name, n));
  }
  return std::move(kcps.front());
}

Result<std::vector<Json>> Client::GetMDObjectForCluster(std::string_view name,
                                                        std::string_view ns) {
  auto mds = BREVIK_TRY(listForCluster(kube::MachineDeployment::kApiVersion,
                                       kube::MachineDeployment::kKind, name, ns));
  if (mds.empty()) return fail("no MachineDeployment objects found for the given cluster");
  return mds;
}

Result<MachineObjects> Client::GetMachineObjectsForCluster(std::string_view name,
                                                           std::string_view ns) {
  auto machines =
      BREVIK_TRY(listForCluster(kube::Machine::kApiVersion, kube::Machine::kKind, name, ns));
  MachineObjects out;
  for (auto& m : machines) {
    // The key must be built before the machine is moved into the map. It includes the phase, so a
    // machine that changes phase appears under a new key in the next snapshot.
    std::string key = wait::machineKey(m);
    auto& into =
        kube::Object(m).hasLabel(kube::kControlPlaneLabel) ? out.controlPlane : out.workers;
    into.insert_or_assign(std::move(key), std::move(m));
  }
  return out;
}

// A failed read does not stop the later ones: its error is collected and its field keeps the
// default, so callers must check RetrievalError before relying on the snapshot.
ClusterStatusInfo Client::GetClusterStatusInfo(std::string_view name, std::string_view ns,
                                               Client* workload) {
  ClusterStatusInfo info;
  std::vector<Error> errors;
  std::string n(ns);
  if (auto r = SetNamespace(n); !r) errors.push_back(r.error());
  if (workload != nullptr) {
    if (auto v = workload->GetKubernetesVersion()) {
      info.KubernetesVersion = std::move(*v);
    } else {
      errors.push_back(v.error());
    }
  }
  // A single get: the wait around the snapshot does the retrying.
  if (auto c = get(kube::Cluster::kApiVersion, kube::Cluster::kKind, n, name)) {
    info.ClusterObject = std::move(*c);
  } else {
    errors.push_back(c.error());
  }
  if (auto kcp = GetKCPObjectForCluster(name, n)) {
    info.KCPObject = std::move(*kcp);
  } else {
    errors.push_back(kcp.error());
  }
  if (auto machines = GetMachineObjectsForCluster(name, n)) {
    info.CPMachineObjects = std::move(machines->controlPlane);
    info.WorkerMachineObjects = std::move(machines->workers);
  } else {
    errors.push_back(machines.error());
  }
  // A single-node cluster has no machine deployments, and that is not an error.
  const bool singleNode = info.CPMachineObjects.size() == 1 && info.WorkerMachineObjects.empty();
  if (!singleNode) {
    if (auto mds = GetMDObjectForCluster(name, n)) {
      info.MDObjects = std::move(*mds);
    } else {
      errors.push_back(mds.error());
    }
  }
  if (!errors.empty()) info.RetrievalError = Error::join(std::move(errors));
  return info;
}

Result<void> Client::IsRegionalCluster() {
  kube::List<kube::Provider> providers;
  BREVIK_CHECK(ListResources(providers, kube::ListOptions{}));
  // Types are checked in this order and the first gap is reported: with only core and bootstrap
  // present, the error names InfrastructureProvider. Several providers of one type are accepted.
  for (const char* type :
       {"CoreProvider", "BootstrapProvider", "InfrastructureProvider", "ControlPlaneProvider"}) {
    bool found = false;
    for (const auto& p : providers.items) found = found || p.type() == type;
    if (!found) {
      return fail(fmt::format("not a valid management cluster, missing provider: {}", type),
                  ErrorKind::NotFound);
    }
  }
  return {};
}

Result<std::vector<Json>> Client::GetVirtualMachineClasses(std::string_view ns) {
  kube::ListOptions o;
  o.namespaceName = std::string(ns);
  return list(kube::VirtualMachineClass::kApiVersion, kube::VirtualMachineClass::kKind, o);
}

}  // namespace brevik::access
