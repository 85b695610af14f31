// Cluster and node discovery of the support bundler: whether a workload cluster exists on the
// Supervisor, which virtual machines make it up (ids, host names, addresses, operating system,
// role), in the order they are collected — the most ready VM first — and the node credentials.
//
//   auto client = BREVIK_TRY(bundle::NewClient(kubeconfigPath));
//   BREVIK_CHECK(client->CheckClusterExists("c1", "ns1"));
//   bundle::ClusterInfo info = BREVIK_TRY(client->GetClusterInfo("c1", "ns1"));
//   for (const auto& id : info.VmIdList) ... info.VmHostNameMap.at(id) ...
//
// The access is untyped (kube::DynamicClient) and separate from the plug-in's cluster client.
// Node credentials are secrets: no message or log line of this code carries them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/node/node.hpp"
#include "kube/client.hpp"
#include "kube/transport.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::bundle {

// Operating-system type of a VM in ClusterInfo::VmType.
inline constexpr int kVmTypeLinux = 0;
inline constexpr int kVmTypeWindows = 1;

// What the bundler knows of one cluster. Lists and maps hold only powered-on VMs.
struct ClusterInfo {
  std::string ClusterSshPassword;                    // secret: node login password
  std::string ClusterSshPrivateKey;                  // secret: node SSH private key (PEM)
  std::vector<std::string> ControlPlaneList;         // VM ids of control-plane VMs, in VM order
  std::vector<std::string> VmIdList;                 // VM ids of all VMs, in VM order
  std::map<std::string, std::string> VmHostNameMap;  // VM id -> VM name (the node's host name)
  std::map<std::string, std::string> VmIPMap;        // VM id -> primary IPv4 ("" when unknown)
  std::map<std::string, int> VmType;                 // VM id -> kVmTypeWindows / kVmTypeLinux

  // The VMs as nodes, in VM order; missing map entries give empty fields (a Linux node).
  std::vector<Node> Nodes() const;
};

struct VmConditionEntry {
  std::string Type;
  std::string Status;  // as found; "" when not text
  bool operator==(const VmConditionEntry&) const = default;
};

// One powered-on VM during discovery.
struct VmSortEntry {
  Json vm;
  std::string vmid;
  std::string name;
  bool isCP = false;
  std::vector<VmConditionEntry> conditions;  // one per type, sorted by type
};

// The readiness condition types, in the order they break ties.
const std::vector<std::string>& readinessConditionTypes();

// ---------------------------------------------------------------------------------------------
// Pure rules

// True when the label capald.orvane.com/cluster.role or capdra.orvane.com/cluster.role is
// exactly "controlplane".
bool isControlPlaneVM(const Json& vm);

// status.uniqueID as a non-empty text. Errors name the VM: "unable to get status object for
// cluster node %v", "unable to get VM ID for cluster node %v: uniqueID field not found",
// "unable to get VM ID for cluster node %v: uniqueID is not a valid string".
[[nodiscard]] Result<std::string> extractVMID(const Json& vm);

// An RFC 3339 time with optional fractional seconds, as nanoseconds since the epoch; nullopt
// when the text is not one.
std::optional<std::chrono::nanoseconds> parseRFC3339(std::string_view text);

// status.conditions reduced to one entry per type (the latest lastTransitionTime wins; a time
// beats none; on a tie the later entry in the list wins), sorted by type. Entries that are not
// maps or lack a text type are ignored.
std::vector<VmConditionEntry> extractVMConditions(const Json& vm);

// 2 for status "True", 1 for "Unknown" (any case), 0 otherwise or when the type is absent.
int conditionRank(const std::vector<VmConditionEntry>& conditions, std::string_view type);
// VirtualMachineToolsRunning is "True"; without that condition, VirtualMachineTools is.
bool toolsRunning(const std::vector<VmConditionEntry>& conditions);

// Negative when `a` is more ready than `b` (comes first), positive when less, 0 when equal:
// tools running, the VirtualMachineTools rank, each readiness type's rank, the name, the id.
int compareVMReadiness(const VmSortEntry& a, const VmSortEntry& b);
// A stable sort by compareVMReadiness.
void sortVMEntries(std::vector<VmSortEntry>& entries);

// One entry per powered-on VM of the list items, in list order; VMs that are not powered on are
// left out (and logged). Fails when a powered-on VM has no usable id.
[[nodiscard]] Result<std::vector<VmSortEntry>> collectVMSortEntries(const Json& vms);

// True when the resolve-os-image annotation says os-name or os-type is windows (any case,
// blanks around keys and values allowed), e.g. "os-name=ubuntu, OS-Type = Windows".
bool resolveOSImageAnnotationIsWindows(std::string_view annotation);

// Reads an OS image by name (the cluster-scoped osimages object).
using OSImageGetter = std::function<Result<Json>(const std::string& name)>;

