// Shell completion scripts for a command tree. The scripts hold the tree itself (commands, aliases,
// flags and which flags take a value), so completing never starts the program.
//
//   cluster completion bash > /etc/bash_completion.d/cluster
//   cluster node-<TAB>   ->   cluster node-pool
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace brevik::cli {

std::string bashCompletion(Command& root);
std::string zshCompletion(Command& root);
std::string fishCompletion(Command& root);

// The hidden "completion" command with one subcommand per shell; `program` names the command in
// the instructions of the help texts.
std::unique_ptr<Command> newCompletionCommand(std::string_view program);

}  // namespace brevik::cli
