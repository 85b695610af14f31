/*
 * Runs the creation and update waits against scripted getters and checks how each one ends. A
 * getter counts its passes in getterCalls and, where the cluster has to change, picks the snapshot
 * by that count. The Harness supplies the clock, the log sink and the stamp action, and the
 * assertions read what these recorded once the wait has returned. The pass limits follow from its
 * options: 30 minutes at 15 seconds a pass are 120 sleeps, hence 121 passes.
 */
#include "wait/progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "wait/clock.hpp"

namespace brevik::wait {
namespace {

using namespace std::chrono_literals;
using testing::Cond;

// Records what a wait did: getter calls, stamps and log lines.
struct Harness {
  FakeClock clock;
  int getterCalls = 0;
  int stamps = 0;
  std::vector<std::pair<int, std::string>> logs;
  // The options point to clock and their log callback captures this, so the Harness must stay in
  // place and outlive the wait.
  ProgressWaitOptions options() {
    return ProgressWaitOptions{
        .operationTimeout = 30min, .clock = &clock, .log = [this](int v, const std::string& m) {
          logs.emplace_back(v, m);
        }};
  }
  StampAction stamp() {
    return [this]() -> Result<void> {
      ++stamps;
      return {};
    };
  }
  std::vector<std::string> at(int verbosity) const {
    std::vector<std::string> out;
    for (const auto& [v, m] : logs) {
      if (v == verbosity) out.push_back(m);
    }
    return out;
  }
};

// The control plane is initialised but not available, so verification fails. availableTime is the
// transition time of Available: equal values in two snapshots mean no change, while "t2" after
// "t1" counts as progress.
Json initialisingCluster(const std::string& availableTime = "2024-05-01T10:00:00Z") {
  return testing::cluster({{"ControlPlaneInitialized", "True"},
                           {"ControlPlaneAvailable", "False"},
                           {"InfrastructureReady", "True"},
                           {"Available", "False", "WaitingForControlPlane", "", availableTime}});
}

Json readyCluster() {
  return testing::cluster({{"ControlPlaneInitialized", "True"},
                           {"ControlPlaneAvailable", "True"},
                           {"InfrastructureReady", "True"},
                           {"Available", "True"}});
}

// The text of message decides whether a report counts towards the failure limit.
Json notInitialized(const std::string& message) {
  return testing::cluster({{"ControlPlaneInitialized", "False", "WaitingForInit", message}});
}

// Passes 1 to 3 fail and pass 4 succeeds, which gives three sleeps: none before the first pass,
// none after the last.
TEST(WaitForClusterInitialized, SucceedsOnceVerifiedAndSleepsBetweenPasses) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return testing::snapshot(h.getterCalls < 4 ? initialisingCluster() : readyCluster());
  };
  ASSERT_TRUE(WaitForClusterInitialized(getter, h.stamp(), h.options()));
  EXPECT_EQ(h.getterCalls, 4);
  EXPECT_EQ(h.clock.sleeps(), (std::vector<Duration>{15s, 15s, 15s}));
  // The same error text is shown once at the normal level, then only retried quietly.
  EXPECT_EQ(h.at(0),
            std::vector<std::string>{
                "cluster control plane is still being initialized: WaitingForControlPlane"});
  EXPECT_EQ(h.at(7).back(), "cluster state is unchanged 3");
}

// No pass differs from the one before, so the allowance for an unchanged cluster runs out after
// 120 sleeps. The error joins the timeout text to the last verification error, and nothing is
// stamped because no change was seen.
TEST(WaitForClusterInitialized, StopsAtThe121stUnchangedPass) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return testing::snapshot(initialisingCluster());
  };
  auto r = WaitForClusterInitialized(getter, h.stamp(), h.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "timed out waiting for cluster creation to complete: cluster control plane is still "
            "being initialized: WaitingForControlPlane");
  EXPECT_EQ(h.getterCalls, 121);
  EXPECT_EQ(h.clock.sleeps().size(), 120u);
  EXPECT_EQ(h.stamps, 0);
}

