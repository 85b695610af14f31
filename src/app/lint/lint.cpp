/*
 * Checks the command words and flag names of a plug-in's command tree against a vocabulary decoded
 * from YAML, and collects what is not listed. The lint command's handler gets a runner from
 * NewCobraLinter, calls Run, and prints the findings only if there are some. Run hands both
 * linters the same vocabulary and command, then merges their findings under the use line of the
 * command concerned. The command tree is borrowed through plain pointers, so it must outlive the
 * runner.
 */
#include "lint/lint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "output/writer.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace brevik::lint {
namespace {

bool contains(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Reduces a use line to the command's name: "create NAME" gives "create". A blank use line gives
// an empty word, which is then looked up like any other.
std::string firstWord(const cli::Command& c) {
  auto words = text::fields(c.use);
  return words.empty() ? "" : words[0];
}

bool noLint(const cli::Flag& f) {
  return f.annotations.contains(cli::kNoLintAnnotation);
}

// The lint command hangs below the command to be checked, so the parent is the starting point. A
// command without a parent is checked itself; without a command the result is null and both
// linters report nothing.
const cli::Command* lintedRoot(const LinterConfig& cfg) {
  if (!cfg.cmd) return nullptr;
  return cfg.cmd->parent() ? cfg.cmd->parent() : cfg.cmd;
}

// A missing or null key gives an empty list, so a vocabulary may leave out sections. Any other
// non-list value, or a single entry that is not a string, fails the whole document. The presence
// test comes first because a const document must not be indexed with an absent key.
Result<std::vector<std::string>> wordList(const Json& doc, const char* key) {
  std::vector<std::string> out;
  if (!doc.contains(key) || doc[key].is_null()) return out;
  if (!doc[key].is_array()) return fail(fmt::format("{}: expected a list of words", key));
  for (const auto& w : doc[key]) {
    if (!w.is_string()) return fail(fmt::format("{}: expected a list of words", key));
    out.push_back(w.get<std::string>());
  }
  return out;
}

}  // namespace

Result<kestrelTerms> decodeTerms(std::string_view yamlText) {
  Json doc = BREVIK_TRY(yaml::parse(yamlText));
  if (!doc.is_object()) return fail("vocabulary: expected a mapping");
  kestrelTerms t;
  t.Nouns = BREVIK_TRY(wordList(doc, "nouns"));
  t.Verbs = BREVIK_TRY(wordList(doc, "verbs"));
  t.GlobalFlags = BREVIK_TRY(wordList(doc, "global-flags"));
  t.CmdFlags = BREVIK_TRY(wordList(doc, "command-flags"));
  return t;
}

// Looks at two levels only, the root and its direct subcommands. All findings are filed under the
// root's use line, including those about a subcommand.
Results BREVIKTerms::Execute() {
  Results out;
  const cli::Command* root = lintedRoot(cfg_);
  if (!root || !cfg_.terms || root->annotations.contains(cli::kNoLintAnnotation)) return out;
  const auto& terms = *cfg_.terms;
  if (std::string top = firstWord(*root); !contains(terms.Nouns, top)) {
    out[root->use].push_back(fmt::format("unknown top-level term {}, expected standard noun", top));
  }
  for (const cli::Command* sub : root->commands()) {
    std::string w = firstWord(*sub);
    // These two are exempt from the vocabulary, so they need not be listed in it.
    if (w == "lint" || w == "help") continue;
    if (!contains(terms.Nouns, w) && !contains(terms.Verbs, w)) {
      out[root->use].push_back(
          fmt::format("unknown subcommand term {}, expected standard term", w));
    }
  }
  return out;
}

// Recursive. Findings are keyed by use line, so two commands with the same use line share one
// entry. It reads the vocabulary without a null test; Execute makes that test before the first
// call.
void BREVIKFlags::lintCommand(const cli::Command& cmd, Results& out) const {
  if (cmd.use == "lint") return;
  const auto& terms = *cfg_.terms;
  for (const cli::Flag* f : cmd.localFlags()) {
    // A flag that is also persistent is left to the second loop, which holds it against the global
    // list. Judging it here as well could report it for missing from the wrong list.
    if (cmd.persistentFlags().lookup(f->name) || noLint(*f) || contains(terms.CmdFlags, f->name)) {
      continue;
    }
    out[cmd.use].push_back(fmt::format("unexpected flag {}, expected standard flag", f->name));
  }
  for (const auto& f : cmd.persistentFlags().all()) {
    if (noLint(*f) || contains(terms.GlobalFlags, f->name)) continue;
    out[cmd.use].push_back(
        fmt::format("unexpected global flag {}, expected standard flag", f->name));
  }
  for (const cli::Command* sub : cmd.commands()) {
    if (sub->flags().empty() && sub->persistentFlags().empty()) continue;
    lintCommand(*sub, out);
  }
}

Results BREVIKFlags::Execute() {
  Results out;
  const cli::Command* root = lintedRoot(cfg_);
  if (!root || !cfg_.terms) return out;
  lintCommand(*root, out);
  return out;
}

CobraLintRunner::CobraLintRunner(kestrelTerms terms, const cli::Command* cmd)
    : terms_(std::move(terms)), cmd_(cmd) {}

bool CobraLintRunner::Run() {
  BREVIKTerms termLinter;
  BREVIKFlags flagLinter;
  cobraLint* linters[] = {&termLinter, &flagLinter};
  bool clean = true;
  for (cobraLint* l : linters) {
    // The linters get a pointer to this runner's own vocabulary. It is set here and not in the
    // constructor because the runner is moved after it is built, which would leave a stored
    // pointer aimed at the old object.
    l->Init(LinterConfig{.terms = &terms_, .cmd = cmd_});
    for (auto& [key, messages] : l->Execute()) {
      if (messages.empty()) continue;
      clean = false;
      // Appends, so a command with findings from both linters keeps them all, names before flags.
      auto& into = results_[key];
      into.insert(into.end(), messages.begin(), messages.end());
    }
  }
  return clean;
}

// Writes one row per finding and repeats the command on each row. Rows follow the map's key order,
// not the order of the tree.
void CobraLintRunner::Output(std::ostream& out) const {
  auto w = output::NewOutputWriter(out, std::string(output::TableOutputType), {"command", "lint"});
  for (const auto& [key, messages] : results_) {
    for (const auto& m : messages) w->AddRow({Json(key), Json(m)});
  }
  w->Render();
  out << "---\n";
}

Result<CobraLintRunner> NewCobraLinter(const cli::Command& cmd) {
  auto terms = decodeTerms(vocabularyYAML());
  if (!terms) {
    cmd.out() << "Unmarshal: " << terms.error().message() << "\n";
    return fail(terms.error());
  }
  return CobraLintRunner(std::move(*terms), &cmd);
}

std::unique_ptr<cli::Command> NewLintCommand() {
  auto c = std::make_unique<cli::Command>();
  c->use = "lint";
  c->shortHelp = "Lint the command structure of the plugin";
  c->longHelp =
      "Lint this command's full flag and cmd tree. The cmd or flag will be skipped when annotated "
      "with 'no-lint'";
  c->hidden = true;
  c->silenceUsage = true;
  // Findings are printed before the error is returned, so the command fails as a whole and a
  // calling script can notice it.
  c->run = [](cli::Command& self, const std::vector<std::string>&) -> Result<void> {
    auto runner = BREVIK_TRY(NewCobraLinter(self));
    if (!runner.Run()) {
      runner.Output(self.out());
      return fail("command linting failed");
    }
    return {};
  };
  return c;
}

}  // namespace brevik::lint
