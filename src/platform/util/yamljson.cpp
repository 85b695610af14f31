#include "util/yamljson.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/text.hpp"

namespace brevik {
namespace {

// The deepest nesting of collections the YAML and JSON readers take.
constexpr int kMaxDepth = 1000;

}  // namespace

namespace json {
namespace {

// Builds an object key by key in insertion order; a key set again keeps its place and takes the
// new value. Linear in the number of keys, where the object's own insertion searches its keys.
class ObjectBuilder {
 public:
  void set(std::string key, Json value);
  Json take() { return std::move(object_); }

 private:
  using Items = std::vector<std::pair<const std::string, Json>>;
  static constexpr std::size_t kIndexFrom = 16;
  Json object_ = Json::object();
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace
}  // namespace json

namespace yaml {
namespace {

// The largest YAML text the readers take.
constexpr std::size_t kMaxDocumentBytes = 32u << 20;

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool isTrueWord(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isFalseWord(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// YAML 1.1 words that older readers take for booleans; quoted on output so both kinds agree.
bool isLegacyBoolWord(std::string_view s) {
  static const char* words[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                "on", "On", "ON", "off", "Off", "OFF"};
  return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return s == w; });
}

std::optional<Json> resolveInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, base);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t{1} << 63) return std::nullopt;
    return Json(static_cast<int64_t>(0 - v));
  }
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Json(static_cast<int64_t>(v));
  return Json(v);
}

std::optional<Json> resolveFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return Json(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Json(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0, fracDigits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (digits == 0 && fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string copy(s[0] == '+' ? s.substr(1) : s);
  return Json(std::strtod(copy.c_str(), nullptr));
}

// What a plain scalar reads as. Most plain scalars are text; only those that begin as a null,
// boolean or number word can be anything else, so the others skip the checks.
Json resolvePlain(std::string s) {
  if (s.empty()) return Json(nullptr);
  static constexpr std::string_view kMayResolve = "0123456789+-.~nNtTfF";
  if (kMayResolve.find(s.front()) == std::string_view::npos) return Json(std::move(s));
  if (isNullWord(s)) return Json(nullptr);
  if (isTrueWord(s)) return Json(true);
  if (isFalseWord(s)) return Json(false);
  if (auto i = resolveInt(s)) return *i;
  if (auto f = resolveFloat(s)) return *f;
  return Json(std::move(s));
}

// What a stream's documents may expand to. Aliases let a few hundred bytes stand for billions
// of values; without them values and text cost about what they take in the file, so the
// expansion is allowed sixteen times the text's size (and 64 Ki for the smallest files).
struct Budget {
  std::size_t left;

  explicit Budget(std::size_t textSize) : left(16 * textSize + (64u << 10)) {}

  bool spend(std::size_t cost) {
    if (cost > left) return false;
    left -= cost;
    return true;
  }
};

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// A value of a tagged scalar: text for the non-specific tag of quoted scalars ("!") and "!!str",
// the standard types for their tags, and the core schema (as for plain scalars) for other tags.
Result<Json> scalarValue(std::string_view tag, std::string v) {
  std::string_view type;
  if (tag.starts_with(kCoreTag)) type = tag.substr(kCoreTag.size());
  else if (tag.starts_with("!!")) type = tag.substr(2);
  if (tag == "!" || type == "str") return Json(std::move(v));
  if (type == "int") {
    if (auto i = resolveInt(v)) return *i;
    return fail("cannot decode " + v + " as an integer", ErrorKind::Invalid);
  }
  if (type == "float") {
    if (auto f = resolveFloat(v)) return *f;
    if (auto i = resolveInt(v)) return Json(static_cast<double>(i->get<int64_t>()));
    return fail("cannot decode " + v + " as a float", ErrorKind::Invalid);
  }
  if (type == "bool") {
    if (isTrueWord(v)) return Json(true);
    if (isFalseWord(v)) return Json(false);
    return fail("cannot decode " + v + " as a bool", ErrorKind::Invalid);
  }
  if (type == "null") return Json(nullptr);
  return resolvePlain(std::move(v));
}

std::string_view chars(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Builds the documents straight from the parser's events, with no node graph in between. An
// alias is a copy of its anchor's value and costs what that value cost to build, so the budget
// sees the whole expansion. The number of events is bounded as well (the parser gives a few per
// byte at most), so that no text makes the reader work without end.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::size_t textSize)
      : budget_(textSize), eventsLeft_(4 * textSize + 64) {}

  std::vector<Json> take() { return std::move(docs_); }
  const Error& error() const { return *error_; }

  // Takes the parser's next event; false when the documents cannot be built (see error()).
  bool handle(const yaml_event_t& e) {
    if (eventsLeft_-- == 0) return stop(Error("the YAML text could not be read", ErrorKind::Invalid));
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        anchors_.clear();
        root_.reset();
        return true;
      case YAML_DOCUMENT_END_EVENT:
        // Empty documents (only comments or "---") and null ones are dropped.
        if (root_ && !root_->is_null()) docs_.push_back(std::move(*root_));
        root_.reset();
        return true;
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(std::string(chars(e.data.alias.anchor)));
        if (it == anchors_.end()) return stop(Error("unknown anchor", ErrorKind::Invalid));
        return spend(it->second.cost) && put(Json(it->second.value), nullptr, {}, it->second.cost);
      }
      case YAML_SCALAR_EVENT:
        return scalar(e);
      case YAML_SEQUENCE_START_EVENT:
        return open(chars(e.data.sequence_start.anchor), false);
      case YAML_MAPPING_START_EVENT:
        return open(chars(e.data.mapping_start.anchor), true);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      default:
        return true;
    }
  }

 private:
  struct Frame {
    bool isMap = false;
    std::string anchor;
    std::size_t leftAtStart = 0;  // the budget when the collection began: its cost at the end
    Json array;
    json::ObjectBuilder object;
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };
  struct Anchored {
    Json value;
    std::size_t cost = 0;
  };

  bool stop(Error e) {
    error_ = std::move(e);
    return false;
  }
  bool spend(std::size_t cost) {
    if (budget_.spend(cost)) return true;
    return stop(Error("the YAML document expands to too many values (aliases nested too deeply?)",
                      ErrorKind::Invalid));
  }

  bool scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    const std::size_t cost = 1 + text.size();
    if (!spend(cost)) return false;
    const std::string_view anchor = chars(s.anchor);
    const bool plain = s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE;
    // A plain null word reads as null, and as the key "null" (so do "~" and an empty key).
    const bool null = plain && isNullWord(text);
    const bool isKey = !stack_.empty() && stack_.back().isMap && !stack_.back().key;
    if (isKey && s.tag == nullptr && anchor.empty()) {
      stack_.back().key = null ? std::string("null") : std::move(text);  // a key keeps its text
      return true;
    }
    std::optional<std::string> raw;
    if (isKey && !null) raw = text;
    Result<Json> v = s.tag != nullptr ? scalarValue(chars(s.tag), std::move(text))
                     : null           ? Result<Json>(Json(nullptr))
                     : plain          ? Result<Json>(resolvePlain(std::move(text)))
                                      : Result<Json>(Json(std::move(text)));
    if (!v) return stop(v.error());
    return put(std::move(*v), raw ? &*raw : nullptr, anchor, cost);
  }

