/*
 * Checks the text drawn for a cluster's object tree, from the prefix helpers up to whole rendered
 * views. The fixture's render() loads objects into a FakeSource, runs Discovery over it and passes
 * the tree to renderTreeView with the fixed instant kNow, so ages do not depend on the wall clock.
 * The result is compared with golden text, searched for fragments or compared with another render.
 * The list test also reads the calls the fake recorded, to prove how objects were fetched and not
 * just how they were drawn. The polarity test skips discovery and builds its ObjectTree by hand.
 */
#include "inspect/treeview.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fake_source.hpp"
#include "output/style.hpp"
#include "support/golden.hpp"
#include "util/text.hpp"

namespace brevik::inspect {
namespace {

using namespace std::chrono;
using brevik::test::golden;

// The instant the test data describes.
const system_clock::time_point kNow = sys_days(year(2024) / 5 / 1) + hours(10);

class TreeViewTest : public ::testing::Test {
 protected:
  // Colours stay off for the fixture's lifetime, so expected text holds no escape codes. A test
  // that wants colour puts a second ScopedColors in its body, which ends before this member does.
  output::ScopedColors noColors_{false};

  // Builds a new source on each call, so no recorded calls carry over. Tests that read `calls` or
  // set failList make the source themselves and use the other overload.
  std::string render(const std::string& file, const std::string& cluster, DiscoverOptions options) {
    FakeSource source(loadObjects(file));
    return render(source, cluster, options);
  }
  std::string render(FakeSource& source, const std::string& cluster, DiscoverOptions options) {
    // A fixed text in place of a random one keeps the output repeatable. The options are a copy,
    // so the caller's stay as they were.
    options.Random = [] { return std::string("r4nd0m"); };
    auto tree = Discovery(source, "tree", cluster, options);
    // EXPECT and an empty result, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(tree) << (tree ? "" : tree.error().message());
    return tree ? renderTreeView(**tree, kNow) : "";
  }
};

// Connectors before the last one turn into what runs below them: ├─ becomes a bar and a space, └─
// becomes two spaces. So ├─└─├─└─ gives bar, gap, bar and then the final └─. Bars and spaces
// already in the raw prefix pass through unchanged.
TEST(TreePrefix, OnlyTheLastGlyphStaysAConnector) {
  struct Case {
    std::string_view raw, want;
  };
  const Case cases[] = {
      {"", ""},
      {"├─", "├─"},
      {"└─", "└─"},
      {"├─├─", "│ ├─"},
      {"├─└─", "│ └─"},
      {"└─├─", "  ├─"},
      {"└─└─", "  └─"},
      {"├─└─├─└─", "│   │ └─"},
      {"├─│           ├─", "│ │           ├─"},
      {"└─            └─", "              └─"},
  };
  for (const auto& c : cases) EXPECT_EQ(treePrefix(c.raw), c.want) << c.raw;
}

// For further lines of the same row a final ├─ turns into a bar, since siblings follow, while a
// final └─ leaves no bar. A prefix that does not end in a connector gives "?".
TEST(TreePrefix, ContinuationLines) {
  EXPECT_EQ(multiLinePrefix("│ │           ├─"), "│ │           │ ");
  EXPECT_EQ(multiLinePrefix("│             └─"), "│             ");
  EXPECT_EQ(multiLinePrefix(""), "?");
  EXPECT_EQ(multiLinePrefix("│ "), "?");
}

TEST_F(TreeViewTest, DefaultView) {
  // Ready infrastructure machines and bootstrap configurations are left out; the one that differs
  // from its machine stays. Messages are cut at 100 bytes.
  EXPECT_EQ(render("cluster.yaml", "wc1", {}), golden("tree of wc1"));
}

// The objects with the cluster label of wc1 on every infrastructure machine and bootstrap
// configuration except those whose "kind/name" is in `unlabelled`.
std::vector<Json> labelled(std::vector<Json> objects, const std::set<std::string>& unlabelled) {
  for (auto& o : objects) {
    const std::string kind = o.value("kind", "");
    if (kind != "AlderaMachine" && kind != "KubeadmConfig") continue;
    if (unlabelled.count(kind + "/" + o["metadata"].value("name", "")) != 0) continue;
    // The list request selects on this label, so an object skipped above is missing from the list
    // and has to be fetched by a read of its own.
    o["metadata"]["labels"]["cluster.x-k8s.io/cluster-name"] = "wc1";
  }
  return objects;
}

// The prefix must stand at the start of the call, so counting "resource " leaves out the "list
// resource " calls.
size_t countCalls(const FakeSource& source, std::string_view prefix, std::string_view part) {
  return std::count_if(source.calls.begin(), source.calls.end(), [&](const std::string& c) {
    return c.starts_with(prefix) && c.find(part) != std::string::npos;
  });
}

TEST_F(TreeViewTest, MachineObjectsReadByListDrawTheSameTree) {
  // Each view gets sources of its own; a shared one would add the calls of the first render to the
  // counts of the second.
  const DiscoverOptions views[] = {{}, {.Echo = true, .Grouping = true}};
  for (const auto& view : views) {
    SCOPED_TRACE(view.Echo ? "details" : "default");
    FakeSource plain(loadObjects("cluster.yaml"));
    // The file as loaded is the reference drawing. Labels change how the objects can be fetched,
    // so the renders below must equal it exactly.
    const std::string oneByOne = render(plain, "wc1", view);

    // One list per kind; the configuration without the label and references to objects that do
    // not exist (gone-a, the infrastructure machine of wc1-stray) are read alone.
    FakeSource source(labelled(loadObjects("cluster.yaml"), {"KubeadmConfig/wc1-cp-x7k2p"}));
    EXPECT_EQ(render(source, "wc1", view), oneByOne);
    EXPECT_EQ(countCalls(source, "list resource ", "/alderamachines cluster.x-k8s.io/cluster-name=wc1"),
              1);
    EXPECT_EQ(countCalls(source, "list resource ", "/kubeadmconfigsets "), 1);
    for (const char* listed : {"/alderamachines wc1-cp-x7k2p", "/alderamachines wc1-np1-a",
                               "/alderamachines wc1-np1-d", "/kubeadmconfigsets wc1-np1-d"}) {
      EXPECT_EQ(countCalls(source, "resource ", listed), 0) << listed;
    }
    EXPECT_EQ(countCalls(source, "resource ", "/kubeadmconfigsets wc1-cp-x7k2p"), 1);
    EXPECT_EQ(countCalls(source, "resource ", "/kubeadmconfigsets gone-a"), 1);
    // A kind referenced once is read alone.
    EXPECT_EQ(countCalls(source, "list resource ", "/alderaclusters"), 0);

    // A list that fails leaves every object of its kind to a read of its own.
    FakeSource failing(labelled(loadObjects("cluster.yaml"), {}));
    failing.failList = "alderamachines";
    EXPECT_EQ(render(failing, "wc1", view), oneByOne);
    EXPECT_EQ(countCalls(failing, "list resource ", "/alderamachines "), 1);
    // Without a usable list there must be as many single reads as for the plain source. The check
    // for more than one keeps this from passing with zero on both sides.
    EXPECT_EQ(countCalls(failing, "resource ", "/alderamachines "),
              countCalls(plain, "resource ", "/alderamachines "));
    EXPECT_GT(countCalls(plain, "resource ", "/alderamachines "), 1);
    // A failed list affects its own kind alone: the configurations still come from theirs.
    EXPECT_EQ(countCalls(failing, "resource ", "/kubeadmconfigsets wc1-np1-d"), 0);
  }
}

Json conditionOf(std::string type, std::string status, std::string reason = "",
                 std::string severity = "", std::string message = "") {
  // The transition is 2 minutes 5 seconds before kNow (09:57:55 to 10:00:00), which is the 2m5s in
  // the SINCE column. Empty arguments leave their field out of the object.
  Json c = {{"type", type}, {"status", status}, {"lastTransitionTime", "2024-05-01T09:57:55Z"}};
  if (!reason.empty()) c["reason"] = reason;
  if (!severity.empty()) c["severity"] = severity;
  if (!message.empty()) c["message"] = message;
  return c;
}

TEST_F(TreeViewTest, ConditionColoursFollowPolarity) {
  output::ScopedColors colors(true);
  Json cluster = {{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                  {"kind", "Cluster"},
                  {"metadata", {{"name", "c"}, {"namespace", "ns"}, {"uid", "u"}}}};
  cluster["status"]["conditions"] = Json::array({
      conditionOf("Paused", "False", "NotPaused"),
      conditionOf("Paused", "True", "Paused"),
      conditionOf("Available", "True", "Available"),
      conditionOf("Available", "False", "NotAvailable"),
      conditionOf("Deleting", "Unknown", "X"),
      conditionOf("Ready", "Maybe"),
  });
  ObjectTree tree(typedObject(cluster), {.ShowOtherConditions = "all"});
  // Grey, red, green, yellow, cyan and the reset code, named briefly so that the expected rows
  // below stay readable.
  const std::string g = "\x1b[90m", r = "\x1b[31m", gr = "\x1b[32m", y = "\x1b[33m", c = "\x1b[36m",
                    e = "\x1b[0m";
  const std::string out = renderTreeView(tree, kNow);
  // The cluster row: no V1Beta1 Ready, so grey and empty; then one row per condition, the last
  // with └─, none of them with children below.
  EXPECT_EQ(out,
            "NAME                     READY    SEVERITY  REASON        SINCE  MESSAGE\n"
            "Cluster/\x1b[1mc\x1b[0m\n" +
                g + "            ├─" + e + c + "Paused" + e + "     " + gr + "False" + e +
                "              " + gr + "NotPaused" + e + "     2m5s\n" + g + "            ├─" + e +
                c + "Paused" + e + "     " + r + "True" + e + "               " + r + "Paused" + e +
                "        2m5s\n" + g + "            ├─" + e + c + "Available" + e + "  " + gr +
                "True" + e + "               " + gr + "Available" + e + "     2m5s\n" + g +
                "            ├─" + e + c + "Available" + e + "  " + r + "False" + e +
                "              " + r + "NotAvailable" + e + "  2m5s\n" + g + "            ├─" + e +
                c + "Deleting" + e + "   " + y + "Unknown" + e + "            " + y + "X" + e +
                "             2m5s\n" + g + "            └─" + e + c + "Ready" + e + "      " + g +
                "Maybe" + e + "                            2m5s\n");
}

TEST_F(TreeViewTest, GroupRowsInColour) {
  output::ScopedColors colors(true);
  std::string out = render("cluster.yaml", "wc1", {.Grouping = true});
  // Bold white "3 Machines...", the first two members in grey, nothing in READY to SINCE.
  const std::string group = "\x1b[37;1m3 Machines...\x1b[0m";
  // Cuts the group's row out of the output. After trimming, what follows the name must be the
  // message alone, which proves that the columns in between are blank.
  auto at = out.find(group);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_EQ(text::trimSpace(line.substr(group.size())),
            "\x1b[90mSee wc1-np1-a, wc1-np1-b, ...\x1b[0m");
  // The deleted machine: the red mark before its name, READY to REASON in white (severity Info).
  EXPECT_NE(out.find("\x1b[31m!! DELETED !!\x1b[0m Machine/\x1b[1mwc1-np1-d\x1b[0m"),
            std::string::npos);
  EXPECT_NE(out.find("\x1b[37mFalse\x1b[0m    \x1b[37mInfo\x1b[0m"), std::string::npos) << out;
}

// The golden text is a part of the tree, so it is searched for in the whole output. The kind is in
// lower case here and in mixed case in the next test, and both must select the control plane.
TEST_F(TreeViewTest, AllConditionsWithContinuationLines) {
  std::string out = render("cluster.yaml", "wc1", {.ShowOtherConditions = "kubeadmcontrolplane"});
  EXPECT_NE(out.find(golden("tree of wc1: all conditions of the control plane")), std::string::npos)
      << out;
}

TEST_F(TreeViewTest, V1Beta1ConditionRowsSortedWithoutReady) {
  std::string out = render("cluster.yaml", "wc1",
                           {.ShowOtherConditions = "KubeadmControlPlane", .V1Beta1 = true});
  EXPECT_NE(out.find(golden("tree of wc1: V1Beta1 conditions of the control plane")),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace brevik::inspect
