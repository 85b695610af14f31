// Cluster rows and their one-word status, decided on the client side from the Cluster, its
// KubeadmControlPlane, its MachineDeployments and its Machines.
//
//   auto rows = lifecycle::buildClusterInfos(clusters, kcps, mds, machines, now, log);
//   lifecycle::sortClusterInfos(rows);   // by namespace, then name
//
// Everything here is pure: the objects and the current time come in, rows come out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/listread.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::lifecycle {

// Receives diagnostics: the verbosity (0 = normal level) and the message.
using LogFn = std::function<void(int verbosity, const std::string& message)>;

// Status words of a cluster row.
inline constexpr std::string_view kStatusCreating = "creating";
inline constexpr std::string_view kStatusCreateStalled = "createStalled";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusUpdating = "updating";
inline constexpr std::string_view kStatusUpdateStalled = "updateStalled";
inline constexpr std::string_view kStatusDeleting = "deleting";

// Operation annotations of a Cluster.
inline constexpr std::string_view kOperationInfoAnnotation = "BREVIKOperationInfo";
inline constexpr std::string_view kOperationLastObservedAnnotation =
    "BREVIKOperationLastObservedTimestamp";
inline constexpr std::string_view kOperationCreate = "Create";
inline constexpr std::string_view kOperationUpgrade = "Upgrade";

inline constexpr std::string_view kClusterNameLabel = "cluster.x-k8s.io/cluster-name";
inline constexpr std::string_view kReleaseLabel = "run.kestrel.orvane.com/varo";
inline constexpr std::string_view kLegacyReleaseLabel = "kestrelKubernetesRelease";

// One row of the cluster list. JSON/YAML keys: name, namespace, status, controlplane, workers,
// kubernetes, kubernetesrelease, labels (null when there are none).
struct ClusterInfo {
  std::string Name;
  std::string Namespace;
  std::string Status;
  std::string ControlPlaneCount;
  std::string WorkerCount;
  std::string K8sVersion;
  std::string KR;
  std::map<std::string, std::string> Labels;

  bool operator==(const ClusterInfo&) const = default;
};

void to_json(Json& j, const ClusterInfo& info);

// The decoded "BREVIKOperationInfo" annotation.
struct OperationStatus {
  std::string Operation;
  std::string OperationStartTimestamp;
  int64_t OperationTimeout = 0;  // seconds
};

// The objects that belong to one cluster. `kcp` is null when no control plane was found.
struct ClusterObjects {
  Json cluster;
  Json kcp;
  std::vector<Json> mds;
  std::vector<Json> machines;
};

// What the status rules read of a Cluster.
struct ClusterFacts {
  bool deleting = false;
  bool infrastructureProvisioned = false;
  bool controlPlaneInitialized = false;
  std::optional<std::string> operationInfo, operationObserved;  // the two operation annotations
};

// What the rows read of a KubeadmControlPlane (all unset without one).
struct ControlPlaneFacts {
  std::optional<int64_t> desired, current, ready, upToDate;
  std::string version;
};

// The replicas of a cluster's machine deployments, summed.
struct WorkerSums {
  int64_t desired = 0, current = 0, ready = 0, upToDate = 0;
};

// Groups the four lists by cluster, in the order of `clusters`. Control planes, machine deployments
// and machines are tied to a cluster through the label "cluster.x-k8s.io/cluster-name" and their
// own namespace; objects without the label are skipped, objects naming a cluster that is not in
// the list are reported at verbosity 3 and skipped. A later control plane for the same cluster
// replaces an earlier one. The lists are taken by value: a caller that is done with them moves
// them in, and no object is copied.
std::vector<ClusterObjects> buildClusterObjects(std::vector<Json> clusters, std::vector<Json> kcps,
                                                std::vector<Json> mds, std::vector<Json> machines,
                                                const LogFn& log = {});

// The row of one cluster at the given time (the time decides whether an operation is stalled).
ClusterInfo clusterInfoFor(const ClusterObjects& objects,
                           std::chrono::system_clock::time_point now);

