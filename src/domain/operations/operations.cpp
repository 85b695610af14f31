// Lifecycle operations that change an existing cluster: capacity checks, scaling and upgrade.
#include <fmt/format.h>

#include "capacity/vmclass.hpp"
#include "kube/objects.hpp"
#include "log/log.hpp"
#include "operations/brevikclient.hpp"
#include "operations/topology.hpp"
#include "util/text.hpp"

namespace brevik::operations {

// Points the client at the namespace before reading, so a failure there ends the call without a
// request for the Cluster. A null client is an error, not a crash. A failed read names the cluster
// and namespace and keeps the server's error as the cause.
Result<Json> GetClusterByNameWithClient(access::Client* access, const std::string& name,
                                        std::string ns) {
  if (!access) return fail("cluster client is nil");
  BREVIK_CHECK(access->SetNamespace(ns));
  auto cluster = access->get("cluster.x-k8s.io/v1beta2", "Cluster", ns, name);
  if (!cluster) {
    return fail(
        Error::withCause(fmt::format("failed to get cluster {} in namespace {}: {}",
                                     text::quote(name), text::quote(ns), cluster.error().message()),
                         cluster.error()));
  }
  return cluster;
}

// Reads the Cluster, applies the edit to that copy and writes the whole object back, starting
// again from a fresh read when another writer got in between. The edit may therefore run up to
// five times, each time on a newly read object, so it must depend only on the Cluster it is given
// and leave no effects outside it.
Result<void> editCluster(access::Client& access, const std::string& name, const std::string& ns,
                         std::string_view readContext,
                         const std::function<Result<void>(Json&)>& edit,
                         const std::string& writeContext) {
  // Attempts count from 1: a conflict on attempts 1 to 4 leads to another round, and a conflict on
  // the fifth is returned like any other write error.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto cluster =
        BREVIK_TRY_WRAP(access.get("cluster.x-k8s.io/v1beta2", "Cluster", ns, name), readContext);
    // A failed edit returns here, before the write, so a half-edited Cluster is dropped along with
    // the local copy.
    BREVIK_CHECK(edit(cluster));
    kube::Cluster updated(std::move(cluster));
    auto written = access.UpdateResource(updated, name, ns);
    if (written) return {};
    // Only a conflict is worth repeating, because a new read picks up the other writer's change;
    // other write errors end the loop at once. There is no pause between attempts.
    if (attempt < kAttempts && written.error().is(ErrorKind::Conflict)) {
      log::V(4).Infof("cluster {} changed while it was edited, retrying the update", name);
      continue;
    }
    // With no context text the write error goes back unchanged; otherwise the text becomes the
    // message and the error its cause.
    if (writeContext.empty()) return written;
    return fail(Error::withCause(writeContext, std::move(written).error()));
  }
}

namespace {

void logSkippingCapacity() {
  log::V(3).Infof("Skipping cluster resource validation for KOVO clusters.");
}

}  // namespace

// ---- capacity ----

Result<CapacityWarning> BrevikClient::ValidateClusterResourcesWithClient(
    access::Client& access, const Json& cluster, const capacity::DeltaMap* delta) {
  // The VM classes are read from the namespace in the cluster's own metadata, not from a separate
  // argument. A null delta is passed on when no change is planned.
  auto vmClasses =
      BREVIK_TRY(access.GetVirtualMachineClasses(kube::Object(cluster).namespaceName()));
  return capacity::ValidateClusterResources(cluster, vmClasses, delta);
}

// Works on a Cluster the caller already holds, so nothing is read by name, and the class-based
// test of validateClusterChange is not made here.
Result<CapacityWarning> BrevikClient::ValidateClusterVmClassResources(const Json& cluster) const {
  auto access =
      BREVIK_TRY_WRAP(getClusterClient(), "unable to get cluster client for VMClass validation");
  return ValidateClusterResourcesWithClient(*access, cluster, nullptr);
}

