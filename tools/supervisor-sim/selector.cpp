/*
 * Parses label and field selector texts into lists of requirements and tests JSON objects against
 * them. Parsing splits the text at commas, recognises the operator of each term and stops at the
 * first malformed one with a BadRequest error. Matching is a logical AND over the stored
 * requirements, so blank text, which stores none, selects everything. The two kinds differ on
 * absent data: labels keep absent apart from empty, while fields treat both as the empty string.
 */
#include "selector.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace sim {

namespace {

using brevik::fail;

bool keyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/' || c == '-' ||
         c == '_';
}

// Splits on commas outside parentheses.
std::vector<std::string> splitTerms(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The present flag separates a missing label from one whose value is "". A value that is not a
// string counts as missing.
std::string labelValue(const Json& labels, const std::string& key, bool& present) {
  present = false;
  if (!labels.is_object()) return "";
  auto it = labels.find(key);
  if (it == labels.end() || !it->is_string()) return "";
  present = true;
  return it->get<std::string>();
}

}  // namespace

Result<LabelSelector> LabelSelector::parse(std::string_view text) {
  LabelSelector sel;
  if (brevik::text::trimSpace(text).empty()) return sel;
  for (const auto& raw : splitTerms(text)) {
    std::string term(brevik::text::trimSpace(raw));
    auto bad = [&](std::string_view why) {
      return fail(
          fmt::format("unable to parse requirement: {}: {}", brevik::text::quote(term), why),
          brevik::ErrorKind::BadRequest);
    };
    if (term.empty()) return bad("empty requirement");
    Requirement r;
    if (term[0] == '!') {
      r.key = std::string(brevik::text::trimSpace(term.substr(1)));
      r.op = Op::NotExists;
    } else {
      // The key ends at the first character that cannot belong to one, so "env in (a,b)" gives key
      // "env" and rest "in (a,b)".
      size_t i = 0;
      while (i < term.size() && keyChar(term[i])) ++i;
      r.key = term.substr(0, i);
      std::string rest(brevik::text::trimSpace(std::string_view(term).substr(i)));
      if (rest.empty()) {
        r.op = Op::Exists;
      } else if (rest.starts_with("!=")) {
        r.op = Op::NotEquals;
        r.values = {std::string(brevik::text::trimSpace(rest.substr(2)))};
      } else if (rest.starts_with("==")) {
        r.op = Op::Equals;
        r.values = {std::string(brevik::text::trimSpace(rest.substr(2)))};
      } else if (rest.starts_with("=")) {
        r.op = Op::Equals;
        r.values = {std::string(brevik::text::trimSpace(rest.substr(1)))};
      } else if (rest.starts_with("in") || rest.starts_with("notin")) {
        r.op = rest.starts_with("in") ? Op::In : Op::NotIn;
        std::string list(brevik::text::trimSpace(rest.substr(r.op == Op::In ? 2 : 5)));
        // The size test also protects front(), back() and the size() - 2 below from an empty or
        // one-character list. Words that merely begin with "in" fail here too, as what follows the
        // prefix is not a parenthesis.
        if (list.size() < 2 || list.front() != '(' || list.back() != ')')
          return bad("expected a parenthesised list of values");
        for (const auto& v : brevik::text::split(list.substr(1, list.size() - 2), ","))
          r.values.emplace_back(brevik::text::trimSpace(v));
      } else {
        return bad("unknown operator");
      }
    }
    // After "!" the whole remainder was taken as the key, so "!a b" is caught here. In the other
    // branch the key can only be empty, as in "=v".
    if (r.key.empty() || !std::all_of(r.key.begin(), r.key.end(), keyChar))
      return bad("invalid label key");
    for (const auto& v : r.values)
      if (!std::all_of(v.begin(), v.end(), keyChar)) return bad("invalid label value");
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

bool LabelSelector::matches(const Json& labels) const {
  for (const auto& r : reqs_) {
    bool present = false;
    std::string v = labelValue(labels, r.key, present);
    // A missing label is in no set, so "env=" does not match an object without env, while
    // "env!=prod" and "env notin (prod)" do.
    bool inSet = present && std::find(r.values.begin(), r.values.end(), v) != r.values.end();
    switch (r.op) {
      case Op::Equals:
      case Op::In:
        if (!inSet) return false;
        break;
      case Op::NotEquals:
      case Op::NotIn:
        if (inSet) return false;
        break;
      case Op::Exists:
        if (!present) return false;
        break;
      case Op::NotExists:
        if (present) return false;
        break;
    }
  }
  return true;
}

Result<FieldSelector> FieldSelector::parse(std::string_view text) {
  FieldSelector sel;
  if (brevik::text::trimSpace(text).empty()) return sel;
  for (const auto& raw : brevik::text::split(text, ",")) {
    std::string term(brevik::text::trimSpace(raw));
    Requirement r;
    size_t pos;
    size_t opLen;
    // The order matters because both "!=" and "==" contain "=". Testing the single sign first
    // would split "a!=b" into field "a!" and value "b".
    if ((pos = term.find("!=")) != std::string::npos) {
      r.equals = false;
      opLen = 2;
    } else if ((pos = term.find("==")) != std::string::npos) {
      opLen = 2;
    } else if ((pos = term.find('=')) != std::string::npos) {
      opLen = 1;
    } else {
      return fail(fmt::format("invalid selector: {}; can't understand {}",
                              brevik::text::quote(text), brevik::text::quote(term)),
                  brevik::ErrorKind::BadRequest);
    }
    r.field = std::string(brevik::text::trimSpace(term.substr(0, pos)));
    r.value = std::string(brevik::text::trimSpace(term.substr(pos + opLen)));
    if (r.field.empty())
      return fail(fmt::format("invalid selector: {}", brevik::text::quote(text)),
                  brevik::ErrorKind::BadRequest);
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

bool FieldSelector::matches(const Json& object) const {
  for (const auto& r : reqs_) {
    const Json* cur = &object;
    for (const auto& part : brevik::text::split(r.field, ".")) {
      // A path that runs into a scalar, an array or a missing key ends in nullptr and then reads
      // as "".
      if (!cur->is_object()) {
        cur = nullptr;
        break;
      }
      auto it = cur->find(part);
      if (it == cur->end()) {
        cur = nullptr;
        break;
      }
      cur = &*it;
    }
    std::string v;
    if (cur && cur->is_string()) {
      v = cur->get<std::string>();
    } else if (cur && !cur->is_null()) {
      // Other values are compared by their JSON text, so the number 3 matches "3" and true matches
      // "true". Null is left as "".
      v = cur->dump();
    }
    if ((v == r.value) != r.equals) return false;
  }
  return true;
}

std::string FieldSelector::pinnedName() const {
  for (const auto& r : reqs_)
    if (r.field == "metadata.name" && r.equals) return r.value;
  return "";
}

}  // namespace sim
