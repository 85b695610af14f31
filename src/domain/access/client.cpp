// The access client's connection, its kubeconfig and context facts, and object reads and writes.
// The other operations of the same class live beside it by topic (apply.cpp, clusters.cpp,
// secrets.cpp, waits.cpp).
#include "access/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kube/klog.hpp"
#include "kube/vectorsink.hpp"
#include "util/text.hpp"

namespace brevik::access {
namespace {

// A failure whose text is "<prefix><cause>" with the cause still reachable.
Error withText(std::string prefix, const Error& cause) {
  // No separator is added between the two parts, so the prefix must bring its own: "Error getting
  // dynamic client due to : " plus "timeout" gives one readable line.
  return Error::withCause(prefix + cause.message(), cause);
}

// Holds no state, so one factory can make many clients; each call builds and connects a new one.
class StandardFactory final : public ClusterClientFactory {
 public:
  Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                            const std::string& context, Options options) override {
    // The qualification is required. Inside this class the plain name finds the member function,
    // which would call itself.
    return access::NewClient(kubeconfigPath, context, std::move(options));
  }
};

// Fills gaps without overriding: an object already named "a" stays "a" even when the call passes
// "b". Create and update go through here, so the caller's object may be changed even if the
// request then fails.
void fillIdentity(kube::Object& object, std::string_view name, std::string_view ns) {
  if (object.name().empty() && !name.empty()) object.setName(name);
  if (object.namespaceName().empty() && !ns.empty()) object.setNamespace(ns);
}

}  // namespace

void logAt(int verbosity, const std::string& message) {
  kube::logAt(verbosity, message);
}

std::shared_ptr<ClusterClientFactory> NewClusterClientFactory() {
  return std::make_shared<StandardFactory>();
}

// Hands out a client after connect() has succeeded, so its methods can use the typed, discovery
// and dynamic clients without null checks. A failed connection returns the error and drops the
// object.
Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                          const std::string& context, Options options) {
  // Must be worked out from the argument, because path is filled in either way and no longer shows
  // whether the caller named a file.
  const bool rules = kubeconfigPath.empty();
  std::string path = rules ? kube::defaultKubeconfigPath() : kubeconfigPath;
  std::shared_ptr<Client> client(new Client(std::move(path), context, std::move(options), rules));
  BREVIK_CHECK(client->connect());
  return client;
}

// Settles the configuration and does no reading or connecting; connect() does that. Durations of
// zero or less fall back to the defaults. A clock from the options is kept as a pointer, so it
// must outlive the client.
Client::Client(std::string kubeconfigPath, std::string context, Options options,
               bool defaultLoadingRules)
    : kubeConfigPath_(std::move(kubeconfigPath)),
      kubeconfigSource_(std::move(options.kubeconfig)),
      currentContext_(std::move(context)),
      configLoadingRules_(defaultLoadingRules),
      getClientInterval_(options.GetClientInterval.count() > 0 ? options.GetClientInterval
                                                               : kDefaultGetClientInterval),
      getClientTimeout_(options.GetClientTimeout.count() > 0 ? options.GetClientTimeout
                                                             : kDefaultGetClientTimeout),
      operationTimeout_(options.OperationTimeout.count() > 0 ? options.OperationTimeout
                                                             : kDefaultOperationTimeout),
      clock_(options.clock != nullptr ? options.clock : &wait::realClock()),
      kubectlProgram_(options.kubectlProgram.empty() ? "kubectl" : options.kubectlProgram) {
  // The default poller is built on clock_, which the initializer list has already set. A supplied
  // poller is used as it is, whatever clock the options hold.
  poller_ = options.poller ? std::move(options.poller) : NewPoller(*clock_);
  transportFactory_ = options.transportFactory ? std::move(options.transportFactory)
                                               : TransportFactory(&kube::newCurlTransport);
  // Each of the three client factories can be replaced on its own. The defaults wrap the transport
  // they are given, and connect() gives the same transport to all three.
  crtClientFactory_ = options.crtClientFactory
                          ? std::move(options.crtClientFactory)
                          : CrtClientFactory([](std::shared_ptr<kube::Transport> t)
                                                 -> Result<std::shared_ptr<kube::TypedClient>> {
                              return std::make_shared<kube::TypedClient>(std::move(t));
                            });
  discoveryClientFactory_ =
      options.discoveryClientFactory
          ? std::move(options.discoveryClientFactory)
          : DiscoveryClientFactory([](std::shared_ptr<kube::Transport> t)
                                       -> Result<std::shared_ptr<kube::DiscoveryClient>> {
              return std::make_shared<kube::DiscoveryClient>(std::move(t));
            });
  dynamicClientFactory_ =
      options.dynamicClientFactory
          ? std::move(options.dynamicClientFactory)
          : DynamicClientFactory([](std::shared_ptr<kube::Transport> t)
                                     -> Result<std::shared_ptr<kube::DynamicClient>> {
              return std::make_shared<kube::DynamicClient>(std::move(t));
            });
}

