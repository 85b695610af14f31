// The plug-in frame every plug-in of the host CLI is built on: from a descriptor it makes the root
// command with the shared help layout, the hidden utility commands (describe, version, info,
// lint, generate-docs, post-install, completion) and the persistent --verbose flag.
//
//   auto plugin = BREVIK_TRY(plugin::NewPlugin(descriptor));
//   plugin->AddCommands(std::move(commands));
//   auto r = plugin->Execute(args);   // errors were printed as "Error: ..."; exit 1 on failure
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "plugin/descriptor.hpp"
#include "util/error.hpp"

namespace brevik::plugin {

// The annotation handed down from a command to every command below it that has none.
inline constexpr std::string_view kTargetAnnotation = "target";

class Plugin {
 public:
  // The root command; owned by the plug-in.
  cli::Command* Cmd = nullptr;

  // Adds the commands under the root, in the order given.
  void AddCommands(std::vector<std::unique_ptr<cli::Command>> commands);
  // Propagates the "target" annotation, then runs the command the words select.
  [[nodiscard]] Result<void> Execute(const std::vector<std::string>& args);
  [[nodiscard]] const PluginDescriptor& descriptor() const { return descriptor_; }

 private:
  friend Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor descriptor);
  PluginDescriptor descriptor_;
  std::unique_ptr<cli::Command> root_;
  int64_t verbose_ = 0;
};

// Applies defaults, validates ("invalid PluginDescriptor specified: <problems>") and builds the
// root command with the hidden utility commands.
[[nodiscard]] Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor descriptor);

// Copies "target" down the tree (depth first) into commands that have no such annotation.
void propagateTargetAnnotation(cli::Command& cmd);

// The descriptor with the command map completed from the tree, plus the runtime version and the
// processor architecture: the record `info` prints.
Json pluginInfo(const PluginDescriptor& d, const cli::Command& root);

// Writes the Markdown pages of the tree as the host shows it (a "nimbra" root above the plug-in,
// mapped commands at their destinations) into `dir`.
[[nodiscard]] Result<void> generateDocs(const PluginDescriptor& d, const cli::Command& root,
                                        std::string dir);

}  // namespace brevik::plugin
