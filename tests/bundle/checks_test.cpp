/*
 * Tests how the bundler's settings are merged from flags, environment, config file and defaults,
 * and how the merged values are checked before a bundle is created. The fixture builds a
 * SettingsSources from plain maps, with a fake environment and a kubeconfig that exists, and
 * passes it to mergeSettings or to checkCreateInputs, which also validates and may prompt. Prompts
 * go to a scripted terminal, so no test waits for input. The last test calls the single value
 * checks directly.
 */
#include "commands/supportbundler/checks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/supportbundler/settings.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;

// A terminal that answers prompts from a list (or fails when the list is used up).
class ScriptedTerminal : public Terminal {
 public:
  explicit ScriptedTerminal(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  Result<std::string> ReadSecret(std::string_view title) override {
    // Recorded before the answer is looked up, so a prompt that fails is still listed in titles.
    titles.emplace_back(title);
    if (answers_.empty()) return fail("EOF");
    auto a = answers_.front();
    // Each answer is used once, so the list must follow the order in which the code prompts.
    answers_.erase(answers_.begin());
    return a;
  }
  std::vector<std::string> titles;

 private:
  std::vector<std::string> answers_;
};

// Gives each test a folder of its own content, removed in TearDown. The process id in the name
// keeps test processes running side by side apart.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bundle-checks-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    kubeconfig_ = (dir_ / "kubeconfig").string();
    // The input checks stat this path, so the file has to exist for cases that aim at a later
    // check.
    std::ofstream(kubeconfig_) << "apiVersion: v1\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The flags of the command with their defaults, `given` ones set on the command line.
  SettingsSources sources(std::map<std::string, std::string> given,
                          std::map<std::string, std::string> env = {}) {
    SettingsSources s;
    s.flags.KubeConfig = kubeconfig_;  // the flag's default, here a file that exists
    for (const auto& [k, v] : given) {
      const Setting* setting = findSetting(k);
      EXPECT_NE(setting, nullptr) << k;
      // EXPECT_NE records the failure but does not stop, so the loop must skip an unknown name
      // before dereferencing the pointer.
      if (setting == nullptr) continue;
      EXPECT_TRUE(decodeSetting(s.flags, *setting, v)) << k << "=" << v;
      // Marks the value as set on the command line. Without the mark the merge would take it for a
      // default and let the environment or the file override it.
      s.given.insert(k);
    }
    // The map is captured by value because the lambda lives on in the returned SettingsSources
    // after the parameter is gone.
    s.getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // An unset variable gives nullopt, which stays distinct from one set to an empty string.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
  // Uses the same path on each call, so a second call in a test replaces the earlier file.
  std::string writeConfig(const std::string& text) {
    auto p = (dir_ / "config.yaml").string();
    std::ofstream(p) << text;
    return p;
  }
  // The smallest set of flags that passes the input checks: the ssh channel needs neither a user
  // nor a password, and the output folder is the fixture's own, which exists.
  std::map<std::string, std::string> sshBasics() {
    return {{"cluster", "c1"}, {"namespace", "ns1"}, {"output", dir_.string()}, {"channel", "ssh"}};
  }

  fs::path dir_;
  std::string kubeconfig_;
};

TEST_F(SettingsFixture, PrecedenceFlagEnvironmentFileDefault) {
  // A variable name is the prefix plus the upper-cased key with its hyphen kept, so batch-size is
  // looked up as SUPPORT_BUNDLER_BATCH-SIZE. The cluster is set in all three sources and the
  // namespace in two, so each step of the precedence shows in the result.
  auto s =
      sources({{"cluster", "from-flag"}}, {{"SUPPORT_BUNDLER_CLUSTER", "from-env"},
                                           {"SUPPORT_BUNDLER_NAMESPACE", "ns-env"},
                                           {"SUPPORT_BUNDLER_BATCH-SIZE", "7"},
                                           {"SUPPORT_BUNDLER_PASSWORD", "env-password-ignored"}});
  s.configFile = writeConfig(
      "cluster: from-file\nnamespace: ns-file\noutput: /out\nlog-ns: a,b\n"
      "bundle-file-name: mine.tar.gz\nnode-stats: true\n");
  auto cfg = mergeSettings(s);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ClusterName, "from-flag");    // flag over environment and file
  EXPECT_EQ(cfg->ClusterNamespace, "ns-env");  // environment over file
  EXPECT_EQ(cfg->OutputDir, "/out");           // file over default
  EXPECT_EQ(cfg->AdditionalNsList, "a,b");
  EXPECT_EQ(cfg->BatchSize, 7);
  EXPECT_TRUE(cfg->CollectNodeStats);
  EXPECT_EQ(cfg->BundleFileName, "mine.tar.gz");
  EXPECT_EQ(cfg->WindowsEventHoursAgo, "12");  // default
  EXPECT_EQ(cfg->Channel, "guestops");
  // A key without a flag is read from the environment only when the file names it.
  EXPECT_EQ(cfg->Password, "");
  // Now that the file has a password key, the environment is consulted for it and wins over
  // file-pw.
  s.configFile = writeConfig("password: file-pw\n");
  EXPECT_EQ(mergeSettings(s)->Password, "env-password-ignored");
}