  bool open(std::string_view anchor, bool isMap) {
    if (!spend(1)) return false;
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      return stop(Error("the YAML document is nested too deeply", ErrorKind::Invalid));
    }
    Frame f;
    f.isMap = isMap;
    f.anchor = anchor;
    f.leftAtStart = budget_.left + 1;
    if (!isMap) f.array = Json::array();
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    if (stack_.empty()) return true;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json v = f.isMap ? f.object.take() : std::move(f.array);
    return put(std::move(v), nullptr, f.anchor, f.leftAtStart - budget_.left);
  }

  // Places a finished value in its parent (or as the document's root); `raw` is a scalar's text,
  // which is what a mapping key keeps.
  bool put(Json v, std::string* raw, std::string_view anchor, std::size_t cost) {
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{v, cost};
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& parent = stack_.back();
    if (!parent.isMap) {
      parent.array.push_back(std::move(v));
      return true;
    }
    if (!parent.key) {
      if (raw != nullptr) {
        parent.key = std::move(*raw);
      } else if (v.is_null()) {
        parent.key = "null";
      } else if (v.is_string()) {
        parent.key = std::move(v.get_ref<std::string&>());
      } else {
        return stop(Error("mapping keys must be scalars", ErrorKind::Invalid));
      }
      return true;
    }
    parent.object.set(std::move(*parent.key), std::move(v));
    parent.key.reset();
    return true;
  }

  Budget budget_;
  std::size_t eventsLeft_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<Json> root_;
  std::vector<Json> docs_;
  std::optional<Error> error_;
};

