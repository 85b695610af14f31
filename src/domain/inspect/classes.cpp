/*
 * Reads the variables of a cluster class from its JSON status and explains their OpenAPI schemas
 * as a flat table, a tree or a YAML skeleton. The tree and the skeleton both start in
 * lookupVariable, which splits a dotted name into the variable and a focus path; recursive walkers
 * then follow that path and expand what lies beneath it. Small accessors return null or empty text
 * for absent or oddly typed nodes, so the walkers need few checks of their own. Schema pointers
 * refer into the caller's document, which must outlive them and stay unchanged.
 */
#include "inspect/classes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <tuple>

#include "inspect/age.hpp"
#include "inspect/conditions.hpp"
#include "util/text.hpp"

namespace brevik::inspect {
namespace {

constexpr std::string_view kScopeAnnotation = "x-orvane-selvo/scope";

// find returns end() on a JSON value that is not an object, so this gives empty text for arrays
// and scalars too, not just for a missing key.
std::string str(const Json& node, std::string_view key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A child node of the schema, or null when absent (JSON null counts as absent).
const Json* child(const Json* node, std::string_view key) {
  // Accepting a null node is what allows chains such as child(child(def, "schema"),
  // "openAPIV3Schema") without a test at each level.
  if (node == nullptr || !node->is_object()) return nullptr;
  auto it = node->find(key);
  if (it == node->end() || it->is_null()) return nullptr;
  return &*it;
}

// An empty array counts as absent, so a non-null result has at least one element; firstDefinition
// relies on this when it takes element 0.
const Json* members(const Json* node, std::string_view key) {
  const Json* list = child(node, key);
  return list != nullptr && list->is_array() && !list->empty() ? list : nullptr;
}

// Gives the declared type alone, empty when there is none; variableType also infers a type from
// the node's other keys.
std::string typeOf(const Json* node) {
  return node == nullptr ? "" : str(*node, "type");
}

// additionalProperties is a schema or a boolean; only a schema describes the values.
const Json* additionalProperties(const Json* node) {
  const Json* ap = child(node, "additionalProperties");
  return ap != nullptr && ap->is_object() ? ap : nullptr;
}

// In a schema the parent lists its required children, so the caller has to pass the node that
// holds the property, not the property itself.
bool isRequired(const Json* parent, std::string_view name) {
  const Json* req = child(parent, "required");
  if (req == nullptr || !req->is_array()) return false;
  return std::any_of(req->begin(), req->end(),
                     [&](const Json& r) { return r.is_string() && r.get<std::string>() == name; });
}

// A raw JSON value with its surrounding double quotes removed.
std::string trimQuotes(const Json& value) {
  // dump yields JSON text: the string abc comes out as "abc" in quotes and is stripped to abc, the
  // number 3 stays 3. An empty string dumps as two quotes, so no other character is found and the
  // result is empty.
  std::string raw = value.dump();
  size_t b = raw.find_first_not_of('"');
  if (b == std::string::npos) return {};
  size_t e = raw.find_last_not_of('"');
  return raw.substr(b, e - b + 1);
}

// The properties of an object node in ascending name order, "<key>" standing for the values of
// additionalProperties.
std::vector<std::pair<std::string, const Json*>> properties(const Json* node) {
  std::vector<std::pair<std::string, const Json*>> out;
  if (const Json* props = child(node, "properties"); props != nullptr && props->is_object()) {
    for (auto it = props->begin(); it != props->end(); ++it)
      out.emplace_back(it.key(), &it.value());
  }
  if (const Json* ap = additionalProperties(node)) out.emplace_back("<key>", ap);
  // By character code "<" comes before letters, so "<key>" is listed ahead of a property called
  // "name".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

const Json* property(const Json* node, std::string_view name) {
  const Json* props = child(node, "properties");
  if (props == nullptr || !props->is_object()) return nullptr;
  auto it = props->find(name);
  return it == props->end() ? nullptr : &*it;
}

std::string requiredText(bool required) {
  return required ? "Yes" : "No";
}

const Json* statusVariables(const Json& cc) {
  const Json* status = child(&cc, "status");
  const Json* vars = child(status, "variables");
  return vars != nullptr && vars->is_array() ? vars : nullptr;
}

// When a variable has several definitions, the first one alone supplies the schema and the
// required flag.
const Json* firstDefinition(const Json& variable) {
  const Json* defs = members(&variable, "definitions");
  return defs == nullptr ? nullptr : &(*defs)[0];
}

// The result may be null; typeOf, scopeOf, placeholder and both walkers accept that.
const Json* definitionSchema(const Json* def) {
  return child(child(def, "schema"), "openAPIV3Schema");
}

bool definitionRequired(const Json* def) {
  const Json* r = child(def, "required");
  return r != nullptr && r->is_boolean() && r->get<bool>();
}

// After a successful lookup definition is set, while schema may still be null. Both point into the
// cluster class document, so a Lookup must not outlive it.
struct Lookup {
  std::string name;
  const Json* definition = nullptr;
  const Json* schema = nullptr;
  std::vector<std::string> path;  // the segments after the variable's name
};

// "net.cidr.block" gives the name "net" and the path "cidr", "block". The path is not checked
// here; the walkers report a segment they cannot find.
Result<Lookup> lookupVariable(const Json& cc, std::string_view variable, std::ostream& out) {
  auto segments = text::split(variable, ".");
  if (segments.empty() || segments[0].empty()) {
    return fail(Error("no variable provided; use -v to specify one"));
  }
  Lookup l;
  l.name = segments[0];
  l.path.assign(segments.begin() + 1, segments.end());
  const Json* vars = statusVariables(cc);
  const Json* found = nullptr;
  if (vars != nullptr) {
    for (const Json& v : *vars) {
      if (str(v, "name") == l.name) {
        found = &v;
        break;
      }
    }
  }
  // The names that do exist go to the caller's stream, and the returned error stays short. Without
  // a variables array the heading is printed with no names under it.
  if (found == nullptr) {
    out << fmt::format("Variable '{}' not found.\n", l.name) << "Available variables:\n";
    if (vars != nullptr) {
      for (const Json& v : *vars) out << fmt::format(" - {}\n", str(v, "name"));
    }
    return fail(Error("variable not found"));
  }
  l.definition = firstDefinition(*found);
  if (l.definition == nullptr) {
    return fail(Error(fmt::format("no definitions found for variable {}", l.name)));
  }
  l.schema = definitionSchema(l.definition);
  return l;
}

// ---- tree ----

using Rows = std::vector<std::vector<std::string>>;

// A non-empty path narrows each object level to the one property it names, using up one segment
// per level. Once it is used up, the whole subtree is printed. The row for the node itself must
// already be in rows, since the array branch rewrites it.
void printSchemaTree(const Json* node, const std::string& prefix, std::span<const std::string> path,
                     Rows& rows) {
  std::string type = variableType(node);
  if (type == "object") {
    std::vector<std::pair<std::string, const Json*>> visit;
    if (!path.empty()) {
      // Searching the properties list rather than the schema directly lets the segment "<key>"
      // select the values of additionalProperties.
      for (auto& p : properties(node)) {
        if (p.first == path[0]) {
          visit.push_back(p);
          break;
        }
      }
      if (visit.empty()) {
        rows.push_back({fmt::format("{}└── [Not Found: {}]", prefix, path[0]), "-", "-", "-"});
        return;
      }
    } else {
      visit = properties(node);
    }
    // subspan(1) on an empty span is undefined behaviour, so an empty path is passed on unchanged.
    auto rest = path.empty() ? path : path.subspan(1);
    for (size_t i = 0; i < visit.size(); ++i) {
      bool last = i + 1 == visit.size();
      const auto& [name, prop] = visit[i];
      rows.push_back({fmt::format("{}{}{}", prefix, last ? "└── " : "├── ", name),
                      variableType(prop), requiredText(isRequired(node, name)), scopeOf(prop)});
      // Beneath a last entry the prefix grows by blanks, otherwise by a bar that links to the
      // siblings still to come.
      printSchemaTree(prop, prefix + (last ? "    " : "│   "), rest, rows);
    }
    return;
  }
  if (type == "array") {
    const Json* items = child(node, "items");
    if (items == nullptr) return;
    // The last row is the array's own, pushed just before this call, so a list of strings turns
    // from "array" into "string[]". This must happen before the items are walked, because their
    // rows would then be last.
    if (!rows.empty()) rows.back()[1] = fmt::format("{}[]", typeOf(items));
    // Items keep the same prefix and path: their properties hang directly under the array's row,
    // and an array uses up no path segment.
    if (typeOf(items) == "object") printSchemaTree(items, prefix, path, rows);
  }
}

// ---- skeleton ----

using Lines = std::vector<std::string>;

std::string spaces(int n) {
  return std::string(static_cast<size_t>(std::max(n, 0)), ' ');
}

void commentLines(const std::string& prefix, const std::string& textBody, Lines& out) {
  // A description may span several lines, and a line without a leading "#" would break the YAML.
  // Blank lines are dropped.
  for (const auto& line : text::split(textBody, "\n")) {
    std::string t(text::trimSpace(line));
    if (!t.empty()) out.push_back(fmt::format("{}# {}", prefix, t));
  }
}

void describe(const Json* parent, const std::string& name, const Json* node,
              const std::string& prefix, Lines& out) {
  std::string description = node == nullptr ? "" : str(*node, "description");
  if (description.empty()) return;
  commentLines(
      prefix,
      fmt::format("[{}] {}", isRequired(parent, name) ? "Required" : "Optional", description), out);
}

bool isContainer(const Json* node) {
  std::string t = typeOf(node);
  return t == "object" || t == "array";
}

// first, when set, is the start of the first property's line and carries the dash of a list item.
// For items with a and b at indent 4, a starts with "    - " and b with six spaces, which puts
// both names in one column.
void body(const Json* node, int indent, const std::string* first, Lines& out) {
  std::string type = typeOf(node);
  if (type == "array") {
    const Json* items = child(node, "items");
    if (items == nullptr) {
      out.push_back(spaces(indent) + "[]");
    } else if (typeOf(items) == "object") {
      std::string dash = spaces(indent) + "- ";
      // dash is a local passed by address; that holds because body uses it during this call and
      // keeps no copy of the pointer.
      body(items, indent, &dash, out);
    } else {
      out.push_back(spaces(indent) + "- " + placeholder(items));
    }
    return;
  }
  // A scalar adds no lines here; explainSkeleton has already put its placeholder on the value
  // line.
  if (type != "object") return;
  auto props = properties(node);
  if (props.empty()) {
    out.push_back((first != nullptr ? *first : spaces(indent)) + "{}");
    return;
  }
  for (size_t i = 0; i < props.size(); ++i) {
    const auto& [name, prop] = props[i];
    std::string start = first == nullptr ? spaces(indent) : i == 0 ? *first : spaces(indent) + "  ";
    describe(node, name, prop, spaces(indent), out);
    std::string line = fmt::format("{}{}: ", start, name);
    if (isContainer(prop)) {
      out.push_back(line);
      // In a list item the property names stand two columns right of indent, so their children
      // need indent + 4 to sit below them; elsewhere indent + 2 is enough.
      body(prop, first != nullptr ? indent + 4 : indent + 2, nullptr, out);
    } else {
      out.push_back(line + placeholder(prop));
    }
  }
}

// Follows the path one key at a time, writing the lines that lead to the focus, and hands over to
// body when no segments remain.
void drillDown(const Json* node, int indent, std::span<const std::string> path, Lines& out) {
  if (path.empty()) {
    body(node, indent, nullptr, out);
    return;
  }
  const std::string& key = path[0];
  const Json* parent = node;
  const Json* next = property(node, key);
  bool arrayItem = false;
  // A key missing from the node's own properties is looked up in its array items, so a path names
  // the item's property without a segment for the array.
  if (next == nullptr) {
    if (const Json* items = child(node, "items")) {
      next = property(items, key);
      // A property of the items is required by the items' own list.
      parent = items;
      arrayItem = next != nullptr;
    }
  }
  if (next == nullptr) {
    out.push_back(fmt::format("{}# [ERROR] Key '{}' not found", spaces(indent), key));
    return;
  }
  describe(parent, key, next, spaces(indent), out);
  const char* dash = arrayItem ? "- " : "";
  // A scalar at the end of the path gets its placeholder on the same line. A container there takes
  // the route below, and the next call, with an empty path, prints its content.
  if (path.size() == 1 && !isContainer(next)) {
    out.push_back(fmt::format("{}{}{}: {}", spaces(indent), dash, key, placeholder(next)));
    return;
  }
  out.push_back(fmt::format("{}{}{}:", spaces(indent), dash, key));
  // The dash moves the key two columns to the right, so what follows is indented by 4 rather than
  // 2.
  drillDown(next, indent + (arrayItem ? 4 : 2), path.subspan(1), out);
}

}  // namespace

// nlohmann finds this function by argument-dependent lookup, so it has to stay in the namespace of
// ClusterClassInfo.
void to_json(Json& j, const ClusterClassInfo& info) {
  j = Json::object();
  j["namespace"] = info.Namespace;
  j["name"] = info.Name;
  j["variablesReady"] = info.VariablesReady;
  j["age"] = info.Age;
}

// Missing metadata leaves the fields at their defaults, and Age is set just when the creation time
// can be parsed. hasCondition may be null; it tells a class without the condition from one whose
// condition reports "Unknown", since VariablesReady reads the same for both.
ClusterClassInfo clusterClassInfo(const Json& cc, std::chrono::system_clock::time_point now,
                                  bool* hasCondition) {
  ClusterClassInfo info;
  const Json* meta = child(&cc, "metadata");
  if (meta != nullptr) {
    info.Namespace = str(*meta, "namespace");
    info.Name = str(*meta, "name");
    if (auto created = parseTime(str(*meta, "creationTimestamp"))) {
      info.Age = formatAgeSince(*created, now);
    }
  }
  info.VariablesReady = "Unknown";
  bool found = false;
  if (const Json* conds = members(child(&cc, "status"), "conditions")) {
    for (const Json& c : *conds) {
      if (c.is_object() && str(c, "type") == "VariablesReady") {
        info.VariablesReady = str(c, "status");
        found = true;
        break;
      }
    }
  }
  if (hasCondition != nullptr) *hasCondition = found;
  return info;
}

// Orders by namespace, then by name; entries equal in both keep their input order.
void sortClusterClassInfos(std::vector<ClusterClassInfo>& infos) {
  std::stable_sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Namespace, a.Name) < std::tie(b.Namespace, b.Name);
  });
}

