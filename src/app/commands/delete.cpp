// cluster delete: removes a workload cluster.
#include "commands/common.hpp"
#include "facade/facade.hpp"

namespace brevik::commands {
namespace {

struct DeleteOptions {
  std::shared_ptr<Factory> factory;
  ClusterScope scope;
  bool yes = false;

  Result<void> complete(const std::vector<std::string>& args) {
    BREVIK_CHECK(scope.complete(*factory, args));
    return {};
  }

  Result<void> run() {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    // Without --yes, SkipPrompt is false, which leaves the confirmation to the facade; this
    // command asks nothing itself.
    return facade->DeleteCluster(
        {.ClusterName = scope.name, .Namespace = scope.ns, .SkipPrompt = yes});
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewDeleteCmd(std::shared_ptr<Factory> factory) {
  auto o = std::make_shared<DeleteOptions>();
  o->factory = factory;
  // Exactly one argument is required, so complete receives a list holding just the cluster name.
  auto c = newCommand("delete CLUSTER_NAME", "Delete a cluster", "", cli::ExactArgs(1));
  auto& f = c->flags();
  f.String(&o->scope.ns, "namespace", "n", "",
           "The namespace where the workload cluster was created. Assumes current context "
           "namespace if not specified.");
  f.Bool(&o->yes, "yes", "y", false, "Delete workload cluster without asking for confirmation");
  // The scope must be completed first, because run builds its facade from the context stored
  // there.
  c->run = [o](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->run();
  };
  return c;
}

}  // namespace brevik::commands
