// cluster kubeconfig get: a kubeconfig for a workload cluster.
#include "commands/common.hpp"
#include "identity/kubeconfig_get.hpp"

namespace brevik::commands {
namespace {

// One object serves the get subcommand: flags fill it, complete resolves the context and
// namespace, and run passes them to the identity code.
struct KubeconfigGetOptions {
  std::shared_ptr<Factory> factory;
  std::string clusterName;
  std::string ns;
  std::string selvoNamespace;
  std::string exportFile;

  config::Context ctx;

  Result<void> complete(const std::vector<std::string>& args) {
    // The command accepts exactly one argument, so at(0) succeeds; called with an empty list it
    // would throw.
    clusterName = args.at(0);
    ctx = BREVIK_TRY(factory->ActiveContext());
    // An organisation-level context has no namespace of its own to check against.
    if (!config::IsAMBRAOrgContext(ctx)) {
      // Skipped for an organisation-level context, where the namespace stays exactly as typed and
      // is empty when the flag was not given.
      BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
    }
    return {};
  }

  Result<void> run() {
    // The facade is made only when a path needs the cluster's identity records.
    std::unique_ptr<facade::BREVIKClient> facade;
    // Makes the facade on the first call and returns the same one afterwards, so both callbacks
    // share it. The pointer does not own it and is valid only during run. A failed attempt leaves
    // the facade null, so the next call tries again.
    auto facadeFor = [&]() -> Result<facade::BREVIKClient*> {
      if (!facade) facade = BREVIK_TRY(factory->NewFacade(ctx));
      return facade.get();
    };
    // The callbacks capture local variables by reference, so they may be used only until run
    // returns. Their ns parameter hides the member of the same name: the namespace looked up is
    // the one the caller passes in.
    identity::KubeconfigSources sources{
        .SeligaInfo = [&](const std::string& cluster,
                          const std::string& ns) -> Result<identity::ClusterSeligaInfo> {
          auto* f = BREVIK_TRY(facadeFor());
          return f->GetClusterSeligaInfo(cluster, ns);
        },
        .SeligaInfoAMBRA = [&](const std::string& cluster, const std::string& ns)
            -> Result<identity::ClusterSeligaInfoForAMBRA> {
          auto* f = BREVIK_TRY(facadeFor());
          return f->GetClusterSeligaInfoAMBRA(cluster, ns);
        },
    };
    // Called while the facade variable is still in scope, because the callbacks may create and use
    // it during this call.
    return identity::GetClusterKubeconfig({.Context = ctx,
                                           .ClusterName = clusterName,
                                           .Namespace = ns,
                                           .SelvoNamespace = selvoNamespace,
                                           .ExportFile = exportFile},
                                          sources);
  }
};

}  // namespace

// Returns the group, not the get command. Only the subcommand has a run function, and that
// function's copy of the shared pointer keeps the options alive.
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
  // Ownership moves to the group, so this comes after the last use of c.
  group->addCommand(std::move(c));
  return group;
}

}  // namespace brevik::commands