// kVmTypeWindows when the VM's OS image says windows in spec.os.type or spec.os.name; when the
// image cannot be read, when the machine owning the VM (its first owner reference, by uid in
// `machines`) carries the resolve-os-image annotation for windows; else kVmTypeLinux. A VM
// without spec.imageName is Linux without any lookup.
int DetermineVmType(const Json& vm, const Json& machines, const OSImageGetter& getOSImage);

// The record for the sorted entries: ids, host names, types and addresses, control-plane ids.
// No credentials.
ClusterInfo assembleClusterInfo(const std::vector<VmSortEntry>& entries, const Json& machines,
                                const OSImageGetter& getOSImage);

// "name1=id1, name2=id2" sorted as text.
std::string vmNameToIdMapping(const ClusterInfo& info);

// ---------------------------------------------------------------------------------------------
// Access

// What the bundler asks of the Supervisor (formerly KubectlClientInterface: no kubectl is used).
class SupervisorClient {
 public:
  virtual ~SupervisorClient() = default;
  // ValidateCluster: the cluster is listed in the namespace (formerly IsConfigValid).
  [[nodiscard]] virtual Result<void> CheckClusterExists(const std::string& cluster,
                                                        const std::string& namespaceName) = 0;
  [[nodiscard]] virtual Result<ClusterInfo> GetClusterInfo(const std::string& cluster,
                                                           const std::string& namespaceName) = 0;
};

// Lists clusters of cluster.x-k8s.io/v1beta1 with the field selector metadata.name=<cluster>.
// Errors: "cannot access cluster %s in namespace %s: <cause>", "cluster %s not found in
// namespace %s".
[[nodiscard]] Result<void> ValidateCluster(kube::DynamicClient& client, const std::string& cluster,
                                           const std::string& namespaceName);

// The base64 text at data[key] of the named secret, decoded. Errors: "cannot access secret %s in
// namespace %s", "cannot parse secret %s in namespace %s" (missing key or not text), "cannot
// decode secret %s in namespace %s" — never the value.
[[nodiscard]] Result<std::string> getSecret(kube::DynamicClient& client, const std::string& name,
                                            const std::string& namespaceName,
                                            const std::string& key);

// Built from a kubeconfig file. Secret read failures leave the credential empty.
class KubeClient : public SupervisorClient {
 public:
  explicit KubeClient(std::shared_ptr<kube::Transport> transport) : client_(std::move(transport)) {}
  [[nodiscard]] Result<void> CheckClusterExists(const std::string& cluster,
                                                const std::string& namespaceName) override;
  [[nodiscard]] Result<ClusterInfo> GetClusterInfo(const std::string& cluster,
                                                   const std::string& namespaceName) override;
  kube::DynamicClient& dynamic() { return client_; }

 private:
  kube::DynamicClient client_;
};

// Built from the pod's service-account identity. The password secret is required.
class ServiceAccountClient : public SupervisorClient {
 public:
  ServiceAccountClient(std::shared_ptr<kube::Transport> transport, kube::RestConfig config)
      : client_(std::move(transport)), config_(std::move(config)) {}
  [[nodiscard]] Result<void> CheckClusterExists(const std::string& cluster,
                                                const std::string& namespaceName) override;
  [[nodiscard]] Result<ClusterInfo> GetClusterInfo(const std::string& cluster,
                                                   const std::string& namespaceName) override;
  const kube::RestConfig& config() const { return config_; }

 private:
  kube::DynamicClient client_;
  kube::RestConfig config_;
};

// A client for the current context of the kubeconfig at `path` (the default loading rules when
// empty). Errors: "unable to read kubeconfig: <cause>", "unable to create kubernetes client:
// <cause>"; the command ends the process with them.
[[nodiscard]] Result<std::unique_ptr<KubeClient>> NewClient(const std::string& kubeconfigPath);

// Where a pod finds its service-account identity.
struct InClusterEnvironment {
  std::string host;  // $KUBERNETES_SERVICE_HOST
  std::string port;  // $KUBERNETES_SERVICE_PORT
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // From the process environment.
  static InClusterEnvironment fromProcess();
};

// The REST configuration of the pod: https://host:port, the token file's token, the ca.crt
// bundle. Fails with "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT must be defined" outside a pod, or the file read error.
[[nodiscard]] Result<kube::RestConfig> inClusterConfig(const InClusterEnvironment& env);

// "failed to get in-cluster configuration: <cause>" or NewClientFromConfig's errors.
[[nodiscard]] Result<std::unique_ptr<ServiceAccountClient>> NewClientFromInCluster(
    const InClusterEnvironment& env = InClusterEnvironment::fromProcess());
// "rest config cannot be nil" without a configuration; "unable to create kubernetes client from
// config: <cause>".
[[nodiscard]] Result<std::unique_ptr<ServiceAccountClient>> NewClientFromConfig(
    const kube::RestConfig* config);

}  // namespace brevik::bundle
