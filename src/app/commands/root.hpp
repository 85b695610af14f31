// The plug-in's root: its descriptor and the entry that builds the command tree on a factory and
// runs the command named on the command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/factory.hpp"
#include "plugin/descriptor.hpp"
#include "plugin/plugin.hpp"
#include "util/error.hpp"

namespace brevik::commands {

plugin::PluginDescriptor clusterDescriptor();

// The plug-in with its whole command tree on `factory`: the root's --log-file, the cluster
// commands and their shell completion. Fails only on an invalid descriptor.
[[nodiscard]] Result<std::unique_ptr<plugin::Plugin>> NewClusterPlugin(
    const std::shared_ptr<Factory>& factory);

// Runs the words after "cluster" with the standard factory; the exit status (0 or 1).
int Main(const std::vector<std::string>& args);

// Runs the words after "cluster" on `factory`; output and errors go to the factory's streams.
// Whatever escapes a command (an exception of a library) is printed as "Error: " and its text,
// with status 1, like any other failure.
int Run(const std::vector<std::string>& args, const std::shared_ptr<Factory>& factory);

}  // namespace brevik::commands
