/*
 * Turns a JSON schema into a tree of shared, read-only nodes and walks custom objects against it
 * in three ways: dropping or listing unknown fields, filling in defaults, and collecting
 * violations. Parsing reads a node's own keywords first and then recurses into its sub-schemas.
 * The walks descend object and schema side by side; pruning and validation also pass down a path
 * text such as spec.items[2].name and a vector that gathers their findings, so the nodes hold no
 * state about an object. Pruning and defaulting edit the object in place, and validation expects
 * to see the result of both.
 */
#include "schema.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>
#include <set>

#include "store.hpp"
#include "util/text.hpp"

namespace sim {

using brevik::fail;

namespace {

// The empty string stands for a schema without a type key, which parse() reads as "". Such a
// schema accepts values of whatever JSON type, unless it is int-or-string.
const std::set<std::string, std::less<>> kTypes = {"",       "object",  "array",  "string",
                                                   "number", "integer", "boolean"};

// Root fields get no leading dot: an empty path with "spec" gives "spec", while "spec" with "n"
// gives "spec.n". validateAt() relies on the empty path to recognise the root object.
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexed(const std::string& path, size_t i) {
  return fmt::format("{}[{}]", path, i);
}

// Go's %v of a float64 (strconv 'g' with the shortest digits): exponent form when the decimal
// exponent is below -4 or at least 6, so 1e+06 and 2.147483647e+09, but 123456 and 0.5.
std::string goFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so it fits the buffer
  // and ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // "-1.2345e+06"
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  // The digits are collected without sign or point, and exp then says where the point belongs:
  // 12.5 arrives as 1.25e+01 and becomes digits "125" with exp 1.
  std::string digits;
  for (char c : mant)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // 1234500 has digits "12345" and exp 6, which gives 1.2345e+06. The exponent is padded to two
  // digits, as Go writes it.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  // 0.05 has digits "5" and exp -2, so one zero goes between the point and the digits.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // With no fraction left, zeros fill up to the units place: 1200 has digits "12" and exp 3, so
  // two zeros are added. Otherwise the point goes after exp + 1 digits, turning "125" with exp 1
  // into 12.5.
  if (static_cast<int>(digits.size()) <= exp + 1)
    return out + digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  return out + digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
         digits.substr(static_cast<size_t>(exp + 1));
}

std::string jsonTypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // Must come before the is_number() test, which is also true for integers. A value held as a
  // float, such as 1.0, is named "number" here even though isIntegral() accepts it.
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// A float with no fractional part counts as an integer, so 3.0 satisfies type integer and 3.5 does
// not. The isfinite() test is needed because infinity equals its own floor.
bool isIntegral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && d == std::floor(d);
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "né" is three bytes but
// counts as 2. minLength and maxLength are compared with this count.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool isDateTime(const std::string& s) {
  // RFC 3339: 2006-01-02T15:04:05[.frac](Z|±hh:mm); a space or lower case t also passes.
  static const std::regex re(
      R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  if (!std::regex_match(s, re)) return false;
  // The fixed offsets and the stoi() calls depend on the regex match above, which guarantees
  // digits in these columns. The regex checks the shape alone, so the ranges are tested here;
  // second 60 is let through for leap seconds.
  int mo = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  int h = std::stoi(s.substr(11, 2)), mi = std::stoi(s.substr(14, 2)),
      se = std::stoi(s.substr(17, 2));
  return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && se <= 60;
}

bool isDate(const std::string& s) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}$)");
  if (!std::regex_match(s, re)) return false;
  int mo = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  return mo >= 1 && mo <= 12 && d >= 1 && d <= 31;
}

// Accepts the standard alphabet with mandatory padding: "YQ==" passes, "YQ" fails on its length.
// The empty string passes.
bool isBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      ++pad;
      // Padding may stand in the last two places only. The subtraction cannot wrap, because a
      // non-empty string that got past the length test has at least four characters.
      if (i < s.size() - 2) return false;
      continue;
    }
    if (pad > 0) return false;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return pad <= 2;
}

bool isUuid(const std::string& s) {
  static const std::regex re(
      R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return std::regex_match(s, re);
}

bool isIp(const std::string& s, int family) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families passed in.
  unsigned char buf[16];
  return inet_pton(family, s.c_str(), buf) == 1;
}

