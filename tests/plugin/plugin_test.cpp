/*
 * Checks the plug-in framework from the descriptor to the finished command line: validation, info
 * output, help, usage of mapped commands, generated pages and shell completion. Some tests run the
 * built binary through runProgram and compare its output and exit status; others build a small
 * command tree in process to reach mappings and errors directly. Usage text depends on the
 * NIMBRA_CLI invocation variables, so tests that set them hold an EnvGuard, and most runs of the
 * binary get kPlainEnv.
 */
#include "plugin/plugin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/run_cluster.hpp"
#include "output/style.hpp"
#include "plugin/help.hpp"
#include "plugin/invocation.hpp"
#include "util/text.hpp"

namespace brevik::plugin {
namespace {

using brevik::testing::runProgram;
using brevik::testing::slurp;
using brevik::testing::TempDir;

// Keeps the caller's shell out of the compared text: NO_COLOR suppresses escape sequences, and the
// invocation variables would otherwise change the command paths in the help.
const std::map<std::string, std::string> kPlainEnv = {
    {"NO_COLOR", "1"},
    {"NIMBRA_CLI_INVOKED_GROUP", "<unset>"},
    {"NIMBRA_CLI_INVOKED_COMMAND", "<unset>"},
    {"NIMBRA_CLI_COMMAND_MAPPED_FROM", "<unset>"}};

// A descriptor that passes every rule, so a case can break one field and see just that rule's
// message. ReleaseType and PostInstallHook are left out for NewPlugin to fill in.
PluginDescriptor validDescriptor() {
  return PluginDescriptor{.Name = "cluster",
                          .Description = "Kubernetes cluster operations",
                          .Version = "v3.8.0",
                          .Group = "Run",
                          .Aliases = {"cl", "clusters"}};
}

// Clears the invocation variables for the test and restores nothing: tests set what they need.
struct EnvGuard {
  // Clearing at the start removes what the shell or an earlier test left; clearing in the
  // destructor also covers a test that a failed ASSERT ends early.
  EnvGuard() { clear(); }
  ~EnvGuard() { clear(); }
  static void clear() {
    ::unsetenv("NIMBRA_CLI_INVOKED_GROUP");
    ::unsetenv("NIMBRA_CLI_INVOKED_COMMAND");
    ::unsetenv("NIMBRA_CLI_COMMAND_MAPPED_FROM");
  }
};

TEST(DescriptorTest, ValidationCollectsEveryFailedRuleInOrder) {
  struct Case {
    const char* label;
    PluginDescriptor d;
    const char* want;  // nullptr: valid
  };
  // Returns a changed copy of the valid descriptor, which keeps the cases independent of each
  // other.
  auto with = [](auto change) {
    PluginDescriptor d = validDescriptor();
    change(d);
    return d;
  };
  // Messages are joined with "; " in the order of the rules. An empty version breaks two rules and
  // is reported twice, and a descriptor named builder passes although its other fields are empty.
  const Case cases[] = {
      {"valid", validDescriptor(), nullptr},
      {"dev version", with([](auto& d) { d.Version = "dev"; }), nullptr},
      {"short versions", with([](auto& d) { d.Version = "v1.2"; }), nullptr},
      {"builder skips the rules", PluginDescriptor{.Name = "builder"}, nullptr},
      {"name, version and group", with([](auto& d) {
         // The message about the empty name has no plugin prefix; the later ones do, and they
         // quote the name as \"\".
         d.Name = "";
         d.Version = "1.0";
         d.Group = "";
       }),
       "plugin name cannot be empty; plugin \"\": version \"1.0\" is not a valid semantic "
       "version; plugin \"\": group cannot be empty"},
      {"empty version fails two rules", with([](auto& d) { d.Version = ""; }),
       "plugin \"cluster\": version cannot be empty; plugin \"cluster\": version \"\" is not a "
       "valid semantic version"},
      {"description", with([](auto& d) { d.Description = ""; }),
       "plugin \"cluster\": description cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = ValidatePlugin(c.d);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
    } else {
      // Fatal, because error() may only be asked for when the result holds no value.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().message(), c.want) << c.label;
    }
  }
}

TEST(DescriptorTest, SemanticVersions) {
  // The v is required, while minor and patch may be left out.
  for (const char* good : {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-rc.1", "v1.2.3+build.7",
                           "v1.2.3-alpha-1+meta", "v10.20.30"}) {
    EXPECT_TRUE(isValidSemver(good)) << good;
  }
  // A pre-release needs all three numbers before it, so v1.2-rc fails. Leading zeros are refused
  // in the numbers and in a numeric pre-release part such as 01.
  for (const char* bad : {"", "v", "1.2.3", "v01.2.3", "v1.02", "v1.2-rc", "v1.2.3-", "v1.2.3-01",
                          "v1.2.3.4", "v1..3", "dev"}) {
    EXPECT_FALSE(isValidSemver(bad)) << bad;
  }
}

TEST(DescriptorTest, NewPluginAppliesDefaultsAndRejectsInvalidDescriptors) {
  auto p = NewPlugin(validDescriptor());
  ASSERT_TRUE(p);
  // The descriptor did not set these two: the release type becomes ga, and the default hook does
  // nothing but succeed.
  EXPECT_EQ((*p)->descriptor().ReleaseType, "ga");
  EXPECT_TRUE((*p)->descriptor().PostInstallHook());

  auto bad = validDescriptor();
  bad.Group = "";
  auto r = NewPlugin(bad);
  ASSERT_FALSE(r);
  // NewPlugin puts its own prefix before the validation message, so the rule that failed stays
  // readable.
  EXPECT_EQ(r.error().message(),
            "invalid PluginDescriptor specified: plugin \"cluster\": group cannot be empty");
}

TEST(InfoTest, InfoKeysInOrderAndEmptyOptionalKeysLeftOut) {
  auto r = runProgram(CLUSTER_BIN, {"info"}, kPlainEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  Json j = Json::parse(r.out);
  std::vector<std::string> keys;
  // Json keeps keys in the order they were read, so this list shows the order in which the program
  // printed them.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "version", "buildSHA",
                                            "releaseType", "digest", "group", "docURL",
                                            "completionType", "aliases", "defaultFeatureFlags",
                                            "pluginRuntimeVersion", "binaryArch"}));
  // The build hash changes from build to build, so it is taken from the output and put back into
  // the expected text.
  std::string sha = j["buildSHA"];
  // Compares the complete line, which also pins the compact form and the value types. digest and
  // docURL are printed even when empty, while commandMap does not appear at all.
  EXPECT_EQ(r.out,
            "{\"name\":\"cluster\",\"description\":\"Kubernetes cluster operations\",\"version\":"
            "\"v3.8.0\",\"buildSHA\":\"" +
                sha +
                "\",\"releaseType\":\"ga\",\"digest\":\"\",\"group\":\"Run\",\"docURL\":\"\","
                "\"completionType\":0,\"aliases\":[\"cl\",\"clusters\"],\"defaultFeatureFlags\":{"
                "\"features.cluster.allow-legacy-cluster\":false,\"features.management-cluster."
                "package-based-cc\":true},\"pluginRuntimeVersion\":\"v1.1.4\",\"binaryArch\":"
                "\"amd64\"}\n");

