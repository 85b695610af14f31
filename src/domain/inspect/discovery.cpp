/*
 * Builds the object tree of one cluster: infrastructure and control plane under the cluster, then
 * the machines under their control plane, deployment or pool, and a last group for machines that
 * fit nowhere else. Cluster API kinds are read through the object source at a fixed version, while
 * referenced objects go through a resolver that first takes version and plural from the
 * CustomResourceDefinition. The resolver caches these results and can list a whole kind at once,
 * provided references are announced before they are resolved. A failed read of the cluster or a
 * typed list ends the discovery; an unresolved reference is left out.
 */
#include "inspect/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "access/client.hpp"
#include "kube/objects.hpp"
#include "kube/vectorsink.hpp"
#include "util/text.hpp"

namespace brevik::inspect {
namespace {

// Typed reads ask for this version, and Discovery also stamps it on the cluster object.
constexpr std::string_view kClusterApiVersion = "cluster.x-k8s.io/v1beta2";
constexpr std::string_view kCrdApiVersion = "apiextensions.k8s.io/v1";
constexpr std::string_view kCrdKind = "CustomResourceDefinition";

std::string groupOf(std::string_view apiVersion) {
  auto slash = apiVersion.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(apiVersion.substr(0, slash));
}

// A missing field and one of another type both read as empty, so callers test only for emptiness.
std::string stringField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A kube-like version ("v1", "v2beta3", "v1alpha1") split into major, stability and minor;
// stability 2 GA, 1 beta, 0 alpha.
struct KubeVersion {
  long major = 0;
  // Preset to GA, so "v1" is complete once its digits are read and only a suffix lowers it.
  int stability = 2;
  long minor = 0;
};

std::optional<KubeVersion> parseKubeVersion(std::string_view v) {
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) {
    return std::nullopt;
  }
  size_t i = 1;
  KubeVersion out;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
    out.major = out.major * 10 + (v[i] - '0');
    ++i;
  }
  if (i == v.size()) return out;
  std::string_view rest = v.substr(i);
  if (rest.starts_with("alpha")) {
    out.stability = 0;
    i += 5;
  } else if (rest.starts_with("beta")) {
    out.stability = 1;
    i += 4;
  } else {
    return std::nullopt;
  }
  // A bare "v1beta" is not accepted: the suffix needs a number.
  if (i == v.size()) return std::nullopt;
  while (i < v.size()) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
    out.minor = out.minor * 10 + (v[i] - '0');
    ++i;
  }
  return out;
}

}  // namespace

// ---- object source of an access client ----

Result<Json> AccessObjectSource::get(std::string_view apiVersion, std::string_view kind,
                                     std::string_view ns, std::string_view name) {
  return client_.get(apiVersion, kind, ns, name);
}

Result<std::vector<Json>> AccessObjectSource::list(std::string_view apiVersion,
                                                   std::string_view kind, std::string_view ns,
                                                   std::string_view labelSelector) {
  kube::ListOptions options;
  options.namespaceName = std::string(ns);
  options.labelSelector = std::string(labelSelector);
  return client_.list(apiVersion, kind, options);
}

Result<Json> AccessObjectSource::getResource(const kube::GroupVersionResource& gvr,
                                             std::string_view ns, std::string_view name) {
  return client_.GetClientSet().dynamic().get(gvr, ns, name);
}

Result<std::vector<Json>> AccessObjectSource::listResource(const kube::GroupVersionResource& gvr,
                                                           std::string_view ns,
                                                           std::string_view labelSelector) {
  kube::ListOptions options;
  options.namespaceName = std::string(ns);
  options.labelSelector = std::string(labelSelector);
  kube::VectorSink sink;
  // A failure partway returns here, so the caller gets the error and not the items collected so
  // far.
  BREVIK_CHECK(client_.GetClientSet().dynamic().listEach(gvr, options, kube::FieldMask(), sink));
  return std::move(sink).take();
}

// ---- contract references ----

bool versionPriorityLess(std::string_view a, std::string_view b) {
  // True means that a comes first, that is, has the higher priority: GA before beta before alpha,
  // then the higher major, then the higher minor. So "v1" precedes "v2beta1", and "v1beta2"
  // precedes "v1beta1".
  auto ka = parseKubeVersion(a), kb = parseKubeVersion(b);
  if (ka && kb) {
    if (ka->stability != kb->stability) return ka->stability > kb->stability;
    if (ka->major != kb->major) return ka->major > kb->major;
    if (ka->minor != kb->minor) return ka->minor > kb->minor;
    return false;
  }
  // Kube-like versions come before other names, which are ordered among themselves by bytes.
  if (ka || kb) return ka.has_value();
  return a < b;
}