// Uses the shared source just when the caller named a file and the source is for that same path;
// otherwise the configuration is loaded afresh. The source's value is returned as a copy, so
// connect() can change the current context without affecting other users of the source.
Result<kube::Kubeconfig> Client::loadConfig() const {
  if (kubeconfigSource_ && !configLoadingRules_ && kubeconfigSource_->path() == kubeConfigPath_) {
    auto loaded = BREVIK_TRY(kubeconfigSource_->get());
    return *loaded;
  }
  return configLoadingRules_ ? kube::loadKubeconfig("") : kube::loadKubeconfigFile(kubeConfigPath_);
}

// Loads the configuration once, then polls for working clients. A kubeconfig that can't be read
// fails at once and is not retried, while errors inside the attempt are handed to the poller.
Result<void> Client::connect() {
  auto loaded = loadConfig();
  if (!loaded) return fail(loaded.error().wrap("unable to read kube config"));
  kubeconfig_ = std::move(*loaded);
  // Changes the in-memory copy and not the file. GetCurrentNamespace works from this copy, whereas
  // GetCurrentKubeContext loads the configuration again and reports the current context recorded
  // there.
  if (!currentContext_.empty()) kubeconfig_.setCurrentContext(currentContext_);

  // Collects the results of one attempt. The members are assigned after polling succeeds, so an
  // attempt that fails halfway leaves no mixture of old and new clients.
  struct Clients {
    std::shared_ptr<kube::TypedClient> typed;
    std::shared_ptr<kube::DiscoveryClient> discovery;
    std::shared_ptr<kube::DynamicClient> dynamic;
  };
  // Builds everything anew on each attempt, from REST configuration to transport to clients. Each
  // step has its own error prefix, which shows how far the attempt got.
  std::function<Result<Clients>()> attempt = [&]() -> Result<Clients> {
    auto rc = kube::restConfigFromKubeconfig(kubeconfig_, "");
    if (!rc) return fail(withText("Unable to set up rest config due to : ", rc.error()));
    rc->qps = 200;
    rc->burst = 200;
    // A server that never answers must not hold one attempt beyond the connect timeout.
    rc->connectTimeout = std::min<Duration>(rc->connectTimeout, getClientTimeout_);
    auto transport = transportFactory_(*rc);
    if (!transport) {
      return fail(withText("Error getting controller client due to : ", transport.error()));
    }
    Clients c;
    auto typed = crtClientFactory_(*transport);
    if (!typed) return fail(withText("Error getting controller client due to : ", typed.error()));
    c.typed = std::move(*typed);
    auto discovery = discoveryClientFactory_(*transport);
    if (!discovery) {
      return fail(withText("Error getting discovery client due to : ", discovery.error()));
    }
    c.discovery = std::move(*discovery);
    // The version is discarded. The call is here to make a real request, so that a server that
    // can't be reached or refuses the request fails the attempt now and not at the first later
    // operation.
    if (auto version = c.discovery->serverVersion(); !version) {
      return fail(withText("Failed to invoke API on cluster : ", version.error()));
    }
    auto dynamic = dynamicClientFactory_(*transport);
    if (!dynamic) return fail(withText("Error getting dynamic client due to : ", dynamic.error()));
    c.dynamic = std::move(*dynamic);
    return c;
  };
  auto clients = pollWithGetter<Clients>(*poller_, getClientInterval_, getClientTimeout_, attempt);
  if (!clients) return fail(std::move(clients).error().wrap("unable to get client"));
  // From here on the client is usable; the three members share ownership of what the successful
  // attempt built.
  clientSet_ = std::move(clients->typed);
  discoveryClient_ = std::move(clients->discovery);
  dynamicClient_ = std::move(clients->dynamic);
  return {};
}

