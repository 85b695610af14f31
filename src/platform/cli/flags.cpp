/*
 * Binds typed flags to variables, turns command-line text into their values and lays out the help
 * listing. The FlagSet methods named after types write the default into the bound variable and
 * store a Flag that points to it, so the variable must outlive the flag. Flag::set later picks the
 * parser by the flag's type, stores the value and marks the flag changed. flagUsages reads the
 * stored definitions and default texts, not the current values, so setting a flag does not alter
 * the listing.
 */
#include "cli/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace brevik::cli {
namespace {

// Exact for tests against letters: setting bit 0x20 turns no other ASCII character into a letter,
// though it may change the character itself.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores are digit separators only between digits (or after a base prefix).
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for the rest. An underscore needs '0' before it and must not be followed by
  // '!' or the end.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "_1f" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::string joinSlice(const std::vector<std::string>& v) {
  return "[" + text::join(v, ",") + "]";
}

// Splits a comma-separated value; double-quoted fields may hold commas.
std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  // An empty value gives no fields, while "a," gives two, the second one empty.
  if (s.empty()) return out;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      // Quotes are dropped and only switch the meaning of commas: "a,b",c gives the two fields a,b
      // and c.
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Matches the twelve spellings exactly, so "yes", "tRUE" and an empty string are errors.
Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", text::quote(s)));
}

// Takes the sign, then the base from the prefix, then the digits. `bits` is the width of the
// signed result, 1 to 64. The error texts quote s0, the whole input, while s shrinks.
Result<int64_t> parseInt(std::string_view s0, int bits) {
  auto syntaxError = [&] {
    return fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", text::quote(s0)));
  };
  auto rangeError = [&] {
    return fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", text::quote(s0)));
  };
  std::string_view s = s0;
  if (s.empty()) return syntaxError();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntaxError();
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it. "0x" alone falls to the octal case, where x counts as
    // digit 33 and is a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 means octal: "010" is 8 and "08" is a syntax error. For "0" no digits are left
      // and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  unsigned __int128 n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return syntaxError();
    }
    if (d >= base) return syntaxError();
    // Past 2^64 n is left alone so that it cannot wrap, but the loop goes on: a bad character
    // further along still gives the syntax error, not the range error. Up to there one more step,
    // even in base 16, fits easily into 128 bits.
    if (!overflow) {
      n = n * base + d;
      if (n > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  }
  // The loop skips underscores without judging their place. The check needs s0, as the prefix is
  // already cut from s.
  if (underscores && !underscoreOK(s0)) return syntaxError();
  // The negative side reaches one further: with 32 bits, "-2147483648" passes and "2147483648" is
  // out of range.
  unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
  if (overflow || (!neg && n >= limit) || (neg && n > limit)) return rangeError();
  // For n = 2^63 the magnitude does not fit int64_t, so this computes -(2^63 - 1) - 1, which never
  // leaves the range.
  return neg ? -static_cast<int64_t>(n - 1) - 1 : static_cast<int64_t>(n);
}

// The type selects which alternative of target is read. std::get throws when the two disagree, so
// they must be changed together.
Result<void> Flag::set(std::string_view value) {
  switch (type) {
    case FlagType::Bool:
      *std::get<bool*>(target) = BREVIK_TRY(parseBool(value));
      break;
    case FlagType::String:
      *std::get<std::string*>(target) = std::string(value);
      break;
    case FlagType::Int:
      *std::get<int64_t*>(target) = BREVIK_TRY(parseInt(value, 64));
      break;
    // parseInt has already held the value to 32 bits, so the narrowing cast loses nothing.
    case FlagType::Int32:
      *std::get<int32_t*>(target) = static_cast<int32_t>(BREVIK_TRY(parseInt(value, 32)));
      break;
    case FlagType::Duration:
      *std::get<brevik::Duration*>(target) = BREVIK_TRY(parseDuration(value));
      break;
    case FlagType::StringSlice: {
      auto* v = std::get<std::vector<std::string>*>(target);
      auto parts = splitCSV(value);
      // The first use replaces the default and later ones append: with default [x], "a,b" and then
      // "c" leave a, b, c. So changed must not be set before this test.
      if (!changed) {
        *v = std::move(parts);
      } else {
        v->insert(v->end(), parts.begin(), parts.end());
      }
      break;
    }
  }
  changed = true;
  return {};
}

std::string Flag::typeName() const {
  switch (type) {
    case FlagType::Bool:
      return "";
    case FlagType::String:
      return "string";
    case FlagType::Int:
      return "int";
    case FlagType::Int32:
      return "int32";
    case FlagType::Duration:
      return "duration";
    case FlagType::StringSlice:
      return "strings";
  }
  return "";
}

std::string Flag::valueString() const {
  switch (type) {
    case FlagType::Bool:
      return std::string(text::boolv(*std::get<bool*>(target)));
    case FlagType::String:
      return *std::get<std::string*>(target);
    case FlagType::Int:
      return std::to_string(*std::get<int64_t*>(target));
    case FlagType::Int32:
      return std::to_string(*std::get<int32_t*>(target));
    case FlagType::Duration:
      return formatDuration(*std::get<brevik::Duration*>(target));
    case FlagType::StringSlice:
      return joinSlice(*std::get<std::vector<std::string>*>(target));
  }
  return "";
}