// The shared path of the capacity checks: get a client, read the cluster, let the callback work
// out the planned change, then validate. The callback sees the cluster as it is on the server and
// runs only for class-based clusters; its error ends the check.
Result<CapacityWarning> BrevikClient::validateClusterChange(const std::string& clientContext,
                                                            const std::string& name,
                                                            const std::string& ns,
                                                            const ChangeFn& change) const {
  auto access = BREVIK_TRY_WRAP(getClusterClient(), clientContext);
  auto cluster = BREVIK_TRY(GetClusterByNameWithClient(access.get(), name, ns));
  // A cluster that is not class-based gives a default warning as a success, so callers do not see
  // the skip as a failure.
  if (!capacity::isClusterClassBased(cluster)) {
    logSkippingCapacity();
    return CapacityWarning{};
  }
  auto delta = BREVIK_TRY(change(cluster));
  // The pointer refers to the local optional, so it is valid only during this call.
  return ValidateClusterResourcesWithClient(*access, cluster, delta ? &*delta : nullptr);
}

Result<CapacityWarning> BrevikClient::ValidateExistedClusterResources(const std::string& name,
                                                                      const std::string& ns) const {
  // No delta means the cluster is checked with the sizes it already has.
  return validateClusterChange(
      fmt::format("unable to get cluster client while getting cluster {} under namespace {}", name,
                  ns),
      name, ns,
      [](const Json&) -> Result<std::optional<capacity::DeltaMap>> { return std::nullopt; });
}

// ---- scaling ----

Result<std::vector<int32_t>> BrevikClient::DistributeWorkerReplicas(int32_t total, int32_t pools) {
  return capacity::DistributeWorkerReplicas(total, pools);
}

Result<CapacityWarning> BrevikClient::ValidateClusterResourcesForScale(
    const std::string& name, const std::string& ns, const std::string& nodePool,
    int32_t workerCount, int32_t /*controlPlaneCount*/) const {
  // The lambda holds references to the arguments, which works because validateClusterChange calls
  // it before returning.
  return validateClusterChange(
      fmt::format("unable to get cluster client while scaling cluster {}", name), name, ns,
      [&](const Json& cluster) { return capacity::scaleDelta(cluster, nodePool, workerCount); });
}

namespace {

// Sets the requested replica counts in the topology of `cluster`.
Result<void> scaleTopology(Json& cluster, const std::string& nodePool, int32_t workerCount,
                           int32_t controlPlaneCount) {
  // Refused before anything is edited. One control-plane replica alone is not enough to be
  // refused: with at least one worker deployment the cluster can be scaled.
  if (topology::isSingleNode(cluster)) {
    return fail("Operation not supported for single node clusters");
  }
  Json* mds = topology::machineDeployments(cluster);

  // A count of zero or less leaves its part alone: workers 3 and control plane 0 changes only the
  // workers. The missing objects on the path are created on the way.
  if (controlPlaneCount > 0) {
    Json& spec = topology::objectAt(cluster, "spec");
    topology::objectAt(topology::objectAt(spec, "topology"), "controlPlane")["replicas"] =
        controlPlaneCount;
  }
  if (workerCount > 0) {
    if (!nodePool.empty()) {
      // The control-plane count may already be set when the pool turns out to be missing; the
      // error keeps editCluster from writing either change.
      Json* md = topology::named(mds, nodePool);
      if (!md) return fail(fmt::format("Could not find node pool with name {}", nodePool));
      (*md)["replicas"] = workerCount;
    } else {
      // Without a pool name the total is shared out over the pools, and counts[i] belongs to the
      // pool at position i. A missing list counts as zero pools, and an error from the
      // distribution ends the edit.
      const int32_t pools = mds ? static_cast<int32_t>(mds->size()) : 0;
      auto counts = BREVIK_TRY(capacity::DistributeWorkerReplicas(workerCount, pools));
      for (size_t i = 0; i < static_cast<size_t>(pools); ++i) {
        // Indexing a text or number entry by a key would throw, so anything but an object is
        // passed over.
        if ((*mds)[i].is_object()) (*mds)[i]["replicas"] = counts[i];
      }
    }
  }
  return {};
}

}  // namespace

