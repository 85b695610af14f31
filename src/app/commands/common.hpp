// What every cluster command shares: the root's persistent options, the first two steps of the
// common flow (active context, namespace) and small builders for command records.
//
// Every command file follows one shape: an options record filled by the flags, then
//   complete  – find the active context and resolve the namespace,
//   validate  – check what the flags cannot,
//   run       – create the facade and call one operation, then print its result.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/factory.hpp"
#include "config/context.hpp"
#include "output/writer.hpp"
#include "util/error.hpp"

namespace brevik::commands {

// The cluster a command acts on: its name (the first argument), its namespace resolved against
// the active context (the context's own when the flag is empty) and that context.
struct ClusterScope {
  std::string name;
  std::string ns;
  config::Context ctx;

  [[nodiscard]] Result<void> complete(Factory& factory, const std::vector<std::string>& args);
};

// The error of a command whose operation has not been built yet: operation "<name>" is not
// built yet.
[[nodiscard]] Error notBuilt(std::string_view operation);

// The first steps of the common flow: the active context, and `ns` resolved against it (an empty
// namespace becomes the context's).
[[nodiscard]] Result<config::Context> activeContextWithNamespace(Factory& factory, std::string& ns);

// Prints what a listing command found: with "-o json" or "-o yaml" the items as one array (each
// item as it converts to JSON), otherwise a table of `columns` with one `row` per item.
template <class Item>
void printRows(std::ostream& out, const std::string& format, const std::vector<Item>& items,
               std::vector<std::string> columns,
               const std::function<std::vector<Json>(const Item&)>& row) {
  if (format == output::JSONOutputType || format == output::YAMLOutputType) {
    output::RenderList(out, format, items.size(), [&](size_t i) { return Json(items[i]); });
    return;
  }
  auto w = output::NewOutputWriterWithOptions(out, format, {output::WithAutoStringify()},
                                              std::move(columns));
  for (const auto& item : items) w->AddRow(row(item));
  w->Render();
}

// A runnable command; usage is never printed when it fails.
std::unique_ptr<cli::Command> newCommand(std::string use, std::string shortHelp,
                                         std::string longHelp, cli::ArgsFunc args);
// A command that only groups others and prints its help.
std::unique_ptr<cli::Command> newGroup(std::string use, std::string shortHelp, std::string longHelp,
                                       std::vector<std::string> aliases = {});

// The thirteen top-level commands, in the order they are added to the root.
std::vector<std::unique_ptr<cli::Command>> NewClusterCommands(const std::shared_ptr<Factory>& f);

std::unique_ptr<cli::Command> NewCreateCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewListCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewDeleteCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewUpgradeCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewScaleCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewMachineHealthCheckCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewKubeconfigCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewSupportBundlerCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewGetCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewAvailableUpgradesCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewNodePoolCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewRegisterPellarJWTAuthenticatorCmd(std::shared_ptr<Factory> f);
std::unique_ptr<cli::Command> NewClassCmd(std::shared_ptr<Factory> f);

}  // namespace brevik::commands
