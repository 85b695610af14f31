// Progress-aware waits: follow a cluster through creation or an upgrade by taking a snapshot
// every 15 seconds (the first at once), deciding from it whether the goal is reached, and giving
// up only when nothing changed for `operationTimeout`, when the wait has run for three times
// `operationTimeout`, or when the control plane reported "ControlPlaneInitialized" false more than
// 20 times. Every observed change renews the allowance and stamps the Cluster.
//
//   wait::ProgressWaitOptions opts{.operationTimeout = 30min, .clock = &clock, .log = log};
//   auto r = wait::WaitForClusterInitialized([&] { return client.snapshot(name, ns); },
//                                            [&] { return client.stamp(name, ns); }, opts);
//
// The engine sleeps only through the clock and calls the getter exactly once per pass.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/duration.hpp"
#include "util/error.hpp"
#include "wait/clock.hpp"
#include "wait/status_info.hpp"

namespace brevik::wait {

using namespace std::chrono_literals;

// Receives diagnostics: the verbosity (0 = normal level) and the message.
using LogFn = std::function<void(int verbosity, const std::string& message)>;
// Takes one snapshot of the cluster.
using SnapshotGetter = std::function<ClusterStatusInfo()>;
// Stamps the Cluster with the time of an observed change. A failure is logged at verbosity 6
// ("unable to patch cluster object with operation status, <error>") and otherwise ignored.
using StampAction = std::function<Result<void>()>;

inline constexpr Duration kPassInterval = 15s;
inline constexpr Duration kUpdateStartPause = 60s;
inline constexpr int kMaxFailureReports = 20;

struct ProgressWaitOptions {
  // Unchanged limit; three times this is the total limit.
  Duration operationTimeout = 30min;
  // The clock to read and sleep through; the real clock when null.
  Clock* clock = nullptr;
  LogFn log;
};

// Waits until the cluster is initialised: "ControlPlaneInitialized" is not false and
// VerifyClusterInitialized passes. Change detection: the whole cluster or the workers.
[[nodiscard]] Result<void> WaitForClusterInitialized(const SnapshotGetter& getter,
                                                     const StampAction& stamp,
                                                     const ProgressWaitOptions& options);

// Waits, after a 60-second pause, until the control plane is available and (with a version and
// a workload server version in the snapshot) runs that version.
[[nodiscard]] Result<void> WaitK8sVersionUpdateForCPNodes(const SnapshotGetter& getter,
                                                          const StampAction& stamp,
                                                          std::string_view version,
                                                          const ProgressWaitOptions& options);

// Waits, after a 60-second pause, until every machine deployment has all its replicas and every
// worker machine runs the version.
[[nodiscard]] Result<void> WaitK8sVersionUpdateForWorkerNodes(const SnapshotGetter& getter,
                                                              const StampAction& stamp,
                                                              std::string_view version,
                                                              const ProgressWaitOptions& options);

}  // namespace brevik::wait
