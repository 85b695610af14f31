#include "kube/listread.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.hpp"

namespace brevik::kube {

FieldMask::FieldMask(std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& p : paths) add(p);
  if (paths.size() == 0) root_.whole = true;
}

FieldMask::FieldMask(const std::vector<std::vector<std::string>>& paths) {
  for (const auto& p : paths) add(p);
  if (paths.empty()) root_.whole = true;
}

void FieldMask::add(auto&& path) {
  Node* n = &root_;
  for (const auto& key : path) {
    if (n->whole) return;  // an enclosing field is kept whole already
    auto it = n->children.find(std::string_view(key));
    if (it == n->children.end()) it = n->children.emplace(std::string(key), Node{}).first;
    n = &it->second;
  }
  n->whole = true;
  n->children.clear();
}

FieldPaths::FieldPaths(std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& p : paths) add(p);
}

FieldPaths::FieldPaths(const std::vector<std::vector<std::string_view>>& paths) {
  for (const auto& p : paths) add(p);
}

void FieldPaths::add(auto&& path) {
  FieldMask::Node* n = &root_;
  for (const auto& key : path) {
    auto it = n->children.find(std::string_view(key));
    if (it == n->children.end()) it = n->children.emplace(std::string(key), FieldMask::Node{}).first;
    n = &it->second;
  }
  n->whole = true;
  n->slot = static_cast<int>(size_++);
}

namespace {

// The deepest nesting the reader takes (as the whole-answer reader).
constexpr size_t kMaxDepth = 1000;

// The body as a stream of bytes over the source's pieces, used in place: nothing is copied
// unless it is kept. A failure of the source ends the input and is kept.
class Input {
 public:
  explicit Input(BodySource& source) : source_(source) {}

  // The next byte without taking it; -1 at the end of the body.
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // The next byte that is not JSON whitespace, not taken.
  int peekToken() {
    for (;;) {
      while (pos_ != end_) {
        char c = *pos_;
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
        ++pos_;
      }
      if (!fill()) return -1;
    }
  }
  // The unread rest of the current piece (empty at the end of the body).
  std::string_view rest() {
    if (pos_ == end_) fill();
    return {pos_, static_cast<size_t>(end_ - pos_)};
  }
  void advance(size_t n) { pos_ += n; }
  // Bytes of the body taken so far.
  size_t offset() const { return before_ + static_cast<size_t>(pos_ - start_); }
  std::optional<Error>& error() { return error_; }

 private:
  bool fill() {
    while (!done_) {
      auto piece = source_.next();
      if (!piece) {
        error_ = std::move(piece).error();
        done_ = true;
        break;
      }
      if (piece->empty()) {
        done_ = true;
        break;
      }
      before_ += static_cast<size_t>(end_ - start_);
      start_ = pos_ = piece->data();
      end_ = pos_ + piece->size();
      return true;
    }
    return false;
  }

  BodySource& source_;
  const char* start_ = nullptr;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  size_t before_ = 0;
  bool done_ = false;
  std::optional<Error> error_;
};

// Where in `s` the next quote, backslash or control character stands (s.size() when none).
size_t stringStop(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // v <= 0x1f
    if (int bits = _mm_movemask_epi8(hit); bits != 0) return i + std::countr_zero(unsigned(bits));
  }
#endif
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return s.size();
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one list answer: {"metadata": {...}, "items": [...], ...}. It accepts exactly the JSON
// texts the whole-answer reader accepts and gives the same values; values outside the mask are
// checked for form and skipped without being made.
class ListScanner {
 public:
  explicit ListScanner(BodySource& source) : in_(source) {}

