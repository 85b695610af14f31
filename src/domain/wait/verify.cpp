/*
 * Judges Kubernetes cluster objects held as JSON, so that a caller can tell "done" from "not yet"
 * and see whether anything moved. The checks on clusters, machines and replicas test the kind
 * first, then gather an error for each shortfall and pass the collection to a common joiner, where
 * an empty one means success. The snapshot functions read ClusterStatusInfo instead: change
 * detection compares two of them, while the version checks take one and hand on its retrieval
 * error before looking further. No state is kept between calls, so the caller supplies the
 * previous snapshot.
 */
#include "wait/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "lifecycle/objects.hpp"
#include "util/text.hpp"

namespace brevik::wait {

// The phase is part of the key: machine "m1" in phase "Running" gives "m1-Running". In a map keyed
// this way a machine that moves to another phase shows up as a new key.
std::string machineKey(const Json& machine) {
  return obj::name(machine) + "-" + obj::string(machine, {"status", "phase"});
}

namespace {

Result<void> joined(std::vector<Error> errors) {
  if (errors.empty()) return {};
  return fail(Error::join(std::move(errors)));
}

// The type a value shows in "invalid type" messages: its kind, else its JSON type.
std::string typeOf(const Json& v) {
  if (auto kind = obj::optString(v, {"kind"})) return *kind;
  return v.type_name();
}

Result<void> expectKind(const Json& v, std::string_view kind, std::string_view check) {
  auto k = obj::optString(v, {"kind"});
  // A missing kind is let through, so the object test is what turns away scalars and arrays, which
  // have no kind to compare.
  if (!v.is_object() || (k && *k != kind)) {
    return fail(fmt::format("invalid type: {} during {}", typeOf(v), check), ErrorKind::Invalid);
  }
  return {};
}

// The items of a list object of the given kind, or of a plain array.
Result<const Json*> expectList(const Json& v, std::string_view listKind, std::string_view check) {
  const Json* items = obj::items(v);
  auto k = obj::optString(v, {"kind"});
  // A plain array has no kind and passes on its items alone. A list object must also match
  // listKind when it names a kind.
  if (items == nullptr || (k && *k != listKind)) {
    return fail(fmt::format("invalid type: {} during {}", typeOf(v), check), ErrorKind::Invalid);
  }
  // This is a raw pointer without ownership; callers use it only while the list they passed in is
  // alive.
  return items;
}

struct Replicas {
  int64_t desired, current, ready, upToDate;
};

// Missing status counts read as 0, so a new object that wants 1 replica shows 0 ready and counts
// as pending. The caller picks the default for a missing spec.replicas.
Replicas replicasOf(const Json& o, int64_t desiredDefault) {
  return Replicas{obj::integer(o, {"spec", "replicas"}).value_or(desiredDefault),
                  obj::integer(o, {"status", "replicas"}).value_or(0),
                  obj::integer(o, {"status", "readyReplicas"}).value_or(0),
                  obj::integer(o, {"status", "upToDateReplicas"}).value_or(0)};
}

}  // namespace

Result<void> VerifyClusterInitialized(const Json& cluster) {
  BREVIK_CHECK(expectKind(cluster, "Cluster", "VerifyClusterInitialized"));
  std::string reason = obj::conditionReason(cluster, "Available");
  std::vector<Error> errors;
  // Both conditions are tested without an early return, so one call can report the control plane
  // and the infrastructure together.
  if (!obj::conditionIsTrue(cluster, "ControlPlaneAvailable")) {
    errors.emplace_back(
        fmt::format("cluster control plane is still being initialized: {}", reason));
  }
  if (!obj::conditionIsTrue(cluster, "InfrastructureReady")) {
    errors.emplace_back(
        fmt::format("cluster infrastructure is still being provisioned: {}", reason));
  }
  return joined(std::move(errors));
}

Result<void> VerifyClusterReady(const Json& cluster) {
  return VerifyClusterInitialized(cluster);
}

Result<void> VerifyMachinesReady(const Json& machineList) {
  const Json* items = BREVIK_TRY(expectList(machineList, "MachineList", "VerifyMachinesReady"));
  std::vector<Error> errors;
  for (const Json& m : *items) {
    // The node reference alone decides; the machine's phase is not consulted. An empty list
    // passes, as no machine is left waiting.
    if (obj::string(m, {"status", "nodeRef", "name"}).empty()) {
      errors.emplace_back(fmt::format("machine {} is still being provisioned", obj::name(m)));
    }
  }
  return joined(std::move(errors));
}

Result<void> VerifyKubeadmControlPlaneReplicas(const Json& kcpList) {
  const Json* items = BREVIK_TRY(
      expectList(kcpList, "KubeadmControlPlaneList", "VerifyKubeadmControlPlaneReplicas"));
  std::vector<Error> errors;
  for (const Json& kcp : *items) {
    Replicas r = replicasOf(kcp, 1);
    // Only desired against ready decides; the other counts just inform the reader. Desired 3 with
    // ready 2 fails, while desired 3, ready 3 and up-to-date 1 passes.
    if (r.desired != r.ready) {
      errors.emplace_back(
          fmt::format("control-plane is still creating replicas, DesiredReplicas={} Replicas={} "
                      "ReadyReplicas={} UpToDateReplicas={}",
                      r.desired, r.current, r.ready, r.upToDate));
    }
  }
  return joined(std::move(errors));
}

Result<void> VerifyMachineDeploymentsReplicas(const Json& mdList) {
  const Json* items =
      BREVIK_TRY(expectList(mdList, "MachineDeploymentList", "VerifyMachineDeploymentsReplicas"));
  std::vector<Error> errors;
  for (const Json& md : *items) {
    Replicas r = replicasOf(md, 1);
    if (r.desired != r.ready) {
      errors.emplace_back(fmt::format(
          "worker nodes are still being created for MachineDeployment '{}', DesiredReplicas={} "
          "Replicas={} ReadyReplicas={} UpToDateReplicas={}",
          obj::name(md), r.desired, r.current, r.ready, r.upToDate));
    }
  }
  return joined(std::move(errors));
}

Result<void> VerifyPackageInstallReconciledSuccessfully(const Json& pkgi) {
  BREVIK_CHECK(expectKind(pkgi, "PackageInstall", "VerifyPackageInstallReconcilledSuccessfully"));
  // The first condition of either type below settles the result and other types are passed over.
  // With neither present, or no conditions array, the package counts as still waiting.
  if (const Json* conds = obj::at(pkgi, {"status", "conditions"}); conds && conds->is_array()) {
    for (const Json& c : *conds) {
      std::string type = obj::string(c, {"type"});
      if (type == "ReconcileFailed") {
        return fail(fmt::format("package reconciliation failed. package: {}, reason: {}",
                                obj::name(pkgi),
                                obj::string(pkgi, {"status", "usefulErrorMessage"})));
      }
      if (type == "ReconcileSucceeded") return {};
    }
  }
  return fail(fmt::format("waiting for '{}' Package to be installed", obj::name(pkgi)));
}

// ---- change detection ----

namespace {

bool comparable(const ClusterStatusInfo& prev, const ClusterStatusInfo& cur) {
  return !cur.RetrievalError && prev.ClusterObject.has_value();
}

// An absent Cluster yields an empty time, so a Cluster that was there with a time and is now gone
// compares as changed.
std::string transitionTime(const std::optional<Json>& cluster, std::string_view type) {
  return cluster ? obj::conditionTransitionTime(*cluster, type) : std::string();
}

}  // namespace

bool clusterChanged(const ClusterStatusInfo& prev, const ClusterStatusInfo& cur) {
  return comparable(prev, cur) && transitionTime(prev.ClusterObject, "Available") !=
                                      transitionTime(cur.ClusterObject, "Available");
}

bool controlPlaneChanged(const ClusterStatusInfo& prev, const ClusterStatusInfo& cur) {
  return comparable(prev, cur) && transitionTime(prev.ClusterObject, "ControlPlaneAvailable") !=
                                      transitionTime(cur.ClusterObject, "ControlPlaneAvailable");
}

bool workersChanged(const ClusterStatusInfo& prev, const ClusterStatusInfo& cur) {
  if (!comparable(prev, cur)) return false;
  // An empty side means there is nothing to compare, so the first appearance of workers is not
  // reported as a change.
  if (prev.MDObjects.empty() || cur.MDObjects.empty() || prev.WorkerMachineObjects.empty() ||
      cur.WorkerMachineObjects.empty()) {
    return false;
  }
  for (const Json& now : cur.MDObjects) {
    auto before = std::find_if(prev.MDObjects.begin(), prev.MDObjects.end(),
                               [&](const Json& p) { return obj::name(p) == obj::name(now); });
    // A deployment found only in the current snapshot is skipped; its machines can still show up
    // in the key comparison below.
    if (before == prev.MDObjects.end()) continue;
    Replicas a = replicasOf(*before, 0), b = replicasOf(now, 0);
    if (a.current != b.current || a.ready != b.ready || a.upToDate != b.upToDate) return true;
  }
  // With equal sizes, finding each current key in the previous map proves both key sets equal, so
  // removed keys need no search. Going from {a, b} to {a, c} is caught by c.
  if (prev.WorkerMachineObjects.size() != cur.WorkerMachineObjects.size()) return true;
  for (const auto& [key, machine] : cur.WorkerMachineObjects) {
    if (!prev.WorkerMachineObjects.contains(key)) return true;
  }
  return false;
}

// ---- version checks ----

Result<void> checkControlPlaneVersion(const ClusterStatusInfo& s, std::string_view version) {
  if (s.RetrievalError) return fail(*s.RetrievalError);
  const Json cluster = s.ClusterObject.value_or(Json());
  if (obj::conditionIsTrue(cluster, "ControlPlaneAvailable")) {
    // The versions are compared only when both are known; an unknown running version does not hold
    // the check back.
    if (!version.empty() && !s.KubernetesVersion.empty() && s.KubernetesVersion != version) {
      return fail(fmt::format(
          "waiting for kubernetes version update, current kubernetes version {} but expecting {}",
          s.KubernetesVersion, version));
    }
    return {};
  }
  return fail(fmt::format("control-plane is still being updated, reason:'{}', message:'{}' ",
                          obj::conditionReason(cluster, "ControlPlaneAvailable"),
                          obj::conditionMessage(cluster, "ControlPlaneAvailable")));
}

Result<void> checkWorkersVersion(const ClusterStatusInfo& s, std::string_view version) {
  if (s.RetrievalError) return fail(*s.RetrievalError);
  // Without worker machines there is nothing to update, so the deployments are not examined.
  if (s.WorkerMachineObjects.empty()) return {};
  std::vector<Error> errors;
  int64_t previousDesired = 1;
  for (const Json& md : s.MDObjects) {
    // A deployment without spec.replicas takes the desired count of the one before it, or 1 if it
    // comes first.
    Replicas r = replicasOf(md, previousDesired);
    previousDesired = r.desired;
    // Stricter than VerifyMachineDeploymentsReplicas: during a rolling update with desired 3,
    // ready 3 and current 4, the surplus machine keeps the check failing.
    if (r.desired != r.ready || r.desired != r.upToDate || r.desired != r.current) {
      errors.emplace_back(fmt::format(
          "worker nodes are still being updated for MachineDeployment '{}', DesiredReplicas={} "
          "Replicas={} ReadyReplicas={} UpToDateReplicas={}",
          obj::name(md), r.desired, r.current, r.ready, r.upToDate));
    }
  }
  // Replica shortfalls are reported first; machine versions are compared only once the counts have
  // settled.
  if (!errors.empty()) return fail(Error::join(std::move(errors)));
  if (version.empty()) return {};
  std::vector<std::string> behind;
  for (const auto& [key, machine] : s.WorkerMachineObjects) {
    // The expected version may be longer than the machine's: "v1.28.4+build" accepts a machine at
    // "v1.28.4", but not one at "v1.28.3".
    if (!version.starts_with(obj::string(machine, {"spec", "version"}))) {
      behind.push_back(obj::name(machine));
    }
  }
  if (behind.empty()) return {};
  // Sorting by name keeps the message the same for the same set of machines, whatever their keys.
  std::sort(behind.begin(), behind.end());
  return fail(fmt::format("worker machines {} are still not upgraded", text::listv(behind)));
}

}  // namespace brevik::wait
