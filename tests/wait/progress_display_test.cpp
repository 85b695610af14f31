/*
 * Checks how polled cluster objects become the text an operator sees. The first tests feed JSON
 * objects through conditionNotes() and the read functions into a ProgressFacts, then compare the
 * line built from it. The later ones drive a ProgressDisplay by phase(), observe(), tick() and
 * end(), stepping a fake clock by hand because the display limits how often it writes. Output
 * lands in a captured terminal, compared byte for byte or replayed by screen() into the rows left
 * visible.
 */
#include "wait/progress_display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "util/timestamp.hpp"
#include "wait/clock.hpp"
#include "wait/status_line.hpp"

namespace brevik::wait {
namespace {

using namespace std::chrono_literals;
using testing::Cond;

// Back to column 0, then erase the row: the bytes that start a redraw of the live line and that
// end() leaves last.
constexpr std::string_view kClear = "\r\x1b[2K";

// ---- facts and the line ----

Json withCounts(Json cluster, int cpReady, int cpDesired, int wReady, int wDesired, int wUpdated) {
  // One number serves as both ready and up to date for the control plane. Workers take the two
  // separately, because their part of the line prints the updated count.
  cluster["status"]["controlPlane"] = {
      {"desiredReplicas", cpDesired}, {"readyReplicas", cpReady}, {"upToDateReplicas", cpReady}};
  cluster["status"]["workers"] = {
      {"desiredReplicas", wDesired}, {"readyReplicas", wReady}, {"upToDateReplicas", wUpdated}};
  return cluster;
}

TEST(ConditionNotes, TellFailuresFromWorkInProgress) {
  struct Case {
    const char* label;
    Json object;
    std::vector<std::pair<std::string, bool>> want;  // type, failure
  };
  // The current condition list is empty here, so both notes must come from the v1beta1 list, where
  // severity decides: Error is a failure, Info is not.
  Json deprecated = testing::cluster({});
  deprecated["status"]["deprecated"]["v1beta1"]["conditions"] = {
      {{"type", "Ready"}, {"status", "False"}, {"severity", "Error"}, {"reason", "Broken"}},
      {{"type", "Other"}, {"status", "False"}, {"severity", "Info"}, {"reason", "Waiting"}}};
  // The condition carries neither reason nor message. The warning checked below therefore repeats
  // the type as the reason and takes its text from usefulErrorMessage.
  Json install = {{"kind", "PackageInstall"},
                  {"metadata", {{"name", "wc-cni"}, {"namespace", "ns"}}},
                  {"status",
                   {{"usefulErrorMessage", "values invalid"},
                    {"conditions", {{{"type", "ReconcileFailed"}, {"status", "True"}}}}}}};
  const std::vector<Case> cases = {
      {"in-progress reasons are not failures",
       testing::cluster({{"InfrastructureReady", "False", "NotReady"},
                         {"Available", "False", "WaitingForControlPlane"}}),
       {{"InfrastructureReady", false}, {"Available", false}}},
      {"a reason naming a failure",
       testing::cluster({{"InfrastructureReady", "False", "VirtualMachineProvisionFailed"},
                         {"ControlPlaneInitialized", "True", "Initialized"}}),
       {{"InfrastructureReady", true}}},
      {"an error reason, any case",
       testing::cluster({{"X", "False", "bootstrapERROR"}}),
       {{"X", true}}},
      {"a remote connection probe fails as work in progress until the control plane is up",
       testing::cluster({{"RemoteConnectionProbe", "False", "ProbeFailed"},
                         {"ControlPlaneInitialized", "False", "NotInitialized"}}),
       {{"RemoteConnectionProbe", false}, {"ControlPlaneInitialized", false}}},
      {"and as a failure once it is",
       testing::cluster({{"RemoteConnectionProbe", "False", "ProbeFailed"},
                         {"ControlPlaneInitialized", "True", "Initialized"}}),
       {{"RemoteConnectionProbe", true}}},
      {"unknown status is neither", testing::cluster({{"X", "Unknown", "ProvisionFailed"}}), {}},
      {"deprecated severity Error", deprecated, {{"Ready", true}, {"Other", false}}},
      {"a failed package install", install, {{"ReconcileFailed", true}}},
  };
  // Vectors are compared, so notes must keep the order of the conditions. A condition that is True
  // and good, such as ControlPlaneInitialized, gives no note, while ReconcileFailed gives one by
  // being True.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& n : conditionNotes(c.object)) got.emplace_back(n.type, n.failure);
    EXPECT_EQ(got, c.want) << c.label;
  }
  auto notes = conditionNotes(install);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(failureWarning(notes[0]),
            "Warning: PackageInstall ns/wc-cni: ReconcileFailed True, reason ReconcileFailed: "
            "values invalid");
}

TEST(StatusLine, ShowsElapsedPhaseCountsNewestFalseConditionAndTimeLeft) {
  ProgressFacts facts;
  // Two conditions are False; Available changed two minutes after ControlPlaneAvailable, so it is
  // the one the line shows.
  readCluster(
      facts,
      withCounts(testing::cluster({{"InfrastructureReady", "True", "Ready"},
                                   {"ControlPlaneAvailable", "False", "NotAvailable", "waiting",
                                    "2024-05-01T10:00:00Z"},
                                   {"Available", "False", "WaitingForWorkers",
                                    "1 of 2 worker machines ready", "2024-05-01T10:02:00Z"}}),
                 1, 3, 1, 2, 0));
  // Package counts are not part of the Cluster object, so they are set by hand. Their updated
  // count is not printed, unlike that of the workers.
  facts.packages = Counts{.ready = 1, .desired = 4, .updated = 0};
  struct Case {
    const char* label;
    LineHeader header;
    size_t width;
    std::string want;
  };
  const std::string full =
      "[1m23s] cluster ready | control plane 1/3 | workers 1/2 (0 updated) | add-ons 1/4 | "
      "Available False WaitingForWorkers: 1 of 2 worker machines ready | 28m37s left";
  // Width 0 means no cut. Otherwise one column is kept free: at width 42 the text stops after 41
  // columns, which is just the end of "control plane 1/3". Durations drop fractions, so 2h plus
  // 1500ms reads 2h0m1s, and a negative time left reads 0s.
  const std::vector<Case> cases = {
      {"whole line", {83s, "cluster ready", 28min + 37s}, 0, full},
      {"cut one short of the width",
       {83s, "cluster ready", 28min + 37s},
       42,
       "[1m23s] cluster ready | control plane 1/3"},
      {"no limit, past the limit",
       {2h + 1500ms, "x", -5s},
       0,
       "[2h0m1s] x | control plane 1/3 | workers 1/2 (0 updated) | add-ons 1/4 | Available False "
       "WaitingForWorkers: 1 of 2 worker machines ready | 0s left"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(c.header, facts, c.width), c.want) << c.label;
  // Without a limit there is no "left" part, and empty facts add no separators.
  EXPECT_EQ(statusLine({0s, "kubeconfig", std::nullopt}, ProgressFacts{}, 80), "[0s] kubeconfig");
}

TEST(StatusLine, ServerTextsCannotMoveTheCursorAndWideCharactersAreCutWhole) {
  ProgressFacts facts;
  readCluster(facts,
              testing::cluster({{"InfrastructureReady", "False", "NotReady", "bad\x1b[2J\nnext"}}));
  // The escape byte and the newline each turn into one space. The remaining "[2J" is harmless
  // text, since a terminal acts on it only after an escape byte.
  EXPECT_EQ(factsText(facts), "InfrastructureReady False NotReady: bad [2J next");
  EXPECT_EQ(cutToWidth("ab\xe4\xb8\xad\xe6\x96\x87", 3), "ab");  // a wide character does not fit
  // The first wide character fills columns 3 and 4, so it fits exactly. cutToWidth() uses the full
  // width it is given; the spare column is statusLine()'s doing.
  EXPECT_EQ(cutToWidth("ab\xe4\xb8\xad\xe6\x96\x87", 4), "ab\xe4\xb8\xad");
  // Width counts columns, not bytes: the accented letter is two bytes but one column, so three
  // bytes fit in width 2.
  EXPECT_EQ(cutToWidth("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
}

TEST(Facts, ListsOverrideTheClusterSummaryAndSnapshotsGiveAll) {
  ProgressFacts facts;
  readCluster(facts, withCounts(testing::cluster({}), 0, 1, 0, 0, 0));
  // The summary said 0 of 1; the list's 1 of 3 must replace it, not add to it.
  readControlPlanes(facts, {testing::machineDeployment("kcp", 3, 2, 1, 1)});
  // Workers are summed over the list: ready 2 + 1 = 3, desired 2 + 3 = 5, updated 1 + 0 = 1.
  readMachineDeployments(facts, {testing::machineDeployment("a", 2, 2, 2, 1),
                                 testing::machineDeployment("b", std::nullopt, 3, 1, 0)});
  EXPECT_EQ(facts.controlPlane, (Counts{.ready = 1, .desired = 3, .updated = 1}));
  // An unset desired count reads as the current one.
  EXPECT_EQ(facts.workers, (Counts{.ready = 3, .desired = 5, .updated = 1}));
  // The newest False condition wins; a condition that turned True is no longer shown.
  readCluster(facts, testing::cluster({{"A", "False", "Old", "", "2024-05-01T10:00:00Z"},
                                       {"B", "False", "New", "", "2024-05-01T10:05:00Z"}}));
  ASSERT_TRUE(facts.newestFalse);
  EXPECT_EQ(facts.newestFalse->type, "B");
  // Condition A was False in the reading before and is missing from this one. The result must
  // still be empty, so a new reading may not keep a False condition from an older one.
  readCluster(facts, testing::cluster({{"B", "True", "Done"}}));
  EXPECT_FALSE(facts.newestFalse);
}

// ---- the display ----

struct CapturedTerminal final : Terminal {
  std::string bytes;
  // Wide enough that lines are not cut unless a test lowers it.
  size_t columns = 200;
  void write(std::string_view b) override { bytes += b; }
  size_t width() const override { return columns; }
};

// A display on a fake clock and a captured terminal; printed lines go through aside(), as the
// console does in the plug-in.
struct Rig {
  // The callback records the line and then calls back into the display, so aside() has to work
  // while the display is itself in the middle of phase() or observe().
  explicit Rig(Display mode)
      : display(mode, terminal, clock, [this](LineKind kind, const std::string& line) {
          lines.emplace_back(kind, line);
          display.aside([&] { terminal.write(line + "\n"); });
        }) {}
  FakeClock clock;
  CapturedTerminal terminal;
  std::vector<std::pair<LineKind, std::string>> lines;
  // Declared last because its constructor takes the terminal and the clock: members are built in
  // declaration order and destroyed in reverse, so both outlive the display.
  ProgressDisplay display;

  std::vector<std::string> of(LineKind kind) const {
    std::vector<std::string> out;
    for (const auto& [k, l] : lines) {
      if (k == kind) out.push_back(l);
    }
    return out;
  }
};

// The screen a terminal shows after the bytes: "\r" returns, ESC[2K clears the line, "\n" ends it.
std::vector<std::string> screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Near the end of the input compare() looks at fewer than four bytes and simply does not
    // match. On a match, i += 3 and the loop's own step skip all four.
    if (bytes.compare(i, 4, "\x1b[2K") == 0) {
      rows.back().clear();
      i += 3;
    } else if (bytes[i] == '\r') {
      // The next write starts at column 0; every write here rewrites the whole line.
    } else if (bytes[i] == '\n') {
      rows.emplace_back();
    } else {
      rows.back() += bytes[i];
    }
  }
  // A final newline opens a row that holds nothing, so it is dropped. For the same reason empty
  // input gives no rows at all.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Fixes the desired counts at 1 control plane and 2 workers, and counts ready workers as updated
// too. Its single condition is True, so no condition text joins the line.
ClusterStatusInfo snapshotWith(int cpReady, int wReady) {
  return testing::snapshot(withCounts(testing::cluster({{"InfrastructureReady", "True", "Ready"}}),
                                      cpReady, 1, wReady, 2, wReady));
}

TEST(LiveDisplay, RedrawsInPlaceAtMostTwiceASecondAndErasesAtTheEnd) {
  Rig rig(Display::Live);
  rig.display.phase("cluster initialisation", 90min);
  // The first phase is drawn at once, without waiting for a tick.
  EXPECT_EQ(rig.terminal.bytes, std::string(kClear) + "[0s] cluster initialisation | 1h30m0s left");

  rig.terminal.bytes.clear();
  rig.clock.advance(200ms);
  rig.display.observe(snapshotWith(0, 0));  // within half a second: not drawn yet
  EXPECT_EQ(rig.terminal.bytes, "");
  rig.clock.advance(300ms);
  rig.display.tick();
  // Half a second has passed and both durations round down: 0.5s elapsed reads 0s, and 1h29m59.5s
  // left reads 1h29m59s.
  EXPECT_EQ(rig.terminal.bytes,
            std::string(kClear) +
                "[0s] cluster initialisation | control plane 0/1 | workers 0/2 (0 updated) | "
                "1h29m59s left");

  rig.terminal.bytes.clear();
  rig.clock.advance(300ms);
  rig.display.tick();  // too soon
  EXPECT_EQ(rig.terminal.bytes, "");
  rig.clock.advance(1200ms);
  rig.display.observe(snapshotWith(1, 2));
  EXPECT_EQ(screen(rig.terminal.bytes),
            std::vector<std::string>{"[2s] cluster initialisation | control plane 1/1 | workers "
                                     "2/2 (2 updated) | 1h29m58s left"});

  rig.display.end();
  EXPECT_TRUE(rig.terminal.bytes.ends_with(kClear));
  rig.terminal.bytes.clear();
  // A full second rules out the redraw limit as the cause of the silence: after end() nothing may
  // be drawn, even for a new phase.
  rig.clock.advance(1s);
  rig.display.observe(snapshotWith(0, 0));
  rig.display.phase("later");
  rig.display.tick();
  EXPECT_EQ(rig.terminal.bytes, "");
}

TEST(LiveDisplay, LinesAndWarningsGoAboveTheStatusLineWhichLeavesNoTrace) {
  Rig rig(Display::Live);
  rig.terminal.columns = 40;
  rig.display.aside([&] { rig.terminal.write("waiting for cluster to be initialized...\n"); });
  rig.display.phase("cluster initialisation", 90min);
  rig.clock.advance(1s);
  rig.display.observe(testing::snapshot(
      testing::cluster({{"InfrastructureReady", "False", "VirtualMachineProvisionFailed",
                         "no host has capacity"}})));
  rig.clock.advance(1s);
  rig.display.aside([&] { rig.terminal.write("cluster not ready\n"); });
  // While it runs, the screen holds the lines and the status line cut to the width.
  auto shown = screen(rig.terminal.bytes);
  ASSERT_FALSE(shown.empty());
  // The clock stands at 2s but the line still says 1s: aside() puts back the text last drawn
  // instead of building a new one. At 40 columns it is cut to 39, whereas the warning above keeps
  // its full length.
  EXPECT_EQ(shown.back(), "[1s] cluster initialisation | Infrastru");
  EXPECT_EQ(rig.of(LineKind::Warning),
            std::vector<std::string>{"Warning: Cluster ns/c1: InfrastructureReady False, reason "
                                     "VirtualMachineProvisionFailed: no host has capacity"});
  rig.display.end();
  EXPECT_EQ(screen(rig.terminal.bytes),
            (std::vector<std::string>{"waiting for cluster to be initialized...",
                                      "Warning: Cluster ns/c1: InfrastructureReady False, reason "
                                      "VirtualMachineProvisionFailed: no host has capacity",
                                      "cluster not ready"}));
}

// Lines appear at 0s, 16s and 26s. The phase change at 21s and the reading at 25s come 5s and 9s
// after the last line and are held back; the tick at 26s makes it exactly ten.
TEST(LinesDisplay, OneTimeStampedLinePerChangeAtMostEveryTenSecondsWithoutEscapes) {
  Rig rig(Display::Lines);
  const std::string t0 = localRFC3339(rig.clock.now());
  rig.display.phase("cluster initialisation", 90min);
  rig.clock.advance(1s);
  rig.display.observe(snapshotWith(0, 0));  // a change, but within ten seconds
  rig.clock.advance(15s);
  rig.display.observe(snapshotWith(0, 0));  // the pending change, now due
  const std::string t16 = localRFC3339(rig.clock.now());
  rig.clock.advance(5s);
  rig.display.phase("kubeconfig");  // changed, too soon after the last line
  rig.clock.advance(4s);
  rig.display.observe(snapshotWith(0, 0));  // still too soon
  rig.clock.advance(1s);
  rig.display.tick();  // now due
  const std::string t26 = localRFC3339(rig.clock.now());
  // Elapsed time has moved on to 41s, yet no line follows, so the clock's progress alone does not
  // count as a change.
  rig.clock.advance(15s);
  rig.display.observe(snapshotWith(0, 0));  // nothing changed
  // The time left is not part of these lines, although the first phase had a limit. Elapsed time
  // runs on across phases: kubeconfig starts at 21s and is reported at 26s, not at 5s.
  EXPECT_EQ(rig.of(LineKind::Change),
            (std::vector<std::string>{
                t0 + " [0s] cluster initialisation",
                t16 + " [16s] cluster initialisation | control plane 0/1 | workers 0/2 (0 updated)",
                t26 + " [26s] kubeconfig | control plane 0/1 | workers 0/2 (0 updated)"}));
  EXPECT_EQ(rig.terminal.bytes.find('\x1b'), std::string::npos);
  EXPECT_EQ(rig.terminal.bytes.find('\r'), std::string::npos);
}

TEST(LinesDisplay, FailuresAreWarnedOnceAsSoonAsSeenAndTheReasonChangeIsALine) {
  Rig rig(Display::Lines);
  rig.display.phase("cluster initialisation");
  rig.clock.advance(15s);
  Json failed = testing::cluster(
      {{"InfrastructureReady", "False", "VirtualMachineProvisionFailed", "no host has capacity"}});
  rig.display.observe(testing::snapshot(failed));
  rig.clock.advance(15s);
  rig.display.observe(testing::snapshot(failed));
  rig.display.observeCluster(failed);
  // The phase line, the warning and the change line, in that order; the repeated readings at 30s
  // add nothing. ASSERT stops the test here because the checks below index into the list.
  ASSERT_EQ(rig.lines.size(), 3u);
  EXPECT_EQ(rig.lines[1].first, LineKind::Warning);
  EXPECT_EQ(rig.lines[1].second,
            "Warning: Cluster ns/c1: InfrastructureReady False, reason "
            "VirtualMachineProvisionFailed: no host has capacity");
  EXPECT_TRUE(rig.lines[2].second.ends_with(
      "[15s] cluster initialisation | InfrastructureReady False VirtualMachineProvisionFailed: no "
      "host has capacity"))
      << rig.lines[2].second;
  // A machine's own failure is another object: warned too.
  Json machine = testing::machine("m1", "Failed", "v1.33.1");
  machine["status"]["conditions"] = {
      {{"type", "BootstrapReady"}, {"status", "False"}, {"reason", "BootstrapFailed"}}};
  ClusterStatusInfo s = testing::snapshot(failed);
  testing::addWorker(s, machine);
  rig.display.observe(s);
  EXPECT_EQ(rig.of(LineKind::Warning).back(),
            "Warning: Machine m1: BootstrapReady False, reason BootstrapFailed");
}

TEST(LinesDisplay, PackagesCountAsTheyAreReconciled) {
  Rig rig(Display::Lines);
  // Were this one counted, the final line would read 3/3 instead of 2/3.
  rig.display.packageReconciled();  // nothing followed yet: ignored
  rig.display.phase("add-ons");
  rig.display.packagesFollowed(3);
  rig.display.packageReconciled();
  rig.clock.advance(10s);
  // The first package's change is still held back by the ten-second limit. This call falls due at
  // 10s and prints the latest count by itself, without a tick, so 1/3 is never shown.
  rig.display.packageReconciled();
  EXPECT_TRUE(rig.of(LineKind::Change).back().ends_with("[10s] add-ons | add-ons 2/3"))
      << rig.of(LineKind::Change).back();
}

TEST(ActiveDisplay, IsTheDisplayWhileTheScopeLives) {
  FakeClock clock;
  CapturedTerminal terminal;
  // An empty callback is enough, since neither display is given a phase or a snapshot to print.
  ProgressDisplay outer(Display::Lines, terminal, clock, {});
  ProgressDisplay inner(Display::Lines, terminal, clock, {});
  EXPECT_EQ(activeDisplay(), nullptr);
  {
    ActiveDisplay a(outer);
    EXPECT_EQ(activeDisplay(), &outer);
    {
      ActiveDisplay b(inner);
      EXPECT_EQ(activeDisplay(), &inner);
    }
    // Leaving the inner scope brings back the display that was active before it, not null. This
    // depends on scopes ending in reverse order, which the nested blocks ensure.
    EXPECT_EQ(activeDisplay(), &outer);
  }
  EXPECT_EQ(activeDisplay(), nullptr);
}

}  // namespace
}  // namespace brevik::wait