// ---- kubeconfig and context ----

Result<std::string> Client::GetCurrentNamespace() const {
  // Answers from the configuration loaded by connect(), including its context override, without
  // reading the file again.
  return kubeconfig_.contextNamespace("");
}

// Works in place: a namespace that is already set is kept, and an empty one is replaced by the
// current one. On failure ns stays empty.
Result<void> Client::SetNamespace(std::string& ns) const {
  if (!ns.empty()) return {};
  ns = BREVIK_TRY_WRAP(GetCurrentNamespace(), "failed to get current namespace");
  return {};
}

// Loads the configuration again on each call, so it can see changes made since the client
// connected.
Result<std::string> Client::GetCurrentKubeContext() const {
  auto config = loadConfig();
  if (!config) {
    return fail(config.error().wrap(
        fmt::format("failed to load kubeconfig file from {}", text::quote(kubeConfigPath_))));
  }
  return config->currentContext();
}

// Looks the context up in a freshly loaded configuration and returns the cluster name that entry
// refers to, without checking that the cluster itself is defined. An unknown context gives
// NotFound.
Result<std::string> Client::GetCurrentClusterName(std::string_view context) const {
  auto config = loadConfig();
  if (!config) {
    return fail(config.error().wrap(
        fmt::format("failed to load kubeconfig file from {}", text::quote(kubeConfigPath_))));
  }
  auto ctx = config->context(context);
  if (!ctx) {
    return fail(fmt::format("unable to find cluster name from kubeconfig file: {}",
                            text::quote(kubeConfigPath_)),
                ErrorKind::NotFound);
  }
  return ctx->cluster;
}

Result<std::string> Client::GetKubernetesVersion() {
  auto v = BREVIK_TRY(discoveryClient_->serverVersion());
  return v.gitVersion;
}

// ---- untyped reads ----

Result<Json> Client::get(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                         std::string_view name) {
  // Translates the kind into the resource used in the request path. An unregistered kind fails
  // here before a request is sent, and for cluster-scoped kinds the caller's namespace is dropped.
  auto info = BREVIK_TRY(kube::Registry::standard().lookup(apiVersion, kind));
  return dynamicClient_->get(info.gvr, info.namespaced ? ns : "", name);
}

namespace {

// Runs one list of the kind (`read` with its resource and the options as the resource takes
// them), its failure wrapped "failed to list <group/version, Kind=KindList>".
Result<void> listKind(std::string_view apiVersion, std::string_view kind,
                      const kube::ListOptions& options,
                      const std::function<Result<kube::ListMeta>(const kube::GroupVersionResource&,
                                                                 const kube::ListOptions&)>& read) {
  auto info = BREVIK_TRY(kube::Registry::standard().lookup(apiVersion, kind));
  // A copy, since the caller's options are const and the namespace has to be cleared for
  // cluster-scoped kinds.
  kube::ListOptions o = options;
  if (!info.namespaced) o.namespaceName.clear();
  auto listed = read(info.gvr, o);
  // For group "apps", version "v1" and kind "Deployment" the text is "failed to list apps/v1,
  // Kind=DeploymentList". A core kind has an empty group, giving "failed to list /v1,
  // Kind=SecretList".
  if (!listed) {
    return fail(std::move(listed).error().wrap(
        fmt::format("failed to list {}/{}, Kind={}List", info.gvr.group, info.gvr.version, kind)));
  }
  return {};
}

}  // namespace

// Passes items on one by one through an adapter that adds the missing kind and apiVersion before
// the caller's sink sees them. Restarts are forwarded too, so the caller's sink must cope with
// them. Both sinks are used by reference during the call.
Result<void> Client::listEach(std::string_view apiVersion, std::string_view kind,
                              const kube::ListOptions& options, const kube::FieldMask& mask,
                              kube::ItemSink& sink) {
  // Items of a list carry no apiVersion and kind of their own; the checks look at the kind.
  kube::FunctionSink typed(
      [&](Json&& item) -> Result<void> {
        // Items that aren't JSON objects go to the sink unchanged.
        if (item.is_object()) {
          // Room for both first. The fields of an object live in a vector whose growth copies
          // them, values and all (its keys are const): the values are moved to a larger one.
          auto& fields = item.get_ref<Json::object_t&>();
          // Two is the most that the lines below can add. With 3 fields and capacity 4, 4 < 5
          // holds, so the fields move to a vector with room for 5 and neither addition has to grow
          // it. With capacity 5 nothing is moved.
          if (fields.capacity() < fields.size() + 2) {
            Json::object_t larger;
            larger.reserve(fields.size() + 2);
            for (auto& [k, v] : fields) larger.emplace_back(k, std::move(v));
            fields.swap(larger);
          }
          // A value the item already carries is kept; the request's kind and apiVersion just fill
          // gaps.
          if (!item.contains("kind")) item["kind"] = std::string(kind);
          if (!item.contains("apiVersion")) item["apiVersion"] = std::string(apiVersion);
        }
        return sink.item(std::move(item));
      },
      [&] { sink.restart(); });
  return listKind(apiVersion, kind, options,
                  [&](const kube::GroupVersionResource& gvr, const kube::ListOptions& o) {
                    return dynamicClient_->listEach(gvr, o, mask, typed);
                  });
}