// Guesses the plural by English spelling: "Policy" gives "policies", "Gateway" keeps its y after a
// vowel and gives "gateways", "Ingress" gives "ingresses". An irregular plural is missed, which is
// why findDefinition has a second way to search.
std::string pluralOf(std::string_view kind) {
  std::string s = text::toLower(kind);
  if (s.empty()) return s;
  auto endsWith = [&](std::string_view suffix) { return s.ends_with(suffix); };
  if (endsWith("s") || endsWith("x") || endsWith("z") || endsWith("ch") || endsWith("sh")) {
    return s + "es";
  }
  if (s.size() > 1 && s.back() == 'y' &&
      std::string_view("aeiou").find(s[s.size() - 2]) == std::string_view::npos) {
    return s.substr(0, s.size() - 1) + "ies";
  }
  return s + "s";
}

// Picks the version in which a kind is read. The contract label holds version names joined by "_";
// those that are also served compete, and the highest priority wins: "v1beta1_v1beta2" with both
// served gives "v1beta2". Without a usable label the storage version is taken, and an empty result
// means that there was none either.
std::string contractVersion(const Json& crd) {
  const Json* versions = kube::lookup(crd, "spec.versions");
  if (versions == nullptr || !versions->is_array()) return "";
  std::set<std::string> served;
  std::string storage;
  for (const auto& v : *versions) {
    if (!v.is_object()) continue;
    const std::string name = stringField(v, "name");
    if (name.empty()) continue;
    if (kube::boolField(v, "served", true)) served.insert(name);
    if (kube::boolField(v, "storage", false)) storage = name;
  }
  const Json* label = kube::lookup(crd, "metadata.labels");
  if (label != nullptr && label->is_object()) {
    auto it = label->find(kContractLabel);
    if (it != label->end() && it->is_string()) {
      std::vector<std::string> candidates;
      for (const auto& v : text::split(it->get<std::string>(), "_")) {
        const std::string name(text::trimSpace(v));
        if (served.count(name) != 0) candidates.push_back(name);
      }
      if (!candidates.empty()) {
        // "Less" stands for higher priority, so the minimum is the preferred version.
        return *std::min_element(
            candidates.begin(), candidates.end(),
            [](const std::string& a, const std::string& b) { return versionPriorityLess(a, b); });
      }
    }
  }
  return storage;
}

Result<Json> ContractResolver::findDefinition(const std::string& group, const std::string& kind) {
  auto matches = [&](const Json& crd) {
    const Json* g = kube::lookup(crd, "spec.group");
    const Json* k = kube::lookup(crd, "spec.names.kind");
    return g != nullptr && k != nullptr && g->is_string() && k->is_string() &&
           g->get<std::string>() == group && k->get<std::string>() == kind;
  };
  // The usual name first; a definition with an irregular plural is found in the full list.
  auto byName = source_.get(kCrdApiVersion, kCrdKind, "", pluralOf(kind) + "." + group);
  // The name rests on a guessed plural, so the group and kind inside the definition decide. An
  // error of this read is dropped and the list is tried instead.
  if (byName && matches(*byName)) return std::move(*byName);
  // Fetched on the first miss and then kept. If the list fails, its error is returned and the next
  // miss asks again.
  if (!allDefinitions_) {
    allDefinitions_ = BREVIK_TRY(source_.list(kCrdApiVersion, kCrdKind, "", ""));
  }
  for (const auto& crd : *allDefinitions_) {
    if (matches(crd)) return crd;
  }
  return fail(fmt::format("no CustomResourceDefinition for kind {} of group {}", kind, group),
              ErrorKind::NotFound);
}

