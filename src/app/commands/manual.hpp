// The plug-in's manual: the header and the sections every manual page of the command tree
// carries (ENVIRONMENT, FILES), shared by the man pages and the Markdown pages of docs/commands.
//
//   auto plugin = commands::NewClusterPlugin(factory);
//   BREVIK_CHECK(cli::genManTree(*(*plugin)->Cmd, commands::clusterManual("2026-12-18"), dir));
#pragma once

#include <string>

#include "cli/manpage.hpp"

namespace brevik::commands {

// The header of every page: the plug-in's name and version, the given date (may be empty), the
// environment variables the plug-in reads and the files it reads and writes.
cli::ManHeader clusterManual(std::string date);

}  // namespace brevik::commands
