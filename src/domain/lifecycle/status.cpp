#include "lifecycle/status.hpp"

#include <fmt/format.h>

#include <algorithm>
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
  std::map<std::pair<std::string, std::string>, size_t> index;
  out.reserve(clusters.size());
  for (Json& c : clusters) {
    auto key = std::make_pair(obj::name(c), obj::namespaceOf(c));
    auto [it, inserted] = index.emplace(key, out.size());
    if (inserted) {
      out.push_back(ClusterObjects{std::move(c), Json(), {}, {}});
    } else {
      out[it->second].cluster = std::move(c);
    }
  }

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
  attach(kcps, "KubeadmControlPlane", [](ClusterObjects& co, Json&& o) { co.kcp = std::move(o); });
  attach(mds, "MachineDeployment",
         [](ClusterObjects& co, Json&& o) { co.mds.push_back(std::move(o)); });
  attach(machines, "Machine",
         [](ClusterObjects& co, Json&& o) { co.machines.push_back(std::move(o)); });
  return out;
}

namespace {

struct WorkerSums {
  int64_t desired = 0, current = 0, ready = 0, upToDate = 0;
};

WorkerSums sumWorkers(const std::vector<Json>& mds) {
  WorkerSums s;
  for (const Json& md : mds) {
    s.desired += obj::integer(md, {"spec", "replicas"}).value_or(0);
    s.current += obj::integer(md, {"status", "replicas"}).value_or(0);
    s.ready += obj::integer(md, {"status", "readyReplicas"}).value_or(0);
    s.upToDate += obj::integer(md, {"status", "upToDateReplicas"}).value_or(0);
  }
  return s;
}

}  // namespace

std::string controlPlaneCount(const Json& kcp) {
  auto desired = obj::integer(kcp, {"spec", "replicas"});
  auto ready = obj::integer(kcp, {"status", "readyReplicas"});
  if (!desired || !ready) return "";
  return fmt::format("{}/{}", *ready, *desired);
}

std::string workerCount(const std::vector<Json>& mds) {
  WorkerSums s = sumWorkers(mds);
  if (s.desired == 0) return "0/0";
  return fmt::format("{}/{}", s.ready, s.desired);
}

std::string kubernetesRelease(const Json& cluster) {
  if (auto v = obj::label(cluster, kReleaseLabel)) return *v;
  if (auto v = obj::label(cluster, kLegacyReleaseLabel)) return *v;
  return "";
}

bool isUpgradeInProgress(const Json& kcp, const std::vector<Json>& machines) {
  std::string desired = obj::string(kcp, {"spec", "version"});
  return std::any_of(machines.begin(), machines.end(), [&](const Json& m) {
    return obj::string(m, {"spec", "version"}) != desired;
  });
}

std::string clusterStatus(const ClusterObjects& o, sc::system_clock::time_point now) {
  const Json& cluster = o.cluster;
  const Json& kcp = o.kcp;
  if (text::equalFold(obj::string(cluster, {"status", "phase"}), "deleting")) {
    return std::string(kStatusDeleting);
  }
  auto creating = [&] {
    return std::string(isOperationStalled(cluster, kOperationCreate, now) ? kStatusCreateStalled
                                                                          : kStatusCreating);
  };

  auto infraReady =
      obj::boolean(cluster, {"status", "initialization", "infrastructureProvisioned"});
  auto cpInit = obj::boolean(cluster, {"status", "initialization", "controlPlaneInitialized"});
  auto cpReady = obj::integer(kcp, {"status", "readyReplicas"});
  if (!infraReady.value_or(false) || !cpInit.value_or(false) || !cpReady || *cpReady <= 0) {
    return creating();
  }

  WorkerSums w = sumWorkers(o.mds);
  if (w.current != 0 && w.ready < 1) return creating();

  bool upgrading = isUpgradeInProgress(kcp, o.machines);
  auto cpDesired = obj::integer(kcp, {"spec", "replicas"});
  auto cpCurrent = obj::integer(kcp, {"status", "replicas"});
  auto cpUpToDate = obj::integer(kcp, {"status", "upToDateReplicas"});
  if (cpDesired && cpCurrent && cpUpToDate && *cpDesired == *cpCurrent && *cpCurrent == *cpReady &&
      *cpReady == *cpUpToDate && w.desired == w.current && w.current == w.ready &&
      w.ready == w.upToDate && !upgrading) {
    return std::string(kStatusRunning);
  }

  if (upgrading && isOperationStalled(cluster, kOperationUpgrade, now)) {
    return std::string(kStatusUpdateStalled);
  }
  return std::string(kStatusUpdating);
}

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
      if (it.value().is_string()) info.Labels[it.key()] = it.value().get<std::string>();
    }
  }
  return info;
}