// Delivers the selected fields instead of whole objects. It goes through listKind like listEach,
// but adds no kind or apiVersion, so the callback must know what it asked for.
Result<void> Client::listFields(std::string_view apiVersion, std::string_view kind,
                                const kube::ListOptions& options, const kube::FieldPaths& paths,
                                const std::function<Result<void>(const kube::ItemFields&)>& item,
                                const std::function<void()>& restart) {
  return listKind(apiVersion, kind, options,
                  [&](const kube::GroupVersionResource& gvr, const kube::ListOptions& o) {
                    return dynamicClient_->listFields(gvr, o, paths, item, restart);
                  });
}

// Gathers the streamed items into a vector, so the whole list is in memory at once; listEach is
// the choice when items can be handled singly. A failed listing returns the error and no partial
// list.
Result<std::vector<Json>> Client::list(std::string_view apiVersion, std::string_view kind,
                                       const kube::ListOptions& options) {
  kube::VectorSink sink;
  BREVIK_CHECK(listEach(apiVersion, kind, options, kube::FieldMask(), sink));
  // take() is called on an rvalue to hand over the collected items; sink is finished after this.
  return std::move(sink).take();
}

// Narrows the list to one cluster by label, so objects without that label are left out even if
// their names contain the cluster name. An empty ns means the current namespace.
Result<std::vector<Json>> Client::listForCluster(std::string_view apiVersion, std::string_view kind,
                                                 std::string_view clusterName,
                                                 std::string_view ns) {
  // SetNamespace writes into a std::string, so the view is copied first.
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  kube::ListOptions o;
  o.namespaceName = n;
  o.labelSelector = fmt::format("{}={}", kube::kClusterNameLabel, clusterName);
  return list(apiVersion, kind, o);
}

// Reads the cluster as untyped JSON. The namespace is settled here because get() has no fallback
// of its own.
Result<Json> Client::getCluster(std::string_view name, std::string_view ns) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  return get(kube::Cluster::kApiVersion, kube::Cluster::kKind, n, name);
}

// ---- typed objects ----

Result<void> Client::GetResource(kube::Object& object, std::string_view name, std::string_view ns,
                                 const PostVerifyrFunc& verify, std::optional<PollOptions> poll) {
  // Checked before the poll starts: an unregistered type can't be cured by waiting and would
  // otherwise use up the timeout.
  if (!clientSet_->registry().knows(object.apiVersion(), object.kind())) {
    return fail("invalid object type", ErrorKind::Invalid);
  }
  std::string n(ns);
  // Settled once, so each attempt reads from the same namespace.
  if (n.empty()) n = BREVIK_TRY(GetCurrentNamespace());
  // One attempt is a read followed by the optional verify. A verify error fails the attempt just
  // as a read error does, and the next attempt reads the object again, so verify judges fresh
  // data. After a failure, object may hold the last state read.
  std::function<Result<void>()> once = [&]() -> Result<void> {
    BREVIK_CHECK(clientSet_->get(object, n, name));
    if (verify) BREVIK_CHECK(verify(object));
    return {};
  };
  // Without poll options there is a single attempt, and its error is returned directly.
  if (!poll) return once();
  kube::logAt(4, fmt::format("waiting for resource {} of type {} to be up and running", name,
                             object.kind()));
  return pollWithGetter<void>(*poller_, poll->Interval, poll->Timeout, once);
}

