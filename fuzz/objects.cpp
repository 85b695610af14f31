// The objects the plug-in reads from the Supervisor, as JSON: a list (or one object) of Clusters,
// control planes, machine deployments, machines, VM classes, secrets, cluster classes and health
// checks, taken apart by the typed views (kube/objects), the field readers (lifecycle/objects) and
// the pure decisions built on them: cluster rows and status words (lifecycle/status), upgrades
// (lifecycle/version), capacity (capacity/vmclass), condition views (inspect), class tables
// (inspect/classes), node pools and health checks (operations); and the same bytes as the body
// of an error answer (kube/errors). A server may send anything; none of this may throw or crash.
#include "kube/errors.hpp"
#include "kube/objects.hpp"

#include "capacity/quantity.hpp"
#include "capacity/vmclass.hpp"
#include "identity/kubeconfig.hpp"
#include "input.hpp"
#include "inspect/classes.hpp"
#include "inspect/conditions.hpp"
#include "inspect/tree.hpp"
#include "lifecycle/objects.hpp"
#include "lifecycle/status.hpp"
#include "lifecycle/version.hpp"
#include "operations/mhc.hpp"
#include "operations/nodepool.hpp"
#include "operations/topology.hpp"
#include "util/yamljson.hpp"

using brevik::Json;
namespace kube = brevik::kube;
namespace obj = brevik::obj;
namespace lc = brevik::lifecycle;
namespace cap = brevik::capacity;
namespace ops = brevik::operations;

namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

void readObject(const Json& raw) {
  kube::Unstructured o(raw);
  (void)o.typeString();
  (void)o.name();
  (void)o.namespaceName();
  (void)o.uid();
  (void)o.resourceVersion();
  (void)o.creationTimestamp();
  (void)o.deletionTimestamp();
  (void)o.ownerReferences();
  for (const auto& [key, value] : o.labels()) (void)o.label(key);
  for (const auto& [key, value] : o.annotations()) {
    (void)lc::parseOperationStatus(value);
    (void)lc::parseOperationTimestamp(value);
  }
  for (const auto& c : o.conditions()) {
    (void)o.condition(c.type);
    (void)o.deprecatedV1Beta1Condition(c.type);
    (void)brevik::inspect::parseTime(c.lastTransitionTime);
    (void)obj::conditionIsTrue(raw, c.type);
    (void)obj::conditionReason(raw, c.type);
  }
  (void)kube::conditionsAt(raw, "status.deprecated.v1beta1.conditions");

  kube::Cluster cluster(raw);
  (void)cluster.hasTopology();
  (void)cluster.topologyMachineDeployments();
  (void)cluster.controlPlaneReplicas();
  (void)cluster.controlPlaneEndpointPort();
  kube::Secret secret(raw);
  if (const Json* data = kube::field(raw, "data"); data != nullptr && data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it) (void)secret.data(it.key());
  }
  kube::ConfigMap configMap(raw);
  (void)configMap.data("kubeconfig");
  kube::VirtualMachineClass vmClass(raw);
  (void)cap::parseQuantity(vmClass.hardwareMemory());
  (void)vmClass.hardwareCpus();

  (void)obj::integer(raw, {"spec", "replicas"});
  (void)obj::boolean(raw, {"spec", "paused"});
  (void)obj::optString(raw, {"status", "phase"});

  // Decisions about a Cluster.
  (void)lc::kubernetesRelease(raw);
  (void)lc::controlPlaneCount(raw);
  (void)lc::isOperationStalled(raw, lc::kOperationCreate, kNow);
  (void)lc::AvailableUpgrades(raw);
  (void)lc::chooseUpgradeTarget(raw, "", "c1", "ns");
  (void)lc::chooseUpgradeTarget(raw, "v1.33", "c1", "ns");
  (void)cap::clusterVMClass(raw);
  (void)cap::isClusterClassBased(raw);
  (void)cap::isWindowsNodePool(raw);
  (void)cap::ExtractWorkerVMClassReplicas(&raw);
  (void)cap::GetVMClassForNodePool(&raw, "np-1");
  (void)cap::nodePoolSetDelta(raw, {.name = "np-1", .replicas = 3, .vmClass = "best-effort-large"});
  (void)cap::nodePoolDeleteDelta(raw, "np-1");
  (void)cap::scaleDelta(raw, "", 5);
  (void)cap::scaleDelta(raw, "np-1", 2);
  (void)ops::topology::isSingleNode(raw);
  (void)brevik::identity::GetFqdnList(raw);

  // A ClusterClass.
  (void)brevik::inspect::clusterClassInfo(raw, kNow);
  (void)brevik::inspect::explainTableRows(raw);

  // Tree nodes and their conditions.
  auto node = brevik::inspect::typedObject(raw);
  (void)brevik::inspect::GetReadyCondition(*node);
  (void)brevik::inspect::GetAvailableCondition(*node);
  (void)brevik::inspect::GetMachineUpToDateCondition(*node);
  (void)brevik::inspect::GetV1Beta1ReadyCondition(*node);
  (void)brevik::inspect::IsGroupingObject(*node);
  (void)brevik::inspect::GetGroupItems(*node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes as the body of an error answer (a Status object, or any text).
  for (long code : {403L, 404L, 409L, 422L, 503L}) {
    (void)brevik::kube::statusError(code, fuzz::text(data, size)).message();
  }
  auto parsed = brevik::json::parse(fuzz::text(data, size));
  if (!parsed) return 0;
  std::vector<Json> all;
  if (const Json* items = obj::items(*parsed)) {
    all.assign(items->begin(), items->end());
  } else {
    all.push_back(*parsed);
  }

  std::vector<Json> clusters, kcps, mds, machines;
  for (const Json& raw : all) {
    readObject(raw);
    const std::string kind = obj::string(raw, {"kind"});
    if (kind == "Cluster") clusters.push_back(raw);
    if (kind == "KubeadmControlPlane") kcps.push_back(raw);
    if (kind == "MachineDeployment") mds.push_back(raw);
    if (kind == "Machine") machines.push_back(raw);
  }

  // The cluster list, as `list` builds it.
  auto rows = lc::buildClusterInfos(clusters, kcps, mds, machines, kNow);
  lc::sortClusterInfos(rows);
  for (const auto& row : rows) {
    Json j = row;
    (void)j.dump();
  }
  for (const Json& cluster : clusters) {
    (void)ops::topologyNodePools(cluster, mds);
    (void)cap::ValidateClusterResources(cluster, all);
  }
  (void)ops::filterHealthChecks(all, {.ClusterName = "c1", .LabelKey = "node-pool"});
  Json section = Json::object();
  for (const Json& raw : all) ops::fillHealthCheckDefaults(section, raw);

  // Health-check sections as read from the server, edited by `machinehealthcheck set`: an
  // existing check's spec, and a working section against another object as its reference.
  const ops::SetMachineHealthCheckOptions options{.MatchLables = {"node-pool:np-1"},
                                                  .UnhealthyConditions = {"Ready:False:5m"},
                                                  .NodeStartupTimeout = "20m",
                                                  .MaxUnhealthy = "40%"};
  for (size_t i = 0; i < all.size(); ++i) {
    if (const Json* spec = brevik::kube::field(all[i], "spec")) {
      (void)ops::updatedPlainHealthCheckSpec(*spec, options);
    }
    Json working = all[i];
    (void)ops::applyHealthCheckOptions(working, all[(i + 1) % all.size()], true, options);
  }
  return 0;
}
