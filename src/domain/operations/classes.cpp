// Cluster classes: the rows of `class list` and the single class `class explain` reads.
#include <fmt/format.h>

#include "operations/brevikclient.hpp"
#include "log/log.hpp"

namespace brevik::operations {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view kClusterClassAPIVersion = "cluster.x-k8s.io/v1beta2";
constexpr std::string_view kClusterClassKind = "ClusterClass";
}  // namespace

Result<std::vector<inspect::ClusterClassInfo>> BrevikClient::ListClusterClasses(
    const std::string& ns, bool allNamespaces) const {
  auto access = BREVIK_TRY_WRAP(getClusterClient(), "when listing cluster classes");
  std::string target;
  // With `allNamespaces` the target stays empty and `ns` is ignored, because an empty namespace in
  // the list options stands for every namespace. With the flag off, "team-a" is used as it is, and
  // an empty `ns` is resolved to the access client's current namespace.
  if (!allNamespaces) {
    target = ns;
    if (target.empty()) {
      target = BREVIK_TRY_WRAP(access->GetCurrentNamespace(), "failed to get current namespace");
    }
  }
  kube::ListOptions options;
  options.namespaceName = target;
  auto items = BREVIK_TRY_WRAP(access->list(kClusterClassAPIVersion, kClusterClassKind, options),
                               "unable to get the list of ClusterClasses");
  // Read once, so that the rows of one listing are computed against the same instant.
  auto now = clock().now();
  std::vector<inspect::ClusterClassInfo> infos;
  infos.reserve(items.size());
  for (const Json& item : items) {
    bool hasCondition = false;
    infos.push_back(inspect::clusterClassInfo(item, now, &hasCondition));
    // A class without the condition is logged but keeps its row. The check follows push_back
    // because the message takes its name and namespace from the new last row.
    if (!hasCondition) {
      log::Warningf("no VariablesReady condition found for ClusterClass {} under namespace {}",
                    infos.back().Name, infos.back().Namespace);
    }
  }
  return infos;
}

// Takes `ns` as given: unlike ListClusterClasses, it does not replace an empty namespace with the
// current one.
Result<Json> BrevikClient::GetClusterClass(const std::string& name, const std::string& ns) const {
  auto rc =
      BREVIK_TRY_WRAP(GetCurrentRegionContext(), "cannot get current supervisor cluster context");
  access::Options o;
  o.GetClientInterval = 1s;
  o.GetClientTimeout = 3s;
  auto access = BREVIK_TRY_WRAP(newSupervisorClient(rc, o),
                                "unable to get supervisor cluster client while get cluster class");
  return BREVIK_TRY_WRAP(access->get(kClusterClassAPIVersion, kClusterClassKind, ns, name),
                         "unable to get cluster class");
}

}  // namespace brevik::operations
