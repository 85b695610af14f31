/*
 * Talks to the Kubernetes API over a transport that carries the requests. A Registry turns an
 * apiVersion and kind into the group, version and plural resource name that URLs need, without
 * asking the server. TypedClient looks its objects up there and hands over to DynamicClient, which
 * builds the path and query and sends single requests through RestClient::call. Lists that deliver
 * items one by one go through listPages instead, which streams page after page and starts over
 * once if the server has dropped the list. Failures travel back as Result values.
 */
#include "kube/client.hpp"

#include <fmt/format.h>

#include "kube/errors.hpp"
#include "kube/klog.hpp"
#include "kube/objects.hpp"
#include "kube/vectorsink.hpp"
#include "util/text.hpp"

namespace brevik::kube {
namespace {

// Percent-encoding of a path segment or query value: unreserved characters stay.
std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char matters twice: isalnum is undefined for negative values, and c >> 4
  // must stay within the 16 hex digits. "a=b,c" becomes "a%3Db%2Cc", and a slash becomes %2F, so
  // it can't start a new path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Applies English plural rules to the lower-case kind: "Ingress" gives "ingresses",
// "NetworkPolicy" gives "networkpolicies" and "Gateway", with a vowel before the y, gives
// "gateways". Kinds that don't follow these rules need an explicit plural in the registry.
std::string pluralOf(std::string_view kind) {
  std::string lower = text::toLower(kind);
  if (lower.ends_with("s") || lower.ends_with("x") || lower.ends_with("ch") ||
      lower.ends_with("sh")) {
    return lower + "es";
  }
  if (lower.ends_with("y") && lower.size() > 1 &&
      std::string_view("aeiou").find(lower[lower.size() - 2]) == std::string_view::npos) {
    return lower.substr(0, lower.size() - 1) + "ies";
  }
  return lower + "s";
}

// "apps/v1" gives {"apps", "v1"}. A bare "v1" gives an empty group, which resourcePath takes as
// the sign for the core API.
std::pair<std::string, std::string> splitApiVersion(std::string_view apiVersion) {
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return {"", std::string(apiVersion)};
  return {std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1))};
}

void addQuery(std::string& path, std::string_view key, std::string_view value) {
  // The first parameter is introduced by '?' and later ones by '&', so path segments must be
  // complete before the first call. The key is appended unescaped and has to be a plain query
  // name; only the value is encoded.
  path += path.find('?') == std::string::npos ? '?' : '&';
  path += key;
  path += '=';
  path += escape(value);
}