Result<ContractResolver::Resource> ContractResolver::resourceFor(const std::string& group,
                                                                 const std::string& kind) {
  const std::string key = group + "/" + kind;
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  // The lambda gathers its early returns in result, so failures are cached as well: a kind without
  // a definition is looked up once and not tried again by this resolver.
  Result<Resource> result = [&]() -> Result<Resource> {
    auto crd = BREVIK_TRY(findDefinition(group, kind));
    const std::string version = contractVersion(crd);
    const Json* names = kube::lookup(crd, "spec.names");
    const std::string plural = names != nullptr ? stringField(*names, "plural") : std::string();
    if (version.empty() || plural.empty()) {
      return fail(fmt::format("the CustomResourceDefinition of kind {} of group {} names no "
                              "served version",
                              kind, group),
                  ErrorKind::NotFound);
    }
    const Json* scope = kube::lookup(crd, "spec.scope");
    Resource r;
    r.gvr = {group, version, plural};
    // Only an explicit "Cluster" makes the resource cluster-scoped; a missing scope reads as
    // namespaced.
    r.namespaced =
        scope == nullptr || !scope->is_string() || scope->get<std::string>() != "Cluster";
    return r;
  }();
  cache_.emplace(key, result);
  return result;
}

namespace {

struct Reference {
  std::string group, kind, name;
};

// The group comes from apiGroup or, failing that, from the part of apiVersion before the slash. A
// core reference with apiVersion "v1" has no group and is turned down, as is one without a kind or
// name.
std::optional<Reference> referenceOf(const Json& ref) {
  if (!ref.is_object()) return std::nullopt;
  Reference r{.kind = stringField(ref, "kind"), .name = stringField(ref, "name")};
  r.group = stringField(ref, "apiGroup");
  if (r.group.empty()) r.group = groupOf(stringField(ref, "apiVersion"));
  if (r.kind.empty() || r.name.empty() || r.group.empty()) return std::nullopt;
  return r;
}

// The namespace is part of the key, so expect and resolve must be given the same one for a
// reference, or its count is not found.
std::string listKey(const Reference& r, std::string_view ns) {
  return fmt::format("{}/{}/{}", r.group, r.kind, ns);
}

}  // namespace

void ContractResolver::expect(const Json& ref, std::string_view ns) {
  if (auto r = referenceOf(ref)) ++expected_[listKey(*r, ns)];
}

const Json* ContractResolver::listed(const Resource& resource, const std::string& key,
                                     std::string_view ns, const std::string& name) {
  if (selector_.empty()) return nullptr;
  auto want = expected_.find(key);
  // One expected reference needs one read either way; a list saves requests from the second
  // reference on.
  if (want == expected_.end() || want->second < 2) return nullptr;
  // The entry is made before the request, so a failed list leaves an empty map behind and is not
  // asked for again.
  auto [list, fresh] = lists_.try_emplace(key);
  if (fresh) {
    // A list that fails leaves every reference of the kind to a read of its own.
    auto items = source_.listResource(resource.gvr, resource.namespaced ? ns : "", selector_);
    if (items) {
      for (auto& item : *items) {
        const Json* n = kube::lookup(item, "metadata.name");
        if (n != nullptr && n->is_string() && item.is_object()) {
          // The name is copied out as an argument before emplace moves the item that n points
          // into.
          list->second.emplace(n->get<std::string>(), std::move(item));
        }
      }
    }
  }
  auto found = list->second.find(name);
  // Null sends resolve to a direct read, which also covers objects that do not carry the
  // selector's labels.
  return found == list->second.end() ? nullptr : &found->second;
}

Result<Json> ContractResolver::resolve(const Json& ref, std::string_view ns) {
  if (!ref.is_object()) return fail("the reference is not set", ErrorKind::Invalid);
  auto r = referenceOf(ref);
  if (!r) return fail("the reference names no API group, kind or name", ErrorKind::Invalid);
  const std::string& group = r->group;
  const std::string& kind = r->kind;
  auto resource = BREVIK_TRY(resourceFor(group, kind));
  Json obj;
  if (const Json* fromList = listed(resource, listKey(*r, ns), ns, r->name)) {
    // Copied, because the list stays in the resolver and another reference may name the same
    // object.
    obj = *fromList;
  } else {
    obj = BREVIK_TRY(source_.getResource(resource.gvr, resource.namespaced ? ns : "", r->name));
  }
  if (!obj.is_object()) return fail("the referenced object is not an object", ErrorKind::Invalid);
  if (stringField(obj, "apiVersion").empty())
    obj["apiVersion"] = group + "/" + resource.gvr.version;
  if (stringField(obj, "kind").empty()) obj["kind"] = kind;
  return obj;
}

// ---- owner references ----

