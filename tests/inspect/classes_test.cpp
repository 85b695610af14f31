// Cluster classes: the variable views on a fixture class, and `class list` / `class explain`
// through the plug-in against the simulator.
#include "inspect/classes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "util/text.hpp"
#include "util/yamljson.hpp"

#ifdef SIM_BIN
#include "support/golden.hpp"
#include "support/plugin_fixture.hpp"
#endif

namespace {

using brevik::Json;
namespace inspect = brevik::inspect;
using brevik::test::golden;

// The same file feeds the in-process tests and seeds the simulator, so a change to it affects both
// groups.
std::string fixturePath() {
  return std::string(TESTS_SOURCE_DIR) + "/inspect/testdata/classes.yaml";
}

// The class "builtin" of the fixture, the one with variables.
const Json& builtinClass() {
  // Parsed once, on the first call, and kept for the life of the program, so the returned
  // reference stays valid and tests share one read-only copy.
  static const Json cc = [] {
    std::ifstream in(fixturePath());
    std::stringstream ss;
    ss << in.rdbuf();
    auto docs = brevik::yaml::parseAll(ss.str());
    for (auto& d : *docs) {
      if (d["metadata"]["name"] != "builtin") continue;
      // A status no server holds (it needs one definition at least), for the lookup failure.
      for (auto& v : d["status"]["variables"])
        if (v["name"] == "legacy") v["definitions"] = Json::array();
      return d;
    }
    // Null when the fixture has no class named "builtin"; the tests then fail on their
    // comparisons.
    return Json();
  }();
  return cc;
}

// Ends each line, the last included, with a newline, so that the result compares directly with a
// block of expected text.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// Flattens table rows to one line each with " | " between cells, the form in which the golden
// texts are compared.
std::string joinRows(const std::vector<std::vector<std::string>>& rows) {
  std::string all;
  for (const auto& r : rows) all += brevik::text::join(r, " | ") + "\n";
  return all;
}

TEST(ClassSchema, TypeNamesAndPlaceholders) {
  struct Case {
    const char* schema;
    const char* type;
    const char* placeholder;
  };
  // A default wins over an enum, so the entry with both gives "x". A format is appended for a
  // string, as in "<string:ipv4>", but replaces the name for an integer, as in "<int32>". Without
  // a type, properties or additionalProperties imply an object and items an array. Repeated anyOf
  // members collapse: string, integer, string becomes "string|integer". An allOf counts as an
  // object when a member is one, and otherwise stays "composite".
  const Case cases[] = {
      {R"({"type":"string"})", "string", "<string>"},
      {R"({"type":"string","format":"ipv4"})", "string", "<string:ipv4>"},
      {R"({"type":"number"})", "number", "<integer>"},
      {R"({"type":"integer","format":"int32"})", "integer", "<int32>"},
      {R"({"type":"boolean"})", "boolean", "<boolean>"},
      {R"({"type":"string","enum":["a","b"]})", "string", "<enum: a|b>"},
      {R"({"type":"string","default":"x","enum":["a"]})", "string", "x"},
      {R"({"type":"integer","default":90})", "integer", "90"},
      {R"({"type":"object","default":{"a":1}})", "object", R"({"a":1})"},
      {R"({"type":"array"})", "array", "[]"},
      {R"({"properties":{"a":{"type":"string"}}})", "object", "{}"},
      {R"({"additionalProperties":{"type":"string"}})", "object", "{}"},
      {R"({"items":{"type":"string"}})", "array", "[]"},
      {R"({})", "unknown", "<unknown>"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"string"}]})",
       "<anyof: string|integer>", "<anyof: string|integer>"},
      {R"({"oneOf":[{"type":"integer"},{"properties":{"a":{}}}]})", "<oneof: integer|object>",
       "<oneof: integer|object>"},
      {R"({"allOf":[{"type":"string"},{"type":"object"}]})", "object", "{}"},
      {R"({"allOf":[{"type":"string"}]})", "<allof: composite>", "<allof: composite>"},
  };
  for (const auto& c : cases) {
    Json node = Json::parse(c.schema);
    EXPECT_EQ(inspect::variableType(&node), c.type) << c.schema;
    EXPECT_EQ(inspect::placeholder(&node), c.placeholder) << c.schema;
  }
  // A null pointer means no schema at all and differs from the empty schema {} above, which gives
  // "unknown" and "<unknown>".
  EXPECT_EQ(inspect::variableType(nullptr), "");
  EXPECT_EQ(inspect::placeholder(nullptr), "<nil>");
}

