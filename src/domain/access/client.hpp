// The access client: the plug-in's only door to a Kubernetes API server (normally the
// Supervisor, during creation also the new workload cluster). One client is bound to one
// kubeconfig file and one context; it reads, lists, creates, updates, patches and deletes
// objects, applies YAML through `kubectl`, answers questions about clusters and carries the waits
// that follow a cluster through creation and upgrade.
//
//   auto client = BREVIK_TRY(access::NewClient(kubeconfigPath, context,
//                                                     {.GetClientInterval = 1s,
//                                                      .GetClientTimeout = 3s}));
//   BREVIK_CHECK(client->Apply(yaml));
//   BREVIK_CHECK(client->WaitForClusterInitialized("c1", "ns"));
//
// Calls that may meet a server that is starting up or briefly unreachable run under the client's
// Poller; admission refusals are never retried. Every call may be made from several threads at
// once (the listing runs its list calls in parallel); the waits run on the calling thread and
// sleep through the options' clock. Objects travel as JSON (`Json`), wrapped in the typed views
// of kube/objects.hpp where an operation fills an object of the caller's kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/poller.hpp"
#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"
#include "kube/transport.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"
#include "wait/clock.hpp"
#include "wait/status_info.hpp"

namespace brevik::access {

using namespace std::chrono_literals;

// Interval and timeout of one polled call.
struct PollOptions {
  Duration Interval{};
  Duration Timeout{};
};

// Checks run on a fetched object or list; an error means "not yet" (or, for an admission
// refusal, "never").
using PostVerifyrFunc = std::function<Result<void>(const kube::Object&)>;
using PostVerifyListrFunc = std::function<Result<void>(const kube::ObjectList&)>;

// One snapshot of a cluster, as the waits read it.
using ClusterStatusInfo = wait::ClusterStatusInfo;

// The machines of a cluster keyed "<name>-<status.phase>" (wait::machineKey).
struct MachineObjects {
  std::map<std::string, Json> controlPlane;
  std::map<std::string, Json> workers;
};

// Builders of what one connection needs, replaceable at construction.
using TransportFactory =
    std::function<Result<std::shared_ptr<kube::Transport>>(const kube::RestConfig&)>;
using CrtClientFactory =
    std::function<Result<std::shared_ptr<kube::TypedClient>>(std::shared_ptr<kube::Transport>)>;
using DiscoveryClientFactory =
    std::function<Result<std::shared_ptr<kube::DiscoveryClient>>(std::shared_ptr<kube::Transport>)>;
using DynamicClientFactory =
    std::function<Result<std::shared_ptr<kube::DynamicClient>>(std::shared_ptr<kube::Transport>)>;

// Construction options. Zero durations and absent collaborators select the defaults.
struct Options {
  std::shared_ptr<Poller> poller;     // default: NewPoller(*clock)
  TransportFactory transportFactory;  // default: kube::newCurlTransport
  CrtClientFactory crtClientFactory;
  DiscoveryClientFactory discoveryClientFactory;
  DynamicClientFactory dynamicClientFactory;
  Duration GetClientInterval{};  // default 10 s
  Duration GetClientTimeout{};   // default 300 s
  Duration OperationTimeout{};   // default 30 min: polled reads and waits
  // The clock of the standard poller and of every wait; the real clock when null.
  wait::Clock* clock = nullptr;
  // The kubeconfig file already loaded by the caller (shared by every client of one command);
  // read from the path when null.
  std::shared_ptr<kube::KubeconfigSource> kubeconfig;
  std::string kubectlProgram = "kubectl";  // found on $PATH when it has no '/'
};

inline constexpr Duration kDefaultGetClientInterval = 10s;
inline constexpr Duration kDefaultGetClientTimeout = 300s;
inline constexpr Duration kDefaultOperationTimeout = 30min;

class Client;

// Connects to the context of the kubeconfig (the default kubeconfig, $KUBECONFIG's files or
// ~/.kube/config, when the path is empty; the file's current context when the context is empty),
// retrying every GetClientInterval until GetClientTimeout. Errors: "unable to read kube config:
// ...", "unable to get client: <last connection error>".
[[nodiscard]] Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                                        const std::string& context,
                                                        Options options);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- releases ----
  // Removes / sets the "inactive" label of the cluster-scoped KestrelKubernetesRelease (merge
  // patch, every 5 s for 10 s); failure wrapped "unable to patch the Varo object with inactive
  // label".
  [[nodiscard]] Result<void> ActivateKestrelKubernetesReleases(std::string_view releaseName);
  [[nodiscard]] Result<void> DeactivateKestrelKubernetesReleases(std::string_view releaseName);

  // ---- kubectl ----
  // `kubectl apply` of YAML text (through a private "kubeapply-" temporary file, removed
  // afterwards unless BREVIK_KEEP_APPLIED_YAML is set), of a file or URL, or of a directory
  // with --recursive. A failure is retried every 5 s for 30 s, an admission refusal tried once;
  // errors read "kubectl apply failed, output: <output>: <cause>".
  [[nodiscard]] Result<void> Apply(std::string_view yaml);
  [[nodiscard]] Result<void> ApplyFile(const std::string& fileOrUrl);
  [[nodiscard]] Result<void> ApplyFileRecursively(const std::string& dir, std::string_view ns);

  // ---- typed objects ----
  // The object's name and namespace are filled from the arguments when it has none; the
  // server's answer replaces it. Failure: "error while creating object for %q %s/%s" (both).
  [[nodiscard]] Result<void> CreateResource(kube::Object& object, std::string_view name,
                                            std::string_view ns,
                                            const kube::CreateOptions& options = {});
  [[nodiscard]] Result<void> UpdateResource(kube::Object& object, std::string_view name,
                                            std::string_view ns,
                                            const kube::UpdateOptions& options = {});
  // Failure wrapped "failed to delete <type>".
  [[nodiscard]] Result<void> DeleteResource(const kube::Object& object);
  // Fills the object with ns/name (the current namespace when empty) and runs `verify` on it;
  // with poll options both repeat until they pass. An unknown kind is "invalid object type".
  [[nodiscard]] Result<void> GetResource(kube::Object& object, std::string_view name,
                                         std::string_view ns, const PostVerifyrFunc& verify,
                                         std::optional<PollOptions> poll);
  // The same for the objects labelled with the cluster name.
  [[nodiscard]] Result<void> GetResourceList(kube::ObjectList& list, std::string_view clusterName,
                                             std::string_view ns, const PostVerifyListrFunc& verify,
                                             std::optional<PollOptions> poll);
  // A list with the caller's options; failure wrapped "failed to list <list type>".
  [[nodiscard]] Result<void> ListResources(kube::ObjectList& list,
                                           const kube::ListOptions& options);
  // Reads ns/name ("error reading %q %s/%s") and sends the patch ("error while applying patch
  // for %q %s/%s"); with poll options both repeat until they pass.
  [[nodiscard]] Result<void> PatchResource(kube::Object& object, std::string_view name,
                                           std::string_view ns, std::string_view patch,
                                           kube::PatchType type, std::optional<PollOptions> poll);
  kube::TypedClient& GetClientSet() { return *clientSet_; }

  // ---- untyped reads ----
  // One object by apiVersion and kind; errors keep their kind (NotFound...).
  [[nodiscard]] Result<Json> get(std::string_view apiVersion, std::string_view kind,
                                 std::string_view ns, std::string_view name);
  // The items of a list (all namespaces when the options name none), each carrying its
  // apiVersion and kind. Failure wrapped "failed to list <group/version, Kind=KindList>".
  [[nodiscard]] Result<std::vector<Json>> list(std::string_view apiVersion, std::string_view kind,
                                               const kube::ListOptions& options);
  // The same items streamed to the sink while they arrive, each reduced to the mask (plus its
  // apiVersion and kind), with no list kept in between (kube/listread.hpp). The same failure text.
  [[nodiscard]] Result<void> listEach(std::string_view apiVersion, std::string_view kind,
                                      const kube::ListOptions& options, const kube::FieldMask& mask,
                                      kube::ItemSink& sink);
  // The same list with each item's values at the paths handed to `item` (kube::decodeListFields)
  // and `restart` called when the list is read again from its start. The same failure text.
  [[nodiscard]] Result<void> listFields(
      std::string_view apiVersion, std::string_view kind, const kube::ListOptions& options,
      const kube::FieldPaths& paths,
      const std::function<Result<void>(const kube::ItemFields&)>& item,
      const std::function<void()>& restart);
  // The Cluster ns/name (the current namespace when empty).
  [[nodiscard]] Result<Json> getCluster(std::string_view name, std::string_view ns);

  // ---- kubeconfig and context ----
  // The cluster entry of the named context (the file's current one when empty), read afresh from
  // the kubeconfig file: "failed to load kubeconfig file from %q", "unable to find cluster name
  // from kubeconfig file: %q".
  [[nodiscard]] Result<std::string> GetCurrentClusterName(std::string_view context) const;
  // The current context of the kubeconfig file (same load error).
  [[nodiscard]] Result<std::string> GetCurrentKubeContext() const;
  // The kubeconfig in use (the first default file when none was given).
  const std::string& GetCurrentKubeconfigFile() const { return kubeConfigPath_; }
  // The namespace of the client's context ("default" when it names none).
  [[nodiscard]] Result<std::string> GetCurrentNamespace() const;
  // Fills an empty namespace with the current one ("failed to get current namespace").
  [[nodiscard]] Result<void> SetNamespace(std::string& ns) const;
  // The git version of the server.
  [[nodiscard]] Result<std::string> GetKubernetesVersion();

  // ---- clusters ----
  // All Cluster objects of the namespace (all namespaces when empty).
  [[nodiscard]] Result<std::vector<Json>> ListClusters(std::string_view ns);
  // "not found" is false without error.
  [[nodiscard]] Result<bool> IsClusterExist(std::string_view name, std::string_view ns);
  // Topology defined and spec.topology.classRef.name non-empty (errors of the read returned).
  [[nodiscard]] Result<bool> IsClusterClassBased(std::string_view name, std::string_view ns);
  // Refuses a cluster without a ClusterClass ("unsupported cluster type"), then deletes it.
  [[nodiscard]] Result<void> DeleteCluster(std::string_view name, std::string_view ns);
  // Exactly one control plane labelled with the cluster name, else "zero or multiple KCP objects
  // found for the given cluster, <count> <name> <namespace>".
  [[nodiscard]] Result<Json> GetKCPObjectForCluster(std::string_view name, std::string_view ns);
  // At least one, else "no MachineDeployment objects found for the given cluster".
  [[nodiscard]] Result<std::vector<Json>> GetMDObjectForCluster(std::string_view name,
                                                                std::string_view ns);
  // Machines with the label "cluster.x-k8s.io/control-plane" (any value) apart from the others.
  [[nodiscard]] Result<MachineObjects> GetMachineObjectsForCluster(std::string_view name,
                                                                   std::string_view ns);
  // One snapshot for the waits: the workload server version (with a workload client), the
  // Cluster, its control plane, its machines and, unless it is a single control-plane machine
  // without workers, its machine deployments. Errors are gathered into RetrievalError.
  ClusterStatusInfo GetClusterStatusInfo(std::string_view name, std::string_view ns,
                                         Client* workload);
  // One Provider of each type (core, bootstrap, infrastructure, control plane), else "not a
  // valid management cluster, missing provider: <type>".
  [[nodiscard]] Result<void> IsRegionalCluster();
  [[nodiscard]] Result<std::vector<Json>> GetVirtualMachineClasses(std::string_view ns);

  // ---- secrets, packages, releases ----
  // The value under `key` of the Secret, polled (default every 5 s for the operation timeout).
  // A missing key is "Unable to obtain value field from secret's data".
  [[nodiscard]] Result<std::string> GetSecretValue(std::string_view secretName,
                                                   std::string_view key, std::string_view ns,
                                                   std::optional<PollOptions> poll);
  // The kubeconfig held in the "<name>-kubeconfig" Secret under "value".
  [[nodiscard]] Result<std::string> GetKubeConfigForCluster(std::string_view name,
                                                            std::string_view ns,
                                                            std::optional<PollOptions> poll);
  // The package-controller Package, polled (every 5 s for the operation timeout).
  [[nodiscard]] Result<Json> GetPackage(std::string_view name, std::string_view ns);
  // Every KubernetesRelease whose name starts with the prefix, in list order (polled every 5 s
  // for 10 s; "failed to list current Kr's").
  [[nodiscard]] Result<std::vector<Json>> GetKubernetesReleases(std::string_view prefix);

  // ---- waits ----
  // Progress-aware (wait/progress.hpp): until the cluster is initialised.
  [[nodiscard]] Result<void> WaitForClusterInitialized(std::string_view name, std::string_view ns);
  // Bounded polls every 10 s for the operation timeout each: the Cluster, then (with
  // `checkReplicas`) control-plane and machine-deployment replicas, then the machines.
  [[nodiscard]] Result<void> WaitForClusterReady(std::string_view name, std::string_view ns,
                                                 bool checkReplicas);
  // Polls the PackageInstall every 10 s until it reconciled; timeout 0 means 25 minutes.
  [[nodiscard]] Result<void> WaitForPackageInstall(std::string_view name, std::string_view ns,
                                                   Duration timeout);
  // Polls until the object is gone ("not found"); one still there (and passing `verify`) is
  // "resource is still present". Poll options are required ("missing pollOptions").
  [[nodiscard]] Result<void> WaitForResourceDeletion(kube::Object& object, std::string_view name,
                                                     std::string_view ns,
                                                     const PostVerifyrFunc& verify,
                                                     std::optional<PollOptions> poll);
  // Progress-aware, after a 60-second pause: the control plane / the workers run the version.
  [[nodiscard]] Result<void> WaitK8sVersionUpdateForCPNodes(std::string_view name,
                                                            std::string_view ns,
                                                            std::string_view version,
                                                            Client* workload);
  [[nodiscard]] Result<void> WaitK8sVersionUpdateForWorkerNodes(std::string_view name,
                                                                std::string_view ns,
                                                                std::string_view version,
                                                                Client* workload);
  // JSON merge patch of the Cluster, polled every 30 s for 5 minutes / with the given options;
  // failure wrapped "unable to patch the cluster object".
  [[nodiscard]] Result<void> PatchClusterObject(std::string_view name, std::string_view ns,
                                                std::string_view patch);
  [[nodiscard]] Result<void> PatchClusterObjectWithPollOptions(std::string_view name,
                                                               std::string_view ns,
                                                               std::string_view patch,
                                                               PollOptions poll);
  // Stamps "BREVIKOperationLastObservedTimestamp" with the clock's time. The progress-aware waits
  // only log a failure (verbosity 6) and go on.
  [[nodiscard]] Result<void> patchClusterWithOperationObservedTimestamp(std::string_view name,
                                                                        std::string_view ns);

  // ---- collaborators ----
  Poller& poller() { return *poller_; }
  wait::Clock& clock() const { return *clock_; }
  Duration operationTimeout() const { return operationTimeout_; }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const std::string&, const std::string&, Options);
  Client(std::string kubeconfigPath, std::string context, Options options,
         bool defaultLoadingRules);

  // Loads the kubeconfig and connects (also the step for a changed context).
  [[nodiscard]] Result<void> connect();
  [[nodiscard]] Result<kube::Kubeconfig> loadConfig() const;
  // Objects labelled with the cluster name, in the namespace (the current one when empty).
  [[nodiscard]] Result<std::vector<Json>> listForCluster(std::string_view apiVersion,
                                                         std::string_view kind,
                                                         std::string_view clusterName,
                                                         std::string_view ns);
  [[nodiscard]] Result<void> kubectlApply(const std::string& file, std::string_view ns,
                                          bool recursive);
  [[nodiscard]] Result<void> applyUnderPoll(const std::string& file, std::string_view ns,
                                            bool recursive);
  [[nodiscard]] Result<void> patchReleaseLabel(std::string_view releaseName,
                                               const Json& labelValue);

  std::shared_ptr<kube::TypedClient> clientSet_;
  std::shared_ptr<kube::DiscoveryClient> discoveryClient_;
  std::shared_ptr<kube::DynamicClient> dynamicClient_;
  std::string kubeConfigPath_;
  std::shared_ptr<kube::KubeconfigSource> kubeconfigSource_;
  std::string currentContext_;
  // The loaded kubeconfig with the client's context made current.
  kube::Kubeconfig kubeconfig_;
  std::shared_ptr<Poller> poller_;
  TransportFactory transportFactory_;
  CrtClientFactory crtClientFactory_;
  DiscoveryClientFactory discoveryClientFactory_;
  DynamicClientFactory dynamicClientFactory_;
  bool configLoadingRules_ = false;  // no path was given: the default kubeconfig rules apply
  Duration getClientInterval_;
  Duration getClientTimeout_;
  Duration operationTimeout_;
  wait::Clock* clock_;
  std::string kubectlProgram_;
};

// Builds access clients; the lifecycle client holds one so that tests can count or fail
// connections.
class ClusterClientFactory {
 public:
  virtual ~ClusterClientFactory() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                                                  const std::string& context,
                                                                  Options options) = 0;
};

// The standard factory (NewClient above).
std::shared_ptr<ClusterClientFactory> NewClusterClientFactory();

// Log hook for the wait engines and the lifecycle helpers: the access layer's diagnostics at the
// given verbosity (0 = the normal level).
void logAt(int verbosity, const std::string& message);

}  // namespace brevik::access
