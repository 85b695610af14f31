// Machine health checks: when Cluster API replaces an unhealthy machine of a cluster's control
// plane or of its node pools.
//
// Two kinds of cluster keep their checks in different places:
//   - a ClusterClass-based cluster holds them in its topology
//   (spec.topology.controlPlane.healthCheck
//     and spec.topology.workers.machineDeployments[i].healthCheck), seeded from the class's
//     defaults; the topology controller turns them into MachineHealthCheck objects;
//   - any other cluster has MachineHealthCheck objects (cluster.x-k8s.io/v1beta2) that the
//     operations create, patch and delete themselves.
//
//   auto cond = BREVIK_TRY(operations::parseUnhealthyCondition("Ready:False:5m"));
//   auto label = operations::ParseMatchLabels({"node-pool:np-1"}, operations::ClassBased::No);
//
// The parsers and record helpers of this header are pure; the operations that read and write the
// Supervisor are members of BrevikClient (operations/brevikclient.hpp).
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

// Selector keys that say what a check watches.
inline constexpr std::string_view kMHCControlPlaneLabel = "cluster.x-k8s.io/control-plane";
inline constexpr std::string_view kMHCDeploymentLabel = "topology.cluster.x-k8s.io/deployment-name";
inline constexpr std::string_view kMHCNodePoolLabel = "node-pool";

// Arguments of SetMachineHealthCheck. Empty texts and lists are "not given".
struct SetMachineHealthCheckOptions {
  std::string ClusterName;
  std::string MachineHealthCheckName;
  std::string MachineDeploymentName;
  std::string Namespace;
  std::vector<std::string> MatchLables;          // "key:value" each
  std::vector<std::string> UnhealthyConditions;  // "Type:Status:Timeout" each
  std::string NodeStartupTimeout;                // a duration ("20m")
  std::string MaxUnhealthy;                      // "3" or "40%"
};

// Arguments of GetMachineHealthChecks.
struct MachineHealthCheckOptions {
  std::string ClusterName;
  std::string MachineHealthCheckName;
  std::string MachineDeploymentName;
  std::string Namespace;
  std::string MatchLabel;  // a selector key the checks must carry; empty: any
};

// Arguments of DeleteMachineHealthCheck.
struct DeleteMachineHealthCheckOptions {
  std::string ClusterName;
  std::string Namespace;
  std::string MachinehealthCheckName;
  std::string MachineDeploymentName;
  bool SkipPrompt = false;
  std::string MatchLabel;  // "cluster.x-k8s.io/control-plane" or "node-pool"
};

// One check as `get` prints it. JSON keys: name, namespace, spec, status.
struct MachineHealthCheck {
  std::string Name;
  std::string Namespace;
  Json Spec = Json::object();
  Json Status = Json::object();
};
void to_json(Json& j, const MachineHealthCheck& mhc);

// A selector label: a key and, when one was given, its value.
struct MatchLabel {
  std::string Key;
  std::optional<std::string> Value;
  bool operator==(const MatchLabel&) const = default;
};

enum class ClassBased { No, Yes };

// "key:value", split on ':' into exactly two parts, each trimmed; anything else is "please specify
// the matchLabels using the following format: label-key:label-value".
[[nodiscard]] Result<std::pair<std::string, std::string>> parseMatchLabel(std::string_view text);

// What a list of "key:value" texts targets: the first entry keyed cluster.x-k8s.io/control-plane
// (that key, no value), or the first well-formed entry keyed
// topology.cluster.x-k8s.io/deployment-name (that key and its value). Otherwise the deployment key
// without value for a ClusterClass-based cluster, "node-pool" without value for another.
MatchLabel ParseMatchLabels(const std::vector<std::string>& labels, ClassBased classBased);

// A duration as whole seconds that fit 32 bits; the failure is "cannot parse the timeout value:
// <cause>".
[[nodiscard]] Result<int32_t> parseTimeoutSeconds(std::string_view text);

// "Type:Status:Timeout" as {type, status, timeoutSeconds}. Types: Ready, MemoryPressure,
// DiskPressure, PIDPressure, NetworkUnavailable; statuses: True, False, Unknown (exact words).
[[nodiscard]] Result<Json> parseUnhealthyCondition(std::string_view text);

// The value of remediation.triggerIf.unhealthyLessThanOrEqualTo: an integer text as a number, a
// percentage from 0 to 100 as the text itself.
[[nodiscard]] Result<Json> parseMaxUnhealthy(std::string_view text);

// What picks candidate MachineHealthCheck objects of a plain cluster; empty fields match anything.
struct HealthCheckFilter {
  std::string ClusterName;
  std::string Namespace;
  std::string Name;
  std::string LabelKey;
  std::optional<std::string> LabelValue;
};
// The objects that belong to the cluster and match every given criterion, in list order.
std::vector<Json> filterHealthChecks(const std::vector<Json>& listed,
                                     const HealthCheckFilter& filter);

// Whether the check watches node pools: a non-empty "node-pool" or deployment-name selector label.
bool isNodeHealthCheck(const MachineHealthCheck& mhc);

// A new MachineHealthCheck for a plain cluster, with the defaults for whatever the options leave
// out: name = the cluster, selector node-pool:<cluster>-worker-pool, node start-up 20m, max
// unhealthy 100%, and the conditions Ready:False:5m and Ready:Unknown:5m.
[[nodiscard]] Result<Json> newPlainHealthCheck(SetMachineHealthCheckOptions options);

// The `spec` field of an existing plain check with the options applied: labels added, a condition
// of the same type and status gets the new timeout (others are appended), start-up timeout and max
// unhealthy replaced when given.
[[nodiscard]] Result<Json> updatedPlainHealthCheckSpec(const Json& spec,
                                                       const SetMachineHealthCheckOptions& options);

// The options applied to a topology health-check section. `reference` is what the section held
// before (or the class defaults); with `update` a given condition whose type and status are in
// the reference at position i changes the timeout of the working copy's entry i, else it is
// appended.
[[nodiscard]] Result<void> applyHealthCheckOptions(Json& working, const Json& reference,
                                                   bool update,
                                                   const SetMachineHealthCheckOptions& options);

// Fills what the section lacks from a class health check: the unhealthy node conditions (when it
// has none), the node start-up timeout and the unhealthyLessThanOrEqualTo value (when absent).
void fillHealthCheckDefaults(Json& section, const Json& classHealthCheck);

}  // namespace brevik::operations
