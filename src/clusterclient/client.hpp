// The access client: the plug-in's only door to a Kubernetes API server (normally the
// Supervisor, during creation also the new workload cluster).
//
//   auto client = BREVIK_TRY(clusterclient::NewClient(kubeconfigPath, context, {}));
//   BREVIK_CHECK(client->Apply(yaml));
//   auto kcp = BREVIK_TRY(client->GetKCPObjectForCluster("c1", "ns"));
//
// One client is bound to one kubeconfig file and one context. Calls that may meet a server that
// is starting up or briefly unreachable run under a Poller that retries; admission refusals are
// never retried. The waits (WaitFor..., WaitK8sVersionUpdate...) live in their own files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clusterclient/clock.hpp"
#include "clusterclient/poller.hpp"
#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"
#include "kube/transport.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"

namespace brevik::clusterclient {

// Interval and timeout of one polled call.
struct PollOptions {
  Duration Interval{0};
  Duration Timeout{0};
};

// Checks run on a fetched object or list; an error means "not yet" (or, for an admission
// refusal, "never").
using PostVerifyrFunc = std::function<Result<void>(const kube::Object&)>;
using PostVerifyListrFunc = std::function<Result<void>(const kube::ObjectList&)>;

// One snapshot of a cluster, its control plane, machine deployments and machines.
struct ClusterStatusInfo {
  std::string KubernetesVersion;  // the workload server's version when a workload client was given
  std::optional<kube::Cluster> ClusterObject;
  std::optional<kube::KubeadmControlPlane> KCPObject;
  std::vector<kube::MachineDeployment> MDObjects;
  // Keyed "<machine name>-<status.phase>".
  std::map<std::string, kube::Machine> CPMachineObjects;
  std::map<std::string, kube::Machine> WorkerMachineObjects;
  std::optional<Error> RetrievalError;  // every error met while gathering, joined
};

struct MachineObjects {
  std::map<std::string, kube::Machine> controlPlane;
  std::map<std::string, kube::Machine> workers;
};

class Client;

// Builders of the clients one connection needs, replaceable at construction.
using TransportFactory =
    std::function<Result<std::shared_ptr<kube::Transport>>(const kube::RestConfig&)>;
using CrtClientFactory =
    std::function<Result<std::shared_ptr<kube::TypedClient>>(std::shared_ptr<kube::Transport>)>;
using DiscoveryClientFactory =
    std::function<Result<std::shared_ptr<kube::DiscoveryClient>>(std::shared_ptr<kube::Transport>)>;
using DynamicClientFactory =
    std::function<Result<std::shared_ptr<kube::DynamicClient>>(std::shared_ptr<kube::Transport>)>;

// Replacements of the version-update checks of the update waits (empty in the plug-in).
struct VerificationClientFactory {
  std::function<Result<void>(const ClusterStatusInfo&, const std::string& version)>
      VerifyKubernetesVersionUpdateForCPNodes;
  std::function<Result<void>(const ClusterStatusInfo&, const std::string& version)>
      VerifyKubernetesVersionUpdateForWorkerNodes;
};

// Construction options. Zero durations and absent collaborators select the defaults.
struct Options {
  std::shared_ptr<Poller> poller;     // default: NewPoller(*clock)
  TransportFactory transportFactory;  // default: kube::newCurlTransport
  CrtClientFactory crtClientFactory;
  DiscoveryClientFactory discoveryClientFactory;
  DynamicClientFactory dynamicClientFactory;
  Duration GetClientInterval{0};  // default 10 s
  Duration GetClientTimeout{0};   // default 300 s
  Duration OperationTimeout{0};   // default 30 min
  std::optional<VerificationClientFactory> verificationClientFactory;
  Clock* clock = nullptr;                  // default: the real clock
  std::string kubectlProgram = "kubectl";  // found on $PATH when it has no '/'
};

inline constexpr Duration kDefaultGetClientInterval = std::chrono::seconds(10);
inline constexpr Duration kDefaultGetClientTimeout = std::chrono::seconds(300);
inline constexpr Duration kDefaultOperationTimeout = std::chrono::minutes(30);

class Client {
 public:
  virtual ~Client() = default;

