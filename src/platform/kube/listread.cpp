#include "kube/listread.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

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

namespace {

// The deepest nesting the reader takes (as the whole-answer reader).
constexpr size_t kMaxDepth = 1000;

// Pieces of the body with every incomplete UTF-8 sequence at a piece's end carried over to the
// next piece, and bytes that are not UTF-8 replaced by U+FFFD.
class Utf8Pieces {
 public:
  explicit Utf8Pieces(BodySource& source) : source_(source) {}

  // The next piece; empty at the end.
  Result<std::string_view> next() {
    for (;;) {
      if (ended_) return std::string_view();
      auto piece = BREVIK_TRY(source_.next());
      if (piece.empty()) {
        ended_ = true;
        if (carry_.empty()) return std::string_view();
        buf_ = text::validUtf8(carry_);
        carry_.clear();
        return std::string_view(buf_);
      }
      std::string_view whole = piece;
      if (!carry_.empty()) {
        carry_.append(piece);
        buf_.swap(carry_);
        carry_.clear();
        whole = buf_;
      }
      size_t cut = completeUpTo(whole);
      std::string tail(whole.substr(cut));
      whole = whole.substr(0, cut);
      if (!text::isValidUtf8(whole)) {
        repaired_ = text::validUtf8(whole);
        whole = repaired_;
      }
      carry_ = std::move(tail);
      if (!whole.empty()) return whole;
    }
  }

 private:
  // The length of the text without an incomplete sequence at its end.
  static size_t completeUpTo(std::string_view s) {
    size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      auto c = static_cast<unsigned char>(s[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return len > back ? n - back : n;
    }
    return n;
  }

  BodySource& source_;
  std::string buf_, carry_, repaired_;
  bool ended_ = false;
};

// The body's pieces in turn. A failure of the source ends the input and is kept.
class Reader {
 public:
  explicit Reader(BodySource& source) : pieces_(source) {}

  // The next piece; empty at the end of the body or on a failure. It stays valid until the next
  // call.
  std::string_view next() {
    if (done_) return {};
    auto piece = pieces_.next();
    if (!piece) {
      error_ = std::move(piece).error();
      done_ = true;
      return {};
    }
    if (piece->empty()) done_ = true;
    return *piece;
  }
  std::optional<Error>& error() { return error_; }

 private:
  Utf8Pieces pieces_;
  bool done_ = false;
  std::optional<Error> error_;
};

// The characters of the body as the JSON lexer's input: a character of the current piece costs a
// comparison and an increment, and the next piece is fetched when it is used up.
class PieceInput {
 public:
  using char_type = char;
  using int_type = std::char_traits<char>::int_type;

  explicit PieceInput(Reader& reader) : reader_(&reader) {}

  int_type get_character() {
    if (pos_ != end_) [[likely]] return std::char_traits<char>::to_int_type(*pos_++);
    return refill();
  }

 private:
  int_type refill() {
    std::string_view piece = reader_->next();
    if (piece.empty()) return std::char_traits<char>::eof();
    pos_ = piece.data();
    end_ = pos_ + piece.size();
    return std::char_traits<char>::to_int_type(*pos_++);
  }

  Reader* reader_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
};

// Builds one value from parser events, keeping the fields of a mask.
class MaskedBuilder {
 public:
  void begin(const FieldMask::Node* mask) {
    stack_.clear();
    skip_ = 0;
    skipNext_ = false;
    rootMask_ = mask;
    root_ = Json();
  }
  // Drops the next value whole.
  void beginSkip() {
    begin(nullptr);
    skipNext_ = true;
  }
  // True while inside a value that is being built (or skipped).
  bool active() const { return !stack_.empty() || skip_ > 0; }
  // Takes the event of a scalar that is dropped, before a value is made of it: true when the
  // scalar is inside a skipped value or is the one value to skip.
  bool skipsScalar() {
    if (skip_ > 0) return true;
    if (!skipNext_) return false;
    skipNext_ = false;
    return true;
  }

  // The events; each returns true when the value is complete.
  bool scalar(Json&& v) {
    if (skip_ > 0) return false;
    if (skipNext_) {
      skipNext_ = false;
      return false;
    }
    return put(std::move(v));
  }
  bool startContainer(bool object) {
    if (skip_ > 0 || skipNext_) {
      skipNext_ = false;
      ++skip_;
      return false;
    }
    const FieldMask::Node* mask = stack_.empty() ? rootMask_ : stack_.back().childMask;
    stack_.push_back(Frame{object ? Json::object() : Json::array(), {}, mask, mask});
    return false;
  }
  bool endContainer() {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  void key(std::string& k) {
    if (skip_ > 0) return;
    Frame& f = stack_.back();
    if (f.mask == nullptr) {
      f.childMask = nullptr;
    } else {
      auto it = f.mask->children.find(std::string_view(k));
      if (it == f.mask->children.end()) {
        skipNext_ = true;
        return;
      }
      f.childMask = it->second.whole ? nullptr : &it->second;
    }
    f.key = std::move(k);
  }
  size_t depth() const { return stack_.size() + skip_; }
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    std::string key;
    const FieldMask::Node* mask;       // of this container; null keeps everything
    const FieldMask::Node* childMask;  // of the value being read
  };

