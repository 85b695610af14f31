// The "__complete" protocol, the completion helpers, the bounded look-up and the manual pages.
#include "cli/complete.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/manpage.hpp"

namespace brevik::cli {
namespace {

using namespace std::chrono_literals;

// A root with a persistent file flag; "get NAME" whose names come from a function that records
// what it was asked; a group "pool" with "list"; a hidden command.
struct Tree {
  std::string ns, output, conds, logFile, file;
  bool yes = false;
  std::vector<std::string> askedArgs;  // positional arguments the last look-up was given
  std::string askedNamespace;
  std::unique_ptr<Command> root;
  std::ostringstream out, err;

  Tree() {
    root = std::make_unique<Command>();
    root->use = "cluster";
    root->shortHelp = "Kubernetes cluster operations";
    // Without extensions the answer is just :0, which leaves file names to the shell. With
    // extensions, as for --file below, these are listed and the directive is :8.
    root->persistentFlags().String(&logFile, "log-file", "", "", "Log file path").complete =
        fileNames();
    root->setOut(out);
    root->setErr(err);

    auto get = std::make_unique<Command>();
    get->use = "get CLUSTER_NAME";
    get->shortHelp = "Get details from a cluster";
    get->args = ExactArgs(1);
    get->run = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    get->flags().String(&ns, "namespace", "n", "", "The namespace");
    get->flags().String(&output, "output", "o", "", "Output format").complete =
        fixedValues({"table", "json", "yaml"});
    // For a comma-separated list only the last item is completed and the earlier ones are repeated
    // in front of it. No blank follows, since another item may come next. The second help line
    // must not show up in completion descriptions.
    get->flags().String(&conds, "conditions", "", "", "Conditions\nsecond line").complete =
        fixedValues({"Ready:False", "Ready:True"}, ListValues::CommaSeparated);
    get->flags().String(&file, "file", "f", "", "A file").complete = fileNames({"yaml", "yml"});
    get->flags().Bool(&yes, "yes", "y", false, "Skip prompts");
    // Records what it was asked, so that tests can check the parsed state. It ignores the word
    // being completed and returns its full list; the case where e yields only edge shows that the
    // prefix filter is applied by the caller.
    get->completeArgs = [this](Command& c, const std::vector<std::string>& args,
                               std::string_view) -> Completions {
      askedArgs = args;
      askedNamespace = c.flags().lookup("namespace")->valueString();
      if (!args.empty()) return {};
      // A tab separates a value from its description; tiny has none and must be printed without a
      // tab.
      return {.values = {"prod\trunning", "edge\tcreating", "tiny"}};
    };
    root->addCommand(std::move(get));

    auto pool = std::make_unique<Command>();
    pool->use = "node-pool";
    pool->shortHelp = "Cluster node-pool operations";
    auto list = std::make_unique<Command>();
    list->use = "list";
    list->shortHelp = "List node pools";
    list->run = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    pool->addCommand(std::move(list));
    root->addCommand(std::move(pool));

    auto secret = std::make_unique<Command>();
    secret->use = "lint";
    // The command has to stay out of both the completions and the generated pages, and the tests
    // check for that.
    secret->hidden = true;
    secret->run = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    root->addCommand(std::move(secret));
    // Most tests here do not go through execute(), so the help command is added by hand. Without
    // it, the cases that expect help to be left out would prove nothing.
    root->initDefaultHelpCommand();
  }