TEST(ClassSchema, TopLevelTableInStatusOrder) {
  auto rows = inspect::explainTableRows(builtinClass());
  // The rows keep the order of the class status and are not sorted by name. A variable without a
  // scope shows "-", and "legacy", whose definitions were emptied above, still gets a row, with
  // type "unknown".
  std::vector<std::vector<std::string>> want = {
      {"vmClass", "string", "Yes", "cluster,machineDeployment",
       "Virtual machine class of the nodes."},
      {"network", "object", "Yes", "cluster", "Network settings."},
      {"nodeLabels", "array", "No", "-", "Labels of every node."},
      {"legacy", "unknown", "No", "-", ""},
  };
  EXPECT_EQ(rows, want);
}

TEST(ClassSchema, TreeOfAWholeVariable) {
  std::ostringstream out;
  auto rows = inspect::explainTree(builtinClass(), "network", out);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(joinRows(*rows), golden("class explain network"));
  // The stream receives text when the variable cannot be found, so a successful lookup must leave
  // it empty.
  EXPECT_EQ(out.str(), "");
}

TEST(ClassSchema, TreeAlongAFocusPath) {
  std::ostringstream out;
  // The first segment names the variable and the rest is the path to focus on inside its schema.
  auto rows = inspect::explainTree(builtinClass(), "network.pods.cidrBlocks", out);
  ASSERT_TRUE(rows);
  EXPECT_EQ(joinRows(*rows), golden("class explain network.pods.cidrBlocks"));

  rows = inspect::explainTree(builtinClass(), "network.routes.gateway", out);
  ASSERT_TRUE(rows);
  EXPECT_EQ(joinRows(*rows), golden("class explain network.routes.gateway"));

  // A missing key below an existing variable is not an error: rows still come back and the golden
  // text holds what they say. An unknown variable does fail, as LookupFailures shows.
  rows = inspect::explainTree(builtinClass(), "network.pods.nope", out);
  ASSERT_TRUE(rows);
  EXPECT_EQ(joinRows(*rows), golden("class explain network.pods.nope"));

  // The variable's own row keeps the declared type; an array of scalars gets "[]" after it.
  rows = inspect::explainTree(builtinClass(), "nodeLabels", out);
  ASSERT_TRUE(rows);
  EXPECT_EQ(joinRows(*rows), "nodeLabels | string[] | No | -\n");
}

TEST(ClassSchema, SkeletonOfAWholeVariable) {
  std::ostringstream out;
  auto lines = inspect::explainSkeleton(builtinClass(), "network", out);
  ASSERT_TRUE(lines) << lines.error().message();
  // The rule line is "# " followed by 69 dashes, 71 characters in all, and appears above and below
  // the title block.
  const std::string rule = "# " + std::string(69, '-') + "\n";
  // Properties come out in name order. A comment with [Required] or [Optional] appears only above
  // properties that have a description, so "mtu" has none. Keys with nested content keep a blank
  // after the colon, which the comparison includes. In a list of objects the first property
  // carries the dash and the next, "metric", is aligned with it.
  EXPECT_EQ(joinLines(*lines), rule +
                                   "# Variable: network\n"
                                   "# Status: Required\n" +
                                   rule +
                                   "- name: network\n"
                                   "  value:\n"
                                   "    # [Optional] IP family.\n"
                                   "    # Pick one.\n"
                                   "    ipFamily: <enum: IPv4|IPv6>\n"
                                   "    labels: \n"
                                   "      <key>: <string>\n"
                                   "    mode: <oneof: string|integer>\n"
                                   "    mtu: <integer>\n"
                                   "    ntp: <string:ipv4>\n"
                                   "    # [Required] Pod network.\n"
                                   "    pods: \n"
                                   "      # [Required] CIDR blocks.\n"
                                   "      cidrBlocks: \n"
                                   "        - <string:cidr>\n"
                                   "    proxy: \n"
                                   "      {}\n"
                                   "    routes: \n"
                                   "      # [Required] Next hop.\n"
                                   "      - gateway: <string>\n"
                                   "        metric: <integer>\n"
                                   "    serviceDomain: cluster.local\n");
}

