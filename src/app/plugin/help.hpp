// The help and usage layout shared by every plug-in command. Renderers return strings; the frame
// installs them on the root so that every command below inherits them.
//
//   Usage:
//     nimbra cluster list [flags]
//
//   Flags:
//     -A, --all-namespaces   If present, ...
#pragma once

#include <string>

#include "cli/command.hpp"

namespace brevik::plugin {

// The usage text of a command: usage lines, aliases, examples, available commands, flags, global
// flags, help topics and the footer, each only when it applies. Reads the invocation context
// afresh, so a mapped command shows the words the user typed.
std::string usageText(const cli::Command& cmd);

// The long help (or the short help) without trailing blanks, an empty line, then the usage text
// when the command runs or has subcommands.
std::string printHelp(const cli::Command& cmd);

}  // namespace brevik::plugin