bool isControlledBy(const kube::Object& obj, const kube::Object& owner) {
  // The first reference marked as controller decides, whether it matches or not. Groups are
  // compared without the version, so an owner recorded under v1beta1 still matches when it is read
  // as v1beta2. The uid tells the owner from a later object of the same name.
  for (const auto& ref : obj.ownerReferences()) {
    if (!ref.is_object() || !kube::boolField(ref, "controller", false)) continue;
    return groupOf(stringField(ref, "apiVersion")) == groupOf(owner.apiVersion()) &&
           stringField(ref, "kind") == owner.kind() && stringField(ref, "name") == owner.name() &&
           stringField(ref, "uid") == owner.uid();
  }
  return false;
}

// ---- discovery ----

namespace {

// Joins the resolver and the tree for one run of Discovery and remembers by name which machines
// have been attached. It refers to the tree without owning it, so the tree must outlive it.
class Discoverer {
 public:
  Discoverer(ObjectSource& source, std::string ns, ObjectTree& tree)
      : resolver_(source), ns_(std::move(ns)), tree_(tree) {}

  // The referenced object at the dotted path of `owner`, or nothing.
  ObjectPtr resolve(const kube::Object& owner, std::string_view path) {
    const Json* ref = kube::lookup(owner.raw(), path);
    if (ref == nullptr) return nullptr;
    std::string ns = owner.namespaceName();
    if (ns.empty()) ns = ns_;
    auto obj = resolver_.resolve(*ref, ns);
    // The error ends here: an unreadable reference costs its own node, and the callers go on
    // without it.
    if (!obj) return nullptr;
    return untypedObject(std::move(*obj));
  }

  // References at the dotted path of `owner` are read with lists of their kind when there are
  // several of one kind.
  void listBy(std::string selector) { resolver_.listBy(std::move(selector)); }
  void expect(const kube::Object& owner, std::string_view path) {
    const Json* ref = kube::lookup(owner.raw(), path);
    if (ref == nullptr) return;
    // The same choice of namespace as in resolve, because the resolver counts references per
    // namespace.
    std::string ns = owner.namespaceName();
    if (ns.empty()) ns = ns_;
    resolver_.expect(*ref, ns);
  }

  // Adds the machine under the parent, then, when it is a node of its own, its infrastructure
  // machine and bootstrap configuration.
  void addMachine(const ObjectPtr& parent, const ObjectPtr& machine) {
    auto [added, visible] = tree_.Add(parent, machine);
    (void)added;
    // Recorded before the visibility check: a machine without a node of its own counts as attached
    // too and must not turn up again under "Other".
    seen_.insert(machine->name());
    if (!visible) return;
    if (auto infra = resolve(*machine, "spec.infrastructureRef")) {
      tree_.Add(machine, infra, {.MetaName = "MachineInfrastructure", .NoEcho = true});
    }
    if (auto bootstrap = resolve(*machine, "spec.bootstrap.configRef")) {
      tree_.Add(machine, bootstrap, {.MetaName = "BootstrapConfig", .NoEcho = true});
    }
  }

  bool seen(const std::string& name) const { return seen_.count(name) != 0; }
  size_t seenCount() const { return seen_.size(); }

 private:
  ContractResolver resolver_;
  std::string ns_;
  ObjectTree& tree_;
  std::set<std::string> seen_;
};

Result<std::vector<ObjectPtr>> listTyped(ObjectSource& source, std::string_view kind,
                                         std::string_view ns, const std::string& selector) {
  auto items = BREVIK_TRY(source.list(kClusterApiVersion, kind, ns, selector));
  std::vector<ObjectPtr> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(typedObject(std::move(item)));
  return out;
}

}  // namespace

