// How the host CLI invoked the plug-in. The host describes the invocation through environment
// variables; when a plug-in command is shown elsewhere in the host's command tree (a command-map
// entry), help must print the words the user typed rather than the plug-in's own paths.
#pragma once

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace brevik::plugin {

struct InvocationContext {
  std::string invokedGroup;
  std::string invokedCommand;
  std::string sourceCommandPath;

  // The invoked group and command, blanks left out, joined by one space.
  [[nodiscard]] std::string CLIInvocationString() const;
  [[nodiscard]] const std::string& InvokedCommandName() const { return invokedCommand; }
  [[nodiscard]] const std::string& MappedSourceCommandPath() const { return sourceCommandPath; }
};

// Reads NIMBRA_CLI_INVOKED_GROUP, NIMBRA_CLI_INVOKED_COMMAND and NIMBRA_CLI_COMMAND_MAPPED_FROM;
// no context when both the group and the command are empty.
std::optional<InvocationContext> GetInvocationContext();

// The result of walking from a command up to the mapped source command.
struct MappedUsage {
  std::string line;       // the usage line (the bare invocation string when the walk failed)
  bool isSource = false;  // the command is the mapped source command itself
};

// The usage line of `cmd` as the user invoked it through the mapped path. Fails with
// "fail to locate mapped command path '<path>'" when `cmd` is not below the mapped source; the
// error carries no usage, so callers fall back to the bare invocation string.
[[nodiscard]] Result<MappedUsage> mappedUsageLine(const InvocationContext& ctx,
                                                  const cli::Command& cmd);

}  // namespace brevik::plugin
