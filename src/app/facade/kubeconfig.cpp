// Facade operations of kubeconfig retrieval: the identity records of a workload cluster.
#include "kube/kubeconfig.hpp"

#include <fmt/format.h>

#include "facade/facade.hpp"
#include "kube/objects.hpp"
#include "log/clilog.hpp"
#include "log/log.hpp"

namespace brevik::facade {

namespace {

// The access client for the Supervisor of the facade's current region context.
Result<std::shared_ptr<access::Client>> seligaAccess(Facade& facade) {
  // Shared by both identity lookups, so they report a missing region context or an unreachable
  // Supervisor in the same words.
  auto rc = BREVIK_TRY_WRAP(facade.GetCurrentRegionContext(),
                            "unable to get current management cluster configuration");
  access::Options o;
  o.GetClientInterval = 1s;
  o.GetClientTimeout = 3s;
  return BREVIK_TRY_WRAP(
      facade.lifecycleClient().newSupervisorClient(rc, o),
      "unable to get cluster client while getting cluster seliga info of brevik clusters");
}

// The cluster entry of the workload cluster's administrator kubeconfig.
Result<Json> workloadClusterEntry(access::Client& access, const std::string& name,
                                  const std::string& ns) {
  // The lambda funnels fetching, parsing and an empty cluster list into one result, so the wrap
  // after it is written once.
  auto entry = [&]() -> Result<Json> {
    auto bytes = access.GetKubeConfigForCluster(name, ns, access::PollOptions{1s, 3s});
    if (!bytes) {
      // The message names the cluster and namespace, while withCause carries the original error
      // along with it.
      return fail(Error::withCause(fmt::format("failed to get kubeconfig for cluster {}/{}: {}", ns,
                                               name, bytes.error().message()),
                                   bytes.error()));
    }
    auto cfg = BREVIK_TRY_WRAP(kube::Kubeconfig::parse(*bytes), "failed to load the kubeconfig");
    auto names = cfg.clusterNames();
    // Must precede front(), which is undefined on an empty vector.
    if (names.empty()) return fail("failed to get cluster information");
    // Only the first cluster entry is used; further entries in the kubeconfig are ignored. It is
    // returned by value because cfg ends with the lambda.
    return *cfg.cluster(names.front());
  }();
  if (!entry)
    return fail(std::move(entry).error().wrap("failed to get workload cluster information"));
  return entry;
}

}  // namespace

// Gathers the record from three reads through one access client: the cluster's kubeconfig, the
// seliga-info ConfigMap and the Cluster object. The first failure ends the call, so a partly
// filled record is never returned.
Result<identity::ClusterSeligaInfo> Facade::GetClusterSeligaInfo(const std::string& clusterName,
                                                                    std::string ns) {
  // Has to run first, since the resolved namespace is stored in the record and used for both the
  // kubeconfig and the Cluster read.
  BREVIK_CHECK(SetNamespace(ns));
  auto access = BREVIK_TRY(seligaAccess(*this));
  identity::ClusterSeligaInfo out;
  out.ClusterName = clusterName;
  out.ClusterNamespace = ns;
  out.ClusterInfo = BREVIK_TRY(workloadClusterEntry(*access, clusterName, ns));

  constexpr std::string_view kInfoNamespace = "kube-public";
  constexpr std::string_view kInfoName = "seliga-info";
  auto cm = access->get("v1", "ConfigMap", kInfoNamespace, kInfoName);
  if (!cm) {
    return fail(std::move(cm).error().wrap("failed to get seliga-info from management cluster"));
  }
  clilog::Debugf("Management cluster seliga ConfigMap: {}/{}", kInfoNamespace, kInfoName);
  // A ConfigMap without "data" is read as an empty object. An explicit null passes the next check
  // and yields a default SeligaInfo, while a string or an array is refused.
  Json data = cm->contains("data") ? (*cm)["data"] : Json::object();
  if (!data.is_object() && !data.is_null()) {
    return fail("failed to marshal seliga-info from management cluster");
  }
  // The JSON conversion reports bad fields by throwing; catching here keeps the facade's rule that
  // failures travel as Result values.
  try {
    out.SeligaInfo = data.is_null() ? identity::SeligaInfo{} : data.get<identity::SeligaInfo>();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).wrap("failed to unmarshal seliga-info from management cluster"));
  }
  clilog::Debugf("Successfully loaded management cluster seliga info for: {}/{}", kInfoNamespace,
                 kInfoName);

  auto cluster = BREVIK_TRY_WRAP(access->getCluster(clusterName, ns), "get cluster");
  // The conditional yields a value, so meta is a copy whose lifetime the const reference extends,
  // not a view into cluster.
  const Json& meta = cluster.contains("metadata") ? cluster["metadata"] : Json();
  // The type checks run left to right and guard each lookup, so absent or malformed metadata or
  // labels simply count as "no release label".
  bool hasReleaseLabel = meta.is_object() && meta.contains("labels") &&
                         meta["labels"].is_object() &&
                         meta["labels"].contains("kestrelKubernetesRelease");
  // Only clusters without the label get an audience built from name and uid: "dev" with uid "1234"
  // gives "dev-1234". For labelled clusters the field keeps its initial value.
  if (!hasReleaseLabel) {
    std::string uid = meta.is_object() ? kube::textField(meta, "uid") : "";
    out.ClusterAudience = clusterName + "-" + uid;
  }
  clilog::Debugf("[GetWCClusterSeligaInfo] GuestCluster: {}/{}", ns, clusterName);
  out.FqdnList = BREVIK_TRY_WRAP(identity::GetFqdnList(cluster),
                                 "Failed to get fqdn variable from cluster Object");
  return out;
}