  // The last word is the one being completed, and an empty last word means that a new word is
  // starting. This bypasses execute() and the output streams.
  std::string answer(std::vector<std::string> words,
                     CompletionDescriptions d = CompletionDescriptions::Include) {
    return completionAnswer(*root, std::move(words), d);
  }
};

// The last line of an answer is a colon and the sum of the directive bits: 4 keeps the shell from
// offering files, and the list case adds 2 for no trailing blank, giving 6. A value inside the
// flag's own word is returned with the flag, so --output=y yields --output=yaml. A set flag is not
// offered again, which is why --namespace is missing after -n x. An unknown command or flag yields
// just :1, without candidates.
TEST(CompleteTest, AnswersFromTheTreeAndTheFunctions) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {"subcommands of the root, hidden and help left out",
       {""},
       "get\tGet details from a cluster\nnode-pool\tCluster node-pool operations\n:4\n"},
      {"subcommands by prefix", {"node"}, "node-pool\tCluster node-pool operations\n:4\n"},
      {"subcommands of a group", {"node-pool", ""}, "list\tList node pools\n:4\n"},
      {"argument values with descriptions",
       {"get", ""},
       "prod\trunning\nedge\tcreating\ntiny\n:4\n"},
      {"argument values by prefix", {"get", "e"}, "edge\tcreating\n:4\n"},
      {"after a flag with its value", {"get", "-n", "ns1", "p"}, "prod\trunning\n:4\n"},
      {"a command whose argument is given offers nothing", {"get", "prod", ""}, ":4\n"},
      {"a command without a function offers nothing, no files", {"node-pool", "list", ""}, ":4\n"},
      {"fixed values of a flag", {"get", "-o", ""}, "table\njson\nyaml\n:4\n"},
      {"fixed values after the long flag", {"get", "prod", "--output", "j"}, "json\n:4\n"},
      {"a value in the flag's own word", {"get", "--output=y"}, "--output=yaml\n:4\n"},
      {"a list completes its last item, no blank after it",
       {"get", "--conditions", "Ready:False,Ready:T"},
       "Ready:False,Ready:True\n:6\n"},
      {"a file flag lets the shell filter the extensions", {"get", "-f", "x"}, "yaml\nyml\n:8\n"},
      {"a persistent file flag", {"get", "--log-file", ""}, ":0\n"},
      {"a flag without a function offers nothing", {"get", "-n", ""}, ":4\n"},
      {"a boolean takes no value: the next word is an argument", {"get", "-y", "t"}, "tiny\n:4\n"},
      {"long flag names, first help line, set flags left out",
       {"get", "-n", "x", "--"},
       "--conditions\tConditions\n--file\tA file\n--help\thelp for get\n--log-file\tLog file "
       "path\n--output\tOutput format\n--yes\tSkip prompts\n:4\n"},
      {"short flags by prefix", {"get", "-o"}, "-o\tOutput format\n:4\n"},
      {"an unknown command", {"nope", ""}, ":1\n"},
      {"an unknown flag", {"get", "--nope", "x", ""}, ":1\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    EXPECT_EQ(t.answer(c.words), c.want) << c.label;
  }
}

// The flags are parsed before the function is called, in the glued form as well as after a
// positional argument. The empty word under completion is not among the arguments it sees.
TEST(CompleteTest, FunctionsSeeParsedFlagsAndPositionalArguments) {
  Tree t;
  EXPECT_EQ(t.answer({"get", "-nteam-b", ""}), "prod\trunning\nedge\tcreating\ntiny\n:4\n");
  EXPECT_EQ(t.askedNamespace, "team-b");
  EXPECT_TRUE(t.askedArgs.empty());
  Tree u;
  (void)u.answer({"get", "prod", "--namespace", "ns1", ""});
  EXPECT_EQ(u.askedArgs, std::vector<std::string>{"prod"});
  EXPECT_EQ(u.askedNamespace, "ns1");
}

TEST(CompleteTest, ExecuteAnswersTheHiddenCommandsOnStandardOutputOnly) {
  Tree t;
  ASSERT_TRUE(t.root->execute({"__completeNoDesc", "get", ""}));
  EXPECT_EQ(t.out.str(), "prod\nedge\ntiny\n:4\n");
  EXPECT_EQ(t.err.str(), "");
  Tree u;
  ASSERT_TRUE(u.root->execute({"__complete", "get", "p"}));
  EXPECT_EQ(u.out.str(), "prod\trunning\n:4\n");
  // Values cannot break the answer's lines.
  Tree v;
  v.root->findChild("get")->completeArgs = [](Command&, const std::vector<std::string>&,
                                              std::string_view) {
    return Completions{.values = {"a\nb\tc\rd"}};
  };
  // The newline and the carriage return become blanks, while the tab remains as the separator
  // before the description, so the candidate still takes one line.
  EXPECT_EQ(v.answer({"get", ""}), "a b\tc d\n:4\n");
}

// Runs f under the time limit with fixed inputs: the command name x, the argument arg and the word
// pre. A look-up that joins them must give x-arg-pre.
Completions runBounded(CompleteFunc f, std::chrono::milliseconds limit) {
  Command cmd;
  cmd.use = "x";
  return bounded(std::move(f), limit)(cmd, {"arg"}, "pre");
}

TEST(BoundedTest, TakesTheChildsAnswer) {
  auto c = runBounded(
      [](Command& cmd, const std::vector<std::string>& args, std::string_view toComplete) {
        // Whatever the look-up prints stays off the terminal.
        std::printf("noise on standard output\n");
        std::fprintf(stderr, "noise on standard error\n");
        // The look-up runs in a child process, so its return value is the way back to the test;
        // variables changed in there would not change here. The description after the tab and the
        // directive have to survive the trip too.
        return Completions{.values = {cmd.name() + "-" + args[0] + "-" + std::string(toComplete),
                                      "two\tdescribed"},
                           .directive = ShellCompDirectiveNoSpace};
      },
      10s);
  EXPECT_EQ(c.values, (std::vector<std::string>{"x-arg-pre", "two\tdescribed"}));
  EXPECT_EQ(c.directive, ShellCompDirectiveNoSpace);
}

// Whatever goes wrong in the child, the caller must get an empty list and carry on. SIGKILL cannot
// be caught, so that child has no chance to report anything. In the terminal case the values serve
// as evidence: if /dev/tty opens or standard input delivers a byte, a non-empty answer comes back
// and the test fails; otherwise the look-up throws and ends like the other failures.
TEST(BoundedTest, FailureOverrunAndCrashOfferNothing) {
  struct Case {
    const char* label;
    CompleteFunc f;
  };
  const Case cases[] = {
      {"overrun: killed at the limit",
       [](Command&, const std::vector<std::string>&, std::string_view) {
         // A grandchild that would outlive its parent is killed with the child's session.
         if (::fork() == 0) ::pause();
         ::pause();
         return Completions{.values = {"late"}};
       }},
      {"a throwing look-up",
       [](Command&, const std::vector<std::string>&, std::string_view) -> Completions {
         throw std::runtime_error("boom");
       }},
      {"a crash",
       [](Command&, const std::vector<std::string>&, std::string_view) -> Completions {
         std::raise(SIGKILL);
         return {.values = {"never"}};
       }},
      {"no terminal to prompt on",
       [](Command&, const std::vector<std::string>&, std::string_view) -> Completions {
         // A prompt would read the controlling terminal: the child has none.
         if (std::FILE* tty = std::fopen("/dev/tty", "r+")) {
           std::fclose(tty);
           return {.values = {"had a terminal"}};
         }
         char c;
         if (::read(0, &c, 1) > 0) return {.values = {"read standard input"}};
         throw std::runtime_error("nothing to read");
       }},
  };
  for (const auto& c : cases) {
    auto got = runBounded(c.f, 300ms);
    // front() is evaluated only when the expectation fails, and then the list has at least one
    // value, so an empty list is never read.
    EXPECT_TRUE(got.values.empty()) << c.label << ": " << got.values.front();
    EXPECT_EQ(got.directive, ShellCompDirectiveNoFileComp) << c.label;
  }
}

TEST(ManPageTest, PageHasEverySectionAndTheMarkdownSaysTheSame) {
  Tree t;
  Command& get = *t.root->findChild("get");
  get.example = "\n  # Get a cluster\n  cluster get prod\n";
  // The second paragraph begins with a dot, which roff would take for a request, so the page must
  // put \& in front of it. The backslash becomes \e, the dash becomes \- and the blank line
  // becomes .PP.
  get.longHelp = "Shows a cluster.\n\n.Its tree, with \\ and -dashes.";
  ManHeader h{.title = "Cluster Manual", .source = "cluster v1.0.0", .date = "2026-12-18"};
  h.sections = {{.title = "Environment",
                 .entries = {{"NIMBRA_CONFIG", "The configuration file."}},
                 .intro = "Variables read."}};
  h.seeAlsoMore = {"nimbra(1)"};
  EXPECT_EQ(manPageName(get), "cluster-get");
  // Options appear in order of name, with the help flag added, and those of the parent get a
  // section of their own. Booleans show their default as [=false], the others as ="". The extra
  // section goes between the examples and SEE ALSO with its title in capitals, and the leading
  // newline of the example is dropped.
  EXPECT_EQ(genManPage(get, h),
            ".TH \"CLUSTER-GET\" \"1\" \"2026-12-18\" \"cluster v1.0.0\" \"Cluster Manual\"\n"
            ".nh\n.ad l\n"
            ".SH NAME\ncluster\\-get \\- Get details from a cluster\n"
            ".SH SYNOPSIS\n\\fBcluster get CLUSTER_NAME [flags]\\fP\n"
            ".SH DESCRIPTION\nShows a cluster.\n.PP\n\\&.Its tree, with \\e and \\-dashes.\n"
            ".SH OPTIONS\n"
            ".TP\n\\fB\\-\\-conditions\\fP=\"\"\nConditions\nsecond line\n"
            ".TP\n\\fB\\-f\\fP, \\fB\\-\\-file\\fP=\"\"\nA file\n"
            ".TP\n\\fB\\-h\\fP, \\fB\\-\\-help\\fP[=false]\nhelp for get\n"
            ".TP\n\\fB\\-n\\fP, \\fB\\-\\-namespace\\fP=\"\"\nThe namespace\n"
            ".TP\n\\fB\\-o\\fP, \\fB\\-\\-output\\fP=\"\"\nOutput format\n"
            ".TP\n\\fB\\-y\\fP, \\fB\\-\\-yes\\fP[=false]\nSkip prompts\n"
            ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n"
            ".TP\n\\fB\\-\\-log\\-file\\fP=\"\"\nLog file path\n"
            ".SH EXAMPLES\n.PP\n.RS\n.nf\n  # Get a cluster\n  cluster get prod\n.fi\n.RE\n"
            ".SH ENVIRONMENT\nVariables read.\n.TP\n\\fBNIMBRA_CONFIG\\fP\nThe configuration "
            "file.\n"
            ".SH SEE ALSO\n\\fBcluster\\fP(1), nimbra(1)\n");
  // Markdown needs none of the roff escapes. The second help line is indented so that it stays
  // within its list item, and the parent links to its own .md page.
  EXPECT_EQ(genManMarkdown(get, h),
            "# cluster-get(1)\n\n"
            "## NAME\n\ncluster-get - Get details from a cluster\n\n"
            "## SYNOPSIS\n\n```\ncluster get CLUSTER_NAME [flags]\n```\n\n"
            "## DESCRIPTION\n\nShows a cluster.\n\n.Its tree, with \\ and -dashes.\n\n"
            "## OPTIONS\n\n"
            "- `--conditions`=\"\": Conditions\n  second line\n"
            "- `-f`, `--file`=\"\": A file\n"
            "- `-h`, `--help`[=false]: help for get\n"
            "- `-n`, `--namespace`=\"\": The namespace\n"
            "- `-o`, `--output`=\"\": Output format\n"
            "- `-y`, `--yes`[=false]: Skip prompts\n\n"
            "## OPTIONS INHERITED FROM PARENT COMMANDS\n\n"
            "- `--log-file`=\"\": Log file path\n\n"
            "## EXAMPLES\n\n```\n  # Get a cluster\n  cluster get prod\n```\n\n"
            "## ENVIRONMENT\n\nVariables read.\n\n- `NIMBRA_CONFIG`: The configuration file.\n\n"
            "## SEE ALSO\n\n[cluster(1)](cluster.md), nimbra(1)\n");
}

// Both generators write into the same directory, where the extensions .1 and .md keep their pages
// apart. Page names join the command path with dashes, so list under node-pool gives
// cluster-node-pool-list.
TEST(ManPageTest, TreeHasOnePagePerAvailableCommand) {
  Tree t;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/manpage-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(genManTree(*t.root, ManHeader{}, dir));
  ASSERT_TRUE(genMarkdownPages(*t.root, ManHeader{}, dir));
  for (const char* page : {"cluster.1", "cluster-get.1", "cluster-node-pool.1",
                           "cluster-node-pool-list.1", "cluster.md", "cluster-node-pool-list.md"}) {
    EXPECT_EQ(::access((dir + "/" + page).c_str(), F_OK), 0) << page;
  }
  for (const char* page : {"cluster-lint.1", "cluster-help.1"}) {
    EXPECT_NE(::access((dir + "/" + page).c_str(), F_OK), 0) << page;
  }
  // The target directory must already exist: a missing one is reported as a failure.
  EXPECT_FALSE(genManTree(*t.root, ManHeader{}, dir + "/missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brevik::cli