// Each new transition time renews the unchanged allowance, so only the total limit can stop this
// wait: 360 sleeps of 15 seconds are 90 minutes, three times operationTimeout.
TEST(WaitForClusterInitialized, ChangingClusterStopsAtPass361AndStampsEachChange) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return testing::snapshot(initialisingCluster("t" + std::to_string(h.getterCalls)));
  };
  auto r = WaitForClusterInitialized(getter, h.stamp(), h.options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("timed out waiting for cluster creation to complete: "));
  EXPECT_EQ(h.getterCalls, 361);
  EXPECT_EQ(h.stamps, 360);  // every pass but the first saw a change
}

TEST(WaitForClusterInitialized, FailsOnThe21stCountedFailureReport) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    // Uncounted reports in between do not bring the end nearer.
    if (h.getterCalls % 2 == 0)
      return testing::snapshot(notInitialized("context deadline exceeded"));
    return testing::snapshot(notInitialized("machine boot failed"));
  };
  auto r = WaitForClusterInitialized(getter, h.stamp(), h.options());
  ASSERT_FALSE(r);
  // Twenty counted reports on the odd passes; the report after them ends the wait.
  EXPECT_EQ(
      r.error().message(),
      "cluster creation failed, reason:'WaitingForInit', message:'context deadline exceeded'");
  // Passes 1, 3 and so on up to 39 make the twenty. Pass 40 ends the wait although its own text is
  // not counted, and the error quotes that last report.
  EXPECT_EQ(h.getterCalls, 40);
}

TEST(WaitForClusterInitialized, AnInitialisedPassResetsTheFailureCount) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    if (h.getterCalls == 15) return testing::snapshot(initialisingCluster());
    if (h.getterCalls == 36) return testing::snapshot(readyCluster());
    return testing::snapshot(notInitialized("boom"));
  };
  // 14 reports, a reset, then 20 more: without the reset pass 22 would have failed.
  ASSERT_TRUE(WaitForClusterInitialized(getter, h.stamp(), h.options()));
  EXPECT_EQ(h.getterCalls, 36);
}

// The snapshots never change, yet the wait goes on past pass 121: the allowance for an unchanged
// cluster does not apply while the control plane is not initialised.
TEST(WaitForClusterInitialized, UncountedReportsRunIntoTheTotalLimit) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return testing::snapshot(notInitialized("control plane not yet initialized"));
  };
  auto r = WaitForClusterInitialized(getter, h.stamp(), h.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "timed out waiting for cluster creation, reason:'WaitingForInit', message:'control "
            "plane not yet initialized'");
  EXPECT_EQ(h.getterCalls, 361);
}

TEST(WaitForClusterInitialized, RetrievalErrorsAreRetriedButAdmissionRefusalsEndTheWait) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    // RetrievalError alone decides these passes. The first two are retried and the third ends the
    // wait with its text unaltered; its mixed case shows that a refusal is recognised whatever its
    // capitals.
    ClusterStatusInfo s;
    s.RetrievalError = h.getterCalls < 3 ? Error("connection refused")
                                         : Error("admission webhook \"x\" Denied The Request: no");
    return s;
  };
  auto r = WaitForClusterInitialized(getter, h.stamp(), h.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "admission webhook \"x\" Denied The Request: no");
  EXPECT_EQ(h.getterCalls, 3);
  EXPECT_EQ(h.at(6).front(), "connection refused, retrying");
}

TEST(WaitForClusterInitialized, StampFailureIsOnlyLogged) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return testing::snapshot(h.getterCalls < 3 ? initialisingCluster(std::to_string(h.getterCalls))
                                               : readyCluster());
  };
  // Replaces h.stamp() so that stamping fails. The time moves from "1" to "2" on pass 2, which
  // triggers a stamp before pass 3 succeeds.
  StampAction stamp = []() -> Result<void> { return fail("forbidden"); };
  ASSERT_TRUE(WaitForClusterInitialized(getter, stamp, h.options()));
  auto v6 = h.at(6);
  EXPECT_NE(std::find(v6.begin(), v6.end(),
                      "unable to patch cluster object with operation status, forbidden"),
            v6.end());
}

// ---- update waits ----

