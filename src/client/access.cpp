/*
 * Talks to one cluster through its API server: connect loads a kubeconfig, retries until the
 * server answers and returns a client whose transport is shared by the later requests. The generic
 * get, list, update, patch and remove resolve a kind through the registry, and the cluster,
 * package and release operations are built on them. Operations that must wait pass a getter to the
 * polling helper and report "not yet" as an error. Time comes from clock(), so an injected clock
 * governs both polling and the timestamps written to the cluster. Apply is the exception to the
 * shared transport, as it runs kubectl on a temporary file.
 */
#include "client/access.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kube/errors.hpp"
#include "kube/objects.hpp"
#include "kube/process.hpp"
#include "kube/transport.hpp"
#include "lifecycle/status.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "wait/poll.hpp"
#include "wait/progress.hpp"
#include "wait/verify.hpp"

namespace brevik::client {
namespace {

// Cluster, Machine and MachineDeployment are requested under this group; KubeadmControlPlane has a
// group of its own below.
constexpr std::string_view kClusterApi = "cluster.x-k8s.io/v1beta2";
constexpr std::string_view kKcpApi = "controlplane.cluster.x-k8s.io/v1beta2";

// The verify functions take one Json value, so the list is wrapped. No items give an empty array,
// not null.
Json itemsArray(std::vector<Json> items) {
  Json a = Json::array();
  for (auto& i : items) a.push_back(std::move(i));
  return a;
}

}  // namespace

// Adapter handed to the polling helpers as their log function. The message goes in as an argument
// of "{}", so braces inside an error text are not read as format fields.
void logAt(int verbosity, const std::string& message) {
  if (verbosity <= 0) {
    log::Infof("{}", message);
  } else {
    log::V(verbosity).Infof("{}", message);
  }
}

// The injected clock is held by pointer and not owned, so it must outlive the client.
wait::Clock& AccessClient::clock() const {
  return options_.clock ? *options_.clock : wait::realClock();
}

Result<std::shared_ptr<AccessClient>> AccessClient::connect(const std::string& kubeconfig,
                                                            const std::string& context,
                                                            ConnectOptions options) {
  // A zero duration means "not set". The defaults are filled in before options is copied into the
  // client, so later operations see a usable OperationTimeout.
  if (options.GetClientInterval.count() == 0) options.GetClientInterval = kDefaultGetClientInterval;
  if (options.GetClientTimeout.count() == 0) options.GetClientTimeout = kDefaultGetClientTimeout;
  if (options.OperationTimeout.count() == 0) options.OperationTimeout = kDefaultOperationTimeout;

  auto cfg = BREVIK_TRY_WRAP(kube::loadKubeconfig(kubeconfig), "unable to read kube config");
  // The choice of context is made in the loaded copy, not in the file. The calls on this config
  // below pass no context name of their own; an empty argument keeps the file's current context.
  if (!context.empty()) cfg.setCurrentContext(context);

  std::shared_ptr<AccessClient> c(new AccessClient());
  c->kubeconfigPath_ = kubeconfig;
  c->context_ = context;
  c->options_ = options;
  c->kubeconfig_ = std::move(cfg);

  // One connection attempt, from the rest config to a first answer. It captures locals by
  // reference, which is sound because polling finishes before connect returns.
  std::function<Result<std::shared_ptr<kube::Transport>>()> attempt =
      [&]() -> Result<std::shared_ptr<kube::Transport>> {
    auto rc = kube::restConfigFromKubeconfig(c->kubeconfig_, "");
    if (!rc) {
      return fail(Error::withCause("Unable to set up rest config due to : " + rc.error().message(),
                                   rc.error()));
    }
    rc->qps = 200;
    rc->burst = 200;
    // A server that never answers must not hold one attempt beyond the connect timeout.
    rc->connectTimeout = std::min<Duration>(rc->connectTimeout, options.GetClientTimeout);
    auto transport = kube::newCurlTransport(*rc);
    if (!transport) {
      return fail(Error::withCause(
          "Error getting controller client due to : " + transport.error().message(),
          transport.error()));
    }
    // A transport alone does not show that the server can be reached, so an attempt counts as
    // successful only after the version request has been answered.
    kube::DiscoveryClient discovery(*transport);
    if (auto v = discovery.serverVersion(); !v) {
      return fail(
          Error::withCause("Failed to invoke API on cluster : " + v.error().message(), v.error()));
    }
    return *transport;
  };
  auto transport = wait::pollImmediateWithGetter<std::shared_ptr<kube::Transport>>(
      c->clock(), options.GetClientInterval, options.GetClientTimeout, attempt, logAt);
  // On failure the half-built client is dropped here, so callers do not get one without a
  // transport.
  if (!transport) return fail(std::move(transport).error().wrap("unable to get client"));
  c->transport_ = *transport;
  c->dynamic_ = std::make_unique<kube::DynamicClient>(c->transport_);
  return c;
}

Result<std::string> AccessClient::GetCurrentNamespace() const {
  return kubeconfig_.contextNamespace("");
}

// Fills ns in place when it is empty and leaves any other value alone. Callers pass a local copy
// of their argument and use that copy for the rest of the operation.
Result<void> AccessClient::SetNamespace(std::string& ns) const {
  if (!ns.empty()) return {};
  ns = BREVIK_TRY_WRAP(GetCurrentNamespace(), "failed to get current namespace");
  return {};
}

Result<std::string> AccessClient::GetCurrentClusterName(std::string_view context) const {
  // Loads the file again instead of using kubeconfig_, so the answer reflects the file as it is
  // now and not the context override that connect made in memory.
  auto cfg = kube::loadKubeconfig(kubeconfigPath_);
  if (!cfg) {
    return fail(Error::withCause(
        fmt::format("failed to load kubeconfig file from {}", text::quote(kubeconfigPath_)),
        cfg.error()));
  }
  auto ctx = cfg->context(context);
  if (!ctx) {
    return fail(fmt::format("unable to find cluster name from kubeconfig file: {}",
                            text::quote(kubeconfigPath_)));
  }
  return ctx->cluster;
}

Result<std::string> AccessClient::GetKubernetesVersion() {
  kube::DiscoveryClient discovery(transport_);
  auto v = BREVIK_TRY(discovery.serverVersion());
  return v.gitVersion;
}

// The registry supplies the resource name and the scope of the kind. A failed lookup returns
// before any request is sent, and for a cluster-scoped kind the namespace is dropped, so callers
// may pass one regardless.
Result<Json> AccessClient::get(std::string_view apiVersion, std::string_view kind,
                               std::string_view ns, std::string_view name) {
  auto info = BREVIK_TRY(kube::Registry::standard().lookup(apiVersion, kind));
  auto obj = BREVIK_TRY(dynamic_->get(info.gvr, info.namespaced ? ns : "", name));
  return obj;
}

Result<std::vector<Json>> AccessClient::list(std::string_view apiVersion, std::string_view kind,
                                             const kube::ListOptions& options) {
  auto info = BREVIK_TRY(kube::Registry::standard().lookup(apiVersion, kind));
  // Copied because the namespace may have to be cleared for a cluster-scoped kind while the
  // caller's options are const.
  kube::ListOptions o = options;
  if (!info.namespaced) o.namespaceName.clear();
  auto listed = dynamic_->list(info.gvr, o);
  if (!listed) {
    return fail(std::move(listed).error().wrap(
        fmt::format("failed to list {}/{}, Kind={}List", info.gvr.group, info.gvr.version, kind)));
  }
  std::vector<Json> out;
  auto it = listed->find("items");
  // A reply without an items array, null included, gives an empty list and not an error.
  if (it != listed->end() && it->is_array()) {
    out.reserve(it->size());
    for (auto& item : *it) {
      // Items of a list carry no apiVersion and kind of their own; the checks look at the kind.
      if (!item.contains("kind")) item["kind"] = std::string(kind);
      if (!item.contains("apiVersion")) item["apiVersion"] = std::string(apiVersion);
      out.push_back(std::move(item));
    }
  }
  return out;
}

// Finds the objects that belong to a cluster by their cluster-name label, not by their own names.
// An empty namespace means the current one of the kubeconfig.
Result<std::vector<Json>> AccessClient::listForCluster(std::string_view apiVersion,
                                                       std::string_view kind,
                                                       std::string_view clusterName,
                                                       std::string_view ns) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  kube::ListOptions o;
  o.namespaceName = n;
  o.labelSelector = fmt::format("{}={}", kube::kClusterNameLabel, clusterName);
  return list(apiVersion, kind, o);
}

