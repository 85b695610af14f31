/*
 * Finds the virtual machines of one cluster through the Kubernetes API and turns them into a
 * record of node IDs, names, addresses, operating systems and ssh credentials. Both clients share
 * one discovery path: list the VMs by label, drop those not powered on, sort the rest by
 * readiness, then work out the system and address of each. The rules in the first half work on
 * plain JSON and reach the API only through the OS image getter. The clients differ in whether a
 * missing password is fatal and in where one warning goes. The end builds them from a kubeconfig,
 * a given configuration or the in-cluster environment.
 */
#include "bundle/inventory/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <type_traits>

#include "bundle/log/log.hpp"
#include "kube/base64.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace brevik::bundle {

namespace {

const kube::GroupVersionResource kClustersGVR{"cluster.x-k8s.io", "v1beta1", "clusters"};
const kube::GroupVersionResource kSecretsGVR{"", "v1", "secrets"};
const kube::GroupVersionResource kVirtualMachinesGVR{"vmoperator.orvane.com", "v1alpha2",
                                                     "virtualmachines"};
const kube::GroupVersionResource kMachinesGVR{"orvane.infrastructure.cluster.x-k8s.io", "v1beta2",
                                              "alderamachines"};
const kube::GroupVersionResource kOSImagesGVR{"run.kestrel.orvane.com", "v1alpha3", "osimages"};

constexpr std::string_view kPrimaryVMLabel = "capald.orvane.com/cluster.name=";
constexpr std::string_view kFallbackVMLabel = "capdra.orvane.com/cluster.name=";
constexpr std::string_view kMachineClusterLabel = "cluster.x-k8s.io/cluster-name=";
constexpr std::string_view kResolveOSImageAnnotation = "run.kestrel.orvane.com/resolve-os-image";

using kube::at;

// The text at a path, or "" when absent or not text.
std::string textAt(const Json& object, std::initializer_list<std::string_view> path) {
  const Json* v = at(object, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string vmName(const Json& vm) {
  return textAt(vm, {"metadata", "name"});
}

// Returns a reference into the list, or to a shared empty array when items is missing or not an
// array, so the result must not be used after the list is gone.
const Json& itemsOf(const Json& list) {
  static const Json empty = Json::array();
  const Json* items = at(list, {"items"});
  return items != nullptr && items->is_array() ? *items : empty;
}

// The process's plain log line on standard error: "2025/03/04 05:06:07 text".
void plainLog(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf + std::string(text);
  if (line.back() != '\n') line += '\n';
  std::cerr << line << std::flush;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 2025-03-04 the era is 5, the year within it 25 and the day of year 3, so
  // the day of era is 9134 and the result is 5 * 146097 + 9134 - 719468 = 20151.
  y -= m <= 2;
  // Integer division truncates toward zero, so the shift by 399 rounds negative years down: year
  // -1 lands in era -1 as its year 399, which keeps yoe from going negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

// The order of this list is the order of comparison in compareVMReadiness: an earlier type decides
// before a later one is looked at, so moving an entry can change which nodes come first.
const std::vector<std::string>& readinessConditionTypes() {
  static const std::vector<std::string> types = {
      "Ready",
      "GuestBootstrap",
      "GuestCustomization",
      "VirtualMachineBootstrapReady",
      "VirtualMachineClassConfigurationSynced",
      "VirtualMachineClassReady",
      "VirtualMachineConditionPlacementReady",
      "VirtualMachineConditionVMSetResourcePolicyReady",
      "VirtualMachineCreated",
      "VirtualMachineImageReady",
      "VirtualMachineNetworkReady",
      "VirtualMachineReconcileReady",
      "VirtualMachineStorageReady",
  };
  return types;
}

// ---------------------------------------------------------------------------------------------
// Pure rules

bool isControlPlaneVM(const Json& vm) {
  // Either label is enough, matching the two label families used to list the VMs. The label key is
  // one path element, so its dots and slash are not split.
  for (const char* label : {"capald.orvane.com/cluster.role", "capdra.orvane.com/cluster.role"}) {
    const Json* v = at(vm, {"metadata", "labels", label});
    if (v != nullptr && v->is_string() && v->get<std::string>() == "controlplane") return true;
  }
  return false;
}

// Fails with a different message for a missing status, a missing uniqueID and one that is empty or
// not text. collectVMSortEntries passes the failure on, so one powered-on VM without an ID ends
// the whole discovery.
Result<std::string> extractVMID(const Json& vm) {
  const std::string name = vmName(vm);
  const Json* status = at(vm, {"status"});
  if (status == nullptr || !status->is_object()) {
    return fail(fmt::format("unable to get status object for cluster node {}", name));
  }
  auto it = status->find("uniqueID");
  if (it == status->end()) {
    return fail(
        fmt::format("unable to get VM ID for cluster node {}: uniqueID field not found", name));
  }
  if (!it->is_string() || it->get<std::string>().empty()) {
    return fail(fmt::format(
        "unable to get VM ID for cluster node {}: uniqueID is not a valid string", name));
  }
  return it->get<std::string>();
}

// Reads the text from left to right with i as the cursor and gives the UTC instant as time since
// 1970, or nothing as soon as a part does not fit. The letters T and Z must be upper case, and a
// zone is required.
std::optional<std::chrono::nanoseconds> parseRFC3339(std::string_view s) {
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it serves as an index into kDays.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int maxDay = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day > maxDay || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 100000000 ns and each next one a tenth of that: ".25"
    // gives 200000000 + 50000000. After nine digits the scale is 0, and further digits are read
    // without effect.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (expect('Z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // A zone ahead of UTC has a positive offset, which is subtracted below: 05:06:07+02:00 has an
    // offset of 7200 seconds and becomes 03:06:07 UTC. Times written in different zones can thus
    // be compared directly.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

// Reduces the conditions to one entry per type, preferring the latest transition time, and returns
// them sorted by type. Entries that are not objects or have no type are dropped; a missing status
// stays empty, which conditionRank later counts as 0.
std::vector<VmConditionEntry> extractVMConditions(const Json& vm) {
  struct Kept {
    VmConditionEntry entry;
    std::optional<std::chrono::nanoseconds> time;
  };
  std::map<std::string, Kept> byType;
  const Json* conditions = at(vm, {"status", "conditions"});
  if (conditions != nullptr && conditions->is_array()) {
    for (const Json& c : *conditions) {
      if (!c.is_object()) continue;
      auto t = c.find("type");
      if (t == c.end() || !t->is_string() || t->get<std::string>().empty()) continue;
      Kept next;
      next.entry.Type = t->get<std::string>();
      auto st = c.find("status");
      if (st != c.end() && st->is_string()) next.entry.Status = st->get<std::string>();
      auto ltt = c.find("lastTransitionTime");
      // A time that does not parse leaves next.time empty, so it is treated like a missing one.
      if (ltt != c.end() && ltt->is_string()) next.time = parseRFC3339(ltt->get<std::string>());
      auto it = byType.find(next.entry.Type);
      if (it == byType.end()) {
        byType.emplace(next.entry.Type, std::move(next));
        continue;
      }
      const Kept& kept = it->second;
      bool replace;
      if (kept.time && next.time) {
        replace = *next.time >= *kept.time;  // equal times: the later entry wins
      } else if (kept.time || next.time) {
        replace = next.time.has_value();  // a time beats none
      } else {
        // Without a time on either side the position in the list decides, and the later entry
        // wins.
        replace = true;
      }
      if (replace) it->second = std::move(next);
    }
  }
  std::vector<VmConditionEntry> out;
  out.reserve(byType.size());
  for (auto& [type, kept] : byType) out.push_back(std::move(kept.entry));  // map: sorted by type
  return out;
}

namespace {

const VmConditionEntry* findCondition(const std::vector<VmConditionEntry>& conditions,
                                      std::string_view type) {
  for (const auto& c : conditions) {
    if (c.Type == type) return &c;
  }
  return nullptr;
}

}  // namespace

// Ranks True as 2, Unknown as 1 and the rest as 0. A missing condition thus ranks the same as
// False, so a node that lacks a type is not told apart from one that fails it.
int conditionRank(const std::vector<VmConditionEntry>& conditions, std::string_view type) {
  const VmConditionEntry* c = findCondition(conditions, type);
  if (c == nullptr) return 0;
  if (text::equalFold(c->Status, "True")) return 2;
  if (text::equalFold(c->Status, "Unknown")) return 1;
  return 0;
}

bool toolsRunning(const std::vector<VmConditionEntry>& conditions) {
  // When this condition is present it settles the answer, even if it is False while
  // VirtualMachineTools is True. The second type is consulted only in its absence.
  if (const VmConditionEntry* c = findCondition(conditions, "VirtualMachineToolsRunning")) {
    return text::equalFold(c->Status, "True");
  }
  const VmConditionEntry* c = findCondition(conditions, "VirtualMachineTools");
  return c != nullptr && text::equalFold(c->Status, "True");
}

// Gives a negative result when a should come first. Running guest tools weigh most, then the rank
// of VirtualMachineTools, then the listed types in order; name and ID break the remaining ties, so
// the order does not depend on how the API listed the VMs. If the tools conditions are equal,
// Ready being Unknown on a (1) and True on b (2) returns 1 and puts b first.
int compareVMReadiness(const VmSortEntry& a, const VmSortEntry& b) {
  bool ta = toolsRunning(a.conditions);
  bool tb = toolsRunning(b.conditions);
  if (ta != tb) return ta ? -1 : 1;
  auto byRank = [&](std::string_view type) {
    int ra = conditionRank(a.conditions, type);
    int rb = conditionRank(b.conditions, type);
    return ra == rb ? 0 : (ra > rb ? -1 : 1);
  };
  if (int c = byRank("VirtualMachineTools"); c != 0) return c;
  for (const auto& type : readinessConditionTypes()) {
    if (int c = byRank(type); c != 0) return c;
  }
  if (int c = a.name.compare(b.name); c != 0) return c < 0 ? -1 : 1;
  if (int c = a.vmid.compare(b.vmid); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

void sortVMEntries(std::vector<VmSortEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const VmSortEntry& a, const VmSortEntry& b) {
    return compareVMReadiness(a, b) < 0;
  });
}

// Skips VMs whose power state is missing or not poweredOn with a log line, before the ID is looked
// at, so a VM that is switched off needs no uniqueID. Input that is not an array gives an empty
// result.
Result<std::vector<VmSortEntry>> collectVMSortEntries(const Json& vms) {
  std::vector<VmSortEntry> entries;
  if (!vms.is_array()) return entries;
  for (const Json& vm : vms) {
    const std::string name = vmName(vm);
    const Json* power = at(vm, {"status", "powerState"});
    if (power == nullptr || !power->is_string()) {
      log::Infof("cluster node {} is in an unknown power state\n", name);
      continue;
    }
    if (!text::equalFold(power->get<std::string>(), "poweredOn")) {
      log::Infof("warning: cluster node {} is not powered on\n", name);
      continue;
    }
    VmSortEntry entry;
    entry.vmid = BREVIK_TRY(extractVMID(vm));
    entry.vm = vm;
    entry.name = name;
    entry.isCP = isControlPlaneVM(vm);
    entry.conditions = extractVMConditions(vm);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads the annotation as comma-separated key=value pairs, ignoring case and surrounding spaces.
// One matching pair is enough: "os-name=linux, OS-Type=Windows" gives true. Parts without "=" are
// passed over.
bool resolveOSImageAnnotationIsWindows(std::string_view annotation) {
  for (const auto& part : text::split(text::toLower(annotation), ",")) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = text::trimSpace(std::string_view(part).substr(0, eq));
    std::string_view value = text::trimSpace(std::string_view(part).substr(eq + 1));
    if ((key == "os-name" || key == "os-type") && value == "windows") return true;
  }
  return false;
}

// Decides from the OS image when it can be read, and otherwise from the annotation on the machine
// that owns the VM. Linux is the answer wherever the evidence is missing, so a Windows node is
// recognised only by a positive match.
int DetermineVmType(const Json& vm, const Json& machines, const OSImageGetter& getOSImage) {
  const std::string name = vmName(vm);
  const std::string imageName = textAt(vm, {"spec", "imageName"});
  if (imageName.empty()) {
    log::Warnf("VM spec.imageName not found ({}); defaulting to Linux", name);
    return kVmTypeLinux;
  }
  Result<Json> image =
      getOSImage ? getOSImage(imageName) : Result<Json>(fail("no OS image reader"));
  if (image) {
    const std::string osType = textAt(*image, {"spec", "os", "type"});
    if (text::toLower(osType).find("windows") != std::string::npos) {
      log::Infof("Found Windows VM by os.type from OSImage: VM={}, osImage={}, os.type={}", name,
                 imageName, osType);
      return kVmTypeWindows;
    }
    const std::string osName = textAt(*image, {"spec", "os", "name"});
    if (text::toLower(osName).find("windows") != std::string::npos) {
      log::Infof("Found Windows VM by os.name from OSImage: VM={}, osImage={}, os.name={}", name,
                 imageName, osName);
      return kVmTypeWindows;
    }
    // A readable image is final: the annotation is not consulted even when both OS fields are
    // empty.
    return kVmTypeLinux;
  }
  log::Warnf(
      "Failed to get OSImage: {}, imageName={}, will fall back to AlderaMachine annotation check",
      image.error().message(), imageName);
  const Json* owners = at(vm, {"metadata", "ownerReferences"});
  if (owners == nullptr || !owners->is_array() || owners->empty()) return kVmTypeLinux;
  // The first owner reference is the one that counts. It is matched by uid, which, unlike a name,
  // is not reused when an object is deleted and created again.
  const std::string ownerUid = textAt((*owners)[0], {"uid"});
  if (ownerUid.empty() || !machines.is_array()) return kVmTypeLinux;
  for (const Json& machine : machines) {
    if (textAt(machine, {"metadata", "uid"}) != ownerUid) continue;
    const Json* annotations = at(machine, {"metadata", "annotations"});
    if (annotations == nullptr || !annotations->is_object()) return kVmTypeLinux;
    auto a = annotations->find(std::string(kResolveOSImageAnnotation));
    if (a == annotations->end() || !a->is_string()) return kVmTypeLinux;
    const std::string value = a->get<std::string>();
    if (resolveOSImageAnnotationIsWindows(value)) {
      log::Infof("Found Windows VM by VirtualMachineSet annotation: annotation={}", value);
      return kVmTypeWindows;
    }
    return kVmTypeLinux;
  }
  return kVmTypeLinux;
}

// Turns the maps keyed by VM ID into one record per ID, in the order of VmIdList. An ID absent
// from a map gets a default value for that field, so an incomplete record still yields a node.
std::vector<Node> ClusterInfo::Nodes() const {
  auto find = [](const auto& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? typename std::decay_t<decltype(map)>::mapped_type{} : it->second;
  };
  const std::set<std::string> controlPlane(ControlPlaneList.begin(), ControlPlaneList.end());
  std::vector<Node> nodes;
  nodes.reserve(VmIdList.size());
  for (const auto& id : VmIdList) {
    nodes.push_back(Node{.id = id,
                         .hostName = find(VmHostNameMap, id),
                         .address = find(VmIPMap, id),
                         .windows = find(VmType, id) == kVmTypeWindows,
                         .controlPlane = controlPlane.contains(id)});
  }
  return nodes;
}

// Keeps the order of the entries, so after sorting, VmIdList and ControlPlaneList both start with
// the readiest node of their kind. A VM without a usable address stays in the record with an empty
// one. DetermineVmType may read an OS image through the getter for each VM, without reuse between
// VMs.
ClusterInfo assembleClusterInfo(const std::vector<VmSortEntry>& entries, const Json& machines,
                                const OSImageGetter& getOSImage) {
  ClusterInfo info;
  for (const auto& e : entries) {
    info.VmIdList.push_back(e.vmid);
    info.VmHostNameMap[e.vmid] = e.name;
    info.VmType[e.vmid] = DetermineVmType(e.vm, machines, getOSImage);
    std::string ip;
    const Json* addr = at(e.vm, {"status", "network", "primaryIP4"});
    if (addr == nullptr || (addr->is_string() && addr->get<std::string>().empty())) {
      log::Warnf(
          "VM {} does not have status.network.primaryIP4 field; using empty string (acceptable "
          "for GuestOps mode)",
          e.name);
    } else if (!addr->is_string()) {
      log::Warnf("VM {} has invalid status.network.primaryIP4 field, will use empty string",
                 e.name);
    } else {
      ip = addr->get<std::string>();
    }
    info.VmIPMap[e.vmid] = ip;
    if (e.isCP) info.ControlPlaneList.push_back(e.vmid);
  }
  return info;
}

// Sorts the pairs as text, so the line reads by node name rather than by readiness, for example
// "cp-1=vm-7, md-1=vm-3".
std::string vmNameToIdMapping(const ClusterInfo& info) {
  std::vector<std::string> pairs;
  for (const auto& id : info.VmIdList) {
    auto it = info.VmHostNameMap.find(id);
    pairs.push_back(fmt::format("{}={}", it == info.VmHostNameMap.end() ? "" : it->second, id));
  }
  std::sort(pairs.begin(), pairs.end());
  return text::join(pairs, ", ");
}

// ---------------------------------------------------------------------------------------------
// Access

Result<void> ValidateCluster(kube::DynamicClient& client, const std::string& cluster,
                             const std::string& namespaceName) {
  // Lists with a name filter instead of reading the object, so a cluster that does not exist shows
  // up as an empty list and gets the NotFound kind, apart from a failed request.
  auto list = client.list(
      kClustersGVR, {.namespaceName = namespaceName, .fieldSelector = "metadata.name=" + cluster});
  if (!list) {
    return fail(list.error().wrap(
        fmt::format("cannot access cluster {} in namespace {}", cluster, namespaceName)));
  }
  if (itemsOf(*list).empty()) {
    return fail(fmt::format("cluster {} not found in namespace {}", cluster, namespaceName),
                ErrorKind::NotFound);
  }
  return {};
}

Result<std::string> getSecret(kube::DynamicClient& client, const std::string& name,
                              const std::string& namespaceName, const std::string& key) {
  auto secret = client.get(kSecretsGVR, namespaceName, name);
  if (!secret) {
    return fail(secret.error().wrap(
        fmt::format("cannot access secret {} in namespace {}", name, namespaceName)));
  }
  const Json* value = at(*secret, {"data", key.c_str()});
  if (value == nullptr || !value->is_string()) {
    return fail(fmt::format("cannot parse secret {} in namespace {}", name, namespaceName),
                ErrorKind::Invalid);
  }
  // Kubernetes delivers the values under a secret's data in base64, so the text is decoded before
  // it is returned.
  auto decoded = kube::base64Decode(value->get<std::string>());
  if (!decoded) {
    return fail(decoded.error().wrap(
        fmt::format("cannot decode secret {} in namespace {}", name, namespaceName)));
  }
  return std::move(*decoded);
}

namespace {

// Where the machine-list warning goes: the bundler log or the plain standard-error logger.
enum class WarningSink { BundleLog, PlainLog };

[[nodiscard]] Result<Json> listVMs(kube::DynamicClient& client, std::string_view label,
                                   const std::string& cluster, const std::string& namespaceName) {
  auto list = client.list(kVirtualMachinesGVR, {.namespaceName = namespaceName,
                                                .labelSelector = std::string(label) + cluster});
  if (!list) {
    // The text names the cluster only; the cause stays reachable for kind checks.
    return fail(
        Error::withCause(fmt::format("unable to list VMs in cluster {}", cluster), list.error()));
  }
  return itemsOf(*list);
}

// Steps shared by both clients: VMs (with the fallback label), machines, ordering, record.
[[nodiscard]] Result<ClusterInfo> discoverVMs(kube::DynamicClient& client,
                                              const std::string& cluster,
                                              const std::string& namespaceName,
                                              WarningSink warnings) {
  // A failed request ends discovery here; the fallback label is tried further down only when this
  // listing succeeds with no VMs.
  Json vms = BREVIK_TRY(listVMs(client, kPrimaryVMLabel, cluster, namespaceName));
  Json machines = Json::array();
  auto machineList =
      client.list(kMachinesGVR, {.namespaceName = namespaceName,
                                 .labelSelector = std::string(kMachineClusterLabel) + cluster});
  // The machines serve only DetermineVmType's annotation check, so a failed listing is just a
  // warning and leaves the array empty; a VM whose image cannot be read then counts as Linux.
  if (machineList) {
    machines = itemsOf(*machineList);
  } else {
    std::string warning = fmt::format("Warning: unable to list VMs in cluster {}, errMsg: {}",
                                      cluster, machineList.error().message());
    if (warnings == WarningSink::BundleLog) {
      log::Infof("{}", warning);
    } else {
      plainLog(warning);
    }
  }
  if (vms.empty()) vms = BREVIK_TRY(listVMs(client, kFallbackVMLabel, cluster, namespaceName));

  auto entries = BREVIK_TRY(collectVMSortEntries(vms));
  sortVMEntries(entries);
  // The getter holds client by reference and is used only before this function returns. Images are
  // read with an empty namespace.
  OSImageGetter getOSImage = [&client](const std::string& name) {
    return client.get(kOSImagesGVR, "", name);
  };
  return assembleClusterInfo(entries, machines, getOSImage);
}

void logMapping(const ClusterInfo& info, const std::string& cluster,
                const std::string& namespaceName) {
  if (info.VmIdList.empty()) return;
  log::Infof("cluster {} (namespace {}) VM name to VM ID mapping: {}", cluster, namespaceName,
             vmNameToIdMapping(info));
}

std::string passwordSecretName(const std::string& cluster) {
  return cluster + "-ssh-password";
}
std::string keySecretName(const std::string& cluster) {
  return cluster + "-ssh";
}
// For cluster wc-1 the password comes from this key of the secret wc-1-ssh-password, and the
// private key from ssh-privatekey of the secret wc-1-ssh.
constexpr const char* kPasswordKey = "ssh-passwordkey";
constexpr const char* kPrivateKeyKey = "ssh-privatekey";

}  // namespace

Result<void> KubeClient::CheckClusterExists(const std::string& cluster,
                                            const std::string& namespaceName) {
  return ValidateCluster(client_, cluster, namespaceName);
}

Result<ClusterInfo> KubeClient::GetClusterInfo(const std::string& cluster,
                                               const std::string& namespaceName) {
  // Missing credentials are not fatal here: the run refuses the channel that needs them.
  auto password = getSecret(client_, passwordSecretName(cluster), namespaceName, kPasswordKey);
  if (!password) log::Debug("node password not available: {}", password.error().message());
  auto key = getSecret(client_, keySecretName(cluster), namespaceName, kPrivateKeyKey);
  if (!key) log::Debug("node private key not available: {}", key.error().message());

  ClusterInfo info =
      BREVIK_TRY(discoverVMs(client_, cluster, namespaceName, WarningSink::BundleLog));
  // The credentials go in after discovery, because discoverVMs builds the record without them; a
  // failed read leaves the field as it was.
  if (password) info.ClusterSshPassword = std::move(*password);
  if (key) info.ClusterSshPrivateKey = std::move(*key);
  logMapping(info, cluster, namespaceName);
  return info;
}

Result<void> ServiceAccountClient::CheckClusterExists(const std::string& cluster,
                                                      const std::string& namespaceName) {
  return ValidateCluster(client_, cluster, namespaceName);
}

// The password is required here and read first, so a run without it fails before the VMs are
// listed. The private key stays optional, and its absence is logged at debug level.
Result<ClusterInfo> ServiceAccountClient::GetClusterInfo(const std::string& cluster,
                                                         const std::string& namespaceName) {
  std::string password =
      BREVIK_TRY_WRAP(getSecret(client_, passwordSecretName(cluster), namespaceName, kPasswordKey),
                      "unable to get cluster node ssh password");
  ClusterInfo info =
      BREVIK_TRY(discoverVMs(client_, cluster, namespaceName, WarningSink::PlainLog));
  info.ClusterSshPassword = std::move(password);
  auto key = getSecret(client_, keySecretName(cluster), namespaceName, kPrivateKeyKey);
  if (key) {
    info.ClusterSshPrivateKey = std::move(*key);
  } else {
    log::Debug("node private key not available: {}", key.error().message());
  }
  logMapping(info, cluster, namespaceName);
  return info;
}

// Goes from the kubeconfig file to connection settings to a transport, which is moved into the new
// client. A failure at one step ends the chain with that step's text; the first two steps share
// one.
Result<std::unique_ptr<KubeClient>> NewClient(const std::string& kubeconfigPath) {
  auto config = kube::loadKubeconfig(kubeconfigPath);
  if (!config) return fail(config.error().wrap("unable to read kubeconfig"));
  auto rest = kube::restConfigFromKubeconfig(*config, "");
  if (!rest) return fail(rest.error().wrap("unable to read kubeconfig"));
  auto transport = kube::newCurlTransport(*rest);
  if (!transport) return fail(transport.error().wrap("unable to create kubernetes client"));
  return std::make_unique<KubeClient>(std::move(*transport));
}

InClusterEnvironment InClusterEnvironment::fromProcess() {
  InClusterEnvironment env;
  if (const char* h = std::getenv("KUBERNETES_SERVICE_HOST")) env.host = h;
  if (const char* p = std::getenv("KUBERNETES_SERVICE_PORT")) env.port = p;
  return env;
}

namespace {

// A service account's token and CA bundle are small; anything larger is not one.
constexpr std::size_t kServiceAccountFileLimit = 1 << 20;

}  // namespace

Result<kube::RestConfig> inClusterConfig(const InClusterEnvironment& env) {
  if (env.host.empty() || env.port.empty()) {
    return fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string token =
      BREVIK_TRY(readWholeFile(env.serviceAccountDir + "/token", kServiceAccountFileLimit));
  kube::RestConfig config;
  // A colon in the host marks an IPv6 address, which needs brackets in a URL so that its colons
  // are not mistaken for the port separator.
  bool ipv6 = env.host.find(':') != std::string::npos;
  config.host = fmt::format("https://{}:{}", ipv6 ? "[" + env.host + "]" : env.host, env.port);
  // A token file may end in a newline, which must not become part of the token.
  config.bearerToken = std::string(text::trimSpace(token));
  // A missing CA bundle leaves the system's trust store in charge, as other clients do.
  if (auto ca = readWholeFile(env.serviceAccountDir + "/ca.crt", kServiceAccountFileLimit))
    config.caData = std::move(*ca);
  return config;
}

Result<std::unique_ptr<ServiceAccountClient>> NewClientFromInCluster(
    const InClusterEnvironment& env) {
  auto config = inClusterConfig(env);
  if (!config) return fail(config.error().wrap("failed to get in-cluster configuration"));
  return NewClientFromConfig(&*config);
}

Result<std::unique_ptr<ServiceAccountClient>> NewClientFromConfig(const kube::RestConfig* config) {
  if (config == nullptr) return fail("rest config cannot be nil");
  auto transport = kube::newCurlTransport(*config);
  if (!transport) {
    return fail(transport.error().wrap("unable to create kubernetes client from config"));
  }
  return std::make_unique<ServiceAccountClient>(std::move(*transport), *config);
}

}  // namespace brevik::bundle
