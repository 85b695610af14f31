/*
 * Turns clusters, control planes, machine deployments and machines into one ClusterInfo row per
 * cluster, by two routes. buildClusterInfos groups whole objects first, while ClusterRowsBuilder
 * is fed extracted fields through add() and keeps just the facts it needs until rows() joins them
 * by cluster name and namespace. Both reduce their input to ClusterFacts, ControlPlaneFacts and
 * WorkerSums, so statusOf decides the status for either. The operation annotations parsed at the
 * end tell a stalled create or upgrade from one still under way.
 */
#include "lifecycle/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <cctype>
#include <tuple>
#include <utility>

#include "lifecycle/objects.hpp"
#include "util/text.hpp"
#include "util/timestamp.hpp"

namespace brevik::lifecycle {

namespace sc = std::chrono;

void to_json(Json& j, const ClusterInfo& info) {
  j = Json::object();
  j["name"] = info.Name;
  j["namespace"] = info.Namespace;
  j["status"] = info.Status;
  j["controlplane"] = info.ControlPlaneCount;
  j["workers"] = info.WorkerCount;
  j["kubernetes"] = info.K8sVersion;
  j["kubernetesrelease"] = info.KR;
  // A cluster without labels prints null, as an absent map does in the other object writers.
  Json labels;
  for (const auto& [k, v] : info.Labels) labels[k] = v;
  j["labels"] = std::move(labels);
}

std::vector<ClusterObjects> buildClusterObjects(std::vector<Json> clusters, std::vector<Json> kcps,
                                                std::vector<Json> mds, std::vector<Json> machines,
                                                const LogFn& log) {
  // Clusters are keyed by (name, namespace) as a pair: a joined "name-namespace" text would let
  // cluster "a-b" in namespace "c" and cluster "a" in namespace "b-c" collide.
  std::vector<ClusterObjects> out;
  // Maps each cluster to its slot in `out`. Positions are stored rather than pointers, and they
  // hold because nothing is removed from `out`.
  std::map<std::pair<std::string, std::string>, size_t> index;
  out.reserve(clusters.size());
  for (Json& c : clusters) {
    auto key = std::make_pair(obj::name(c), obj::namespaceOf(c));
    // out.size() is the slot the push_back below will fill. The key is built before the object is
    // moved from, since its name and namespace are read from it.
    auto [it, inserted] = index.emplace(key, out.size());
    if (inserted) {
      out.push_back(ClusterObjects{std::move(c), Json(), {}, {}});
    } else {
      // A repeated cluster replaces the earlier object but keeps its place in the order.
      out[it->second].cluster = std::move(c);
    }
  }

  // Hands each object to the cluster named by its label in the object's own namespace. Objects
  // without the label are dropped silently; those naming an unknown cluster are dropped with a log
  // line.
  auto attach = [&](std::vector<Json>& list, std::string_view kind, auto&& store) {
    for (Json& o : list) {
      auto clusterName = obj::label(o, kClusterNameLabel);
      if (!clusterName) continue;
      auto it = index.find(std::make_pair(*clusterName, obj::namespaceOf(o)));
      if (it == index.end()) {
        if (log) {
          log(3, fmt::format("unable to find cluster object '{}' for {} object '{}'", *clusterName,
                             kind, obj::name(o)));
        }
        continue;
      }
      store(out[it->second], std::move(o));
    }
  };
  // A cluster holds one control plane, so a later one replaces an earlier one, while deployments
  // and machines accumulate.
  attach(kcps, "KubeadmControlPlane", [](ClusterObjects& co, Json&& o) { co.kcp = std::move(o); });
  attach(mds, "MachineDeployment",
         [](ClusterObjects& co, Json&& o) { co.mds.push_back(std::move(o)); });
  attach(machines, "Machine",
         [](ClusterObjects& co, Json&& o) { co.machines.push_back(std::move(o)); });
  return out;
}

namespace {

// The fields of the four kinds the rows read.
enum Field : uint8_t {
  // The enumerators index kFieldPaths, so a field added here needs its path at the same position
  // there.
  fName,
  fNamespace,
  fClusterName,
  fLabels,
  fOperationInfo,
  fOperationObserved,
  fPhase,
  fInfrastructureProvisioned,
  fControlPlaneInitialized,
  fSpecReplicas,
  fSpecVersion,
  fStatusReplicas,
  fReadyReplicas,
  fUpToDateReplicas,
  kFieldCount
};

// A path of up to three keys, of which the first `size` count. The span points into this struct,
// so it must not outlive it; the entries of kFieldPaths live for the whole program.
struct FieldPath {
  std::string_view keys[3];
  size_t size;
  std::span<const std::string_view> span() const { return {keys, size}; }
};

constexpr FieldPath kFieldPaths[kFieldCount] = {
    {{"metadata", "name"}, 2},
    {{"metadata", "namespace"}, 2},
    {{"metadata", "labels", kClusterNameLabel}, 3},
    {{"metadata", "labels"}, 2},
    {{"metadata", "annotations", kOperationInfoAnnotation}, 3},
    {{"metadata", "annotations", kOperationLastObservedAnnotation}, 3},
    {{"status", "phase"}, 2},
    {{"status", "initialization", "infrastructureProvisioned"}, 3},
    {{"status", "initialization", "controlPlaneInitialized"}, 3},
    {{"spec", "replicas"}, 2},
    {{"spec", "version"}, 2},
    {{"status", "replicas"}, 2},
    {{"status", "readyReplicas"}, 2},
    {{"status", "upToDateReplicas"}, 2},
};

// The fields of an object held whole.
auto fieldsOf(const Json& object) {
  // Captures the object by reference, so the getter must be used while the object lives. The
  // templates below take such a getter and work alike on whole objects and on the extracted fields
  // in ClusterRowsBuilder::add.
  return [&object](Field f) { return obj::at(object, kFieldPaths[f].span()); };
}

// Values as the obj:: readers take them: absent and mistyped read as unset.
std::optional<int64_t> integerOf(const Json* v) {
  // The empty path makes the reader test the value itself, which keeps the type rules in one
  // place.
  return v == nullptr ? std::nullopt : obj::integer(*v, {});
}
std::optional<bool> booleanOf(const Json* v) {
  return v == nullptr ? std::nullopt : obj::boolean(*v, {});
}
std::optional<std::string> textOf(const Json* v) {
  return v == nullptr ? std::nullopt : obj::optString(*v, {});
}
std::string stringOf(const Json* v) { return textOf(v).value_or(""); }

// The text of a label in a labels map (as obj::label).
std::optional<std::string> labelOf(const Json* labels, std::string_view key) {
  if (labels == nullptr || !labels->is_object()) return std::nullopt;
  auto it = labels->find(key);
  if (it == labels->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The current label wins over the legacy one whenever it holds text, even an empty one.
std::string releaseOf(const Json* labels) {
  if (auto v = labelOf(labels, kReleaseLabel)) return *v;
  if (auto v = labelOf(labels, kLegacyReleaseLabel)) return *v;
  return "";
}

// Adds one deployment to the sums; a count that is unset adds 0, so a deployment without status
// still raises `desired`.
template <typename Get>
void addWorkers(WorkerSums& s, Get&& get) {
  s.desired += integerOf(get(fSpecReplicas)).value_or(0);
  s.current += integerOf(get(fStatusReplicas)).value_or(0);
  s.ready += integerOf(get(fReadyReplicas)).value_or(0);
  s.upToDate += integerOf(get(fUpToDateReplicas)).value_or(0);
}

WorkerSums sumWorkers(const std::vector<Json>& mds) {
  WorkerSums s;
  for (const Json& md : mds) addWorkers(s, fieldsOf(md));
  return s;
}

}  // namespace

std::string kubernetesRelease(const Json& cluster) {
  return releaseOf(fieldsOf(cluster)(fLabels));
}

// Compares each machine's version text with the control plane's. A machine without a version reads
// as empty and so differs from any set version; with no machines the answer is false.
bool isUpgradeInProgress(const Json& kcp, const std::vector<Json>& machines) {
  std::string desired = obj::string(kcp, {"spec", "version"});
  return std::any_of(machines.begin(), machines.end(), [&](const Json& m) {
    return obj::string(m, {"spec", "version"}) != desired;
  });
}

namespace {

template <typename Get>
ClusterFacts clusterFacts(Get&& get) {
  return ClusterFacts{text::equalFold(stringOf(get(fPhase)), "deleting"),
                      booleanOf(get(fInfrastructureProvisioned)).value_or(false),
                      booleanOf(get(fControlPlaneInitialized)).value_or(false),
                      textOf(get(fOperationInfo)), textOf(get(fOperationObserved))};
}

// The counts stay optional here, unlike the worker sums, because statusOf and controlPlaneCountOf
// treat an unset count differently from 0.
template <typename Get>
ControlPlaneFacts controlPlaneFacts(Get&& get) {
  return ControlPlaneFacts{integerOf(get(fSpecReplicas)), integerOf(get(fStatusReplicas)),
                           integerOf(get(fReadyReplicas)), integerOf(get(fUpToDateReplicas)),
                           stringOf(get(fSpecVersion))};
}

// Stalled needs proof: both annotations present and readable, the same operation recorded, and
// more than the timeout elapsed since the last observation. With a timeout of 1800, an age of 1800
// seconds is not stalled yet and anything beyond it is. Whatever cannot be parsed counts as not
// stalled.
bool operationStalled(const std::optional<std::string>& info,
                      const std::optional<std::string>& observed, std::string_view operation,
                      sc::system_clock::time_point now) {
  if (!info || !observed) return false;
  auto status = parseOperationStatus(*info);
  if (!status || status->Operation != operation) return false;
  auto when = parseOperationTimestamp(*observed);
  if (!when) return false;
  return now - *when > sc::seconds(status->OperationTimeout);
}

// The status rules, over the facts of a cluster and its objects.
std::string statusOf(const ClusterFacts& c, const ControlPlaneFacts& cp, const WorkerSums& w,
                     bool upgrading, sc::system_clock::time_point now) {
  // Deletion is tested first, because a cluster being torn down would otherwise match the creating
  // or updating rules below.
  if (c.deleting) return std::string(kStatusDeleting);
  auto stalled = [&](std::string_view operation) {
    return operationStalled(c.operationInfo, c.operationObserved, operation, now);
  };
  // Still being created: the infrastructure, the control plane or the workers are not up yet.
  if (!c.infrastructureProvisioned || !c.controlPlaneInitialized || !cp.ready || *cp.ready <= 0 ||
      (w.current != 0 && w.ready < 1)) {
    return std::string(stalled(kOperationCreate) ? kStatusCreateStalled : kStatusCreating);
  }
  // Running asks for full agreement: all four control plane counts set and equal, all four worker
  // sums equal, and no machine on another version. Control plane 3/3/3/3 with workers 2/2/2/2 is
  // running; if only 1 worker is up to date, it falls through to updating. *cp.ready may be read
  // because the creating test above has already returned when it is unset.
  if (cp.desired && cp.current && cp.upToDate && *cp.desired == *cp.current &&
      *cp.current == *cp.ready && *cp.ready == *cp.upToDate && w.desired == w.current &&
      w.current == w.ready && w.ready == w.upToDate && !upgrading) {
    return std::string(kStatusRunning);
  }
  // Only a version change can stall here; a replica mismatch without one is reported as updating
  // however long it lasts.
  if (upgrading && stalled(kOperationUpgrade)) return std::string(kStatusUpdateStalled);
  return std::string(kStatusUpdating);
}

// Ready over desired, such as "2/3", or empty when either count is unset, which includes a cluster
// without a control plane object.
std::string controlPlaneCountOf(const ControlPlaneFacts& cp) {
  if (!cp.desired || !cp.ready) return "";
  return fmt::format("{}/{}", *cp.ready, *cp.desired);
}

// With no workers desired the text is "0/0" even while old ones are still ready, as during a scale
// down to zero.
std::string workerCountOf(const WorkerSums& s) {
  if (s.desired == 0) return "0/0";
  return fmt::format("{}/{}", s.ready, s.desired);
}

}  // namespace

std::string clusterStatus(const ClusterObjects& o, sc::system_clock::time_point now) {
  return statusOf(clusterFacts(fieldsOf(o.cluster)), controlPlaneFacts(fieldsOf(o.kcp)),
                  sumWorkers(o.mds), isUpgradeInProgress(o.kcp, o.machines), now);
}

std::string controlPlaneCount(const Json& kcp) {
  return controlPlaneCountOf(controlPlaneFacts(fieldsOf(kcp)));
}

std::string workerCount(const std::vector<Json>& mds) { return workerCountOf(sumWorkers(mds)); }

// Builds a row from whole objects. A cluster with no control plane has a null kcp, whose fields
// read as unset, so the version and count come out empty and the status is creating, unless
// deleting or stalled.
ClusterInfo clusterInfoFor(const ClusterObjects& o, sc::system_clock::time_point now) {
  ClusterInfo info;
  info.Name = obj::name(o.cluster);
  info.Namespace = obj::namespaceOf(o.cluster);
  info.Status = clusterStatus(o, now);
  info.ControlPlaneCount = controlPlaneCount(o.kcp);
  info.WorkerCount = workerCount(o.mds);
  info.K8sVersion = obj::string(o.kcp, {"spec", "version"});
  info.KR = kubernetesRelease(o.cluster);
  if (const Json* labels = obj::at(o.cluster, {"metadata", "labels"});
      labels != nullptr && labels->is_object()) {
    for (auto it = labels->begin(); it != labels->end(); ++it) {
      // Values that are not text are left out rather than converted.
      if (it.value().is_string()) info.Labels[it.key()] = it.value().get<std::string>();
    }
  }
  return info;
}

std::vector<ClusterInfo> buildClusterInfos(std::vector<Json> clusters, std::vector<Json> kcps,
                                           std::vector<Json> mds, std::vector<Json> machines,
                                           sc::system_clock::time_point now, const LogFn& log) {
  std::vector<ClusterInfo> rows;
  // Must come before the call below, which moves `clusters` away.
  rows.reserve(clusters.size());
  for (const ClusterObjects& o : buildClusterObjects(std::move(clusters), std::move(kcps),
                                                     std::move(mds), std::move(machines), log)) {
    rows.push_back(clusterInfoFor(o, now));
  }
  return rows;
}

namespace {

// The fields each kind's rows read, in the order of its paths.
std::span<const Field> kindFields(ClusterRowsBuilder::Kind kind) {
  // The order in these lists is a contract: paths() requests the fields in it, and add() finds
  // each value by its position in it. Both derive from these lists, so a change here reaches both.
  static constexpr Field clusters[] = {fName,
                                       fNamespace,
                                       fLabels,
                                       fOperationInfo,
                                       fOperationObserved,
                                       fPhase,
                                       fInfrastructureProvisioned,
                                       fControlPlaneInitialized};
  static constexpr Field controlPlanes[] = {fName,           fNamespace,      fClusterName,
                                            fSpecReplicas,   fSpecVersion,    fStatusReplicas,
                                            fReadyReplicas,  fUpToDateReplicas};
  static constexpr Field deployments[] = {fName,           fNamespace,     fClusterName,
                                          fSpecReplicas,   fStatusReplicas, fReadyReplicas,
                                          fUpToDateReplicas};
  static constexpr Field machines[] = {fName, fNamespace, fClusterName, fSpecVersion};
  switch (kind) {
    case ClusterRowsBuilder::kClusters: return clusters;
    case ClusterRowsBuilder::kControlPlanes: return controlPlanes;
    case ClusterRowsBuilder::kMachineDeployments: return deployments;
    case ClusterRowsBuilder::kMachines: return machines;
    default: return {};
  }
}

}  // namespace

// Built once on first use and kept for the program's life, so the returned reference stays valid.
// `kind` indexes the vector directly and must be below kKinds.
const kube::FieldPaths& ClusterRowsBuilder::paths(Kind kind) {
  static const auto all = [] {
    std::vector<kube::FieldPaths> out;
    for (int k = 0; k < kKinds; ++k) {
      std::vector<std::vector<std::string_view>> paths;
      for (Field f : kindFields(static_cast<Kind>(k))) {
        auto keys = kFieldPaths[f].span();
        paths.emplace_back(keys.begin(), keys.end());
      }
      out.emplace_back(paths);
    }
    return out;
  }();
  return all[kind];
}

std::optional<bool> ClusterRowsBuilder::knownCluster(const Key& key) const {
  // Pairs with the release store in finished(): a thread that sees the flag set also sees the
  // index entries written before it. Until then the answer is unset, not false, because the
  // cluster may still arrive.
  if (!clustersDone_.load(std::memory_order_acquire)) return std::nullopt;
  return clusterIndex_.contains(key);
}

// Remembers an object for the log lines of rows(). Before the clusters are finished every object
// passed in is kept, as its cluster may not have been read yet.
void ClusterRowsBuilder::note(Kind kind, Key key, std::string name) {
  // Once the clusters are all known, only the objects of a missing cluster are remembered.
  if (knownCluster(key).value_or(false)) return;
  unplaced_[kind].push_back(Unplaced{std::move(key), std::move(name)});
}

// Folds one item into the state of its kind, copying what it keeps. Objects of the other kinds can
// be added before their cluster, since they are stored by key and joined in rows().
void ClusterRowsBuilder::add(Kind kind, const kube::ItemFields& fields) {
  // Field to position in the kind's paths.
  static const auto slots = [] {
    std::array<std::array<int8_t, kFieldCount>, kKinds> out{};
    for (int k = 0; k < kKinds; ++k) {
      // -1 marks a field the kind does not request, which `get` then reads as absent.
      // fSpecVersion, for example, is at position 4 for control planes, 3 for machines and -1 for
      // deployments.
      out[k].fill(-1);
      auto list = kindFields(static_cast<Kind>(k));
      for (size_t i = 0; i < list.size(); ++i) out[k][list[i]] = static_cast<int8_t>(i);
    }
    return out;
  }();
  auto get = [&](Field f) -> const Json* {
    int slot = slots[kind][f];
    return slot < 0 ? nullptr : fields.at(static_cast<size_t>(slot));
  };
  if (kind == kClusters) {
    const Json* labels = get(fLabels);
    ClusterRecord r{stringOf(get(fName)), stringOf(get(fNamespace)), releaseOf(labels),
                    clusterFacts(get), {}};
    if (labels != nullptr && labels->is_object()) {
      for (auto it = labels->begin(); it != labels->end(); ++it) {
        if (it->is_string()) r.labels.emplace_back(it.key(), it->get<std::string>());
      }
    }
    // As in buildClusterObjects, a repeated cluster overwrites the record in its first slot.
    auto [it, inserted] = clusterIndex_.emplace(Key(r.name, r.ns), clusters_.size());
    if (inserted) {
      clusters_.push_back(std::move(r));
    } else {
      clusters_[it->second] = std::move(r);
    }
    return;
  }
  auto clusterName = textOf(get(fClusterName));
  // An object without the cluster name label belongs to no row, and is not noted for the log
  // either.
  if (!clusterName) return;
  Key key(std::move(*clusterName), stringOf(get(fNamespace)));
  switch (kind) {
    case kControlPlanes:
      // note() gets a copy of the key, because the next step moves it into the map.
      note(kind, key, stringOf(get(fName)));
      kcps_.insert_or_assign(std::move(key), controlPlaneFacts(get));
      break;
    case kMachineDeployments:
      note(kind, key, stringOf(get(fName)));
      // The first deployment of a cluster creates its sums and later ones add to them: desired 2
      // and then 3 gives 5.
      addWorkers(mdSums_[std::move(key)], get);
      break;
    case kMachines: {
      note(kind, key, stringOf(get(fName)));
      auto& versions = machineVersions_[std::move(key)];
      std::string v = stringOf(get(fSpecVersion));
      // Only distinct versions are kept, as rows() merely asks whether one differs from the
      // control plane's. Fifty machines on one version store a single text.
      if (std::find(versions.begin(), versions.end(), v) == versions.end()) {
        versions.push_back(std::move(v));
      }
      break;
    }
    default:
      break;
  }
}

// Forgets everything gathered for a kind so its list can be read again from the start. Without
// this the worker sums would count deployments twice, and versions of vanished machines would
// still suggest an upgrade.
void ClusterRowsBuilder::restart(Kind kind) {
  unplaced_[kind].clear();
  switch (kind) {
    case kClusters:
      // knownCluster answers unset again, so note() goes back to remembering objects until the new
      // list is finished.
      clustersDone_.store(false, std::memory_order_release);
      clusters_.clear();
      clusterIndex_.clear();
      break;
    case kControlPlanes:
      kcps_.clear();
      break;
    case kMachineDeployments:
      mdSums_.clear();
      break;
    case kMachines:
      machineVersions_.clear();
      break;
    default:
      break;
  }
}

// To be called after the last cluster has been added: from then on a key missing from the index
// means the cluster does not exist. The other kinds have no such flag.
void ClusterRowsBuilder::finished(Kind kind) {
  if (kind == kClusters) clustersDone_.store(true, std::memory_order_release);
}

// Joins the gathered state into rows, in the order the clusters first appeared. It moves the
// records out, so a second call without adding clusters again returns no rows.
std::vector<ClusterInfo> ClusterRowsBuilder::rows(sc::system_clock::time_point now,
                                                  const LogFn& log) {
  if (log) {
    static constexpr std::string_view kNames[kKinds] = {"Cluster", "KubeadmControlPlane",
                                                        "MachineDeployment", "Machine"};
    for (int kind = kControlPlanes; kind < kKinds; ++kind) {
      for (const Unplaced& u : unplaced_[kind]) {
        // An object noted before the clusters were finished may have found its cluster since, so
        // the index is asked again.
        if (clusterIndex_.contains(u.key)) continue;
        log(3, fmt::format("unable to find cluster object '{}' for {} object '{}'", u.key.first,
                           kNames[kind], u.name));
      }
    }
  }
  std::vector<ClusterInfo> out;
  out.reserve(clusters_.size());
  // Stand in for a cluster without objects of a kind: unset counts, zero sums and no versions,
  // which the rules read just as they read a null kcp and empty lists on the other route.
  static const ControlPlaneFacts kNoControlPlane;
  static const WorkerSums kNoWorkers;
  static const std::vector<std::string> kNoMachines;
  for (ClusterRecord& c : clusters_) {
    // Takes the name and namespace out of the record, so from here on they are read from `key`.
    const Key key(std::move(c.name), std::move(c.ns));
    auto cp = kcps_.find(key);
    const ControlPlaneFacts& kcp = cp == kcps_.end() ? kNoControlPlane : cp->second;
    auto md = mdSums_.find(key);
    const WorkerSums& workers = md == mdSums_.end() ? kNoWorkers : md->second;
    auto m = machineVersions_.find(key);
    const auto& versions = m == machineVersions_.end() ? kNoMachines : m->second;
    // The same test as isUpgradeInProgress, on the distinct versions.
    const bool upgrading = std::any_of(versions.begin(), versions.end(),
                                       [&](const std::string& v) { return v != kcp.version; });
    ClusterInfo info;
    info.Name = key.first;
    info.Namespace = key.second;
    info.Status = statusOf(c.facts, kcp, workers, upgrading, now);
    info.ControlPlaneCount = controlPlaneCountOf(kcp);
    info.WorkerCount = workerCountOf(workers);
    info.K8sVersion = kcp.version;
    info.KR = std::move(c.release);
    for (auto& [k, v] : c.labels) info.Labels.emplace(std::move(k), std::move(v));
    // Releases what the record still holds as the loop goes, rather than keeping all records until
    // the rows are complete.
    c = ClusterRecord();
    out.push_back(std::move(info));
  }
  // The records are spent.
  clusters_.clear();
  clusterIndex_.clear();
  return out;
}

// Orders by namespace, then name; rows equal in both keep their relative order.
void sortClusterInfos(std::vector<ClusterInfo>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ClusterInfo& a, const ClusterInfo& b) {
    return std::tie(a.Namespace, a.Name) < std::tie(b.Namespace, b.Name);
  });
}

// ---- operation annotations ----

Result<OperationStatus> parseOperationStatus(std::string_view textIn) {
  // The annotation may carry its quotes escaped, as in {\"Operation\":\"Create\"}, which is not
  // valid JSON until each \" becomes a plain quote.
  std::string unescaped = text::replaceAll(std::string(textIn), "\\\"", "\"");
  auto parsed = json::parse(unescaped);
  if (!parsed) return fail(parsed.error().wrap("invalid operation info"));
  if (!parsed->is_object()) return fail("invalid operation info: not a JSON object");
  OperationStatus status;
  // Keys match without regard to case, as the writers of this annotation decode them.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const Json& v = it.value();
    // A null leaves the field at its default, as a missing key does. Unknown keys are ignored, but
    // a known key of the wrong type fails the whole parse.
    if (v.is_null()) continue;
    if (text::equalFold(it.key(), "Operation") ||
        text::equalFold(it.key(), "OperationStartTimestamp")) {
      if (!v.is_string())
        return fail(fmt::format("invalid operation info: {} is not a string", it.key()));
      (text::equalFold(it.key(), "Operation") ? status.Operation : status.OperationStartTimestamp) =
          v.get<std::string>();
    } else if (text::equalFold(it.key(), "OperationTimeout")) {
      if (!v.is_number_integer()) {
        return fail("invalid operation info: OperationTimeout is not an integer");
      }
      status.OperationTimeout = v.get<int64_t>();
    }
  }
  return status;
}