bool isCidr(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string ip = s.substr(0, slash), bits = s.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || p != bits.data() + bits.size() || bits.empty()) return false;
  if (isIp(ip, AF_INET)) return n >= 0 && n <= 32;
  if (isIp(ip, AF_INET6)) return n >= 0 && n <= 128;
  return false;
}

bool isGoDuration(const std::string& s) {
  // One or more number-and-unit pairs, so "1h30m" and "-1.5s" pass. A bare number needs a unit,
  // except for zero.
  static const std::regex re(R"(^[-+]?((\d+(\.\d*)?|\.\d+)(ns|us|µs|ms|s|m|h))+$|^[-+]?0$)");
  return std::regex_match(s, re);
}

// Whether the string satisfies a format; unknown formats (int32, int64, double on strings,
// password, ...) pass, as they do in the API server.
bool formatOk(const std::string& format, const std::string& s) {
  if (format == "date-time") return isDateTime(s);
  if (format == "date") return isDate(s);
  if (format == "byte") return isBase64(s);
  if (format == "uuid") return isUuid(s);
  if (format == "ipv4") return isIp(s, AF_INET);
  if (format == "ipv6") return isIp(s, AF_INET6);
  if (format == "cidr") return isCidr(s);
  if (format == "duration") return isGoDuration(s);
  return true;
}

// A bound that is absent or not a number reads as unset, and validateAt() then skips its check.
std::optional<int64_t> intField(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_number()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<double> numField(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string mapKeyText(const Json& item, const std::vector<std::string>& keys) {
  // Go's %#v of map[string]interface{}: map[string]interface {}{"name":"a"}
  std::string out = "map[string]interface {}{";
  bool first = true;
  // Keys are written in the order of the schema's list. For keys name and port, an item with name
  // "a" and port 80 gives map[string]interface {}{"name":"a", "port":80}.
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    auto it = item.find(k);
    out += brevik::text::quote(k) + ":";
    if (it == item.end()) {
      out += "interface {}(nil)";
    } else if (it->is_string()) {
      out += brevik::text::quote(it->get<std::string>());
    } else {
      out += it->dump();
    }
  }
  return out + "}";
}

}  // namespace

std::string badValueText(const Json& v) {
  if (v.is_null()) return "\"null\"";
  if (v.is_string()) return brevik::text::quote(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers are split from floats before goFloat() can see them: the integer 1000000 prints in
  // full, while the float 1000000.0 prints as 1e+06.
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return goFloat(v.get<double>());
  return v.dump();
}

std::string joinFieldErrors(const std::vector<FieldError>& errs) {
  // An empty list does not take this branch and comes out as "[]", so callers that want no text
  // for no errors must test for that first.
  if (errs.size() == 1) return errs.front().text();
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) out += ", ";
    out += errs[i].text();
  }
  return out + "]";
}

// ---- parsing --------------------------------------------------------------------------------

