/*
 * Builds the list of cluster commands and the pieces they have in common. The builders return
 * partly filled records: the caller adds flags, a run function or subcommands before handing the
 * record on. When such a command runs, ClusterScope::complete takes the name from the arguments
 * and gets the context and namespace through activeContextWithNamespace.
 */
#include "commands/common.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace brevik::commands {

Error notBuilt(std::string_view operation) {
  return Error(fmt::format("operation {} is not built yet", text::quote(operation)),
               ErrorKind::Internal);
}

// ns is both input and output: it arrives as the flag left it and is resolved in place. If there
// is no active context, the function returns before touching it.
Result<config::Context> activeContextWithNamespace(Factory& factory, std::string& ns) {
  auto ctx = BREVIK_TRY(factory.ActiveContext());
  BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
  return ctx;
}

// Needs at least one argument, which the command's args check must ensure, as at(0) throws
// otherwise. On an error name is already set while ctx keeps its old value.
Result<void> ClusterScope::complete(Factory& factory, const std::vector<std::string>& args) {
  name = args.at(0);
  ctx = BREVIK_TRY(activeContextWithNamespace(factory, ns));
  return {};
}

// Leaves run unset; the caller must assign it.
std::unique_ptr<cli::Command> newCommand(std::string use, std::string shortHelp,
                                         std::string longHelp, cli::ArgsFunc args) {
  auto c = std::make_unique<cli::Command>();
  c->use = std::move(use);
  c->shortHelp = std::move(shortHelp);
  c->longHelp = std::move(longHelp);
  c->args = std::move(args);
  c->silenceUsage = true;
  return c;
}

std::unique_ptr<cli::Command> newGroup(std::string use, std::string shortHelp, std::string longHelp,
                                       std::vector<std::string> aliases) {
  auto c = std::make_unique<cli::Command>();
  c->use = std::move(use);
  c->shortHelp = std::move(shortHelp);
  c->longHelp = std::move(longHelp);
  c->aliases = std::move(aliases);
  c->silenceUsage = true;
  return c;
}

std::vector<std::unique_ptr<cli::Command>> NewClusterCommands(
    const std::shared_ptr<Factory>& factory) {
  std::vector<std::unique_ptr<cli::Command>> out;
  out.push_back(NewCreateCmd(factory));
  out.push_back(NewListCmd(factory));
  out.push_back(NewDeleteCmd(factory));
  out.push_back(NewUpgradeCmd(factory));
  out.push_back(NewScaleCmd(factory));
  out.push_back(NewMachineHealthCheckCmd(factory));
  out.push_back(NewKubeconfigCmd(factory));
  out.push_back(NewSupportBundlerCmd(factory));
  out.push_back(NewGetCmd(factory));
  out.push_back(NewAvailableUpgradesCmd(factory));
  out.push_back(NewNodePoolCmd(factory));
  out.push_back(NewRegisterPellarJWTAuthenticatorCmd(factory));
  out.push_back(NewClassCmd(factory));
  return out;
}

}  // namespace brevik::commands