// The parser and the event it last gave, released however the reading ends.
struct Parser {
  yaml_parser_t parser{};
  bool ready = false;
  Parser() { ready = yaml_parser_initialize(&parser) != 0; }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};
struct Event {
  yaml_event_t event{};
  ~Event() { yaml_event_delete(&event); }
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// The parser's error with the place it refers to (lines and columns count from 1).
Error syntaxError(const yaml_parser_t& p, std::string_view text, bool utf8) {
  const std::string problem = p.problem != nullptr ? p.problem : "the text cannot be parsed";
  if (p.error == YAML_MEMORY_ERROR) return Error("not enough memory to read the YAML text", ErrorKind::Invalid);
  if (p.error == YAML_READER_ERROR) {
    // Errors of the decoding layer carry a byte offset.
    if (!utf8) return Error(fmt::format("invalid YAML at byte {}: {}", p.problem_offset, problem), ErrorKind::Invalid);
    const std::string_view before = text.substr(0, std::min(p.problem_offset, text.size()));
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return Error(fmt::format("invalid YAML at line {}, column {}: {}", line + 1,
                             before.size() - lineStart + 1, problem),
                 ErrorKind::Invalid);
  }
  std::string msg = fmt::format("invalid YAML at line {}, column {}: {}", p.problem_mark.line + 1,
                                p.problem_mark.column + 1, problem);
  if (p.context != nullptr) {
    msg += fmt::format(" ({} started at line {}, column {})", p.context, p.context_mark.line + 1,
                       p.context_mark.column + 1);
  }
  return Error(msg, ErrorKind::Invalid);
}

// ---- emitter -------------------------------------------------------------------------------

// A character that a YAML text may not hold as it is, at s[i] (len is its length): the parser
// refuses control characters and U+FFFE and U+FFFF, takes NEL, U+2028 and U+2029 for line breaks
// and drops a byte-order mark at the start of a line. Its code point, or -1 for any other.
int32_t escapedAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char c = at(0);
  len = 1;
  if ((c < 0x20 && c != '\n') || c == 0x7F) return c;
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    len = 2;
    return at(1);
  }
  if ((c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) ||
      (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) ||
      (c == 0xEF && at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF))) {
    len = 3;
    return ((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
  }
  return -1;
}

bool needsDoubleQuotes(std::string_view s) {
  if (!text::isValidUtf8(s)) return true;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (escapedAt(s, i, len) >= 0) return true;
  }
  return false;
}

bool canBePlain(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
  static const std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string_view::npos) {
    // "-x", "?x" and ":x" are allowed plain when followed by a non-space, except a lone "-".
    if (!((s.front() == '-' || s.front() == '?' || s.front() == ':') && s.size() > 1 && s[1] != ' '))
      return false;
    if (s.rfind("---", 0) == 0) return false;
  }
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.back() == ':') return false;
  // "..." ends a document and a leading byte-order mark is dropped by readers: both need quotes.
  if (s.starts_with("...") || s.starts_with("\xEF\xBB\xBF")) return false;
  if (s.find('\n') != std::string_view::npos || s.find('\t') != std::string_view::npos) return false;
  return true;
}

bool readsAsOtherType(const std::string& s) {
  if (isLegacyBoolWord(s) || s == "<<") return true;
  Json r = resolvePlain(s);
  return !r.is_string();
}

// JSON's escapes, and \uXXXX for the characters of escapedAt; invalid UTF-8 is written as U+FFFD.
std::string doubleQuoted(std::string_view s) {
  std::string repaired;
  if (!text::isValidUtf8(s)) {
    repaired = text::validUtf8(s);
    s = repaired;
  }
  std::string out = "\"";
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    const int32_t cp = escapedAt(s, i, len);
    switch (cp) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case -1:
        if (s[i] == '"' || s[i] == '\\') out += '\\';
        if (s[i] == '\n') out += "\\n";
        else out += s[i];
        break;
      default: out += fmt::format("\\u{:04x}", cp);
    }
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  out += '\'';
  return out;
}

bool literalOk(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.front() == '\n') return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return false;
    start = end + 1;
  }
  return true;
}