  // Removes the "inactive" label of the cluster-scoped KestrelKubernetesRelease.
  [[nodiscard]] virtual Result<void> ActivateKestrelKubernetesReleases(
      const std::string& releaseName) = 0;
  // Applies YAML text / a file or URL / a directory through kubectl.
  [[nodiscard]] virtual Result<void> Apply(const std::string& yaml) = 0;
  [[nodiscard]] virtual Result<void> ApplyFile(const std::string& fileOrUrl) = 0;
  [[nodiscard]] virtual Result<void> ApplyFileRecursively(const std::string& dir,
                                                          const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<void> CreateResource(kube::Object& object, const std::string& name,
                                                    const std::string& namespaceName,
                                                    const kube::CreateOptions& options = {}) = 0;
  // Sets the "inactive" label of the cluster-scoped KestrelKubernetesRelease.
  [[nodiscard]] virtual Result<void> DeactivateKestrelKubernetesReleases(
      const std::string& releaseName) = 0;
  [[nodiscard]] virtual Result<void> DeleteCluster(const std::string& name,
                                                   const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<void> DeleteResource(const kube::Object& object) = 0;
  virtual kube::TypedClient& GetClientSet() = 0;
  virtual ClusterStatusInfo GetClusterStatusInfo(const std::string& name,
                                                 const std::string& namespaceName,
                                                 Client* workloadClient) = 0;
  [[nodiscard]] virtual Result<std::string> GetCurrentClusterName(const std::string& context) = 0;
  [[nodiscard]] virtual Result<std::string> GetCurrentKubeContext() = 0;
  virtual std::string GetCurrentKubeconfigFile() = 0;
  [[nodiscard]] virtual Result<std::string> GetCurrentNamespace() = 0;
  [[nodiscard]] virtual Result<kube::KubeadmControlPlane> GetKCPObjectForCluster(
      const std::string& name, const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<std::string> GetKubeConfigForCluster(
      const std::string& name, const std::string& namespaceName,
      const std::optional<PollOptions>& pollOptions) = 0;
  [[nodiscard]] virtual Result<std::vector<kube::KubernetesRelease>> GetKubernetesReleases(
      const std::string& namePrefix) = 0;
  [[nodiscard]] virtual Result<std::string> GetKubernetesVersion() = 0;
  [[nodiscard]] virtual Result<std::vector<kube::MachineDeployment>> GetMDObjectForCluster(
      const std::string& name, const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<MachineObjects> GetMachineObjectsForCluster(
      const std::string& name, const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<kube::Package> GetPackage(const std::string& name,
                                                         const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<void> GetResource(kube::Object& object, const std::string& name,
                                                 const std::string& namespaceName,
                                                 const PostVerifyrFunc& verify,
                                                 const std::optional<PollOptions>& pollOptions) = 0;
  [[nodiscard]] virtual Result<void> GetResourceList(
      kube::ObjectList& list, const std::string& clusterName, const std::string& namespaceName,
      const PostVerifyListrFunc& verify, const std::optional<PollOptions>& pollOptions) = 0;
  [[nodiscard]] virtual Result<std::string> GetSecretValue(
      const std::string& secretName, const std::string& key, const std::string& namespaceName,
      const std::optional<PollOptions>& pollOptions) = 0;
  [[nodiscard]] virtual Result<std::vector<kube::VirtualMachineClass>> GetVirtualMachineClasses(
      const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<bool> IsClusterClassBased(const std::string& name,
                                                         const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<bool> IsClusterExist(const std::string& name,
                                                    const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<void> IsRegionalCluster() = 0;
  [[nodiscard]] virtual Result<std::vector<kube::Cluster>> ListClusters(
      const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<void> ListResources(kube::ObjectList& list,
                                                   const kube::ListOptions& options) = 0;
  // Merge patch of the Cluster, polled every 30 s for 5 minutes / with the given options.
  [[nodiscard]] virtual Result<void> PatchClusterObject(const std::string& name,
                                                        const std::string& namespaceName,
                                                        const std::string& patch) = 0;
  [[nodiscard]] virtual Result<void> PatchClusterObjectWithPollOptions(
      const std::string& name, const std::string& namespaceName, const std::string& patch,
      const PollOptions& pollOptions) = 0;
  [[nodiscard]] virtual Result<void> PatchResource(
      kube::Object& object, const std::string& name, const std::string& namespaceName,
      const std::string& patch, kube::PatchType type,
      const std::optional<PollOptions>& pollOptions) = 0;
  // Fills an empty namespace with the context's namespace; a non-empty one stays.
  [[nodiscard]] virtual Result<void> SetNamespace(std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<void> UpdateResource(kube::Object& object, const std::string& name,
                                                    const std::string& namespaceName,
                                                    const kube::UpdateOptions& options = {}) = 0;
  // Waits (defined with the wait logic, in their own file).
  [[nodiscard]] virtual Result<void> WaitForClusterInitialized(
      const std::string& name, const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<void> WaitForClusterReady(const std::string& name,
                                                         const std::string& namespaceName,
                                                         bool checkReplicas) = 0;
  [[nodiscard]] virtual Result<void> WaitForPackageInstall(const std::string& name,
                                                           const std::string& namespaceName,
                                                           Duration timeout) = 0;
  [[nodiscard]] virtual Result<void> WaitForResourceDeletion(
      kube::Object& object, const std::string& name, const std::string& namespaceName,
      const PostVerifyrFunc& verify, const std::optional<PollOptions>& pollOptions) = 0;
  [[nodiscard]] virtual Result<void> WaitK8sVersionUpdateForCPNodes(
      const std::string& name, const std::string& namespaceName, const std::string& version,
      Client* workloadClient) = 0;
  [[nodiscard]] virtual Result<void> WaitK8sVersionUpdateForWorkerNodes(
      const std::string& name, const std::string& namespaceName, const std::string& version,
      Client* workloadClient) = 0;
};

// Builds access clients; the lifecycle client holds one so that tests can substitute it.
class ClusterClientFactory {
 public:
  virtual ~ClusterClientFactory() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                                                  const std::string& context,
                                                                  Options options) = 0;
};

// The standard factory (calls NewClient below).
std::shared_ptr<ClusterClientFactory> NewClusterClientFactory();

// Connects to the context of the kubeconfig (the default kubeconfig file when the path is empty,
// the file's current context when the context is empty), retrying every GetClientInterval until
// GetClientTimeout. Errors: "unable to read kube config: ...", "unable to get client: <last
// connection error>".
[[nodiscard]] Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                                        const std::string& context,
                                                        Options options);

// The operation timestamp as written to "BREVIKOperationLastObservedTimestamp":
// "2024-05-01 10:20:30.5 +0000 UTC" (fraction up to nine digits, trailing zeros dropped).
std::string formatOperationTimestamp(Clock::WallTime t);

}  // namespace brevik::clusterclient