brevik::Result<SchemaPtr> Schema::parse(const Json& j) {
  if (!j.is_object()) return fail("a schema must be an object", brevik::ErrorKind::Invalid);
  auto s = std::make_shared<Schema>();
  // value() falls back to the default for a missing key but throws when the key holds another JSON
  // type, such as a string under nullable. The catch below turns that into an Invalid error.
  try {
    s->type = j.value("type", "");
    if (!kTypes.contains(s->type))
      return fail(fmt::format("unknown type {}", brevik::text::quote(s->type)),
                  brevik::ErrorKind::Invalid);
    s->format = j.value("format", "");
    s->pattern = j.value("pattern", "");
    s->nullable = j.value("nullable", false);
    s->preserveUnknown = j.value("x-kubernetes-preserve-unknown-fields", false);
    s->intOrString = j.value("x-kubernetes-int-or-string", false);
    s->embeddedResource = j.value("x-kubernetes-embedded-resource", false);
    s->uniqueItems = j.value("uniqueItems", false);
    s->listType = j.value("x-kubernetes-list-type", "");
    if (j.contains("x-kubernetes-list-map-keys"))
      s->listMapKeys = j["x-kubernetes-list-map-keys"].get<std::vector<std::string>>();
    if (j.contains("required")) s->required = j["required"].get<std::vector<std::string>>();
    if (j.contains("default")) s->defaultValue = j["default"];
    // An enum that is not an array leaves enumValues unset, so the values are not restricted.
    // validateAt() can therefore iterate over it without testing its type.
    if (j.contains("enum") && j["enum"].is_array()) s->enumValues = j["enum"];
    s->minimum = numField(j, "minimum");
    s->maximum = numField(j, "maximum");
    s->exclusiveMinimum = j.value("exclusiveMinimum", false);
    s->exclusiveMaximum = j.value("exclusiveMaximum", false);
    s->minLength = intField(j, "minLength");
    s->maxLength = intField(j, "maxLength");
    s->minItems = intField(j, "minItems");
    s->maxItems = intField(j, "maxItems");
    s->minProperties = intField(j, "minProperties");
    s->maxProperties = intField(j, "maxProperties");
  } catch (const Json::exception& e) {
    return fail(e.what(), brevik::ErrorKind::Invalid);
  }
  // Sub-schemas are parsed by recursion, so one bad node anywhere below makes the whole parse
  // fail. The second macro argument names the step, for instance "properties.spec".
  if (auto it = j.find("properties"); it != j.end()) {
    if (!it->is_object())
      return fail("properties must be an object", brevik::ErrorKind::Invalid);
    for (auto p = it->begin(); p != it->end(); ++p)
      s->properties[p.key()] = BREVIK_TRY_WRAP(parse(p.value()), "properties." + p.key());
  }
  if (auto it = j.find("additionalProperties"); it != j.end() && it->is_object())
    s->additionalProperties = BREVIK_TRY_WRAP(parse(*it), "additionalProperties");
  if (auto it = j.find("items"); it != j.end() && it->is_object())
    s->items = BREVIK_TRY_WRAP(parse(*it), "items");
  return SchemaPtr(std::move(s));
}

// ---- pruning --------------------------------------------------------------------------------

std::vector<std::string> Schema::prune(Json& obj) const {
  std::vector<std::string> out;
  pruneAt(obj, "", true, out, true);
  return out;
}

std::vector<std::string> Schema::unknownFields(const Json& obj) const {
  std::vector<std::string> out;
  // pruneAt() takes a mutable reference, so it works on a copy here; with apply false it records
  // paths and erases nothing.
  Json copy = obj;
  pruneAt(copy, "", true, out, false);
  return out;
}

void Schema::pruneAt(Json& v, const std::string& path, bool root, std::vector<std::string>& out,
                     bool apply) const {
  if (v.is_array()) {
    // Without an items schema the elements cannot be judged, so they are kept whole and
    // unreported.
    if (!items) return;
    for (size_t i = 0; i < v.size(); ++i) items->pruneAt(v[i], indexed(path, i), false, out, apply);
    return;
  }
  if (!v.is_object()) return;
  // A shortcut for a schema that does nothing but preserve: the loop below would find no field to
  // descend into and none to drop.
  if (type.empty() && properties.empty() && !additionalProperties && preserveUnknown) return;
  std::vector<std::string> drop;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // These keys are kept whole, including their content, even if the schema declares properties
    // for them. The root flag is passed as false to nested values, so deeper down the exception
    // depends on embeddedResource.
    if ((root || embeddedResource) &&
        (key == "apiVersion" || key == "kind" || key == "metadata"))
      continue;
    if (auto p = properties.find(key); p != properties.end()) {
      p->second->pruneAt(it.value(), child(path, key), false, out, apply);
    } else if (additionalProperties) {
      additionalProperties->pruneAt(it.value(), child(path, key), false, out, apply);
    } else if (!preserveUnknown) {
      // The walk does not descend into an unknown field, so its topmost path is reported once: an
      // unknown spec.foo holding {"bar":1} yields "spec.foo" and not "spec.foo.bar".
      out.push_back(child(path, key));
      drop.push_back(key);
    }
  }
  // Erasing waits until the loop is done, because removing a key during the walk would invalidate
  // the iterator.
  if (apply)
    for (const auto& k : drop) v.erase(k);
}

// ---- defaulting -----------------------------------------------------------------------------

