// Scenario files: how the simulated Supervisor's controllers behave.
//
// A scenario fixes, per cluster name (glob patterns, first match wins) or for every cluster, how
// long each controller step takes in scenario time, which steps never happen (stalls), which
// condition fails with which reason and message, which package install fails, and how the
// workload cluster's API server reports its version. It also lists admission denials and the
// automation server's answers. Durations are scenario time; the scheduler divides them by
// --time-scale.
//
//   auto sc = scenario::load("stall.yaml");           // Result<Scenario>
//   const ClusterBehaviour& b = sc->behaviourFor("wc1");
//   if (b.stalled(Step::ControlPlaneInitialized)) ...
//
// The format is documented in tools/supervisor-sim/README.md; unknown keys are errors so that a
// typo does not silently play the default.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace sim::scenario {

using Duration = std::chrono::nanoseconds;

// Steps of the controllers that a scenario can stall.
enum class Step {
  InfrastructureReady,
  ControlPlaneInitialized,
  MachineRunning,
  AddonsReconciled,
  Deletion,
  Upgrade,
  Scale,
};
// The scenario-file word of a step ("infrastructureReady", ...).
std::string_view stepName(Step s);

// Scenario time of each step. Infrastructure and control-plane initialisation count from the
// cluster's creation, machine times from the machine's creation, addons from the control plane's
// initialisation, deletion from the delete request.
struct Timings {
  Duration infrastructureReady = std::chrono::seconds(2);
  Duration controlPlaneInitialized = std::chrono::seconds(4);
  Duration machineRunning = std::chrono::seconds(1);
  Duration addonsReconciled = std::chrono::seconds(2);
  Duration deletion = std::chrono::seconds(1);
};

// A condition that turns False (with this reason and message) at the time it would have become
// True; the cluster makes no further progress.
struct ConditionFailure {
  std::string condition;  // InfrastructureReady, ControlPlaneInitialized, ControlPlaneAvailable,
                          // Available or AddonsReconciled
  std::string reason;
  std::string message;
};

// A package install that ends with ReconcileFailed (`package` is the short name, "strand").
struct PackageFailure {
  std::string package;
  std::string message;
};

// How the workload cluster's /version behaves.
enum class VersionMode {
  Follow,  // reports the new version once the control plane has rolled
  Keep,    // keeps reporting the version it was created with
  Fixed,   // always reports `fixedVersion`
};

struct ClusterBehaviour {
  Timings timings;
  std::set<Step> stalls;
  std::optional<ConditionFailure> failure;
  std::optional<PackageFailure> packageFailure;
  VersionMode versionMode = VersionMode::Follow;
  std::string fixedVersion;

  bool stalled(Step s) const { return stalls.contains(s); }
  bool fails(std::string_view condition) const {
    return failure && failure->condition == condition;
  }
};

// An admission webhook refusal: requests matching verb, kind, namespace and name are denied with
// `admission webhook "<webhook>" denied the request: <message>`.
struct AdmissionDenial {
  std::string verb = "*";  // create, update, delete or *
  std::string kind = "*";  // Cluster, MachineDeployment, ... or *
  std::string ns = "*";    // glob
  std::string name = "*";  // glob
  std::string webhook;
  std::string message;
};

// How the automation server answers a kubeconfig request.
struct AutomationAnswer {
  int status = 200;     // 200 (the kubeconfig), 403, 404 or 501
  std::string message;  // the {"message": ...} of a refusal
};

struct Scenario {
  ClusterBehaviour defaults;
  std::vector<std::pair<std::string, ClusterBehaviour>> clusters;  // name glob -> behaviour
  std::vector<AdmissionDenial> denials;
  AutomationAnswer automationDefault;
  std::vector<std::pair<std::string, AutomationAnswer>> automation;  // name glob -> answer
  uint64_t seed = 1;  // seeds the generated object names

  // The behaviour of the first matching cluster entry, else the defaults.
  const ClusterBehaviour& behaviourFor(std::string_view clusterName) const;
  // The first denial matching the request, or nullptr.
  const AdmissionDenial* denialFor(std::string_view verb, std::string_view kind,
                                   std::string_view ns, std::string_view name) const;
  const AutomationAnswer& automationFor(std::string_view clusterName) const;
};

// The healthy Supervisor played without --scenario.
Scenario defaultScenario();

// Parses a scenario document. Errors name the offending key ("clusters[1].stall: unknown step
// \"x\"").
[[nodiscard]] brevik::Result<Scenario> parse(std::string_view yamlText);
// Reads and parses a scenario file; errors are wrapped with the path.
[[nodiscard]] brevik::Result<Scenario> load(const std::string& path);

// Shell-style glob match of `text` against `pattern` (`*`, `?`, `[...]`).
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace sim::scenario