  // Reads the answer; `readItem` reads each element of "items" through the scanner.
  template <typename ReadItem>
  bool run(ReadItem&& readItem) {
    if (!skipBom()) return false;
    int c = in_.peekToken();
    if (c == '[') return notAList();
    if (c != '{') {
      // A scalar document is well-formed but not a list; anything else is a syntax error.
      if (!skipValue(1)) return false;
      return notAList();
    }
    in_.get();
    if (!members([&](const std::string& key) {
          if (key == "items" && in_.peekToken() == '[') return items(readItem);
          if (key == "metadata" && in_.peekToken() == '{') return metadata();
          return skipValue(2);
        })) {
      return false;
    }
    if (in_.peekToken() != -1) return syntax("unexpected text after the answer");
    return true;
  }

  Input& input() { return in_; }
  ListMeta& meta() { return meta_; }
  std::optional<Error>& error() { return error_; }

 private:
  // A byte order mark before the text is passed over, as JSON readers do; a broken one fails.
  bool skipBom() {
    if (in_.peek() != 0xEF) return true;
    for (int b : {0xEF, 0xBB, 0xBF}) {
      if (in_.peek() != b) return syntax("invalid byte order mark");
      in_.get();
    }
    return true;
  }

  // The members of an object whose '{' was taken; `value` reads each member's value, given the
  // member's name (only checked, and given empty, unless kNames). The name is scratch space that
  // the value's own reading reuses: a caller that keeps it copies it before reading.
  template <bool kNames = true, typename Value>
  bool members(Value&& value) {
    if (in_.peekToken() == '}') {
      in_.get();
      return true;
    }
    for (;;) {
      if (in_.peekToken() != '"') return syntax("expected a member name");
      in_.get();
      key_.clear();
      if (!string(kNames ? &key_ : nullptr)) return false;
      if (in_.peekToken() != ':') return syntax("expected ':'");
      in_.get();
      if (!value(key_)) return false;
      int c = in_.peekToken();
      in_.get();
      if (c == '}') return true;
      if (c != ',') return syntax("expected ',' or '}'");
    }
  }

  // The elements of an array whose '[' was taken.
  template <typename Value>
  bool elements(Value&& value) {
    if (in_.peekToken() == ']') {
      in_.get();
      return true;
    }
    for (;;) {
      if (!value()) return false;
      int c = in_.peekToken();
      in_.get();
      if (c == ']') return true;
      if (c != ',') return syntax("expected ',' or ']'");
    }
  }

  template <typename ReadItem>
  bool items(ReadItem& readItem) {
    in_.get();
    return elements([&] { return readItem(); });
  }

 public:
  // One element of "items" through the mask (null keeps everything).
  bool item(const FieldMask::Node* mask, Json& out) { return build(mask, 3, out); }

  // One element of "items" into the slots of the paths; its whole form is checked.
  bool fields(const FieldMask::Node& root, ItemFields& out) {
    return walk(root, 3, out);
  }

  // The caller's verdict on an item: a failure stops the read and is its result.
  bool accepted(Result<void> r) {
    if (r) return true;
    error_ = std::move(r).error();
    return false;
  }

 private:
  // A value at an inner node of the paths: its members on a path are read, the rest skipped.
  bool walk(const FieldMask::Node& node, size_t depth, ItemFields& out) {
    if (in_.peekToken() != '{') return skipValue(depth);
    if (depth > kMaxDepth) return tooDeep();
    in_.get();
    return members([&](const std::string& name) {
      auto it = node.children.find(std::string_view(name));
      if (it == node.children.end()) return skipValue(depth + 1);
      const FieldMask::Node& child = it->second;
      if (child.slot < 0) {
        // A repeated member replaces the earlier one whole, as in an object read whole.
        unset(child, out);
        return walk(child, depth + 1, out);
      }
      Json& slot = out.set(static_cast<size_t>(child.slot));
      if (slot.is_string() && in_.peekToken() == '"') {
        // The slot's text buffer is reused.
        in_.get();
        auto& text = slot.get_ref<std::string&>();
        text.clear();
        return string(&text);
      }
      return build(nullptr, depth + 1, slot);
    });
  }

  static void unset(const FieldMask::Node& node, ItemFields& out) {
    for (const auto& [key, child] : node.children) {
      if (child.slot >= 0) {
        out.unset(static_cast<size_t>(child.slot));
      } else {
        unset(child, out);
      }
    }
  }