// buildClusterObjects followed by clusterInfoFor for each cluster (unsorted).
std::vector<ClusterInfo> buildClusterInfos(std::vector<Json> clusters, std::vector<Json> kcps,
                                           std::vector<Json> mds, std::vector<Json> machines,
                                           std::chrono::system_clock::time_point now,
                                           const LogFn& log = {});

// The rows of buildClusterInfos from objects that arrive one at a time while the four lists are
// read at once. Of the control planes, machine deployments and machines only what the rows need
// is kept per cluster (the replica sums, the distinct machine versions), so memory follows the
// number of clusters, not of machines. Each kind may be fed from its own thread; one kind from
// one thread at a time. The rows and the diagnostics are those of buildClusterInfos.
class ClusterRowsBuilder {
 public:
  enum Kind { kClusters, kControlPlanes, kMachineDeployments, kMachines, kKinds };

  // The fields of the kind's objects the rows read (kube::decodeListFields reads only those).
  static const kube::FieldPaths& paths(Kind kind);

  // One object of the kind, as its values at paths(kind).
  void add(Kind kind, const kube::ItemFields& fields);
  // The kind's list is read again from its start: what it gave so far is dropped.
  void restart(Kind kind);
  // The kind's list has been read to its end.
  void finished(Kind kind);

  // One row per cluster in list order (after every list has finished), at the given time. The
  // cluster records move into the rows: call it once.
  std::vector<ClusterInfo> rows(std::chrono::system_clock::time_point now, const LogFn& log = {});

 private:
  using Key = std::pair<std::string, std::string>;  // cluster name, namespace
  // What a row needs of a Cluster.
  struct ClusterRecord {
    std::string name, ns, release;
    ClusterFacts facts;
    std::vector<std::pair<std::string, std::string>> labels;
  };
  // Objects whose cluster was not known when they came: reported at the end unless it came.
  struct Unplaced {
    Key key;
    std::string name;
  };

  // Whether the cluster is in the finished cluster list; nullopt while that list is still read.
  std::optional<bool> knownCluster(const Key& key) const;
  void note(Kind kind, Key key, std::string name);

  std::vector<ClusterRecord> clusters_;
  std::map<Key, size_t> clusterIndex_;
  std::atomic<bool> clustersDone_{false};
  std::map<Key, ControlPlaneFacts> kcps_;
  std::map<Key, WorkerSums> mdSums_;
  std::map<Key, std::vector<std::string>> machineVersions_;
  std::vector<Unplaced> unplaced_[kKinds];
};

// Sorts by namespace, then name, both by byte order.
void sortClusterInfos(std::vector<ClusterInfo>& rows);

// Row fields, exposed for the object tree and for tests.
std::string controlPlaneCount(const Json& kcp);
std::string workerCount(const std::vector<Json>& mds);
std::string kubernetesRelease(const Json& cluster);
// One of the six status words.
std::string clusterStatus(const ClusterObjects& objects, std::chrono::system_clock::time_point now);
// True when a machine's spec.version differs from the control plane's spec.version.
bool isUpgradeInProgress(const Json& kcp, const std::vector<Json>& machines);

// True when the Cluster carries both operation annotations, the info names `operation` exactly,
// and more than OperationTimeout seconds have passed since the last observation. Broken
// annotations answer false.
bool isOperationStalled(const Json& cluster, std::string_view operation,
                        std::chrono::system_clock::time_point now);

// Decodes the operation-info annotation text (escaped quotes allowed).
[[nodiscard]] Result<OperationStatus> parseOperationStatus(std::string_view text);

// The last-observed timestamp form, in UTC: "2024-05-01 10:20:30.5 +0000 UTC" (up to nine
// fraction digits, trailing zeros and a zero fraction dropped).
std::string formatOperationTimestamp(std::chrono::system_clock::time_point when);
// Reads "YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE" (any numeric offset; the abbreviation is
// not interpreted). Fails with a message naming the text.
[[nodiscard]] Result<std::chrono::system_clock::time_point> parseOperationTimestamp(
    std::string_view text);

}  // namespace brevik::lifecycle
