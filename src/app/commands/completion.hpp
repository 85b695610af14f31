// Shell completion of the cluster commands: what each command's arguments and flags complete to.
// Cluster names, node pools, classes, Kubernetes releases and health checks are asked of the
// Supervisor of the active context through the factory, in the namespace given by the command's
// "--namespace" flag or the context's; fixed values (output formats, channels, conditions) and
// file flags are answered without it.
//
//   auto root = ...;                              // the whole tree, commands added
//   commands::attachCompletions(root, factory);   // cluster __complete get ""  ->  prod ... :4
//
// A Supervisor look-up runs under cli::bounded: one that fails, or takes longer than the limit
// (2s, or BREVIK_COMPLETION_TIMEOUT), offers nothing and never prompts.
#pragma once

#include <chrono>
#include <memory>

#include "cli/command.hpp"
#include "commands/factory.hpp"

namespace brevik::commands {

// The limit of one Supervisor look-up: BREVIK_COMPLETION_TIMEOUT when it holds a positive
// duration, else 2 seconds.
[[nodiscard]] std::chrono::milliseconds completionTimeout();

// Sets the completion functions of the commands and flags below `root`.
void attachCompletions(cli::Command& root, const std::shared_ptr<Factory>& factory);

}  // namespace brevik::commands
