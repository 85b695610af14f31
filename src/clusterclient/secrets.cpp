// Secrets, packages and Kubernetes releases.
#include <fmt/format.h>

#include "clusterclient/clusterclient.hpp"
#include "kube/klog.hpp"

namespace brevik::clusterclient {
namespace {
using namespace std::chrono_literals;
// Spacing between tries for the secret, package and release calls below. A caller of
// GetSecretValue can replace it through pollOptions.
constexpr Duration kReadInterval = 5s;
// Limit for listing releases and patching their label. Secret and package reads use
// operationTimeout_ instead, so changing the client's operation timeout leaves the release calls
// at 10 seconds.
constexpr Duration kReleaseTimeout = 10s;
}  // namespace

// Polls for the secret itself, then looks up the key once. A secret that is read but lacks the key
// therefore fails immediately with NotFound, without waiting for the key to appear.
Result<std::string> ClusterClient::GetSecretValue(const std::string& secretName,
                                                  const std::string& key,
                                                  const std::string& namespaceName,
                                                  const std::optional<PollOptions>& pollOptions) {
  // Caller options replace the interval and the timeout together; they are not merged field by
  // field.
  PollOptions poll = pollOptions.value_or(PollOptions{kReadInterval, operationTimeout_});
  kube::Secret secret;
  BREVIK_CHECK(GetResource(secret, secretName, namespaceName, nullptr, poll));
  // Two outcomes are kept apart: an error from data() is returned as it is, while an absent key
  // arrives as an empty optional and becomes NotFound below.
  auto value = BREVIK_TRY(secret.data(key));
  if (!value) {
    // The message names the field every caller of this reads ("value"), whatever the key.
    return fail("Unable to obtain value field from secret's data", ErrorKind::NotFound);
  }
  // The explicit move is needed because *value is not a plain local variable, so returning it
  // would copy the string.
  return std::move(*value);
}

// The secret name is derived from the cluster name: for cluster "demo" this reads key "value" of
// secret "demo-kubeconfig".
Result<std::string> ClusterClient::GetKubeConfigForCluster(
    const std::string& name, const std::string& namespaceName,
    const std::optional<PollOptions>& pollOptions) {
  kube::logAt(4, "getting secret for cluster");
  return GetSecretValue(name + "-kubeconfig", "value", namespaceName, pollOptions);
}

Result<kube::Package> ClusterClient::GetPackage(const std::string& name,
                                                const std::string& namespaceName) {
  kube::logAt(9, fmt::format("getting package:{} in namespace:{}", name, namespaceName));
  kube::Package pkg;
  auto r =
      GetResource(pkg, name, namespaceName, nullptr, PollOptions{kReadInterval, operationTimeout_});
  if (!r) {
    return fail(r.error().wrap(
        fmt::format("unable to get the package: '{}' in namespace: '{}'", name, namespaceName)));
  }
  return pkg;
}

// Lists the releases first and filters by name here, not in the request. The match is purely
// textual: prefix "v1.2" keeps "v1.2.3" and also "v1.20.1".
Result<std::vector<kube::KubernetesRelease>> ClusterClient::GetKubernetesReleases(
    const std::string& namePrefix) {
  kube::List<kube::KubernetesRelease> list;
  auto r = poller_->PollImmediateWithGetter(kReadInterval, kReleaseTimeout, [&]() -> GetterResult {
    auto one = clientSet_->list(list, kube::ListOptions{});
    if (!one) return GetterResult::failure(one.error());
    return GetterResult::success();
  });
  if (!r) return fail(r.error().wrap("failed to list current Kr's"));
  if (namePrefix.empty()) return std::move(list.items);
  std::vector<kube::KubernetesRelease> out;
  // The loop takes non-const references so that matching releases can be moved out; list is not
  // used afterwards.
  for (auto& kr : list.items) {
    if (kr.name().starts_with(namePrefix)) out.push_back(std::move(kr));
  }
  return out;
}

// Takes Json, not a string, so that a caller can pass null. In a JSON merge patch null removes the
// key, and labels the patch doesn't name stay as they are.
Result<void> ClusterClient::patchReleaseLabel(const std::string& releaseName,
                                              const Json& labelValue) {
  // The doubled braces matter: {{"inactive", v}} builds an object, while {"inactive", v} would
  // build a two-element array. With null the text is {"metadata":{"labels":{"inactive":null}}}.
  Json patch = {{"metadata", {{"labels", {{"inactive", labelValue}}}}}};
  kube::KestrelKubernetesRelease release;
  auto r = PatchResource(release, releaseName, "", patch.dump(), kube::PatchType::MergePatch,
                         PollOptions{kReadInterval, kReleaseTimeout});
  if (!r) return fail(r.error().wrap("unable to patch the Varo object with inactive label"));
  return {};
}

Result<void> ClusterClient::DeactivateKestrelKubernetesReleases(const std::string& releaseName) {
  return patchReleaseLabel(releaseName, "");
}

// Passes null, which deletes the label under merge-patch rules; a release without the label is
// left unchanged by it.
Result<void> ClusterClient::ActivateKestrelKubernetesReleases(const std::string& releaseName) {
  return patchReleaseLabel(releaseName, nullptr);
}

}  // namespace brevik::clusterclient
