// Command-line flags: typed values bound to variables of a command's options record, parsed the
// way operators of Kubernetes command-line tools expect ("--name value", "--name=value", "-n
// value",
// "-nvalue", "-n=value", combined boolean shorthands "-yA", booleans taking "=false").
//
//   FlagSet fs;
//   fs.String(&opts.file, "file", "f", "", "Configuration file").required = true;
//   fs.Bool(&opts.yes, "yes", "y", false, "Skip the confirmation");
//   fs.Duration(&opts.timeout, "timeout", "t", std::chrono::minutes(30), "Time to wait");
//
// A FlagSet only owns definitions; parsing walks a command's local and inherited flags
// (see cli::Command).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/duration.hpp"
#include "util/error.hpp"

namespace brevik::cli {

class Command;

// How the shell treats what a completion offers; the values are the protocol's bits, printed as
// the last line of "__complete" (":4").
enum ShellCompDirective : unsigned {
  ShellCompDirectiveDefault = 0,        // complete files when nothing is offered
  ShellCompDirectiveError = 1,          // completion failed: offer nothing
  ShellCompDirectiveNoSpace = 2,        // no blank after the word
  ShellCompDirectiveNoFileComp = 4,     // never fall back to file names
  ShellCompDirectiveFilterFileExt = 8,  // the values are file extensions to complete
  ShellCompDirectiveFilterDirs = 16,    // complete directory names only
  ShellCompDirectiveKeepOrder = 32,     // keep the order given
};

// What a completion function offers: values, each optionally followed by a tab and a
// description ("prod\trunning"), and the directive for the shell.
struct Completions {
  std::vector<std::string> values;
  unsigned directive = ShellCompDirectiveNoFileComp;
};

// Completes the word `toComplete` for a command whose flags are parsed and whose positional
// arguments so far are `args`. It never prints: the framework does.
using CompleteFunc = std::function<Completions(Command& cmd, const std::vector<std::string>& args,
                                               std::string_view toComplete)>;

enum class FlagType { Bool, String, Int, Int32, Duration, StringSlice };

// The annotation that keeps a flag out of the command-tree linter.
inline constexpr std::string_view kNoLintAnnotation = "no-lint";

struct Flag {
  using Target =
      std::variant<bool*, std::string*, int64_t*, int32_t*, Duration*, std::vector<std::string>*>;

  std::string name;       // long name, without "--"
  std::string shorthand;  // one character or empty
  std::string usage;      // help text
  FlagType type = FlagType::String;
  std::string defValue;     // the default in its text form ("false", "0", "30m0s", "[]", ...)
  std::string noOptDefVal;  // value used when the flag is given without one ("true" for booleans)
  bool changed = false;     // set on the command line
  bool hidden = false;      // works, but is not listed in help
  bool required = false;    // the command fails before running when the flag was not given
  std::map<std::string, std::vector<std::string>, std::less<>> annotations;
  Target target;
  CompleteFunc complete;  // the values offered for this flag; none: nothing, and no file names

  // Parses `value` into the bound variable and marks the flag changed. The error is the bare
  // parser message (e.g. `strconv.ParseBool: parsing "x": invalid syntax`).
  [[nodiscard]] Result<void> set(std::string_view value);
  // The word shown after the flag name in listings: "string", "int32", "duration", "strings",
  // "" for booleans; a `word` in back quotes inside the usage text replaces it.
  [[nodiscard]] std::string typeName() const;
  // The current value in text form.
  [[nodiscard]] std::string valueString() const;
  // True when the default is the zero value of the type (no "(default ...)" in listings).
  [[nodiscard]] bool defaultIsZero() const;
  // "-n, --namespace" or "--namespace", as flag errors name the flag.
  [[nodiscard]] std::string displayName() const;
};

// Definitions of flags, in the order they were added.
class FlagSet {
 public:
  Flag& Bool(bool* target, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string* target, std::string name, std::string shorthand, std::string def,
               std::string usage);
  Flag& Int(int64_t* target, std::string name, std::string shorthand, int64_t def,
            std::string usage);
  Flag& Int32(int32_t* target, std::string name, std::string shorthand, int32_t def,
              std::string usage);
  Flag& Duration(brevik::Duration* target, std::string name, std::string shorthand,
                 brevik::Duration def, std::string usage);
  Flag& StringSlice(std::vector<std::string>* target, std::string name, std::string shorthand,
                    std::vector<std::string> def, std::string usage);

  // Adds an existing flag (shared with the set it came from).
  void add(std::shared_ptr<Flag> flag);

  [[nodiscard]] Flag* lookup(std::string_view name) const;
  [[nodiscard]] Flag* lookupShort(char shorthand) const;
  [[nodiscard]] const std::vector<std::shared_ptr<Flag>>& all() const { return flags_; }
  [[nodiscard]] bool empty() const { return flags_.empty(); }
  // True when at least one flag is not hidden.
  [[nodiscard]] bool hasAvailable() const;

 private:
  Flag& define(Flag flag);
  std::vector<std::shared_ptr<Flag>> flags_;
};

// The listing of the visible flags, sorted by name, one per line:
//   "  -n, --namespace string   help" / "      --kr string   help"
// with all help texts starting in one column (the longest name-and-type part plus three blanks),
// continuation lines of multi-line help indented to that column, and " (default ...)" behind
// non-zero defaults. Lines end with "\n".
std::string flagUsages(const std::vector<const Flag*>& flags);

// Go's strconv.ParseBool / ParseInt(s, 0, bits) with their error texts, shared with the settings
// code that reads booleans from text.
[[nodiscard]] Result<bool> parseBool(std::string_view s);
[[nodiscard]] Result<int64_t> parseInt(std::string_view s, int bits);

}  // namespace brevik::cli