// The command line writes typed fields through the table's flags; the merge reads them as they
// are when given and lets the environment win over the ones left at their defaults.
TEST_F(SettingsFixture, FlagsFromTheTableFeedTheMerge) {
  auto s = sources({}, {{"SUPPORT_BUNDLER_BATCH-SIZE", "9"}, {"SUPPORT_BUNDLER_CLUSTER", "c-env"}});
  cli::FlagSet flags;
  // Binds the flags to the fields of s.flags, so each set() below writes its decoded value
  // straight into the struct that mergeSettings reads.
  registerSettingFlags(flags, s.flags);
  EXPECT_EQ(flags.lookup("password"), nullptr);  // a key without a flag
  ASSERT_NE(flags.lookup("windows-event-hours-ago"), nullptr);
  EXPECT_EQ(flags.lookup("windows-event-hours-ago")->shorthand, "e");
  EXPECT_EQ(flags.lookup("kubeconfig")->shorthand, "k");
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"batch-size", "7"}, {"node-stats", "true"}}) {
    ASSERT_TRUE(flags.lookup(name)->set(value)) << name;
    // The FlagSet is not passed to the merge, so the name has to be recorded here; otherwise the 9
    // from the environment would replace the 7 just set.
    s.given.insert(name);
  }
  auto cfg = mergeSettings(s);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->BatchSize, 7);  // the flag over the environment
  EXPECT_TRUE(cfg->CollectNodeStats);
  EXPECT_EQ(cfg->ClusterName, "c-env");  // the environment over the flag's default
  EXPECT_EQ(cfg->WindowsEventHoursAgo, "12");
  EXPECT_EQ(cfg->Channel, "guestops");
  // Turns a pointer to a config field into the option's spelling on the command line, dashes
  // included.
  EXPECT_EQ(flagName(&BundlerCfg::WindowsEventHoursAgo), "--windows-event-hours-ago");
}

TEST_F(SettingsFixture, DecodingAndFileErrors) {
  // One undecodable value fails the whole merge, and the message names the key rather than the
  // environment variable.
  auto s = sources({}, {{"SUPPORT_BUNDLER_BATCH-SIZE", "many"}});
  auto cfg = mergeSettings(s);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "cannot parse 'batch-size' as int: strconv.ParseInt: parsing \"many\": invalid syntax");
  // Rebuilt without the bad batch size, so that the missing file is the only thing left to fail.
  s = sources({});
  s.configFile = (dir_ / "missing.yaml").string();
  cfg = mergeSettings(s);
  ASSERT_FALSE(cfg);
  // Only the start is compared; the reason after the path is left open.
  EXPECT_TRUE(cfg.error().message().starts_with("read config file error " + s.configFile + ": "))
      << cfg.error().message();
}

// One set of inputs and the error it must give. Since the checks stop at the first failure, a case
// has to satisfy those that come before the one it aims at.
struct CheckCase {
  const char* label;
  std::map<std::string, std::string> given;
  std::string config;  // YAML, when not empty
  std::string message;
  // Whether the error must carry the kExitAtOnce mark; in this table the paths that do not exist
  // set it.
  bool exitAtOnce = false;
};