// Takes kind, version and namespace from the object itself, so it must carry apiVersion and kind.
// Objects returned by list do, as the missing ones are filled in there.
Result<Json> AccessClient::update(const Json& object) {
  auto apiVersion = object.value("apiVersion", std::string());
  auto kind = object.value("kind", std::string());
  auto info = BREVIK_TRY(kube::Registry::standard().lookup(apiVersion, kind));
  kube::Object view(object);
  auto r = dynamic_->update(info.gvr, info.namespaced ? view.namespaceName() : "", object);
  if (!r) {
    return fail(Error::withCause(
        fmt::format("error while creating object for {} {}/{}: {}", text::quote(view.typeString()),
                    view.namespaceName(), view.name(), r.error().message()),
        r.error()));
  }
  return *r;
}

// The type tells the server how to read the body, so the two must match; the body is passed on
// unchanged.
Result<Json> AccessClient::patch(std::string_view apiVersion, std::string_view kind,
                                 std::string_view ns, std::string_view name, kube::PatchType type,
                                 std::string_view body) {
  auto info = BREVIK_TRY(kube::Registry::standard().lookup(apiVersion, kind));
  return dynamic_->patch(info.gvr, info.namespaced ? ns : "", name, type, body);
}

Result<void> AccessClient::remove(std::string_view apiVersion, std::string_view kind,
                                  std::string_view ns, std::string_view name) {
  auto info = BREVIK_TRY(kube::Registry::standard().lookup(apiVersion, kind));
  return dynamic_->remove(info.gvr, info.namespaced ? ns : "", name);
}