  bool metadata() {
    Json v;
    if (!build(nullptr, 2, v)) return false;
    meta_.raw = std::move(v);
    if (auto c = meta_.raw.find("continue"); c != meta_.raw.end() && c->is_string())
      meta_.continueToken = c->get<std::string>();
    if (auto rv = meta_.raw.find("resourceVersion"); rv != meta_.raw.end() && rv->is_string())
      meta_.resourceVersion = rv->get<std::string>();
    return true;
  }

  // One value at the given depth (of the containers it opens), kept through the mask (null keeps
  // everything).
  bool build(const FieldMask::Node* mask, size_t depth, Json& out) {
    switch (in_.peekToken()) {
      case '{': {
        if (depth > kMaxDepth) return tooDeep();
        in_.get();
        out = Json::object();
        auto& fields = out.get_ref<Json::object_t&>();
        return members([&](const std::string& name) {
          const FieldMask::Node* child = nullptr;
          if (mask != nullptr) {
            auto it = mask->children.find(std::string_view(name));
            if (it == mask->children.end()) return skipValue(depth + 1);
            child = it->second.whole ? nullptr : &it->second;
          }
          std::string key = name;
          Json v;
          if (!build(child, depth + 1, v)) return false;
          // A repeated name keeps its first place and its last value.
          for (auto& [k, existing] : fields) {
            if (k == key) {
              existing = std::move(v);
              return true;
            }
          }
          fields.emplace_back(std::move(key), std::move(v));
          return true;
        });
      }
      case '[': {
        if (depth > kMaxDepth) return tooDeep();
        in_.get();
        out = Json::array();
        return elements([&] {
          Json v;
          if (!build(mask, depth + 1, v)) return false;
          out.push_back(std::move(v));
          return true;
        });
      }
      case '"': {
        in_.get();
        std::string s;
        if (!string(&s)) return false;
        out = Json(std::move(s));
        return true;
      }
      default:
        return scalar(&out);
    }
  }

  // Checks one value's form without keeping it.
  bool skipValue(size_t depth) {
    switch (in_.peekToken()) {
      case '{':
        if (depth > kMaxDepth) return tooDeep();
        in_.get();
        return members<false>([&](const std::string&) { return skipValue(depth + 1); });
      case '[':
        if (depth > kMaxDepth) return tooDeep();
        in_.get();
        return elements([&] { return skipValue(depth + 1); });
      case '"':
        in_.get();
        return string(nullptr);
      default:
        return scalar(nullptr);
    }
  }

  // The rest of a string whose opening quote was taken, decoded into `out` when given. Bytes that
  // are not UTF-8 read as U+FFFD.
  bool string(std::string* out) {
    const size_t from = out ? out->size() : 0;
    for (;;) {
      std::string_view r = in_.rest();
      if (r.empty()) return syntax("unterminated string");
      size_t stop = stringStop(r);
      if (out) out->append(r.data(), stop);
      in_.advance(stop);
      if (stop == r.size()) continue;
      char c = r[stop];
      in_.get();
      if (c == '"') break;
      if (c != '\\') return syntax("control character in a string");
      if (!escape(out)) return false;
    }
    if (out && !text::isValidUtf8(std::string_view(*out).substr(from))) {
      std::string fixed = text::validUtf8(std::string_view(*out).substr(from));
      out->resize(from);
      out->append(fixed);
    }
    return true;
  }

  // One escape after its backslash.
  bool escape(std::string* out) {
    int c = in_.get();
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (in_.get() != '\\' || in_.get() != 'u' || !hex4(low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return syntax("high surrogate not followed by a low surrogate");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) appendUtf8(*out, cp);
        return true;
      }
      default:
        return syntax("invalid escape");
    }
    if (out) *out += plain;
    return true;
  }

