/*
 * Connects to one context of one kubeconfig file and runs reads and writes against its API server.
 * NewClient builds the object and then calls connect(), which fills the client pointers that the
 * server calls depend on, so connect() must succeed first. Methods that ask only about the
 * kubeconfig load it again on each call. GetResource, GetResourceList and PatchResource put one
 * attempt in a lambda and run it once or under the poller, depending on whether poll options are
 * given; creation, update and deletion are sent once.
 */
#include "clusterclient/clusterclient.hpp"

#include <fmt/format.h>

#include <ctime>

#include "kube/errors.hpp"
#include "kube/klog.hpp"
#include "util/text.hpp"

namespace brevik::clusterclient {
namespace {

using namespace std::chrono_literals;

// A failure whose text is "<prefix><cause>" with the cause still reachable (Go's "%v" of an error).
Error withText(std::string prefix, const Error& cause) {
  // Nothing is put between the two texts, so the prefix must bring its own separator.
  return Error::withCause(prefix + cause.message(), cause);
}

class StandardFactory final : public ClusterClientFactory {
 public:
  Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                            const std::string& context, Options options) override {
    // The namespace qualifier matters: a plain NewClient would find this member first and call
    // itself without end.
    return clusterclient::NewClient(kubeconfigPath, context, std::move(options));
  }
};

}  // namespace

std::shared_ptr<ClusterClientFactory> NewClusterClientFactory() {
  return std::make_shared<StandardFactory>();
}

Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                          const std::string& context, Options options) {
  // An empty path sets the flag that makes loadConfig() use the default loading. The resolved
  // default path is stored as well, because the methods that report the context and cluster name
  // open the file by path.
  bool rules = kubeconfigPath.empty();
  std::string path = rules ? kube::defaultKubeconfigPath() : kubeconfigPath;
  auto client = std::make_shared<ClusterClient>(path, context, std::move(options), rules);
  // A failed connection returns here, so callers do not receive a client whose pointers are still
  // null.
  BREVIK_CHECK(client->connect());
  return std::shared_ptr<Client>(std::move(client));
}