// Each input check in its order: the first failing one gives its message.
TEST_F(SettingsFixture, InputChecksInOrder) {
  const std::string out = dir_.string();
  const std::string missingKube = (dir_ / "nokube").string();
  // Some cases break two rules to pin the order: "ssh with insecure" also passes a user, yet
  // insecure is reported, and "ssh with user" also passes tov, yet the user is reported. "guestops
  // user without domain" takes its password from the file, so the domain check is reached without
  // a prompt. In the list cases the message quotes only the refused item, so pvc is not mentioned
  // next to the bad pods item.
  const std::vector<CheckCase> cases = {
      {"no cluster",
       {{"namespace", "n"}},
       "",
       "cluster name is required (provide via --cluster flag, SUPPORT_BUNDLER_CLUSTER env var, or "
       "config file)"},
      {"no namespace",
       {{"cluster", "c"}},
       "",
       "namespace is required (provide via --namespace flag, SUPPORT_BUNDLER_NAMESPACE env var, or "
       "config file)"},
      {"empty output",
       {{"cluster", "c"}, {"namespace", "n"}, {"output", ""}},
       "",
       "output directory is required (provide via --output flag, SUPPORT_BUNDLER_OUTPUT env var, "
       "or config file)"},
      {"empty kubeconfig",
       {{"cluster", "c"}, {"namespace", "n"}, {"output", out}, {"kubeconfig", ""}},
       "",
       "kubeconfig is required (provide via --kubeconfig flag, SUPPORT_BUNDLER_KUBECONFIG env var, "
       "config file, or use --in-cluster)"},
      {"missing kubeconfig",
       {{"cluster", "c"}, {"namespace", "n"}, {"output", out}, {"kubeconfig", missingKube}},
       "",
       "error accessing path " + missingKube + ": stat " + missingKube +
           ": no such file or directory",
       true},
      {"ssh with insecure",
       {{"cluster", "c"},
        {"namespace", "n"},
        {"output", out},
        {"channel", "ssh"},
        {"insecure", "true"},
        {"user", "u@d"}},
       "",
       "--insecure (-i) parameter is not allowed when --channel is 'ssh'. This parameter is only "
       "needed for 'guestops' channel"},
      {"ssh with user",
       {{"cluster", "c"},
        {"namespace", "n"},
        {"output", out},
        {"channel", "ssh"},
        {"user", "u@d"},
        {"tov", "h"}},
       "",
       "--user (-u) parameter is not allowed when --channel is 'ssh'. This parameter is only "
       "needed "
       "for 'guestops' channel"},
      {"ssh with tov",
       {{"cluster", "c"}, {"namespace", "n"}, {"output", out}, {"channel", "ssh"}, {"tov", "h"}},
       "",
       "--tov (-v) parameter is not allowed when --channel is 'ssh'. This parameter is only needed "
       "for 'guestops' channel"},
      {"empty channel from the file",
       {{"cluster", "c"}, {"namespace", "n"}, {"output", out}},
       "channel: \"\"\n",
       "invalid channel value: . Must be 'guestops' or 'ssh'"},
      {"guestops user without domain",
       {{"cluster", "c"}, {"namespace", "n"}, {"output", out}, {"user", "admin"}},
       "password: pw\n",
       "failed to verify TOV admin domain name for user admin: invalid username format: missing "
       "'@' character"},
      {"missing output folder",
       {{"cluster", "c"}, {"namespace", "n"}, {"output", out + "/nope"}, {"channel", "ssh"}},
       "",
       "error accessing path " + out + "/nope: stat " + out + "/nope: no such file or directory",
       true},
      {"batch size zero",
       {{"cluster", "c"},
        {"namespace", "n"},
        {"output", out},
        {"channel", "ssh"},
        {"batch-size", "0"}},
       "",
       "invalid --batch-size value 0: at least 1 node must be collected at a time"},
      {"resource type injection",
       {{"cluster", "c"},
        {"namespace", "n"},
        {"output", out},
        {"channel", "ssh"},
        {"resource-types", "pvc,pods\"; touch pwned; \""}},
       "",
       "invalid --resource-types item \"pods\"; touch pwned; \"\": only Kubernetes resource type "
       "names, optionally with an API group (for example pvc or deployments.apps), are allowed"},
      {"namespace injection",
       {{"cluster", "c"},
        {"namespace", "n"},
        {"output", out},
        {"channel", "ssh"},
        {"log-ns", "$(id)"}},
       "",
       "invalid --log-ns item \"$(id)\": only Kubernetes namespace names (lower-case letters, "
       "digits and '-') are allowed"},
      {"event hours injection",
       {{"cluster", "c"},
        {"namespace", "n"},
        {"output", out},
        {"channel", "ssh"},
        {"windows-event-hours-ago", "1; Remove-Item x"}},
       "",
       "invalid --windows-event-hours-ago value \"1; Remove-Item x\": a whole number of hours is "
       "required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = sources(c.given);
    if (!c.config.empty()) s.configFile = writeConfig(c.config);
    // Has no answers, so an unexpected prompt would fail and show up as a different message.
    ScriptedTerminal term({});
    std::ostringstream printed;
    auto cfg = checkCreateInputs(s, term, printed);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.message);
    // Compares both ways, so an ordinary input error that wrongly carried the mark would fail too.
    EXPECT_EQ(cfg.error().is(kExitAtOnce), c.exitAtOnce);
  }
}

