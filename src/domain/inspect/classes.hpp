// Cluster classes as the class commands show them: the list rows and the three views of a class's
// variables (top-level table, schema tree, YAML skeleton of one variable).
//
//   auto rows = inspect::explainTableRows(clusterClass);
//   auto tree = BREVIK_TRY(inspect::explainTree(clusterClass, "network.pods", std::cout));
//   std::cout << inspect::renderSkeleton(BREVIK_TRY(inspect::explainSkeleton(cc, "network", out)));
#pragma once

#include <array>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::inspect {

// One row of `class list`. JSON/YAML keys: namespace, name, variablesReady, age.
struct ClusterClassInfo {
  std::string Namespace;
  std::string Name;
  std::string VariablesReady;
  std::string Age;
};
void to_json(Json& j, const ClusterClassInfo& info);

// The row of a ClusterClass object seen at `now`. `hasCondition` tells whether the class carries a
// "VariablesReady" condition (VariablesReady is "Unknown" when it does not).
[[nodiscard]] ClusterClassInfo clusterClassInfo(const Json& clusterClass,
                                                std::chrono::system_clock::time_point now,
                                                bool* hasCondition = nullptr);

// Sorted by namespace, then by name (byte order).
void sortClusterClassInfos(std::vector<ClusterClassInfo>& infos);

// ---- variable schemas ----

// The type name of a schema node: "" for an absent node, "<anyof: a|b>" / "<oneof: a|b>" for
// unions, "object" or "<allof: composite>" for intersections, the declared type, or "object",
// "array", "unknown" from the node's shape.
[[nodiscard]] std::string variableType(const Json* node);
// What a value of the node looks like in a skeleton: its default, "<enum: a|b>", "[]", "{}",
// "<string>", "<string:ipv4>", "<integer>", "<boolean>", "<unknown>", or "<nil>" for an absent
// node.
[[nodiscard]] std::string placeholder(const Json* node);
// The node's "x-orvane-selvo/scope" annotation, or "-".
[[nodiscard]] std::string scopeOf(const Json* node);

// The top-level table: NAME, TYPE, REQUIRED, SCOPE, DESCRIPTION for every status variable, in
// status order.
inline constexpr std::array<std::string_view, 5> kExplainTableHeader = {"NAME", "TYPE", "REQUIRED",
                                                                        "SCOPE", "DESCRIPTION"};
[[nodiscard]] std::vector<std::vector<std::string>> explainTableRows(const Json& clusterClass);

// The schema tree of the variable named by the first "."-separated segment of `variable`,
// narrowed to the path of the following segments: rows of VARIABLE, TYPE, REQUIRED, SCOPE.
// An unknown variable prints the available ones on `out` and fails "variable not found".
inline constexpr std::array<std::string_view, 4> kExplainTreeHeader = {"VARIABLE", "TYPE",
                                                                       "REQUIRED", "SCOPE"};
[[nodiscard]] Result<std::vector<std::vector<std::string>>> explainTree(const Json& clusterClass,
                                                                        std::string_view variable,
                                                                        std::ostream& out);

// The YAML skeleton of the variable (same lookup as the tree), one line per entry.
[[nodiscard]] Result<std::vector<std::string>> explainSkeleton(const Json& clusterClass,
                                                               std::string_view variable,
                                                               std::ostream& out);

}  // namespace brevik::inspect