TEST(ClassSchema, SkeletonAlongAFocusPath) {
  std::ostringstream out;
  struct Case {
    const char* variable;
    const char* title;
    const char* body;
  };
  // Siblings off the path are left out: focusing on routes.gateway drops "metric". Keys on the
  // path end in a bare colon, whereas nested keys below the target, such as "cidrBlocks: ", keep
  // the trailing blank of the full view. An unknown key yields an [ERROR] comment in the body and
  // the call still succeeds.
  const Case cases[] = {
      {"network.routes.gateway", "# Variable: network (Focus Path: routes.gateway)",
       "    routes:\n"
       "      # [Required] Next hop.\n"
       "      - gateway: <string>\n"},
      {"network.pods", "# Variable: network (Focus Path: pods)",
       "    # [Required] Pod network.\n"
       "    pods:\n"
       "      # [Required] CIDR blocks.\n"
       "      cidrBlocks: \n"
       "        - <string:cidr>\n"},
      {"network.proxy", "# Variable: network (Focus Path: proxy)", "    proxy:\n      {}\n"},
      {"network.nope", "# Variable: network (Focus Path: nope)",
       "    # [ERROR] Key 'nope' not found\n"},
      {"network.serviceDomain", "# Variable: network (Focus Path: serviceDomain)",
       "    serviceDomain: cluster.local\n"},
  };
  for (const auto& c : cases) {
    auto lines = inspect::explainSkeleton(builtinClass(), c.variable, out);
    ASSERT_TRUE(lines) << c.variable;
    // Six lines precede the body: rule, title, status, rule, "- name:" and "  value:". This check
    // must stop the test first, since the slice below starts at index 6 and would otherwise run
    // past the end.
    ASSERT_GE(lines->size(), 6u);
    EXPECT_EQ((*lines)[1], c.title);
    EXPECT_EQ(joinLines({lines->begin() + 6, lines->end()}), c.body) << c.variable;
  }

  // A scalar has no nested body, so its placeholder stands on the "value:" line itself. The slice
  // skips the first rule and the title.
  auto scalar = inspect::explainSkeleton(builtinClass(), "vmClass", out);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(
      joinLines({scalar->begin() + 2, scalar->end()}),
      "# Status: Required\n# " + std::string(69, '-') + "\n- name: vmClass\n  value: <string>\n");
}

TEST(ClassSchema, LookupFailures) {
  struct Case {
    const char* variable;
    const char* error;
    const char* printed;
  };
  // ".pods" has an empty first segment and is treated like no variable at all. For "nope.x" the
  // part before the dot is looked up and reported, followed by the names that exist, in status
  // order.
  const Case cases[] = {
      {"", "no variable provided; use -v to specify one", ""},
      {".pods", "no variable provided; use -v to specify one", ""},
      {"legacy", "no definitions found for variable legacy", ""},
      {"nope.x", "variable not found",
       "Variable 'nope' not found.\nAvailable variables:\n - vmClass\n - network\n - nodeLabels\n"
       " - legacy\n"},
  };
  for (const auto& c : cases) {
    // Each view gets a stream of its own, so that text printed by one cannot hide its absence in
    // the other.
    std::ostringstream tree, skeleton;
    auto t = inspect::explainTree(builtinClass(), c.variable, tree);
    auto s = inspect::explainSkeleton(builtinClass(), c.variable, skeleton);
    ASSERT_FALSE(t) << c.variable;
    ASSERT_FALSE(s) << c.variable;
    EXPECT_EQ(t.error().message(), c.error);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(tree.str(), c.printed);
    EXPECT_EQ(skeleton.str(), c.printed);
  }
}