// Compares the default's text, not the variable, so defValue must keep the forms that the FlagSet
// methods write.
bool Flag::defaultIsZero() const {
  switch (type) {
    case FlagType::Bool:
      return defValue == "false";
    case FlagType::String:
      return defValue.empty();
    case FlagType::Int:
    case FlagType::Int32:
      return defValue == "0";
    case FlagType::Duration:
      return defValue == "0" || defValue == "0s";
    case FlagType::StringSlice:
      return defValue.empty() || defValue == "[]";
  }
  return true;
}

std::string Flag::displayName() const {
  return shorthand.empty() ? "--" + name : "-" + shorthand + ", --" + name;
}

// Each flag is a heap object of its own, so the returned reference stays valid when the vector
// grows and callers can set further fields through it.
Flag& FlagSet::define(Flag flag) {
  flags_.push_back(std::make_shared<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag& FlagSet::Bool(bool* target, std::string name, std::string shorthand, bool def,
                    std::string usage) {
  *target = def;
  // noOptDefVal is what lets a boolean stand without a value; the other types leave it empty here.
  return define(Flag{.name = std::move(name),
                     .shorthand = std::move(shorthand),
                     .usage = std::move(usage),
                     .type = FlagType::Bool,
                     .defValue = std::string(text::boolv(def)),
                     .noOptDefVal = "true",
                     .target = target});
}

Flag& FlagSet::String(std::string* target, std::string name, std::string shorthand, std::string def,
                      std::string usage) {
  *target = def;
  return define(Flag{.name = std::move(name),
                     .shorthand = std::move(shorthand),
                     .usage = std::move(usage),
                     .type = FlagType::String,
                     .defValue = std::move(def),
                     .target = target});
}

Flag& FlagSet::Int(int64_t* target, std::string name, std::string shorthand, int64_t def,
                   std::string usage) {
  *target = def;
  return define(Flag{.name = std::move(name),
                     .shorthand = std::move(shorthand),
                     .usage = std::move(usage),
                     .type = FlagType::Int,
                     .defValue = std::to_string(def),
                     .target = target});
}

Flag& FlagSet::Int32(int32_t* target, std::string name, std::string shorthand, int32_t def,
                     std::string usage) {
  *target = def;
  return define(Flag{.name = std::move(name),
                     .shorthand = std::move(shorthand),
                     .usage = std::move(usage),
                     .type = FlagType::Int32,
                     .defValue = std::to_string(def),
                     .target = target});
}

Flag& FlagSet::Duration(brevik::Duration* target, std::string name, std::string shorthand,
                        brevik::Duration def, std::string usage) {
  *target = def;
  return define(Flag{.name = std::move(name),
                     .shorthand = std::move(shorthand),
                     .usage = std::move(usage),
                     .type = FlagType::Duration,
                     .defValue = formatDuration(def),
                     .target = target});
}

Flag& FlagSet::StringSlice(std::vector<std::string>* target, std::string name,
                           std::string shorthand, std::vector<std::string> def, std::string usage) {
  // Taken before def is moved into the variable; a moved-from vector could not give the default
  // text.
  std::string defText = joinSlice(def);
  *target = std::move(def);
  return define(Flag{.name = std::move(name),
                     .shorthand = std::move(shorthand),
                     .usage = std::move(usage),
                     .type = FlagType::StringSlice,
                     .defValue = std::move(defText),
                     .target = target});
}

// The Flag object itself is shared, so a value set through one set shows as changed in the other.
void FlagSet::add(std::shared_ptr<Flag> flag) {
  flags_.push_back(std::move(flag));
}

// With several flags of one name, the first added is found. The set keeps ownership.
Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::lookupShort(char shorthand) const {
  for (const auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == shorthand) return f.get();
  }
  return nullptr;
}

bool FlagSet::hasAvailable() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

std::string flagUsages(const std::vector<const Flag*>& flagsIn) {
  std::vector<const Flag*> flags;
  for (const Flag* f : flagsIn) {
    if (!f->hidden) flags.push_back(f);
  }
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });

  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxLen = 0;
  for (const Flag* f : flags) {
    Line line;
    line.head =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    // A `word` in back quotes names the value in the listing and loses its quotes in the help.
    std::string usage = f->usage;
    std::string varname = f->typeName();
    // The first pair counts, and a lone back quote stays in the text. "Read `path` first" gives
    // varname path and the help "Read path first".
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        varname = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + varname + usage.substr(close + 1);
      }
    }
    if (!varname.empty()) line.head += " " + varname;
    if (!f->noOptDefVal.empty() && f->type != FlagType::Bool) {
      line.head += f->type == FlagType::String ? "[=\"" + f->noOptDefVal + "\"]"
                                               : "[=" + f->noOptDefVal + "]";
    } else if (f->type == FlagType::Bool && f->noOptDefVal != "true") {
      line.head += "[=" + f->noOptDefVal + "]";
    }
    // This 1 and the 2 added at the padding make the three blanks: a longest head of 20 gives
    // maxLen 21 and help after 23 characters. It also keeps the unsigned subtraction below from
    // wrapping.
    maxLen = std::max(maxLen, line.head.size() + 1);
    line.usage = std::move(usage);
    if (!f->defaultIsZero()) {
      line.usage += f->type == FlagType::String ? " (default " + text::quote(f->defValue) + ")"
                                                : " (default " + f->defValue + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  const std::string indent = "\n" + std::string(maxLen + 2, ' ');
  for (const auto& line : lines) {
    out += line.head;
    out.append(maxLen + 2 - line.head.size(), ' ');
    out += text::replaceAll(line.usage, "\n", indent);
    out += '\n';
  }
  return out;
}

}  // namespace brevik::cli