  bool hex4(uint32_t& v) {
    for (int i = 0; i < 4; ++i) {
      int c = in_.get();
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return syntax("invalid \\u escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // A number or a literal, made into `out` when given.
  bool scalar(Json* out) {
    int c = in_.peekToken();
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (char w : word) {
        if (in_.get() != static_cast<unsigned char>(w)) return syntax("invalid literal");
      }
      if (out) *out = c == 'n' ? Json(nullptr) : Json(c == 't');
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (c == -1) return syntax("unexpected end of the answer");
    return syntax("unexpected character");
  }

  bool number(Json* out) {
    num_.clear();
    auto digits = [&] {
      size_t n = 0;
      for (int c = in_.peek(); c >= '0' && c <= '9'; c = in_.peek()) {
        num_ += static_cast<char>(in_.get());
        ++n;
      }
      return n;
    };
    if (in_.peek() == '-') num_ += static_cast<char>(in_.get());
    int first = in_.peek();
    if (first == '0') {
      num_ += static_cast<char>(in_.get());
    } else if (digits() == 0) {
      return syntax("invalid number");
    }
    bool isFloat = false;
    if (in_.peek() == '.') {
      num_ += static_cast<char>(in_.get());
      if (digits() == 0) return syntax("invalid number");
      isFloat = true;
    }
    if (int e = in_.peek(); e == 'e' || e == 'E') {
      num_ += static_cast<char>(in_.get());
      if (int s = in_.peek(); s == '+' || s == '-') num_ += static_cast<char>(in_.get());
      if (digits() == 0) return syntax("invalid number");
      isFloat = true;
    }
    const char* b = num_.data();
    const char* e = b + num_.size();
    if (!isFloat) {
      // Integers that fit keep their integer type, as the whole-answer reader keeps them.
      if (num_.front() == '-') {
        int64_t v = 0;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          if (out) *out = Json(v);
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          if (out) *out = Json(v);
          return true;
        }
      }
    }
    double d = std::strtod(num_.c_str(), nullptr);
    if (!std::isfinite(d)) return syntax("number out of range");
    if (out) *out = Json(d);
    return true;
  }

  bool syntax(std::string_view what) {
    // A failed transfer is reported in its own words by the caller.
    if (!error_) {
      error_ = Error(fmt::format("unable to decode the server's answer: parse error at byte {}: {}",
                                 in_.offset(), what),
                     ErrorKind::Internal);
    }
    return false;
  }
  bool notAList() {
    error_ = Error("unable to decode the server's answer: not a list", ErrorKind::Internal);
    return false;
  }
  bool tooDeep() {
    error_ = Error("unable to decode the server's answer: the JSON text is nested too deeply",
                   ErrorKind::Internal);
    return false;
  }

  Input in_;
  std::string key_, num_;
  ListMeta meta_;
  std::optional<Error> error_;
};

}  // namespace

namespace {

template <typename ReadItem>
Result<ListMeta> scan(ListScanner& scanner, ReadItem&& readItem) {
  bool ok = scanner.run(readItem);
  // A broken transfer explains a parse error that follows from it.
  if (scanner.input().error()) return fail(std::move(*scanner.input().error()));
  if (!ok) return fail(std::move(*scanner.error()));
  return std::move(scanner.meta());
}

}  // namespace

Result<ListMeta> decodeList(BodySource& source, const FieldMask& mask,
                            const std::function<Result<void>(Json&&)>& item) {
  ListScanner scanner(source);
  const FieldMask::Node* root = mask.keepsAll() ? nullptr : &mask.root();
  return scan(scanner, [&] {
    Json v;
    return scanner.item(root, v) && scanner.accepted(item(std::move(v)));
  });
}

Result<ListMeta> decodeListFields(BodySource& source, const FieldPaths& paths,
                                  const std::function<Result<void>(const ItemFields&)>& item) {
  ListScanner scanner(source);
  ItemFields fields;
  return scan(scanner, [&] {
    fields.start(paths.size());
    return scanner.fields(paths.root(), fields) && scanner.accepted(item(fields));
  });
}

}  // namespace brevik::kube
