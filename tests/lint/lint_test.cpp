/*
 * Checks the command linter, which compares the words and flags of a command tree with a built-in
 * vocabulary. The first test pins the contents of that vocabulary. The next ones lint small trees
 * built in memory, starting from the lint command, and compare the findings recorded for each
 * command. The last runs the real plugin binary and looks at its exit status and output, where
 * some findings are expected.
 */
#include "lint/lint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/run_cluster.hpp"

namespace brevik::lint {
namespace {

bool has(const std::vector<std::string>& v, std::string_view w) {
  return std::find(v.begin(), v.end(), w) != v.end();
}

TEST(VocabularyTest, BuiltInListsHoldTheStandardWords) {
  auto terms = decodeTerms(vocabularyYAML());
  ASSERT_TRUE(terms) << terms.error().message();
  // Exact sizes, so adding or removing a vocabulary word means changing the number here too.
  EXPECT_EQ(terms->Nouns.size(), 122u);
  EXPECT_EQ(terms->Verbs.size(), 46u);
  EXPECT_EQ(terms->GlobalFlags.size(), 17u);
  EXPECT_EQ(terms->CmdFlags.size(), 229u);
  for (const char* n :
       {"cluster", "kubeconfig", "machinehealthcheck", "node-pool", "nodepool",
        "available-upgrades", "post-install", "management-cluster", "workload-cluster",
        "kubernetes-release", "namespace", "package", "plugin", "secret", "status"}) {
    EXPECT_TRUE(has(terms->Nouns, n)) << n;
  }
  // The plugin uses these words itself, and their absence is what produces the findings expected
  // in LintingThisPlugin.
  for (const char* n : {"class", "support-bundler", "register-pellar-jwt-authenticator"}) {
    EXPECT_FALSE(has(terms->Nouns, n)) << n;
    EXPECT_FALSE(has(terms->Verbs, n)) << n;
  }
  for (const char* f :
       {"file", "namespace", "timeout", "yes", "all", "all-namespaces", "output", "force",
        "worker-machine-count", "controlplane-machine-count", "node-pool-name", "name",
        "show-all-conditions", "show-details", "show-group-members", "docs-dir"}) {
    EXPECT_TRUE(has(terms->CmdFlags, f)) << f;
  }
  for (const char* f : {"kr", "mhc-name", "max-unhealthy", "node-startup-timeout", "match-labels",
                        "unhealthy-conditions", "machine-deployment", "export-file",
                        "selvo-namespace", "show-v1beta1", "base-machine-deployment", "variable"}) {
    EXPECT_FALSE(has(terms->CmdFlags, f)) << f;
  }
  for (const auto* list : {&terms->Nouns, &terms->Verbs, &terms->GlobalFlags, &terms->CmdFlags}) {
    // adjacent_find sees only neighbouring equals, so a sorted copy is needed to bring duplicates
    // together.
    auto sorted = *list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";
  }
}

// root "cluster" with: lint, a verb, a noun, an unknown word, a flagless group hiding a bad flag,
// and flags that are or are not standard.
struct Fixture {
  cli::Command root;
  // Points to the command inside root's tree, and the flags are bound to s, so the fixture must
  // outlive any linter working on it.
  cli::Command* lintCmd;
  bool b = false;
  std::string s;

