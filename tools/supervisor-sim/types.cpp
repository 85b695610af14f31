/*
 * Describes the resource types a simulated API server knows and keeps them in a registry that can
 * change at run time. Built-in types are filled in directly by coreTypes, while supervisorCrds
 * yields definitions as JSON, the form parseCrd turns into a ResourceType. TypeRegistry holds
 * shared pointers to const types under one mutex, so a lookup result stays usable after the type
 * is replaced or removed. Adding and removing both advance a generation counter by which callers
 * can notice a change.
 */
#include "types.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

bool ResourceType::serves(std::string_view version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// The core group has an empty name and no slash: "v1" stays "v1", while group "cluster.x-k8s.io"
// gives "cluster.x-k8s.io/v1beta2".
std::string ResourceType::apiVersion(std::string_view version) const {
  if (group.empty()) return std::string(version);
  return group + "/" + std::string(version);
}

std::string ResourceType::qualifiedResource() const {
  return group.empty() ? resource : resource + "." + group;
}

std::string ResourceType::qualifiedKind() const {
  return group.empty() ? kind : kind + "." + group;
}

// An apiVersion that is malformed, of another group or without a schema of its own falls back to
// the storage version's schema. Null means there is nothing to check against. The pointer belongs
// to this ResourceType, so the caller must keep the type alive while using it.
const Schema* ResourceType::schemaFor(std::string_view apiVersion) const {
  if (schemas.empty()) return nullptr;
  std::string g, v;
  if (splitApiVersion(apiVersion, g, v) && g == group)
    if (auto it = schemas.find(v); it != schemas.end()) return it->second.get();
  auto it = schemas.find(storageVersion());
  return it == schemas.end() ? nullptr : it->second.get();
}

// Group and plural identify a type. Adding the same pair again swaps the pointer in place, so the
// type keeps its position, which byKind depends on when two types share a kind; holders of the old
// pointer keep the old description.
void TypeRegistry::add(ResourceType type) {
  std::lock_guard lock(mu_);
  auto ptr = std::make_shared<const ResourceType>(std::move(type));
  for (auto& t : types_) {
    if (t->group == ptr->group && t->resource == ptr->resource) {
      t = ptr;
      ++generation_;
      return;
    }
  }
  types_.push_back(ptr);
  ++generation_;
}

void TypeRegistry::remove(std::string_view group, std::string_view resource) {
  std::lock_guard lock(mu_);
  std::erase_if(types_,
                [&](const TypePtr& t) { return t->group == group && t->resource == resource; });
  // The generation advances even when nothing matched, so a change in it does not prove that the
  // set of types differs.
  ++generation_;
}

// Finds a type that has the same group and kind as t under a different plural, or null. A type
// with t's own plural is no conflict, so redefining a resource passes.
TypePtr TypeRegistry::kindConflict(const ResourceType& t) const {
  std::lock_guard lock(mu_);
  for (auto& other : types_)
    if (other->group == t.group && other->kind == t.kind && other->resource != t.resource)
      return other;
  return nullptr;
}

TypePtr TypeRegistry::byResource(std::string_view group, std::string_view resource) const {
  std::lock_guard lock(mu_);
  for (auto& t : types_)
    if (t->group == group && t->resource == resource) return t;
  return nullptr;
}

// The version must be one the type serves, but the result is the same type for each of them:
// "cluster.x-k8s.io/v1beta1" and "cluster.x-k8s.io/v1beta2" both lead to the one Cluster type when
// it serves both.
TypePtr TypeRegistry::byKind(std::string_view apiVersion, std::string_view kind) const {
  std::string group, version;
  if (!splitApiVersion(apiVersion, group, version)) return nullptr;
  std::lock_guard lock(mu_);
  // Two resources of one kind (definitions with different plurals): the later one wins, so that
  // a definition loaded with the seeds takes the seeds' objects.
  for (auto t = types_.rbegin(); t != types_.rend(); ++t)
    if ((*t)->group == group && (*t)->kind == kind && (*t)->serves(version)) return *t;
  return nullptr;
}

// Returns a copy of the pointers, so callers can iterate without the lock while other threads add
// or remove types.
std::vector<TypePtr> TypeRegistry::all() const {
  std::lock_guard lock(mu_);
  return types_;
}

// Each group appears once, in the order its first type was registered; the core group appears as
// an empty string.
std::vector<std::string> TypeRegistry::groups() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& t : types_)
    if (std::find(out.begin(), out.end(), t->group) == out.end()) out.push_back(t->group);
  return out;
}

