// The command-tree linter: checks command and flag names of a plug-in against the host CLI
// family's naming vocabulary (built into the binary), so that all plug-ins read alike.
//
//   auto runner = BREVIK_TRY(lint::NewCobraLinter(lintCmd));
//   if (!runner.Run()) runner.Output(out);
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace brevik::lint {

// The naming vocabulary.
struct kestrelTerms {
  std::vector<std::string> Nouns;
  std::vector<std::string> Verbs;
  std::vector<std::string> GlobalFlags;
  std::vector<std::string> CmdFlags;
};

// Command use line → findings under it.
using Results = std::map<std::string, std::vector<std::string>>;

struct LinterConfig {
  const kestrelTerms* terms = nullptr;
  const cli::Command* cmd = nullptr;  // the command the `lint` command is attached to
};

// One check over the tree.
class cobraLint {
 public:
  virtual ~cobraLint() = default;
  virtual Results Execute() = 0;
  virtual void Init(const LinterConfig& cfg) = 0;
};

// Command names: the root's first word a noun, every direct subcommand's a noun or a verb.
class BREVIKTerms : public cobraLint {
 public:
  Results Execute() override;
  void Init(const LinterConfig& cfg) override { cfg_ = cfg; }

 private:
  LinterConfig cfg_;
};

// Flag names: local flags from the command-flag list, persistent ones from the global list.
class BREVIKFlags : public cobraLint {
 public:
  Results Execute() override;
  void Init(const LinterConfig& cfg) override { cfg_ = cfg; }

 private:
  void lintCommand(const cli::Command& cmd, Results& out) const;
  LinterConfig cfg_;
};

class CobraLintRunner {
 public:
  CobraLintRunner(kestrelTerms terms, const cli::Command* cmd);
  // Runs every linter in order; true when nothing was found.
  bool Run();
  // The findings as a table ("command", "lint"), then "---".
  void Output(std::ostream& out) const;
  [[nodiscard]] const Results& results() const { return results_; }

 private:
  kestrelTerms terms_;
  const cli::Command* cmd_;
  Results results_;
};

// The built-in vocabulary document.
std::string_view vocabularyYAML();
// Decodes a vocabulary document.
[[nodiscard]] Result<kestrelTerms> decodeTerms(std::string_view yamlText);

// A runner over the built-in vocabulary; a decoding failure prints "Unmarshal: <error>" on
// `cmd`'s output and is returned.
[[nodiscard]] Result<CobraLintRunner> NewCobraLinter(const cli::Command& cmd);

// The hidden `lint` command.
std::unique_ptr<cli::Command> NewLintCommand();

}  // namespace brevik::lint