Registry makeStandard() {
  Registry r;
  struct K {
    const char* apiVersion;
    const char* kind;
    // False makes TypedClient drop the namespace from the path, whatever the caller passes.
    bool namespaced;
    // Empty means that Registry::add derives the plural. "Endpoints" has to state it, since
    // pluralOf would make "endpointses" of it.
    const char* plural;
  };
  // Lookups match the version exactly, so a kind used in two versions needs a row for each, as
  // "Cluster" has. A kind without a row can't be used through TypedClient with this registry.
  static const K kinds[] = {
      // Kubernetes core and built-in groups
      {"v1", "Namespace", false, ""},
      {"v1", "Node", false, ""},
      {"v1", "Pod", true, ""},
      {"v1", "Secret", true, ""},
      {"v1", "ConfigMap", true, ""},
      {"v1", "Service", true, ""},
      {"v1", "ServiceAccount", true, ""},
      {"v1", "Event", true, ""},
      {"v1", "Endpoints", true, "endpoints"},
      {"v1", "PersistentVolumeClaim", true, ""},
      {"v1", "PersistentVolume", false, ""},
      {"apps/v1", "Deployment", true, ""},
      {"apps/v1", "DaemonSet", true, ""},
      {"apps/v1", "StatefulSet", true, ""},
      {"apps/v1", "ReplicaSet", true, ""},
      {"batch/v1", "Job", true, ""},
      {"batch/v1", "CronJob", true, ""},
      {"rbac.authorization.k8s.io/v1", "Role", true, ""},
      {"rbac.authorization.k8s.io/v1", "RoleBinding", true, ""},
      {"rbac.authorization.k8s.io/v1", "ClusterRole", false, ""},
      {"rbac.authorization.k8s.io/v1", "ClusterRoleBinding", false, ""},
      {"apiextensions.k8s.io/v1", "CustomResourceDefinition", false, ""},
      // Cluster API
      {"cluster.x-k8s.io/v1beta2", "Cluster", true, ""},
      {"cluster.x-k8s.io/v1beta1", "Cluster", true, ""},
      {"cluster.x-k8s.io/v1beta2", "ClusterClass", true, "clusterclasses"},
      {"cluster.x-k8s.io/v1beta2", "Machine", true, ""},
      {"cluster.x-k8s.io/v1beta2", "MachineSet", true, ""},
      {"cluster.x-k8s.io/v1beta2", "MachineDeployment", true, ""},
      {"cluster.x-k8s.io/v1beta2", "MachinePool", true, ""},
      {"cluster.x-k8s.io/v1beta2", "MachineHealthCheck", true, ""},
      {"controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane", true, ""},
      {"controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlaneTemplate", true, ""},
      {"bootstrap.cluster.x-k8s.io/v1beta2", "KubeadmConfig", true, ""},
      {"bootstrap.cluster.x-k8s.io/v1beta2", "KubeadmConfigTemplate", true, ""},
      {"addons.cluster.x-k8s.io/v1beta2", "ClusterResourceSet", true, ""},
      {"addons.cluster.x-k8s.io/v1beta2", "ClusterResourceSetBinding", true, ""},
      {"clusterctl.cluster.x-k8s.io/v1alpha3", "Provider", true, ""},
      {"orvane.infrastructure.cluster.x-k8s.io/v1beta2", "AlderaMachine", true, ""},
      {"orvane.infrastructure.cluster.x-k8s.io/v1beta2", "AlderaCluster", true, ""},
      {"orvane.infrastructure.cluster.x-k8s.io/v1beta2", "AlderaMachineTemplate", true, ""},
      // Virtual machines
      {"vmoperator.orvane.com/v1alpha2", "VirtualMachine", true, ""},
      {"vmoperator.orvane.com/v1alpha2", "VirtualMachineClass", true, "virtualmachineclasses"},
      // Packages
      {"packaging.bastide.dev/v1alpha1", "PackageInstall", true, ""},
      {"packaging.bastide.dev/v1alpha1", "PackageRepository", true, "packagerepositories"},
      {"data.packaging.bastide.dev/v1alpha1", "Package", true, ""},
      {"data.packaging.bastide.dev/v1alpha1", "PackageMetadata", true, "packagemetadatas"},
      // Platform groups
      {"run.kestrel.orvane.com/v1alpha3", "ClusterBootstrap", true, ""},
      {"run.kestrel.orvane.com/v1alpha3", "OSImage", false, ""},
      {"run.kestrel.orvane.com/v1alpha1", "KestrelKubernetesRelease", false, ""},
      {"kubernetes.orvane.com/v1alpha1", "KubernetesRelease", false, ""},
      {"authentication.concierge.seliga.dev/v1alpha1", "JWTAuthenticator", false, ""},
  };
  for (const auto& k : kinds) r.add(k.apiVersion, k.kind, k.namespaced, k.plural);
  return r;
}

// The separator keeps the two parts apart: apiVersion "v1" and kind "Pod" give "v1|Pod". Adding
// and looking up must both build the key here.
std::string keyOf(std::string_view apiVersion, std::string_view kind) {
  return fmt::format("{}|{}", apiVersion, kind);
}

}  // namespace

const Registry& Registry::standard() {
  // Built on the first call and shared read-only from then on; initialization of a local static is
  // thread-safe.
  static const Registry r = makeStandard();
  return r;
}

