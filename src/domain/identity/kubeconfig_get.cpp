/*
 * Gets a workload cluster's kubeconfig and merges it into the user's kubeconfig or an export file.
 * The context type picks the route: one kind of context asks the server for a finished kubeconfig
 * and can fall back to a local build, the rest build locally from identity records. The server's
 * text is merged as received, while a locally built JSON document goes through mergeAndReport.
 * Both paths print the usage line after the merge has succeeded, so a failed merge returns its
 * error without that line.
 */
#include "identity/kubeconfig_get.hpp"

#include <fmt/format.h>

#include "identity/pellar.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"
#include "log/clilog.hpp"

namespace brevik::identity {
namespace {

void report(const std::string& contextName, const std::string& exportFile);
Result<void> mergeAndReport(const Json& doc, const std::string& exportFile);
Result<void> getClusterKubeconfigViaPellarAPI(const KubeconfigGetRequest& r);
Result<void> getSeligaKubeconfigForAMBRA(const KubeconfigGetRequest& r, const KubeconfigSources& s);

// A Supervisor reached directly: the entry is built from the cluster's own information.
Result<void> getSeligaKubeconfig(const KubeconfigGetRequest& r, const KubeconfigSources& s) {
  auto info = BREVIK_TRY(s.SeligaInfo(r.ClusterName, r.Namespace));
  // Without a cluster audience the cluster name takes its place, so cluster "wc1" gets the
  // audience "wc1".
  std::string audience = info.ClusterAudience.value_or(r.ClusterName);
  std::string fqdn = info.FqdnList.empty() ? "" : info.FqdnList.front();
  auto options = WithUpstreamIdentityProviderName(
      metadataText(r.Context, "upstreamIdentityProviderName").value_or(""));
  auto doc = BREVIK_TRY_WRAP(
      GetNimbraSeligaKubeconfig(info.ClusterInfo, info.SeligaInfo, info.ClusterName,
                                          info.ClusterNamespace, audience, fqdn, options),
      "unable to get kubeconfig");
  return mergeAndReport(doc, r.ExportFile);
}

// A Supervisor reached through the automation server: the server builds the kubeconfig; a server
// that predates that API gets the local build.
Result<void> getClusterKubeconfigAMBRA(const KubeconfigGetRequest& r, const KubeconfigSources& s) {
  auto viaApi = getClusterKubeconfigViaPellarAPI(r);
  if (viaApi) return {};
  // A 404 or 501 answer carries this sentinel and goes on to the local build; a 403 or a failed
  // merge is returned as is. The test relies on the sentinel staying visible under the wrap that
  // getClusterKubeconfigViaPellarAPI adds.
  if (!viaApi.error().is(pellar::kKubeconfigAPINotAvailable)) return viaApi;
  // Both refusals come after the API attempt, because the API request can carry an org context and
  // a SelvoNamespace. The local build does not read SelvoNamespace, so going on would silently
  // drop that input.
  if (config::IsAMBRAOrgContext(r.Context)) {
    return fail(
        "unsupported operation: this PELLAR server is older than version 9.1.2 and does not "
        "support running 'kubeconfig get' from an org context; switch to a Aldera namespace "
        "context");
  }
  if (!r.SelvoNamespace.empty()) {
    return fail(
        "unsupported operation: --selvo-namespace is supported with PELLAR version 9.1.2 "
        "onwards");
  }
  return getSeligaKubeconfigForAMBRA(r, s);
}

Result<void> getClusterKubeconfigViaPellarAPI(const KubeconfigGetRequest& r) {
  // The lambda gives BREVIK_TRY a scope to return from, so a failed namespace lookup, client setup
  // or request meets the same wrap below.
  auto kubeconfig = [&]() -> Result<std::string> {
    std::string supervisorNs = r.Namespace;
    // In an org context the request's Namespace is sent as given, even when empty; otherwise the
    // namespace read from the context replaces it.
    if (!config::IsAMBRAOrgContext(r.Context)) {
      supervisorNs = BREVIK_TRY(config::GetAMBRANamespaceFromContext(r.Context));
    }
    auto client = BREVIK_TRY(pellar::NewClientFromContext(r.Context));
    return client.GetClusterKubeconfig(r.ClusterName, supervisorNs, r.SelvoNamespace);
  }();
  if (!kubeconfig) return fail(std::move(kubeconfig).error().wrap("unable to get kubeconfig"));
  BREVIK_CHECK_WRAP(MergeKubeConfigWithoutSwitchContext(*kubeconfig, r.ExportFile),
                    "unable to merge cluster kubeconfig into the current kubeconfig path");
  // The text is parsed just for its current-context name, which the usage line needs; the merge
  // above worked on the raw text.
  auto parsed = BREVIK_TRY_WRAP(kube::Kubeconfig::parse(*kubeconfig),
                                "unable to read the merged kubeconfig");
  report(parsed.currentContext(), r.ExportFile);
  return {};
}

Result<void> getSeligaKubeconfigForAMBRA(const KubeconfigGetRequest& r, const KubeconfigSources& s) {
  auto information = BREVIK_TRY(getAMBRAInforamtion(r.Context));
  std::string target = r.Namespace.empty() ? information.Namespace : r.Namespace;
  // The local build serves the context's own namespace alone, and an empty request namespace means
  // that one. With "ns1" in the context, a request for "ns2" stops here, before SeligaInfoAMBRA is
  // asked.
  if (target != information.Namespace) {
    return fail("the namespace:" + information.Namespace + " in the current context is not same" +
                " as input namespace: " + target);
  }
  auto info = BREVIK_TRY_WRAP(s.SeligaInfoAMBRA(r.ClusterName, target),
                              "Unable to get cluster info");
  std::string fqdn = info.FqdnList.empty() ? "" : info.FqdnList.front();
  auto doc = BREVIK_TRY_WRAP(GetNimbraSeligaKubeconfigForAMBRA(info, information, fqdn),
                             "unable to get kubeconfig");
  return mergeAndReport(doc, r.ExportFile);
}

// Writes the new kubeconfig (merged, or as the export file) and tells the user how to use it.
Result<void> mergeAndReport(const Json& doc, const std::string& exportFile) {
  std::string bytes;
  // dump throws on strings that are not valid UTF-8. Catching it here keeps the exception out of
  // the Result flow and returns before anything is merged.
  try {
    bytes = doc.dump();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).wrap("unable to marshall the kubeconfig"));
  }
  BREVIK_CHECK_WRAP(MergeKubeConfigWithoutSwitchContext(bytes, exportFile),
                    "unable to merge cluster kubeconfig into the current kubeconfig path");
  report(kube::textField(doc, "current-context"), exportFile);
  return {};
}

void report(const std::string& contextName, const std::string& exportFile) {
  if (!exportFile.empty()) {
    clilog::Infof(
        "You can now access the cluster by specifying '--kubeconfig {}' flag when using "
        "`kubectl` command \n",
        exportFile);
  } else {
    clilog::Infof("You can now access the cluster by running 'kubectl config use-context {}'\n",
                  contextName);
  }
}
}  // namespace

Result<void> GetClusterKubeconfig(const KubeconfigGetRequest& request,
                                  const KubeconfigSources& sources) {
  if (request.Context.contextType == config::kContextTypeAMBRA) {
    return getClusterKubeconfigAMBRA(request, sources);
  }
  return getSeligaKubeconfig(request, sources);
}

}  // namespace brevik::identity
