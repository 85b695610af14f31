/*
 * Keeps the bash and PowerShell scripts in two tables built once on first use, finds a script's
 * text by name, and adds entries to a bash array declared inside a script. The lookup walks both
 * tables, and the views it returns point at the embedded constants, not at copies. The array edit
 * works on the text alone and returns a new string, so the embedded scripts stay as built.
 */
#include "bundle/collect/scripts.hpp"

#include <iostream>
#include <regex>

// The files under scripts/, as string constants made at build time (embed_scripts.cmake).
#include "scripts_embedded.hpp"

namespace brevik::bundle {

const std::vector<EmbeddedScript>& linuxScripts() {
  static const std::vector<EmbeddedScript> scripts = {
      {kCpK8sScript, embedded::selvo_cp_k8s_cmds_sh},
      {kCpToolsScript, embedded::selvo_cp_tools_cmds_sh},
      {kClusterLogsScript, embedded::selvo_get_cluster_logs_sh},
      {kNodeStatsScript, embedded::selvo_get_node_stats_sh},
      {kOsCmdsScript, embedded::selvo_os_cmds_sh},
  };
  return scripts;
}

const std::vector<EmbeddedScript>& windowsScripts() {
  static const std::vector<EmbeddedScript> scripts = {
      {kWinClusterLogsScript, embedded::selvo_get_cluster_logs_ps1},
      {kWinOsCmdsScript, embedded::selvo_get_os_cmds_ps1},
  };
  return scripts;
}

std::string_view scriptText(std::string_view name) {
  for (const auto* set : {&linuxScripts(), &windowsScripts()}) {
    for (const auto& s : *set) {
      if (s.name == name) return s.text;
    }
  }
  return {};
}

std::string appendCommands(std::string_view list, std::string_view script,
                           std::string_view arrayName) {
  const std::string head = "declare -a " + std::string(arrayName) + "=(";
  // The name goes into the pattern as it stands, so it must hold no characters special to a regex.
  const std::regex pattern("declare -a " + std::string(arrayName) + "=\\(([^)]+)\\)");
  const std::string text(script);
  auto begin = std::sregex_iterator(text.begin(), text.end(), pattern);
  if (begin == std::sregex_iterator()) {
    std::cout << "Error: Unable to find regex in the input string.\n";
    return text;
  }
  // The quoted items, in list order.
  std::string items;
  // With "secrets,leases" the first pass takes "secrets" and moves start to 8; the second finds no
  // further comma, takes "leases" and ends.
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (!items.empty() || start > 0) items += ' ';
    items += '"';
    for (char c : item) {
      if (c == '\\' || c == '"' || c == '$' || c == '`') items += '\\';
      items += c;
    }
    items += '"';
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string result;
  size_t last = 0;
  // The text is rebuilt from match positions, so a $ or backslash in an item is copied literally
  // and not read as a replacement pattern. An array holding ( pods ) becomes (pods "secrets"
  // "leases").
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::string existing = m[1].str();
    auto b = existing.find_first_not_of(" \t\n");
    auto e = existing.find_last_not_of(" \t\n");
    existing = b == std::string::npos ? "" : existing.substr(b, e - b + 1);
    result.append(text, last, static_cast<size_t>(m.position(0)) - last);
    result += head;
    result += existing;
    if (!existing.empty()) result += ' ';
    result += items;
    result += ')';
    last = static_cast<size_t>(m.position(0) + m.length(0));
  }
  result.append(text, last, std::string::npos);
  return result;
}

}  // namespace brevik::bundle
