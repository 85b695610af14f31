// Known faults of the YAML reader (util/yamljson) that the fuzz targets step around, so that a run
// goes on finding other faults instead of stopping at the same one each time. Each guard goes once
// the reader handles its case; fuzz/known/ holds an input that shows each fault.
#pragma once

#include <string>

#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace fuzz {

// yaml::dump writes every key as an implicit key, which YAML limits to 1024 characters: a longer
// one (in its written form, where a control character takes six) does not read back
// (fuzz/known/yaml-long-key.yaml). True when some key of the value is long enough for that.
inline bool hasLongKey(const brevik::Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key().size() > 1024 / 6 || hasLongKey(it.value())) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (hasLongKey(item)) return true;
    }
  }
  return false;
}

// yaml::parseAll passes invalid UTF-8 of a file into its texts, and yaml::dump then throws
// (nlohmann's type_error 316, from the double-quoted form of a text) instead of writing them
// (fuzz/known/yaml-invalid-utf8.yaml). Targets that write parsed YAML back skip that step for a
// value with such a text: whether every text (keys included) is well-formed UTF-8.
inline bool validUtf8(const brevik::Json& v) {
  if (v.is_string()) return brevik::text::isValidUtf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!brevik::text::isValidUtf8(it.key()) || !validUtf8(it.value())) return false;
    }
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!validUtf8(item)) return false;
    }
  }
  return true;
}

}  // namespace fuzz
