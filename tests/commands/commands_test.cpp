// End-to-end runs of the plug-in's command tree: argument and flag rules, the active context and
// namespace resolution of the common flow, and the exit status.
#include <gtest/gtest.h>

#include <fstream>

#include "support/run_cluster.hpp"

namespace brevik::commands {
namespace {

using brevik::testing::runProgram;
using brevik::testing::RunResult;
using brevik::testing::TempDir;

// Each test writes a CLI configuration into a temporary home, runs the built program as a separate
// process, and compares its exit status and output. The text below is a template: Home fills the
// two markers at its end to pick the active context, then Home::run passes the file's path through
// the environment. Tables of cases go through expectFailures, where a command either stops with an
// exact message or gets far enough to fail on the kubeconfig path, which shows that the earlier
// checks let it pass. Help text and the deprecation notice are checked by direct runs instead.
constexpr const char* kConfig = R"(contexts:
  - name: sup
    contextType: kubernetes
    clusterOpts:
      endpoint: https://127.0.0.1:6443
      path: /nonexistent/kubeconfig
      context: sup-admin
  - name: ns1-ctx
    contextType: ambra-interface
    clusterOpts:
      path: /nonexistent/kubeconfig
      context: ns1
    additionalMetadata:
      namespaceName: ns1
  - name: org-ctx
    contextType: ambra-interface
    clusterOpts:
      path: /nonexistent/kubeconfig
      context: org
currentContext:
  %TYPE%: %NAME%
)";

// A home directory with a CLI configuration whose active context is `name` of `type`.
class Home {
 public:
  // The pair is not checked against the contexts in the template, so a test can name one that does
  // not exist, as NoActiveContext does with "missing". With "ambra-interface" and "ns1-ctx" the
  // last line of the file becomes "ambra-interface: ns1-ctx".
  Home(std::string_view type, std::string_view name) {
    std::string cfg = kConfig;
    // The 6 is the length of the marker, the same for both. If a marker were dropped from the
    // template, find would return npos and replace would throw std::out_of_range.
    cfg.replace(cfg.find("%TYPE%"), 6, type);
    cfg.replace(cfg.find("%NAME%"), 6, name);
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a child process reads it.
    std::ofstream(configPath()) << cfg;
  }
  std::string configPath() const { return (dir_.path() / "config.yaml").string(); }