Result<std::unique_ptr<ObjectTree>> Discovery(ObjectSource& source, std::string_view ns,
                                              std::string_view name,
                                              const DiscoverOptions& options) {
  auto clusterJson = BREVIK_TRY(source.get(kClusterApiVersion, "Cluster", ns, name));
  clusterJson["kind"] = "Cluster";
  clusterJson["apiVersion"] = std::string(kClusterApiVersion);
  auto cluster = typedObject(std::move(clusterJson));
  auto tree = std::make_unique<ObjectTree>(
      cluster,
      ObjectTreeOptions{.ShowOtherConditions = options.ShowOtherConditions,
                        .Echo = options.Echo,
                        .Grouping = options.Grouping,
                        .V1Beta1 = options.V1Beta1},
      options.Random);
  Discoverer d(source, std::string(ns), *tree);

  if (auto infra = d.resolve(*cluster, "spec.infrastructureRef")) {
    tree->Add(cluster, infra, {.MetaName = "ClusterInfrastructure"});
  }
  auto controlPlane = d.resolve(*cluster, "spec.controlPlaneRef");
  if (controlPlane) {
    tree->Add(cluster, controlPlane, {.MetaName = "ControlPlane", .GroupingObject = true});
  }

  const std::string selector = fmt::format("{}={}", kube::kClusterNameLabel, name);
  auto machines = BREVIK_TRY(listTyped(source, "Machine", ns, selector));
  // The objects of the cluster carry its label: the machines' infrastructure machines and
  // bootstrap configurations are read with one list of each kind instead of one read each.
  d.listBy(selector);
  // All machines are announced before the first one is added, because a kind is listed only if its
  // count has reached two when a reference is resolved.
  for (const auto& m : machines) {
    d.expect(*m, "spec.infrastructureRef");
    d.expect(*m, "spec.bootstrap.configRef");
  }
  std::vector<ObjectPtr> controlPlaneMachines;
  for (const auto& m : machines) {
    if (m->hasLabel(kube::kControlPlaneLabel)) controlPlaneMachines.push_back(m);
  }
  if (controlPlane) {
    for (const auto& m : controlPlaneMachines) d.addMachine(controlPlane, m);
  }

  auto pools = BREVIK_TRY(listTyped(source, "MachinePool", ns, selector));
  // These counts add to those of the machines: a kind named by one machine and one pool in the
  // same namespace reaches two here.
  for (const auto& mp : pools) {
    d.expect(*mp, "spec.template.spec.bootstrap.configRef");
    d.expect(*mp, "spec.template.spec.infrastructureRef");
  }

  auto workers = VirtualObject(ns, "WorkerGroup", "Workers");
  bool workersAdded = false;
  // The control plane machines are a subset of all machines, so a difference in size means
  // workers: 5 machines with 3 in the control plane leave 2.
  const bool hasWorkerMachines = machines.size() != controlPlaneMachines.size();
  if (hasWorkerMachines || !pools.empty()) {
    workersAdded = tree->Add(cluster, workers).added;
  }

  if (hasWorkerMachines) {
    // Deployments and sets are read only when there are worker machines, so without any no
    // deployment is shown.
    auto deployments = BREVIK_TRY(listTyped(source, "MachineDeployment", ns, selector));
    auto sets = BREVIK_TRY(listTyped(source, "MachineSet", ns, selector));
    for (const auto& md : deployments) {
      tree->Add(workers, md, {.GroupingObject = true});
      for (const auto& ms : sets) {
        // Sets only link the two levels and get no node: a machine controlled by a set of this
        // deployment goes straight under the deployment.
        if (!isControlledBy(*ms, *md)) continue;
        for (const auto& m : machines) {
          if (isControlledBy(*m, *ms)) d.addMachine(md, m);
        }
      }
    }
  }

  for (const auto& mp : pools) {
    auto [added, visible] = tree->Add(workers, mp, {.GroupingObject = true});
    (void)added;
    if (visible) {
      if (auto bootstrap = d.resolve(*mp, "spec.template.spec.bootstrap.configRef")) {
        tree->Add(mp, bootstrap, {.MetaName = "BootstrapConfig", .NoEcho = true});
      }
      if (auto infra = d.resolve(*mp, "spec.template.spec.infrastructureRef")) {
        tree->Add(mp, infra, {.MetaName = "MachinePoolInfrastructure", .NoEcho = true});
      }
    }
    for (const auto& m : machines) {
      // Outside the visibility check, so the machines of a pool without its own node are still
      // recorded and stay out of "Other".
      if (isControlledBy(*m, *mp)) d.addMachine(mp, m);
    }
  }

  // Machines attached nowhere else. "Workers" is put under the cluster for them when it is not
  // there yet (a control plane that could not be read leaves its machines here), so that they
  // stay reachable in the view.
  if (d.seenCount() < machines.size()) {
    if (!workersAdded) tree->Add(cluster, workers);
    auto other = VirtualObject(ns, "OtherGroup", "Other");
    tree->Add(workers, other);
    for (const auto& m : machines) {
      // Catches, for example, a machine whose set has no deployment as its controller, since the
      // loops above reach machines only through known parents.
      if (!d.seen(m->name())) d.addMachine(other, m);
    }
  }
  return tree;
}

}  // namespace brevik::inspect