// Combinators are tested before the declared type, so a node with both "type" and a non-empty
// "anyOf" is shown as a union. Without either, properties or an additionalProperties schema mean
// an object, and items mean an array.
std::string variableType(const Json* node) {
  if (node == nullptr) return "";
  auto unionOf = [](std::string_view word, const Json& list) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const Json& m : list) {
      std::string t = variableType(m.is_null() ? nullptr : &m);
      // Repeated types are listed once, in order of first appearance: string, integer, string
      // gives "<anyof: string|integer>".
      if (seen.insert(t).second) names.push_back(t);
    }
    return fmt::format("<{}: {}>", word, text::join(names, "|"));
  };
  if (const Json* any = members(node, "anyOf")) return unionOf("anyof", *any);
  if (const Json* one = members(node, "oneOf")) return unionOf("oneof", *one);
  // An allOf counts as an object as soon as one member is an object, and its other members are not
  // named.
  if (const Json* all = members(node, "allOf")) {
    bool object = std::any_of(all->begin(), all->end(), [](const Json& m) {
      return variableType(m.is_null() ? nullptr : &m) == "object";
    });
    return object ? "object" : "<allof: composite>";
  }
  if (std::string t = typeOf(node); !t.empty()) return t;
  const Json* props = child(node, "properties");
  if ((props != nullptr && props->is_object() && !props->empty()) ||
      additionalProperties(node) != nullptr) {
    return "object";
  }
  if (child(node, "items") != nullptr) return "array";
  return "unknown";
}

