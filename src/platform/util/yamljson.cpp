#include "util/yamljson.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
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

// What a plain scalar reads as.
Json resolvePlain(const std::string& s) {
  if (isNullWord(s)) return Json(nullptr);
  if (isTrueWord(s)) return Json(true);
  if (isFalseWord(s)) return Json(false);
  if (auto i = resolveInt(s)) return *i;
  if (auto f = resolveFloat(s)) return *f;
  return Json(s);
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

// A value of a plain or tagged scalar: the YAML 1.2 core schema for plain scalars ("?"), text for
// quoted ones ("!"), and the standard tags.
Result<Json> scalarValue(const std::string& tag, const std::string& v) {
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return Json(v);
  if (tag == "tag:yaml.org,2002:int" || tag == "!!int") {
    if (auto i = resolveInt(v)) return *i;
    return fail("cannot decode " + v + " as an integer", ErrorKind::Invalid);
  }
  if (tag == "tag:yaml.org,2002:float" || tag == "!!float") {
    if (auto f = resolveFloat(v)) return *f;
    if (auto i = resolveInt(v)) return Json(static_cast<double>(i->get<int64_t>()));
    return fail("cannot decode " + v + " as a float", ErrorKind::Invalid);
  }
  if (tag == "tag:yaml.org,2002:bool" || tag == "!!bool") {
    if (isTrueWord(v)) return Json(true);
    if (isFalseWord(v)) return Json(false);
    return fail("cannot decode " + v + " as a bool", ErrorKind::Invalid);
  }
  if (tag == "tag:yaml.org,2002:null" || tag == "!!null") return Json(nullptr);
  return resolvePlain(v);
}

// Builds the documents straight from the parser's events, with no node graph in between. An
// alias is a copy of its anchor's value and costs what that value cost to build, so the budget
// sees the whole expansion. The number of events is bounded as well: for some short texts
// (a flow entry "," at the root) the parser would otherwise produce events without end.
class DocumentBuilder final : public YAML::EventHandler {
 public:
  // Thrown through the parser to stop it; the reason is in error().
  struct Stop {};

  explicit DocumentBuilder(std::size_t textSize)
      : budget_(textSize), eventsLeft_(4 * textSize + 64) {}

  std::vector<Json> take() { return std::move(docs_); }
  const Error& error() const { return *error_; }

  void OnDocumentStart(const YAML::Mark&) override {
    tick();
    anchors_.clear();
    root_.reset();
  }
  void OnDocumentEnd() override {
    tick();
    // Empty documents (only comments or "---") and null ones are dropped.
    if (root_ && !root_->is_null()) docs_.push_back(std::move(*root_));
    root_.reset();
  }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    tick();
    spend(1);
    put(Json(nullptr), nullptr, anchor, 1);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    tick();
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) stop(Error("unknown anchor", ErrorKind::Invalid));
    spend(it->second.cost);
    put(it->second.value, nullptr, 0, it->second.cost);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    tick();
    spend(1 + value.size());
    auto v = scalarValue(tag, value);
    if (!v) stop(v.error());
    put(std::move(*v), &value, anchor, 1 + value.size());
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    bool isMap = false;
    YAML::anchor_t anchor = 0;
    std::size_t leftAtStart = 0;  // the budget when the collection began: its cost at the end
    Json array;
    json::ObjectBuilder object;
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };
  struct Anchored {
    Json value;
    std::size_t cost = 0;
  };

  [[noreturn]] void stop(Error e) {
    error_ = std::move(e);
    throw Stop{};
  }
  void tick() {
    if (eventsLeft_-- == 0) stop(Error("the YAML text could not be read", ErrorKind::Invalid));
  }
  void spend(std::size_t cost) {
    if (!budget_.spend(cost)) {
      stop(Error("the YAML document expands to too many values (aliases nested too deeply?)",
                 ErrorKind::Invalid));
    }
  }

  void open(YAML::anchor_t anchor, bool isMap) {
    tick();
    spend(1);
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      stop(Error("the YAML document is nested too deeply", ErrorKind::Invalid));
    }
    Frame f;
    f.isMap = isMap;
    f.anchor = anchor;
    f.leftAtStart = budget_.left + 1;
    if (!isMap) f.array = Json::array();
    stack_.push_back(std::move(f));
  }

  void close() {
    tick();
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json v = f.isMap ? f.object.take() : std::move(f.array);
    put(std::move(v), nullptr, f.anchor, f.leftAtStart - budget_.left);
  }

  // Places a finished value in its parent (or as the document's root); `raw` is a scalar's text,
  // which is what a mapping key keeps.
  void put(Json v, const std::string* raw, YAML::anchor_t anchor, std::size_t cost) {
    if (anchor != 0) anchors_[anchor] = Anchored{v, cost};
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    if (!parent.isMap) {
      parent.array.push_back(std::move(v));
      return;
    }
    if (!parent.key) {
      if (raw != nullptr) {
        parent.key = *raw;
      } else if (v.is_null()) {
        parent.key = "null";
      } else if (v.is_string()) {
        parent.key = v.get<std::string>();
      } else {
        stop(Error("mapping keys must be scalars", ErrorKind::Invalid));
      }
      return;
    }
    parent.object.set(std::move(*parent.key), std::move(v));
    parent.key.reset();
  }

  Budget budget_;
  std::size_t eventsLeft_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::optional<Json> root_;
  std::vector<Json> docs_;
  std::optional<Error> error_;
};

// ---- emitter -------------------------------------------------------------------------------

bool needsDoubleQuotes(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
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

std::string doubleQuoted(std::string_view s) { return Json(std::string(s)).dump(); }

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

// Emits a value that follows "key:" or "- " on the same line when it is a scalar.
void emitValueAfter(std::string& out, const Json& v, int indent, bool inSequence) {
  if (v.is_object() && !v.empty()) {
    if (inSequence) {
      // "- key: value" with the remaining keys aligned under the first.
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += std::string(static_cast<size_t>(indent), ' ');
        first = false;
        emitKey(out, it.key());
        out += ':';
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
      emitKey(out, it.key());
      out += ':';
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
  DocumentBuilder builder(text.size());
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const DocumentBuilder::Stop&) {
    return fail(builder.error());
  } catch (const YAML::Exception& e) {
    return fail(Error(e.what(), ErrorKind::Invalid));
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