void Registry::add(std::string_view apiVersion, std::string_view kind, bool namespaced,
                   std::string_view plural) {
  auto [group, version] = splitApiVersion(apiVersion);
  ResourceInfo info{{group, version, plural.empty() ? pluralOf(kind) : std::string(plural)},
                    std::string(kind),
                    namespaced};
  // Adding the same apiVersion and kind again replaces the earlier entry, so the last call wins.
  byKey_[keyOf(apiVersion, kind)] = std::move(info);
}

// The match is exact and case-sensitive. An unknown pair gives NotFound without a request being
// sent, so this NotFound speaks of the table and not of the cluster.
Result<ResourceInfo> Registry::lookup(std::string_view apiVersion, std::string_view kind) const {
  auto it = byKey_.find(keyOf(apiVersion, kind));
  if (it == byKey_.end()) {
    return fail(fmt::format("no matches for kind {} in version {}", text::quote(kind),
                            text::quote(apiVersion)),
                ErrorKind::NotFound);
  }
  return it->second;
}

bool Registry::knows(std::string_view apiVersion, std::string_view kind) const {
  return byKey_.contains(keyOf(apiVersion, kind));
}

// The server picks its patch algorithm by this content type, so the type must fit the form of the
// patch text: a JSON Patch is a list of operations, while a merge patch is a partial object.
std::string_view patchContentType(PatchType type) {
  switch (type) {
    case PatchType::JsonPatch:
      return "application/json-patch+json";
    case PatchType::MergePatch:
      return "application/merge-patch+json";
    case PatchType::StrategicMergePatch:
      return "application/strategic-merge-patch+json";
    case PatchType::ApplyPatch:
      return "application/apply-patch+yaml";
  }
  // Reached only by a value that is none of the enumerators; it is treated as a merge patch.
  return "application/merge-patch+json";
}

// The map is sorted by key, so equal labels give the same text: {tier: db, app: web} becomes
// "app=web,tier=db". An empty map gives an empty selector, which listPath leaves out, and the list
// then covers objects with any labels. The text isn't URL-encoded here; listPath does that.
std::string labelSelectorFromMap(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ',';
    out += k + "=" + v;
  }
  return out;
}