// The list counterpart of GetResource, limited to objects with the cluster's label. Finding no
// items counts as success, so a caller that waits for objects to appear must reject the empty list
// in verify.
Result<void> Client::GetResourceList(kube::ObjectList& list, std::string_view clusterName,
                                     std::string_view ns, const PostVerifyListrFunc& verify,
                                     std::optional<PollOptions> poll) {
  if (!clientSet_->registry().knows(list.itemApiVersion(), list.itemKind())) {
    return fail("invalid object type", ErrorKind::Invalid);
  }
  kube::ListOptions opts;
  opts.namespaceName = std::string(ns);
  if (opts.namespaceName.empty()) opts.namespaceName = BREVIK_TRY(GetCurrentNamespace());
  opts.labelSelector = fmt::format("{}={}", kube::kClusterNameLabel, clusterName);
  std::function<Result<void>()> once = [&]() -> Result<void> {
    BREVIK_CHECK(clientSet_->list(list, opts));
    if (verify) BREVIK_CHECK(verify(list));
    return {};
  };
  if (!poll) return once();
  kube::logAt(
      4, fmt::format("waiting for resources type {}List to be up and running", list.itemKind()));
  return pollWithGetter<void>(*poller_, poll->Interval, poll->Timeout, once);
}

// Sends the options as given: no namespace fallback, cluster label, type check or polling, unlike
// GetResourceList.
Result<void> Client::ListResources(kube::ObjectList& list, const kube::ListOptions& options) {
  auto r = clientSet_->list(list, options);
  if (!r) return fail(r.error().wrap(fmt::format("failed to list {}", list.typeString())));
  return {};
}

// Sends one request, without polling. The error text shows the name and ns arguments, which may
// differ from the object's own identity when that was already set.
Result<void> Client::CreateResource(kube::Object& object, std::string_view name,
                                    std::string_view ns, const kube::CreateOptions& options) {
  fillIdentity(object, name, ns);
  auto r = clientSet_->create(object, options);
  if (!r) {
    return fail(r.error().wrap(fmt::format("error while creating object for {} {}/{}",
                                           text::quote(object.typeString()), ns, name)));
  }
  return {};
}

Result<void> Client::UpdateResource(kube::Object& object, std::string_view name,
                                    std::string_view ns, const kube::UpdateOptions& options) {
  // Same rule as for creation: the arguments fill an empty name or namespace and don't retarget an
  // object that has its own.
  fillIdentity(object, name, ns);
  auto r = clientSet_->update(object, options);
  if (!r) {
    // The same words as for creation: callers and their users know this text.
    return fail(r.error().wrap(fmt::format("error while creating object for {} {}/{}",
                                           text::quote(object.typeString()), ns, name)));
  }
  return {};
}

// The target comes entirely from the object, so its name and namespace must be set beforehand;
// nothing is filled in here. A failure, whatever its kind, is returned with the type added.
Result<void> Client::DeleteResource(const kube::Object& object) {
  auto r = clientSet_->remove(object);
  if (!r) return fail(r.error().wrap(fmt::format("failed to delete {}", object.typeString())));
  return {};
}

// Each attempt reads the object and then patches it, so a failed read means no patch is sent. ns
// is used as passed, without GetResource's fallback to the current namespace. A retry sends the
// same patch again, so the patch should give the same result when applied twice.
Result<void> Client::PatchResource(kube::Object& object, std::string_view name, std::string_view ns,
                                   std::string_view patch, kube::PatchType type,
                                   std::optional<PollOptions> poll) {
  // Taken before the first read because get() writes into object; the messages then name the type
  // the caller asked for.
  const std::string typeText = text::quote(object.typeString());
  std::function<Result<void>()> once = [&]() -> Result<void> {
    if (auto got = clientSet_->get(object, ns, name); !got) {
      return fail(got.error().wrap(fmt::format("error reading {} {}/{}", typeText, ns, name)));
    }
    if (auto patched = clientSet_->patch(object, type, patch); !patched) {
      return fail(patched.error().wrap(
          fmt::format("error while applying patch for {} {}/{}", typeText, ns, name)));
    }
    return {};
  };
  // Without poll options the read and patch are tried once; otherwise the pair is repeated as a
  // unit.
  if (!poll) return once();
  kube::logAt(6, fmt::format("Applying patch to resource {} of type {} ...", name, object.kind()));
  return pollWithGetter<void>(*poller_, poll->Interval, poll->Timeout, once);
}

}  // namespace brevik::access
