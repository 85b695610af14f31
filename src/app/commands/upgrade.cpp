// cluster upgrade: moves a workload cluster to another Kubernetes release.
#include <chrono>

#include "commands/common.hpp"
#include "facade/facade.hpp"

namespace brevik::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUpgradeExample = R"(
  # Upgrade a workload cluster
  nimbra cluster upgrade wc-1

  # Upgrade a workload cluster with specific varo v1.20.1---orvane.1-brevik.2
  nimbra cluster upgrade wc-1 --kr v1.20.1---orvane.1-brevik.2

  # Upgrade a workload cluster with varo prefix v1.20.1
  nimbra cluster upgrade wc-1 --kr v1.20.1
)";

// State of one upgrade command. Parsing the flags fills kr, scope.ns, timeout, yes and force;
// complete() then resolves the scope from the factory and the arguments, and run() reads the
// result. complete() therefore has to succeed before run() is called.
struct UpgradeOptions {
  std::shared_ptr<Factory> factory;
  std::string kr;
  ClusterScope scope;
  Duration timeout{};
  bool yes = false;
  bool force = false;

  Result<void> complete(const std::vector<std::string>& args) {
    BREVIK_CHECK(scope.complete(*factory, args));
    return {};
  }

  Result<void> run() {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    // kr may be empty, a prefix such as v1.20.1 or a full release name. The facade turns it into
    // one version, and that version, not the typed text, goes to the upgrade. force is passed only
    // to this choice, while yes and timeout go only to the upgrade.
    auto version = BREVIK_TRY(facade->ChooseUpgradeTarget(
        {.ClusterName = scope.name, .Namespace = scope.ns, .KrPrefix = kr, .Force = force}));
    return facade->UpgradeCluster({.ClusterName = scope.name,
                                   .Namespace = scope.ns,
                                   .KrVersion = version,
                                   .SkipPrompt = yes,
                                   .Timeout = timeout});
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewUpgradeCmd(std::shared_ptr<Factory> factory) {
  // Shared because the flags hold raw pointers into this object; the run callback's copy keeps it
  // alive after this function returns.
  auto o = std::make_shared<UpgradeOptions>();
  o->factory = factory;
  auto c = newCommand("upgrade CLUSTER_NAME", "Upgrade a cluster", "", cli::ExactArgs(1));
  c->example = kUpgradeExample;
  auto& f = c->flags();
  f.String(&o->kr, "kr", "", "",
           "KubernetesRelease to upgrade to. If KubernetesRelease name prefix is provided, the "
           "latest compatible KubernetesRelease matching the KubernetesRelease name prefix would "
           "be used");
  f.String(&o->scope.ns, "namespace", "n", "",
           "The namespace where the workload cluster was created. Assumes current context "
           "namespace if not specified");
  // The default wait is the 30 minutes registered here, not the zero the struct starts with.
  f.Duration(&o->timeout, "timeout", "t", 30min,
             "Time duration to wait for an operation before timeout. Timeout duration in "
             "hours(h)/minutes(m)/seconds(s) units or as some combination of them (e.g. 2h, 30m, "
             "2h30m10s)");
  f.Bool(&o->yes, "yes", "y", false, "Upgrade workload cluster without asking for confirmation");
  f.Bool(&o->force, "force", "", false,
         "Upgrade workload cluster even it is not in running status");
  c->run = [o](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    // A failure here ends the command before a facade is created.
    BREVIK_CHECK(o->complete(args));
    return o->run();
  };
  return c;
}

}  // namespace brevik::commands
