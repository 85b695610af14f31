// The collection scripts the bundler copies onto the nodes, stored inside the program: five bash
// scripts for Linux nodes and two PowerShell scripts for Windows nodes. They are uploaded on
// every run, run there, and removed again.
//
//   for (const auto& s : linuxScripts()) upload("/tmp/" + std::string(s.name), s.text);
//   std::string k8s = appendCommands("secrets,leases", script, "commands");
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevik::bundle {

struct EmbeddedScript {
  std::string_view name;
  std::string_view text;
};

// Script names (the collectors depend on them).
inline constexpr std::string_view kOsCmdsScript = "selvo-os-cmds.sh";
inline constexpr std::string_view kClusterLogsScript = "selvo-get-cluster-logs.sh";
inline constexpr std::string_view kNodeStatsScript = "selvo-get-node-stats.sh";
inline constexpr std::string_view kCpK8sScript = "selvo-cp-k8s-cmds.sh";
inline constexpr std::string_view kCpToolsScript = "selvo-cp-tools-cmds.sh";
inline constexpr std::string_view kWinOsCmdsScript = "selvo-get-os-cmds.ps1";
inline constexpr std::string_view kWinClusterLogsScript = "selvo-get-cluster-logs.ps1";

// The Linux set, in name order.
const std::vector<EmbeddedScript>& linuxScripts();
// The Windows set, in name order.
const std::vector<EmbeddedScript>& windowsScripts();
// The text of the named script of either set; empty when there is none.
std::string_view scriptText(std::string_view name);

// The script with the comma-separated `list` added to the bash array `arrayName`: every
// "declare -a <arrayName>=(...)" gets its existing content (trimmed, then one space when not
// empty) followed by each item in double quotes, items separated by one space; an empty list
// adds one empty item (the scripts skip empty items). Inside an item the characters that are
// special within double quotes (\ " $ `) are escaped, so an item is always one literal word.
// When the script has no such array, "Error: Unable to find regex in the input string." is
// printed on standard output and the script is returned unchanged.
std::string appendCommands(std::string_view list, std::string_view script,
                           std::string_view arrayName);

}  // namespace brevik::bundle