// The stall test for a whole cluster object, by the same rule statusOf applies to extracted facts.
bool isOperationStalled(const Json& cluster, std::string_view operation,
                        sc::system_clock::time_point now) {
  return operationStalled(obj::annotation(cluster, kOperationInfoAnnotation),
                          obj::annotation(cluster, kOperationLastObservedAnnotation), operation,
                          now);
}

// Writes the time in UTC, in a form parseOperationTimestamp reads back: 9:08:07.120 on 1 May 2024
// becomes "2024-05-01 09:08:07.12 +0000 UTC".
std::string formatOperationTimestamp(sc::system_clock::time_point when) {
  auto ns = sc::time_point_cast<sc::nanoseconds>(when);
  // floor rounds towards the past, so the time of day stays non-negative for times before 1970
  // too.
  auto day = sc::floor<sc::days>(ns);
  sc::year_month_day ymd{day};
  sc::hh_mm_ss<sc::nanoseconds> tod{ns - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Padding to nine digits keeps leading zeros before the trailing ones are cut: 5000000 ns is
  // "005000000" and prints as ".005". A whole second prints no fraction.
  if (auto frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += " +0000 UTC";
  return out;
}

namespace {

// Reads exactly `n` digits at s[pos].
bool readDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither `pos` nor `out` changes. Callers ask for at most 4 digits, so the int
  // cannot overflow.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Steps over `c` if it is next, and otherwise leaves `pos` where it was.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<sc::system_clock::time_point> parseOperationTimestamp(std::string_view s) {
  auto bad = [&] {
    return fail(fmt::format("cannot parse {} as an operation timestamp", text::quote(s)),
                ErrorKind::Invalid);
  };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The || chain stops at the first mismatch, so each reader starts exactly where the previous one
  // ended.
  if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, day) || !expect(s, pos, ' ') ||
      !readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !readDigits(s, pos, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, and each next one a tenth of that: ".25" gives
    // 200000000 + 50000000. After nine digits the scale is 0, so further digits are consumed but
    // add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    // A separator with no digit after it is an error.
    if (pos == start) return bad();
  }
  int offH, offM;
  if (!expect(s, pos, ' ') || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad();
  int sign = s[pos++] == '-' ? -1 : 1;
  if (!readDigits(s, pos, 2, offH) || !readDigits(s, pos, 2, offM) || !expect(s, pos, ' ')) {
    return bad();
  }
  std::string_view zone = s.substr(pos);
  // The zone name must be present and run to the end of the text, but it is only checked for its
  // characters; the numeric offset alone shifts the time. A space after it, and so any trailing
  // text, is refused.
  if (zone.empty() || std::any_of(zone.begin(), zone.end(), [](char c) {
        return !std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-';
      })) {
    return bad();
  }
  sc::year_month_day ymd{sc::year(year), sc::month(static_cast<unsigned>(month)),
                         sc::day(static_cast<unsigned>(day))};
  // ymd.ok() rejects dates that do not exist, such as 30 February. A second of 60 is refused as
  // well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || offH > 23 || offM > 59) return bad();
  const sc::sys_seconds local =
      sc::sys_days(ymd) + sc::hours(hour) + sc::minutes(minute) + sc::seconds(second);
  // The sign covers hours and minutes together: "-0330" is minus 210 minutes. Subtracting the
  // offset gives UTC, so 02:00 at +0200 becomes 00:00.
  const sc::seconds offset = sign * (sc::hours(offH) + sc::minutes(offM));
  auto when = toSystemTime(local - offset, sc::nanoseconds(nanos));
  // A time the conversion cannot deliver is reported with the same error as malformed text.
  if (!when) return bad();
  return *when;
}

}  // namespace brevik::lifecycle