TEST(ClassList, RowsSortByNamespaceThenName) {
  // 09:00 on 10 January 2026. The first class was created at 07:00 on 8 January, 50 hours earlier,
  // which gives the age "2d2h".
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 10} + std::chrono::hours(9);
  Json a = Json::parse(
      R"({"metadata":{"name":"b","namespace":"x","creationTimestamp":"2026-01-08T07:00:00Z"},
          "status":{"conditions":[{"type":"VariablesReady","status":"False"}]}})");
  Json b = Json::parse(R"({"metadata":{"name":"a","namespace":"y"}})");
  Json c = Json::parse(R"({"metadata":{"name":"a","namespace":"x"}})");
  // Tells whether the class carries a VariablesReady condition. Each call overwrites it: it is
  // true after the first class and false again after the second, whose readiness reads "Unknown".
  bool has = false;
  std::vector<inspect::ClusterClassInfo> infos;
  infos.push_back(inspect::clusterClassInfo(a, now, &has));
  EXPECT_TRUE(has);
  EXPECT_EQ(infos[0].VariablesReady, "False");
  EXPECT_EQ(infos[0].Age, "2d2h");
  infos.push_back(inspect::clusterClassInfo(b, now, &has));
  EXPECT_FALSE(has);
  EXPECT_EQ(infos[1].VariablesReady, "Unknown");
  infos.push_back(inspect::clusterClassInfo(c, now, &has));
  inspect::sortClusterClassInfos(infos);
  std::vector<std::string> order;
  for (const auto& i : infos) order.push_back(i.Namespace + "/" + i.Name);
  // Input order was x/b, y/a, x/a, so neither the insertion order nor a sort by name alone would
  // pass.
  EXPECT_EQ(order, (std::vector<std::string>{"x/a", "x/b", "y/a"}));
  // After sorting, index 1 is x/b, the class with the condition and the timestamp. Comparing the
  // dumped text also pins the key names and their order.
  EXPECT_EQ(Json(infos[1]).dump(),
            R"({"namespace":"x","name":"b","variablesReady":"False","age":"2d2h"})");
}

#ifdef SIM_BIN

using clienttest::PluginSim;

// Runs the plug-in's command line against one simulator shared by the whole suite, seeded with the
// fixture and using ns1 as its namespace. The tests only list and explain classes, so they do not
// disturb one another.
class ClassCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PluginSim({"--namespace", "ns1", "--seed", fixturePath()});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Created and deleted by the suite hooks above; null outside them.
  static PluginSim* sim_;
};
PluginSim* ClassCliTest::sim_ = nullptr;

