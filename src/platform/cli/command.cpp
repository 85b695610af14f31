/*
 * Implements a tree of command-line commands: it picks the command a word list names, parses its
 * flags, runs its hooks and prints help, usage or errors. Execution starts at the root, where
 * find() walks down the tree and strips the command words; executeSelected() then parses the rest
 * and calls the command's functions. Parents own their children, and children point back to look
 * up persistent flags, output streams and usage or help functions from the nearest ancestor that
 * has them. A request for help travels as a sentinel error, which execute() turns into help output
 * and success.
 */
#include "cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/complete.hpp"
#include "util/text.hpp"

namespace brevik::cli {

// executeSelected() fails with this when help is asked for or the command has nothing to run;
// execute() recognises it and does not report it as an error.
const Sentinel kHelpRequested{"help requested"};

namespace {

constexpr size_t kMinNamePadding = 11;

// Pads by bytes and leaves longer text as it is: width 11 turns "get" into "get" plus eight
// spaces.
std::string rpad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The framework's own usage text (commands without a usage function of their own).
std::string defaultUsage(const Command& c) {
  std::string out = "Usage:";
  if (c.runnable()) out += "\n  " + c.useLine();
  if (c.hasAvailableSubCommands()) out += "\n  " + c.commandPath() + " [command]";
  if (!c.aliases.empty()) {
    std::vector<std::string> names{c.name()};
    names.insert(names.end(), c.aliases.begin(), c.aliases.end());
    out += "\n\nAliases:\n  " + text::join(names, ", ");
  }
  if (!c.example.empty()) out += "\n\nExamples:\n" + c.example;
  if (c.hasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    for (const Command* sub : c.commands()) {
      if (sub->isAvailableCommand()) {
        out += "\n  " + rpad(sub->name(), sub->namePadding()) + " " + sub->shortHelp;
      }
    }
  }
  auto local = c.localFlags();
  auto inherited = c.inheritedFlags();
  // A heading is written only if at least one flag below it is visible, so a command with hidden
  // flags alone gets no empty section.
  auto visible = [](const std::vector<const Flag*>& fs) {
    return std::any_of(fs.begin(), fs.end(), [](const Flag* f) { return !f->hidden; });
  };
  if (visible(local)) {
    out += "\n\nFlags:\n" + std::string(text::trimRightSpace(flagUsages(local)));
  }
  if (visible(inherited)) {
    out += "\n\nGlobal Flags:\n" + std::string(text::trimRightSpace(flagUsages(inherited)));
  }
  if (c.hasHelpSubCommands()) {
    out += "\n\nAdditional help topics:";
    for (const Command* sub : c.commands()) {
      if (sub->isAdditionalHelpTopicCommand()) {
        out += "\n  " + rpad(sub->commandPath(), sub->commandPathPadding()) + " " + sub->shortHelp;
      }
    }
  }
  if (c.hasAvailableSubCommands()) {
    out += "\n\nUse \"" + c.commandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

// The long text wins over the short one. Usage follows only for a command that can run or has
// children, so a pure help topic shows just its text.
std::string defaultHelp(const Command& c) {
  std::string out;
  std::string_view body = c.longHelp.empty() ? c.shortHelp : c.longHelp;
  body = text::trimRightSpace(body);
  if (!body.empty()) out += std::string(body) + "\n\n";
  if (c.runnable() || !c.commands().empty()) out += c.usageString();
  return out;
}

// Such a flag can stand without a value and so never takes the next word. A null flag gives false,
// which makes unknown flags count as taking one.
bool hasNoOptDefVal(const Flag* f) {
  return f != nullptr && !f->noOptDefVal.empty();
}

// Whether the word at args[i] is a flag that takes the following word as its value, judged with
// the flags of `c` (unknown flags are assumed to take one).
bool takesNextWord(const Command& c, std::string_view s) {
  // "--name=value" carries its value in the same word.
  if (s.find('=') != std::string_view::npos) return false;
  if (s.starts_with("--")) return !hasNoOptDefVal(c.lookupFlag(s.substr(2)));
  // Only a lone shorthand such as "-n" can need the next word here; longer words such as "-nns"
  // are taken as complete.
  if (s.starts_with("-") && s.size() == 2) return !hasNoOptDefVal(c.lookupShorthand(s[1]));
  return false;
}

// The words that are not flags or flag values.
std::vector<std::string> stripFlags(const Command& c, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    // Everything after "--" is left out too, so those words are never reported as unknown
    // commands.
    if (s == "--") break;
    if (s.starts_with("-")) {
      if (takesNextWord(c, s)) i++;
      continue;
    }
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

std::string suggestionsText(const Command& c, std::string_view typed) {
  auto suggestions = c.suggestionsFor(typed);
  if (suggestions.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& s : suggestions) out += "\t" + s + "\n";
  return out;
}

}  // namespace

// The first leftover word is reported as an unknown command, since a command without arguments can
// only have been followed by a mistyped subcommand name.
ArgsFunc NoArgs() {
  return [](const Command& c, const std::vector<std::string>& args) -> Result<void> {
    if (!args.empty()) {
      return fail(fmt::format("unknown command {} for {}", text::quote(args[0]),
                              text::quote(c.commandPath())));
    }
    return {};
  };
}

ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    if (static_cast<int>(args.size()) != n) {
      return fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    if (static_cast<int>(args.size()) > n) {
      return fail(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

// Counts the single-byte insertions, deletions and replacements that turn a into b, keeping just
// two rows of the table. A swap of neighbours costs two: "hlep" to "help" gives 2.
size_t levenshtein(std::string_view a, std::string_view b, bool ignoreCase) {
  auto norm = [ignoreCase](std::string_view s) {
    return ignoreCase ? text::toLower(s) : std::string(s);
  };
  std::string s = norm(a), t = norm(b);
  std::vector<size_t> prev(t.size() + 1), cur(t.size() + 1);
  // Row zero: reaching the first j bytes of b from nothing takes j insertions.
  for (size_t j = 0; j <= t.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= s.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= t.size(); j++) {
      size_t cost = s[i - 1] == t[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // After the last swap the finished row is in prev. If a is empty the loop never ran and row zero
  // gives the length of b.
  return prev[t.size()];
}

// Takes ownership of the child, which must not be null. The returned reference survives later
// additions, because the vector holds pointers and not the commands themselves.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Sorts a separate list by name for display; children_ keeps the order of addition, which
// findChild() and suggestionsFor() rely on.
std::vector<Command*> Command::commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

Command& Command::root() {
  return parent_ ? parent_->root() : *this;
}
const Command& Command::root() const {
  return parent_ ? parent_->root() : *this;
}

// The first match in order of addition wins, whether by name or by alias, so an earlier command's
// alias can hide a later command's name.
Command* Command::findChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->name() == word || c->hasAlias(word)) return c.get();
  }
  return nullptr;
}

// The name is the first word of use. Without a space, find() gives npos and substr() returns the
// whole text: "get [name]" and "get" both yield "get".
std::string Command::name() const {
  auto sp = use.find(' ');
  return use.substr(0, sp);
}

std::string Command::displayName() const {
  if (auto it = annotations.find(kCommandDisplayNameAnnotation); it != annotations.end()) {
    return it->second;
  }
  return name();
}

// Only the root contributes its display name; commands below it appear under their plain names,
// joined by spaces.
std::string Command::commandPath() const {
  if (parent_) return parent_->commandPath() + " " + name();
  return displayName();
}

std::string Command::useLine() const {
  std::string u = use;
  if (std::string n = name(); !n.empty()) {
    // Only the first occurrence of the name is replaced, so the argument text after it stays as
    // written.
    if (auto pos = u.find(n); pos != std::string::npos) u.replace(pos, n.size(), displayName());
  }
  std::string line = parent_ ? parent_->commandPath() + " " + u : u;
  auto all = allFlags();
  bool anyVisible = std::any_of(all.begin(), all.end(), [](const Flag* f) { return !f->hidden; });
  if (anyVisible && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::isAvailableCommand() const {
  if (!deprecated.empty() || hidden) return false;
  // The help command is kept out of command lists and suggestions, and does not by itself make its
  // parent count as having subcommands.
  if (parent_ && parent_->helpCommand_ == this) return false;
  // Recurses through hasAvailableSubCommands(), so a group whose children are all hidden or
  // deprecated is itself not available.
  return runnable() || hasAvailableSubCommands();
}

// A topic is a visible command that cannot run and whose children are all topics too; a childless
// one qualifies at once.
bool Command::isAdditionalHelpTopicCommand() const {
  if (runnable() || !deprecated.empty() || hidden) return false;
  for (const auto& c : children_) {
    if (!c->isAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->isAvailableCommand(); });
}

bool Command::hasHelpSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->isAdditionalHelpTopicCommand(); });
}

bool Command::hasAlias(std::string_view word) const {
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// Uses the longest name among the siblings, itself included, so that each line of the parent's
// list gets the same column. Hidden siblings count as well, and the width is at least
// kMinNamePadding.
size_t Command::namePadding() const {
  size_t width = kMinNamePadding;
  if (parent_) {
    for (const auto& c : parent_->children_) width = std::max(width, c->name().size());
  }
  return width;
}

size_t Command::commandPathPadding() const {
  size_t width = kMinNamePadding;
  if (parent_) {
    for (const auto& c : parent_->children_) width = std::max(width, c->commandPath().size());
  }
  return width;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_.all()) out.push_back(f.get());
  for (const auto& f : persistentFlags_.all()) {
    // A command's own flag hides its persistent flag of the same name, matching the order in
    // lookupFlag().
    if (!flags_.lookup(f->name)) out.push_back(f.get());
  }
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  auto taken = [&](std::string_view name) {
    if (flags_.lookup(name) || persistentFlags_.lookup(name)) return true;
    return std::any_of(out.begin(), out.end(), [&](const Flag* f) { return f->name == name; });
  };
  // Walking from the nearest ancestor upwards lets the closest definition of a name win; taken()
  // drops the ones further up.
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistentFlags_.all()) {
      if (!taken(f->name)) out.push_back(f.get());
    }
  }
  return out;
}

std::vector<const Flag*> Command::allFlags() const {
  auto out = localFlags();
  auto inherited = inheritedFlags();
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

// Own flags come first, then persistent flags from this command up to the root. This must stay in
// step with allFlags(), or usage would list a flag other than the one parsing sets.
Flag* Command::lookupFlag(std::string_view name) const {
  if (Flag* f = flags_.lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistentFlags_.lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::lookupShorthand(char ch) const {
  if (Flag* f = flags_.lookupShort(ch)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    // A shorthand is inherited only with its flag: a local flag of the same name hides it.
    if (Flag* f = c->persistentFlags_.lookupShort(ch);
        f && (c == this || !flags_.lookup(f->name))) {
      return f;
    }
  }
  return nullptr;
}

void Command::ensureHelpFlag() {
  // Makes repeated calls harmless and respects a help flag the command or an ancestor already
  // defines.
  if (lookupFlag("help")) return;
  auto value = std::make_shared<bool>(false);
  // The shorthand is given up when "h" already belongs to another flag.
  std::string shorthand = lookupShorthand('h') ? "" : "h";
  flags_.Bool(value.get(), "help", shorthand, false, "help for " + displayName());
  // The flag holds only a raw pointer to the bool, so the command must keep the value alive for as
  // long as the flag is used.
  helpValues_.push_back(std::move(value));
}

std::ostream& Command::out() const {
  if (out_) return *out_;
  return parent_ ? parent_->out() : std::cout;
}

std::ostream& Command::err() const {
  if (err_) return *err_;
  return parent_ ? parent_->err() : std::cerr;
}

std::string Command::usageString() const {
  for (const Command* c = this; c; c = c->parent_) {
    // The function may come from an ancestor, but it is given this command, so one function at the
    // root can serve the whole tree.
    if (c->usageFunc) return c->usageFunc(*this);
  }
  return defaultUsage(*this);
}

std::string Command::helpString() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->helpFunc) return c->helpFunc(*this);
  }
  return defaultHelp(*this);
}

std::vector<std::string> Command::suggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  std::string lowerTyped = text::toLower(typed);
  for (const auto& c : children_) {  // in the order they were added
    if (!c->isAvailableCommand()) continue;
    // Accepts up to two edits, so "clstr" suggests "cluster", or a typed prefix of any length,
    // both without regard to case.
    if (levenshtein(typed, c->name(), true) <= 2 ||
        text::toLower(c->name()).starts_with(lowerTyped)) {
      out.push_back(c->name());
    }
  }
  return out;
}

// Descends one command per round and returns the deepest match with the remaining words. Flags
// stay in place wherever they stood: if "--ns" takes a value, "--ns x get pod" selects "get" and
// leaves "--ns x pod".
Result<std::pair<Command*, std::vector<std::string>>> Command::find(std::vector<std::string> args) {
  Command* cmd = this;
  for (;;) {
    // An index equal to the size means no candidate word was found.
    size_t idx = args.size();
    for (size_t i = 0; i < args.size(); i++) {
      const std::string& s = args[i];
      if (s == "--") break;
      if (s.starts_with("-")) {
        // Judged with the flags of the command reached so far, so the value of a flag is not
        // mistaken for a subcommand.
        if (takesNextWord(*cmd, s)) i++;
        continue;
      }
      if (!s.empty()) {
        idx = i;
        break;
      }
    }
    if (idx == args.size()) break;
    Command* next = cmd->findChild(args[idx]);
    if (!next) break;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(idx));
    cmd = next;
  }
  // A command that only groups others takes no words of its own.
  if (!cmd->args && !cmd->children_.empty()) {
    auto words = stripFlags(*cmd, args);
    if (!words.empty()) {
      return fail(fmt::format("unknown command {} for {}{}", text::quote(words[0]),
                              text::quote(cmd->commandPath()), suggestionsText(*cmd, words[0])));
    }
  }
  return std::make_pair(cmd, std::move(args));
}

// Sets flags as it meets them and returns the other words in order, so flags and arguments may be
// mixed. When it fails, flags before the faulty word have already been set.
Result<std::vector<std::string>> Command::parseFlags(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto setFlag = [](Flag* f, std::string_view value) -> Result<void> {
    auto r = f->set(value);
    if (!r) {
      return fail(fmt::format("invalid argument {} for {} flag: {}", text::quote(value),
                              text::quote(f->displayName()), r.error().message()));
    }
    return {};
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    // An empty word and a single "-" are arguments, not flags.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view rest = std::string_view(s).substr(2);
      if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
        return fail(fmt::format("bad flag syntax: {}", s));
      }
      auto eq = rest.find('=');
      std::string_view name = rest.substr(0, eq);
      Flag* f = lookupFlag(name);
      if (!f) return fail(fmt::format("unknown flag: --{}", name));
      // An explicit "=" comes first, so even a flag that can stand alone takes a value that way,
      // and "--name=" sets an empty one.
      if (eq != std::string_view::npos) {
        BREVIK_CHECK(setFlag(f, rest.substr(eq + 1)));
      } else if (!f->noOptDefVal.empty()) {
        BREVIK_CHECK(setFlag(f, f->noOptDefVal));
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, even if it starts with "-"; the increment
        // keeps it from being read again.
        BREVIK_CHECK(setFlag(f, args[++i]));
      } else {
        return fail(fmt::format("flag needs an argument: {}", s));
      }
      continue;
    }
    // One or more shorthands: "-y", "-yA", "-nns", "-n=ns", "-n ns".
    std::string_view shorts = std::string_view(s).substr(1);
    // Each round uses up one shorthand. With a stand-alone y, "-yA" sets y and goes on with A;
    // with n taking a value, "-nns" gives n the rest, "ns".
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = lookupShorthand(c);
      if (!f) {
        return fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
      }
      // Needs at least one byte after "=", so the value here is never empty.
      if (shorts.size() > 2 && shorts[1] == '=') {
        BREVIK_CHECK(setFlag(f, shorts.substr(2)));
        shorts = {};
      } else if (!f->noOptDefVal.empty()) {
        BREVIK_CHECK(setFlag(f, f->noOptDefVal));
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        BREVIK_CHECK(setFlag(f, shorts.substr(1)));
        shorts = {};
      } else if (i + 1 < args.size()) {
        BREVIK_CHECK(setFlag(f, args[++i]));
        shorts = {};
      } else {
        return fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
      }
    }
  }
  return positional;
}

