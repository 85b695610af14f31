// Machine health checks: the command-line forms and the record edits in process, and the six
// `machinehealthcheck` commands end to end through the plug-in binary against the simulator.
#include "operations/mhc.hpp"

#include <gtest/gtest.h>

#include "support/yaml_value.hpp"
#include "util/yamljson.hpp"

namespace {

using brevik::Json;
using namespace brevik::operations;

using brevik::testing::yamlValue;

// Exactly one colon makes a label: "no-colon" and "a:b:c" fail with the same message. Blanks
// around key and value are trimmed, so " node-pool : np-1 " gives node-pool and np-1. An empty
// value is a valid one, which the control-plane label needs, while an empty text is refused for
// want of a colon.
TEST(MHCParsers, MatchLabel) {
  // An empty `error` marks a case that must parse. For the failing ones `key` and `value` are
  // never looked at.
  struct Case {
    std::string text;
    std::string key, value, error;
  } cases[] = {
      {"node-pool:np-1", "node-pool", "np-1", ""},
      {" node-pool : np-1 ", "node-pool", "np-1", ""},
      {"cluster.x-k8s.io/control-plane: ", "cluster.x-k8s.io/control-plane", "", ""},
      {"no-colon", "", "",
       "please specify the matchLabels using the following format: "
       "label-key:label-value"},
      {"a:b:c", "", "",
       "please specify the matchLabels using the following format: "
       "label-key:label-value"},
      {"", "", "",
       "please specify the matchLabels using the following format: "
       "label-key:label-value"},
  };
  for (const auto& c : cases) {
    auto got = parseMatchLabel(c.text);
    // A failed result holds no pair, so the error branch has to leave the round before
    // `got->first` is read.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->first, c.key) << c.text;
    EXPECT_EQ(got->second, c.value) << c.text;
  }
}

// Three parts split at colons, with type and status taken letter for letter: "ready", "false" and
// a leading blank are all refused, unlike the trimmed match labels. The timeout is a duration with
// a unit, stored as whole seconds with the rest cut off: 1h30m becomes 5400 and 1500ms becomes 1.
// 600000h would be 2,160,000,000 seconds, more than the 2,147,483,647 a signed 32-bit number can
// hold.
TEST(MHCParsers, UnhealthyCondition) {
  // Compared character for character, including the two blanks after the colon.
  const std::string format =
      "please specify the unhealthConditions using the following format:  "
      "NodeConditionType:ConditionStatus:Timeout";
  struct Case {
    std::string text;
    std::string json;  // expected record, or empty with an error
    std::string error;
  } cases[] = {
      {"Ready:False:5m", R"({"type":"Ready","status":"False","timeoutSeconds":300})", ""},
      {"DiskPressure:True:1h30m",
       R"({"type":"DiskPressure","status":"True","timeoutSeconds":5400})", ""},
      {"NetworkUnavailable:Unknown:90s",
       R"({"type":"NetworkUnavailable","status":"Unknown","timeoutSeconds":90})", ""},
      {"PIDPressure:True:1500ms", R"({"type":"PIDPressure","status":"True","timeoutSeconds":1})",
       ""},
      {"Ready:False", "", format},
      {"Ready:False:5m:x", "", format},
      {"Ready:Maybe:5m", "", "ConditionStatus Maybe is not supported"},
      {"Ready:false:5m", "", "ConditionStatus false is not supported"},
      {"ready:False:5m", "", "NodeConditionType ready is not supported"},
      {" Ready:False:5m", "", "NodeConditionType  Ready is not supported"},
      {"Ready:False:soon", "", "cannot parse the timeout value: time: invalid duration \"soon\""},
      {"Ready:False:5", "", "cannot parse the timeout value: time: missing unit in duration \"5\""},
      // Beyond 32 bits of seconds the value would wrap round to another timeout.
      {"Ready:False:600000h", "",
       "cannot parse the timeout value: duration \"600000h\" is out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseUnhealthyCondition(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    // The dump is compared as text, so the order of the keys is part of the expectation: type,
    // status, timeoutSeconds.
    EXPECT_EQ(got->dump(), c.json) << c.text;
  }
}

// The form of the text decides the JSON type: a whole number becomes a JSON number, and a text
// ending in % stays a string. Only the percentage has its range checked here, 0 to 100 with both
// ends allowed. "40 percent" and "3.5" are neither form and get the general message, not the one
// about percentages.
TEST(MHCParsers, MaxUnhealthy) {
  struct Case {
    std::string text;
    std::string json;
    std::string error;
  } cases[] = {
      {"3", "3", ""},
      {"0", "0", ""},
      {"-5", "-5", ""},  // a number is passed on unchecked; the server judges it
      {"40%", "\"40%\"", ""},
      {"0%", "\"0%\"", ""},
      {"100%", "\"100%\"", ""},
      {"101%", "", "Invalid percentage for MaxUnhealthy 101%"},
      {"-5%", "", "Invalid percentage for MaxUnhealthy -5%"},
      {"x%", "", "Invalid percentage for MaxUnhealthy x%"},
      {"%", "", "Invalid percentage for MaxUnhealthy %"},
      {"40 percent", "",
       "MaxUnhealthy 40 percent is not supported. It could be either an absolute number or a "
       "percentage"},
      {"3.5", "",
       "MaxUnhealthy 3.5 is not supported. It could be either an absolute number or a "
       "percentage"},
  };
  for (const auto& c : cases) {
    auto got = parseMaxUnhealthy(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    // Comparing dumps tells the number 3 from the string "3", and shows the quotes that a
    // percentage must keep.
    EXPECT_EQ(got->dump(), c.json) << c.text;
  }
}

// The labels are searched in order for one of two known keys, control plane or deployment name,
// and the first usable entry decides the target. `classBased` matters when none is found: a plain
// cluster then falls back to node-pool, a class-based one to the deployment name. In the last case
// node-pool:np-7 is not a known key here, so the fallback drops np-7 and leaves the value unset.
TEST(MHCParsers, ParseMatchLabelsPicksTheTarget) {
  const std::string cp = "cluster.x-k8s.io/control-plane";
  const std::string md = "topology.cluster.x-k8s.io/deployment-name";
  struct Case {
    const char* label;
    std::vector<std::string> labels;
    ClassBased classBased;
    // std::nullopt means that no value was asked for, which is not the same as an empty string.
    // The control-plane target has it even when the label came with a value, as in " :x".
    MatchLabel want;
  } cases[] = {
      {"none, plain", {}, ClassBased::No, {"node-pool", std::nullopt}},
      {"none, class", {}, ClassBased::Yes, {md, std::nullopt}},
      {"control plane drops its value", {cp + ": "}, ClassBased::No, {cp, std::nullopt}},
      {"control plane, trimmed key", {" " + cp + " :x"}, ClassBased::Yes, {cp, std::nullopt}},
      {"deployment with value", {md + ": np-2 "}, ClassBased::Yes, {md, "np-2"}},
      {"first of both wins", {"a:b", md + ":np-1", cp + ":"}, ClassBased::Yes, {md, "np-1"}},
      {"malformed deployment entry skipped", {md + ":a:b", cp}, ClassBased::No, {cp, std::nullopt}},
      {"other keys fall back",
       {"node-pool:np-7", "env:prod"},
       ClassBased::No,
       {"node-pool", std::nullopt}},
  };
  // The expected target is compared as a whole, key and optional value together. EXPECT lets the
  // later cases run after a mismatch, and the label says which case it was.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMatchLabels(c.labels, c.classBased), c.want) << c.label;
  }
}

// The defaults of a new record come first, then an update built on that same record, so the
// figures expected below start from the 300 and 1200 seconds written here.
TEST(MHCRecords, PlainDefaultsAndUpdate) {
  // With only a cluster and a namespace given, the name falls back to the cluster's name and the
  // selector to its name plus "-worker-pool". The timeouts become 20 minutes for node start-up and
  // 5 minutes for each of the two Ready conditions.
  auto created = newPlainHealthCheck({.ClusterName = "c1", .Namespace = "demo"});
  ASSERT_TRUE(created) << created.error().message();
  // Both sides go through sortedKeys, so the comparison does not hang on the order in which the
  // keys were written.
  EXPECT_EQ(brevik::json::sortedKeys(*created), brevik::json::sortedKeys(yamlValue(R"(
apiVersion: cluster.x-k8s.io/v1beta2
kind: MachineHealthCheck
metadata: {name: c1, namespace: demo}
spec:
  clusterName: c1
  selector: {matchLabels: {node-pool: c1-worker-pool}}
  checks:
    nodeStartupTimeoutSeconds: 1200
    unhealthyNodeConditions:
    - {type: Ready, status: "False", timeoutSeconds: 300}
    - {type: Ready, status: Unknown, timeoutSeconds: 300}
  remediation: {triggerIf: {unhealthyLessThanOrEqualTo: 100%}}
)")));

  // Nothing is half built: a bad value anywhere fails the whole record.
  auto bad = newPlainHealthCheck(
      {.ClusterName = "c1", .UnhealthyConditions = {"Ready:False:5m", "Ready:Nope:1m"}});
  // The first condition is well formed, so this also shows that a good entry ahead of a bad one
  // does not save the call.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ConditionStatus Nope is not supported");

  // A copy of the spec is enough as input: the update returns a new spec and leaves the writing to
  // its caller.
  Json spec = (*created)["spec"];
  // Conditions are matched by type and status together. Ready:False exists and goes from 300 to
  // 600 seconds, Ready:Unknown is another pair and keeps 300, and DiskPressure:True is new and
  // goes to the end, which makes three. Labels are merged in the same spirit: env joins node-pool
  // and does not push it out.
  auto updated = updatedPlainHealthCheckSpec(
      spec, {.MatchLables = {"env:prod"},
             .UnhealthyConditions = {"Ready:False:10m", "DiskPressure:True:1m"}});
  ASSERT_TRUE(updated) << updated.error().message();
  // This reference points into `*updated`, so it holds only as long as that result lives
  // unchanged.
  const Json& conds = (*updated)["checks"]["unhealthyNodeConditions"];
  ASSERT_EQ(conds.size(), 3u);
  EXPECT_EQ(conds[0]["timeoutSeconds"], 600);
  EXPECT_EQ(conds[1]["timeoutSeconds"], 300);
  EXPECT_EQ(conds[2]["type"], "DiskPressure");
  EXPECT_EQ((*updated)["selector"]["matchLabels"]["node-pool"], "c1-worker-pool");
  EXPECT_EQ((*updated)["selector"]["matchLabels"]["env"], "prod");
  // Not given: unchanged.
  EXPECT_EQ((*updated)["checks"]["nodeStartupTimeoutSeconds"], 1200);
  EXPECT_EQ((*updated)["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], "100%");
}

// Defaults are filled in setting by setting, and the list of conditions counts as one setting. A
// section with a list of its own therefore gets none of the class's conditions, but still takes
// the start-up timeout it lacks.
TEST(MHCRecords, ClassDefaultsFillOnlyWhatIsMissing) {
  const Json classCheck = yamlValue(R"(
checks:
  nodeStartupTimeoutSeconds: 600
  unhealthyNodeConditions: [{type: Ready, status: "False", timeoutSeconds: 120}]
remediation: {triggerIf: {unhealthyLessThanOrEqualTo: 2}}
)");
  Json own = yamlValue(R"(
checks: {unhealthyNodeConditions: [{type: DiskPressure, status: "True", timeoutSeconds: 5}]}
remediation: {triggerIf: {unhealthyLessThanOrEqualTo: "40%"}}
)");
  fillHealthCheckDefaults(own, classCheck);
  // One entry, not two: the class's Ready condition was not merged into the section's list.
  EXPECT_EQ(own["checks"]["unhealthyNodeConditions"].size(), 1u);
  EXPECT_EQ(own["checks"]["unhealthyNodeConditions"][0]["type"], "DiskPressure");
  EXPECT_EQ(own["checks"]["nodeStartupTimeoutSeconds"], 600);
  // The section's own 40% stands against the class's 2. A default never overwrites a value that is
  // there, even one of another JSON type.
  EXPECT_EQ(own["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], "40%");

  // With nothing set at all, the section ends up equal to the class's check.
  Json empty = Json::object();
  fillHealthCheckDefaults(empty, classCheck);
  EXPECT_EQ(brevik::json::sortedKeys(empty), brevik::json::sortedKeys(classCheck));

  // A condition of the reference changes in place in the working copy; a new one is appended.
  Json working = empty;
  // Despite its name, `empty` now holds the class settings, and it serves as the reference in
  // which existing conditions are looked up. Ready:False is found there, so its entry in `working`
  // becomes 60 and then 240 seconds. Ready:Unknown is not found and is appended, which leaves two
  // entries.
  ASSERT_TRUE(applyHealthCheckOptions(
      working, empty, true,
      {.UnhealthyConditions = {"Ready:False:1m", "Ready:False:4m", "Ready:Unknown:3m"},
       .MaxUnhealthy = "1"}));
  const Json& conds = working["checks"]["unhealthyNodeConditions"];
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0]["timeoutSeconds"], 240);  // the last given timeout for the same pair
  EXPECT_EQ(conds[1]["status"], "Unknown");
  // The option is the text "1", but it is stored as a JSON number.
  EXPECT_EQ(working["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], 1);
  // Outside update mode every condition is appended.
  Json fresh = Json::object();
  // The reference does contain Ready:False, yet with the flag off the condition still lands in
  // `fresh`. The missing checks section and its list are created on the way.
  ASSERT_TRUE(
      applyHealthCheckOptions(fresh, empty, false, {.UnhealthyConditions = {"Ready:False:1m"}}));
  EXPECT_EQ(fresh["checks"]["unhealthyNodeConditions"].size(), 1u);
}

// A condition can be updated only if it is an object whose type and status can be compared.
// Anything else is left where it is and the new condition goes after it, so data from the server
// is neither lost nor a reason to fail.
TEST(MHCRecords, ConditionsOfTheWrongShapeAreNotReplacedButAddedTo) {
  // Sections as a server may hold them; these used to escape as JSON type errors.
  auto updated = updatedPlainHealthCheckSpec(
      yamlValue("checks: {unhealthyNodeConditions: [{type: [Ready], status: \"False\"}]}"),
      {.UnhealthyConditions = {"Ready:False:5m"}});
  ASSERT_TRUE(updated) << updated.error().message();
  // The type here is a list holding Ready, not the string Ready, so it does not count as the same
  // condition: the old entry stays and one is added.
  EXPECT_EQ((*updated)["checks"]["unhealthyNodeConditions"].size(), 2u);

  // The working copy and the reference disagree on purpose. The reference has Ready:False at index
  // 0, while the same place in the working copy holds a bare string that cannot take a timeout.
  Json working = yamlValue("checks: {unhealthyNodeConditions: [x]}");
  const Json reference =
      yamlValue("checks: {unhealthyNodeConditions: [{type: Ready, status: \"False\"}]}");
  ASSERT_TRUE(applyHealthCheckOptions(working, reference, true,
                                      {.UnhealthyConditions = {"Ready:False:5m"}}));
  const Json& conds = working["checks"]["unhealthyNodeConditions"];
  // The match at index 0 of the reference is not followed blindly: "x" survives, and the condition
  // is appended with 5 minutes as 300 seconds.
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0], "x");
  EXPECT_EQ(conds[1]["timeoutSeconds"], 300);
}

// Two ways to tell node checks from control-plane checks: isNodeHealthCheck looks at one record's
// selector, while filterHealthChecks narrows a list by the criteria given.
TEST(MHCRecords, NodeChecksAndFilter) {
  // Builds a record with nothing but a selector, as the labels are all that the test of a node
  // check depends on.
  auto rec = [](const std::string& labels) {
    MachineHealthCheck m;
    m.Spec = yamlValue("{selector: {matchLabels: " + labels + "}}");
    return m;
  };
  // Either worker label will do, but its value must not be empty: node-pool with '' is refused two
  // lines down. A record without any spec counts as no node check and does not fail.
  EXPECT_TRUE(isNodeHealthCheck(rec("{node-pool: p}")));
  EXPECT_TRUE(isNodeHealthCheck(rec("{topology.cluster.x-k8s.io/deployment-name: np-1}")));
  EXPECT_FALSE(isNodeHealthCheck(rec("{node-pool: ''}")));
  EXPECT_FALSE(isNodeHealthCheck(rec("{cluster.x-k8s.io/control-plane: ''}")));
  EXPECT_FALSE(isNodeHealthCheck(MachineHealthCheck{}));

  // The four records differ so that each criterion has something to drop: c lies in another
  // namespace, b targets the control plane, and d belongs to another cluster and has no selector
  // at all.
  std::vector<Json> listed = {
      yamlValue("{metadata: {name: a, namespace: n1}, spec: {clusterName: c, selector: "
                "{matchLabels: {node-pool: p1}}}}"),
      yamlValue("{metadata: {name: b, namespace: n1}, spec: {clusterName: c, selector: "
                "{matchLabels: {cluster.x-k8s.io/control-plane: ''}}}}"),
      yamlValue("{metadata: {name: c, namespace: n2}, spec: {clusterName: c, selector: "
                "{matchLabels: {node-pool: p2}}}}"),
      yamlValue("{metadata: {name: d, namespace: n1}, spec: {clusterName: other}}"),
  };
  // Returns the names in the order in which the filter yields them, so the expectations below fix
  // that order too.
  auto names = [&](const HealthCheckFilter& f) {
    std::vector<std::string> out;
    for (const auto& j : filterHealthChecks(listed, f)) {
      out.push_back(j["metadata"]["name"].get<std::string>());
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Criteria that are not set do not restrict the result, and those that are set must hold
  // together. The cluster alone leaves a, b and c; adding namespace n1 takes away c.
  EXPECT_EQ(names({.ClusterName = "c"}), (V{"a", "b", "c"}));
  EXPECT_EQ(names({.ClusterName = "c", .Namespace = "n1"}), (V{"a", "b"}));
  EXPECT_EQ(names({.ClusterName = "c", .Name = "b"}), (V{"b"}));
  // A key without a value asks only that the label be there, whatever it holds, so p1 and p2 both
  // pass. With the value p2 added, c alone is left.
  EXPECT_EQ(names({.ClusterName = "c", .LabelKey = "node-pool"}), (V{"a", "c"}));
  EXPECT_EQ(names({.ClusterName = "c", .LabelKey = "node-pool", .LabelValue = "p2"}), (V{"c"}));
  // The control-plane label carries an empty value, so asking for exactly that value has to find
  // b.
  EXPECT_EQ(
      names({.ClusterName = "c", .LabelKey = "cluster.x-k8s.io/control-plane", .LabelValue = ""}),
      (V{"b"}));
}

}  // namespace

// ---- end to end ----
#ifdef SIM_BIN

#include <sstream>

#include "facade/facade.hpp"
#include "log/log.hpp"
#include "support/plugin_fixture.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using clienttest::PluginRun;
using clienttest::PluginSim;
using clienttest::testdata;

// googletest builds a new fixture for each test, so each one gets its own simulator, freshly
// seeded, with its own request log. The counts of requests below rely on that. A constructor
// cannot end a test with ASSERT, which is why the tests check `sim_.ready()` first.
class MHCCli : public ::testing::Test {
 protected:
  MHCCli() : sim_({"--namespace", "demo", "--seed", testdata("mhc.yaml")}) {}

  Json object(const std::string& resource, const std::string& name) {
    return sim_.object(resource, "demo", name);
  }
  Json cluster(const std::string& name) { return object("clusters.cluster.x-k8s.io", name); }
  Json check(const std::string& name) {
    return object("machinehealthchecks.cluster.x-k8s.io", name);
  }
  // The section of a topology deployment (null when absent).
  Json deploymentCheck(const std::string& clusterName, size_t index) {
    // The copy is needed: cluster() returns a temporary, and a reference into it would dangle
    // after this line.
    Json md = cluster(clusterName)["spec"]["topology"]["workers"]["machineDeployments"][index];
    return md.contains("healthCheck") ? md["healthCheck"] : Json();
  }
  // Counts the writes to the cluster.x-k8s.io group, whether they go to clusters or to health
  // checks, since a plain cluster keeps its check in an object of its own and a classy one in the
  // cluster's topology.
  size_t writes() {
    size_t n = 0;
    for (const char* verb : {"POST", "PUT", "PATCH", "DELETE"}) {
      n += sim_.requestsMatching(verb, "/apis/cluster.x-k8s.io/").size();
    }
    return n;
  }
  // `words` is taken by value because the command's name is put in front of it. `input` is what
  // the confirmation prompt reads, and can stay empty for commands that do not ask.
  PluginRun mhc(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), "machinehealthcheck");
    return sim_.run(words, input);
  }

  PluginSim sim_;
};

// A macro, so that a failure is reported at the line of the test and not inside a helper. The line
// feed after `line` means the message must end there, with nothing following it. `run` is
// evaluated several times, so pass a variable and not the call that starts the plug-in.
#define EXPECT_SUCCEEDS(run, line)                                                       \
  do {                                                                                   \
    EXPECT_EQ((run).exitCode, 0) << (run).err;                                           \
    EXPECT_NE((run).err.find(std::string(line) + "\n"), std::string::npos) << (run).err; \
  } while (0)

constexpr const char* kSet = "The MachineHealthCheck was set successfully";
constexpr const char* kDeleted = "The MachineHealthCheck was deleted successfully";

// The three commands build on each other: the first creates the check, the second must find and
// patch it, and the third must not take it for its own, as it selects other machines.
TEST_F(MHCCli, PlainNodeSetCreatesTheDefaultCheckThenUpdatesIt) {
  ASSERT_TRUE(sim_.ready());
  auto set = mhc({"node", "set", "plain"});
  EXPECT_SUCCEEDS(set, kSet);
  Json created = check("plain");
  EXPECT_EQ(brevik::json::sortedKeys(created["spec"]), brevik::json::sortedKeys(yamlValue(R"(
clusterName: plain
selector: {matchLabels: {node-pool: plain-worker-pool}}
checks:
  nodeStartupTimeoutSeconds: 1200
  unhealthyNodeConditions:
  - {type: Ready, status: "False", timeoutSeconds: 300}
  - {type: Ready, status: Unknown, timeoutSeconds: 300}
remediation: {triggerIf: {unhealthyLessThanOrEqualTo: 100%}}
)")));

  // The same command again finds that check and patches it: one timeout changed, one appended.
  auto update =
      mhc({"node", "set", "plain", "--unhealthy-conditions", "Ready:False:10m,DiskPressure:True:1m",
           "--max-unhealthy", "3", "--node-startup-timeout", "30m"});
  EXPECT_SUCCEEDS(update, kSet);
  // Copied out of the temporary record, because `conds` below refers into it.
  Json spec = check("plain")["spec"];
  const Json& conds = spec["checks"]["unhealthyNodeConditions"];
  ASSERT_EQ(conds.size(), 3u) << spec.dump();
  // The changed condition keeps its place in the list: index 0 goes from 300 to 600 seconds, and
  // the new one comes last.
  EXPECT_EQ(conds[0]["timeoutSeconds"], 600);
  EXPECT_EQ(conds[1]["status"], "Unknown");
  EXPECT_EQ(conds[1]["timeoutSeconds"], 300);
  EXPECT_EQ(brevik::json::sortedKeys(conds[2]),
            brevik::json::sortedKeys(
                yamlValue("{type: DiskPressure, status: 'True', timeoutSeconds: 60}")));
  EXPECT_EQ(spec["checks"]["nodeStartupTimeoutSeconds"], 1800);
  EXPECT_EQ(spec["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], 3);
  // The log runs from the start of the simulator, so one POST and one PATCH stand for the first
  // and the second command. These counts have to come before the next command, which creates
  // another check and so sends a POST too.
  EXPECT_EQ(sim_.requestsMatching("POST", "/machinehealthchecks").size(), 1u);
  EXPECT_EQ(sim_.requestsMatching("PATCH", "/machinehealthchecks/plain").size(), 1u);

  // A control-plane check of the same cluster is a check of its own, under the given name.
  auto cp = mhc({"control-plane", "set", "plain", "-m", "plain-cp", "--max-unhealthy", "40%"});
  EXPECT_SUCCEEDS(cp, kSet);
  Json cpSpec = check("plain-cp")["spec"];
  // The control-plane label is written with an empty value, since the target of a control-plane
  // command carries none.
  EXPECT_EQ(cpSpec["selector"]["matchLabels"], yamlValue("{cluster.x-k8s.io/control-plane: ''}"));
  EXPECT_EQ(cpSpec["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], "40%");
}

// The output is meant for other programs, so its exact layout is checked once as text and the rest
// through the parsed list.
TEST_F(MHCCli, GetPrintsTheChecksAsJson) {
  ASSERT_TRUE(sim_.ready());
  // Finding nothing is a normal answer: exit code 0 and an empty list, not an error.
  auto none = mhc({"control-plane", "get", "plain"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");

  auto cp = mhc({"control-plane", "get", "legacy"});
  ASSERT_EQ(cp.exitCode, 0) << cp.err;
  // Four blanks per level, the record's keys in order.
  EXPECT_TRUE(
      cp.out.starts_with("[\n    {\n        \"name\": \"legacy-cp\",\n        "
                         "\"namespace\": \"demo\",\n        \"spec\": {\n"))
      << cp.out;
  auto list = brevik::json::parse(cp.out);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["status"]["expectedMachines"], 1);
  EXPECT_EQ((*list)[0]["spec"]["clusterName"], "legacy");

  auto nodes = mhc({"node", "get", "legacy"});
  ASSERT_EQ(nodes.exitCode, 0) << nodes.err;
  list = brevik::json::parse(nodes.out);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u) << nodes.out;  // the control-plane check is left out
  EXPECT_EQ((*list)[0]["name"], "legacy");
  // A check without a status still prints the key, with an empty object, so a reader of the output
  // need not test for it.
  EXPECT_EQ((*list)[0]["status"], Json::object());

  // The name narrows the node checks further. Cluster legacy has one, but under another name, so
  // the list is empty.
  auto byName = mhc({"node", "get", "legacy", "-m", "nosuch"});
  EXPECT_EQ(byName.out, "[]\n");
}

// The commands share one simulator and run from the refusal to the last removal, so the requests
// counted at the end cover the refused command as well.
TEST_F(MHCCli, PlainDeleteAsksThenRemovesOnlyThatCheck) {
  ASSERT_TRUE(sim_.ready());
  auto refused = mhc({"node", "delete", "legacy"}, "n\n");
  EXPECT_FAILS_WITH(refused, "aborted");
  EXPECT_NE(
      refused.err.find("Deleting MachineHealthCheck for cluster legacy. Are you sure? [y/N]: "),
      std::string::npos)
      << refused.err;

  auto del = mhc({"node", "delete", "legacy"}, "y\n");
  EXPECT_SUCCEEDS(del, kDeleted);
  // No name is given, yet the check is called legacy-cp and not legacy: it is found by its cluster
  // and its control-plane label. With --yes nothing is asked, so no input is needed.
  auto cp = mhc({"control-plane", "delete", "legacy", "--yes"});
  EXPECT_SUCCEEDS(cp, kDeleted);
  EXPECT_EQ(cp.err.find("Are you sure?"), std::string::npos);
  auto left = sim_.sim().kubectl(
      {"get", "machinehealthchecks.cluster.x-k8s.io", "-n", "demo", "-o", "name"});
  // The check that neither command was aimed at is still there, which shows that the deletes chose
  // by cluster and target and did not clear the namespace.
  EXPECT_EQ(left.out, "machinehealthcheck.cluster.x-k8s.io/someone-else\n");
  // Two deletes for the two confirmed commands, so the answer "n" stopped the first one before it
  // sent anything.
  EXPECT_EQ(sim_.requestsMatching("DELETE", "/machinehealthchecks/").size(), 2u);
}

// For a classy cluster the check is a section of the Cluster's topology, so these commands have to
// find the right deployment by index and patch the cluster. Clusters one and two cover both ways
// to get that index: the sole deployment, or the one that is named.
TEST_F(MHCCli, ClassySetTargetsTheOnlyDeploymentOrTheNamedOne) {
  ASSERT_TRUE(sim_.ready());
  // One deployment: it is the target; the class's check of its worker class seeds the section.
  auto one = mhc({"node", "set", "one", "-m", "ignored", "--unhealthy-conditions",
                  "Ready:Unknown:10m,MemoryPressure:True:2m"});
  EXPECT_SUCCEEDS(one, kSet);
  EXPECT_NE(one.err.find("--mhc-name is ignored when setting MachineHealthCheck for classy "
                         "clusters\n"),
            std::string::npos);
  // The options give 10 minutes for Ready:Unknown and 2 minutes for MemoryPressure, stored as 600
  // and 120. The start-up timeout, Ready:False and the limit of 2 were not on the command line and
  // come from the class.
  EXPECT_EQ(brevik::json::sortedKeys(deploymentCheck("one", 0)),
            brevik::json::sortedKeys(yamlValue(R"(
enabled: true
checks:
  nodeStartupTimeoutSeconds: 600
  unhealthyNodeConditions:
  - {type: Ready, status: "False", timeoutSeconds: 120}
  - {type: Ready, status: Unknown, timeoutSeconds: 600}
  - {type: MemoryPressure, status: "True", timeoutSeconds: 120}
remediation: {triggerIf: {unhealthyLessThanOrEqualTo: 2}}
)")));
  // No MachineHealthCheck object is written for a classy cluster.
  EXPECT_EQ(sim_.requestsMatching("POST", "/machinehealthchecks").size(), 0u);

  // A second set updates the enabled section in place.
  auto again = mhc({"node", "set", "one", "--max-unhealthy", "50%"});
  // The message says Updating because the section is already enabled. That case changes what is
  // there and does not begin again from the class.
  EXPECT_SUCCEEDS(again,
                  "Updating MachineHealthCheck for MachineDeployment np-1 with index 0 for "
                  "cluster one");
  Json section = deploymentCheck("one", 0);
  EXPECT_EQ(section["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], "50%");
  // Still three conditions: giving only a new limit neither drops nor repeats the ones set before.
  EXPECT_EQ(section["checks"]["unhealthyNodeConditions"].size(), 3u);

  // Two deployments: named by the flag or by the match label.
  auto second = mhc({"node", "set", "two", "--machine-deployment", "np-2", "--unhealthy-conditions",
                     "Ready:False:1m"});
  EXPECT_SUCCEEDS(second, kSet);
  // The class has no check for this deployment's worker class, so the section holds just what was
  // given. There is no start-up timeout and no limit, as the defaults of a plain cluster are not
  // used here.
  EXPECT_EQ(brevik::json::sortedKeys(deploymentCheck("two", 1)),
            brevik::json::sortedKeys(yamlValue(
                "{enabled: true, checks: {unhealthyNodeConditions: [{type: Ready, status: 'False', "
                "timeoutSeconds: 60}]}}")));
  // The deployment that was not named stays without a section, so the patch went to index 1 alone.
  EXPECT_TRUE(deploymentCheck("two", 0).is_null());
  auto byLabel = mhc(
      {"node", "set", "two", "--match-labels", "topology.cluster.x-k8s.io/deployment-name:np-1"});
  EXPECT_SUCCEEDS(byLabel, kSet);
  // No setting was given with the match label, so the 600 seconds can only have come from the
  // class.
  EXPECT_EQ(deploymentCheck("two", 0)["checks"]["nodeStartupTimeoutSeconds"], 600);

  // The control plane takes the class's control-plane check.
  auto cp = mhc({"control-plane", "set", "two", "--node-startup-timeout", "5m"});
  EXPECT_SUCCEEDS(cp, kSet);
  // The option wins over the class for the start-up timeout, 5 minutes being 300 seconds. The
  // condition with 400 seconds and the 33% limit were not given and are filled in from the class.
  EXPECT_EQ(
      brevik::json::sortedKeys(cluster("two")["spec"]["topology"]["controlPlane"]["healthCheck"]),
      brevik::json::sortedKeys(yamlValue(R"(
enabled: true
checks:
  nodeStartupTimeoutSeconds: 300
  unhealthyNodeConditions: [{type: Ready, status: "False", timeoutSeconds: 400}]
remediation: {triggerIf: {unhealthyLessThanOrEqualTo: 33%}}
)")));
}

TEST_F(MHCCli, SwitchedOffSectionStartsAfreshFromTheClass) {
  ASSERT_TRUE(sim_.ready());
  auto on = mhc({"node", "set", "off", "--machine-deployment", "np-1"});
  EXPECT_SUCCEEDS(on, kSet);
  Json section = deploymentCheck("off", 0);
  // Setting a check on a switched-off section has to turn `enabled` back on, or the settings
  // filled in with it would have no effect.
  EXPECT_EQ(section["enabled"], true);
  EXPECT_EQ(section["checks"]["unhealthyNodeConditions"].size(), 2u);
  EXPECT_EQ(section["checks"]["nodeStartupTimeoutSeconds"], 600);

  // The other deployment's class has no check: nothing to switch on.
  auto none = mhc({"node", "set", "off", "--machine-deployment", "np-2"});
  // With no options and nothing in the class, the section would have no condition to act on, so
  // the command is refused.
  EXPECT_FAILS_WITH(none,
                    "cannot set worker machine deployment np-2 MachineHealthCheck for "
                    "unhealthyConditions must have at least one entry");
  // The refused command left the section as it was, still switched off and without half-filled
  // settings.
  EXPECT_EQ(deploymentCheck("off", 1), yamlValue("{enabled: false}"));
}

// In Cluster API a topology without a health check section falls back to the one in its class.
// Deleting the section alone would bring the class's check back, so a delete has to leave
// `enabled: false` behind.
TEST_F(MHCCli, ClassyDeleteSwitchesTheCheckOff) {
  ASSERT_TRUE(sim_.ready());
  // Absent section, class check present: only the switch-off is sent.
  auto cp = mhc({"control-plane", "delete", "one", "-y"});
  EXPECT_SUCCEEDS(cp, kDeleted);
  // The note about the name appears even though this command was given none.
  EXPECT_NE(cp.err.find("For classy clusters, the input --mhc-name is ignored for control-plane "
                        "delete.\n"),
            std::string::npos);
  EXPECT_EQ(cluster("one")["spec"]["topology"]["controlPlane"]["healthCheck"],
            yamlValue("{enabled: false}"));
  // There was no section to remove, so a single patch is enough.
  EXPECT_EQ(sim_.requestsMatching("PATCH", "/clusters/one").size(), 1u);

  // An enabled section is removed, then switched off.
  auto set = mhc({"control-plane", "delete", "cpset", "-y"});
  EXPECT_SUCCEEDS(set, kDeleted);
  // Removing the section first clears its old settings, so the final section holds the switch and
  // nothing else.
  EXPECT_EQ(cluster("cpset")["spec"]["topology"]["controlPlane"]["healthCheck"],
            yamlValue("{enabled: false}"));
  // One patch removes the section and a second writes the switch-off, so the section is absent for
  // a moment between the two.
  EXPECT_EQ(sim_.requestsMatching("PATCH", "/clusters/cpset").size(), 2u);

  // A deployment: the only one, or the named one.
  auto node = mhc({"node", "delete", "one", "-y", "-m", "x"});
  EXPECT_SUCCEEDS(node, kDeleted);
  EXPECT_NE(
      node.err.find("For classy clusters, the input --mhc-name is ignored for node delete.\n"),
      std::string::npos);
  EXPECT_EQ(deploymentCheck("one", 0), yamlValue("{enabled: false}"));
  // Once off, there is nothing left to delete.
  auto again = mhc({"node", "delete", "one", "-y"});
  // A switched-off section counts as no check, so repeating a delete is an error and not a silent
  // success.
  EXPECT_FAILS_WITH(again,
                    "MachineHealthCheck for the MachineDeployment np-1 of cluster one not found");
  auto cpAgain = mhc({"control-plane", "delete", "one", "-y"});
  EXPECT_FAILS_WITH(cpAgain, "MachineHealthCheck for the control-plane of cluster one not found");
}

// The cases share one simulator. As none of them may write, each starts from the same seeded
// state, and one count at the end covers them all.
TEST_F(MHCCli, RefusalsWriteNothing) {
  ASSERT_TRUE(sim_.ready());
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"unknown cluster, get", {"node", "get", "nosuch"}, "cluster nosuch not found"},
      {"unknown cluster, set", {"node", "set", "nosuch"}, "cluster nosuch not found"},
      {"unknown cluster, delete", {"node", "delete", "nosuch", "-y"}, "cluster nosuch not found"},
      {"percentage above 100",
       {"node", "set", "plain", "--max-unhealthy", "101%"},
       "Invalid percentage for MaxUnhealthy 101%"},
      {"negative percentage",
       {"node", "set", "plain", "--max-unhealthy", "-5%"},
       "Invalid percentage for MaxUnhealthy -5%"},
      {"words",
       {"control-plane", "set", "plain", "--max-unhealthy", "40 percent"},
       "MaxUnhealthy 40 percent is not supported. It could be either an absolute number or a "
       "percentage"},
      {"condition status",
       {"node", "set", "plain", "--unhealthy-conditions", "Ready:Maybe:5m"},
       "ConditionStatus Maybe is not supported"},
      {"condition type on update",
       {"node", "set", "legacy", "--unhealthy-conditions", "Ready:False:1m,Hungry:True:1m"},
       "NodeConditionType Hungry is not supported"},
      {"condition form",
       {"node", "set", "one", "--unhealthy-conditions", "Ready"},
       "please specify the unhealthConditions using the following format:  "
       "NodeConditionType:ConditionStatus:Timeout"},
      {"start-up timeout",
       {"control-plane", "set", "one", "--node-startup-timeout", "soon"},
       "cannot parse the timeout value: time: invalid duration \"soon\""},
      {"match label form",
       {"node", "set", "plain", "--match-labels", "a:b:c"},
       "please specify the matchLabels using the following format: label-key:label-value"},
      {"two deployments, none named",
       {"node", "set", "two"},
       "There are multiple MachineDeployments found for classy cluster two. Please specify one"},
      {"unknown deployment",
       {"node", "set", "two", "--machine-deployment", "np-9"},
       "MachineDeployments np-9 for cluster two not found"},
      {"no deployments", {"node", "set", "nopools"}, "No MachineDeployment for cluster nopools"},
      {"switched-off section, class has no check",
       {"node", "set", "off", "--machine-deployment", "np-2", "--max-unhealthy", "1"},
       "cannot set worker machine deployment np-2 MachineHealthCheck for unhealthyConditions "
       "must have at least one entry"},
      {"plain delete, nothing there",
       {"node", "delete", "plain", "-y"},
       "MachineHealthCheck not found for cluster plain in namespace demo"},
      {"plain delete by unknown name",
       {"control-plane", "delete", "legacy", "-y", "-m", "nosuch"},
       "MachineHealthCheck not found for cluster legacy in namespace demo"},
      {"classy node delete, two deployments",
       {"node", "delete", "two", "-y"},
       "multiple or no MachineHealthCheck found for cluster two in namespace demo. Please specify "
       "the right --machine-deployment"},
      {"classy node delete, unknown deployment",
       {"node", "delete", "two", "-y", "--machine-deployment", "np-9"},
       "MachineDeployments np-9 for cluster two not found"},
      {"classy node delete, switched off",
       {"node", "delete", "off", "-y", "--machine-deployment", "np-1"},
       "MachineHealthCheck for the MachineDeployment np-1 of cluster off not found"},
      {"classy node delete, absent and class has none",
       {"node", "delete", "two", "-y", "--machine-deployment", "np-2"},
       "MachineHealthCheck for the MachineDeployment np-2 of cluster two not found"},
      {"classy node delete, no deployments",
       {"node", "delete", "nopools", "-y", "--machine-deployment", "np-1"},
       "No MachineDeployment for cluster nopools"},
  };
  // The deletes carry -y, so they fail for the reason in the table and not because a prompt got no
  // answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = mhc(c.words);
    EXPECT_FAILS_WITH(r, c.error);
  }
  // A write by any one of the commands would show here, for instance one sent for the good first
  // condition before Hungry was refused.
  EXPECT_EQ(writes(), 0u);
}

// A class that cannot be read must not be taken for a class without a check, or the section would
// be written without the class's settings.
TEST(MHCCliFaults, AClassThatCannotBeReadEndsTheCommand) {
  // The fault answers the reads of classes with 403 and leaves the cluster itself readable, so the
  // command gets as far as looking for defaults.
  PluginSim sim({"--namespace", "demo", "--seed", testdata("mhc.yaml"), "--fault",
                 "verb=GET,path=*/clusterclasses/*,status=403"});
  ASSERT_TRUE(sim.ready());
  auto r = sim.run({"mhc", "node", "set", "one"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: cannot get ClusterClass mhc-class in namespace demo: "),
            std::string::npos)
      << r.err;
  // The command ended before it changed the cluster.
  EXPECT_TRUE(sim.requestsMatching("PATCH", "/clusters/").empty());
}

// A 404 on the list means that the server does not know the kind, so there can be no checks and
// the answer is an empty list. A 403 says nothing about whether checks exist, so it has to be
// reported.
TEST(MHCCliFaults, GetReportsAListThatFailsButNotAKindThatIsNotServed) {
  struct Case {
    const char* label;
    std::string status;
    int exitCode;
    std::string out;
  } cases[] = {
      {"denied", "403", 1, ""},
      {"kind not served", "404", 0, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fault is an argument at the simulator's start, so each case needs a simulator of its
    // own.
    PluginSim sim({"--namespace", "demo", "--seed", testdata("mhc.yaml"), "--fault",
                   "verb=GET,path=*/machinehealthchecks,status=" + c.status});
    ASSERT_TRUE(sim.ready());
    auto r = sim.run({"mhc", "control-plane", "get", "legacy"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // When the list fails, standard output stays empty: printing [] would tell a reader that there
    // are no checks.
    EXPECT_EQ(r.out, c.out);
    if (c.exitCode != 0) {
      EXPECT_NE(r.err.find("Error: failed to list cluster.x-k8s.io/v1beta2, "
                           "Kind=MachineHealthCheckList: "),
                std::string::npos)
          << r.err;
    }
  }
}

// The facade in process at verbosity 9: the diagnostics of target selection and of the patches.
class MHCFacade : public ::testing::Test {
 protected:
  MHCFacade() : sim_({"--namespace", "demo", "--seed", testdata("mhc.yaml")}) {}
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use `facade_`
  // without checking it.
  void SetUp() override {
    ASSERT_TRUE(sim_.ready());
    // The log is shared by the whole process, so what an earlier test left is cleared before the
    // console is redirected. Both come before the facade is made, so that its first lines are
    // caught too.
    brevik::log::ResetForTest();
    // One buffer for both streams keeps the lines in the order in which they were written.
    brevik::log::SetConsoleForTest(&out_, &out_);
    brevik::facade::FacadeOptions o;
    o.KubeConfigPath = (sim_.dir() / "kubeconfig").string();
    // Kept inside the simulator's work directory, so that the test does not touch the
    // configuration of the user who runs it.
    o.ConfigDir = (sim_.work() / "brevik").string();
    o.LogOptions.Verbosity = 9;
    // The facade gets the address of `input_`, so a test can put the answer there just before the
    // call that asks for it.
    o.In = &input_;
    auto f = brevik::facade::New(o);
    ASSERT_TRUE(f) << f.error().message();
    facade_ = std::move(*f);
  }
  // The log outlives this fixture and still points at `out_`, so it has to let go before the
  // members are destroyed.
  void TearDown() override {
    brevik::log::ResetForTest();
    brevik::log::SetConsoleForTest(nullptr, nullptr);
  }
  // The lines logged since the last call, without the access client's request lines.
  std::vector<std::string> lines() {
    std::vector<std::string> kept;
    // The end of the text is trimmed first, as the last line feed would otherwise add an empty
    // line to the list.
    for (auto& l : brevik::text::split(brevik::text::trimRightSpace(out_.str()), "\n")) {
      // At verbosity 9 the requests are logged among the messages. They are recognised by the
      // simulator's local address, and dropping them leaves just the steps to compare.
      if (l.find(" https://127.0.0.1:") == std::string::npos) kept.push_back(std::move(l));
    }
    // Emptying the buffer is what limits the next call to new lines, so a test has to call this
    // after each step or the steps run together.
    out_.str("");
    return kept;
  }

  simtest::SimProcess sim_;
  std::ostringstream out_;
  std::unique_ptr<brevik::facade::BREVIKClient> facade_;
  std::stringstream input_;  // what the confirmation prompt reads
};

TEST_F(MHCFacade, VerboseLinesFollowTheSteps) {
  using V = std::vector<std::string>;
  // No namespace: the facade takes the kubeconfig context's.
  ASSERT_TRUE(facade_->SetMachineHealthCheck({.ClusterName = "one"}));
  // The whole list is compared, so a line that is missing, extra or out of place fails the test.
  // Here the deployment is chosen because it is the only one, then confirmed, then set at index 0.
  EXPECT_EQ(lines(), (V{
                         "Only one MachineDeployment np-1 for cluster one. Use it directly",
                         "MachineDeployment np-1 of the cluster one in the namespace demo exists",
                         "Setting MachineHealthCheck for MachineDeployment np-1 with index 0 for "
                         "cluster one",
                         "The MachineHealthCheck was set successfully",
                     }));

  // The conditions come as one string, in the form of the command-line flag. Naming the deployment
  // skips the "Only one" line. The class has no settings for np-2, and the command succeeds
  // because a condition was given.
  ASSERT_TRUE(facade_->SetMachineHealthCheck({.ClusterName = "two",
                                              .MachineDeploymentName = "np-2",
                                              .UnhealthyConditions = "Ready:False:1m"}));
  EXPECT_EQ(lines(), (V{
                         "MachineDeployment np-2 of the cluster two in the namespace demo exists",
                         "Setting MachineHealthCheck for MachineDeployment np-2 with index 1 for "
                         "cluster two",
                         "No MachineHealthCheck settings for MachineDeployment np-2 in "
                         "ClusterClass mhc-class",
                         "The MachineHealthCheck was set successfully",
                     }));

  // The answer has to be there before the call. The delete also depends on the step above: np-2 of
  // cluster two has no check in the seed data, and without that set the delete would end in "not
  // found".
  input_.str("y\n");
  ASSERT_TRUE(facade_->DeleteMachineHealthCheck(
      {.ClusterName = "two", .MachineDeploymentName = "np-2", .MatchLabel = "node-pool"}));
  // The match label is node-pool, not the control-plane key, so the delete goes to a deployment.
  // The two lines on removing and switching off mirror the two patches that an enabled section
  // takes.
  EXPECT_EQ(lines(), (V{
                         "Get the index for MachineDeployment np-2",
                         "MachineDeployment np-2 of the cluster two in the namespace demo exists",
                         "Removing MachineDeployment np-2 machineHealthCheck section for cluster "
                         "two",
                         "Updating MachineDeployment np-2 with index 1 machineHealthCheck enable "
                         "to false for cluster two",
                         "The MachineHealthCheck was deleted successfully",
                     }));

  // SkipPrompt matters here, as the one answer in `input_` was used up by the delete before. The
  // control-plane key sends the command to the control plane, where no deployment has to be found,
  // so no line about an index appears.
  ASSERT_TRUE(facade_->DeleteMachineHealthCheck({.ClusterName = "cpset",
                                                 .SkipPrompt = true,
                                                 .MatchLabel = "cluster.x-k8s.io/control-plane"}));
  EXPECT_EQ(lines(), (V{
                         "For classy clusters, the input --mhc-name is ignored for control-plane "
                         "delete.",
                         "Removing controlPlane machineHealthCheck section for cluster cpset",
                         "Updating controlPlane machineHealthCheck enable to false for cluster "
                         "cpset",
                         "The MachineHealthCheck was deleted successfully",
                     }));
}

}  // namespace

#endif  // SIM_BIN
