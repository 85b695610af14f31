// What an operator sees of a running wait: the facts the polled objects give (replica counts,
// add-on packages, the newest False condition, conditions that report a failure) and their
// rendering as one status line. Pure functions; the display that draws them is
// wait/progress_display.hpp.
//
//   wait::ProgressFacts facts;
//   wait::readCluster(facts, cluster);
//   std::string line = wait::statusLine({.elapsed = 83s, .phase = "cluster initialisation"},
//                                       facts, 80);
//   // "[1m23s] cluster initialisation | control plane 0/1 | workers 0/2 (0 updated) | ..."
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.hpp"
#include "util/yamljson.hpp"
#include "wait/status_info.hpp"

namespace brevik::wait {

// Ready, desired and up-to-date (updated) counts of a group of machines, or of packages (ready:
// reconciled, desired: followed).
struct Counts {
  int64_t ready = 0;
  int64_t desired = 0;
  int64_t updated = 0;
  bool operator==(const Counts&) const = default;
};

// A condition of an object as the display reports it.
struct ConditionNote {
  std::string kind, ns, name;  // the object
  std::string type, status, reason, message, lastTransitionTime;
  // The condition reports a failure rather than work still going on.
  bool failure = false;
  bool operator==(const ConditionNote&) const = default;
};

// What the waits have seen so far; each part is absent until an object gave it.
struct ProgressFacts {
  std::optional<Counts> controlPlane;
  std::optional<Counts> workers;
  std::optional<Counts> packages;
  // The newest False condition of the Cluster (by last transition time; the first on ties).
  std::optional<ConditionNote> newestFalse;
  bool operator==(const ProgressFacts&) const = default;
};

// Whether a condition's reason names a failure ("VirtualMachineProvisionFailed",
// "ReconcileFailed", "BootstrapError"); reasons of work in progress ("NotReady",
// "WaitingForControlPlane") do not.
bool reasonNamesFailure(std::string_view reason);

// The conditions of an object that are False or report a failure, in list order: those of
// status.conditions, then those of the deprecated block (status.deprecated.v1beta1.conditions).
// A failure is a False condition whose reason names a failure, a deprecated condition of severity
// "Error", or a True condition whose type names a failure (a PackageInstall's
// "ReconcileFailed", whose message is the install's status.usefulErrorMessage when it has none).
std::vector<ConditionNote> conditionNotes(const Json& object);

// The facts of one object or list, merged into `facts`. The Cluster gives the counts of its
// status.controlPlane and status.workers and the newest False condition; control planes and
// machine deployments give counts summed over the list (desired: spec.replicas, else
// status.replicas).
void readCluster(ProgressFacts& facts, const Json& cluster);
void readControlPlanes(ProgressFacts& facts, const std::vector<Json>& controlPlanes);
void readMachineDeployments(ProgressFacts& facts, const std::vector<Json>& deployments);
// A snapshot: its Cluster, its control plane and its machine deployments.
void readSnapshot(ProgressFacts& facts, const ClusterStatusInfo& snapshot);

// What the status line says about the wait itself.
struct LineHeader {
  Duration elapsed{};            // since the operation began
  std::string phase;             // what is waited for
  std::optional<Duration> left;  // until the phase's limit, when it has one
};

// The facts as text: "control plane 1/3 | workers 2/4 (1 updated) | add-ons 3/5 |
// InfrastructureReady False NotReady: message" (parts that are unknown are left out).
std::string factsText(const ProgressFacts& facts);

// "[1m23s] <phase> | <facts> | 28m37s left", cut to `width` display columns (one less, so the
// terminal never wraps); with a width of 0 the line is not cut.
std::string statusLine(const LineHeader& header, const ProgressFacts& facts, size_t width);

// The text cut to at most `width` display columns, whole characters only.
std::string cutToWidth(std::string_view text, size_t width);

// The warning for a condition that reports a failure:
// "Warning: Cluster demo/wc-1: InfrastructureReady False, reason VirtualMachineProvisionFailed:
// no host has enough capacity".
std::string failureWarning(const ConditionNote& note);

}  // namespace brevik::wait