Result<void> Command::validateRequiredFlags() const {
  std::vector<std::string> missing;
  // Covers inherited flags as well as the command's own.
  for (const Flag* f : allFlags()) {
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  if (missing.empty()) return {};
  // Sorted so the message does not depend on the order of definition: missing "b" and "a" reads
  // "a", "b".
  std::sort(missing.begin(), missing.end());
  return fail(fmt::format("required flag(s) \"{}\" not set", text::join(missing, "\", \"")));
}

// Runs the chosen command with the words find() left over. The order matters: help is answered
// before arguments and required flags are checked, so "--help" works on an otherwise incomplete
// command line.
Result<void> Command::executeSelected(const std::vector<std::string>& words) {
  if (!deprecated.empty()) {
    err() << fmt::format("Command {} is deprecated, {}\n", text::quote(name()), deprecated);
  }
  ensureHelpFlag();
  auto positional = BREVIK_TRY(parseFlags(words));
  if (Flag* help = lookupFlag("help");
      help && help->type == FlagType::Bool && *std::get<bool*>(help->target)) {
    return fail(Error::of(kHelpRequested));
  }
  if (!runnable()) return fail(Error::of(kHelpRequested));
  if (args) BREVIK_CHECK(args(*this, positional));
  // Only the nearest persistentPreRun runs, starting with the command's own; those of higher
  // ancestors are not chained.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistentPreRun) {
      BREVIK_CHECK(c->persistentPreRun(*this, positional));
      break;
    }
  }
  if (preRun) BREVIK_CHECK(preRun(*this, positional));
  // Comes after both hooks, so they run even when a required flag is missing and must not count on
  // one being set.
  BREVIK_CHECK(validateRequiredFlags());
  return run(*this, positional);
}