void emitScalarString(std::string& out, const std::string& s, int indent) {
  if (needsDoubleQuotes(s)) {
    out += doubleQuoted(s);
  } else if (s.find('\n') != std::string::npos) {
    if (!literalOk(s)) {
      out += doubleQuoted(s);
      return;
    }
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    std::string pad(static_cast<size_t>(indent + 2), ' ');
    std::string_view body(s);
    if (trailing > 0) body.remove_suffix(trailing);
    size_t start = 0;
    for (;;) {
      size_t end = body.find('\n', start);
      std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      out += '\n';
      if (!line.empty()) out += pad;
      out += line;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (size_t i = 1; i < trailing; ++i) out += '\n';
  } else if (readsAsOtherType(s)) {
    out += doubleQuoted(s);
  } else if (!canBePlain(s)) {
    out += singleQuoted(s);
  } else {
    out += s;
  }
}

std::string scalarText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return v.dump();
    }
    default: return v.dump();
  }
}

bool isEmptyCollection(const Json& v) { return (v.is_object() || v.is_array()) && v.empty(); }

void emit(std::string& out, const Json& v, int indent);

void emitKey(std::string& out, const std::string& key) {
  if (needsDoubleQuotes(key) || key.find('\n') != std::string::npos) out += doubleQuoted(key);
  else if (readsAsOtherType(key)) out += doubleQuoted(key);
  else if (!canBePlain(key)) out += singleQuoted(key);
  else out += key;
}

// An implicit key ("key: value") may take at most 1024 characters before its colon; a longer one
// is written as an explicit key, "? key" with ": value" on the next line.
constexpr std::size_t kMaxImplicitKey = 1024;

// "key:" (or "? key", a line break, the indentation and ":") from where the line's indentation
// ends.
void emitKeyColon(std::string& out, const std::string& key, int indent) {
  std::string written;
  emitKey(written, key);
  if (written.size() > kMaxImplicitKey) {
    out += "? ";
    out += written;
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
  } else {
    out += written;
  }
  out += ':';
}

// Emits a value that follows "key:" or "- " on the same line when it is a scalar.
void emitValueAfter(std::string& out, const Json& v, int indent, bool inSequence) {
  if (v.is_object() && !v.empty()) {
    if (inSequence) {
      // "- key: value" with the remaining keys aligned under the first.
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += std::string(static_cast<size_t>(indent), ' ');
        first = false;
        emitKeyColon(out, it.key(), indent);
        const Json& child = it.value();
        if ((child.is_object() || child.is_array()) && !child.empty()) {
          out += '\n';
          emit(out, child, child.is_array() ? indent : indent + 2);
        } else {
          out += ' ';
          emitValueAfter(out, child, indent, false);
        }
      }
      return;
    }
    out += '\n';
    emit(out, v, indent + 2);
    return;
  }
  if (v.is_array() && !v.empty()) {
    out += '\n';
    emit(out, v, indent);
    return;
  }
  if (v.is_object()) out += "{}";
  else if (v.is_array()) out += "[]";
  else if (v.is_string()) emitScalarString(out, v.get_ref<const std::string&>(), indent);
  else out += scalarText(v);
  out += '\n';
}

void emit(std::string& out, const Json& v, int indent) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += pad;
      emitKeyColon(out, it.key(), indent);
      const Json& child = it.value();
      if (child.is_array() && !child.empty()) {
        out += '\n';
        emit(out, child, indent);  // sequences sit at their key's indentation
      } else if (child.is_object() && !child.empty()) {
        out += '\n';
        emit(out, child, indent + 2);
      } else {
        out += ' ';
        emitValueAfter(out, child, indent, false);
      }
    }
    return;
  }
  if (v.is_array() && !v.empty()) {
    for (const auto& item : v) {
      out += pad;
      out += "- ";
      if (item.is_array() && !item.empty()) {
        // Nested sequence: "- - a".
        std::string inner;
        emit(inner, item, indent + 2);
        out += inner.substr(static_cast<size_t>(indent + 2));
      } else {
        emitValueAfter(out, item, indent + 2, true);
      }
    }
    return;
  }
  out += pad;
  emitValueAfter(out, v, indent, false);
}

}  // namespace