// The first match wins: a default, then the enum values, then the type. A default of JSON null
// counts as absent, because child treats null that way.
std::string placeholder(const Json* node) {
  if (node == nullptr) return "<nil>";
  if (const Json* def = child(node, "default")) return trimQuotes(*def);
  if (const Json* values = members(node, "enum")) {
    std::vector<std::string> texts;
    for (const Json& v : *values) texts.push_back(trimQuotes(v));
    // The values "small" and "large" give "<enum: small|large>".
    return fmt::format("<enum: {}>", text::join(texts, "|"));
  }
  std::string type = variableType(node);
  std::string format = str(*node, "format");
  if (type == "array") return "[]";
  if (type == "object") return "{}";
  if (type == "string") return format.empty() ? "<string>" : fmt::format("<string:{}>", format);
  if (type == "integer" || type == "number") {
    return format.empty() ? "<integer>" : fmt::format("<{}>", format);
  }
  if (type == "boolean") return "<boolean>";
  if (type == "unknown") return "<unknown>";
  // What remains are composite texts such as "<anyof: string|integer>", which already serve as
  // placeholders.
  return type;
}

std::string scopeOf(const Json* node) {
  const Json* annotations = child(child(node, "x-metadata"), "annotations");
  std::string scope = annotations == nullptr ? "" : str(*annotations, kScopeAnnotation);
  return scope.empty() ? "-" : scope;
}

