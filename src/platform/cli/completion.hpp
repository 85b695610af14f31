// Shell completion scripts for a command tree. The bash, zsh and fish scripts hold the tree itself
// (commands, aliases, flags and which flags take a value), so completing a command or a flag name
// never starts the program; the values of arguments and flags are asked of the program through
// the "__complete" protocol (cli/complete.hpp). The PowerShell script asks the program for all.
//
//   cluster completion bash > /etc/bash_completion.d/cluster
//   cluster node-<TAB>   ->   cluster node-pool
//   cluster get <TAB>    ->   cluster get prod
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace brevik::cli {

std::string bashCompletion(Command& root);
std::string zshCompletion(Command& root);
std::string fishCompletion(Command& root);
std::string powershellCompletion(Command& root);

// The hidden "completion" command with one subcommand per shell (powershell hidden too); `program`
// names the command in the instructions of the help texts.
std::unique_ptr<Command> newCompletionCommand(std::string_view program);

}  // namespace brevik::cli
