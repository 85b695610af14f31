// cluster available-upgrades get: the Kubernetes releases a cluster can move to.
#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "facade/facade.hpp"
#include "commands/common.hpp"
#include "kube/objects.hpp"
#include "lifecycle/version.hpp"
#include "output/writer.hpp"
#include "util/text.hpp"

namespace brevik::commands {
namespace {

struct AvailableUpgradesOptions {
  std::shared_ptr<Factory> factory;
  std::string clusterName;
  std::string ns;

  config::Context ctx;

  Result<void> complete(const std::vector<std::string>& args) {
    clusterName = args.at(0);
    ctx = BREVIK_TRY(factory->ActiveContext());
    return {};
  }

  Result<void> run(std::ostream& out) {
    using namespace std::chrono_literals;
    auto access = BREVIK_TRY(factory->NewSupervisorAccess(ctx, {.GetClientInterval = 2s, .GetClientTimeout = 5s}));
    auto releases = BREVIK_TRY(access->GetKubernetesReleases(""));
    BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
    BREVIK_CHECK(access->SetNamespace(ns));
    auto cluster = access->getCluster(clusterName, ns);
    if (!cluster) {
      return fail(Error::withCause(
          fmt::format("unable to get cluster {} from namespace {}: {}", text::quote(clusterName),
                      text::quote(ns), cluster.error().message()),
          cluster.error()));
    }
    if (!lifecycle::hasUpdatesAvailableCondition(*cluster)) return {};
    auto available = lifecycle::AvailableUpgrades(*cluster);
    if (available.empty()) {
      out << fmt::format("no available upgrades for cluster '{}', namespace '{}'", clusterName, ns);
      return {};
    }
    auto w = output::NewOutputWriterWithOptions(out, std::string(output::TableOutputType),
                                                {output::WithAutoStringify()},
                                                {"NAME", "VERSION", "COMPATIBLE"});
    for (const auto& r : releases) {
      std::string version = r.contains("spec") && r["spec"].is_object()
                                ? kube::textField(r["spec"], "version")
                                : std::string();
      if (!available.contains(version)) continue;
      w->AddRow({kube::textField(r["metadata"], "name"), version, "True"});
    }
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
  c->flags().String(&o->ns, "namespace", "n", "",
                    "The namespace where the workload cluster was created. Assumes current "
                    "context namespace if not specified");
  c->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->run(self.out());
  };
  group->addCommand(std::move(c));
  return group;
}

}  // namespace brevik::commands