  // HOME, the configuration and the support-bundler directory all lie under dir_, so two Home
  // objects do not share these files. HOME also shows up in the default kubeconfig path that the
  // help test expects. NO_COLOR asks for plain text, which the exact comparisons of output depend
  // on.
  RunResult run(const std::vector<std::string>& args) const {
    return runProgram(CLUSTER_BIN, args,
                      {{"HOME", dir_.path().string()},
                       {"NIMBRA_CONFIG", configPath()},
                       {"NO_COLOR", "1"},
                       {"NIMBRA_CLI_INVOKED_GROUP", "<unset>"},
                       {"NIMBRA_CLI_INVOKED_COMMAND", "<unset>"},
                       {"NIMBRA_CLI_COMMAND_MAPPED_FROM", "<unset>"},
                       {"SUPPORT_BUNDLER_HOME", (dir_.path() / "sb").string()}});
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The text is fixed to ns1 and ns2, so it fits only cases that run under ns1-ctx and ask for ns2.
// Each case adds the "Error: " prefix and the final newline itself.
constexpr const char* kMismatch =
    "the namespace: ns1 in the current context is not the same as the input namespace: ns2";

// The namespace and context checks let the command through to its operation, which then fails
// on the Supervisor kubeconfig the contexts name: the command ends with status 1 and an error
// that names that file. What the operation reports beyond that belongs to its own tests.
constexpr const char* kMissingKubeconfig = "/nonexistent/kubeconfig";

// Builds a marker, not an expected message: reaches("list") gives "<reaches list>". expectFailures
// looks only at the start of it, so the operation's name is there for the reader of the table.
std::string reaches(const std::string& op) {
  return "<reaches " + op + ">";
}

// The arguments start at the subcommand, without a program name. The label appears in failure
// messages, because all cases of a table share the same assertion lines.
struct Case {
  const char* label;
  std::vector<std::string> args;
  std::string err;  // whole standard error, or reaches(operation)
};

// Suits only commands that must fail, since status 1 and an empty standard output are required of
// every case. The assertions are EXPECT, so one bad case does not hide the results of those after
// it.
void expectFailures(const Home& home, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = home.run(c.args);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, "") << c.label << ": nothing on standard output, usage never printed";
    // An exact message cannot be taken for a marker, because the expected errors in the tables
    // begin with "Error: ".
    if (c.err.starts_with("<reaches ")) {
      EXPECT_TRUE(r.err.starts_with("Error: ")) << c.label << ": " << r.err;
      // The path appears only in the configuration, so finding it in the error shows that the
      // command resolved its context and went on to use it.
      EXPECT_NE(r.err.find(kMissingKubeconfig), std::string::npos) << c.label << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.err, c.err) << c.label;
  }
}

// The context is a valid one, so without these rules the commands would go on to the kubeconfig
// and fail with an error naming it. The exact messages compared here leave no room for that.
TEST(CommandsTest, ArgumentAndFlagRulesAreCheckedBeforeAnything) {
  Home home("kubernetes", "sup");
  // The expected texts include the parser's own wording, down to quotes and newlines. For "lst"
  // both suggestions are close by edit distance: "list" needs one added letter, "get" two replaced
  // ones.
  expectFailures(
      home,
      {
          {"no-arguments rule",
           {"class", "list", "extra"},
           "Error: unknown command \"extra\" for \"cluster class list\"\n"},
          {"exactly one, none given",
           {"node-pool", "list"},
           "Error: accepts 1 arg(s), received 0\n"},
          {"exactly one, two given", {"delete", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
          {"required flag", {"create"}, "Error: required flag(s) \"file\" not set\n"},
          {"required name of node-pool delete",
           {"node-pool", "delete", "c1"},
           "Error: required flag(s) \"name\" not set\n"},
          {"unknown flag", {"list", "--foo"}, "Error: unknown flag: --foo\n"},
          {"bad int32",
           {"scale", "c1", "-w", "abc"},
           "Error: invalid argument \"abc\" for \"-w, --worker-machine-count\" flag: "
           "strconv.ParseInt: parsing \"abc\": invalid syntax\n"},
          {"bad duration",
           {"upgrade", "c1", "-t", "x"},
           "Error: invalid argument \"x\" for \"-t, --timeout\" flag: time: invalid duration "
           "\"x\"\n"},
          {"unknown command with suggestion",
           {"lst"},
           "Error: unknown command \"lst\" for \"cluster\"\n\nDid you mean this?\n\tlist\n\tget\n\n"
           "Run 'cluster --help' for usage.\n"},
      });
}

// Under a plain kubernetes context the namespace flag is not compared with anything, so "list -n
// anything" goes through. The table also runs the short forms mhc, avup and ls, to show that they
// lead to real commands.
TEST(CommandsTest, KubernetesContextReachesTheOperation) {
  Home home("kubernetes", "sup");
  const std::string clusterFile = (home.dir() / "c.yaml").string();
  // A small but complete Cluster document, so that create gets past reading its file and fails on
  // the kubeconfig like the others.
  std::ofstream(clusterFile) << "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\n"
                                "metadata: {name: c1}\n"
                                "spec: {topology: {classRef: {name: cc1}, version: v1.33.1}}\n";
  expectFailures(
      home,
      {
          {"create ignores extra words", {"create", "extra", "-f", clusterFile}, reaches("create")},
          {"list", {"list", "-n", "anything"}, reaches("list")},
          {"delete", {"delete", "c1", "-y"}, reaches("delete")},
          {"upgrade", {"upgrade", "c1", "--kr", "v1.30"}, reaches("upgrade")},
          {"scale", {"scale", "c1", "-w", "3", "-c", "1"}, reaches("scale")},
          {"get", {"get", "c1", "--show-details"}, reaches("get")},
          {"mhc alias", {"mhc", "node", "set", "c1"}, reaches("machinehealthcheck node set")},
          {"avup alias", {"avup", "get", "c1"}, reaches("available-upgrades get")},
          {"class ls alias", {"class", "ls", "-A"}, reaches("class list")},
          {"class explain", {"class", "explain", "cc1"}, reaches("class explain")},
          {"kubeconfig get", {"kubeconfig", "get", "c1"}, reaches("kubeconfig get")},
          {"node-pool list", {"node-pool", "list", "c1", "-o", "json"}, reaches("node-pool list")},
      });
}

// The active context is bound to ns1. Asking for ns1 or "default" passes and ns2 is refused, but
// which flag is checked, and whether it is, differs by command.
TEST(CommandsTest, NamespaceOfANamespaceContext) {
  Home home("ambra-interface", "ns1-ctx");
  // Some cases fix an order as well as a result. The create case names a c.yaml that this test
  // does not write, yet expects the mismatch, so the namespace is checked before the file is read.
  // For node-pool delete, -n means the pool: "-n ns2" passes, while "--namespace ns2" is refused.
  // "class list" accepts ns2 but "class explain" does not, although explain without the flag
  // passes with a default namespace other than ns1. The support-bundler pair shows the namespace
  // check coming before the one for a cluster name.
  expectFailures(home, {
                           {"list with another namespace",
                            {"list", "-n", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"list across namespaces still checks -n",
                            {"list", "-A", "-n", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"list, same namespace", {"list", "-n", "ns1"}, reaches("list")},
                           {"list, default", {"list", "-n", "default"}, reaches("list")},
                           {"create",
                            {"create", "-f", "c.yaml", "-n", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"delete",
                            {"delete", "c1", "--namespace=ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"mhc control-plane get",
                            {"mhc", "control-plane", "get", "c1", "-n", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"node-pool delete: -n is the pool",
                            {"node-pool", "delete", "c1", "-n", "ns2"},
                            reaches("node-pool delete")},
                           {"node-pool delete: --namespace is checked",
                            {"node-pool", "delete", "c1", "-n", "pool1", "--namespace", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"class list keeps the namespace",
                            {"class", "list", "-n", "ns2"},
                            reaches("class list")},
                           {"class explain default namespace",
                            {"class", "explain", "cc1"},
                            reaches("class explain")},
                           {"class explain other namespace",
                            {"class", "explain", "cc1", "-n", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"kubeconfig get checks a namespace context",
                            {"kubeconfig", "get", "c1", "-n", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"support-bundler pre-run",
                            {"support-bundler", "create", "-n", "ns2"},
                            std::string("Error: ") + kMismatch + "\n"},
                           {"support-bundler, same namespace",
                            {"support-bundler", "create", "-n", "ns1"},
                            std::string("Error: cluster name is required (provide via --cluster flag, "
                                        "SUPPORT_BUNDLER_CLUSTER env var, or config file)\n")},
                       });
}

// The org-ctx entry has the same type as ns1-ctx but no namespaceName in its metadata. That
// absence is what makes it a context without a namespace.
TEST(CommandsTest, OrganisationContext) {
  Home home("ambra-interface", "org-ctx");
  // The two spaces after the comma belong to the expected text, as the comparison is exact.
  const std::string nonNs =
      "Error: it is on a non-ns context,  please switch to a pellar namespace context\n";
  // The same context gives opposite results: kubeconfig get accepts any -n value and reaches its
  // operation, while list is refused before it starts.
  expectFailures(home, {
                           {"kubeconfig get skips the namespace",
                            {"kubeconfig", "get", "c1", "-n", "x"},
                            reaches("kubeconfig get")},
                           {"list needs a namespace context", {"list"}, nonNs},
                       });
}

TEST(CommandsTest, NoActiveContext) {
  // No entry in the template is called "missing", so the current context points at nothing.
  Home home("kubernetes", "missing");
  // list needs the context and stops at once. support-bundler gets as far as its own check for a
  // cluster name, so a missing context alone does not stop it.
  expectFailures(home, {
                           {"list", {"list"}, "Error: no current context set\n"},
                           {"support-bundler runs without a context",
                            {"support-bundler", "create"},
                            std::string("Error: cluster name is required (provide via --cluster flag, "
                                        "SUPPORT_BUNDLER_CLUSTER env var, or config file)\n")},
                       });
}

TEST(CommandsTest, NodePoolFileIsReadBeforeTheOperation) {
  Home home("kubernetes", "sup");
  auto bad = home.dir() / "bad.yaml";
  // The bracket opens a list that is never closed, so the YAML parser must reject the file.
  std::ofstream(bad) << "name: [unclosed\n";
  auto good = home.dir() / "pool.yaml";
  std::ofstream(good) << "name: pool1\nreplicas: 2\n";
  // Only a path is built here and no file is written, which is the point of the first case.
  auto missing = (home.dir() / "missing.yaml").string();
  expectFailures(
      home,
      {
          {"missing file",
           {"node-pool", "set", "c1", "-f", missing},
           "Error: unable to find file " + missing + "\n"},
          {"good file", {"node-pool", "set", "c1", "-f", good.string()}, reaches("node-pool set")},
      });
  // Run apart from the table because expectFailures compares the whole error, while here only the
  // prefix is fixed and the parser's own details follow it.
  auto r = home.run({"node-pool", "set", "c1", "-f", bad.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Could not parse file contents: ")) << r.err;
}

// Only the start of standard error is compared, since the command carries on after the notice and
// may add errors of its own. The exit status is left open for the same reason.
TEST(CommandsTest, DeprecatedCommandPrintsItsNoticeThenRuns) {
  Home home("kubernetes", "sup");
  auto r = home.run({"register-pellar-jwt-authenticator", "c1"});
  EXPECT_TRUE(r.err.starts_with(
      "Command \"register-pellar-jwt-authenticator\" is deprecated, this command is deprecated and "
      "will be removed in a future release. For newer Supervisor versions, this installation is "
      "automated.\n"))
      << r.err;
}

TEST(CommandsTest, HelpOfNestedCommandsAndFlagTables) {
  Home home("kubernetes", "sup");
  auto r = home.run({"node-pool", "delete", "--help"});
  ASSERT_EQ(r.status, 0);
  // Comparing the full text pins the flag layout too: -n stands beside --name, and --namespace is
  // indented because it has no short form. This matches the node-pool delete cases of the
  // namespace test.
  EXPECT_EQ(r.out,
            "Delete a NodePool object of a kubernetes cluster\n"
            "\n"
            "Usage:\n"
            "  nimbra cluster node-pool delete CLUSTER_NAME [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help               help for delete\n"
            "  -n, --name string        Name of the NodePool object\n"
            "      --namespace string   The namespace the kubernetes cluster is found in\n"
            "\n"
            "Global Flags:\n"
            "      --log-file string   Log file path\n"
            "      --verbose int       Sets the log level between 0 to 9 for this command "
            "invocation.\n");
  // A single line is searched for, so other flags can change without breaking this check. It pins
  // the default namespace that "class explain" uses when -n is not given.
  auto explain = home.run({"class", "explain", "-h"});
  EXPECT_NE(explain.out.find("  -n, --namespace string   The namespace the cluster class is found "
                             "in. (default \"orvane-system-selvo-public\")\n"),
            std::string::npos)
      << explain.out;
  auto sb = home.run({"support-bundler", "create", "-h"});
  // The longest name-and-type part, "  -e, --windows-event-hours-ago string", sets the column.
  EXPECT_NE(sb.out.find("  -b, --batch-size int" + std::string(19, ' ') +
                        "Number of nodes on which parallel collection is triggered (default 5)\n"),
            std::string::npos)
      << sb.out;
  // The padding follows from the column: this name-and-type part is 25 characters long and 25 + 16
  // = 41, just as 22 + 19 = 41 for --batch-size and 38 + 3 = 41 for the longest one. A longer flag
  // would shift all these numbers. The default path starts with the HOME set by Home::run.
  EXPECT_NE(sb.out.find("  -k, --kubeconfig string" + std::string(16, ' ') +
                        "Absolute path to the kubeconfig (default \"" + home.dir().string() +
                        "/.kube/config\")\n"),
            std::string::npos)
      << sb.out;
  // The local --verbose shadows the root's persistent one.
  EXPECT_NE(sb.out.find("Global Flags:\n      --log-file string   Log file path\n"),
            std::string::npos);
}

}  // namespace
}  // namespace brevik::commands
