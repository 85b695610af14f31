/*
 * Describes the cluster plug-in and runs it. Main builds the plug-in from the descriptor, binds
 * the log-file flag to the shared global options, adds the cluster commands and executes the given
 * words. The flag and the commands must be in place before Execute, which does the parsing.
 */
#include "cmd/root.hpp"

#include "cmd/common.hpp"
#include "log/clilog.hpp"
#include "output/style.hpp"
#include "plugin/plugin.hpp"
#include "version/version.hpp"

namespace brevik::cmd {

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

int Main(const std::vector<std::string>& args) {
  output::NewAurora();
  auto p = plugin::NewPlugin(clusterDescriptor());
  if (!p) clilog::Fatal(p.error());
  // The reference points into the plug-in held by p, so p has to live until Execute returns.
  auto& root = *(*p)->Cmd;
  // Binding the address is valid because globalOptions() hands out a static object.
  root.persistentFlags().String(&globalOptions().logFile, "log-file", "", "", "Log file path");
  root.silenceUsage = true;
  (*p)->AddCommands(NewClusterCommands());
  return (*p)->Execute(args) ? 0 : 1;
}

}  // namespace brevik::cmd
