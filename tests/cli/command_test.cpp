/*
 * Runs argument lists through a small command tree and checks which command ran, what its flags
 * received and what was printed. The flags of the tree write through pointers into one Opts
 * object, and the run functions append the command path and positional arguments to its ran list,
 * so a test can read the outcome of parsing and dispatch in one place. Tests that go through
 * execute() build a new Tree for each argument list, because nothing resets the options between
 * runs. The flag listing and the integer parser are tested directly, without a tree.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace brevik::cli {
namespace {

using namespace std::chrono_literals;

// A small tree shaped like the plug-in's: a root with a persistent flag, a runnable command with
// every flag type, a group with two subcommands, a deprecated command.
struct Tree {
  // Some fields serve several commands: ns belongs to create and to node-pool list, file to create
  // and to node-pool delete. timeout starts at zero here, yet the parse cases expect 30min when it
  // is not given, so the flag's default must reach the field.
  struct Opts {
    std::string ns, file, name, logFile;
    bool yes = false, all = false;
    int32_t workers = 0;
    int64_t verbose = 0;
    Duration timeout{};
    std::vector<std::string> tags;
    std::vector<std::string> ran;  // "<path> <positional...>"
  } o;
  std::unique_ptr<Command> root;
  std::ostringstream out, err;

  // The lambda keeps a pointer to this Tree, as the flags do to its options, so a Tree must stay
  // where it was built while its commands are in use.
  RunFunc recorder() {
    return [this](Command& c, const std::vector<std::string>& args) -> Result<void> {
      std::string line = c.commandPath();
      for (const auto& a : args) line += " " + a;
      o.ran.push_back(line);
      return {};
    };
  }

  Tree() {
    root = std::make_unique<Command>();
    root->use = "cluster";
    root->shortHelp = "Kubernetes cluster operations";
    root->aliases = {"cl"};
    root->silenceUsage = true;
    root->persistentFlags().Int(&o.verbose, "verbose", "", 0, "log level");
    root->persistentFlags().String(&o.logFile, "log-file", "", "", "Log file path");
    root->setOut(out);
    root->setErr(err);

    auto create = std::make_unique<Command>();
    create->use = "create";
    create->shortHelp = "Create a cluster";
    create->args = ArbitraryArgs();
    create->run = recorder();
    create->flags().String(&o.file, "file", "f", "", "Configuration file").required = true;
    create->flags().String(&o.ns, "namespace", "n", "", "The namespace");
    create->flags().Bool(&o.yes, "yes", "y", false, "Skip prompts");
    create->flags().Bool(&o.all, "all-namespaces", "A", false, "All namespaces");
    create->flags().Int32(&o.workers, "worker-machine-count", "w", 0, "Workers");
    create->flags().Duration(&o.timeout, "timeout", "t", 30min, "Time to wait").hidden = true;
    create->flags().StringSlice(&o.tags, "tag", "", {}, "Tags");
    root->addCommand(std::move(create));

    auto pool = std::make_unique<Command>();
    pool->use = "node-pool";
    pool->shortHelp = "Cluster node-pool operations";
    auto list = std::make_unique<Command>();
    // The first word is the command's name and appears in the command path; the rest is shown in
    // the usage line. The number of arguments is enforced by args, not by this text.
    list->use = "list [CLUSTER_NAME]";
    list->shortHelp = "List node pools";
    list->aliases = {"ls"};
    list->args = ExactArgs(1);
    list->run = recorder();
    list->flags().String(&o.ns, "namespace", "n", "", "The namespace");
    pool->addCommand(std::move(list));
    auto del = std::make_unique<Command>();
    del->use = "delete CLUSTER_NAME";
    del->shortHelp = "Delete a node pool";
    del->args = ExactArgs(1);
    del->run = recorder();
    // The shorthand n means the pool name here but the namespace in list, so shorthands have to be
    // resolved per command. This command has two required flags, registered in the order name,
    // file, to show that the error message sorts them.
    del->flags().String(&o.name, "name", "n", "", "Pool name").required = true;
    del->flags().String(&o.file, "file", "f", "", "File").required = true;
    pool->addCommand(std::move(del));
    root->addCommand(std::move(pool));

    auto classCmd = std::make_unique<Command>();
    classCmd->use = "class";
    classCmd->shortHelp = "Cluster class operations";
    auto classList = std::make_unique<Command>();
    classList->use = "list";
    classList->shortHelp = "List cluster classes";
    classList->args = NoArgs();
    classList->run = recorder();
    classCmd->addCommand(std::move(classList));
    root->addCommand(std::move(classCmd));

    auto old = std::make_unique<Command>();
    old->use = "register-pellar-jwt-authenticator CLUSTER_NAME";
    old->shortHelp = "Register";
    old->deprecated = "going away.";
    old->args = ExactArgs(1);
    old->run = recorder();
    root->addCommand(std::move(old));
  }

  // Clearing the streams leaves just the output of this run in them. The options are not cleared:
  // a second run on the same Tree would add to ran and keep earlier flag values that it does not
  // set itself.
  Result<void> run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return root->execute(args);
  }
};

// A shorthand group is read from left to right until a flag takes a value: in -yAnns, y and A are
// booleans and n gets the rest, ns. A flag that needs a value takes the next word whatever it
// looks like, so -f -x stores -x and -f node-pool does not select that command. A boolean takes a
// value only after =, so the extra in --yes extra stays positional. Finding the subcommand must
// also step over ns and 3 when flags come first.
TEST(CommandTest, ParsesFlagFormsAndInterspersedArguments) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string ran, ns, file;
    bool yes, all;
    int32_t workers;
    Duration timeout;
  };
  const Case cases[] = {
      {"long with blank",
       {"create", "--file", "a.yaml", "--namespace", "ns"},
       "cluster create",
       "ns",
       "a.yaml",
       false,
       false,
       0,
       30min},
      {"long with =",
       {"create", "--file=a.yaml", "--namespace=ns"},
       "cluster create",
       "ns",
       "a.yaml",
       false,
       false,
       0,
       30min},
      {"shorthand with blank",
       {"create", "-f", "a", "-n", "ns"},
       "cluster create",
       "ns",
       "a",
       false,
       false,
       0,
       30min},
      {"shorthand glued",
       {"create", "-fa", "-nns"},
       "cluster create",
       "ns",
       "a",
       false,
       false,
       0,
       30min},
      {"shorthand with =",
       {"create", "-f=a", "-n=ns"},
       "cluster create",
       "ns",
       "a",
       false,
       false,
       0,
       30min},
      {"combined booleans",
       {"create", "-f", "a", "-yA"},
       "cluster create",
       "",
       "a",
       true,
       true,
       0,
       30min},
      {"booleans and a value",
       {"create", "-yAnns", "-f", "a"},
       "cluster create",
       "ns",
       "a",
       true,
       true,
       0,
       30min},
      {"bool =false",
       {"create", "-f", "a", "--yes=false", "-A=false"},
       "cluster create",
       "",
       "a",
       false,
       false,
       0,
       30min},
      {"bool does not take next word",
       {"create", "-f", "a", "--yes", "extra"},
       "cluster create extra",
       "",
       "a",
       true,
       false,
       0,
       30min},
      {"ints, hex and durations",
       {"create", "-f", "a", "-w", "0x10", "--timeout", "1h2m"},
       "cluster create",
       "",
       "a",
       false,
       false,
       16,
       62min},
      {"interspersed",
       {"create", "x", "-f", "a", "y", "--yes", "z"},
       "cluster create x y z",
       "",
       "a",
       true,
       false,
       0,
       30min},
      {"-- ends flags",
       {"create", "-f", "a", "--", "--yes", "-n"},
       "cluster create --yes -n",
       "",
       "a",
       false,
       false,
       0,
       30min},
      {"flags before the subcommand",
       {"-n", "ns", "--verbose", "3", "create", "-f", "a"},
       "cluster create",
       "ns",
       "a",
       false,
       false,
       0,
       30min},
      {"flag value looking like a command",
       {"create", "-f", "node-pool"},
       "cluster create",
       "",
       "node-pool",
       false,
       false,
       0,
       30min},
      {"value starting with a dash",
       {"create", "-f", "-x"},
       "cluster create",
       "",
       "-x",
       false,
       false,
       0,
       30min},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.run(c.args);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
    // The size has to be asserted before ran[0] is read. A failed ASSERT returns from the whole
    // test, so the cases after it are not run.
    ASSERT_EQ(t.o.ran.size(), 1u) << c.label;
    EXPECT_EQ(t.o.ran[0], c.ran) << c.label;
    EXPECT_EQ(t.o.ns, c.ns) << c.label;
    EXPECT_EQ(t.o.file, c.file) << c.label;
    EXPECT_EQ(t.o.yes, c.yes) << c.label;
    EXPECT_EQ(t.o.all, c.all) << c.label;
    EXPECT_EQ(t.o.workers, c.workers) << c.label;
    EXPECT_EQ(t.o.timeout, c.timeout) << c.label;
  }
}

// The persistent flags of the root are accepted two levels down and after the positional argument.
// The recorded path shows the real name list, not the alias ls that was typed.
TEST(CommandTest, FindsSubcommandsByAliasAndInheritsPersistentFlags) {
  Tree t;
  ASSERT_TRUE(t.run({"node-pool", "ls", "c1", "--log-file", "x.log", "--verbose=4"}));
  EXPECT_EQ(t.o.ran.at(0), "cluster node-pool list c1");
  EXPECT_EQ(t.o.logFile, "x.log");
  EXPECT_EQ(t.o.verbose, 4);
}

TEST(CommandTest, StringSliceReplacesDefaultThenAppends) {
  Tree t;
  // The first --tag is split at its comma into two items and the second adds one more, so
  // repeating the flag does not discard what came before within one command line.
  ASSERT_TRUE(t.run({"create", "-f", "a", "--tag", "a,b", "--tag=c"}));
  EXPECT_EQ(t.o.tags, (std::vector<std::string>{"a", "b", "c"}));
}

// The messages also fix the order of the checks. node-pool delete without arguments lacks its
// required flags too, but the argument count is reported first. For -yx the y is consumed before x
// fails, so the message quotes -x and not the whole word. 3000000000 is a valid number but lies
// above 2147483647, which gives a range error instead of a syntax error.
TEST(CommandTest, FrameworkErrorsArePrintedAndReturned) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"unknown long", {"create", "--foo"}, "unknown flag: --foo"},
      {"unknown long with value", {"create", "--foo=1"}, "unknown flag: --foo"},
      {"unknown shorthand", {"create", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {"unknown shorthand after a known one",
       {"create", "-yx"},
       "unknown shorthand flag: 'x' in -x"},
      {"missing long value", {"create", "--namespace"}, "flag needs an argument: --namespace"},
      {"missing short value", {"create", "-n"}, "flag needs an argument: 'n' in -n"},
      {"bad int",
       {"create", "-w", "abc"},
       "invalid argument \"abc\" for \"-w, --worker-machine-count\" flag: strconv.ParseInt: "
       "parsing \"abc\": invalid syntax"},
      {"int32 out of range",
       {"create", "-w", "3000000000"},
       "invalid argument \"3000000000\" for \"-w, --worker-machine-count\" flag: strconv.ParseInt: "
       "parsing \"3000000000\": value out of range"},
      {"bad duration",
       {"create", "-t", "x"},
       "invalid argument \"x\" for \"-t, --timeout\" flag: time: invalid duration \"x\""},
      {"bad bool",
       {"create", "--yes=maybe"},
       "invalid argument \"maybe\" for \"-y, --yes\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {"bad syntax", {"create", "---x"}, "bad flag syntax: ---x"},
      {"exact args, none", {"node-pool", "list"}, "accepts 1 arg(s), received 0"},
      {"exact args, two", {"node-pool", "list", "a", "b"}, "accepts 1 arg(s), received 2"},
      {"no args",
       {"class", "list", "extra"},
       "unknown command \"extra\" for \"cluster class list\""},
      {"required", {"create"}, "required flag(s) \"file\" not set"},
      {"required, several sorted",
       {"node-pool", "delete", "c1"},
       "required flag(s) \"file\", \"name\" not set"},
      {"argument count before required flags",
       {"node-pool", "delete"},
       "accepts 1 arg(s), received 0"},
      {"unknown command of the root", {"lst"}, "unknown command \"lst\" for \"cluster\""},
      {"unknown command of a group",
       {"class", "explain"},
       "unknown command \"explain\" for \"cluster class\""},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.run(c.args);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    // The match is on the beginning only, so err may hold more after the message. The empty ran
    // list below shows that these errors stop a command before its run function.
    EXPECT_TRUE(t.err.str().starts_with("Error: " + c.message + "\n"))
        << c.label << ": " << t.err.str();
    EXPECT_EQ(t.out.str(), "") << c.label << ": usage must not be printed";
    EXPECT_TRUE(t.o.ran.empty()) << c.label;
  }
}

// node-pol lacks one letter of node-pool, while cre is too short to be a near miss and matches as
// a prefix. register is a prefix of the deprecated command as well, so an empty answer for it
// shows that such commands are filtered out.
TEST(CommandTest, UnknownSubcommandSuggestsCloseNames) {
  Tree t;
  auto r = t.run({"node-pol"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unknown command \"node-pol\" for \"cluster\"\n\nDid you mean this?\n\tnode-pool\n");
  // Prefix matches count too; deprecated commands are never suggested.
  Tree t2;
  auto r2 = t2.run({"cre"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(),
            "unknown command \"cre\" for \"cluster\"\n\nDid you mean this?\n\tcreate\n");
  EXPECT_TRUE(t2.root->suggestionsFor("register").empty());
}

TEST(CommandTest, HelpFlagAndGroupsPrintHelpAndSucceed) {
  // The first element spells out its type because the element type of the list cannot be deduced
  // from nested braces alone; the other two are converted to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"node-pool", "list", "--help"},
                                        {"node-pool", "list", "-h"},
                                        {"help", "node-pool", "list"}}) {
    Tree t;
    ASSERT_TRUE(t.run(args)) << args.back();
    EXPECT_TRUE(t.out.str().starts_with(
        "List node pools\n\nUsage:\n  cluster node-pool list [CLUSTER_NAME] [flags]\n"))
        << t.out.str();
    EXPECT_TRUE(t.o.ran.empty());
  }
  Tree t;
  ASSERT_TRUE(t.run({"node-pool"}));
  EXPECT_TRUE(t.out.str().starts_with(
      "Cluster node-pool operations\n\nUsage:\n  cluster node-pool [command]\n"));
  // --help wins over missing arguments and required flags.
  Tree t2;
  ASSERT_TRUE(t2.run({"node-pool", "delete", "--help"}));
  EXPECT_TRUE(t2.o.ran.empty());
}

TEST(CommandTest, DeprecatedCommandWarnsThenRuns) {
  Tree t;
  ASSERT_TRUE(t.run({"register-pellar-jwt-authenticator", "c1"}));
  EXPECT_EQ(t.err.str(),
            "Command \"register-pellar-jwt-authenticator\" is deprecated, going away.\n");
  EXPECT_EQ(t.o.ran.at(0), "cluster register-pellar-jwt-authenticator c1");
}

// delete is called without its two required flags but with the one argument it needs. Getting the
// hook's error instead of the one about required flags proves that the hook runs earlier. The hook
// belongs to the node-pool group, yet it is handed the command being executed, as the recorded
// path shows.
TEST(CommandTest, PersistentPreRunOfNearestAncestorRunsBeforeRequiredFlagCheck) {
  Tree t;
  std::vector<std::string> seen;
  Command* pool = t.root->findChild("node-pool");
  pool->persistentPreRun = [&](Command& c, const std::vector<std::string>&) -> Result<void> {
    seen.push_back(c.commandPath());
    return fail("pre-run failed");
  };
  auto r = t.run({"node-pool", "delete", "c1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pre-run failed");
  EXPECT_EQ(seen, (std::vector<std::string>{"cluster node-pool delete"}));
}

// The listing is sorted by name, not by order of registration. The help column starts after the
// longest entry, worker-machine-count with its type, and further help lines are indented to it.
// Defaults that equal the type's zero value are left out, string defaults are quoted, and 30min is
// printed as 30m0s.
TEST(CommandTest, FlagListingAlignsHelpAndShowsDefaults) {
  bool b = false;
  std::string s, m;
  int32_t i = 0;
  Duration d{};
  int64_t v = 0;
  FlagSet fs;
  fs.String(&s, "namespace", "n", "", "The namespace");
  fs.Bool(&b, "yes", "y", false, "Skip prompts");
  fs.String(&m, "kr", "", "v1", "Release\nsecond line");
  fs.Int32(&i, "worker-machine-count", "w", 3, "Workers");
  fs.Duration(&d, "timeout", "t", 30min, "Wait");
  fs.Int(&v, "verbose", "", 0, "Level").hidden = false;
  fs.String(&s, "hidden", "", "", "never shown").hidden = true;
  std::vector<const Flag*> all;
  for (const auto& f : fs.all()) all.push_back(f.get());
  EXPECT_EQ(flagUsages(all),
            "      --kr string                    Release\n"
            "                                     second line (default \"v1\")\n"
            "  -n, --namespace string             The namespace\n"
            "  -t, --timeout duration             Wait (default 30m0s)\n"
            "      --verbose int                  Level\n"
            "  -w, --worker-machine-count int32   Workers (default 3)\n"
            "  -y, --yes                          Skip prompts\n");
}

// The prefix selects the base: 0x1f is 31, 0b11 is 3 and a leading zero means octal, so 010 is 8
// and 08 is a syntax error. An underscore may stand between digits but not at the end. The width
// matters too: 2147483648 is one above the 32-bit maximum. want is compared only when err is null.
TEST(CommandTest, ParseIntFollowsGoRules) {
  struct Case {
    const char* in;
    int bits;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"42", 32, 42, nullptr},
      {"-7", 32, -7, nullptr},
      {"0x1f", 32, 31, nullptr},
      {"010", 32, 8, nullptr},
      {"0b11", 32, 3, nullptr},
      {"1_000", 32, 1000, nullptr},
      {"2147483647", 32, 2147483647, nullptr},
      {"-2147483648", 32, -2147483648LL, nullptr},
      {"2147483648", 32, 0, "value out of range"},
      {"", 32, 0, "invalid syntax"},
      {"1_", 32, 0, "invalid syntax"},
      {"08", 32, 0, "invalid syntax"},
      {"+", 32, 0, "invalid syntax"},
      {"99999999999999999999999", 64, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = parseInt(c.in, c.bits);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().message().ends_with(c.err)) << c.in << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace brevik::cli
