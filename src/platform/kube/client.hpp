// Kubernetes API clients over a Transport: the REST layer, the dynamic (group, version,
// resource) client, the typed client that works on the views of objects.hpp, and discovery.
//
//   auto transport = BREVIK_TRY(kube::newCurlTransport(restConfig));
//   kube::TypedClient client(transport);
//   kube::List<kube::Machine> machines;
//   BREVIK_CHECK(client.list(machines, {.namespaceName = "ns",
//                                       .labelSelector = "cluster.x-k8s.io/cluster-name=c1"}));
//
// Every operation decodes a failed answer into an error with a kind (kube/errors.hpp). All
// clients are safe to use from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/listread.hpp"
#include "kube/objects.hpp"
#include "kube/transport.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::kube {

struct GroupVersionResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural, lower case
  // "clusters.cluster.x-k8s.io" / "secrets"
  std::string groupResource() const { return group.empty() ? resource : resource + "." + group; }
};

// What the registry knows of one kind.
struct ResourceInfo {
  GroupVersionResource gvr;
  std::string kind;
  bool namespaced = true;
};

// Maps apiVersion and kind to the API resource. One process-wide instance, filled once and
// read-only afterwards.
class Registry {
 public:
  static const Registry& standard();
  void add(std::string_view apiVersion, std::string_view kind, bool namespaced,
           std::string_view plural = "");
  // Fails with "no matches for kind %q in version %q" for an unknown kind.
  [[nodiscard]] Result<ResourceInfo> lookup(std::string_view apiVersion,
                                            std::string_view kind) const;
  bool knows(std::string_view apiVersion, std::string_view kind) const;

 private:
  std::map<std::string, ResourceInfo, std::less<>> byKey_;  // "apiVersion|kind"
};

enum class PatchType { JsonPatch, MergePatch, StrategicMergePatch, ApplyPatch };
// The content type of the patch type ("application/merge-patch+json"...).
std::string_view patchContentType(PatchType type);

struct ListOptions {
  std::string namespaceName;  // empty = all namespaces (or a cluster-scoped kind)
  std::string labelSelector;  // "k=v,k2!=v2,k3"
  std::string fieldSelector;  // "metadata.name=x"
  int64_t limit = 0;          // 0 = everything in one answer
  std::string continueToken;
  std::string resourceVersion;
};

// "k1=v1,k2=v2" from a map, keys in order.
std::string labelSelectorFromMap(const std::map<std::string, std::string>& labels);

struct CreateOptions {
  bool dryRun = false;
  std::string fieldManager;
};
struct UpdateOptions {
  bool dryRun = false;
  std::string fieldManager;
};
struct DeleteOptions {
  std::string propagationPolicy;  // "", "Foreground", "Background", "Orphan"
};

// Raw requests: JSON in, JSON out, errors decoded.
class RestClient {
 public:
  explicit RestClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  // Sends the request; a 2xx answer is parsed as JSON (null for an empty body).
  [[nodiscard]] Result<Json> call(std::string_view method, const std::string& path,
                                  std::string_view body = "", std::string_view contentType = "");
  Transport& transport() { return *transport_; }
  const std::shared_ptr<Transport>& transportPtr() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

// Untyped access by group, version and resource.
class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<Transport> transport) : rest_(std::move(transport)) {}
  // `namespaceName` empty addresses a cluster-scoped resource (or all namespaces for list).
  [[nodiscard]] Result<Json> get(const GroupVersionResource& gvr, std::string_view namespaceName,
                                 std::string_view name);
  [[nodiscard]] Result<Json> list(const GroupVersionResource& gvr, const ListOptions& options);
  // The items of the list, decoded while they arrive and reduced to the mask, handed to the sink
  // page by page: options.limit is the page size (kDefaultListPageSize when 0) and the server's
  // continue tokens are followed. An expired continue token (410 Gone) makes the sink restart
  // and the list is read again whole, once. Returns the metadata of the last page.
  [[nodiscard]] Result<ListMeta> listEach(const GroupVersionResource& gvr,
                                          const ListOptions& options, const FieldMask& mask,
                                          ItemSink& sink);
  // The same paging, with each item's values at the paths handed to `item` (listread.hpp's
  // decodeListFields); `restart` is called where the sink would be told to restart.
  [[nodiscard]] Result<ListMeta> listFields(
      const GroupVersionResource& gvr, const ListOptions& options, const FieldPaths& paths,
      const std::function<Result<void>(const ItemFields&)>& item,
      const std::function<void()>& restart);
  [[nodiscard]] Result<Json> create(const GroupVersionResource& gvr, std::string_view namespaceName,
                                    const Json& object, const CreateOptions& options = {});
  // `subresource` addresses e.g. "status" of the object.
  [[nodiscard]] Result<Json> update(const GroupVersionResource& gvr, std::string_view namespaceName,
                                    const Json& object, const UpdateOptions& options = {},
                                    std::string_view subresource = "");
  [[nodiscard]] Result<Json> patch(const GroupVersionResource& gvr, std::string_view namespaceName,
                                   std::string_view name, PatchType type, std::string_view patch,
                                   std::string_view subresource = "");
  [[nodiscard]] Result<void> remove(const GroupVersionResource& gvr, std::string_view namespaceName,
                                    std::string_view name, const DeleteOptions& options = {});

  // The path of a resource: /api/v1/namespaces/ns/secrets/name or /apis/g/v/...; names are
  // escaped as path segments.
  static std::string resourcePath(const GroupVersionResource& gvr, std::string_view namespaceName,
                                  std::string_view name = "");

 private:
  // The paging of listEach and listFields, with the decoding of one answer given.
  Result<ListMeta> listPages(const GroupVersionResource& gvr, const ListOptions& options,
                             const std::function<Result<ListMeta>(BodySource&)>& decode,
                             const std::function<void()>& restart);

  RestClient rest_;
};

// Typed access: the object's apiVersion and kind choose the resource through the registry.
class TypedClient {
 public:
  explicit TypedClient(std::shared_ptr<Transport> transport,
                       const Registry& registry = Registry::standard())
      : dynamic_(std::move(transport)), registry_(registry) {}
  // Fills `object` with namespace/name. An unknown kind fails with "no matches for kind ...".
  [[nodiscard]] Result<void> get(Object& object, std::string_view namespaceName,
                                 std::string_view name);
  [[nodiscard]] Result<void> list(ObjectList& list, const ListOptions& options = {});
  // Create/update/patch send the object (its own namespace and name) and take the server's answer.
  [[nodiscard]] Result<void> create(Object& object, const CreateOptions& options = {});
  [[nodiscard]] Result<void> update(Object& object, const UpdateOptions& options = {});
  [[nodiscard]] Result<void> patch(Object& object, PatchType type, std::string_view patch);
  [[nodiscard]] Result<void> remove(const Object& object, const DeleteOptions& options = {});
  const Registry& registry() const { return registry_; }
  DynamicClient& dynamic() { return dynamic_; }

 private:
  DynamicClient dynamic_;
  const Registry& registry_;
};

struct VersionInfo {
  std::string major;
  std::string minor;
  std::string gitVersion;  // e.g. "v1.33.1+build.1"
  std::string platform;
  Json raw;
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<Transport> transport) : rest_(std::move(transport)) {}
  // GET /version.
  [[nodiscard]] Result<VersionInfo> serverVersion();

 private:
  RestClient rest_;
};

}  // namespace brevik::kube
