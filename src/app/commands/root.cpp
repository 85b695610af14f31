/*
 * Turns the command-line words into an exit status. Main starts the runtime logger and passes a
 * standard factory to Run, which builds the command tree and executes it. The tree shares that
 * factory: it writes to the factory's streams, and --log-file stores its value in it.
 */
#include "commands/root.hpp"

#include "commands/common.hpp"
#include "commands/completion.hpp"
#include "log/clilog.hpp"
#include "log/runtimelog.hpp"
#include "output/style.hpp"
#include "plugin/plugin.hpp"
#include "version/version.hpp"

namespace brevik::commands {

plugin::PluginDescriptor clusterDescriptor() {
  return plugin::PluginDescriptor{
      .Name = "cluster",
      .Description = "Kubernetes cluster operations",
      .Version = std::string(version::pluginVersion()),
      .BuildSHA = std::string(version::buildSHA()),
      .Group = "Run",
      .Aliases = {"cl", "clusters"},
      .DefaultFeatureFlags = {{"features.cluster.allow-legacy-cluster", false},
                              {"features.management-cluster.package-based-cc", true}},
  };
}

Result<std::unique_ptr<plugin::Plugin>> NewClusterPlugin(const std::shared_ptr<Factory>& factory) {
  auto p = BREVIK_TRY(plugin::NewPlugin(clusterDescriptor()));
  auto& root = *p->Cmd;
  // The streams are set on the root before the commands are added.
  root.setOut(factory->Out());
  root.setErr(factory->ErrOut());
  root.persistentFlags().String(&factory->LogFile, "log-file", "", "", "Log file path");
  root.silenceUsage = true;
  p->AddCommands(NewClusterCommands(factory));
  // Attached after the commands, so the tree it receives already contains them.
  attachCompletions(root, factory);
  return p;
}

int Main(const std::vector<std::string>& args) {
  // The runtime logger takes its threshold at start, so a bad NIMBRA_CLI_LOG_LEVEL is reported
  // once here even when the command never logs through it.
  runtimelog::Init();
  return Run(args, std::make_shared<StandardFactory>());
}

int Run(const std::vector<std::string>& args, const std::shared_ptr<Factory>& factory) {
  try {
    output::NewAurora();
    auto p = NewClusterPlugin(factory);
    // The next line dereferences p, which relies on Fatal not returning.
    if (!p) clilog::Fatal(p.error());
    // A failed command gives status 1 without printing anything more here.
    return (*p)->Execute(args) ? 0 : 1;
  } catch (const std::exception& e) {
    factory->ErrOut() << "Error: " << e.what() << "\n";
    return 1;
  } catch (...) {
    factory->ErrOut() << "Error: unexpected failure\n";
    return 1;
  }
}

}  // namespace brevik::commands
