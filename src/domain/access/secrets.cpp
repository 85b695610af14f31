// Secrets, packages and Kubernetes releases.
#include <fmt/format.h>

#include "access/client.hpp"
#include "kube/klog.hpp"

namespace brevik::access {
namespace {
constexpr Duration kReadInterval = 5s;
constexpr Duration kReleaseTimeout = 10s;
}  // namespace

Result<std::string> Client::GetSecretValue(std::string_view secretName, std::string_view key,
                                           std::string_view ns, std::optional<PollOptions> poll) {
  kube::Secret secret;
  // Without poll options the read is retried at kReadInterval for up to operationTimeout_.
  BREVIK_CHECK(GetResource(secret, secretName, ns, nullptr,
                           poll.value_or(PollOptions{kReadInterval, operationTimeout_})));
  // Two outcomes are kept apart: an error while reading the data is passed on as it is, and an
  // absent key becomes NotFound below.
  auto value = BREVIK_TRY(secret.data(key));
  if (!value) {
    // The message names the field every caller of this reads ("value"), whatever the key.
    return fail("Unable to obtain value field from secret's data", ErrorKind::NotFound);
  }
  return std::move(*value);
}

// The secret is found by name alone: cluster "dev" is read from "dev-kubeconfig", under the key
// "value".
Result<std::string> Client::GetKubeConfigForCluster(std::string_view name, std::string_view ns,
                                                    std::optional<PollOptions> poll) {
  kube::logAt(4, "getting secret for cluster");
  return GetSecretValue(std::string(name) + "-kubeconfig", "value", ns, poll);
}

Result<Json> Client::GetPackage(std::string_view name, std::string_view ns) {
  kube::logAt(9, fmt::format("getting package:{} in namespace:{}", name, ns));
  kube::Package pkg;
  auto r = GetResource(pkg, name, ns, nullptr, PollOptions{kReadInterval, operationTimeout_});
  if (!r) {
    return fail(r.error().wrap(
        fmt::format("unable to get the package: '{}' in namespace: '{}'", name, ns)));
  }
  return std::move(pkg.raw());
}

// Fetches the list first and applies the prefix here. An empty prefix returns the whole list, and
// a prefix that matches nothing gives an empty vector, not an error.
Result<std::vector<Json>> Client::GetKubernetesReleases(std::string_view prefix) {
  std::function<Result<std::vector<Json>>()> getter = [&] {
    return list(kube::KubernetesRelease::kApiVersion, kube::KubernetesRelease::kKind, {});
  };
  auto all = pollWithGetter<std::vector<Json>>(*poller_, kReadInterval, kReleaseTimeout, getter);
  if (!all) return fail(std::move(all).error().wrap("failed to list current Kr's"));
  if (prefix.empty()) return all;
  std::vector<Json> out;
  for (auto& r : *all) {
    // The name is checked before the element is moved from, as a moved-out object has no name left
    // to read.
    if (kube::Object(r).name().starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

Result<void> Client::patchReleaseLabel(std::string_view releaseName, const Json& labelValue) {
  // As a merge patch this touches one label and leaves the other fields of the release as they
  // are. The value decides between setting and removing it.
  Json patch = {{"metadata", {{"labels", {{"inactive", labelValue}}}}}};
  kube::KestrelKubernetesRelease release;
  auto r = PatchResource(release, releaseName, "", patch.dump(), kube::PatchType::MergePatch,
                         PollOptions{kReadInterval, kReleaseTimeout});
  if (!r) return fail(r.error().wrap("unable to patch the Varo object with inactive label"));
  return {};
}

// A string value makes the merge patch set the label.
Result<void> Client::DeactivateKestrelKubernetesReleases(std::string_view releaseName) {
  return patchReleaseLabel(releaseName, "");
}

// Null in a merge patch deletes the key, so the label itself goes away; if it was already absent,
// nothing changes.
Result<void> Client::ActivateKestrelKubernetesReleases(std::string_view releaseName) {
  return patchReleaseLabel(releaseName, nullptr);
}

}  // namespace brevik::access