// Sends one request and reads its answer whole. Transport errors are passed on as they are, a
// status outside 200 to 299 becomes a statusError built from the body, and only a successful
// answer is parsed.
Result<Json> RestClient::call(std::string_view method, const std::string& path,
                              std::string_view body, std::string_view contentType) {
  Request req;
  req.method = std::string(method);
  req.path = path;
  req.body = std::string(body);
  req.contentType = std::string(contentType);
  auto resp = transport_->roundTrip(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return fail(statusError(resp->status, resp->body));
  // A success without content gives a null Json, so callers that expect an object have to check
  // for one, as serverVersion does.
  if (text::trimSpace(resp->body).empty()) return Json();
  try {
    return Json::parse(resp->body);
  } catch (const Json::exception& e) {
    return fail(
        fmt::format("unable to decode the server's answer to {} {}: {}", method, path, e.what()),
        ErrorKind::Internal);
  }
}

// Builds for example /apis/apps/v1/namespaces/web/deployments/api, or /api/v1/nodes for the core
// group without namespace and name. Without a name the path addresses the whole collection, and
// without a namespace it addresses a cluster-wide resource or the objects of all namespaces. Only
// namespace and name are encoded; group, version and resource go in as given.
std::string DynamicClient::resourcePath(const GroupVersionResource& gvr,
                                        std::string_view namespaceName, std::string_view name) {
  std::string path =
      gvr.group.empty() ? "/api/" + gvr.version : "/apis/" + gvr.group + "/" + gvr.version;
  if (!namespaceName.empty()) path += "/namespaces/" + escape(namespaceName);
  path += "/" + gvr.resource;
  if (!name.empty()) path += "/" + escape(name);
  return path;
}

Result<Json> DynamicClient::get(const GroupVersionResource& gvr, std::string_view namespaceName,
                                std::string_view name) {
  // An empty name would yield the collection path, and the request would return a list instead of
  // one object.
  if (name.empty()) return fail("resource name may not be empty", ErrorKind::Invalid);
  return rest_.call("GET", resourcePath(gvr, namespaceName, name));
}

namespace {
// Unset options are left out of the query. A limit of zero or less therefore sends no limit, which
// asks the server for the list in one answer; listPages relies on this after a restart.
std::string listPath(const GroupVersionResource& gvr, const ListOptions& options) {
  std::string path = DynamicClient::resourcePath(gvr, options.namespaceName);
  if (!options.labelSelector.empty()) addQuery(path, "labelSelector", options.labelSelector);
  if (!options.fieldSelector.empty()) addQuery(path, "fieldSelector", options.fieldSelector);
  if (options.limit > 0) addQuery(path, "limit", std::to_string(options.limit));
  if (!options.continueToken.empty()) addQuery(path, "continue", options.continueToken);
  if (!options.resourceVersion.empty()) addQuery(path, "resourceVersion", options.resourceVersion);
  return path;
}
}  // namespace

// Fetches a single answer. With a limit set, it may hold only the first part, and the caller has
// to follow the continue token in its metadata.
Result<Json> DynamicClient::list(const GroupVersionResource& gvr, const ListOptions& options) {
  return rest_.call("GET", listPath(gvr, options));
}

// Items reach the sink while the answer is being read, so the sink may already hold some when an
// error is returned. It must also be able to drop them when restart is called.
Result<ListMeta> DynamicClient::listEach(const GroupVersionResource& gvr,
                                         const ListOptions& options, const FieldMask& mask,
                                         ItemSink& sink) {
  const std::function<Result<void>(Json &&)> item = [&sink](Json&& j) {
    return sink.item(std::move(j));
  };
  return listPages(
      gvr, options, [&](BodySource& body) { return decodeList(body, mask, item); },
      [&] { sink.restart(); });
}

// Same paging as listEach, but for selected fields rather than whole items. The restart callback
// may be empty; a caller that gathers results needs one, or items read before a restart would be
// counted twice.
Result<ListMeta> DynamicClient::listFields(
    const GroupVersionResource& gvr, const ListOptions& options, const FieldPaths& paths,
    const std::function<Result<void>(const ItemFields&)>& item,
    const std::function<void()>& restart) {
  return listPages(
      gvr, options, [&](BodySource& body) { return decodeListFields(body, paths, item); }, restart);
}

// Requests pages until one comes without a continue token, handing each body to decode as it
// streams in. With a limit of 500 and 1200 objects the server would typically answer with 500, 500
// and 200. The ListMeta returned is that of the last answer read, not a sum over the pages.
Result<ListMeta> DynamicClient::listPages(
    const GroupVersionResource& gvr, const ListOptions& options,
    const std::function<Result<ListMeta>(BodySource&)>& decode,
    const std::function<void()>& restart) {
  ListOptions page = options;
  // Listing is paged even if the caller gave no limit, which bounds the size of a single answer.
  if (page.limit <= 0) page.limit = kDefaultListPageSize;
  bool restarted = false;
  for (;;) {
    Request req;
    req.path = listPath(gvr, page);
    // Fresh for each round, so a token from the previous page can't be mistaken for one of this
    // page.
    ListMeta meta;
    auto resp = rest_.transport().stream(req, [&](BodySource& body) -> Result<void> {
      meta = BREVIK_TRY(decode(body));
      return {};
    });
    if (!resp) return fail(std::move(resp).error());
    // Status 410 leads to a restart only while a token is in use and only once. A 410 on a request
    // without a token, or after the restart, falls through to the error below, so the loop can't
    // go round on it.
    if (resp->status == 410 && !page.continueToken.empty() && !restarted) {
      // The server no longer holds the list the token continues: what was read is dropped and
      // the list is read again from its start, in one answer.
      logAt(4, fmt::format("continue token of {} expired, listing again whole", req.path));
      if (restart) restart();
      restarted = true;
      // The token and the limit are cleared together: without a limit there should be no further
      // token that could expire.
      page.continueToken.clear();
      page.limit = 0;
      continue;
    }
    if (resp->status < 200 || resp->status > 299)
      return fail(statusError(resp->status, resp->body));
    if (meta.continueToken.empty()) return meta;
    // The other options stay as they were, since a token belongs to the query it was issued for.
    page.continueToken = meta.continueToken;
  }
}

// Posts to the collection path, so the object's name, if it has one, travels only in the body.
// With dryRun the server checks and answers the request without storing anything.
Result<Json> DynamicClient::create(const GroupVersionResource& gvr, std::string_view namespaceName,
                                   const Json& object, const CreateOptions& options) {
  std::string path = resourcePath(gvr, namespaceName);
  if (options.dryRun) addQuery(path, "dryRun", "All");
  if (!options.fieldManager.empty()) addQuery(path, "fieldManager", options.fieldManager);
  return rest_.call("POST", path, object.dump(), "application/json");
}

// Replaces the stored object, so the object passed in must carry the fields that are to stay; use
// patch to change single fields. The name in the path is taken from metadata.name, while the
// namespace comes from the caller.
Result<Json> DynamicClient::update(const GroupVersionResource& gvr, std::string_view namespaceName,
                                   const Json& object, const UpdateOptions& options,
                                   std::string_view subresource) {
  std::string name;
  if (const Json* n = lookup(object, "metadata.name"); n != nullptr && n->is_string()) {
    name = n->get<std::string>();
  }
  // Also covers an object whose name is missing or isn't a string, since the name stays empty in
  // those cases.
  if (name.empty()) return fail("resource name may not be empty", ErrorKind::Invalid);
  std::string path = resourcePath(gvr, namespaceName, name);
  // Has to come before the addQuery calls, or the subresource would end up behind the query.
  // "status" gives a path ending in /status, which updates only that part of the object.
  if (!subresource.empty()) path += "/" + std::string(subresource);
  if (options.dryRun) addQuery(path, "dryRun", "All");
  if (!options.fieldManager.empty()) addQuery(path, "fieldManager", options.fieldManager);
  return rest_.call("PUT", path, object.dump(), "application/json");
}

Result<Json> DynamicClient::patch(const GroupVersionResource& gvr, std::string_view namespaceName,
                                  std::string_view name, PatchType type, std::string_view patch,
                                  std::string_view subresource) {
  if (name.empty()) return fail("resource name may not be empty", ErrorKind::Invalid);
  std::string path = resourcePath(gvr, namespaceName, name);
  if (!subresource.empty()) path += "/" + std::string(subresource);
  // Server-side apply needs a field manager, under whose name the server records which fields it
  // owns. The name is fixed here, so applies from this client count as one owner; changing it
  // would make earlier fields belong to someone else.
  if (type == PatchType::ApplyPatch) addQuery(path, "fieldManager", "cluster");
  return rest_.call("PATCH", path, patch, patchContentType(type));
}

Result<void> DynamicClient::remove(const GroupVersionResource& gvr, std::string_view namespaceName,
                                   std::string_view name, const DeleteOptions& options) {
  // This check matters most here: without a name the path is that of the collection, and a DELETE
  // there removes the objects in it.
  if (name.empty()) return fail("resource name may not be empty", ErrorKind::Invalid);
  std::string body;
  // Without a policy no body is sent, and the server applies its default for the resource.
  if (!options.propagationPolicy.empty()) {
    Json opts = {{"kind", "DeleteOptions"},
                 {"apiVersion", "v1"},
                 {"propagationPolicy", options.propagationPolicy}};
    body = opts.dump();
  }
  auto r = rest_.call("DELETE", resourcePath(gvr, namespaceName, name), body,
                      body.empty() ? "" : "application/json");
  // The answer to a delete may be a status or the object itself, so it is dropped and only success
  // or failure is reported.
  if (!r) return fail(r.error());
  return {};
}

namespace {
// Cluster-wide kinds have no namespace segment in their URLs: a "Node" asked for with namespace
// "default" must go to /api/v1/nodes, not below /namespaces/default.
std::string effectiveNamespace(const ResourceInfo& info, std::string_view ns) {
  return info.namespaced ? std::string(ns) : std::string();
}
}  // namespace

// The object must already have its apiVersion and kind, as these select the resource. It is
// assigned only after the request succeeded, so on failure it keeps its content.
Result<void> TypedClient::get(Object& object, std::string_view namespaceName,
                              std::string_view name) {
  auto info = BREVIK_TRY(registry_.lookup(object.apiVersion(), object.kind()));
  auto json = BREVIK_TRY(dynamic_.get(info.gvr, effectiveNamespace(info, namespaceName), name));
  object.assign(std::move(json));
  return {};
}

Result<void> TypedClient::list(ObjectList& list, const ListOptions& options) {
  auto info = BREVIK_TRY(registry_.lookup(list.itemApiVersion(), list.itemKind()));
  ListOptions opts = options;
  // The same rule as effectiveNamespace, applied to a copy so that the caller's options stay
  // unchanged.
  if (!info.namespaced) opts.namespaceName.clear();
  // Gathers the items of all pages; the list object is touched only once the whole listing has
  // succeeded.
  VectorSink sink;
  auto meta = BREVIK_TRY(dynamic_.listEach(info.gvr, opts, FieldMask(), sink));
  std::vector<Json> items = std::move(sink).take();
  // The server leaves apiVersion and kind out of list items.
  for (Json& item : items) {
    if (!item.is_object()) continue;
    // Only missing values are filled in, so an item that states its own type keeps it.
    if (!item.contains("apiVersion")) item["apiVersion"] = list.itemApiVersion();
    if (!item.contains("kind")) item["kind"] = list.itemKind();
  }
  list.assignRead(std::move(items), std::move(meta.raw));
  return {};
}

// The namespace is taken from the object itself. On success the object becomes the server's
// version, with defaults and generated fields such as the uid filled in.
Result<void> TypedClient::create(Object& object, const CreateOptions& options) {
  auto info = BREVIK_TRY(registry_.lookup(object.apiVersion(), object.kind()));
  auto json = BREVIK_TRY(dynamic_.create(info.gvr, effectiveNamespace(info, object.namespaceName()),
                                         object.raw(), options));
  object.assign(std::move(json));
  return {};
}

Result<void> TypedClient::update(Object& object, const UpdateOptions& options) {
  auto info = BREVIK_TRY(registry_.lookup(object.apiVersion(), object.kind()));
  auto json = BREVIK_TRY(dynamic_.update(info.gvr, effectiveNamespace(info, object.namespaceName()),
                                         object.raw(), options));
  // The answer carries the new resourceVersion, so the same object can be changed and updated
  // again without a fresh get.
  object.assign(std::move(json));
  return {};
}

// The object supplies only type, namespace and name; other local changes to it aren't sent and are
// overwritten by the server's answer.
Result<void> TypedClient::patch(Object& object, PatchType type, std::string_view patch) {
  auto info = BREVIK_TRY(registry_.lookup(object.apiVersion(), object.kind()));
  auto json = BREVIK_TRY(dynamic_.patch(info.gvr, effectiveNamespace(info, object.namespaceName()),
                                        object.name(), type, patch));
  object.assign(std::move(json));
  return {};
}

// Needs only the object's type, namespace and name, and leaves the local object as it is.
Result<void> TypedClient::remove(const Object& object, const DeleteOptions& options) {
  auto info = BREVIK_TRY(registry_.lookup(object.apiVersion(), object.kind()));
  return dynamic_.remove(info.gvr, effectiveNamespace(info, object.namespaceName()), object.name(),
                         options);
}

Result<VersionInfo> DiscoveryClient::serverVersion() {
  auto json = BREVIK_TRY(rest_.call("GET", "/version"));
  VersionInfo v;
  // An empty or unexpected answer leaves the text fields empty instead of failing; raw still holds
  // what was received.
  if (json.is_object()) {
    v.major = textField(json, "major");
    v.minor = textField(json, "minor");
    v.gitVersion = textField(json, "gitVersion");
    v.platform = textField(json, "platform");
  }
  // Moved last, because the fields above are read from json.
  v.raw = std::move(json);
  return v;
}

}  // namespace brevik::kube