void Schema::applyDefaults(Json& obj) const {
  defaultAt(obj);
}

// Defaults are filled in by the parent, from the schema of the property, so a default on the root
// schema itself is not applied.
void Schema::defaultAt(Json& v) const {
  if (v.is_array()) {
    if (items)
      for (auto& e : v) items->defaultAt(e);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, prop] : properties) {
    auto it = v.find(key);
    // An explicit null on a non-nullable property is treated like a missing one: it takes the
    // default or is removed. Removing it lets validateAt() report a required field as missing,
    // since that check looks for the key and not the value.
    if (it != v.end() && it->is_null() && !prop->nullable) {
      if (prop->defaultValue) {
        *it = *prop->defaultValue;
      } else {
        v.erase(it);
        continue;
      }
    } else if (it == v.end()) {
      if (!prop->defaultValue) continue;
      v[key] = *prop->defaultValue;
    }
    // Runs after the default is in place so that nested defaults fill it too: a missing spec with
    // default {} and a replicas default of 1 becomes {"replicas":1}. A missing property without a
    // default was skipped above, so defaults nested in it do not create it.
    prop->defaultAt(v[key]);
  }
  if (additionalProperties)
    for (auto it = v.begin(); it != v.end(); ++it) additionalProperties->defaultAt(it.value());
}

// ---- validation -----------------------------------------------------------------------------

std::vector<FieldError> Schema::validate(const Json& obj) const {
  std::vector<FieldError> out;
  validateAt(obj, "", out);
  return out;
}

bool Schema::typeMatches(const Json& v) const {
  // int-or-string takes precedence over the type keyword, which is not consulted in that case.
  if (intOrString) return v.is_string() || isIntegral(v);
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "integer") return isIntegral(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  return true;
}