Result<Json> AccessClient::getCluster(std::string_view name, std::string_view ns) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  return get(kClusterApi, "Cluster", n, name);
}

// A topology section alone is not enough: the class name must be set as well. A failed read is
// returned as an error, not as false.
Result<bool> AccessClient::IsClusterClassBased(std::string_view name, std::string_view ns) {
  auto c = BREVIK_TRY(getCluster(name, ns));
  kube::Cluster cluster(std::move(c));
  return cluster.hasTopology() && !cluster.topologyClassName().empty();
}

Result<void> AccessClient::DeleteCluster(std::string_view name, std::string_view ns) {
  // Resolved once, so that the type check and the deletion act on the same namespace.
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  // The check comes before the deletion, so a cluster without a class is refused untouched. A
  // cluster that cannot be read also stops here, with the "unable to determine cluster type"
  // error.
  auto classy = BREVIK_TRY_WRAP(IsClusterClassBased(name, n), "unable to determine cluster type");
  if (!classy) return fail("unsupported cluster type", ErrorKind::Invalid);
  // Sends the request only; this function does not wait for the cluster to disappear.
  auto r = remove(kClusterApi, "Cluster", n, name);
  if (!r) {
    return fail(
        Error::withCause(fmt::format("failed to delete cluster.x-k8s.io/v1beta2, Kind=Cluster: {}",
                                     r.error().message()),
                         r.error()));
  }
  return {};
}

Result<std::string> AccessClient::GetKubeConfigForCluster(std::string_view name,
                                                          std::string_view ns,
                                                          std::optional<PollOptions> poll) {
  log::V(4).Infof("getting secret for cluster");
  // The caller's poll options replace the default pair as a whole; a zero field in them is not
  // filled in.
  PollOptions p = poll.value_or(PollOptions{5s, options_.OperationTimeout});
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  // The secret is named after the cluster: "demo" is looked up as "demo-kubeconfig".
  const std::string secretName = std::string(name) + "-kubeconfig";
  std::function<Result<std::string>()> getter = [&]() -> Result<std::string> {
    auto s = BREVIK_TRY(get("v1", "Secret", n, secretName));
    kube::Secret secret(std::move(s));
    // Two cases are told apart: an error while reading the data, and a secret that has no value
    // field. Both fail this attempt, so polling covers a secret that exists but is not filled yet.
    auto value = BREVIK_TRY(secret.data("value"));
    if (!value) return fail("Unable to obtain value field from secret's data");
    return *value;
  };
  return wait::pollImmediateWithGetter<std::string>(clock(), p.Interval, p.Timeout, getter, logAt);
}

