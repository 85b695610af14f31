// What a plug-in tells the frame and the host CLI about itself: name, version, group, aliases,
// published feature-flag defaults and where its commands appear in the host's command tree.
//
//   PluginDescriptor d{.Name = "cluster", .Description = "...", .Version = "v3.8.0", .Group =
//   "Run"}; ApplyDefaultConfig(d); if (auto ok = ValidatePlugin(d); !ok) ...   // "plugin \"x\":
//   group cannot be empty; ..."
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::plugin {

// A command of the plug-in shown at another place of the host's command tree.
struct CommandMapEntry {
  std::string SourceCommandPath;       // "srcPath": words below the plug-in root; "" = the root
  std::string DestinationCommandPath;  // "dstPath": words below the host root
  std::string Overrides;               // "overrides": handed to the host unchanged
  std::string Description;             // "description": short help there; "" = the source's own
  std::vector<std::string> Aliases;    // "aliases": aliases there; empty = the source's own
};

struct PluginDescriptor {
  std::string Name;
  std::string Description;
  std::string Version;  // semantic version with a leading "v", or "dev"
  std::string BuildSHA;
  std::string ReleaseType;  // defaulted to "ga"
  std::string Digest;
  std::string Group;  // command group of the host's help
  std::string DocURL;
  bool Hidden = false;
  int CompletionType = 0;
  std::vector<std::string> CompletionArgs;
  std::string CompletionCommand;
  std::vector<std::string> Aliases;
  std::function<Result<void>()> PostInstallHook;  // defaulted to a hook that succeeds
  std::map<std::string, bool> DefaultFeatureFlags;
  std::vector<CommandMapEntry> CommandMap;
};

// Blank release type becomes "ga"; a missing post-install hook becomes one that succeeds.
void ApplyDefaultConfig(PluginDescriptor& d);

// All failed rules, in order, joined by "; ". A plug-in named "builder" is always valid.
[[nodiscard]] Result<void> ValidatePlugin(const PluginDescriptor& d);

// "v1", "v1.2", "v1.2.3", "v1.2.3-rc.1+build.5" (no leading zeros; suffixes need all three parts).
bool isValidSemver(std::string_view v);

// The descriptor as the host reads it: keys in field order, empty optional keys left out.
Json descriptorJson(const PluginDescriptor& d);

}  // namespace brevik::plugin
