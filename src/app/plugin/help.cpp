/*
 * Assembles help as one string, appending a section only when the command has something to put in
 * it. The later sections bring their own leading blank line, so a skipped one leaves no gap.
 * printHelp puts the description first and reaches the usage part through the command's
 * usageString. usageText asks for the invocation context on each call, because the paths and the
 * alias name it prints depend on how the host started the plug-in.
 */
#include "plugin/help.hpp"

#include <algorithm>

#include "output/style.hpp"
#include "plugin/invocation.hpp"

namespace brevik::plugin {
namespace {

using output::Bold;
using output::Rpad;
using output::TrimRightSpace;

// False for an empty list and for one whose flags are all hidden, which keeps a bare heading out
// of the output.
bool anyVisible(const std::vector<const cli::Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const cli::Flag* f) { return !f->hidden; });
}

}  // namespace

std::string usageText(const cli::Command& cmd) {
  auto ctx = GetInvocationContext();
  // A context can exist without a source path; the command then keeps its own path and use line.
  const bool mapped = ctx && !ctx->sourceCommandPath.empty();
  std::string path = cmd.commandPath();
  std::string useLine;
  bool isMappedSource = false;
  if (mapped) {
    path = ctx->CLIInvocationString();
    if (auto m = mappedUsageLine(*ctx, cmd)) {
      useLine = m->line;
      isMappedSource = m->isSource;
    } else {
      useLine = path;
    }
  } else {
    useLine = cmd.useLine();
  }

  std::string out = Bold("Usage:") + "\n";
  if (cmd.runnable()) out += "  nimbra " + useLine + "\n";
  if (cmd.hasAvailableSubCommands()) {
    if (cmd.runnable()) out += "\n";
    out += "  nimbra " + path + " [command]\n";
  }

  if (!cmd.aliases.empty()) {
    std::string display = cmd.name();
    // The display-name annotation wins over the invoked word. That word replaces the name only on
    // the mapped source itself, since a command below it is not the one the invocation names.
    if (cmd.annotations.contains(cli::kCommandDisplayNameAnnotation)) {
      display = cmd.displayName();
    } else if (mapped && isMappedSource) {
      display = ctx->InvokedCommandName();
    }
    std::string line = display;
    for (const auto& a : cmd.aliases) line += ", " + a;
    out += "\n" + Bold("Aliases:") + "\n  " + line + "\n";
  }

  if (!cmd.example.empty()) out += "\n" + Bold("Examples:") + "\n  " + cmd.example + "\n";

  if (cmd.hasAvailableSubCommands()) {
    out += "\n" + Bold("Available Commands:") + "\n";
    for (const cli::Command* sub : cmd.commands()) {
      if (!sub->isAvailableCommand()) continue;
      out += "  " + Rpad(sub->name(), sub->namePadding()) + " " + sub->shortHelp + "\n";
    }
  }

  if (auto local = cmd.localFlags(); anyVisible(local)) {
    out += "\n" + Bold("Flags:") + "\n" + TrimRightSpace(cli::flagUsages(local)) + "\n";
  }
  if (auto inherited = cmd.inheritedFlags(); anyVisible(inherited)) {
    out += "\n" + Bold("Global Flags:") + "\n" + TrimRightSpace(cli::flagUsages(inherited)) + "\n";
  }

  if (cmd.hasHelpSubCommands()) {
    out += "\n" + Bold("Additional help topics:") + "\n";
    for (const cli::Command* sub : cmd.commands()) {
      if (!sub->isAdditionalHelpTopicCommand()) continue;
      out +=
          "  " + Rpad(sub->commandPath(), sub->commandPathPadding()) + " " + sub->shortHelp + "\n";
    }
  }

  if (cmd.hasAvailableSubCommands()) {
    // Adds the host name only where the path lacks it: "cluster list" becomes "nimbra cluster
    // list", while "nimbra cluster" stays as it is.
    std::string footerPath = output::BeginsWith(path, "nimbra ") ? path : "nimbra " + path;
    out += "\nUse \"" + footerPath + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string printHelp(const cli::Command& cmd) {
  const std::string& body = cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp;
  std::string out = TrimRightSpace(body) + "\n\n";
  if (cmd.runnable() || !cmd.commands().empty()) out += cmd.usageString();
  return out;
}

}  // namespace brevik::plugin
