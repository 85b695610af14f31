// Questions about clusters: existence, type, control plane, machine deployments, machines,
// snapshots, management-cluster check, VM classes.
#include <fmt/format.h>

#include "clusterclient/clusterclient.hpp"
#include "kube/errors.hpp"
#include "util/text.hpp"

namespace brevik::clusterclient {
namespace {

kube::ListOptions byCluster(const std::string& name, const std::string& namespaceName) {
  kube::ListOptions o;
  o.namespaceName = namespaceName;
  o.labelSelector = fmt::format("{}={}", kube::kClusterNameLabel, name);
  return o;
}

}  // namespace

Result<std::vector<kube::Cluster>> ClusterClient::ListClusters(const std::string& namespaceName) {
  kube::List<kube::Cluster> list;
  kube::ListOptions o;
  o.namespaceName = namespaceName;
  BREVIK_CHECK(clientSet_->list(list, o));
  return std::move(list.items);
}

Result<bool> ClusterClient::IsClusterExist(const std::string& name,
                                           const std::string& namespaceName) {
  kube::Cluster cluster;
  auto r = clientSet_->get(cluster, namespaceName, name);
  if (r) return true;
  if (kube::isNotFound(r.error())) return false;
  return fail(r.error());
}

Result<bool> ClusterClient::IsClusterClassBased(const std::string& name,
                                                const std::string& namespaceName) {
  kube::Cluster cluster;
  BREVIK_CHECK(clientSet_->get(cluster, namespaceName, name));
  return cluster.hasTopology() && !cluster.topologyClassName().empty();
}

Result<void> ClusterClient::DeleteCluster(const std::string& name,
                                          const std::string& namespaceName) {
  auto classBased = IsClusterClassBased(name, namespaceName);
  if (!classBased) return fail(classBased.error().wrap("unable to determine cluster type"));
  if (!*classBased) return fail("unsupported cluster type", ErrorKind::Invalid);
  kube::Cluster cluster;
  cluster.setName(name);
  cluster.setNamespace(namespaceName);
  return clientSet_->remove(cluster);
}

Result<kube::KubeadmControlPlane> ClusterClient::GetKCPObjectForCluster(
    const std::string& name, const std::string& namespaceName) {
  kube::List<kube::KubeadmControlPlane> list;
  BREVIK_CHECK(clientSet_->list(list, byCluster(name, namespaceName)));
  if (list.items.size() != 1) {
    return fail(fmt::format("zero or multiple KCP objects found for the given cluster, {} {} {}",
                            list.items.size(), name, namespaceName),
                ErrorKind::NotFound);
  }
  return std::move(list.items.front());
}

Result<std::vector<kube::MachineDeployment>> ClusterClient::GetMDObjectForCluster(
    const std::string& name, const std::string& namespaceName) {
  kube::List<kube::MachineDeployment> list;
  BREVIK_CHECK(clientSet_->list(list, byCluster(name, namespaceName)));
  if (list.items.empty()) {
    return fail("no MachineDeployment objects found for the given cluster", ErrorKind::NotFound);
  }
  return std::move(list.items);
}

Result<MachineObjects> ClusterClient::GetMachineObjectsForCluster(
    const std::string& name, const std::string& namespaceName) {
  kube::List<kube::Machine> list;
  BREVIK_CHECK(clientSet_->list(list, byCluster(name, namespaceName)));
  MachineObjects out;
  for (auto& m : list.items) {
    std::string key = m.name() + "-" + m.phase();
    if (m.isControlPlane()) {
      out.controlPlane.insert_or_assign(std::move(key), std::move(m));
    } else {
      out.workers.insert_or_assign(std::move(key), std::move(m));
    }
  }
  return out;
}

ClusterStatusInfo ClusterClient::GetClusterStatusInfo(const std::string& name,
                                                      const std::string& namespaceName,
                                                      Client* workloadClient) {
  ClusterStatusInfo info;
  std::vector<Error> errors;
  if (workloadClient != nullptr) {
    auto v = workloadClient->GetKubernetesVersion();
    if (v) {
      info.KubernetesVersion = std::move(*v);
    } else {
      errors.push_back(v.error());
    }
  }
  kube::Cluster cluster;
  if (auto r = clientSet_->get(cluster, namespaceName, name); r) {
    info.ClusterObject = std::move(cluster);
  } else {
    errors.push_back(r.error());
  }
  if (auto kcp = GetKCPObjectForCluster(name, namespaceName); kcp) {
    info.KCPObject = std::move(*kcp);
  } else {
    errors.push_back(kcp.error());
  }
  if (auto machines = GetMachineObjectsForCluster(name, namespaceName); machines) {
    info.CPMachineObjects = std::move(machines->controlPlane);
    info.WorkerMachineObjects = std::move(machines->workers);
  } else {
    errors.push_back(machines.error());
  }
  // A single-node cluster has no machine deployments, and that is not an error.
  bool singleNode = info.CPMachineObjects.size() == 1 && info.WorkerMachineObjects.empty();
  if (!singleNode) {
    if (auto mds = GetMDObjectForCluster(name, namespaceName); mds) {
      info.MDObjects = std::move(*mds);
    } else {
      errors.push_back(mds.error());
    }
  }
  if (errors.size() == 1) {
    info.RetrievalError = std::move(errors.front());
  } else if (!errors.empty()) {
    // An aggregate prints as "[first, second]".
    std::vector<std::string> texts;
    for (const auto& e : errors) texts.push_back(e.message());
    info.RetrievalError =
        Error::withCause("[" + text::join(texts, ", ") + "]", Error::join(std::move(errors), ", "));
  }
  return info;
}

Result<void> ClusterClient::IsRegionalCluster() {
  kube::List<kube::Provider> providers;
  BREVIK_CHECK(ListResources(providers, kube::ListOptions{}));
  for (const char* type :
       {"CoreProvider", "BootstrapProvider", "InfrastructureProvider", "ControlPlaneProvider"}) {
    bool found = false;
    for (const auto& p : providers.items) {
      if (p.type() == type) {
        found = true;
        break;
      }
    }
    if (!found) {
      return fail(fmt::format("not a valid management cluster, missing provider: {}", type),
                  ErrorKind::NotFound);
    }
  }
  return {};
}

Result<std::vector<kube::VirtualMachineClass>> ClusterClient::GetVirtualMachineClasses(
    const std::string& namespaceName) {
  kube::List<kube::VirtualMachineClass> list;
  kube::ListOptions o;
  o.namespaceName = namespaceName;
  BREVIK_CHECK(clientSet_->list(list, o));
  return std::move(list.items);
}

}  // namespace brevik::clusterclient
