// cluster kubeconfig get: a kubeconfig for a workload cluster.
#include "identity/kubeconfig.hpp"

#include <fmt/format.h>

#include "commands/common.hpp"
#include "identity/pellar.hpp"
#include "kube/kubeconfig.hpp"
#include "log/clilog.hpp"

namespace brevik::commands {
namespace {

struct KubeconfigGetOptions {
  std::shared_ptr<Factory> factory;
  std::string clusterName;
  std::string ns;
  std::string selvoNamespace;
  std::string exportFile;

  config::Context ctx;

  Result<void> complete(const std::vector<std::string>& args) {
    clusterName = args.at(0);
    ctx = BREVIK_TRY(factory->ActiveContext());
    // An organisation-level context has no namespace of its own to check against.
    if (!config::IsAMBRAOrgContext(ctx)) {
      BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
    }
    return {};
  }

  Result<void> run() {
    if (ctx.contextType == config::kContextTypeAMBRA) return getClusterKubeconfigAMBRA();
    auto facade = BREVIK_TRY(factory->NewFacade(ctx));
    return getSeligaKubeconfig(*facade);
  }

  // A Supervisor reached directly: the entry is built from the cluster's own information.
  Result<void> getSeligaKubeconfig(facade::BREVIKClient& facade) {
    auto info = BREVIK_TRY(facade.GetClusterSeligaInfo(clusterName, ns));
    std::string audience = info.ClusterAudience.value_or(clusterName);
    std::string fqdn = info.FqdnList.empty() ? "" : info.FqdnList.front();
    auto options = identity::WithUpstreamIdentityProviderName(
        identity::metadataText(ctx, "upstreamIdentityProviderName").value_or(""));
    auto doc = BREVIK_TRY_WRAP(
        identity::GetNimbraSeligaKubeconfig(info.ClusterInfo, info.SeligaInfo, info.ClusterName,
                                            info.ClusterNamespace, audience, fqdn, options),
        "unable to get kubeconfig");
    return mergeAndReport(doc);
  }

  // A Supervisor reached through the automation server: the server builds the kubeconfig; a server
  // that predates that API gets the local build.
  Result<void> getClusterKubeconfigAMBRA() {
    auto viaApi = getClusterKubeconfigViaPellarAPI();
    if (viaApi) return {};
    if (!viaApi.error().is(pellar::kKubeconfigAPINotAvailable)) return viaApi;
    if (config::IsAMBRAOrgContext(ctx)) {
      return fail(
          "unsupported operation: this PELLAR server is older than version 9.1.2 and does not "
          "support running 'kubeconfig get' from an org context; switch to a Aldera namespace "
          "context");
    }
    if (!selvoNamespace.empty()) {
      return fail(
          "unsupported operation: --selvo-namespace is supported with PELLAR version 9.1.2 "
          "onwards");
    }
    auto facade = BREVIK_TRY(factory->NewFacade(ctx));
    return getSeligaKubeconfigForAMBRA(*facade);
  }

  Result<void> getClusterKubeconfigViaPellarAPI() {
    auto kubeconfig = [&]() -> Result<std::string> {
      std::string supervisorNs = ns;
      if (!config::IsAMBRAOrgContext(ctx)) {
        supervisorNs = BREVIK_TRY(config::GetAMBRANamespaceFromContext(ctx));
      }
      auto client = BREVIK_TRY(pellar::NewClientFromContext(ctx));
      return client.GetClusterKubeconfig(clusterName, supervisorNs, selvoNamespace);
    }();
    if (!kubeconfig) return fail(std::move(kubeconfig).error().wrap("unable to get kubeconfig"));
    BREVIK_CHECK_WRAP(identity::MergeKubeConfigWithoutSwitchContext(*kubeconfig, exportFile),
                      "unable to merge cluster kubeconfig into the current kubeconfig path");
    auto parsed = BREVIK_TRY_WRAP(kube::Kubeconfig::parse(*kubeconfig),
                                  "unable to read the merged kubeconfig");
    report(parsed.currentContext());
    return {};
  }

  Result<void> getSeligaKubeconfigForAMBRA(facade::BREVIKClient& facade) {
    auto information = BREVIK_TRY(identity::getAMBRAInforamtion(ctx));
    std::string target = ns.empty() ? information.Namespace : ns;
    if (target != information.Namespace) {
      return fail("the namespace:" + information.Namespace + " in the current context is not same" +
                  " as input namespace: " + target);
    }
    auto info = BREVIK_TRY_WRAP(facade.GetClusterSeligaInfoAMBRA(clusterName, target),
                                "Unable to get cluster info");
    std::string fqdn = info.FqdnList.empty() ? "" : info.FqdnList.front();
    auto doc = BREVIK_TRY_WRAP(identity::GetNimbraSeligaKubeconfigForAMBRA(info, information, fqdn),
                               "unable to get kubeconfig");
    return mergeAndReport(doc);
  }

  // Writes the new kubeconfig (merged, or as the export file) and tells the user how to use it.
  Result<void> mergeAndReport(const Json& doc) {
    std::string bytes;
    try {
      bytes = doc.dump();
    } catch (const std::exception& e) {
      return fail(Error(e.what()).wrap("unable to marshall the kubeconfig"));
    }
    BREVIK_CHECK_WRAP(identity::MergeKubeConfigWithoutSwitchContext(bytes, exportFile),
                      "unable to merge cluster kubeconfig into the current kubeconfig path");
    report(doc.value("current-context", ""));
    return {};
  }

  void report(const std::string& contextName) const {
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
};

}  // namespace

std::unique_ptr<cli::Command> NewKubeconfigCmd(std::shared_ptr<Factory> factory) {
  auto group = newGroup("kubeconfig", "Cluster kubeconfig operations", "");
  auto o = std::make_shared<KubeconfigGetOptions>();
  o->factory = factory;
  auto c = newCommand("get CLUSTER_NAME",
                      "Get kubeconfig of a cluster configured with an identity provider",
                      "Get kubeconfig of a cluster and merge the context into the default "
                      "kubeconfig file",
                      cli::ExactArgs(1));
  c->example =
      "    # Get workload cluster kubeconfig\n"
      "    nimbra cluster kubeconfig get CLUSTER_NAME";
  auto& f = c->flags();
  f.String(&o->ns, "namespace", "n", "",
           "The namespace where the workload cluster was created. Assumes current context "
           "namespace if not specified. Required when running from an org-level context.");
  f.String(&o->selvoNamespace, "selvo-namespace", "", "",
           "Namespace within the workload cluster to scope the generated kubeconfig to. "
           "Mandatory if the user only has access to a specific namespace of the cluster.");
  f.String(&o->exportFile, "export-file", "", "",
           "File path to export a standalone kubeconfig for workload cluster");
  c->run = [o](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->run();
  };
  group->addCommand(std::move(c));
  return group;
}

}  // namespace brevik::commands