Result<void> BrevikClient::ScaleCluster(const std::string& name, const std::string& nsIn,
                                        const std::string& nodePool, int32_t workerCount,
                                        int32_t controlPlaneCount) const {
  auto rc = BREVIK_TRY_WRAP(GetCurrentRegionContext(), "not a valid management cluster");
  access::Options o;
  o.GetClientInterval = 1s;
  o.GetClientTimeout = 3s;
  auto access = BREVIK_TRY_WRAP(newSupervisorClient(rc, o),
                                "unable to get cluster client while scaling cluster");
  std::string ns = nsIn;
  // The region context's own cluster is always looked up in brevik-system, whatever namespace the
  // caller gave; both the class check and the edit below use the result.
  if (name == rc.ClusterName) ns = "brevik-system";

  auto classy = BREVIK_TRY_WRAP(access->IsClusterClassBased(name, ns),
                                "unable to determine if cluster is clusterclass based");
  if (!classy) return fail("cluster is not clusterclass based environment, skipping");

  // Safe to repeat after a conflict because the edit sets absolute counts: asking for 5 replicas
  // writes 5 again and does not add to what is there.
  return editCluster(*access, name, ns, "Unable to retrieve cluster resource", [&](Json& cluster) {
    return scaleTopology(cluster, nodePool, workerCount, controlPlaneCount);
  });
}

// ---- upgrade ----

Result<void> BrevikClient::UpgradeCluster(const UpgradeClusterOptions* optionsIn) const {
  if (!optionsIn) return fail("invalid upgrade cluster options nil");
  // Copied so that the kubeconfig path can be filled in from the current context without changing
  // the caller's options.
  UpgradeClusterOptions options = *optionsIn;
  auto rc =
      BREVIK_TRY_WRAP(GetCurrentRegionContext(), "cannot get current supervisor cluster context");
  options.Kubeconfig = rc.SourceFilePath;
  log::V(4).Infof("Creating supervisor cluster client...");
  access::Options o;
  o.OperationTimeout = timeout();
  auto access = BREVIK_TRY_WRAP(newSupervisorClient(rc, o),
                                "unable to get cluster client while upgrading cluster");
  auto classy = BREVIK_TRY_WRAP(access->IsClusterClassBased(options.ClusterName, options.Namespace),
                                "unable to determine cluster type");
  if (!classy) return fail("unsupported cluster type");
  // No workload client exists at this point, so null is handed through to both version waits.
  return DoClassyClusterUpgrade(*access, nullptr, options);
}

// Patches the topology version, then waits for the control plane and after it for the workers. The
// first failing step ends the call, and nothing here takes the patch back, so the cluster can go
// on upgrading after an error is returned.
Result<void> BrevikClient::DoClassyClusterUpgrade(access::Client& access, access::Client* workload,
                                                  const UpgradeClusterOptions& options) const {
  if (options.KubernetesVersion.empty()) {
    return fail("Kubernetes Version cannot be empty for upgrade");
  }
  log::Infof("Upgrading kubernetes cluster to `{}` version, varo version: `{}`",
             options.KubernetesVersion, options.KubernetesVersion);
  // Each doubled brace makes an object of one pair, giving {"spec":{"topology":{"version":...}}}.
  // Sending only this field keeps the rest of the Cluster out of the request, unlike editCluster.
  Json patch = {{"spec", {{"topology", {{"version", options.KubernetesVersion}}}}}};
  BREVIK_CHECK_WRAP(
      access.PatchClusterObjectWithPollOptions(options.ClusterName, options.Namespace, patch.dump(),
                                               access::PollOptions{30s, 30min}),
      "unable to patch kubernetes version to cluster");
  log::Infof("Waiting for kubernetes version to be updated for control plane nodes...");
  BREVIK_CHECK_WRAP(access.WaitK8sVersionUpdateForCPNodes(options.ClusterName, options.Namespace,
                                                          options.KubernetesVersion, workload),
                    "error waiting for kubernetes version update for kubeadm control plane");
  log::Infof("Waiting for kubernetes version to be updated for worker nodes...");
  // Workers come second because Cluster API moves the control plane to a new version before the
  // machine deployments.
  BREVIK_CHECK_WRAP(
      access.WaitK8sVersionUpdateForWorkerNodes(options.ClusterName, options.Namespace,
                                                options.KubernetesVersion, workload),
      "error waiting for kubernetes version update for worker nodes");
  return {};
}

}  // namespace brevik::operations