TEST_F(ClassCliTest, ListAcrossNamespacesSortedWithTheirReadiness) {
  ASSERT_TRUE(sim_->ready());
  auto r = sim_->run({"class", "list", "-A", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = brevik::json::parse(r.out);
  ASSERT_TRUE(rows) << r.out;
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    got.push_back(row["namespace"].get<std::string>() + "/" + row["name"].get<std::string>() + "=" +
                  row["variablesReady"].get<std::string>());
    EXPECT_FALSE(row["age"].get<std::string>().empty());
  }
  // Sorted by namespace first, which is why "zeta" in ns1 comes before "beta" in ns2. "alpha" has
  // no readiness condition and is listed as Unknown rather than left out.
  EXPECT_EQ(got, (std::vector<std::string>{"ns1/alpha=Unknown", "ns1/zeta=False", "ns2/beta=True",
                                           "orvane-system-selvo-public/builtin=True"}));
  // The notice about the missing condition goes to stderr and the exit code stays 0, so stdout
  // remains valid JSON.
  EXPECT_NE(r.err.find("no VariablesReady condition found for ClusterClass alpha under namespace "
                       "ns1"),
            std::string::npos)
      << r.err;
}

TEST_F(ClassCliTest, ListOfTheContextNamespaceAndOfAnEmptyOne) {
  // Without -A or -n the listing covers the context namespace ns1, so "beta" from ns2 must not
  // appear.
  auto table = sim_->run({"class", "ls"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_TRUE(
      std::regex_search(table.out, std::regex(R"(NAMESPACE\s+NAME\s+VARIABLES-READY\s+AGE)")))
      << table.out;
  // The age is matched as any non-blank text, because it moves with the clock.
  EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(ns1\s+alpha\s+Unknown\s+\S+)")));
  EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(ns1\s+zeta\s+False\s+\S+)")));
  EXPECT_EQ(table.out.find("beta"), std::string::npos);

  // An empty namespace is a success in both formats: YAML gives an empty list and the table still
  // prints its header.
  auto yaml = sim_->run({"class", "list", "-n", "empty", "-o", "yaml"});
  ASSERT_EQ(yaml.exitCode, 0) << yaml.err;
  EXPECT_EQ(brevik::text::trimSpace(yaml.out), "[]");
  auto empty = sim_->run({"class", "list", "-n", "empty"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out.find("alpha"), std::string::npos);
  EXPECT_NE(empty.out.find("VARIABLES-READY"), std::string::npos);

  // A stray positional argument is refused before anything reaches stdout.
  auto extra = sim_->run({"class", "list", "extra"});
  EXPECT_EQ(extra.exitCode, 1);
  EXPECT_EQ(extra.out, "");
}

TEST_F(ClassCliTest, ExplainViewsOfTheSharedNamespace) {
  // No --variable: the table, whatever --output says.
  auto table = sim_->run({"class", "explain", "builtin", "-o", "bogus"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_TRUE(
      std::regex_search(table.out, std::regex(R"(NAME\s+TYPE\s+REQUIRED\s+SCOPE\s+DESCRIPTION)")));
  EXPECT_TRUE(std::regex_search(
      table.out, std::regex(R"(network\s+object\s+Yes\s+cluster\s+Network settings\.)")));
  EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(legacy\s+unknown\s+No\s+-)")));

  auto tree =
      sim_->run({"class", "explain", "builtin", "-v", "network.pods", "-o", "plaintext-tree"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out, golden("cluster class explain builtin -v network.pods -o plaintext-tree"));

  // Without -o the view is the skeleton, here focused on one property.
  auto skeleton = sim_->run({"class", "explain", "builtin", "-v", "network.routes.gateway"});
  ASSERT_EQ(skeleton.exitCode, 0) << skeleton.err;
  EXPECT_NE(skeleton.out.find("- name: network\n  value:\n    routes:\n      # [Required] Next "
                              "hop.\n      - gateway: <string>\n"),
            std::string::npos)
      << skeleton.out;
}

TEST_F(ClassCliTest, ExplainFailures) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
    std::string out;
  };
  // The message is searched for in stderr, so the "unable to get cluster class: " entries leave
  // the cause after the colon open, while stdout must match exactly. For "nope" the list of
  // available variables goes to stdout and the error itself to stderr.
  const std::vector<Case> cases = {
      {{"class", "explain", "builtin", "-v", "network", "-o", "yaml"},
       "Error: unsupported output format: yaml\n",
       ""},
      {{"class", "explain", "builtin", "-v", "nope"},
       "Error: variable not found\n",
       "Variable 'nope' not found.\nAvailable variables:\n - vmClass\n - network\n - nodeLabels\n"
       " - legacy\n"},
      {{"class", "explain", "missing"}, "Error: unable to get cluster class: ", ""},
      // Another namespace is resolved like every cluster command's.
      {{"class", "explain", "builtin", "-n", "ns2"}, "Error: unable to get cluster class: ", ""},
  };
  for (const auto& c : cases) {
    auto r = sim_->run(c.words);
    EXPECT_EQ(r.exitCode, 1) << brevik::text::join(c.words, " ");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

#endif  // SIM_BIN

}  // namespace