// Uses ns exactly as given, unlike GetClusterSeligaInfo, so the caller must already have settled
// it. The whole Cluster object is returned in the record in place of the ConfigMap data.
Result<identity::ClusterSeligaInfoForAMBRA> Facade::GetClusterSeligaInfoAMBRA(
    const std::string& clusterName, const std::string& ns) {
  auto access = BREVIK_TRY(seligaAccess(*this));
  identity::ClusterSeligaInfoForAMBRA out;
  out.ClusterInfo = BREVIK_TRY(workloadClusterEntry(*access, clusterName, ns));
  out.CapiCluster = BREVIK_TRY_WRAP(access->getCluster(clusterName, ns), "get cluster");
  clilog::Debugf("[GetWCClusterSeligaInfoForAMBRA] GuestCluster: {}/{}", ns, clusterName);
  out.FqdnList = BREVIK_TRY_WRAP(identity::GetFqdnList(out.CapiCluster),
                                 "Failed to get fqdn variable from cluster Object");
  return out;
}

Result<std::pair<std::string, std::string>> Facade::GetWorkloadClusterCredentials(
    const std::string& clusterName, std::string ns, const std::string& exportFile) {
  auto access =
      BREVIK_TRY_WRAP(brevikClient_->getClusterClient(),
                      "unable to get cluster client while getting workload cluster credentials");
  log::V(3).Infof("Retrieving credentials for workload cluster {} \n", clusterName);
  // This is the access client's own SetNamespace, not the facade's; it works on the local copy of
  // ns that the fetch below uses.
  BREVIK_CHECK(access->SetNamespace(ns));
  auto kubeconfig = BREVIK_TRY_WRAP(
      access->GetKubeConfigForCluster(clusterName, ns, access::PollOptions{1s, 3s}),
      "unable to get cluster kubeconfig. Make sure the cluster name and namespace is correct");
  log::V(3).Infof("Merging credentials into kubeconfig file {} \n",
                  access->GetCurrentKubeconfigFile());
  // The file's existing current context is not switched, which is why the context name is handed
  // back for the caller to select.
  BREVIK_CHECK_WRAP(identity::MergeKubeConfigWithoutSwitchContext(kubeconfig, exportFile),
                    "unable to merge cluster kubeconfig into the current kubeconfig path");
  // Parses the fetched kubeconfig rather than the merged file, so the context returned is the
  // workload cluster's own and not whichever one the export file has selected.
  auto parsed =
      BREVIK_TRY_WRAP(kube::Kubeconfig::parse(kubeconfig), "unable to get context from kubeconfig");
  return std::pair{parsed.currentContext(), exportFile};
}

Result<void> Facade::GetCredentials(const GetWorkloadClusterCredentialsOptions& options) {
  std::string ns = options.Namespace;
  BREVIK_CHECK(SetNamespace(ns));
  // The namespace is already resolved here, and path is simply the ExportFile that was passed in,
  // so it stays empty when none was given.
  auto [context, path] =
      BREVIK_TRY(GetWorkloadClusterCredentials(options.ClusterName, ns, options.ExportFile));
  log::Infof("Credentials of cluster '{}' have been saved \n", options.ClusterName);
  // The hint mentions a file only if the user chose one.
  if (!path.empty()) {
    log::Infof(
        "You can now access the cluster by running 'kubectl config use-context {}' under path "
        "'{}' \n",
        context, path);
  } else {
    log::Infof("You can now access the cluster by running 'kubectl config use-context {}'\n",
               context);
  }
  return {};
}

}  // namespace brevik::facade
