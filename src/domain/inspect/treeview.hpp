// The tree view of `get`: one row per node of an ObjectTree, depth first from the Cluster, with
// the state of each object's Ready condition and, for objects chosen by show-all-conditions, one
// row per condition below it.
//
//   std::cout << renderTreeView(*tree, clock.now());
//
//   NAME                                                   READY  SEVERITY  REASON  SINCE  MESSAGE
//   Cluster/wc-1                                           True                     10d
//   ├─ClusterInfrastructure - AlderaCluster/wc-1           True                     10d
//   ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "inspect/tree.hpp"

namespace brevik::inspect {

// The whole view as text (a ConsoleTable), ages measured from `now`.
std::string renderTreeView(const ObjectTree& tree, std::chrono::system_clock::time_point now);

// The printed form of a raw prefix of tree glyphs: only its last glyph stays a connector, the
// earlier "├─" become "│ " and the earlier "└─" two blanks.
std::string treePrefix(std::string_view raw);
// The prefix of a condition message's continuation lines: a final "├─" becomes "│ ", a final
// "└─" goes; anything else is "?".
std::string multiLinePrefix(std::string_view prefix);

// The name text of a node: "3 Machines..." for a group, the name of another view node, else
// "<Kind>/<bold name>", behind "<meta name> - " when it has one (grey).
std::string nameText(const TreeObject& obj);

}  // namespace brevik::inspect