Result<void> Command::execute(const std::vector<std::string>& words) {
  // Called on any command, execution starts at the root, so the words are always read from the top
  // of the tree.
  if (parent_) return root().execute(words);
  initDefaultHelpCommand();
  // Completion requests are answered before find(), which would otherwise look for these words
  // among the children.
  if (!words.empty() && (words[0] == kCompleteCommand || words[0] == kCompleteNoDescCommand)) {
    auto descriptions = words[0] == kCompleteCommand ? CompletionDescriptions::Include
                                                     : CompletionDescriptions::Omit;
    out() << completionAnswer(*this, {words.begin() + 1, words.end()}, descriptions) << std::flush;
    return {};
  }
  auto found = find(words);
  if (!found) {
    if (!silenceErrors) {
      err() << "Error: " << found.error().message() << "\n";
      err() << "Run '" << commandPath() << " --help' for usage.\n";
    }
    return fail(found.error());
  }
  auto [cmd, rest] = std::move(*found);
  auto r = cmd->executeSelected(rest);
  if (r) return r;
  if (r.error().is(kHelpRequested)) {
    cmd->out() << cmd->helpString();
    // Help was what the user got, so the call counts as a success.
    return {};
  }
  // Either the command or the root can silence the output; ancestors between them are not asked.
  if (!cmd->silenceErrors && !silenceErrors) {
    cmd->err() << "Error: " << text::terminalSafe(r.error().message(), true) << "\n";
  }
  if (!cmd->silenceUsage && !silenceUsage) cmd->out() << cmd->usageString() << "\n";
  return r;
}

