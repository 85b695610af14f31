// A small command framework: a tree of commands, each with its use line, help texts, aliases,
// argument rule, local and persistent flags and an action. It behaves the way users of
// Kubernetes command-line tools expect: subcommands found by name or alias among interspersed
// flags, flags inherited from ancestors' persistent sets, "-h/--help" on every command,
// deprecation notices, required flags, and the errors of that family ("unknown flag: --x",
// "accepts 1 arg(s), received 0", "unknown command \"x\" for \"root sub\"" with suggestions).
//
//   auto root = std::make_unique<cli::Command>();
//   root->use = "cluster";
//   auto list = std::make_unique<cli::Command>();
//   list->use = "list";
//   list->args = cli::NoArgs();
//   list->run = [opts](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {...};
//   root->addCommand(std::move(list));
//   auto r = root->execute(argv);   // errors already printed as "Error: <message>"
//
// Help and usage texts are produced by replaceable functions, inherited down the tree.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "util/error.hpp"

namespace brevik::cli {

class Command;

using RunFunc = std::function<Result<void>(Command&, const std::vector<std::string>&)>;
using ArgsFunc = std::function<Result<void>(const Command&, const std::vector<std::string>&)>;
using TextFunc = std::function<std::string(const Command&)>;

// Argument rules.
ArgsFunc NoArgs();             // any word fails with unknown command "w" for "path"
ArgsFunc ExactArgs(int n);     // "accepts %d arg(s), received %d"
ArgsFunc ArbitraryArgs();      // anything goes
ArgsFunc MaximumNArgs(int n);  // "accepts at most %d arg(s), received %d"

// The annotation holding the name a root command is shown under.
inline constexpr std::string_view kCommandDisplayNameAnnotation = "cli_annotation_display_name";

// Identity of the "help was asked for" outcome inside the framework.
extern const Sentinel kHelpRequested;

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;         // "delete CLUSTER_NAME": the first word is the name
  std::string shortHelp;   // one line for listings
  std::string longHelp;    // shown by --help instead of shortHelp when set
  std::string example;     // printed as written under "Examples:"
  std::string deprecated;  // when set: notice before running, never listed
  std::vector<std::string> aliases;
  std::map<std::string, std::string, std::less<>> annotations;
  bool hidden = false;
  bool silenceUsage = false;   // no usage text after an error (set on the root: for all)
  bool silenceErrors = false;  // no "Error: ..." line (set on the root: for all)
  ArgsFunc args;               // nil: words that are not subcommands are refused on groups
  RunFunc run;                 // nil: the command only groups others and prints its help
  RunFunc preRun;
  RunFunc persistentPreRun;   // the nearest one up the tree runs before the action
  TextFunc usageFunc;         // inherited; default: the framework's usage text
  TextFunc helpFunc;          // inherited; default: long (or short) help, blank line, usage
  CompleteFunc completeArgs;  // values offered for positional arguments (cli/complete.hpp)

  // Flags of this command only / flags this command hands down to all below it.
  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistentFlags_; }
  const FlagSet& flags() const { return flags_; }
  const FlagSet& persistentFlags() const { return persistentFlags_; }

  // Adds a subcommand (in order) and returns it.
  Command& addCommand(std::unique_ptr<Command> child);
  // Subcommands sorted by name.
  [[nodiscard]] std::vector<Command*> commands() const;
  [[nodiscard]] Command* parent() const { return parent_; }
  [[nodiscard]] Command& root();
  [[nodiscard]] const Command& root() const;
  [[nodiscard]] bool hasParent() const { return parent_ != nullptr; }
  [[nodiscard]] Command* helpCommand() const { return helpCommand_; }
  // The subcommand with that name or alias, or nullptr.
  [[nodiscard]] Command* findChild(std::string_view word) const;

  [[nodiscard]] std::string name() const;
  // The display-name annotation when set, else the name.
  [[nodiscard]] std::string displayName() const;
  // "cluster node-pool list": the root's display name and the names below it.
  [[nodiscard]] std::string commandPath() const;
  // The command path and the words of the use line after the name, plus " [flags]".
  [[nodiscard]] std::string useLine() const;
  [[nodiscard]] bool runnable() const { return static_cast<bool>(run); }
  [[nodiscard]] bool isAvailableCommand() const;
  [[nodiscard]] bool isAdditionalHelpTopicCommand() const;
  [[nodiscard]] bool hasAvailableSubCommands() const;
  [[nodiscard]] bool hasHelpSubCommands() const;
  [[nodiscard]] bool hasAlias(std::string_view word) const;
  // Width of the name column when listing this command among its siblings (at least 11).
  [[nodiscard]] size_t namePadding() const;
  // Width of the path column for help topics (at least 11).
  [[nodiscard]] size_t commandPathPadding() const;

  // Flags defined here, local and persistent.
  [[nodiscard]] std::vector<const Flag*> localFlags() const;
  // Persistent flags of the ancestors that no flag of this command shadows.
  [[nodiscard]] std::vector<const Flag*> inheritedFlags() const;
  // Every flag that applies to this command.
  [[nodiscard]] std::vector<const Flag*> allFlags() const;
  [[nodiscard]] Flag* lookupFlag(std::string_view name) const;
  [[nodiscard]] Flag* lookupShorthand(char c) const;
  // Defines "-h/--help" ("help for <name>") unless a help flag exists.
  void ensureHelpFlag();

  // Streams for help and errors; inherited, standard output and error at the root by default.
  void setOut(std::ostream& out) { out_ = &out; }
  void setErr(std::ostream& err) { err_ = &err; }
  [[nodiscard]] std::ostream& out() const;
  [[nodiscard]] std::ostream& err() const;

  [[nodiscard]] std::string usageString() const;
  [[nodiscard]] std::string helpString() const;
  // Names of available siblings a mistyped word may have meant (distance <= 2 or prefix).
  [[nodiscard]] std::vector<std::string> suggestionsFor(std::string_view typed) const;

  // Runs the command the words select below this (root) command: finds it, parses its flags,
  // checks its arguments and required flags, runs the nearest persistent pre-run and the action.
  // The hidden words "__complete" and "__completeNoDesc" in front answer the shell-completion
  // protocol instead (cli/complete.hpp). Help requests print help on out() and succeed. Failures
  // are printed on err() as "Error: " and the message (unless silenced) and returned.
  [[nodiscard]] Result<void> execute(const std::vector<std::string>& words);
  // The command the words select and the words left for it (flags included).
  [[nodiscard]] Result<std::pair<Command*, std::vector<std::string>>> find(
      std::vector<std::string> args);
  // Parses the words into this command's flags; returns the positional words.
  [[nodiscard]] Result<std::vector<std::string>> parseFlags(const std::vector<std::string>& args);

  // Adds the "help [command]" subcommand when this command has subcommands and none is there.
  void initDefaultHelpCommand();

  // A deep copy of this command and everything below it (flags shared with the original).
  [[nodiscard]] std::unique_ptr<Command> clone() const;

 private:
  Result<void> executeSelected(const std::vector<std::string>& words);
  Result<void> validateRequiredFlags() const;

  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Command* helpCommand_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::vector<std::shared_ptr<bool>> helpValues_;  // values of the help flags defined here
};

// Levenshtein distance, optionally ignoring case (ASCII).
size_t levenshtein(std::string_view a, std::string_view b, bool ignoreCase);

}  // namespace brevik::cli