  auto d = runProgram(CLUSTER_BIN, {"describe"}, kPlainEnv);
  EXPECT_EQ(d.out, "Kubernetes cluster operations\n");
  auto v = runProgram(CLUSTER_BIN, {"version"}, kPlainEnv);
  EXPECT_EQ(v.out, "v3.8.0\n");
}

TEST(InfoTest, CommandMapIsCompletedFromTheSourceCommand) {
  auto d = validDescriptor();
  // The first entry leaves description and aliases to be filled from node-pool, the second brings
  // its own, and the third names a command that does not exist.
  d.CommandMap = {{.SourceCommandPath = "node-pool", .DestinationCommandPath = "nodepool"},
                  {.SourceCommandPath = "node-pool",
                   .DestinationCommandPath = "np",
                   .Description = "mine",
                   .Aliases = {"x"}},
                  {.SourceCommandPath = "nope", .DestinationCommandPath = "n"}};
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  auto pool = std::make_unique<cli::Command>();
  pool->use = "node-pool";
  pool->shortHelp = "Cluster node-pool operations";
  pool->aliases = {"np"};
  std::vector<std::unique_ptr<cli::Command>> cmds;
  cmds.push_back(std::move(pool));
  (*p)->AddCommands(std::move(cmds));
  // Called after AddCommands, because the missing texts are looked up in the command tree under
  // Cmd.
  Json j = pluginInfo((*p)->descriptor(), *(*p)->Cmd);
  // The unknown source nope is still listed, with an empty description and no aliases key; it is
  // not an error.
  EXPECT_EQ(j["commandMap"].dump(),
            "[{\"srcPath\":\"node-pool\",\"dstPath\":\"nodepool\",\"overrides\":\"\","
            "\"description\":\"Cluster node-pool operations\",\"aliases\":[\"np\"]},"
            "{\"srcPath\":\"node-pool\",\"dstPath\":\"np\",\"overrides\":\"\",\"description\":"
            "\"mine\",\"aliases\":[\"x\"]},"
            "{\"srcPath\":\"nope\",\"dstPath\":\"n\",\"overrides\":\"\",\"description\":\"\"}]");
  // An empty optional key is left out of the object, not written as false or null.
  EXPECT_FALSE(j.contains("hidden"));
}

