// cluster create: applies a cluster definition and waits until the cluster is ready.
#include <chrono>

#include "facade/facade.hpp"
#include "commands/common.hpp"

namespace brevik::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimeoutHelp =
    "Time duration to wait for an operation before timeout. Timeout duration in "
    "hours(h)/minutes(m)/seconds(s) units or as some combination of them (e.g. 2h, 30m, 2h30m10s)";

// The flags write straight into these fields, so the object must outlive the command. complete has
// to run before run, which uses the context it stores.
struct CreateOptions {
  std::shared_ptr<Factory> factory;
  std::string file;
  std::string ns;
  Duration timeout{};
  bool yes = false;

  config::Context ctx;

  // Fetches the context first, then hands both context and namespace over by pointer, so either
  // may differ afterwards from what the flag held.
  Result<void> complete() {
    ctx = BREVIK_TRY(activeContextWithNamespace(*factory, ns));
    BREVIK_CHECK(config::parseContextNamespace(&ctx, &ns));
    return {};
  }

  Result<void> run() {
    auto facade = BREVIK_TRY(factory->NewFacade(ctx));
    // The name stays empty because the command takes none; the configuration file is what
    // describes the cluster.
    return facade->CreateCluster({.SkipPrompt = yes,
                                  .ClusterConfigFile = file,
                                  .ClusterName = "",
                                  .Namespace = ns,
                                  .Timeout = timeout});
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewCreateCmd(std::shared_ptr<Factory> factory) {
  auto o = std::make_shared<CreateOptions>();
  o->factory = factory;
  // Positional words are accepted but not read: the run function below ignores them.
  auto c = newCommand("create", "Create a cluster", "", cli::ArbitraryArgs());
  auto& f = c->flags();
  f.String(&o->file, "file", "f", "",
           "Configuration file or Cluster objects from which to create a cluster")
      .required = true;
  f.String(&o->ns, "namespace", "n", "",
           "The namespace where the cluster should be deployed. Assumes current context "
           "namespace if not specified")
      .hidden = true;
  f.Duration(&o->timeout, "timeout", "t", 30min, kTimeoutHelp).hidden = true;
  f.Bool(&o->yes, "yes", "y", false, "Create workload cluster without asking for confirmation");
  // Capturing the shared pointer keeps the flag targets alive as long as the command. When
  // complete fails, its error is returned and no facade is made.
  c->run = [o](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    BREVIK_CHECK(o->complete());
    return o->run();
  };
  return c;
}

}  // namespace brevik::commands