std::vector<ClusterInfo> buildClusterInfos(std::vector<Json> clusters, std::vector<Json> kcps,
                                           std::vector<Json> mds, std::vector<Json> machines,
                                           sc::system_clock::time_point now, const LogFn& log) {
  std::vector<ClusterInfo> rows;
  rows.reserve(clusters.size());
  for (const ClusterObjects& o : buildClusterObjects(std::move(clusters), std::move(kcps),
                                                     std::move(mds), std::move(machines), log)) {
    rows.push_back(clusterInfoFor(o, now));
  }
  return rows;
}

const kube::FieldMask& ClusterRowsBuilder::mask(Kind kind) {
  using P = std::initializer_list<std::string_view>;
  const P name{"metadata", "name"}, ns{"metadata", "namespace"};
  const P clusterLabel{"metadata", "labels", kClusterNameLabel};
  static const kube::FieldMask masks[kKinds] = {
      {name,
       ns,
       {"metadata", "labels"},
       {"metadata", "annotations", kOperationInfoAnnotation},
       {"metadata", "annotations", kOperationLastObservedAnnotation},
       {"status", "phase"},
       {"status", "initialization"}},
      {name,
       ns,
       clusterLabel,
       {"spec", "replicas"},
       {"spec", "version"},
       {"status", "replicas"},
       {"status", "readyReplicas"},
       {"status", "upToDateReplicas"}},
      {name,
       ns,
       clusterLabel,
       {"spec", "replicas"},
       {"status", "replicas"},
       {"status", "readyReplicas"},
       {"status", "upToDateReplicas"}},
      {name, ns, clusterLabel, {"spec", "version"}},
  };
  return masks[kind];
}

std::optional<bool> ClusterRowsBuilder::knownCluster(const Key& key) const {
  if (!clustersDone_.load(std::memory_order_acquire)) return std::nullopt;
  return clusterIndex_.contains(key);
}

void ClusterRowsBuilder::note(Kind kind, Key key, std::string name) {
  // Once the clusters are all known, only the objects of a missing cluster are remembered.
  if (knownCluster(key).value_or(false)) return;
  unplaced_[kind].push_back(Unplaced{std::move(key), std::move(name)});
}

void ClusterRowsBuilder::add(Kind kind, Json&& o) {
  if (kind == kClusters) {
    auto key = std::make_pair(obj::name(o), obj::namespaceOf(o));
    auto [it, inserted] = clusterIndex_.emplace(std::move(key), clusters_.size());
    if (inserted) {
      clusters_.push_back(std::move(o));
    } else {
      clusters_[it->second] = std::move(o);
    }
    return;
  }
  auto clusterName = obj::label(o, kClusterNameLabel);
  if (!clusterName) return;
  Key key(std::move(*clusterName), obj::namespaceOf(o));
  switch (kind) {
    case kControlPlanes:
      note(kind, key, obj::name(o));
      kcps_.insert_or_assign(std::move(key), std::move(o));
      break;
    case kMachineDeployments: {
      note(kind, key, obj::name(o));
      Sums& s = mdSums_[std::move(key)];
      s.desired += obj::integer(o, {"spec", "replicas"}).value_or(0);
      s.current += obj::integer(o, {"status", "replicas"}).value_or(0);
      s.ready += obj::integer(o, {"status", "readyReplicas"}).value_or(0);
      s.upToDate += obj::integer(o, {"status", "upToDateReplicas"}).value_or(0);
      break;
    }
    case kMachines: {
      note(kind, key, obj::name(o));
      auto& versions = machineVersions_[std::move(key)];
      std::string v = obj::string(o, {"spec", "version"});
      if (std::find(versions.begin(), versions.end(), v) == versions.end()) {
        versions.push_back(std::move(v));
      }
      break;
    }
    default:
      break;
  }
}

