// Machine health checks: the parsers of the command-line forms, the record edits, and the
// lifecycle operations behind `machinehealthcheck ... get`, `set` and `delete`.
#include "operations/mhc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <span>

#include "operations/brevikclient.hpp"
#include "operations/topology.hpp"
#include "kube/errors.hpp"
#include "kube/objects.hpp"
#include "log/log.hpp"
#include "util/duration.hpp"
#include "util/text.hpp"

namespace brevik::operations {
namespace {

// Reads, sets and deletes machine health checks, which live in separate MachineHealthCheck objects
// for clusters without a topology and as a healthCheck section inside the Cluster for those with
// one. Set and delete first find the cluster, fill an empty namespace from it and then branch on
// its topology, while get lists the separate objects. The parsers turn operator text into JSON
// values, and the edit helpers write these into a local document. A set sends that document only
// after every option has parsed, so a bad option changes nothing on the server.
constexpr std::string_view kConditionTypes[] = {"Ready", "MemoryPressure", "DiskPressure",
                                                "PIDPressure", "NetworkUnavailable"};
constexpr std::string_view kConditionStatuses[] = {"True", "False", "Unknown"};

constexpr const char* kDefaultNodeStartupTimeout = "20m";
constexpr const char* kDefaultMaxUnhealthy = "100%";

bool oneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// An integer as a decimal text with an optional sign and nothing else.
std::optional<int64_t> parseInteger(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped first:
  // "+5" reads as 5.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code covers text without digits and numbers beyond 64 bits; the end check refuses
  // trailing characters, as in "5x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using kube::field;
using topology::objectAt;

// A missing list, a value that is not an array and an empty array all count as no conditions. The
// class defaults fill a section only in that case, and setClassyHealthCheck refuses to store such
// a section.
bool hasConditions(const Json& section) {
  const Json* checks = field(section, "checks");
  const Json* conds = checks ? field(*checks, "unhealthyNodeConditions") : nullptr;
  return conds && conds->is_array() && !conds->empty();
}

}  // namespace

// All four keys are written for every record, so output for a check without a status still has a
// "status" key.
void to_json(Json& j, const MachineHealthCheck& mhc) {
  j = Json::object();
  j["name"] = mhc.Name;
  j["namespace"] = mhc.Namespace;
  j["spec"] = mhc.Spec;
  j["status"] = mhc.Status;
}

// ---- parsers ----

Result<std::pair<std::string, std::string>> parseMatchLabel(std::string_view text) {
  auto parts = text::split(text, ":");
  // Exactly one colon is accepted: both "key" and "a:b:c" are refused, and the check guards the
  // two accesses below.
  if (parts.size() != 2) {
    return fail("please specify the matchLabels using the following format: label-key:label-value",
                ErrorKind::Invalid);
  }
  return std::pair{std::string(text::trimSpace(parts[0])), std::string(text::trimSpace(parts[1]))};
}

// Picks the one label that selects a check. The first usable entry wins, entries with other keys
// are skipped, and without a usable entry the default key depends on whether the cluster is
// class-based. A missing value means that any value of that label matches. The control plane key
// is returned without its value, even when one was given.
MatchLabel ParseMatchLabels(const std::vector<std::string>& labels, ClassBased classBased) {
  for (const auto& entry : labels) {
    auto parts = text::split(entry, ":");
    const std::string_view key = text::trimSpace(parts[0]);
    if (key == kMHCControlPlaneLabel) return {std::string(key), std::nullopt};
    // A deployment entry without a value is passed over, so the search goes on and may end at the
    // default key.
    if (key == kMHCDeploymentLabel && parts.size() == 2) {
      return {std::string(key), std::string(text::trimSpace(parts[1]))};
    }
  }
  return {std::string(classBased == ClassBased::Yes ? kMHCDeploymentLabel : kMHCNodePoolLabel),
          std::nullopt};
}

// Turns a duration text into whole seconds: "5m" gives 300 and "20m" gives 1200. Both a text that
// does not parse and a number outside 32 bits are reported with the same outer message.
Result<int32_t> parseTimeoutSeconds(std::string_view text) {
  auto d = parseDuration(text);
  if (!d) return fail(d.error().wrap("cannot parse the timeout value"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  // Cut to 32 bits, a long duration would come back as some other, possibly negative, number.
  if (seconds > std::numeric_limits<int32_t>::max() ||
      seconds < std::numeric_limits<int32_t>::min()) {
    return fail(
        Error(fmt::format("duration {} is out of range", text::quote(text)), ErrorKind::Invalid)
            .wrap("cannot parse the timeout value"));
  }
  return static_cast<int32_t>(seconds);
}

// Builds one condition entry, so "Ready:False:5m" becomes type Ready, status False and
// timeoutSeconds 300. Type and status must match the tables exactly, in the same case and without
// spaces around them, since nothing is trimmed here.
Result<Json> parseUnhealthyCondition(std::string_view text) {
  auto parts = text::split(text, ":");
  // The count is checked before the three parts are indexed below.
  if (parts.size() != 3) {
    return fail(
        "please specify the unhealthConditions using the following format:  "
        "NodeConditionType:ConditionStatus:Timeout",
        ErrorKind::Invalid);
  }
  if (!oneOf(parts[0], kConditionTypes)) {
    return fail(fmt::format("NodeConditionType {} is not supported", parts[0]), ErrorKind::Invalid);
  }
  if (!oneOf(parts[1], kConditionStatuses)) {
    return fail(fmt::format("ConditionStatus {} is not supported", parts[1]), ErrorKind::Invalid);
  }
  const int32_t timeout = BREVIK_TRY(parseTimeoutSeconds(parts[2]));
  Json cond = Json::object();
  cond["type"] = parts[0];
  cond["status"] = parts[1];
  cond["timeoutSeconds"] = timeout;
  return cond;
}

// Keeps the two accepted forms apart by JSON type: "3" becomes the number 3, while "40%" stays the
// text "40%".
Result<Json> parseMaxUnhealthy(std::string_view text) {
  if (auto n = parseInteger(text)) return Json(*n);
  if (!text.ends_with('%')) {
    return fail(fmt::format("MaxUnhealthy {} is not supported. It could be either an absolute "
                            "number or a percentage",
                            text),
                ErrorKind::Invalid);
  }
  // The sign is removed only for the range check. "40%" is checked as 40, "101%" is out of range,
  // and "%" alone leaves no number to parse.
  auto percent = parseInteger(text::replaceAll(std::string(text), "%", ""));
  if (!percent || *percent < 0 || *percent > 100) {
    return fail(fmt::format("Invalid percentage for MaxUnhealthy {}", text), ErrorKind::Invalid);
  }
  // The text is returned as given, because without the percent sign it would read as an absolute
  // count.
  return Json(std::string(text));
}

// ---- records ----

std::vector<Json> filterHealthChecks(const std::vector<Json>& listed,
                                     const HealthCheckFilter& filter) {
  std::vector<Json> out;
  for (const auto& item : listed) {
    kube::MachineHealthCheck mhc(item);
    // The cluster name is compared in every case; the namespace, name and label key below restrict
    // the result only when they are not empty.
    if (mhc.clusterName() != filter.ClusterName) continue;
    if (!filter.Namespace.empty() && mhc.namespaceName() != filter.Namespace) continue;
    if (!filter.Name.empty() && mhc.name() != filter.Name) continue;
    if (!filter.LabelKey.empty()) {
      const Json* labels = kube::lookup(item, "spec.selector.matchLabels");
      const Json* value = labels ? field(*labels, filter.LabelKey) : nullptr;
      if (!value) continue;
      // Without a label value the presence of the key is enough. With one, the stored value must
      // be a text equal to it.
      if (filter.LabelValue && !(value->is_string() && *value == *filter.LabelValue)) continue;
    }
    out.push_back(item);
  }
  return out;
}

// Tells whether a check selects worker nodes: one of the two node labels must hold a non-empty
// text. A check that carries only the control plane label, or no labels object, gives false.
bool isNodeHealthCheck(const MachineHealthCheck& mhc) {
  const Json* labels = kube::lookup(mhc.Spec, "selector.matchLabels");
  if (!labels || !labels->is_object()) return false;
  for (auto key : {kMHCNodePoolLabel, kMHCDeploymentLabel}) {
    const Json* v = field(*labels, key);
    if (v && v->is_string() && !v->get<std::string>().empty()) return true;
  }
  return false;
}

namespace {

// Adds each condition, or replaces the timeout of the entry at the same position of `reference`
// with the same type and status (only with `update`).
Result<void> applyConditions(Json& conditions, const Json* reference, bool update,
                             const std::vector<std::string>& given) {
  // Entries are applied in the order given and directly in `conditions`, so a later bad entry
  // fails after earlier ones were written. The callers pass the error on and their edited document
  // is never sent.
  for (const auto& text : given) {
    Json cond = BREVIK_TRY(parseUnhealthyCondition(text));
    bool replaced = false;
    if (update && reference && reference->is_array()) {
      for (size_t i = 0; i < reference->size(); ++i) {
        // Entries as the server holds them: fields of the wrong type read as absent, and an entry
        // that is not an object is not replaced.
        const Json& r = (*reference)[i];
        auto textOf = [&](const char* key) {
          const Json* v = field(r, key);
          return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        // The match is made in `reference` but written to `conditions` at the same index. This
        // holds because `conditions` starts with the same entries and only grows at its end. With
        // Ready/False and Ready/Unknown stored, "Ready:Unknown:10m" matches index 1, sets its
        // timeout to 600 and adds nothing.
        if (r.is_object() && textOf("type") == cond["type"] && textOf("status") == cond["status"] &&
            i < conditions.size() && conditions[i].is_object()) {
          conditions[i]["timeoutSeconds"] = cond["timeoutSeconds"];
          replaced = true;
          break;
        }
      }
    }
    // The entry is moved only when no stored one took its timeout, so `cond` is still whole while
    // the loop above reads it.
    if (!replaced) conditions.push_back(std::move(cond));
  }
  return {};
}

// Labels are set one key at a time: a given key replaces its stored value, and when a key is given
// twice the later value stays.
Result<void> addMatchLabels(Json& spec, const std::vector<std::string>& labels) {
  for (const auto& text : labels) {
    auto [key, value] = BREVIK_TRY(parseMatchLabel(text));
    objectAt(objectAt(spec, "selector"), "matchLabels")[key] = value;
  }
  return {};
}

// The value is parsed before the spec is touched, so an invalid one leaves no half-built
// remediation section behind.
Result<void> setMaxUnhealthy(Json& spec, std::string_view text) {
  Json value = BREVIK_TRY(parseMaxUnhealthy(text));
  objectAt(objectAt(spec, "remediation"), "triggerIf")["unhealthyLessThanOrEqualTo"] =
      std::move(value);
  return {};
}

Result<void> setNodeStartupTimeout(Json& spec, std::string_view text) {
  // The right side of an assignment is evaluated first, so a bad duration returns before "checks"
  // is reached.
  objectAt(spec, "checks")["nodeStartupTimeoutSeconds"] = BREVIK_TRY(parseTimeoutSeconds(text));
  return {};
}

}  // namespace

// Builds a complete check for a cluster that has no matching one. The options are taken by value,
// so the defaults filled in here stay out of the caller's copy. For a cluster "c1" without further
// options the check is named c1, has a startup timeout of 1200 seconds and a limit of "100%", and
// holds two Ready conditions of 300 seconds each.
Result<Json> newPlainHealthCheck(SetMachineHealthCheckOptions o) {
  if (o.MachineHealthCheckName.empty()) o.MachineHealthCheckName = o.ClusterName;
  if (o.MatchLables.empty()) {
    // The defaults are written in the command-line form so that they pass through the same parsers
    // as operator input. For cluster "c1" the label value is "c1-worker-pool".
    o.MatchLables = {fmt::format("{}:{}-{}", kMHCNodePoolLabel, o.ClusterName, "worker-pool")};
  }
  if (o.NodeStartupTimeout.empty()) o.NodeStartupTimeout = kDefaultNodeStartupTimeout;
  if (o.MaxUnhealthy.empty()) o.MaxUnhealthy = kDefaultMaxUnhealthy;
  if (o.UnhealthyConditions.empty()) {
    o.UnhealthyConditions = {fmt::format("{}:{}:{}", "Ready", "False", "5m"),
                             fmt::format("{}:{}:{}", "Ready", "Unknown", "5m")};
  }
  kube::MachineHealthCheck mhc;
  mhc.setName(o.MachineHealthCheckName);
  mhc.setNamespace(o.Namespace);
  Json& spec = objectAt(mhc.raw(), "spec");
  spec["clusterName"] = o.ClusterName;
  BREVIK_CHECK(setNodeStartupTimeout(spec, o.NodeStartupTimeout));
  BREVIK_CHECK(setMaxUnhealthy(spec, o.MaxUnhealthy));
  Json& conditions = objectAt(spec, "checks")["unhealthyNodeConditions"];
  conditions = Json::array();
  // A new check has nothing to match against, so each condition is simply appended.
  BREVIK_CHECK(applyConditions(conditions, nullptr, false, o.UnhealthyConditions));
  BREVIK_CHECK(addMatchLabels(spec, o.MatchLables));
  return std::move(mhc.raw());
}

// Edits a copy of the stored spec. Only options that were given change it and an empty option
// keeps the stored value; the defaults of newPlainHealthCheck must not be applied here, as they
// would overwrite settings the operator did not mention.
Result<Json> updatedPlainHealthCheckSpec(const Json& existing,
                                         const SetMachineHealthCheckOptions& o) {
  Json spec = existing.is_object() ? existing : Json::object();
  BREVIK_CHECK(addMatchLabels(spec, o.MatchLables));
  if (!o.UnhealthyConditions.empty()) {
    Json& conditions = objectAt(spec, "checks")["unhealthyNodeConditions"];
    if (!conditions.is_array()) conditions = Json::array();
    // A copy is needed because `conditions` grows during the call. Given entries are thus matched
    // against what the server held, not against entries added a moment before.
    const Json reference = conditions;
    BREVIK_CHECK(applyConditions(conditions, &reference, true, o.UnhealthyConditions));
  }
  if (!o.NodeStartupTimeout.empty())
    BREVIK_CHECK(setNodeStartupTimeout(spec, o.NodeStartupTimeout));
  if (!o.MaxUnhealthy.empty()) BREVIK_CHECK(setMaxUnhealthy(spec, o.MaxUnhealthy));
  return spec;
}

// Applies the options to a topology section. Match labels and the check's name are left out, since
// the section's place in the topology decides which machines it covers. `reference` holds the
// entries that may be replaced; with `update` false it is ignored and each given condition is
// appended.
Result<void> applyHealthCheckOptions(Json& working, const Json& reference, bool update,
                                     const SetMachineHealthCheckOptions& o) {
  if (!working.is_object()) working = Json::object();
  if (!o.MaxUnhealthy.empty()) BREVIK_CHECK(setMaxUnhealthy(working, o.MaxUnhealthy));
  if (!o.UnhealthyConditions.empty()) {
    Json& conditions = objectAt(working, "checks")["unhealthyNodeConditions"];
    if (!conditions.is_array()) conditions = Json::array();
    const Json* refChecks = field(reference, "checks");
    const Json* refConditions = refChecks ? field(*refChecks, "unhealthyNodeConditions") : nullptr;
    BREVIK_CHECK(applyConditions(conditions, refConditions, update, o.UnhealthyConditions));
  }
  if (!o.NodeStartupTimeout.empty())
    BREVIK_CHECK(setNodeStartupTimeout(working, o.NodeStartupTimeout));
  return {};
}

// Fills only the gaps of a section from the class, so values already set there win. A section with
// a startup timeout of 600 and no conditions keeps its 600 and receives the class's conditions.
void fillHealthCheckDefaults(Json& section, const Json& classHealthCheck) {
  if (!section.is_object()) section = Json::object();
  const Json* classChecks = field(classHealthCheck, "checks");
  if (classChecks) {
    // The condition list is taken whole or not at all: a single condition in the section keeps all
    // of the class's conditions out.
    if (const Json* conds = field(*classChecks, "unhealthyNodeConditions");
        conds && !hasConditions(section)) {
      objectAt(section, "checks")["unhealthyNodeConditions"] = *conds;
    }
    if (const Json* timeout = field(*classChecks, "nodeStartupTimeoutSeconds");
        timeout && !field(objectAt(section, "checks"), "nodeStartupTimeoutSeconds")) {
      objectAt(section, "checks")["nodeStartupTimeoutSeconds"] = *timeout;
    }
  }
  const Json* classValue =
      kube::lookup(classHealthCheck, "remediation.triggerIf.unhealthyLessThanOrEqualTo");
  // An explicit null counts as unset on both sides: a null in the class is not copied, and a null
  // in the section is replaced.
  if (classValue && !classValue->is_null()) {
    const Json* own = kube::lookup(section, "remediation.triggerIf.unhealthyLessThanOrEqualTo");
    if (!own || own->is_null()) {
      objectAt(objectAt(section, "remediation"), "triggerIf")["unhealthyLessThanOrEqualTo"] =
          *classValue;
    }
  }
}

// ---- operations ----

namespace {

constexpr std::string_view kMHCApiVersion = "cluster.x-k8s.io/v1beta2";
constexpr std::string_view kMHCKind = "MachineHealthCheck";

// The one Cluster of that name in the namespace (every namespace when empty).
Result<Json> findCluster(access::Client& access, const std::string& name,
                         const std::string& ns) {
  // The clusters are listed, not fetched by name, because the namespace may be empty and the name
  // can then occur more than once.
  auto clusters = BREVIK_TRY(access.ListClusters(ns));
  std::optional<Json> found;
  for (auto& c : clusters) {
    if (kube::Object(c).name() != name) continue;
    // The loop runs on after the first match to notice a second one. With "dev" in two namespaces
    // and none given, the call fails and does not pick one.
    if (found) {
      return fail(
          fmt::format("found multiple clusters with name {}, please specify a namespace", name),
          ErrorKind::Invalid);
    }
    found = std::move(c);
  }
  if (!found) return fail(fmt::format("cluster {} not found", name), ErrorKind::NotFound);
  return std::move(*found);
}

// Fills an empty namespace from the found cluster.
void defaultNamespace(std::string& ns, const Json& cluster) {
  if (!ns.empty()) return;
  ns = kube::Object(cluster).namespaceName();
  log::Infof("use {} as default namespace", ns);
}

// Set and delete call this with a namespace already filled by defaultNamespace, whereas get passes
// on what the operator gave, which may be empty.
Result<std::vector<Json>> listHealthChecks(access::Client& access, const std::string& ns) {
  kube::ListOptions o;
  o.namespaceName = ns;
  return access.list(kMHCApiVersion, kMHCKind, o);
}

std::string multipleChecks(const std::string& cluster, const std::string& ns) {
  return fmt::format("multiple MachineHealthCheck found for cluster {} in namespace {}", cluster,
                     ns);
}

// Where a topology health check lives: the control plane or one machine deployment.
struct TopologyTarget {
  // When true, the two fields below are not used.
  bool controlPlane = true;
  std::string deployment;  // its topology name
  // Valid only for the Cluster document it was computed from, because it is used both to index
  // that document and to build the patch path.
  size_t index = 0;        // its position in the topology
};

// The position of the named deployment in the cluster's topology.
Result<size_t> deploymentIndex(const Json& cluster, const std::string& name,
                               const std::string& clusterName, const std::string& ns) {
  const Json* mds = topology::machineDeployments(cluster);
  // A cluster without deployments gets its own message, apart from the one for a wrong name below.
  if (!mds || mds->empty()) {
    return fail(fmt::format("No MachineDeployment for cluster {}", clusterName),
                ErrorKind::NotFound);
  }
  // The test is on the optional and not on the number, so position 0 counts as found.
  if (auto i = topology::indexOf(mds, name)) {
    log::V(9).Infof("MachineDeployment {} of the cluster {} in the namespace {} exists", name,
                    clusterName, ns);
    return *i;
  }
  return fail(fmt::format("MachineDeployments {} for cluster {} not found", name, clusterName),
              ErrorKind::NotFound);
}

// The topology entry that holds the target's section (the control plane or the deployment).
Json& sectionParent(Json& cluster, const TopologyTarget& target) {
  // The returned reference points into `cluster`. setClassyHealthCheck writes through it and then
  // sends the spec of that same document, so the document must outlive the reference.
  Json& topology = objectAt(objectAt(cluster, "spec"), "topology");
  if (target.controlPlane) return objectAt(topology, "controlPlane");
  // The index must come from deploymentIndex for this document, since no bounds check is made
  // here.
  return topology["workers"]["machineDeployments"][target.index];
}

// Gives the JSON Pointer to the place that sectionParent reaches, so the two must stay in step.
// Index 2 gives "/spec/topology/workers/machineDeployments/2/healthCheck".
std::string sectionPath(const TopologyTarget& target) {
  if (target.controlPlane) return "/spec/topology/controlPlane/healthCheck";
  return fmt::format("/spec/topology/workers/machineDeployments/{}/healthCheck", target.index);
}

// Only an explicit boolean false means off; a section without "enabled", or with another type
// there, counts as in force.
bool switchedOff(const Json& section) {
  const Json* enabled = field(section, "enabled");
  return enabled && enabled->is_boolean() && !enabled->get<bool>();
}

// The class's health check for the target, or nothing when the class defines none.
Result<std::optional<Json>> classHealthCheck(access::Client& access, const Json& cluster,
                                             const TopologyTarget& target) {
  kube::Cluster c(cluster);
  const std::string className = c.topologyClassName();
  std::string classNs = c.topologyClassNamespace();
  // A class reference without a namespace is looked up in the cluster's own namespace.
  if (classNs.empty()) classNs = c.namespaceName();
  auto cc =
      access.get(kube::ClusterClass::kApiVersion, kube::ClusterClass::kKind, classNs, className);
  if (!cc) {
    // A class that cannot be read is an error and not an absent default; otherwise a set or delete
    // would go on with wrong assumptions about what the class supplies.
    return fail(cc.error().wrap(
        fmt::format("cannot get ClusterClass {} in namespace {}", className, classNs)));
  }
  const Json* hc = nullptr;
  if (target.controlPlane) {
    hc = kube::lookup(*cc, "spec.controlPlane.healthCheck");
  } else {
    // The dereference relies on deploymentIndex having run before, as it refuses a cluster without
    // deployments. The deployment's class, not its own name, selects the entry: a deployment
    // "md-0" of class "small" takes the health check of the class entry "small".
    const std::string_view mdClass =
        topology::textOf((*topology::machineDeployments(cluster))[target.index], "class");
    if (const Json* classes = kube::lookup(*cc, "spec.workers.machineDeployments");
        classes && classes->is_array()) {
      for (const auto& wc : *classes) {
        if (topology::textOf(wc, "class") == mdClass) {
          hc = field(wc, "healthCheck");
          break;
        }
      }
    }
  }
  // A null or an empty object counts as no health check, the same as a missing key.
  if (!hc || hc->is_null() || (hc->is_object() && hc->empty())) {
    if (target.controlPlane) {
      log::V(9).Infof("No MachineHealthCheck settings for ControlPlane in ClusterClass {}",
                      className);
    } else {
      log::V(9).Infof("No MachineHealthCheck settings for MachineDeployment {} in ClusterClass {}",
                      target.deployment, className);
    }
    // An empty optional in a successful result: the class was read and defines nothing for this
    // target.
    return std::optional<Json>();
  }
  return std::optional<Json>(*hc);
}

Result<void> setPlainHealthCheck(access::Client& access, SetMachineHealthCheckOptions o) {
  // Without a usable label this gives the node pool key and no value, so any check of the cluster
  // that carries that key is a candidate.
  const MatchLabel label = ParseMatchLabels(o.MatchLables, ClassBased::No);
  auto listed = BREVIK_TRY(listHealthChecks(access, o.Namespace));
  auto candidates = filterHealthChecks(listed, {.ClusterName = o.ClusterName,
                                                .Namespace = o.Namespace,
                                                .Name = o.MachineHealthCheckName,
                                                .LabelKey = label.Key,
                                                .LabelValue = label.Value});
  // With several candidates nothing is changed; the operator has to narrow the choice by name or
  // label.
  if (candidates.size() > 1) {
    return fail(multipleChecks(o.ClusterName, o.Namespace), ErrorKind::Conflict);
  }
  // Only this path applies the defaults; an existing check is edited with the given options alone.
  if (candidates.empty()) {
    kube::MachineHealthCheck mhc(BREVIK_TRY(newPlainHealthCheck(o)));
    const std::string name = mhc.name();
    return access.CreateResource(mhc, name, o.Namespace);
  }
  kube::MachineHealthCheck existing(candidates.front());
  Json patch = Json::object();
  // A merge patch replaces arrays as a whole, so the spec sent must hold the stored conditions
  // along with the new ones. That is why the update starts from the full existing spec.
  patch["spec"] = BREVIK_TRY(updatedPlainHealthCheckSpec(existing.raw()["spec"], o));
  kube::MachineHealthCheck target;
  return access.PatchResource(target, existing.name(), existing.namespaceName(), patch.dump(),
                              kube::PatchType::MergePatch, std::nullopt);
}

Result<void> setClassyHealthCheck(access::Client& access, Json cluster,
                                  const SetMachineHealthCheckOptions& o) {
  if (!o.MachineHealthCheckName.empty()) {
    log::Infof("--mhc-name is ignored when setting MachineHealthCheck for classy clusters");
  }
  const std::string& name = o.ClusterName;
  const MatchLabel label = ParseMatchLabels(o.MatchLables, ClassBased::Yes);
  TopologyTarget target;
  target.controlPlane = label.Key == kMHCControlPlaneLabel;
  if (!target.controlPlane) {
    // The deployment is chosen in this order: the explicit option, the value of the deployment
    // label, then the cluster's only deployment. With several deployments and no choice the call
    // fails.
    target.deployment = o.MachineDeploymentName;
    if (target.deployment.empty()) target.deployment = label.Value.value_or("");
    if (target.deployment.empty()) {
      const Json* mds = topology::machineDeployments(cluster);
      const size_t count = mds ? mds->size() : 0;
      if (count == 1) {
        target.deployment = topology::nameOf((*mds)[0]);
        log::V(9).Infof("Only one MachineDeployment {} for cluster {}. Use it directly",
                        target.deployment, name);
      } else if (count == 0) {
        // Nothing to choose from: say so rather than that there are several.
        return fail(fmt::format("No MachineDeployment for cluster {}", name), ErrorKind::NotFound);
      } else {
        return fail(fmt::format("There are multiple MachineDeployments found for classy cluster "
                                "{}. Please specify one",
                                name),
                    ErrorKind::Invalid);
      }
    }
    // The name is looked up even when it was picked above, because the later steps work by
    // position.
    target.index = BREVIK_TRY(deploymentIndex(cluster, target.deployment, name, o.Namespace));
    log::V(9).Infof(
        "Setting MachineHealthCheck for MachineDeployment {} with index {} for cluster {}",
        target.deployment, target.index, name);
  } else {
    log::V(9).Infof("Setting control-plane MachineHealthCheck for cluster {}", name);
  }

  const auto classDefaults = BREVIK_TRY(classHealthCheck(access, cluster, target));
  // `parent` refers into the local `cluster`, and `section` points inside `parent`. The section is
  // therefore copied below, before the assignment to "healthCheck" replaces it.
  Json& parent = sectionParent(cluster, target);
  const Json* section = field(parent, "healthCheck");
  Json reference = Json::object();
  Json working = Json::object();
  bool update = true;
  // Three starting points follow: a section in force is edited, one that is switched off is
  // rebuilt, and a missing one begins with the class's values.
  if (section && !switchedOff(*section)) {
    if (target.controlPlane) {
      log::Infof("Updating MachineHealthCheck for control-plane for cluster {}", name);
    } else {
      log::Infof(
          "Updating MachineHealthCheck for MachineDeployment {} with index {} for cluster {}",
          target.deployment, target.index, name);
    }
    reference = *section;
    working = *section;
  } else if (section) {
    // The switched-off section's old content is dropped. `working` stays empty, so only the given
    // options and the class's defaults end up in the new section.
    update = false;
  } else {
    // The class's conditions serve as reference as well as start, so an option changes them and
    // does not add a second entry. If the class has Ready/False with 300, "Ready:False:10m" leaves
    // one entry with 600.
    if (classDefaults) fillHealthCheckDefaults(reference, *classDefaults);
    working = reference;
  }

  BREVIK_CHECK(applyHealthCheckOptions(working, reference, update, o));
  // The defaults come after the options, so that given values win and only the remaining gaps are
  // filled. This matters for a section that was switched off and for one in force that lacks some
  // values.
  if (classDefaults) fillHealthCheckDefaults(working, *classDefaults);
  // Checked after both sources were applied: it fails only when the options, the stored section
  // and the class together give no condition.
  if (!hasConditions(working)) {
    if (target.controlPlane) {
      return fail(
          "cannot set controlPlane MachineHealthCheck for unhealthyConditions must have at least "
          "one entry",
          ErrorKind::Invalid);
    }
    return fail(fmt::format("cannot set worker machine deployment {} MachineHealthCheck for "
                            "unhealthyConditions must have at least one entry",
                            target.deployment),
                ErrorKind::Invalid);
  }
  Json result = Json::object();
  result["enabled"] = true;
  for (auto& [key, value] : working.items()) {
    // The old "enabled" key is skipped because it would overwrite the true set above.
    if (key != "enabled") result[key] = value;
  }
  parent["healthCheck"] = std::move(result);

  Json patch = Json::object();
  // The whole spec is sent because a merge patch replaces the deployment array entirely; a patch
  // with only the changed deployment would drop the others.
  patch["spec"] = cluster["spec"];
  kube::Cluster object;
  return access.PatchResource(object, name, o.Namespace, patch.dump(), kube::PatchType::MergePatch,
                              std::nullopt);
}

Result<void> deletePlainHealthCheck(access::Client& access,
                                    const DeleteMachineHealthCheckOptions& o) {
  auto listed = listHealthChecks(access, o.Namespace);
  if (!listed) return fail(listed.error().wrap("unable to get the MachineHealthCheck object"));
  // The label option is a bare key here, so a check matches when it has that label with any value.
  auto candidates = filterHealthChecks(*listed, {.ClusterName = o.ClusterName,
                                                 .Namespace = o.Namespace,
                                                 .Name = o.MachinehealthCheckName,
                                                 .LabelKey = o.MatchLabel,
                                                 .LabelValue = std::nullopt});
  if (candidates.empty()) {
    return fail(fmt::format("MachineHealthCheck not found for cluster {} in namespace {}",
                            o.ClusterName, o.Namespace),
                ErrorKind::NotFound);
  }
  // More than one match is refused before anything is deleted.
  if (candidates.size() > 1) {
    return fail(multipleChecks(o.ClusterName, o.Namespace), ErrorKind::Conflict);
  }
  return access.DeleteResource(kube::MachineHealthCheck(std::move(candidates.front())));
}

// A JSON Patch document is an array of operations, so the single operation is wrapped before it is
// sent.
Result<void> sendJsonPatch(access::Client& access, const std::string& name,
                           const std::string& ns, Json operation) {
  Json patch = Json::array();
  patch.push_back(std::move(operation));
  kube::Cluster object;
  return access.PatchResource(object, name, ns, patch.dump(), kube::PatchType::JsonPatch,
                              std::nullopt);
}

Result<void> deleteClassyHealthCheck(access::Client& access, Json cluster,
                                     const DeleteMachineHealthCheckOptions& o) {
  const std::string& name = o.ClusterName;
  TopologyTarget target;
  target.controlPlane = o.MatchLabel == kMHCControlPlaneLabel;
  std::string notFound;
  if (target.controlPlane) {
    log::Infof("For classy clusters, the input --mhc-name is ignored for control-plane delete.");
    notFound =
        fmt::format("MachineHealthCheck for the control-plane of cluster {} not found", name);
  } else {
    if (!o.MachinehealthCheckName.empty()) {
      log::Infof("For classy clusters, the input --mhc-name is ignored for node delete.");
    }
    target.deployment = o.MachineDeploymentName;
    if (target.deployment.empty()) {
      const Json* mds = topology::machineDeployments(cluster);
      // Without a name the target is clear only when there is exactly one deployment.
      if (!mds || mds->size() != 1) {
        return fail(fmt::format("multiple or no MachineHealthCheck found for cluster {} in "
                                "namespace {}. Please specify the right --machine-deployment",
                                name, o.Namespace),
                    ErrorKind::Invalid);
      }
      target.deployment = topology::nameOf((*mds)[0]);
    }
    log::V(9).Infof("Get the index for MachineDeployment {}", target.deployment);
    target.index = BREVIK_TRY(deploymentIndex(cluster, target.deployment, name, o.Namespace));
    notFound =
        fmt::format("MachineHealthCheck for the MachineDeployment {} of cluster {} not found",
                    target.deployment, name);
  }

  // The cluster document is used only for lookups in this function; the changes go out as patches
  // built from `path`.
  const Json* section = field(sectionParent(cluster, target), "healthCheck");
  const std::string path = sectionPath(target);
  if (section) {
    // A check that is already off is reported as not found, and no patch is sent.
    if (switchedOff(*section)) return fail(notFound, ErrorKind::NotFound);
    if (target.controlPlane) {
      log::V(9).Infof("Removing controlPlane machineHealthCheck section for cluster {}", name);
    } else {
      log::V(9).Infof("Removing MachineDeployment {} machineHealthCheck section for cluster {}",
                      target.deployment, name);
    }
    // Sent only when the section exists, because a JSON Patch "remove" fails on a missing path. An
    // error here returns before the second patch.
    BREVIK_CHECK(sendJsonPatch(access, name, o.Namespace, {{"op", "remove"}, {"path", path}}));
  } else {
    // With no section of its own, the cluster can have a check only through its class; if the
    // class defines none either, there is nothing to delete.
    auto classDefaults = BREVIK_TRY(classHealthCheck(access, cluster, target));
    if (!classDefaults) return fail(notFound, ErrorKind::NotFound);
  }
  // Without a section the class's check would apply again: switch it off explicitly.
  if (target.controlPlane) {
    log::V(9).Infof("Updating controlPlane machineHealthCheck enable to false for cluster {}",
                    name);
  } else {
    log::V(9).Infof(
        "Updating MachineDeployment {} with index {} machineHealthCheck enable to false for "
        "cluster {}",
        target.deployment, target.index, name);
  }
  Json off = Json::object();
  off["enabled"] = false;
  // In JSON Patch, "add" on an object member creates it or replaces its value, so the same
  // operation serves with and without an earlier section.
  return sendJsonPatch(access, name, o.Namespace,
                       {{"op", "add"}, {"path", path}, {"value", std::move(off)}});
}

}  // namespace

Result<std::vector<MachineHealthCheck>> BrevikClient::GetMachineHealthChecks(
    const MachineHealthCheckOptions& options) const {
  auto access = BREVIK_TRY_WRAP(getClusterClient(),
                                "unable to get cluster client while getting machine health checks");
  // Only the outcome matters: a missing or ambiguous cluster fails here instead of giving an empty
  // list. The namespace is not filled from the cluster, unlike in set and delete.
  BREVIK_CHECK(findCluster(*access, options.ClusterName, options.Namespace));
  std::vector<MachineHealthCheck> out;
  // A Supervisor that does not serve the kind has no checks to show. Any other failure (denied,
  // unreachable) is reported: an empty list would tell the operator there are none.
  auto listed = listHealthChecks(*access, options.Namespace);
  if (!listed) {
    if (kube::isNotFound(listed.error())) return out;
    return fail(std::move(listed).error());
  }
  // The filter returns its own vector, which the loop keeps alive, so its items can be moved out
  // below.
  for (auto& item : filterHealthChecks(*listed, {.ClusterName = options.ClusterName,
                                                .Namespace = options.Namespace,
                                                .Name = options.MachineHealthCheckName,
                                                .LabelKey = options.MatchLabel,
                                                .LabelValue = std::nullopt})) {
    kube::MachineHealthCheck mhc(std::move(item));
    MachineHealthCheck record{.Name = mhc.name(), .Namespace = mhc.namespaceName()};
    // A missing spec or status leaves the record's field at its initial value.
    if (const Json* spec = field(mhc.raw(), "spec")) record.Spec = *spec;
    if (const Json* status = field(mhc.raw(), "status")) record.Status = *status;
    out.push_back(std::move(record));
  }
  return out;
}

Result<void> BrevikClient::SetMachineHealthCheck(const SetMachineHealthCheckOptions& in) const {
  auto access = BREVIK_TRY(getClusterClient());
  // A copy is needed because the namespace may be filled in below.
  SetMachineHealthCheckOptions options = in;
  Json cluster = BREVIK_TRY(findCluster(*access, options.ClusterName, options.Namespace));
  // Must run before the branch: both paths use this namespace to address the objects they list,
  // create or patch.
  defaultNamespace(options.Namespace, cluster);
  // A cluster with a topology holds its check in its own spec, so the section is edited there and
  // no separate object is created.
  if (kube::Cluster(cluster).hasTopology()) {
    return setClassyHealthCheck(*access, std::move(cluster), options);
  }
  return setPlainHealthCheck(*access, std::move(options));
}

Result<void> BrevikClient::DeleteMachineHealthCheck(
    const DeleteMachineHealthCheckOptions& in) const {
  auto access = BREVIK_TRY(getClusterClient());
  DeleteMachineHealthCheckOptions options = in;
  Json cluster = BREVIK_TRY(findCluster(*access, options.ClusterName, options.Namespace));
  // Both delete paths take the namespace for their requests from the options, so it has to be
  // filled first.
  defaultNamespace(options.Namespace, cluster);
  if (kube::Cluster(cluster).hasTopology()) {
    return deleteClassyHealthCheck(*access, std::move(cluster), options);
  }
  return deletePlainHealthCheck(*access, options);
}

}  // namespace brevik::operations
