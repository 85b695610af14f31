// Scenario files: parsing, validation messages and the per-cluster lookups.
#include "scenario/scenario.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace sim::scenario {
namespace {

using namespace std::chrono_literals;

// An empty document is valid input rather than an error, so these values pin the built-in defaults
// that a scenario starts from when it sets nothing.
TEST(ScenarioParseTest, EmptyDocumentPlaysTheHealthyDefaults) {
  auto sc = parse("");
  // ASSERT leaves the test on failure, which keeps the dereferences below from touching a failed
  // result. The streamed error() is evaluated only when the assertion fails.
  ASSERT_TRUE(sc) << sc.error().message();
  // The lookup returns a reference, so sc has to outlive b.
  const auto& b = sc->behaviourFor("anything");
  EXPECT_EQ(b.timings.infrastructureReady, 2s);
  EXPECT_EQ(b.timings.controlPlaneInitialized, 4s);
  EXPECT_EQ(b.timings.machineRunning, 1s);
  EXPECT_EQ(b.timings.addonsReconciled, 2s);
  EXPECT_EQ(b.timings.deletion, 1s);
  EXPECT_TRUE(b.stalls.empty());
  EXPECT_FALSE(b.failure);
  EXPECT_EQ(b.versionMode, VersionMode::Follow);
  EXPECT_EQ(sc->automationFor("wc1").status, 200);
  EXPECT_EQ(sc->denialFor("create", "Cluster", "ns", "wc1"), nullptr);
}

// The top-level keys come first and change the defaults; a cluster entry then replaces only the
// keys it sets itself. The order of the entries matters because "slow-*" also matches
// "slow-stuck".
TEST(ScenarioParseTest, ClusterEntriesOverrideTheDefaultsFirstMatchWins) {
  auto sc = parse(R"(
timings:
  infrastructureReady: 3
  machineRunning: 500ms
stall: [deletion]
workloadVersion: keep
seed: 7
clusters:
- name: "slow-*"
  timings: {controlPlaneInitialized: 1m30s}
- name: "slow-stuck"
  stall: [controlPlaneInitialized, machineRunning]
- name: broken
  fail: {condition: InfrastructureReady, reason: NoCapacity, message: "no host fits"}
  failPackage: {package: strand, message: "values invalid"}
  workloadVersion: v1.30.0
)");
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_EQ(sc->seed, 7u);
  // A bare number counts as seconds, while a suffix such as ms selects another unit.
  EXPECT_EQ(sc->defaults.timings.infrastructureReady, 3s);
  EXPECT_EQ(sc->defaults.timings.machineRunning, 500ms);

  // The first matching entry wins; it starts from the top-level values.
  const auto& slow = sc->behaviourFor("slow-stuck");
  // 1m30s is 60 + 30 = 90 seconds, taken from the "slow-*" entry.
  EXPECT_EQ(slow.timings.controlPlaneInitialized, 90s);
  // That entry sets only controlPlaneInitialized, so the 3 seconds and the deletion stall come
  // from the top level.
  EXPECT_EQ(slow.timings.infrastructureReady, 3s);
  EXPECT_TRUE(slow.stalled(Step::Deletion));
  // The exact-name entry would stall this step, but it stands second and is neither used nor
  // merged in.
  EXPECT_FALSE(slow.stalled(Step::ControlPlaneInitialized));
  EXPECT_EQ(slow.versionMode, VersionMode::Keep);

  const auto& broken = sc->behaviourFor("broken");
  ASSERT_TRUE(broken.failure);
  EXPECT_TRUE(broken.fails("InfrastructureReady"));
  EXPECT_EQ(broken.failure->reason, "NoCapacity");
  EXPECT_EQ(broken.failure->message, "no host fits");
  ASSERT_TRUE(broken.packageFailure);
  EXPECT_EQ(broken.packageFailure->package, "strand");
  // The entry's own version replaces the inherited keep and switches the mode to Fixed.
  EXPECT_EQ(broken.versionMode, VersionMode::Fixed);
  EXPECT_EQ(broken.fixedVersion, "v1.30.0");

  // Comparing addresses shows that an unmatched name gets the defaults object itself, not an equal
  // copy.
  EXPECT_EQ(&sc->behaviourFor("prod"), &sc->defaults);
}

// A field left out of an entry matches everything: the second entry names only a kind, so it
// denies a delete of x/y. Each allowed row differs from the first denied one in a single field,
// and the CREATE row shows that verb case is ignored.
TEST(ScenarioParseTest, AdmissionDenialsMatchVerbKindNamespaceAndName) {
  auto sc = parse(R"(
admission:
- verb: create
  kind: Cluster
  namespace: "team-*"
  name: "bad-*"
  webhook: vcluster.example
  message: no
- kind: MachineDeployment
  webhook: vmd.example
  message: never
)");
  ASSERT_TRUE(sc) << sc.error().message();
  struct Case {
    const char* verb;
    const char* kind;
    const char* ns;
    const char* name;
    const char* webhook;  // nullptr: allowed
  } cases[] = {
      {"create", "Cluster", "team-a", "bad-1", "vcluster.example"},
      {"CREATE", "Cluster", "team-a", "bad-1", "vcluster.example"},
      {"update", "Cluster", "team-a", "bad-1", nullptr},
      {"create", "Cluster", "other", "bad-1", nullptr},
      {"create", "Cluster", "team-a", "good", nullptr},
      {"delete", "MachineDeployment", "x", "y", "vmd.example"},
  };
  for (const auto& c : cases) {
    const AdmissionDenial* d = sc->denialFor(c.verb, c.kind, c.ns, c.name);
    if (!c.webhook) {
      EXPECT_EQ(d, nullptr) << c.verb << " " << c.kind << " " << c.ns << "/" << c.name;
    } else {
      // A null denial must end the test here, because the next line dereferences it.
      ASSERT_NE(d, nullptr) << c.verb << " " << c.kind << " " << c.ns << "/" << c.name;
      EXPECT_EQ(d->webhook, c.webhook);
    }
  }
}

// Names may be exact or globs, so "old-7" gets 404 through "old-*". An unlisted name falls back to
// the configured 501, not to the 200 that an empty document gives.
TEST(ScenarioParseTest, AutomationAnswersPerClusterName) {
  auto sc = parse(R"(
automation:
  default: {status: 501}
  clusters:
  - {name: wc1, status: 200}
  - {name: "old-*", status: 404}
  - {name: locked, status: 403, message: denied}
)");
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_EQ(sc->automationFor("wc1").status, 200);
  EXPECT_EQ(sc->automationFor("old-7").status, 404);
  EXPECT_EQ(sc->automationFor("locked").status, 403);
  EXPECT_EQ(sc->automationFor("locked").message, "denied");
  EXPECT_EQ(sc->automationFor("other").status, 501);
}

// Messages are compared in full, so rewording one in the parser means updating its row. They start
// with the path to the value, with list indexes counted from 0; a missing or unknown key is
// reported against the map that holds it, or "scenario" for an unknown top-level key.
TEST(ScenarioParseTest, RejectsMistakesWithTheKeyInTheMessage) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"timing: {}", "scenario: unknown key \"timing\""},
      {"timings: {infrastructureReady: -1}",
       "timings.infrastructureReady: duration must not be negative"},
      {"timings: {deletion: soon}", "timings.deletion: time: invalid duration \"soon\""},
      {"stall: [later]",
       "stall[0]: unknown step \"later\" (known: infrastructureReady, controlPlaneInitialized, "
       "machineRunning, addonsReconciled, deletion, upgrade, scale)"},
      {"fail: {reason: x}", "fail: missing key \"condition\""},
      {"fail: {condition: Ready}", "fail.condition: unknown condition \"Ready\""},
      {"workloadVersion: latest",
       "workloadVersion: expected follow, keep or a version such as v1.33.1, got \"latest\""},
      {"clusters: [{stall: scale}]", "clusters[0]: missing key \"name\""},
      {"clusters: {a: 1}", "clusters: expected a list, got a map"},
      {"admission: [{kind: Cluster}]", "admission[0]: missing key \"webhook\""},
      {"admission: [{verb: patch, webhook: w}]",
       "admission[0].verb: expected create, update, delete or *, got \"patch\""},
      {"automation: {default: {status: 500}}",
       "automation.default.status: unsupported status 500 (use 200, 403, 404 or 501)"},
      {"automation: {clusters: [{name: a, code: 1}]}",
       "automation.clusters[0]: unknown key \"code\""},
  };
  for (const auto& c : cases) {
    auto sc = parse(c.yaml);
    ASSERT_FALSE(sc) << c.yaml;
    // The YAML is streamed to identify the failing row, since all rows share this line.
    EXPECT_EQ(sc.error().message(), c.message) << c.yaml;
  }
  // The list is never closed; only the failure is checked here, not its text.
  EXPECT_FALSE(parse("timings: [1"));  // not YAML
}

TEST(ScenarioParseTest, LoadNamesTheFile) {
  auto sc = load("/nonexistent/scenario.yaml");
  ASSERT_FALSE(sc);
  EXPECT_EQ(sc.error().message(), "cannot read scenario \"/nonexistent/scenario.yaml\"");
}

// The path climbs out of TESTS_SOURCE_DIR, so moving the samples or renaming one breaks this test.
TEST(ScenarioSamplesTest, ShippedScenariosParse) {
  for (const char* name : {"demo.yaml", "stall.yaml", "deny.yaml"}) {
    auto sc =
        load(std::string(TESTS_SOURCE_DIR) + "/../tools/supervisor-sim/samples/scenarios/" + name);
    // EXPECT lets the loop go on, so one run reports every sample that fails to parse.
    EXPECT_TRUE(sc) << name << ": " << sc.error().message();
  }
}

}  // namespace
}  // namespace sim::scenario