uint64_t TypeRegistry::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// Splits at the first slash: "v1" gives an empty group, and "a/b/c" leaves version "b/c", which is
// refused, as is an empty version. Both outputs are overwritten even when the result is false, so
// use them only after checking it.
bool splitApiVersion(std::string_view apiVersion, std::string& group, std::string& version) {
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) {
    group.clear();
    version = std::string(apiVersion);
  } else {
    group = std::string(apiVersion.substr(0, slash));
    version = std::string(apiVersion.substr(slash + 1));
  }
  return !version.empty() && version.find('/') == std::string::npos;
}

namespace {

// Makes a type of the unnamed core group with the single version v1. Fields not set here keep the
// defaults of ResourceType.
ResourceType core(std::string resource, std::string singular, std::string kind, Scope scope,
                  std::vector<std::string> shortNames, bool status) {
  ResourceType t;
  t.group = "";
  t.versions = {"v1"};
  t.resource = std::move(resource);
  t.singular = std::move(singular);
  t.kind = std::move(kind);
  t.scope = scope;
  t.shortNames = std::move(shortNames);
  t.statusSubresource = status;
  return t;
}

// A compact row from which crdObject builds a full definition. The first entry of versions becomes
// the storage version, so their order matters.
struct CrdSpec {
  const char* group;
  std::vector<std::string> versions;
  const char* plural;
  const char* kind;
  Scope scope;
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
};

// Writes the definition in the same JSON form a client would send, with the object name
// "plural.group" that Kubernetes requires, such as "machines.cluster.x-k8s.io".
Json crdObject(const CrdSpec& s) {
  std::string plural = s.plural;
  std::string kind = s.kind;
  std::string singular = kind;
  // The singular is the kind in lower case: "MachineDeployment" becomes "machinedeployment".
  std::transform(singular.begin(), singular.end(), singular.begin(), ::tolower);
  Json versions = Json::array();
  bool first = true;
  for (const auto& v : s.versions) {
    // The schema accepts an object with any fields, so simulated objects are not cut down to a
    // known field list. For status the empty object is enough, as parseCrd looks only for the key.
    versions.push_back(Json{
        {"name", v},
        {"served", true},
        {"storage", first},
        {"schema",
         {{"openAPIV3Schema",
           {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}},
        {"subresources", {{"status", Json::object()}}},
    });
    // Exactly one version may be the storage version, so the flag holds for the first one only.
    first = false;
  }
  Json names = {
      {"plural", plural}, {"singular", singular}, {"kind", kind}, {"listKind", kind + "List"}};
  // Empty lists are left out instead of written as empty arrays; parseCrd treats an absent key as
  // no names.
  if (!s.shortNames.empty()) names["shortNames"] = s.shortNames;
  if (!s.categories.empty()) names["categories"] = s.categories;
  return Json{
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", {{"name", plural + "." + s.group}}},
      {"spec",
       {{"group", s.group},
        {"names", names},
        {"scope", s.scope == Scope::Namespaced ? "Namespaced" : "Cluster"},
        {"versions", versions}}},
  };
}

}  // namespace

std::vector<ResourceType> coreTypes() {
  std::vector<ResourceType> out = {
      core("namespaces", "namespace", "Namespace", Scope::Cluster, {"ns"}, true),
      core("secrets", "secret", "Secret", Scope::Namespaced, {}, false),
      core("configmaps", "configmap", "ConfigMap", Scope::Namespaced, {"cm"}, false),
      core("nodes", "node", "Node", Scope::Cluster, {"no"}, true),
      core("pods", "pod", "Pod", Scope::Namespaced, {"po"}, true),
      core("services", "service", "Service", Scope::Namespaced, {"svc"}, true),
      core("serviceaccounts", "serviceaccount", "ServiceAccount", Scope::Namespaced, {"sa"}, false),
      core("events", "event", "Event", Scope::Namespaced, {"ev"}, false),
  };
  // The type of the definitions themselves belongs to a named group, so core() cannot build it.
  ResourceType crd;
  crd.group = "apiextensions.k8s.io";
  crd.versions = {"v1"};
  crd.resource = "customresourcedefinitions";
  crd.singular = "customresourcedefinition";
  crd.kind = "CustomResourceDefinition";
  crd.shortNames = {"crd", "crds"};
  crd.scope = Scope::Cluster;
  crd.statusSubresource = true;
  crd.generation = true;
  out.push_back(crd);
  return out;
}

// Returns JSON definitions, not finished types, so these resources can take the same parseCrd path
// as a definition supplied from elsewhere.
std::vector<Json> supervisorCrds() {
  // v1beta2 comes first and is therefore the storage version; v1beta1 is served beside it.
  const std::vector<std::string> capi = {"v1beta2", "v1beta1"};
  const Scope ns = Scope::Namespaced;
  const Scope cl = Scope::Cluster;
  const std::vector<CrdSpec> specs = {
      {"cluster.x-k8s.io", capi, "clusters", "Cluster", ns, {"cl"}, {"cluster-api"}},
      {"cluster.x-k8s.io", capi, "clusterclasses", "ClusterClass", ns, {"cc"}, {"cluster-api"}},
      {"cluster.x-k8s.io",
       capi,
       "machinedeployments",
       "MachineDeployment",
       ns,
       {"md"},
       {"cluster-api"}},
      {"cluster.x-k8s.io", capi, "machines", "Machine", ns, {"ma"}, {"cluster-api"}},
      {"cluster.x-k8s.io", capi, "machinesets", "MachineSet", ns, {"ms"}, {"cluster-api"}},
      {"cluster.x-k8s.io", capi, "machinepools", "MachinePool", ns, {"mp"}, {"cluster-api"}},
      {"cluster.x-k8s.io",
       capi,
       "machinehealthchecks",
       "MachineHealthCheck",
       ns,
       {"mhc"},
       {"cluster-api"}},
      {"controlplane.cluster.x-k8s.io",
       capi,
       "kubeadmcontrolplanes",
       "KubeadmControlPlane",
       ns,
       {"kcp"},
       {"cluster-api"}},
      {"clusterctl.cluster.x-k8s.io", {"v1alpha3"}, "providers", "Provider", ns, {}, {}},
      {"run.kestrel.orvane.com", {"v1alpha3"}, "clusterbootstraps", "ClusterBootstrap", ns, {}, {}},
      {"run.kestrel.orvane.com", {"v1alpha3"}, "osimages", "OSImage", cl, {"osimg"}, {}},
      {"run.kestrel.orvane.com",
       {"v1alpha1"},
       "kestrelkubernetesreleases",
       "KestrelKubernetesRelease",
       cl,
       {"kkr"},
       {}},
      {"kubernetes.orvane.com",
       {"v1alpha1"},
       "kubernetesreleases",
       "KubernetesRelease",
       cl,
       {"kr"},
       {}},
      {"data.packaging.bastide.dev", {"v1alpha1"}, "packages", "Package", ns, {"pkg"}, {}},
      {"packaging.bastide.dev",
       {"v1alpha1"},
       "packageinstalls",
       "PackageInstall",
       ns,
       {"pkgi"},
       {}},
      {"vmoperator.orvane.com",
       {"v1alpha2"},
       "virtualmachineclasses",
       "VirtualMachineClass",
       ns,
       {"vmclass"},
       {}},
      {"vmoperator.orvane.com", {"v1alpha2"}, "virtualmachines", "VirtualMachine", ns, {"vm"}, {}},
      {"orvane.infrastructure.cluster.x-k8s.io",
       {"v1beta2"},
       "alderamachines",
       "AlderaMachine",
       ns,
       {},
       {"cluster-api"}},
      {"authentication.concierge.seliga.dev",
       {"v1alpha1"},
       "jwtauthenticators",
       "JWTAuthenticator",
       cl,
       {},
       {}},
  };
  std::vector<Json> out;
  for (const auto& s : specs) out.push_back(crdObject(s));
  return out;
}

// For callers that need no reason for a failure: the error from parseCrd is dropped and becomes
// nullopt.
std::optional<ResourceType> typeFromCrd(const Json& crd) {
  auto t = parseCrd(crd);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Reads a definition into a ResourceType. Required fields are read with at(), which throws when
// they are absent, and the catch below turns that, or a value of the wrong JSON type, into an
// Invalid error. Optional fields use value() or a contains() check first, because operator[] on a
// const Json must not be given a missing key.
brevik::Result<ResourceType> parseCrd(const Json& crd) {
  using brevik::fail;
  try {
    const Json& spec = crd.at("spec");
    ResourceType t;
    t.group = spec.at("group").get<std::string>();
    const Json& names = spec.at("names");
    t.resource = names.at("plural").get<std::string>();
    t.kind = names.at("kind").get<std::string>();
    t.singular = names.value("singular", "");
    if (t.singular.empty()) {
      t.singular = t.kind;
      std::transform(t.singular.begin(), t.singular.end(), t.singular.begin(), ::tolower);
    }
    if (names.contains("shortNames"))
      t.shortNames = names["shortNames"].get<std::vector<std::string>>();
    if (names.contains("categories"))
      t.categories = names["categories"].get<std::vector<std::string>>();
    // Only the exact text "Cluster" makes the type cluster-scoped; an absent or different scope
    // counts as namespaced.
    t.scope = spec.value("scope", "Namespaced") == "Cluster" ? Scope::Cluster : Scope::Namespaced;
    t.fromCrd = true;
    t.generation = true;
    std::string storage;
    for (const auto& v : spec.at("versions")) {
      // Versions that are not served are skipped whole, so they add no schema, columns or status
      // subresource. An absent served flag counts as true.
      if (!v.value("served", true)) continue;
      std::string name = v.at("name").get<std::string>();
      // The storage version is held back and put in front after the loop, wherever it was listed:
      // v1beta1 followed by storage version v1beta2 ends as v1beta2, v1beta1. The others keep
      // their order.
      if (v.value("storage", false)) {
        storage = name;
      } else {
        t.versions.push_back(name);
      }
      // The flag belongs to the type, not to a version, so one served version with a status
      // subresource turns it on for all of them.
      if (v.contains("subresources") && v["subresources"].contains("status"))
        t.statusSubresource = true;
      if (v.contains("schema") && v["schema"].contains("openAPIV3Schema")) {
        const Json& raw = v["schema"]["openAPIV3Schema"];
        auto schema = Schema::parse(raw);
        // A schema that does not parse rejects the whole definition, and the version name is added
        // to the error to show which one failed.
        if (!schema)
          return fail(schema.error().wrap(fmt::format("version {}: openAPIV3Schema", name)));
        // Both forms are kept under the version name: the parsed schema that schemaFor hands out,
        // and the raw JSON as it was given.
        t.schemas[name] = *schema;
        t.openapiSchemas[name] = std::make_shared<const Json>(raw);
      }
      // Columns are also kept per type: the first served version that lists some supplies them,
      // and those of later versions are ignored.
      if (t.columns.empty() && v.contains("additionalPrinterColumns")) {
        for (const auto& c : v["additionalPrinterColumns"]) {
          PrinterColumn pc;
          pc.name = c.value("name", "");
          pc.type = c.value("type", "string");
          pc.jsonPath = c.value("jsonPath", "");
          pc.priority = c.value("priority", 0);
          t.columns.push_back(pc);
        }
      }
    }
    if (!storage.empty()) t.versions.insert(t.versions.begin(), storage);
    // at() proves only that the keys exist, so empty strings are caught here, as is a definition
    // in which no version is served.
    if (t.versions.empty() || t.group.empty() || t.resource.empty() || t.kind.empty())
      return fail("group, names.plural, names.kind and a served version are required",
                  brevik::ErrorKind::Invalid);
    return t;
  } catch (const Json::exception& e) {
    return fail(fmt::format("malformed definition: {}", e.what()), brevik::ErrorKind::Invalid);
  }
}

}  // namespace sim
