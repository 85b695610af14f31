// The cluster plug-in: its descriptor and its entry.
#pragma once

#include <string>
#include <vector>

#include "plugin/descriptor.hpp"

namespace brevik::cmd {

// The descriptor of this plug-in, with the build's version and SHA.
plugin::PluginDescriptor clusterDescriptor();

// Builds the plug-in, runs the command the words select and returns the exit status (0 or 1).
// An invalid descriptor ends the process through the fatal notice path.
int Main(const std::vector<std::string>& args);

}  // namespace brevik::cmd