ClusterStatusInfo workersAt(const std::string& version, int ready,
                            const std::string& cpTime = "t0") {
  // cpTime is the transition time that the control plane wait watches for progress, while ready is
  // the count that the worker wait can see move.
  ClusterStatusInfo s = testing::snapshot(testing::cluster(
      {{"ControlPlaneInitialized", "True"}, {"ControlPlaneAvailable", "True", "", "", cpTime}}));
  s.MDObjects.push_back(testing::machineDeployment("md-0", 2, 2, ready, 2));
  testing::addWorker(s, testing::machine("w1", "Running", version));
  testing::addWorker(s, testing::machine("w2", "Running", version));
  return s;
}

// Nodes at v1.33.1 satisfy v1.33.1+build.1, so the part from the plus sign on is left out of the
// comparison, though the announcement shows the version as given.
TEST(WaitK8sVersionUpdate, PausesSixtySecondsThroughTheClockBeforeTheFirstPass) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return h.getterCalls < 3 ? workersAt("v1.32.5", 2) : workersAt("v1.33.1", 2);
  };
  ASSERT_TRUE(
      WaitK8sVersionUpdateForWorkerNodes(getter, h.stamp(), "v1.33.1+build.1", h.options()));
  EXPECT_EQ(h.clock.sleeps(), (std::vector<Duration>{60s, 15s, 15s}));
  EXPECT_EQ(h.getterCalls, 3);
  EXPECT_EQ(h.at(0),
            std::vector<std::string>{"waiting for kubernetes version v1.33.1+build.1 update"});
}

TEST(WaitK8sVersionUpdate, WorkerWaitTimesOutAfter121UnchangedPasses) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return workersAt("v1.32.5", 2);
  };
  auto r = WaitK8sVersionUpdateForWorkerNodes(getter, h.stamp(), "v1.33.1", h.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for update to complete");
  // The outer error says only that time ran out; the cause names the machines that held the update
  // up.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "worker machines [w1 w2] are still not upgraded");
  EXPECT_EQ(h.getterCalls, 121);
}

TEST(WaitK8sVersionUpdate, WorkerProgressRenewsTheAllowanceUntilTheTotalLimit) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    return workersAt("v1.32.5", h.getterCalls % 2);  // ready count flips every pass
  };
  auto r = WaitK8sVersionUpdateForWorkerNodes(getter, h.stamp(), "v1.33.1", h.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for update to complete");
  EXPECT_EQ(h.getterCalls, 361);
  EXPECT_EQ(h.stamps, 360);
}

// The workers are at the target from pass 1, so only KubernetesVersion holds this wait back.
// Passes 2, 3 and 4 each stamp a change; pass 5 has a new time too but succeeds without a stamp.
TEST(WaitK8sVersionUpdate, ControlPlaneWaitComparesTheWorkloadServerVersion) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    ClusterStatusInfo s = workersAt("v1.33.1", 2, "t" + std::to_string(h.getterCalls));
    s.KubernetesVersion = h.getterCalls < 5 ? "v1.32.5" : "v1.33.1";
    return s;
  };
  ASSERT_TRUE(WaitK8sVersionUpdateForCPNodes(getter, h.stamp(), "v1.33.1", h.options()));
  EXPECT_EQ(h.getterCalls, 5);
  EXPECT_EQ(h.stamps, 3);
  EXPECT_EQ(h.at(6).front(),
            "waiting for kubernetes version update, current kubernetes version v1.32.5 but "
            "expecting v1.33.1, retrying");
}

TEST(WaitK8sVersionUpdate, FailsOnThe21stCountedFailureReport) {
  Harness h;
  auto getter = [&] {
    ++h.getterCalls;
    // Token refresh hiccups are not counted.
    return testing::snapshot(notInitialized(
        h.getterCalls <= 10 ? "Failed to refresh the Token for request to x" : "etcd unhealthy"));
  };
  auto r = WaitK8sVersionUpdateForCPNodes(getter, h.stamp(), "", h.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cluster update failed, reason:'WaitingForInit', message:'etcd unhealthy'");
  // Ten uncounted reports, twenty counted ones on passes 11 to 30, then the report on pass 31 ends
  // the wait.
  EXPECT_EQ(h.getterCalls, 31);
  EXPECT_TRUE(h.at(0).empty());  // no version, no announcement
}

}  // namespace
}  // namespace brevik::wait
