// YAML <-> JSON. Every structured value in the plug-in is an nlohmann::ordered_json (keys keep
// the order they were read or inserted in); YAML is read into it and written from it.
//
//   auto docs = yaml::parseAll(fileText);        // one value per YAML document
//   std::string out = yaml::dump(value);         // block style, lists at their key's indent
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace brevik {

using Json = nlohmann::ordered_json;

namespace yaml {

// Parses every document of a multi-document YAML stream. Plain scalars resolve as YAML 1.2's core
// schema (null, true/false, integers, floats); quoted scalars are always text. Documents that are
// empty (only comments or "---") or null ("null", "~", "!!null") are dropped. Invalid UTF-8 reads
// as U+FFFD. Errors carry the parser's line and column.
[[nodiscard]] Result<std::vector<Json>> parseAll(std::string_view text);

// Parses a single document; an empty stream gives null; more than one document is an error.
[[nodiscard]] Result<Json> parse(std::string_view text);

// Block-style YAML of the value, ending with a line break (scalars too). Texts that would read
// back as another type are double-quoted, and so are texts with control characters or characters
// a reader takes for line breaks (escaped); texts that cannot be plain are single-quoted. Keys
// longer than 1024 characters as written are explicit ("? key", then ": value").
std::string dump(const Json& value);

// Several documents separated by "---" lines.
std::string dumpAll(const std::vector<Json>& docs);

}  // namespace yaml

namespace json {

// Parses JSON; failures carry the parser's message.
[[nodiscard]] Result<Json> parse(std::string_view text);

// A copy with every object's keys in sorted order (as serialisers of plain maps print them).
Json sortedKeys(const Json& value);

// The natural text form of a value: texts as they are, numbers and booleans as printed, null as
// "<nil>", lists "[a b]", maps "map[k:v]" with sorted keys.
std::string stringify(const Json& value);

}  // namespace json
}  // namespace brevik