// Zero and negative durations both select the defaults. The clock is kept as a plain pointer and
// not owned, so a clock passed in the options must outlive this client.
ClusterClient::ClusterClient(std::string kubeconfigPath, std::string context, Options options,
                             bool defaultLoadingRules)
    : kubeConfigPath_(std::move(kubeconfigPath)),
      currentContext_(std::move(context)),
      configLoadingRules_(defaultLoadingRules),
      getClientInterval_(options.GetClientInterval.count() > 0 ? options.GetClientInterval
                                                               : kDefaultGetClientInterval),
      getClientTimeout_(options.GetClientTimeout.count() > 0 ? options.GetClientTimeout
                                                             : kDefaultGetClientTimeout),
      operationTimeout_(options.OperationTimeout.count() > 0 ? options.OperationTimeout
                                                             : kDefaultOperationTimeout),
      verificationClientFactory_(std::move(options.verificationClientFactory)),
      clock_(options.clock != nullptr ? options.clock : &realClock()),
      kubectlProgram_(options.kubectlProgram.empty() ? "kubectl" : options.kubectlProgram) {
  // The default poller is built on clock_, which the initializer list has already set. A poller
  // supplied by the caller is used as it is, and the clock option does not reach it from here.
  poller_ = options.poller ? std::move(options.poller) : NewPoller(*clock_);
  transportFactory_ = options.transportFactory ? std::move(options.transportFactory)
                                               : TransportFactory(&kube::newCurlTransport);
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

// The result is not kept in the client, so a later namespace lookup loads the configuration anew
// while the open connection stays as connect() made it.
Result<kube::Kubeconfig> ClusterClient::loadConfig() const {
  return configLoadingRules_ ? kube::loadKubeconfig("") : kube::loadKubeconfigFile(kubeConfigPath_);
}

// The kubeconfig is loaded before polling starts, so an unreadable file fails at once instead of
// after the connection timeout. Everything that depends on the server is inside the retried
// attempt.
Result<void> ClusterClient::connect() {
  auto loaded = loadConfig();
  if (!loaded) return fail(loaded.error().wrap("unable to read kube config"));
  kube::Kubeconfig config = std::move(*loaded);
  if (!currentContext_.empty()) config.setCurrentContext(currentContext_);

  struct Clients {
    std::shared_ptr<kube::TypedClient> typed;
    std::shared_ptr<kube::DiscoveryClient> discovery;
    std::shared_ptr<kube::DynamicClient> dynamic;
  };
  // One attempt gathers its clients in a local struct. A failure halfway leaves the members
  // untouched, and the next attempt starts again from the rest config with a new call to each
  // factory.
  auto attempt = [&]() -> Result<Clients> {
    auto rc = kube::restConfigFromKubeconfig(config, "");
    if (!rc) return fail(withText("Unable to set up rest config due to : ", rc.error()));
    rc->qps = 200;
    rc->burst = 200;
    // One attempt may not outlast the whole connection allowance.
    rc->connectTimeout = std::min<Duration>(30s, getClientTimeout_);
    auto transport = transportFactory_(*rc);
    if (!transport)
      return fail(withText("Unable to set up rest config due to : ", transport.error()));
    Clients c;
    auto typed = crtClientFactory_(*transport);
    if (!typed) return fail(withText("Error getting controller client due to : ", typed.error()));
    c.typed = std::move(*typed);
    auto discovery = discoveryClientFactory_(*transport);
    if (!discovery)
      return fail(withText("Error getting discovery client due to : ", discovery.error()));
    c.discovery = std::move(*discovery);
    // The version request makes an answer from the server a condition of success. Without it, an
    // attempt could pass on having built the client objects alone, and an unreachable server would
    // show up only in a later call.
    auto version = c.discovery->serverVersion();
    if (!version) return fail(withText("Failed to invoke API on cluster : ", version.error()));
    auto dynamic = dynamicClientFactory_(*transport);
    if (!dynamic) return fail(withText("Error getting dynamic client due to : ", dynamic.error()));
    c.dynamic = std::move(*dynamic);
    return c;
  };
  // The clients travel through the poller as a type-erased value. They must therefore be copyable,
  // which the shared pointers ensure, and the cast below must name exactly the type stored here,
  // or std::any_cast throws.
  auto polled = poller_->PollImmediateWithGetter(getClientInterval_, getClientTimeout_,
                                                 [&]() -> GetterResult {
                                                   auto r = attempt();
                                                   if (!r) return GetterResult::failure(r.error());
                                                   return GetterResult::success(std::move(*r));
                                                 });
  if (!polled) return fail(polled.error().wrap("unable to get client"));
  auto clients = std::any_cast<Clients>(std::move(*polled));
  // The three members are set together, after the polling has succeeded, so they come from the
  // same attempt and share its transport.
  clientSet_ = std::move(clients.typed);
  discoveryClient_ = std::move(clients.discovery);
  dynamicClient_ = std::move(clients.dynamic);
  return {};
}

// The context is passed by name because loadConfig() does not apply it; connect() selects it only
// on its own copy of the configuration.
Result<std::string> ClusterClient::GetCurrentNamespace() {
  auto config = loadConfig();
  if (!config) return fail(config.error());
  return config->contextNamespace(currentContext_);
}

// A namespace that is already given returns before the kubeconfig is read, so it works even when
// the file has become unreadable. On failure the argument stays empty.
Result<void> ClusterClient::SetNamespace(std::string& namespaceName) {
  if (!namespaceName.empty()) return {};
  auto ns = GetCurrentNamespace();
  if (!ns) return fail(ns.error().wrap("failed to get current namespace"));
  namespaceName = std::move(*ns);
  return {};
}

// Answers from the file, not from the context this client is bound to: a client opened for context
// "a" on a file whose current context is "b" returns "b".
Result<std::string> ClusterClient::GetCurrentKubeContext() {
  auto config = kube::loadKubeconfigFile(kubeConfigPath_);
  if (!config) {
    return fail(config.error().wrap(
        fmt::format("failed to load kubeconfig file from {}", text::quote(kubeConfigPath_))));
  }
  return config->currentContext();
}

// The lookup uses the context argument, independent of the one the client is bound to. A context
// missing from the file gives a NotFound error, which callers can tell from a file that failed to
// load.
Result<std::string> ClusterClient::GetCurrentClusterName(const std::string& context) {
  auto config = kube::loadKubeconfigFile(kubeConfigPath_);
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

Result<std::string> ClusterClient::GetKubernetesVersion() {
  auto v = discoveryClient_->serverVersion();
  if (!v) return fail(v.error());
  return v->gitVersion;
}

Result<void> ClusterClient::GetResource(kube::Object& object, const std::string& name,
                                        const std::string& namespaceName,
                                        const PostVerifyrFunc& verify,
                                        const std::optional<PollOptions>& pollOptions) {
  // Checked before the first request and outside the polling, so an unregistered type fails
  // immediately instead of being retried until the timeout.
  if (!clientSet_->registry().knows(object.apiVersion(), object.kind())) {
    return fail("invalid object type", ErrorKind::Invalid);
  }
  std::string ns = namespaceName;
  if (ns.empty()) ns = BREVIK_TRY(GetCurrentNamespace());
  // The check runs after each fetch, and its error counts as a failed attempt. Because every
  // attempt fetches into the caller's object, that object holds the last fetched state when the
  // check refuses it.
  auto once = [&]() -> Result<void> {
    BREVIK_CHECK(clientSet_->get(object, ns, name));
    if (verify) BREVIK_CHECK(verify(object));
    return {};
  };
  if (!pollOptions) return once();
  kube::logAt(4, fmt::format("waiting for resource {} of type {} to be up and running", name,
                             object.kind()));
  auto r = poller_->PollImmediateWithGetter(pollOptions->Interval, pollOptions->Timeout,
                                            [&]() -> GetterResult {
                                              // Fetch errors and refused checks go to the poller
                                              // alike; whether to try again is decided there, not
                                              // here.
                                              auto one = once();
                                              if (!one) return GetterResult::failure(one.error());
                                              return GetterResult::success();
                                            });
  if (!r) return fail(r.error());
  return {};
}

Result<void> ClusterClient::GetResourceList(kube::ObjectList& list, const std::string& clusterName,
                                            const std::string& namespaceName,
                                            const PostVerifyListrFunc& verify,
                                            const std::optional<PollOptions>& pollOptions) {
  if (!clientSet_->registry().knows(list.itemApiVersion(), list.itemKind())) {
    return fail("invalid object type", ErrorKind::Invalid);
  }
  std::string ns = namespaceName;
  if (ns.empty()) ns = BREVIK_TRY(GetCurrentNamespace());
  kube::ListOptions opts;
  opts.namespaceName = ns;
  // Narrows the list to the objects labelled with this cluster name; for "c1" the selector is the
  // label key followed by "=c1".
  opts.labelSelector = fmt::format("{}={}", kube::kClusterNameLabel, clusterName);
  // An empty list is not turned into an error here. A caller that needs at least one item must say
  // so in its check.
  auto once = [&]() -> Result<void> {
    BREVIK_CHECK(clientSet_->list(list, opts));
    if (verify) BREVIK_CHECK(verify(list));
    return {};
  };
  if (!pollOptions) return once();
  kube::logAt(4, fmt::format("waiting for resources type {} to be up and running",
                             list.itemKind() + "List"));
  auto r = poller_->PollImmediateWithGetter(pollOptions->Interval, pollOptions->Timeout,
                                            [&]() -> GetterResult {
                                              auto one = once();
                                              if (!one) return GetterResult::failure(one.error());
                                              return GetterResult::success();
                                            });
  if (!r) return fail(r.error());
  return {};
}

// Sends the caller's options unchanged: unlike GetResourceList, it fills in no namespace, adds no
// cluster label and does not poll.
Result<void> ClusterClient::ListResources(kube::ObjectList& list,
                                          const kube::ListOptions& options) {
  auto r = clientSet_->list(list, options);
  if (!r) return fail(r.error().wrap(fmt::format("failed to list {}", list.typeString())));
  return {};
}

namespace {
// Only empty fields are filled, so a name or namespace already set in the object wins over the
// arguments. The change is made in the caller's object and remains after the call, even if the
// request fails.
void fillIdentity(kube::Object& object, const std::string& name, const std::string& namespaceName) {
  if (object.name().empty() && !name.empty()) object.setName(name);
  if (object.namespaceName().empty() && !namespaceName.empty()) object.setNamespace(namespaceName);
}
}  // namespace

Result<void> ClusterClient::CreateResource(kube::Object& object, const std::string& name,
                                           const std::string& namespaceName,
                                           const kube::CreateOptions& options) {
  fillIdentity(object, name, namespaceName);
  auto r = clientSet_->create(object, options);
  if (!r) {
    return fail(r.error().wrap(fmt::format("error while creating object for {} {}/{}",
                                           text::quote(object.typeString()), namespaceName, name)));
  }
  return {};
}

Result<void> ClusterClient::UpdateResource(kube::Object& object, const std::string& name,
                                           const std::string& namespaceName,
                                           const kube::UpdateOptions& options) {
  fillIdentity(object, name, namespaceName);
  auto r = clientSet_->update(object, options);
  if (!r) {
    // The same words as for creation: callers and their users know this text.
    return fail(r.error().wrap(fmt::format("error while creating object for {} {}/{}",
                                           text::quote(object.typeString()), namespaceName, name)));
  }
  return {};
}

// The object itself must carry its name and namespace, since no arguments supply them. An error
// for an object that is already gone is returned like any other.
Result<void> ClusterClient::DeleteResource(const kube::Object& object) {
  auto r = clientSet_->remove(object);
  if (!r) return fail(r.error().wrap(fmt::format("failed to delete {}", object.typeString())));
  return {};
}

Result<void> ClusterClient::PatchResource(kube::Object& object, const std::string& name,
                                          const std::string& namespaceName,
                                          const std::string& patch, kube::PatchType type,
                                          const std::optional<PollOptions>& pollOptions) {
  // Taken once, before the object is refilled by the read, so the error texts name the same type
  // on each attempt.
  std::string typeText = text::quote(object.typeString());
  // The read comes first because the patch call takes its target from the object and has no name
  // argument. Repeating both steps on a retry means each patch follows a new read, and an object
  // that cannot be read is never patched. An empty namespace is passed on as it is.
  auto once = [&]() -> Result<void> {
    auto got = clientSet_->get(object, namespaceName, name);
    if (!got) {
      return fail(
          got.error().wrap(fmt::format("error reading {} {}/{}", typeText, namespaceName, name)));
    }
    auto patched = clientSet_->patch(object, type, patch);
    if (!patched) {
      return fail(patched.error().wrap(
          fmt::format("error while applying patch for {} {}/{}", typeText, namespaceName, name)));
    }
    return {};
  };
  if (!pollOptions) return once();
  kube::logAt(6, fmt::format("Applying patch to resource {} of type {} ...", name, object.kind()));
  auto r = poller_->PollImmediateWithGetter(pollOptions->Interval, pollOptions->Timeout,
                                            [&]() -> GetterResult {
                                              auto one = once();
                                              if (!one) return GetterResult::failure(one.error());
                                              return GetterResult::success();
                                            });
  if (!r) return fail(r.error());
  return {};
}

Result<void> ClusterClient::PatchClusterObjectWithPollOptions(const std::string& name,
                                                              const std::string& namespaceName,
                                                              const std::string& patch,
                                                              const PollOptions& pollOptions) {
  // Serves only to name the type and receive the server's answers; it is dropped at the end, so
  // callers learn success or failure but not the patched state.
  kube::Cluster cluster;
  auto r =
      PatchResource(cluster, name, namespaceName, patch, kube::PatchType::MergePatch, pollOptions);
  if (!r) return fail(r.error().wrap("unable to patch the cluster object"));
  return {};
}

Result<void> ClusterClient::PatchClusterObject(const std::string& name,
                                               const std::string& namespaceName,
                                               const std::string& patch) {
  return PatchClusterObjectWithPollOptions(name, namespaceName, patch, PollOptions{30s, 5min});
}

std::string formatOperationTimestamp(Clock::WallTime t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, which for times before 1970 lands after t. At -0.5 s it gives 0,
  // and stepping back to -1 s leaves a fraction of +0.5 s, so nanos stays between 0 and 999999999.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // Converts to UTC, which the fixed "+0000 UTC" suffix relies on, and writes to the local tm
  // instead of a buffer shared between threads.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  // A whole second gets no decimal point at all.
  if (nanos > 0) {
    // Padding to nine digits keeps the place value: 5 ms is 5000000 ns, becomes "005000000" and is
    // trimmed to "005". Unpadded, it would be trimmed to "5" and read as half a second.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// Records the time on a best-effort basis: a failure is logged and dropped, so it cannot fail the
// operation around it. The patch is polled, however, so a server that keeps failing can hold the
// caller for about five minutes.
void ClusterClient::patchClusterWithOperationObservedTimestamp(const std::string& name,
                                                               const std::string& namespaceName) {
  // Names just this one annotation. In a merge patch the fields left out stay as they are, so the
  // cluster's other annotations and its spec are not touched.
  Json patch = {{"metadata",
                 {{"annotations",
                   {{"BREVIKOperationLastObservedTimestamp",
                     formatOperationTimestamp(clock_->wallNow())}}}}}};
  auto r = PatchClusterObject(name, namespaceName, patch.dump());
  if (!r) {
    kube::logAt(6, fmt::format("unable to patch cluster object with operation status, {}",
                               r.error().message()));
  }
}

}  // namespace brevik::clusterclient
