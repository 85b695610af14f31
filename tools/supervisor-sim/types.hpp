// Resource types an API server instance serves.
//
// A `ResourceType` describes one resource (plural name) of one API group: its kind, scope, the
// versions it is served in and whether it has a status subresource. Every API server instance
// owns a `TypeRegistry`; built-in kinds are registered at start and every created
// CustomResourceDefinition adds (or replaces) a type.
//
//   const ResourceType* t = registry.byResource("cluster.x-k8s.io", "clusters");
//   const ResourceType* t = registry.byKind("cluster.x-k8s.io/v1beta2", "Cluster");
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "schema.hpp"
#include "util/yamljson.hpp"

namespace sim {

using brevik::Json;

enum class Scope { Namespaced, Cluster };

// An extra column of the table view (a CRD's additionalPrinterColumns entry).
struct PrinterColumn {
  std::string name;
  std::string type;  // "string", "integer", "date", ...
  std::string jsonPath;
  int priority = 0;
};

struct ResourceType {
  std::string group;                  // "" for the core group
  std::vector<std::string> versions;  // served versions; the first is the storage version
  std::string resource;               // plural, lower case: "clusters"
  std::string singular;               // "cluster"
  std::string kind;                   // "Cluster"
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
  Scope scope = Scope::Namespaced;
  bool statusSubresource = false;  // PUT/PATCH on /status; main writes keep the stored status
  bool generation = false;         // metadata.generation kept and bumped on spec changes
  bool fromCrd = false;            // defined by a CustomResourceDefinition
  std::vector<PrinterColumn> columns;
  // Per served version: the structural schema writes are checked against (none: anything goes)
  // and the openAPIV3Schema it was read from (served in the OpenAPI document).
  std::map<std::string, SchemaPtr, std::less<>> schemas;
  std::map<std::string, std::shared_ptr<const Json>, std::less<>> openapiSchemas;

  bool namespaced() const { return scope == Scope::Namespaced; }
  const std::string& storageVersion() const { return versions.front(); }
  bool serves(std::string_view version) const;
  // "cluster.x-k8s.io/v1beta2" or "v1" for the core group.
  std::string apiVersion(std::string_view version) const;
  std::string apiVersion() const { return apiVersion(storageVersion()); }
  // "clusters.cluster.x-k8s.io" or "secrets": the name used in error messages.
  std::string qualifiedResource() const;
  // "Cluster.cluster.x-k8s.io" or "Secret": the kind as named in 422 messages.
  std::string qualifiedKind() const;
  // The schema of the version an object's apiVersion names, the storage version's when it names
  // no served version; null when the type has none.
  const Schema* schemaFor(std::string_view apiVersion) const;
};

using TypePtr = std::shared_ptr<const ResourceType>;

// Thread-safe set of served types. Types are immutable once added; replacing a type (a CRD
// update) swaps the pointer, so holders of the old pointer stay valid.
class TypeRegistry {
 public:
  void add(ResourceType type);
  void remove(std::string_view group, std::string_view resource);
  TypePtr byResource(std::string_view group, std::string_view resource) const;
  // A served type of the same group and kind as `t` under another resource name: the definition
  // that keeps `t`'s kind from being accepted. Null when there is none.
  TypePtr kindConflict(const ResourceType& t) const;
  // apiVersion as in objects ("v1", "cluster.x-k8s.io/v1beta2"); the version must be served.
  TypePtr byKind(std::string_view apiVersion, std::string_view kind) const;
  // All types, in registration order.
  std::vector<TypePtr> all() const;
  // Groups in registration order, core group ("") included when it has types.
  std::vector<std::string> groups() const;
  // Bumped on every change (discovery and OpenAPI documents carry it as their hash).
  uint64_t generation() const;

 private:
  mutable std::mutex mu_;
  std::vector<TypePtr> types_;
  uint64_t generation_ = 1;
};

// Splits "group/version" ("v1" gives group ""). Returns false on an empty version.
bool splitApiVersion(std::string_view apiVersion, std::string& group, std::string& version);

// The core kinds every API server serves: Namespace, Secret, ConfigMap, Node, Pod, Service,
// ServiceAccount, Event and CustomResourceDefinition.
std::vector<ResourceType> coreTypes();

// The CustomResourceDefinition objects of the Supervisor's kinds (Cluster API, Kestrel, Orvane,
// packaging, VM operator, JWT authenticator). Creating them in a store registers their types.
std::vector<Json> supervisorCrds();

// The type a CustomResourceDefinition object defines; nullopt when the object is malformed.
std::optional<ResourceType> typeFromCrd(const Json& crd);
// The same, with the reason a definition is refused.
brevik::Result<ResourceType> parseCrd(const Json& crd);

}  // namespace sim