void ClusterRowsBuilder::restart(Kind kind) {
  unplaced_[kind].clear();
  switch (kind) {
    case kClusters:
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

void ClusterRowsBuilder::finished(Kind kind) {
  if (kind == kClusters) clustersDone_.store(true, std::memory_order_release);
}

std::vector<ClusterInfo> ClusterRowsBuilder::rows(sc::system_clock::time_point now,
                                                  const LogFn& log) const {
  if (log) {
    static constexpr std::string_view kNames[kKinds] = {"Cluster", "KubeadmControlPlane",
                                                        "MachineDeployment", "Machine"};
    for (int kind = kControlPlanes; kind < kKinds; ++kind) {
      for (const Unplaced& u : unplaced_[kind]) {
        if (clusterIndex_.contains(u.key)) continue;
        log(3, fmt::format("unable to find cluster object '{}' for {} object '{}'", u.key.first,
                           kNames[kind], u.name));
      }
    }
  }
  std::vector<ClusterInfo> out;
  out.reserve(clusters_.size());
  for (const Json& cluster : clusters_) {
    Key key(obj::name(cluster), obj::namespaceOf(cluster));
    // The objects of the cluster, reduced to what the row reads: one machine deployment holding
    // the sums, one machine per distinct version.
    ClusterObjects o{cluster, Json(), {}, {}};
    if (auto it = kcps_.find(key); it != kcps_.end()) o.kcp = it->second;
    if (auto it = mdSums_.find(key); it != mdSums_.end()) {
      const Sums& s = it->second;
      o.mds.push_back(Json{{"spec", {{"replicas", s.desired}}},
                           {"status",
                            {{"replicas", s.current},
                             {"readyReplicas", s.ready},
                             {"upToDateReplicas", s.upToDate}}}});
    }
    if (auto it = machineVersions_.find(key); it != machineVersions_.end()) {
      for (const auto& v : it->second) o.machines.push_back(Json{{"spec", {{"version", v}}}});
    }
    out.push_back(clusterInfoFor(o, now));
  }
  return out;
}

void sortClusterInfos(std::vector<ClusterInfo>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ClusterInfo& a, const ClusterInfo& b) {
    return std::tie(a.Namespace, a.Name) < std::tie(b.Namespace, b.Name);
  });
}

// ---- operation annotations ----

Result<OperationStatus> parseOperationStatus(std::string_view textIn) {
  std::string unescaped = text::replaceAll(std::string(textIn), "\\\"", "\"");
  auto parsed = json::parse(unescaped);
  if (!parsed) return fail(parsed.error().wrap("invalid operation info"));
  if (!parsed->is_object()) return fail("invalid operation info: not a JSON object");
  OperationStatus status;
  // Keys match without regard to case, as the writers of this annotation decode them.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const Json& v = it.value();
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

bool isOperationStalled(const Json& cluster, std::string_view operation,
                        sc::system_clock::time_point now) {
  auto info = obj::annotation(cluster, kOperationInfoAnnotation);
  auto observed = obj::annotation(cluster, kOperationLastObservedAnnotation);
  if (!info || !observed) return false;
  auto status = parseOperationStatus(*info);
  if (!status || status->Operation != operation) return false;
  auto when = parseOperationTimestamp(*observed);
  if (!when) return false;
  return now - *when > sc::seconds(status->OperationTimeout);
}

std::string formatOperationTimestamp(sc::system_clock::time_point when) {
  auto ns = sc::time_point_cast<sc::nanoseconds>(when);
  auto day = sc::floor<sc::days>(ns);
  sc::year_month_day ymd{day};
  sc::hh_mm_ss<sc::nanoseconds> tod{ns - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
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
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offH, offM;
  if (!expect(s, pos, ' ') || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad();
  int sign = s[pos++] == '-' ? -1 : 1;
  if (!readDigits(s, pos, 2, offH) || !readDigits(s, pos, 2, offM) || !expect(s, pos, ' ')) {
    return bad();
  }
  std::string_view zone = s.substr(pos);
  if (zone.empty() || std::any_of(zone.begin(), zone.end(), [](char c) {
        return !std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-';
      })) {
    return bad();
  }
  sc::year_month_day ymd{sc::year(year), sc::month(static_cast<unsigned>(month)),
                         sc::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || offH > 23 || offM > 59) return bad();
  const sc::sys_seconds local =
      sc::sys_days(ymd) + sc::hours(hour) + sc::minutes(minute) + sc::seconds(second);
  const sc::seconds offset = sign * (sc::hours(offH) + sc::minutes(offM));
  auto when = toSystemTime(local - offset, sc::nanoseconds(nanos));
  if (!when) return bad();
  return *when;
}

}  // namespace brevik::lifecycle
