// Known faults of the YAML reader (util/yamljson) that the fuzz targets step around, so that a run
// goes on finding other faults instead of stopping at the same one each time. Each guard goes once
// the reader handles its case; fuzz/known/ holds an input that shows each fault.
#pragma once

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <string>
#include <string_view>

#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace fuzz {

// yaml-cpp 0.7 (Debian 12) never returns from some short texts, and yaml::parseAll hands every
// text to it as it is: a document in which a flow entry "," stands at the root (",", "--- , a",
// "[a], b", "\"a\", b", "- a\n, b"; fuzz/known/yaml-root-flow-entry.yaml), or a root tag with
// a character outside ASCII followed by an explicit key ("!\xc3\xa9\n? a";
// fuzz/known/yaml-tag-explicit-key.yaml). Its parser then emits events (nulls, document ends)
// without end. This runs the parser over the text with a budget of events no text of that size
// can need, and tells whether the budget ran out.
inline bool mayHangYamlReader(std::string_view text) {
  struct OverBudget {};
  struct Counter : YAML::EventHandler {
    size_t left;
    explicit Counter(size_t budget) : left(budget) {}
    void tick() {
      if (left-- == 0) throw OverBudget{};
    }
    void OnDocumentStart(const YAML::Mark&) override { tick(); }
    void OnDocumentEnd() override { tick(); }
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { tick(); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { tick(); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {
      tick();
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
      tick();
    }
    void OnSequenceEnd() override { tick(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
      tick();
    }
    void OnMapEnd() override { tick(); }
  };
  std::istringstream in{std::string(text)};
  Counter counter(4 * text.size() + 64);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(counter)) {
    }
  } catch (const OverBudget&) {
    return true;
  } catch (const YAML::Exception&) {
  }
  return false;
}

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

// yaml::dump writes a document that is only the text "..." (or starts with "... ") plain, where
// it reads back as the end-of-document marker, i.e. as null (fuzz/known/yaml-document-end-text.yaml).
inline bool isDocumentEndText(const brevik::Json& doc) {
  return doc.is_string() && doc.get_ref<const std::string&>().starts_with("...");
}

// yaml::dump writes a text that starts with U+FEFF as it is; at the very start of the output
// (a document that is such a text, or whose first key is one) a reader takes it for the byte order
// mark and drops it (fuzz/known/yaml-leading-bom-key.yaml). True for such written YAML.
inline bool startsWithByteOrderMark(std::string_view written) {
  return written.starts_with("\xEF\xBB\xBF");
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