Result<std::vector<Json>> parseAll(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) {
    return fail(fmt::format("the YAML text is {} bytes, more than the {} bytes this reader takes",
                            text.size(), kMaxDocumentBytes),
                ErrorKind::Invalid);
  }
  // The parser decodes UTF-16 after its byte-order mark and otherwise takes UTF-8, refusing
  // invalid bytes. One stray byte of a file must not lose the whole file: it reads as U+FFFD.
  const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
  std::string repaired;
  if (!utf16 && !text::isValidUtf8(text)) {
    repaired = text::validUtf8(text);
    text = repaired;
  }
  Parser p;
  if (!p.ready) return fail("not enough memory to read the YAML text", ErrorKind::Invalid);
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  DocumentBuilder builder(text.size());
  for (;;) {
    Event e;
    if (!yaml_parser_parse(&p.parser, &e.event)) return fail(syntaxError(p.parser, text, !utf16));
    if (!builder.handle(e.event)) return fail(builder.error());
    if (e.event.type == YAML_STREAM_END_EVENT) break;
  }
  return builder.take();
}

Result<Json> parse(std::string_view text) {
  auto docs = parseAll(text);
  if (!docs) return fail(docs.error());
  if (docs->empty()) return Json(nullptr);
  if (docs->size() > 1) return fail("expected a single YAML document, found " + std::to_string(docs->size()), ErrorKind::Invalid);
  return std::move(docs->front());
}

std::string dump(const Json& value) {
  std::string out;
  if (isEmptyCollection(value) || !(value.is_object() || value.is_array())) {
    emitValueAfter(out, value, 0, false);
    return out;
  }
  emit(out, value, 0);
  return out;
}

std::string dumpAll(const std::vector<Json>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out += "---\n";
    out += dump(docs[i]);
  }
  return out;
}

}  // namespace yaml

namespace json {

namespace {

// Builds ordered values from the parser's events. The library's own builder finds each key with
// a linear search of its object, which makes large objects quadratic; ObjectBuilder does not.
class LinearBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(static_cast<binary_t::container_type&>(v)))); }
  bool start_object(std::size_t) {
    stack_.push_back(Frame{.object = ObjectBuilder{}, .isObject = true});
    return depthOk();
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Json v = stack_.back().object.take();
    stack_.pop_back();
    return put(std::move(v));
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{.array = Json::array()});
    return depthOk();
  }
  bool end_array() {
    Json v = std::move(stack_.back().array);
    stack_.pop_back();
    return put(std::move(v));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    ObjectBuilder object;
    Json array;
    std::string key;
    bool isObject = false;
  };

  bool depthOk() {
    if (stack_.size() <= static_cast<std::size_t>(kMaxDepth)) return true;
    error_ = "the JSON text is nested too deeply";
    return false;
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().isObject) {
      stack_.back().object.set(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().array.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  // One stray byte in a server's answer must not lose the whole answer: it reads as U+FFFD.
  std::string repaired;
  if (!text::isValidUtf8(text)) {
    repaired = text::validUtf8(text);
    text = repaired;
  }
  LinearBuilder builder;
  try {
    if (!Json::sax_parse(text, &builder)) {
      return fail(Error(builder.error(), ErrorKind::Invalid));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what(), ErrorKind::Invalid));
  }
  return builder.take();
}

namespace {

void ObjectBuilder::set(std::string key, Json value) {
  auto& items = static_cast<Items&>(object_.get_ref<Json::object_t&>());
  if (items.size() < kIndexFrom) {
    for (auto& [k, v] : items) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
  } else {
    if (index_.empty()) {
      for (std::size_t i = 0; i < items.size(); ++i) index_.emplace(items[i].first, i);
    }
    auto [it, fresh] = index_.emplace(key, items.size());
    if (!fresh) {
      items[it->second].second = std::move(value);
      return;
    }
  }
  items.emplace_back(std::move(key), std::move(value));
}

}  // namespace

Json sortedKeys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sortedKeys(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sortedKeys(item));
    return out;
  }
  return value;
}

std::string stringify(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("{}", v.get<double>());
    case Json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : v) items.push_back(stringify(e));
      return "[" + text::join(items, " ") + "]";
    }
    case Json::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [k, _] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::vector<std::string> items;
      for (const auto& k : keys) items.push_back(k + ":" + stringify(v.at(k)));
      return "map[" + text::join(items, " ") + "]";
    }
    default:
      return v.dump();
  }
}

}  // namespace json
}  // namespace brevik