// Lists the releases with a short retry (every 5 seconds, up to 10) and filters them here by
// object name. No match gives an empty list, not an error.
Result<std::vector<Json>> AccessClient::GetKubernetesReleases(std::string_view prefix) {
  std::function<Result<std::vector<Json>>()> getter = [&]() {
    return list(kube::KubernetesRelease::kApiVersion, kube::KubernetesRelease::kKind, {});
  };
  auto all = wait::pollImmediateWithGetter<std::vector<Json>>(clock(), 5s, 10s, getter, logAt);
  if (!all) return fail(std::move(all).error().wrap("failed to list current Kr's"));
  if (prefix.empty()) return *all;
  std::vector<Json> out;
  for (auto& r : *all) {
    // A plain text prefix: "v1.3" keeps names beginning with "v1.30" as well as those with
    // "v1.3.".
    if (kube::Object(r).name().starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

// The namespace is used as given; unlike listForCluster, an empty one is not replaced by the
// current namespace.
Result<std::vector<Json>> AccessClient::GetVirtualMachineClasses(std::string_view ns) {
  kube::ListOptions o;
  o.namespaceName = std::string(ns);
  return list(kube::VirtualMachineClass::kApiVersion, kube::VirtualMachineClass::kKind, o);
}

// Polls for as long as OperationTimeout, so asking for a package that does not exist can hold the
// caller for that whole time. The namespace is not defaulted.
Result<Json> AccessClient::GetPackage(std::string_view name, std::string_view ns) {
  log::V(9).Infof("getting package:{} in namespace:{}", name, ns);
  std::function<Result<Json>()> getter = [&]() {
    return get(kube::Package::kApiVersion, kube::Package::kKind, ns, name);
  };
  auto r =
      wait::pollImmediateWithGetter<Json>(clock(), 5s, options_.OperationTimeout, getter, logAt);
  if (!r) {
    return fail(std::move(r).error().wrap(
        fmt::format("unable to get the package: '{}' in namespace: '{}'", name, ns)));
  }
  return r;
}

// Writes the YAML to a temporary file, runs kubectl apply on it with retries and removes the file
// on success and failure alike, unless BREVIK_KEEP_APPLIED_YAML is set.
Result<void> AccessClient::Apply(std::string_view yaml) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "kubeapply-XXXXXX").string();
  // mkstemp replaces the X characters in place, so it needs a writable buffer ending in a null
  // byte; the final path is read back from that buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());  // created 0600
  // No file exists at this point, so there is nothing to clean up.
  if (fd < 0)
    return fail(Error(std::strerror(errno), ErrorKind::Io).wrap("unable to create temp file"));
  const std::string path(buf.data());
  size_t off = 0;
  bool ok = true;
  // write may accept only part of the data. With 10000 bytes and a first result of 4096, the next
  // round starts at offset 4096 and asks for the remaining 5904. An interrupted call is repeated
  // without moving the offset.
  while (off < yaml.size()) {
    ssize_t n = ::write(fd, yaml.data() + off, yaml.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Saved before close, which may overwrite errno and hide the cause of the failed write.
  int werr = errno;
  ::close(fd);
  auto cleanup = [&] {
    const char* keep = std::getenv("BREVIK_KEEP_APPLIED_YAML");
    if (keep && *keep) {
      log::Infof("Applied yaml saved at {}", path);
      return;
    }
    // A file that cannot be removed is only logged, so it does not turn a finished apply into a
    // failure.
    if (::unlink(path.c_str()) != 0) {
      log::Infof("Unable to remove file {}, Error: {}", path, std::strerror(errno));
    }
  };
  if (!ok) {
    cleanup();
    return fail(Error(std::strerror(werr), ErrorKind::Io).wrap("unable to write temp file"));
  }

  std::vector<std::string> argv{"kubectl", "apply"};
  // kubectl reads the kubeconfig file itself and knows nothing of the context chosen in memory, so
  // both are passed as flags. Either flag is left out when its value is empty.
  if (!kubeconfigPath_.empty()) argv.insert(argv.end(), {"--kubeconfig", kubeconfigPath_});
  if (!context_.empty()) argv.insert(argv.end(), {"--context", context_});
  argv.insert(argv.end(), {"-f", path});
  std::function<Result<bool>()> step = [&]() -> Result<bool> {
    auto r = kube::runProcess(argv);
    // Covers a process that could not be run; an exit code other than zero is handled separately,
    // with kubectl's own output in the message. Either way the attempt fails and is retried, which
    // suits apply because it is declarative.
    if (!r) return fail(std::move(r).error().wrap("kubectl apply failed, output: "));
    if (r->exitCode != 0) {
      return fail(fmt::format("kubectl apply failed, output: {}", r->output));
    }
    return true;
  };
  auto r = wait::pollImmediateWithGetter<bool>(clock(), 5s, 30s, step, logAt);
  // Must come after polling, since each attempt reads the file again.
  cleanup();
  if (!r) return fail(std::move(r).error());
  return {};
}

// Takes a snapshot of the cluster for the progress waits. A failed read does not stop it: the
// error is noted, the other objects are still fetched, and RetrievalError holds the joined errors.
// Readers must therefore check that field before treating an empty member as a fact.
wait::ClusterStatusInfo AccessClient::GetClusterStatusInfo(std::string_view name,
                                                           std::string_view ns,
                                                           AccessClient* workload) {
  wait::ClusterStatusInfo info;
  std::vector<Error> errors;
  std::string n(ns);
  if (auto r = SetNamespace(n); !r) errors.push_back(r.error());
  // Without a workload client KubernetesVersion stays empty, and that is not recorded as an error.
  if (workload) {
    if (auto v = workload->GetKubernetesVersion()) {
      info.KubernetesVersion = *v;
    } else {
      errors.push_back(v.error());
    }
  }
  if (auto c = get(kClusterApi, "Cluster", n, name)) {
    info.ClusterObject = std::move(*c);
  } else {
    errors.push_back(c.error());
  }
  if (auto kcps = listForCluster(kKcpApi, "KubeadmControlPlane", name, n)) {
    // Exactly one control plane object is expected. With zero or several, KCPObject stays unset
    // and the count goes into the error.
    if (kcps->size() == 1) {
      info.KCPObject = std::move(kcps->front());
    } else {
      errors.push_back(
          Error(fmt::format("zero or multiple KCP objects found for the given cluster, {} {} {}",
                            kcps->size(), name, n)));
    }
  } else {
    errors.push_back(kcps.error());
  }
  if (auto machines = listForCluster(kClusterApi, "Machine", name, n)) {
    for (auto& m : *machines) {
      // The key is taken first, because the machine is moved into the map afterwards.
      std::string key = wait::machineKey(m);
      // The presence of the label decides, whatever its value.
      if (kube::Object(m).hasLabel(kube::kControlPlaneLabel)) {
        info.CPMachineObjects.emplace(std::move(key), std::move(m));
      } else {
        info.WorkerMachineObjects.emplace(std::move(key), std::move(m));
      }
    }
  } else {
    errors.push_back(machines.error());
  }
  // One control plane machine and no workers is a complete cluster without a MachineDeployment, so
  // none is looked for. With three control plane machines and no workers the lookup runs, and an
  // empty result is an error. If listing the machines failed, both maps are empty and the lookup
  // runs too.
  const bool singleNode = info.CPMachineObjects.size() == 1 && info.WorkerMachineObjects.empty();
  if (!singleNode) {
    if (auto mds = listForCluster(kClusterApi, "MachineDeployment", name, n)) {
      if (mds->empty()) {
        errors.push_back(Error("no MachineDeployment objects found for the given cluster"));
      }
      info.MDObjects = std::move(*mds);
    } else {
      errors.push_back(mds.error());
    }
  }
  if (!errors.empty()) info.RetrievalError = Error::join(std::move(errors));
  return info;
}

// Marks the cluster with the time at which the operation was last observed. The merge patch names
// a single annotation, so the others stay. It goes through PatchClusterObject and can therefore
// keep retrying for up to 5 minutes; a failure is both logged and returned.
Result<void> AccessClient::patchClusterWithOperationObservedTimestamp(std::string_view name,
                                                                      std::string_view ns) {
  Json patch = {{"metadata",
                 {{"annotations",
                   {{std::string(lifecycle::kOperationLastObservedAnnotation),
                     lifecycle::formatOperationTimestamp(clock().now())}}}}}};
  auto r = PatchClusterObject(name, ns, patch.dump());
  if (!r) {
    log::V(6).Infof("unable to patch cluster object with operation status, {}",
                    r.error().message());
  }
  return r;
}

namespace {

// Gives the three progress waits the client's own timeout, clock and log function. The clock is
// passed by address, so the options must not outlive it.
wait::ProgressWaitOptions progressOptions(const AccessClient& c) {
  wait::ProgressWaitOptions o;
  o.operationTimeout = c.operationTimeout();
  o.clock = &c.clock();
  o.log = logAt;
  return o;
}

}  // namespace

// Supplies the generic wait with two callbacks, one that takes a status snapshot and one that
// writes the observed timestamp. No workload client is passed, so the snapshots carry no
// Kubernetes version.
Result<void> AccessClient::WaitForClusterInitialized(std::string_view name, std::string_view ns) {
  std::string n(name), s(ns);
  return wait::WaitForClusterInitialized(
      [&] { return GetClusterStatusInfo(n, s, nullptr); },
      [&] { return patchClusterWithOperationObservedTimestamp(n, s); }, progressOptions(*this));
}

// Differs from the wait above in passing the workload client, so each snapshot also asks the
// workload cluster for its Kubernetes version. That client must stay alive until the wait returns.
Result<void> AccessClient::WaitK8sVersionUpdateForCPNodes(std::string_view name,
                                                          std::string_view ns,
                                                          std::string_view version,
                                                          AccessClient* workload) {
  std::string n(name), s(ns);
  return wait::WaitK8sVersionUpdateForCPNodes(
      [&] { return GetClusterStatusInfo(n, s, workload); },
      [&] { return patchClusterWithOperationObservedTimestamp(n, s); }, version,
      progressOptions(*this));
}

// Uses the same snapshot and timestamp callbacks as the control plane wait; only the condition
// applied by the wait package differs.
Result<void> AccessClient::WaitK8sVersionUpdateForWorkerNodes(std::string_view name,
                                                              std::string_view ns,
                                                              std::string_view version,
                                                              AccessClient* workload) {
  std::string n(name), s(ns);
  return wait::WaitK8sVersionUpdateForWorkerNodes(
      [&] { return GetClusterStatusInfo(n, s, workload); },
      [&] { return patchClusterWithOperationObservedTimestamp(n, s); }, version,
      progressOptions(*this));
}

// Waits in stages: the Cluster object, then the control plane and MachineDeployment replicas if
// asked for, then the machines. A stage that fails ends the wait, and later ones are not tried.
Result<void> AccessClient::WaitForClusterReady(std::string_view name, std::string_view ns,
                                               bool checkReplicas) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  // Applies to each stage on its own. With checkReplicas there are four stages, so a timeout of 30
  // minutes allows up to about two hours in total.
  const Duration timeout = options_.OperationTimeout;
  // Polls one kind of object belonging to the cluster until verify accepts the whole list. An
  // empty list is passed on too, so verify decides what it means.
  auto pollList = [&](std::string_view apiVersion, std::string_view kind,
                      Result<void> (*verify)(const Json&)) -> Result<void> {
    log::V(4).Infof("waiting for resources type {} to be up and running", kind);
    std::function<Result<bool>()> getter = [&]() -> Result<bool> {
      auto items = BREVIK_TRY(listForCluster(apiVersion, kind, name, n));
      // A failed check leaves the getter as an error, so its text explains why the object is not
      // ready yet.
      BREVIK_CHECK(verify(itemsArray(std::move(items))));
      return true;
    };
    auto r = wait::pollImmediateWithGetter<bool>(clock(), 10s, timeout, getter, logAt);
    if (!r) return fail(std::move(r).error());
    return {};
  };
  {
    log::V(4).Infof("waiting for resource {} of type Cluster to be up and running", name);
    // The Cluster is fetched by name, whereas pollList selects its objects by the cluster label.
    std::function<Result<bool>()> getter = [&]() -> Result<bool> {
      auto c = BREVIK_TRY(get(kClusterApi, "Cluster", n, name));
      BREVIK_CHECK(wait::VerifyClusterReady(c));
      return true;
    };
    auto r = wait::pollImmediateWithGetter<bool>(clock(), 10s, timeout, getter, logAt);
    if (!r) return fail(std::move(r).error());
  }
  if (checkReplicas) {
    BREVIK_CHECK(pollList(kKcpApi, "KubeadmControlPlane", wait::VerifyKubeadmControlPlaneReplicas));
    BREVIK_CHECK(
        pollList(kClusterApi, "MachineDeployment", wait::VerifyMachineDeploymentsReplicas));
  }
  return pollList(kClusterApi, "Machine", wait::VerifyMachinesReady);
}

Result<void> AccessClient::WaitForPackageInstall(std::string_view name, std::string_view ns,
                                                 Duration timeout) {
  // Zero selects 25 minutes here and not the client's OperationTimeout.
  if (timeout.count() == 0) timeout = 25min;
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  log::V(4).Infof("waiting for resource {} of type PackageInstall to be up and running", name);
  std::function<Result<bool>()> getter = [&]() -> Result<bool> {
    auto p =
        BREVIK_TRY(get(kube::PackageInstall::kApiVersion, kube::PackageInstall::kKind, n, name));
    // The install is read afresh in each attempt, and the getter succeeds only once the check
    // accepts it.
    BREVIK_CHECK(wait::VerifyPackageInstallReconciledSuccessfully(p));
    return true;
  };
  auto r = wait::pollImmediateWithGetter<bool>(clock(), 10s, timeout, getter, logAt);
  if (!r) return fail(std::move(r).error());
  return {};
}

Result<void> AccessClient::PatchClusterObject(std::string_view name, std::string_view ns,
                                              std::string_view patch) {
  // Retries every 30 seconds for up to 5 minutes; callers that need another rhythm use the variant
  // below.
  return PatchClusterObjectWithPollOptions(name, ns, patch, PollOptions{30s, 5min});
}

// Applies a JSON merge patch to the Cluster object, with retries. A repeated attempt sends the
// same body, so one that had already taken effect unnoticed is simply applied again with the same
// values.
Result<void> AccessClient::PatchClusterObjectWithPollOptions(std::string_view name,
                                                             std::string_view ns,
                                                             std::string_view body,
                                                             PollOptions poll) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  log::V(6).Infof("Applying patch to resource {} of type Cluster ...", name);
  const std::string type = "cluster.x-k8s.io/v1beta2, Kind=Cluster";
  std::function<Result<bool>()> getter = [&]() -> Result<bool> {
    // Read first in each attempt, so that a missing or unreadable cluster is reported as a read
    // error and not as a failed patch. The object itself is not used.
    if (auto c = get(kClusterApi, "Cluster", n, name); !c) {
      return fail(Error::withCause(fmt::format("error reading {} {}/{}: {}", text::quote(type), n,
                                               name, c.error().message()),
                                   c.error()));
    }
    if (auto p = patch(kClusterApi, "Cluster", n, name, kube::PatchType::MergePatch, body); !p) {
      return fail(Error::withCause(fmt::format("error while applying patch for {} {}/{}: {}",
                                               text::quote(type), n, name, p.error().message()),
                                   p.error()));
    }
    return true;
  };
  auto r = wait::pollImmediateWithGetter<bool>(clock(), poll.Interval, poll.Timeout, getter, logAt);
  if (!r) return fail(std::move(r).error().wrap("unable to patch the cluster object"));
  return {};
}

// Hands the factory's clock to clients whose caller chose none; a clock in the options takes
// precedence. If neither is set, the client falls back to the real clock.
Result<std::shared_ptr<AccessClient>> DefaultClusterClientFactory::NewClient(
    const std::string& kubeconfig, const std::string& context, ConnectOptions options) {
  if (!options.clock) options.clock = clock_;
  return AccessClient::connect(kubeconfig, context, options);
}

}  // namespace brevik::client