TEST_F(SettingsFixture, AcceptedValuesAndPrintedLines) {
  auto given = sshBasics();
  // Empty items between commas are skipped, a type may carry an API group, and upper-case letters
  // are allowed in the type name.
  given["resource-types"] = "pvc,deployments.apps,,Leases";
  given["log-ns"] = "kube-system,,my-ns-2";
  given["windows-event-hours-ago"] = "48";
  ScriptedTerminal term({});
  std::ostringstream printed;
  auto cfg = checkCreateInputs(sources(given), term, printed);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The comparison is exact, so this line must be all that a successful check prints.
  EXPECT_EQ(printed.str(), "Using kubeconfig authentication\n");
  EXPECT_TRUE(term.titles.empty());  // ssh prompts for nothing

  // With in-cluster set, the empty kubeconfig that is refused elsewhere is accepted.
  given["in-cluster"] = "true";
  given["kubeconfig"] = "";
  // Clears the first run's line, which would otherwise stay in front of the second one.
  printed.str("");
  ASSERT_TRUE(checkCreateInputs(sources(given), term, printed));
  EXPECT_EQ(printed.str(), "Using in-cluster ServiceAccount authentication\n");
}

TEST_F(SettingsFixture, GuestOpsPromptsForMissingPasswords) {
  // No channel is given, so the default guestops applies. Each user name comes without its
  // password, which causes two prompts.
  std::map<std::string, std::string> given = {{"cluster", "c"},
                                              {"namespace", "n"},
                                              {"output", dir_.string()},
                                              {"user", "me@corp.local"},
                                              {"windows-admin-username", "Administrator"}};
  // The first answer goes to the TOV prompt and the second to the Windows prompt; the titles
  // checked below confirm that order.
  ScriptedTerminal term({"tov-secret", "win-secret"});
  std::ostringstream printed;
  auto cfg = checkCreateInputs(sources(given), term, printed);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(term.titles, (std::vector<std::string>{"TOVPassword", "WindowsAdminPassword"}));
  EXPECT_EQ(cfg->Password, "tov-secret");
  EXPECT_EQ(cfg->WindowsPassword, "win-secret");
  EXPECT_EQ(cfg->DomainName, "corp.local");

  // With no answers the first prompt fails. The terminal's own "EOF" is replaced by a message that
  // says which password was missing.
  ScriptedTerminal failing({});
  auto bad = checkCreateInputs(sources(given), failing, printed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unable to get TOV password");
  EXPECT_TRUE(bad.error().is(kExitAtOnce));
  // One answer gets past the TOV prompt, so this time the Windows prompt is the one that fails.
  ScriptedTerminal half({"tov-secret"});
  bad = checkCreateInputs(sources(given), half, printed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unable to get Windows password");
}

TEST(ValueChecks, ResourceTypesNamespacesHours) {
  // One value with the verdict expected from each of the three checks, which shows where their
  // rules differ.
  struct Case {
    const char* value;
    bool types, namespaces, hours;
  };
  // An empty list is fine but empty hours are not. A dot is allowed in a resource type, where a
  // group may follow, but not in a namespace. Upper case passes in the type (Pods) but not in the
  // group (pvc.APPS). Hours need more than digits alone: 12 passes while 1234567890 is refused,
  // although both are valid names.
  const Case cases[] = {
      {"", true, true, false},
      {"pvc", true, true, false},
      {"deployments.apps", true, false, false},
      {"deployments.v1.apps", true, false, false},
      {"Pods", true, false, false},
      {"a,,b", true, true, false},
      {"12", true, true, true},
      {"-pvc", false, false, false},
      {"pvc.", false, false, false},
      {"pvc.APPS", false, false, false},
      {"a b", false, false, false},
      {"x$(id)", false, false, false},
      {"x`id`", false, false, false},
      {"1.5", true, false, false},
      {"-1", false, false, false},
      {"1234567890", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(bool(checkResourceTypes(c.value)), c.types);
    EXPECT_EQ(bool(checkNamespaceList(c.value)), c.namespaces);
    EXPECT_EQ(bool(checkEventHours(c.value)), c.hours);
  }
  // 1 is the smallest batch accepted; zero and negative sizes are refused.
  EXPECT_FALSE(checkBatchSize(0));
  EXPECT_FALSE(checkBatchSize(-3));
  EXPECT_TRUE(checkBatchSize(1));
}

}  // namespace
}  // namespace brevik::bundle