// The columns are name, type, required, scope and description. A variable without a definition
// still gets a row, so the table lists as many rows as there are variables.
std::vector<std::vector<std::string>> explainTableRows(const Json& cc) {
  Rows rows;
  const Json* vars = statusVariables(cc);
  if (vars == nullptr) return rows;
  for (const Json& v : *vars) {
    const Json* def = firstDefinition(v);
    if (def == nullptr) {
      rows.push_back({str(v, "name"), "unknown", "No", "-", ""});
      continue;
    }
    const Json* schema = definitionSchema(def);
    std::string type = typeOf(schema);
    rows.push_back({str(v, "name"), type.empty() ? "unknown" : type,
                    requiredText(definitionRequired(def)), scopeOf(schema),
                    schema == nullptr ? "" : str(*schema, "description")});
  }
  return rows;
}

// out receives text just when the variable is not found; the tree itself is returned as rows for
// the caller to print.
Result<std::vector<std::vector<std::string>>> explainTree(const Json& cc, std::string_view variable,
                                                          std::ostream& out) {
  Lookup l = BREVIK_TRY(lookupVariable(cc, variable, out));
  Rows rows;
  // The variable's own row goes first and must exist before the walk: for an array schema
  // printSchemaTree rewrites its type column.
  rows.push_back({l.name, typeOf(l.schema), requiredText(definitionRequired(l.definition)),
                  scopeOf(l.schema)});
  printSchemaTree(l.schema, "", l.path, rows);
  return rows;
}

Result<std::vector<std::string>> explainSkeleton(const Json& cc, std::string_view variable,
                                                 std::ostream& out) {
  Lookup l = BREVIK_TRY(lookupVariable(cc, variable, out));
  Lines lines;
  std::string rule = "# " + std::string(69, '-');
  lines.push_back(rule);
  std::string title = fmt::format("# Variable: {}", l.name);
  if (!l.path.empty()) title += fmt::format(" (Focus Path: {})", text::join(l.path, "."));
  lines.push_back(title);
  lines.push_back(
      fmt::format("# Status: {}", definitionRequired(l.definition) ? "Required" : "Optional"));
  lines.push_back(rule);
  lines.push_back(fmt::format("- name: {}", l.name));
  // A container leaves the value line open for the nested lines, while a scalar or a null schema
  // is finished on that line.
  if (isContainer(l.schema)) {
    lines.push_back("  value:");
  } else {
    lines.push_back(fmt::format("  value: {}", placeholder(l.schema)));
  }
  // Indent 4 places the output below "  value:", which itself starts at column 2 inside the list
  // item.
  drillDown(l.schema, 4, l.path, lines);
  return lines;
}

}  // namespace brevik::inspect
