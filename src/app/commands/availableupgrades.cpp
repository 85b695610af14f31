// cluster available-upgrades get: the Kubernetes releases a cluster can move to.
#include <fmt/format.h>

#include <ostream>

#include "commands/common.hpp"
#include "facade/facade.hpp"
#include "output/writer.hpp"

namespace brevik::commands {
namespace {

// The flag parser writes scope.ns first, complete() then resolves it and fills name and ctx, and
// run() reads all three, so the two calls must keep that order.
struct AvailableUpgradesOptions {
  std::shared_ptr<Factory> factory;
  ClusterScope scope;

  Result<void> complete(const std::vector<std::string>& args) {
    BREVIK_CHECK(scope.complete(*factory, args));
    return {};
  }

  Result<void> run(std::ostream& out) {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    auto upgrades = BREVIK_TRY(
        facade->GetAvailableUpgrades({.ClusterName = scope.name, .Namespace = scope.ns}));
    // An answer without Reported set ends in success with no output at all, unlike a reported
    // answer with no versions, which prints a message.
    if (!upgrades.Reported) return {};
    if (upgrades.Versions.empty()) {
      // The namespace shown is the one carried in the answer, not scope.ns.
      out << fmt::format("no available upgrades for cluster '{}', namespace '{}'", scope.name,
                         upgrades.Namespace);
      return {};
    }
    auto w = output::NewOutputWriterWithOptions(out, std::string(output::TableOutputType),
                                                {output::WithAutoStringify()},
                                                {"NAME", "VERSION", "COMPATIBLE"});
    // COMPATIBLE is the constant "True" here; nothing is computed per release.
    for (const auto& r : upgrades.Releases) w->AddRow({r.Name, r.Version, "True"});
    w->Render();
    return {};
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewAvailableUpgradesCmd(std::shared_ptr<Factory> factory) {
  auto group = newGroup("available-upgrades", "Get upgrade information for a cluster",
                        "Get upgrade information for a cluster", {"avup"});
  auto o = std::make_shared<AvailableUpgradesOptions>();
  o->factory = factory;
  auto c = newCommand("get CLUSTER_NAME", "Get all available upgrades for a cluster",
                      "Get all available upgrades for a cluster", cli::ExactArgs(1));
  c->flags().String(&o->scope.ns, "namespace", "n", "",
                    "The namespace where the workload cluster was created. Assumes current "
                    "context namespace if not specified");
  // The lambda holds its own shared_ptr to the options, so the string that the namespace flag
  // writes into outlives this function and is still there when the command runs.
  c->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->run(self.out());
  };
  group->addCommand(std::move(c));
  return group;
}

}  // namespace brevik::commands
