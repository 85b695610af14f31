// The standard access client. Its operations are spread over several files by topic
// (clusterclient.cpp: connection and objects; apply.cpp: kubectl; clusters.cpp; secrets.cpp;
// the waits in their own files), all members of this one class.
#pragma once

#include "clusterclient/client.hpp"

namespace brevik::clusterclient {

class ClusterClient final : public Client {
 public:
  // Use NewClient.
  ClusterClient(std::string kubeconfigPath, std::string context, Options options,
                bool defaultLoadingRules);

  // Loads the kubeconfig and connects (also used when the context changes).
  [[nodiscard]] Result<void> connect();

  Result<void> ActivateKestrelKubernetesReleases(const std::string& releaseName) override;
  Result<void> Apply(const std::string& yaml) override;
  Result<void> ApplyFile(const std::string& fileOrUrl) override;
  Result<void> ApplyFileRecursively(const std::string& dir,
                                    const std::string& namespaceName) override;
  Result<void> CreateResource(kube::Object& object, const std::string& name,
                              const std::string& namespaceName,
                              const kube::CreateOptions& options) override;
  Result<void> DeactivateKestrelKubernetesReleases(const std::string& releaseName) override;
  Result<void> DeleteCluster(const std::string& name, const std::string& namespaceName) override;
  Result<void> DeleteResource(const kube::Object& object) override;
  kube::TypedClient& GetClientSet() override { return *clientSet_; }
  ClusterStatusInfo GetClusterStatusInfo(const std::string& name, const std::string& namespaceName,
                                         Client* workloadClient) override;
  Result<std::string> GetCurrentClusterName(const std::string& context) override;
  Result<std::string> GetCurrentKubeContext() override;
  std::string GetCurrentKubeconfigFile() override { return kubeConfigPath_; }
  Result<std::string> GetCurrentNamespace() override;
  Result<kube::KubeadmControlPlane> GetKCPObjectForCluster(
      const std::string& name, const std::string& namespaceName) override;
  Result<std::string> GetKubeConfigForCluster(
      const std::string& name, const std::string& namespaceName,
      const std::optional<PollOptions>& pollOptions) override;
  Result<std::vector<kube::KubernetesRelease>> GetKubernetesReleases(
      const std::string& namePrefix) override;
  Result<std::string> GetKubernetesVersion() override;
  Result<std::vector<kube::MachineDeployment>> GetMDObjectForCluster(
      const std::string& name, const std::string& namespaceName) override;
  Result<MachineObjects> GetMachineObjectsForCluster(const std::string& name,
                                                     const std::string& namespaceName) override;
  Result<kube::Package> GetPackage(const std::string& name,
                                   const std::string& namespaceName) override;
  Result<void> GetResource(kube::Object& object, const std::string& name,
                           const std::string& namespaceName, const PostVerifyrFunc& verify,
                           const std::optional<PollOptions>& pollOptions) override;
  Result<void> GetResourceList(kube::ObjectList& list, const std::string& clusterName,
                               const std::string& namespaceName, const PostVerifyListrFunc& verify,
                               const std::optional<PollOptions>& pollOptions) override;
  Result<std::string> GetSecretValue(const std::string& secretName, const std::string& key,
                                     const std::string& namespaceName,
                                     const std::optional<PollOptions>& pollOptions) override;
  Result<std::vector<kube::VirtualMachineClass>> GetVirtualMachineClasses(
      const std::string& namespaceName) override;
  Result<bool> IsClusterClassBased(const std::string& name,
                                   const std::string& namespaceName) override;
  Result<bool> IsClusterExist(const std::string& name, const std::string& namespaceName) override;
  Result<void> IsRegionalCluster() override;
  Result<std::vector<kube::Cluster>> ListClusters(const std::string& namespaceName) override;
  Result<void> ListResources(kube::ObjectList& list, const kube::ListOptions& options) override;
  Result<void> PatchClusterObject(const std::string& name, const std::string& namespaceName,
                                  const std::string& patch) override;
  Result<void> PatchClusterObjectWithPollOptions(const std::string& name,
                                                 const std::string& namespaceName,
                                                 const std::string& patch,
                                                 const PollOptions& pollOptions) override;
  Result<void> PatchResource(kube::Object& object, const std::string& name,
                             const std::string& namespaceName, const std::string& patch,
                             kube::PatchType type,
                             const std::optional<PollOptions>& pollOptions) override;
  Result<void> SetNamespace(std::string& namespaceName) override;
  Result<void> UpdateResource(kube::Object& object, const std::string& name,
                              const std::string& namespaceName,
                              const kube::UpdateOptions& options) override;
  Result<void> WaitForClusterInitialized(const std::string& name,
                                         const std::string& namespaceName) override;
  Result<void> WaitForClusterReady(const std::string& name, const std::string& namespaceName,
                                   bool checkReplicas) override;
  Result<void> WaitForPackageInstall(const std::string& name, const std::string& namespaceName,
                                     Duration timeout) override;
  Result<void> WaitForResourceDeletion(kube::Object& object, const std::string& name,
                                       const std::string& namespaceName,
                                       const PostVerifyrFunc& verify,
                                       const std::optional<PollOptions>& pollOptions) override;
  Result<void> WaitK8sVersionUpdateForCPNodes(const std::string& name,
                                              const std::string& namespaceName,
                                              const std::string& version,
                                              Client* workloadClient) override;
  Result<void> WaitK8sVersionUpdateForWorkerNodes(const std::string& name,
                                                  const std::string& namespaceName,
                                                  const std::string& version,
                                                  Client* workloadClient) override;

  // Stamps the Cluster with the current time under "BREVIKOperationLastObservedTimestamp"; a
  // failure is only logged (verbosity 6).
  void patchClusterWithOperationObservedTimestamp(const std::string& name,
                                                  const std::string& namespaceName);

  // Accessors for the waits.
  Poller& poller() { return *poller_; }
  Clock& clock() { return *clock_; }
  Duration operationTimeout() const { return operationTimeout_; }
  const std::optional<VerificationClientFactory>& verificationClientFactory() const {
    return verificationClientFactory_;
  }
  kube::DynamicClient& dynamicClient() { return *dynamicClient_; }

 private:
  // Runs "kubectl apply" once for a file or directory.
  [[nodiscard]] Result<void> kubectlApply(const std::string& file, const std::string& namespaceName,
                                          bool recursive);
  [[nodiscard]] Result<void> applyUnderPoll(const std::string& file,
                                            const std::string& namespaceName, bool recursive);
  [[nodiscard]] Result<void> patchReleaseLabel(const std::string& releaseName,
                                               const Json& labelValue);
  [[nodiscard]] Result<kube::Kubeconfig> loadConfig() const;

  std::shared_ptr<kube::TypedClient> clientSet_;
  std::shared_ptr<kube::DiscoveryClient> discoveryClient_;
  std::shared_ptr<kube::DynamicClient> dynamicClient_;
  std::string kubeConfigPath_;
  std::string currentContext_;
  std::shared_ptr<Poller> poller_;
  TransportFactory transportFactory_;
  CrtClientFactory crtClientFactory_;
  DiscoveryClientFactory discoveryClientFactory_;
  DynamicClientFactory dynamicClientFactory_;
  bool configLoadingRules_ = false;  // the default kubeconfig rules apply (no path given)
  Duration getClientInterval_;
  Duration getClientTimeout_;
  Duration operationTimeout_;
  std::optional<VerificationClientFactory> verificationClientFactory_;
  Clock* clock_;
  std::string kubectlProgram_;
};

}  // namespace brevik::clusterclient