void Command::initDefaultHelpCommand() {
  // A root without children needs no help command, and a second call finds helpCommand_ set and
  // adds nothing.
  if (children_.empty() || helpCommand_) return;
  if (Command* existing = findChild("help")) {
    // An existing "help" child is adopted instead of doubled, which also keeps it out of the list
    // of available commands.
    helpCommand_ = existing;
    return;
  }
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->shortHelp = "Help about any command";
  help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                   displayName() + " help [path to command] for full details.";
  help->run = [](Command& self, const std::vector<std::string>& words) -> Result<void> {
    Command& top = self.root();
    auto found = top.find(words);
    // find() also succeeds when it matches no word at a root that has its own argument check, so
    // ending at the root with words given counts as unknown too.
    if (!found || (found->first == &top && !words.empty())) {
      self.out() << "Unknown help topic " << text::listv(words) << "\n";
      self.out() << top.usageString();
      return {};
    }
    Command* target = found->first;
    // The target itself is not executed, so its help flag has to be added here to appear in the
    // text.
    target->ensureHelpFlag();
    self.out() << target->helpString();
    return {};
  };
  helpCommand_ = &addCommand(std::move(help));
}

// Copies the command and its subtree. The copy has no parent and does not take over output streams
// set on the original, so it acts as a root until it is added somewhere.
std::unique_ptr<Command> Command::clone() const {
  auto c = std::make_unique<Command>();
  c->use = use;
  c->shortHelp = shortHelp;
  c->longHelp = longHelp;
  c->example = example;
  c->deprecated = deprecated;
  c->aliases = aliases;
  c->annotations = annotations;
  c->hidden = hidden;
  c->silenceUsage = silenceUsage;
  c->silenceErrors = silenceErrors;
  c->args = args;
  c->run = run;
  c->preRun = preRun;
  c->persistentPreRun = persistentPreRun;
  c->usageFunc = usageFunc;
  c->helpFunc = helpFunc;
  c->completeArgs = completeArgs;
  for (const auto& f : flags_.all()) c->flags_.add(f);
  for (const auto& f : persistentFlags_.all()) c->persistentFlags_.add(f);
  // A help flag already added points at a bool held here; sharing ownership keeps it valid if the
  // original goes away first.
  c->helpValues_ = helpValues_;
  for (const auto& child : children_) {
    Command& copy = c->addCommand(child->clone());
    // The pointer must name the copied child, because isAvailableCommand() recognises the help
    // command by its address.
    if (child.get() == helpCommand_) c->helpCommand_ = &copy;
  }
  return c;
}

}  // namespace brevik::cli