  Fixture() {
    root.use = "cluster";
    root.persistentFlags().String(&s, "log-file", "", "", "");
    root.persistentFlags().String(&s, "tracing", "", "", "");  // not a global flag
    lintCmd = &root.addCommand(NewLintCommand());
    auto list = std::make_unique<cli::Command>();
    list->use = "list";
    list->flags().String(&s, "namespace", "n", "", "");
    list->flags().String(&s, "kr", "", "", "");
    // Indexing creates the annotation with an empty value; its presence is enough to exempt the
    // flag.
    list->flags().String(&s, "quirk", "", "", "").annotations[std::string(cli::kNoLintAnnotation)];
    root.addCommand(std::move(list));
    auto odd = std::make_unique<cli::Command>();
    // Only the first word is the command's name, so the finding mentions frobnicate without THING.
    odd->use = "frobnicate THING";
    root.addCommand(std::move(odd));
    auto group = std::make_unique<cli::Command>();
    group->use = "node-pool";
    auto set = std::make_unique<cli::Command>();
    set->use = "set";
    // Not a standard flag, but its parent node-pool has no flags of its own, so it must not be
    // reported.
    set->flags().String(&s, "base-machine-deployment", "", "", "");
    group->addCommand(std::move(set));
    root.addCommand(std::move(group));
  }
};

TEST(LintTest, TermAndFlagFindings) {
  Fixture f;
  auto runner = NewCobraLinter(*f.lintCmd);
  ASSERT_TRUE(runner);
  // Run() returns false when there are findings; they are then read through results().
  EXPECT_FALSE(runner->Run());
  // quirk and base-machine-deployment must be missing here, and commands without findings have no
  // entry.
  Results want{
      {"cluster",
       {"unknown subcommand term frobnicate, expected standard term",
        "unexpected global flag tracing, expected standard flag"}},
      {"list", {"unexpected flag kr, expected standard flag"}},
  };
  EXPECT_EQ(runner->results(), want);
}

TEST(LintTest, NoLintRootAndCleanTree) {
  Fixture f;
  // The same tree gave findings in the previous test, so an empty result shows that the annotation
  // on the root switches off the whole check.
  f.root.annotations[std::string(cli::kNoLintAnnotation)] = "";
  BREVIKTerms terms;
  auto vocab = decodeTerms(vocabularyYAML());
  ASSERT_TRUE(vocab);
  // The configuration holds pointers, so vocab and the fixture have to stay alive until Execute()
  // is done.
  terms.Init(LinterConfig{.terms = &*vocab, .cmd = f.lintCmd});
  EXPECT_TRUE(terms.Execute().empty());

  cli::Command root;
  root.use = "cluster";
  cli::Command* lintCmd = &root.addCommand(NewLintCommand());
  auto runner = NewCobraLinter(*lintCmd);
  ASSERT_TRUE(runner);
  EXPECT_TRUE(runner->Run());

  cli::Command odd;
  // A root's name is checked against the nouns alone, with a message of its own.
  odd.use = "gizmo";
  auto r2 = NewCobraLinter(odd.addCommand(NewLintCommand()));
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->Run());
  EXPECT_EQ(r2->results().at("gizmo"),
            std::vector<std::string>{"unknown top-level term gizmo, expected standard noun"});
}

TEST(LintTest, LintingThisPlugin) {
  // Findings go to standard output and the closing error to standard error, with exit status 1.
  auto r = brevik::testing::runProgram(CLUSTER_BIN, {"lint"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: command linting failed\n");
  for (const char* finding :
       {"unknown subcommand term class, expected standard term",
        "unknown subcommand term register-pellar-jwt-authenticator, expected standard term",
        "unknown subcommand term support-bundler, expected standard term"}) {
    EXPECT_NE(r.out.find(finding), std::string::npos) << finding << "\n" << r.out;
  }
  // Flags of the root's direct subcommands are checked; flagless groups hide their subtrees.
  EXPECT_NE(r.out.find("unexpected flag kr, expected standard flag"), std::string::npos);
  EXPECT_NE(r.out.find("unexpected flag show-v1beta1, expected standard flag"), std::string::npos);
  // mhc-name is not in the vocabulary either, so its absence from the output shows that the
  // subtree holding it was not visited.
  EXPECT_EQ(r.out.find("mhc-name"), std::string::npos);
  EXPECT_EQ(r.out.find("unexpected global flag"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("---\n")) << r.out;
}

}  // namespace
}  // namespace brevik::lint