TEST(HelpTest, RootHelpLayout) {
  auto r = runProgram(CLUSTER_BIN, {}, kPlainEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pad(33, ' ');
  // Pads the name to 33 columns and adds one blank, so list is followed by 30 blanks. The column
  // is wider than the longest name shown, available-upgrades with 18.
  auto row = [&](std::string name, std::string help) {
    return "  " + name + std::string(33 - name.size(), ' ') + " " + help + "\n";
  };
  std::string want =
      "Kubernetes cluster operations\n"
      "\n"
      "Usage:\n"
      "  nimbra cluster [command]\n"
      "\n"
      "Aliases:\n"
      "  cluster, cl, clusters\n"
      "\n"
      "Available Commands:\n" +
      row("available-upgrades", "Get upgrade information for a cluster") +
      row("class", "Cluster class operations") + row("create", "Create a cluster") +
      row("delete", "Delete a cluster") + row("get", "Get details from a cluster") +
      row("kubeconfig", "Cluster kubeconfig operations") + row("list", "List clusters") +
      row("machinehealthcheck", "MachineHealthCheck operations for a cluster") +
      row("node-pool", "Cluster node-pool operations") + row("scale", "Scale a cluster") +
      row("support-bundler",
          "Create and manage support bundles to collect diagnostics and logs for Kubernetes "
          "clusters") +
      row("upgrade", "Upgrade a cluster") +
      "\n"
      "Flags:\n"
      "  -h, --help              help for cluster\n"
      "      --log-file string   Log file path\n"
      "      --verbose int       Sets the log level between 0 to 9 for this command invocation.\n"
      "\n"
      "Use \"nimbra cluster [command] --help\" for more information about a command.\n";
  EXPECT_EQ(r.out, want);
  // Help that is printed for want of a subcommand is normal output: exit status 0 and nothing on
  // standard error.
  EXPECT_EQ(r.err, "");
  // --help and the help command print the same text.
  EXPECT_EQ(runProgram(CLUSTER_BIN, {"--help"}, kPlainEnv).out, want);
  EXPECT_EQ(runProgram(CLUSTER_BIN, {"help"}, kPlainEnv).out, want);
}

TEST(HelpTest, RunnableCommandWithExampleAndGlobalFlags) {
  auto r = runProgram(CLUSTER_BIN, {"upgrade", "--help"}, kPlainEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  // A runnable command shows [flags] in its usage line and its own flags in alphabetical order;
  // the flags of the root appear separately under Global Flags. The example text is printed as
  // stored, including its leading line of two blanks and the empty line at its end.
  EXPECT_EQ(r.out,
            "Upgrade a cluster\n"
            "\n"
            "Usage:\n"
            "  nimbra cluster upgrade CLUSTER_NAME [flags]\n"
            "\n"
            "Examples:\n"
            "  \n"
            "  # Upgrade a workload cluster\n"
            "  nimbra cluster upgrade wc-1\n"
            "\n"
            "  # Upgrade a workload cluster with specific varo v1.20.1---orvane.1-brevik.2\n"
            "  nimbra cluster upgrade wc-1 --kr v1.20.1---orvane.1-brevik.2\n"
            "\n"
            "  # Upgrade a workload cluster with varo prefix v1.20.1\n"
            "  nimbra cluster upgrade wc-1 --kr v1.20.1\n"
            "\n"
            "\n"
            "Flags:\n"
            "      --force              Upgrade workload cluster even it is not in running status\n"
            "  -h, --help               help for upgrade\n"
            "      --kr string          KubernetesRelease to upgrade to. If KubernetesRelease name "
            "prefix is provided, the latest compatible KubernetesRelease matching the "
            "KubernetesRelease name prefix would be used\n"
            "  -n, --namespace string   The namespace where the workload cluster was created. "
            "Assumes current context namespace if not specified\n"
            "  -t, --timeout duration   Time duration to wait for an operation before timeout. "
            "Timeout duration in hours(h)/minutes(m)/seconds(s) units or as some combination of "
            "them (e.g. 2h, 30m, 2h30m10s) (default 30m0s)\n"
            "  -y, --yes                Upgrade workload cluster without asking for confirmation\n"
            "\n"
            "Global Flags:\n"
            "      --log-file string   Log file path\n"
            "      --verbose int       Sets the log level between 0 to 9 for this command "
            "invocation.\n");
}

TEST(HelpTest, GroupWithAliasAndNestedGroups) {
  // Called by its alias, the group still shows its full name in the usage line. Without a
  // subcommand it prints help and succeeds.
  auto r = runProgram(CLUSTER_BIN, {"mhc"}, kPlainEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Get, set, or delete a MachineHealthCheck object for a Kubernetes cluster\n"
            "\n"
            "Usage:\n"
            "  nimbra cluster machinehealthcheck [command]\n"
            "\n"
            "Aliases:\n"
            "  machinehealthcheck, mhc\n"
            "\n"
            "Available Commands:\n"
            "  control-plane MachineHealthCheck operations for the control plane a cluster\n"
            "  node          MachineHealthCheck operations for the nodes of a cluster\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for machinehealthcheck\n"
            "\n"
            "Global Flags:\n"
            "      --log-file string   Log file path\n"
            "      --verbose int       Sets the log level between 0 to 9 for this command "
            "invocation.\n"
            "\n"
            "Use \"nimbra cluster machinehealthcheck [command] --help\" for more information about "
            "a command.\n");
  // Hidden flags stay out of the listing but work.
  auto create = runProgram(CLUSTER_BIN, {"create", "-h"}, kPlainEnv);
  // These two flags are hidden on create, while upgrade lists its own --timeout and --namespace.
  EXPECT_EQ(create.out.find("--timeout"), std::string::npos);
  EXPECT_EQ(create.out.find("--namespace"), std::string::npos);
  EXPECT_NE(create.out.find("  -f, --file string   Configuration file"), std::string::npos);
}

TEST(HelpTest, BoldHeadingsWhenColoursAreOn) {
  std::string text;
  {
  // The inner scope ends the colour override as soon as the text is built, so the expectation
  // below runs with the earlier setting.
  output::ScopedColors colors(true);
  cli::Command root;
  root.use = "cluster";
  root.shortHelp = "s";
  // With a run function the command itself gets a usage line; an empty Result stands for success.
  root.run = [](cli::Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
  text = usageText(root);
  }
  EXPECT_TRUE(text.starts_with("\x1b[1mUsage:\x1b[0m\n  nimbra cluster\n")) << text;
}

// root "cluster" > node-pool (aliases np) > list "list [CLUSTER_NAME]"; class > list
struct MappedTree {
  // Owns the whole tree. pool and list point into it, so they are valid only as long as this
  // object and must not be used with a copy.
  cli::Command root;
  cli::Command* pool;
  cli::Command* list;
  MappedTree() {
    root.use = "cluster";
    auto p = std::make_unique<cli::Command>();
    p->use = "node-pool";
    p->shortHelp = "Cluster node-pool operations";
    p->aliases = {"np"};
    auto l = std::make_unique<cli::Command>();
    l->use = "list [CLUSTER_NAME]";
    l->shortHelp = "List node pools";
    l->run = [](cli::Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    // The child is added before its parent is moved into the root. The commands live on the heap,
    // so moving the owning pointers does not change the addresses kept here.
    list = &p->addCommand(std::move(l));
    pool = &root.addCommand(std::move(p));
    auto c = std::make_unique<cli::Command>();
    c->use = "class";
    auto cl = std::make_unique<cli::Command>();
    cl->use = "list";
    // A second command named list under another parent, so a lookup by the last word alone would
    // find the wrong one.
    cl->run = list->run;
    c->addCommand(std::move(cl));
    root.addCommand(std::move(c));
    // Set on the root so that usage requests use the text under test.
    root.usageFunc = usageText;
  }
};

TEST(InvocationTest, ContextFromEnvironment) {
  EnvGuard guard;
  // With none of the variables set there is no context, which means the plug-in was called by its
  // own name.
  EXPECT_FALSE(GetInvocationContext());
  ::setenv("NIMBRA_CLI_COMMAND_MAPPED_FROM", "node-pool", 1);
  EXPECT_FALSE(GetInvocationContext()) << "group and command both empty";
  ::setenv("NIMBRA_CLI_INVOKED_COMMAND", "nodepool", 1);
  auto ctx = GetInvocationContext();
  ASSERT_TRUE(ctx);
  // With the group unset the string is the command alone, without a leading blank.
  EXPECT_EQ(ctx->CLIInvocationString(), "nodepool");
  ::setenv("NIMBRA_CLI_INVOKED_GROUP", "cluster", 1);
  EXPECT_EQ(GetInvocationContext()->CLIInvocationString(), "cluster nodepool");
  EXPECT_EQ(GetInvocationContext()->MappedSourceCommandPath(), "node-pool");
}

TEST(InvocationTest, MappedUsageLine) {
  MappedTree t;
  struct Case {
    const char* label;
    // Path of the source command below the root, as the host passes it in the environment.
    std::string mapped;
    const cli::Command* cmd;
    std::string want;  // "!" + error
    bool isSource;
  };
  // The invoked words replace the mapped path and the rest of the command's path follows. For
  // node-pool mapped to kube nodepool, its list becomes kube nodepool list [CLUSTER_NAME]; if list
  // itself is the source, its own word goes too and only the argument stays. class exists in the
  // tree but is not above this list, so it fails just like a word that is unknown.
  const Case cases[] = {
      {"below the source", "node-pool", t.list, "kube nodepool list [CLUSTER_NAME]", false},
      {"the source itself", "node-pool list", t.list, "kube nodepool [CLUSTER_NAME]", true},
      {"a group source", "node-pool", t.pool, "kube nodepool", true},
      {"not below the source", "class", t.list, "!fail to locate mapped command path 'class'",
       false},
      {"unknown source word", "nope", t.list, "!fail to locate mapped command path 'nope'", false},
  };
  for (const auto& c : cases) {
    InvocationContext ctx{"kube", "nodepool", c.mapped};
    auto r = mappedUsageLine(ctx, *c.cmd);
    // The marker is cut off with substr(1) before the comparison, leaving the plain error text.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.label;
    } else {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message();
      EXPECT_EQ(r->line, c.want) << c.label;
      // isSource is true only where the command shown is the mapped one, not something below it.
      EXPECT_EQ(r->isSource, c.isSource) << c.label;
    }
  }
}

TEST(InvocationTest, HelpShowsTheInvokedWordsOfAMappedCommand) {
  EnvGuard guard;
  // The expected texts begin with a bare Usage:, so headings must not carry escape sequences.
  output::ScopedColors colors(false);
  MappedTree t;
  ::setenv("NIMBRA_CLI_INVOKED_GROUP", "", 1);
  ::setenv("NIMBRA_CLI_INVOKED_COMMAND", "nodepool", 1);
  ::setenv("NIMBRA_CLI_COMMAND_MAPPED_FROM", "node-pool", 1);
  // The group is empty, so nodepool follows nimbra directly. In the alias line the invoked name
  // takes the place of node-pool, and the alias np is kept.
  std::string text = usageText(*t.pool);
  EXPECT_TRUE(text.starts_with("Usage:\n  nimbra nodepool [command]\n\nAliases:\n  nodepool, np\n"))
      << text;
  EXPECT_TRUE(text.ends_with(
      "Use \"nimbra nodepool [command] --help\" for more information about a command.\n"))
      << text;
  // A command below the source keeps its own word and argument after the invoked name.
  EXPECT_TRUE(usageText(*t.list).starts_with("Usage:\n  nimbra nodepool list [CLUSTER_NAME]\n"));

  // Without a group or command the plug-in's own paths are used, whatever the mapped path says.
  ::setenv("NIMBRA_CLI_INVOKED_COMMAND", "", 1);
  // Empty variables count like missing ones: NIMBRA_CLI_COMMAND_MAPPED_FROM still says node-pool
  // here and has no effect.
  text = usageText(*t.pool);
  EXPECT_TRUE(text.starts_with(
      "Usage:\n  nimbra cluster node-pool [command]\n\nAliases:\n  node-pool, np\n"))
      << text;
}

TEST(PluginTest, TargetAnnotationFlowsDownUnlessSet) {
  MappedTree t;
  // Set on the group only, so its list has to inherit the value.
  t.pool->annotations["target"] = "kubernetes";
  cli::Command* classList = t.root.findChild("class")->findChild("list");
  classList->annotations["target"] = "mission-control";
  // Values move from parent to child and never back: node-pool's reaches its list, the one set on
  // class list is kept, and the root and class stay without any.
  propagateTargetAnnotation(t.root);
  EXPECT_FALSE(t.root.annotations.contains("target"));
  EXPECT_EQ(t.list->annotations["target"], "kubernetes");
  EXPECT_EQ(classList->annotations["target"], "mission-control");
  EXPECT_FALSE(t.root.findChild("class")->annotations.contains("target"));
}

TEST(PluginTest, PostInstallRunsTheHookAndReturnsItsError) {
  auto d = validDescriptor();
  // Takes the place of the default hook, which would succeed.
  d.PostInstallHook = []() -> Result<void> { return fail("hook failed"); };
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  std::ostringstream out, err;
  (*p)->Cmd->setOut(out);
  (*p)->Cmd->setErr(err);
  // The failure shows up twice: Execute prints it on the error stream with the Error: prefix and
  // also returns it to the caller.
  auto r = (*p)->Execute({"post-install"});
  ASSERT_FALSE(r);
  EXPECT_EQ(err.str(), "Error: hook failed\n");
  EXPECT_EQ(out.str(), "");
}

TEST(DocsTest, GeneratesOnePagePerVisibleCommandWithHostLinks) {
  TempDir dir;
  auto r = runProgram(CLUSTER_BIN, {"generate-docs", "--docs-dir", dir.path().string()}, kPlainEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  // A file name is the command path joined with underscores, and dashes inside a word stay.
  // nimbra.md is the page of the host above the plug-in.
  for (const char* page : {"nimbra.md", "nimbra_cluster.md", "nimbra_cluster_list.md",
                           "nimbra_cluster_node-pool_list.md",
                           "nimbra_cluster_machinehealthcheck_control-plane_get.md",
                           "nimbra_cluster_support-bundler_create.md"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / page)) << page;
  }
  // Hidden commands can be run but get no page, and neither do the built-in help and completion.
  for (const char* page : {"nimbra_cluster_lint.md", "nimbra_cluster_info.md",
                           "nimbra_cluster_register-pellar-jwt-authenticator.md",
                           "nimbra_cluster_help.md", "nimbra_cluster_completion.md"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / page)) << page;
  }
  std::string pool = slurp(dir.path() / "nimbra_cluster_node-pool.md");
  EXPECT_TRUE(pool.starts_with("## nimbra cluster node-pool\n\nCluster node-pool operations\n\n"));
  // A page links up to its parent as well as down to its children; the tab before the dash is part
  // of the format.
  EXPECT_NE(pool.find("* [nimbra cluster](nimbra_cluster.md)\t - Kubernetes cluster operations\n"),
            std::string::npos);
  EXPECT_NE(pool.find("* [nimbra cluster node-pool list](nimbra_cluster_node-pool_list.md)"),
            std::string::npos);
  std::string list = slurp(dir.path() / "nimbra_cluster_list.md");
  EXPECT_NE(list.find("```\nnimbra cluster list [flags]\n```\n"), std::string::npos) << list;
}

TEST(DocsTest, MissingDirectoryIsReported) {
  TempDir dir;
  // A name inside a fresh temporary directory, so it cannot exist yet.
  auto missing = (dir.path() / "nope").string();
  // Uses the short form -d, while the message names the long flag.
  auto r = runProgram(CLUSTER_BIN, {"generate-docs", "-d", missing}, kPlainEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: error reading docs output directory '" + missing +
                       "', make sure directory exists or provide docs output directory as input "
                       "value to '--docs-dir' flag: stat " +
                       missing + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(DocsTest, CommandMapPlacesCopiesAtTheirDestination) {
  auto d = validDescriptor();
  // The first destination has two words, so a level named workload that is not in the tree comes
  // to stand above the copy. In the second entry the empty source path means the plug-in root,
  // which puts its whole tree under cl.
  d.CommandMap = {{.SourceCommandPath = "node-pool",
                   .DestinationCommandPath = "workload nodepool",
                   .Description = "Node pools",
                   .Aliases = {"np"}},
                  {.SourceCommandPath = "", .DestinationCommandPath = "cl"}};
  MappedTree t;
  t.root.shortHelp = "Kubernetes cluster operations";
  TempDir dir;
  // Called in process because the binary's own descriptor has no command map.
  ASSERT_TRUE(generateDocs(d, t.root, dir.path().string()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nimbra_workload_nodepool_list.md"));
  // The copy of the root keeps the original names below it: node-pool is not renamed here, since
  // the first entry only affects its own copy.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nimbra_cl_node-pool_list.md"));
  // The plug-in root itself is mapped, so its own place is hidden.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nimbra_cluster.md"));
  // The description from the map entry replaces the command's own short help on the mapped page.
  std::string np = slurp(dir.path() / "nimbra_workload_nodepool.md");
  EXPECT_TRUE(np.starts_with("## nimbra workload nodepool\n\nNode pools\n\n")) << np;
}

TEST(CompletionTest, BashCompletesCommandsAndFlagsForReal) {
  TempDir dir;
  auto script = runProgram(CLUSTER_BIN, {"completion", "bash"}, kPlainEnv);
  ASSERT_EQ(script.status, 0) << script.err;
  auto path = dir.path() / "cluster.bash";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before bash reads it.
  std::ofstream(path) << script.out;
  struct Case {
    std::string words;
    // Index of the word being completed, counted from 0 with cluster itself as word 0; in "cluster
    // node-pool l" it is 2.
    int cword;
    std::string want;
  };
  // Aliases lead to the same subcommands as full names, and the value after --log-file is skipped
  // instead of being taken for a command. A lone dash offers long and short flags together.
  const Case cases[] = {
      {"cluster node-", 1, "node-pool"},
      {"cluster node-pool l", 2, "list"},
      {"cluster node-pool list --na", 3, "--namespace"},
      {"cluster mhc control-plane g", 3, "get"},
      {"cluster --log-file x.log cl", 3, "class"},
      {"cluster class list -", 3,
       "--all-namespaces --help --log-file --namespace --output "
       "--verbose -A -h -n -o"},
      {"cluster create -f cr", 3, ""},  // the value of --file: left to file completion
      {"cluster li", 1, "list"},
      {"cluster lint", 1, ""},  // hidden commands are not offered
  };
  for (const auto& c : cases) {
    // Plays the part of the shell: COMP_WORDS and COMP_CWORD are what bash sets before it calls a
    // completion function, and COMPREPLY is where the function leaves its answers. Sorting and
    // joining them makes the result independent of the order in which they are offered.
    std::string cmd =
        "source '" + path.string() + "'; COMP_WORDS=(" + c.words +
        "); COMP_CWORD=" + std::to_string(c.cword) +
        "; _cluster_complete; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd' '";
    // --norc keeps the user's startup file from adding completions or output.
    auto r = runProgram("/bin/bash", {"--norc", "-c", cmd});
    EXPECT_EQ(r.status, 0) << c.words << ": " << r.err;
    // With no candidates printf still prints an empty line; trimming turns it into the empty text
    // the cases expect.
    EXPECT_EQ(std::string(text::trimSpace(r.out)), c.want) << c.words;
  }
}

TEST(CompletionTest, ZshAndFishScriptsDescribeTheTree) {
  auto zsh = runProgram(CLUSTER_BIN, {"completion", "zsh"}, kPlainEnv);
  ASSERT_EQ(zsh.status, 0);
  // zsh looks for the #compdef tag on the first line of a completion file, so nothing may come
  // before it.
  EXPECT_TRUE(zsh.out.starts_with("#compdef cluster\n"));
  EXPECT_NE(zsh.out.find("compdef _cluster cluster"), std::string::npos);
  // The script carries a table from command path to subcommands, which is how it knows what may
  // follow node-pool.
  EXPECT_NE(zsh.out.find("\"node-pool\") echo \"delete list set\" ;;"), std::string::npos);
  auto fish = runProgram(CLUSTER_BIN, {"completion", "fish"}, kPlainEnv);
  ASSERT_EQ(fish.status, 0);
  // The condition has an empty path, so node-pool is offered only directly after cluster. The
  // inner quotes are escaped because the condition is itself a quoted argument.
  EXPECT_NE(fish.out.find("complete -c cluster -n '__cluster_at \\'\\'' -a node-pool -d 'Cluster "
                          "node-pool operations'"),
            std::string::npos)
      << fish.out;
  // In fish -r says that the flag needs a value, and -s gives its short form.
  EXPECT_NE(fish.out.find("-l namespace -s n -r"), std::string::npos);
  // The completion command itself is hidden.
  EXPECT_EQ(runProgram(CLUSTER_BIN, {}, kPlainEnv).out.find("completion"), std::string::npos);
}

}  // namespace
}  // namespace brevik::plugin
