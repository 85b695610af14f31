// cluster scale: changes the control-plane or worker count of a workload cluster.
#include "commands/common.hpp"
#include "facade/facade.hpp"

namespace brevik::commands {
namespace {

// Filled by the flags and by complete, checked by validate, then sent by run; the run closure
// keeps it alive.
struct ScaleOptions {
  std::shared_ptr<Factory> factory;
  // Zero doubles as "not given", the default of both count flags. With -w 5 alone the counts are 5
  // and 0.
  int32_t workerCount = 0;
  int32_t controlPlaneCount = 0;
  std::string nodePoolName;
  ClusterScope scope;

  Result<void> complete(const std::vector<std::string>& args) {
    BREVIK_CHECK(scope.complete(*factory, args));
    return {};
  }

  // Counts below 1 on both sides leave nothing to scale.
  Result<void> validate() const {
    // Fails when neither side asks for a machine: 3 workers with control plane 0 passes, 0 with 0
    // does not.
    if (workerCount <= 0 && controlPlaneCount <= 0) {
      return fail(
          "incorrect machine counts provided. Machine count value for control-plane and workers "
          "must be greater than 0",
          ErrorKind::Invalid);
    }
    return {};
  }

  // Passes both counts on as they are, including a zero for the side that was not given, together
  // with the pool name, which may be empty.
  Result<void> run() {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    return facade->ScaleCluster({.ClusterName = scope.name,
                                 .WorkerCount = workerCount,
                                 .ControlPlaneCount = controlPlaneCount,
                                 .Namespace = scope.ns,
                                 .NodePoolName = nodePoolName});
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewScaleCmd(std::shared_ptr<Factory> factory) {
  auto o = std::make_shared<ScaleOptions>();
  o->factory = factory;
  auto c = newCommand("scale CLUSTER_NAME", "Scale a cluster", "", cli::ExactArgs(1));
  auto& f = c->flags();
  f.Int32(&o->workerCount, "worker-machine-count", "w", 0,
          "The number of worker nodes to scale to. Assumes unchanged if not specified");
  f.Int32(&o->controlPlaneCount, "controlplane-machine-count", "c", 0,
          "The number of control plane nodes to scale to. Assumes unchanged if not specified");
  f.String(&o->nodePoolName, "node-pool-name", "p", "", "The name of the node-pool to scale");
  f.String(&o->scope.ns, "namespace", "n", "",
           "The namespace where the workload cluster was created. Assumes current context "
           "namespace if not specified.");
  // The counts are checked after the scope is completed but before run creates a facade, so a call
  // without usable counts sends no scaling request.
  c->run = [o](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    BREVIK_CHECK(o->validate());
    return o->run();
  };
  return c;
}

}  // namespace brevik::commands