void Schema::validateAt(const Json& v, const std::string& path,
                        std::vector<FieldError>& out) const {
  auto invalidValue = [&](const Json& bad, const std::string& detail) {
    out.push_back({"FieldValueInvalid", path,
                   fmt::format("Invalid value: {}: {}", badValueText(bad), detail)});
  };
  // An accepted null ends the checks here, so it is not compared with the enum either. On a typed,
  // non-nullable schema null goes on to fail the type check.
  if (v.is_null() && (nullable || (type.empty() && !intOrString))) return;
  if (!typeMatches(v)) {
    std::string want = intOrString ? "integer,string" : type;
    std::string got = jsonTypeName(v);
    out.push_back({"FieldValueTypeInvalid", path,
                   fmt::format("Invalid value: {}: {} in body must be of type {}: {}",
                               brevik::text::quote(got), path, want, brevik::text::quote(got))});
    // A value of the wrong type yields this one error; its enum, bounds and children are not
    // examined.
    return;
  }
  // Json equality compares numbers by value, so 1.0 matches an enum entry 1. A mismatch does not
  // end the checks, and the bounds below can add further errors.
  if (enumValues && std::find(enumValues->begin(), enumValues->end(), v) == enumValues->end()) {
    std::string supported;
    for (const auto& e : *enumValues) {
      if (!supported.empty()) supported += ", ";
      supported += brevik::text::quote(e.is_string() ? e.get<std::string>() : e.dump());
    }
    out.push_back(
        {"FieldValueNotSupported", path,
         fmt::format("Unsupported value: {}: supported values: {}", badValueText(v), supported)});
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t n = runeCount(s);
    if (maxLength && static_cast<int64_t>(n) > *maxLength)
      out.push_back({"FieldValueTooLong", path,
                     fmt::format("Too long: may not be more than {} bytes", *maxLength)});
    if (minLength && static_cast<int64_t>(n) < *minLength)
      invalidValue(v, fmt::format("{} in body should be at least {} chars long", path, *minLength));
    if (!pattern.empty()) {
      try {
        // regex_search() looks for a match anywhere in the string, so "b+" accepts "abc"; a
        // pattern has to carry its own ^ and $ to cover the whole value.
        std::regex re(pattern, std::regex::ECMAScript);
        if (!std::regex_search(s, re))
          invalidValue(v, fmt::format("{} in body should match '{}'", path, pattern));
      } catch (const std::regex_error&) {
        // A pattern this engine cannot read is not checked.
      }
    }
    if (!format.empty() && !formatOk(format, s))
      invalidValue(v, fmt::format("{} in body must be of type {}: {}", path, format,
                                  brevik::text::quote(s)));
    return;
  }
  if (v.is_number()) {
    double d = v.get<double>();
    // The exclusive flags are booleans that modify the bound. With minimum 1, the value 1 passes,
    // and with exclusiveMinimum set as well it fails.
    if (minimum && (exclusiveMinimum ? d <= *minimum : d < *minimum))
      invalidValue(v, fmt::format("{} in body should be greater than {}{}", path,
                                  exclusiveMinimum ? "" : "or equal to ", goFloat(*minimum)));
    if (maximum && (exclusiveMaximum ? d >= *maximum : d > *maximum))
      invalidValue(v, fmt::format("{} in body should be less than {}{}", path,
                                  exclusiveMaximum ? "" : "or equal to ", goFloat(*maximum)));
    if (type == "integer" && format == "int32" && (d < -2147483648.0 || d > 2147483647.0))
      invalidValue(v, fmt::format("{} in body must be of type int32: {}", path,
                                  brevik::text::quote(badValueText(v))));
    return;
  }
  if (v.is_array()) {
    int64_t n = static_cast<int64_t>(v.size());
    if (maxItems && n > *maxItems)
      out.push_back({"FieldValueTooMany", path,
                     fmt::format("Too many: {}: must have at most {} items", n, *maxItems)});
    // The error shows the number of items as the bad value, not the array itself.
    if (minItems && n < *minItems)
      invalidValue(Json(n), fmt::format("{} in body should have at least {} items", path, *minItems));
    if (listType == "set" || uniqueItems) {
      // Each element is compared with those before it, so the first occurrence is not reported:
      // ["a","b","a"] gives one error, at index 2. The cost grows with the square of the length.
      for (size_t i = 1; i < v.size(); ++i)
        if (std::find(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v[i]) !=
            v.begin() + static_cast<std::ptrdiff_t>(i))
          out.push_back({"FieldValueDuplicate", indexed(path, i),
                         "Duplicate value: " + badValueText(v[i])});
    } else if (listType == "map" && !listMapKeys.empty()) {
      std::vector<Json> seen;
      for (size_t i = 0; i < v.size(); ++i) {
        // Elements that are not objects have no keys to compare; the items schema below reports
        // them if it demands objects.
        if (!v[i].is_object()) continue;
        Json key = Json::array();
        // The key values form a tuple, and a missing key counts as null. Two items that both lack
        // the key and agree on the others are therefore duplicates.
        for (const auto& k : listMapKeys) key.push_back(v[i].value(k, Json()));
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
          out.push_back({"FieldValueDuplicate", indexed(path, i),
                         "Duplicate value: " + mapKeyText(v[i], listMapKeys)});
        } else {
          seen.push_back(std::move(key));
        }
      }
    }
    if (items)
      for (size_t i = 0; i < v.size(); ++i) items->validateAt(v[i], indexed(path, i), out);
    return;
  }
  if (v.is_object()) {
    int64_t n = static_cast<int64_t>(v.size());
    if (maxProperties && n > *maxProperties)
      out.push_back({"FieldValueTooMany", path,
                     fmt::format("Too many: {}: must have at most {} items", n, *maxProperties)});
    if (minProperties && n < *minProperties)
      invalidValue(Json(n), fmt::format("{} in body should have at least {} properties", path,
                                        *minProperties));
    for (const auto& r : required)
      if (!v.contains(r)) out.push_back({"FieldValueRequired", child(path, r), "Required value"});
    for (auto it = v.begin(); it != v.end(); ++it) {
      // An empty path means the root here. These three fields are not checked against their
      // property schemas, though the required list above still applies to them.
      if (path.empty() && (it.key() == "apiVersion" || it.key() == "kind" || it.key() == "metadata"))
        continue;
      if (auto p = properties.find(it.key()); p != properties.end()) {
        p->second->validateAt(it.value(), child(path, it.key()), out);
      } else if (additionalProperties) {
        additionalProperties->validateAt(it.value(), child(path, it.key()), out);
      }
    }
  }
}

}  // namespace sim