  bool put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
      // Elements of a list share the list's mask.
      f.childMask = f.mask;
    } else {
      auto& items = f.value.get_ref<Json::object_t&>();
      for (auto& [k, existing] : items) {
        if (k == f.key) {
          existing = std::move(v);
          return false;
        }
      }
      items.emplace_back(std::move(f.key), std::move(v));
    }
    return false;
  }

  std::vector<Frame> stack_;
  size_t skip_ = 0;
  bool skipNext_ = false;
  const FieldMask::Node* rootMask_ = nullptr;
  Json root_;
};

// The parser's events for a list answer: {"metadata": {...}, "items": [...], ...}.
class ListHandler {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  ListHandler(const FieldMask& mask, const std::function<Result<void>(Json&&)>& item)
      : mask_(mask.keepsAll() ? nullptr : &mask.root()), item_(item) {}

  // Scalars are made into values only when they are kept.
  bool null() {
    return scalar([] { return Json(nullptr); });
  }
  bool boolean(bool v) {
    return scalar([v] { return Json(v); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([v] { return Json(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([v] { return Json(v); });
  }
  bool number_float(number_float_t v, const string_t&) {
    return scalar([v] { return Json(v); });
  }
  bool string(string_t& v) {
    return scalar([&v] { return Json(std::move(v)); });
  }
  bool binary(binary_t&) {
    return scalar([] { return Json(); });
  }

  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(string_t& k) {
    if (builder_.active()) {
      builder_.key(k);
    } else if (depth_ == 1) {
      topKey_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Error(fmt::format("unable to decode the server's answer: {}", e.what()),
                   ErrorKind::Internal);
    return false;
  }

  ListMeta& meta() { return meta_; }
  std::optional<Error>& error() { return error_; }

 private:
  enum class Target { Item, Meta, Skip };

  template <typename Make>
  bool scalar(Make&& make) {
    if (builder_.active()) {
      if (builder_.skipsScalar()) return true;
      if (builder_.scalar(make())) return finish();
      return true;
    }
    if (depth_ == 2 && inItems_) return emit(make());
    if (depth_ == 0) return notAList();
    return true;  // apiVersion, kind and other top-level fields
  }

  bool start(bool object) {
    if (builder_.active()) {
      if (builder_.depth() + depth_ >= kMaxDepth) return tooDeep();
      builder_.startContainer(object);
      return true;
    }
    if (depth_ == 0) {
      if (!object) return notAList();
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && topKey_ == "items" && !object) {
      depth_ = 2;
      inItems_ = true;
      return true;
    }
    if (depth_ == 2 && inItems_) {
      target_ = Target::Item;
      builder_.begin(mask_);
    } else if (depth_ == 1 && topKey_ == "metadata" && object) {
      target_ = Target::Meta;
      builder_.begin(nullptr);
    } else {
      target_ = Target::Skip;
      builder_.beginSkip();
    }
    builder_.startContainer(object);
    return true;
  }

  bool end() {
    if (builder_.active()) {
      if (builder_.endContainer()) return finish();
      return true;
    }
    if (depth_ == 2) {
      inItems_ = false;
      depth_ = 1;
    } else if (depth_ == 1) {
      depth_ = 0;
    }
    return true;
  }

  bool finish() {
    Json v = builder_.take();
    switch (target_) {
      case Target::Item:
        return emit(std::move(v));
      case Target::Meta:
        meta_.raw = std::move(v);
        if (const Json* c = field(meta_.raw, "continue"); c && c->is_string())
          meta_.continueToken = c->get<std::string>();
        if (const Json* rv = field(meta_.raw, "resourceVersion"); rv && rv->is_string())
          meta_.resourceVersion = rv->get<std::string>();
        return true;
      case Target::Skip:
        return true;
    }
    return true;
  }

  static const Json* field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  bool emit(Json&& v) {
    auto r = item_(std::move(v));
    if (!r) {
      error_ = std::move(r).error();
      return false;
    }
    return true;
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

  const FieldMask::Node* mask_;
  const std::function<Result<void>(Json&&)>& item_;
  MaskedBuilder builder_;
  Target target_ = Target::Skip;
  int depth_ = 0;
  bool inItems_ = false;
  std::string topKey_;
  ListMeta meta_;
  std::optional<Error> error_;
};

}  // namespace

Result<ListMeta> decodeList(BodySource& source, const FieldMask& mask,
                            const std::function<Result<void>(Json&&)>& item) {
  Reader reader(source);
  ListHandler handler(mask, item);
  bool ok = false;
  try {
    // The library's parser over an input of our own (Json::sax_parse takes only its own inputs;
    // iterators over the pieces cost a call per character).
    ok = nlohmann::detail::parser<Json, PieceInput>(PieceInput(reader), nullptr, true, false)
             .sax_parse(&handler, true);
  } catch (const nlohmann::json::exception& e) {
    handler.error() = Error(fmt::format("unable to decode the server's answer: {}", e.what()),
                            ErrorKind::Internal);
  }
  // A broken transfer explains a parse error that follows from it.
  if (reader.error()) return fail(std::move(*reader.error()));
  if (handler.error()) return fail(std::move(*handler.error()));
  if (!ok) return fail("unable to decode the server's answer", ErrorKind::Internal);
  return std::move(handler.meta());
}

}  // namespace brevik::kube
