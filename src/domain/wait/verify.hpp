// Checks of cluster objects against a goal, and change detection between snapshots. Each check
// returns success when the goal is reached and otherwise an error saying what is still missing;
// independent shortfalls are joined, one per line.
//
//   if (auto r = wait::VerifyMachinesReady(machineList); !r) log(r.error().message());
#pragma once

#include <string_view>

#include "util/error.hpp"
#include "util/yamljson.hpp"
#include "wait/status_info.hpp"

namespace brevik::wait {

// Object checks. An object of another kind (by its "kind" field; a missing kind is accepted) or
// a value that is not an object fails with "invalid type: <kind> during <check name>". The list
// checks take a list object with "items" or a plain array of items.
[[nodiscard]] Result<void> VerifyClusterInitialized(const Json& cluster);
[[nodiscard]] Result<void> VerifyClusterReady(const Json& cluster);
[[nodiscard]] Result<void> VerifyMachinesReady(const Json& machineList);
[[nodiscard]] Result<void> VerifyKubeadmControlPlaneReplicas(const Json& kcpList);
[[nodiscard]] Result<void> VerifyMachineDeploymentsReplicas(const Json& mdList);
[[nodiscard]] Result<void> VerifyPackageInstallReconciledSuccessfully(const Json& packageInstall);

// Change detection between the previous and the current snapshot. A current snapshot with a
// retrieval error, or a previous one without a Cluster, never counts as changed.
// Whole cluster: the "Available" condition's last transition time differs.
bool clusterChanged(const ClusterStatusInfo& prev, const ClusterStatusInfo& cur);
// Control plane: the "ControlPlaneAvailable" condition's last transition time differs.
bool controlPlaneChanged(const ClusterStatusInfo& prev, const ClusterStatusInfo& cur);
// Workers (only when both snapshots have machine deployments and worker machines): a machine
// deployment in both whose replica counts differ, another number of worker machines, or a
// worker-machine key that is new.
bool workersChanged(const ClusterStatusInfo& prev, const ClusterStatusInfo& cur);

// Whether the control plane runs `version` (empty: any version) and is available.
[[nodiscard]] Result<void> checkControlPlaneVersion(const ClusterStatusInfo& snapshot,
                                                    std::string_view version);
// Whether every machine deployment has all its replicas and, with a version, every worker
// machine runs it (a machine version that is a prefix of the expected one counts).
[[nodiscard]] Result<void> checkWorkersVersion(const ClusterStatusInfo& snapshot,
                                               std::string_view version);

}  // namespace brevik::wait
