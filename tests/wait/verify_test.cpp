/*
 * Checks the functions that judge one snapshot, compare two, or repeat an attempt until time runs
 * out. The verify and version checks return success or an error, and the tests compare its exact
 * text. The change detectors take the previous snapshot first and the current one second. The
 * polls sleep on a fake clock, but deadlines are measured on deadline::Clock, so checks of the
 * time left allow a tolerance.
 */
#include "wait/verify.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "wait/poll.hpp"

namespace brevik::wait {
namespace {

using namespace std::chrono_literals;
using testing::Cond;

// Success becomes an empty string, so one table column can hold both outcomes.
std::string errorOf(const Result<void>& r) {
  return r ? "" : r.error().message();
}

// Both functions must give the same text for each input. A missing condition counts as not ready,
// and so does Unknown. The reason shown is that of the Available condition, for the control plane
// and the infrastructure alike; without Available it is empty and the text ends after the colon.
// Input without a kind is named by its JSON type.
TEST(VerifyCluster, CollectsWhatIsMissing) {
  struct Case {
    const char* label;
    Json cluster;
    const char* error;
  } cases[] = {
      {"both ready",
       testing::cluster({{"ControlPlaneAvailable", "True"}, {"InfrastructureReady", "True"}}), ""},
      {"both missing", testing::cluster({{"Available", "False", "NotReady"}}),
       "cluster control plane is still being initialized: NotReady\n"
       "cluster infrastructure is still being provisioned: NotReady"},
      {"control plane unknown",
       testing::cluster({{"ControlPlaneAvailable", "Unknown"}, {"InfrastructureReady", "True"}}),
       "cluster control plane is still being initialized: "},
      {"wrong kind", Json{{"kind", "Machine"}},
       "invalid type: Machine during VerifyClusterInitialized"},
      {"not an object", Json::array(), "invalid type: array during VerifyClusterInitialized"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(VerifyClusterInitialized(c.cluster)), c.error) << c.label;
    EXPECT_EQ(errorOf(VerifyClusterReady(c.cluster)), c.error) << c.label;
  }
}

TEST(VerifyLists, ReplicasAndMachines) {
  // Only m1 has a nodeRef. An empty status and a missing one both count as still being
  // provisioned, and the check goes through the whole list, giving one line per machine.
  Json machines = {{"kind", "MachineList"},
                   {"items",
                    {{{"metadata", {{"name", "m1"}}}, {"status", {{"nodeRef", {{"name", "n1"}}}}}},
                     {{"metadata", {{"name", "m2"}}}, {"status", Json::object()}},
                     {{"metadata", {{"name", "m3"}}}}}}};
  EXPECT_EQ(errorOf(VerifyMachinesReady(machines)),
            "machine m2 is still being provisioned\nmachine m3 is still being provisioned");
  // A bare array is accepted as a list, and an empty one has nothing to wait for. A wrong kind is
  // refused even when its items are empty.
  EXPECT_EQ(errorOf(VerifyMachinesReady(Json::array())), "");
  EXPECT_EQ(errorOf(VerifyMachinesReady(Json{{"kind", "PodList"}, {"items", Json::array()}})),
            "invalid type: PodList during VerifyMachinesReady");

  // Desired defaults to 1, the others to 0.
  Json kcps =
      Json::array({{{"metadata", {{"name", "cp"}}}, {"spec", Json::object()}},
                   {{"spec", {{"replicas", 3}}},
                    {"status", {{"replicas", 3}, {"readyReplicas", 3}, {"upToDateReplicas", 2}}}}});
  // The second entry falls short too, with 2 of 3 up to date, but is not reported: unlike the
  // machine check, this one ends at the first shortfall.
  EXPECT_EQ(
      errorOf(VerifyKubeadmControlPlaneReplicas(kcps)),
      "control-plane is still creating replicas, DesiredReplicas=1 Replicas=0 ReadyReplicas=0 "
      "UpToDateReplicas=0");
  EXPECT_EQ(errorOf(VerifyKubeadmControlPlaneReplicas(Json::object())),
            "invalid type: object during VerifyKubeadmControlPlaneReplicas");

  Json mds = Json::array({testing::machineDeployment("md-0", 2, 2, 1, 2),
                          testing::machineDeployment("md-1", 1, 1, 1, 1)});
  EXPECT_EQ(errorOf(VerifyMachineDeploymentsReplicas(mds)),
            "worker nodes are still being created for MachineDeployment 'md-0', DesiredReplicas=2 "
            "Replicas=2 ReadyReplicas=1 UpToDateReplicas=2");
  EXPECT_EQ(errorOf(VerifyMachineDeploymentsReplicas(
                Json{{"kind", "MachineList"}, {"items", Json::array()}})),
            "invalid type: MachineList during VerifyMachineDeploymentsReplicas");
}

Json packageInstall(const std::vector<std::string>& conditionTypes) {
  Json p = {
      {"kind", "PackageInstall"},
      {"metadata", {{"name", "cni"}}},
      {"status", {{"usefulErrorMessage", "image pull failed"}, {"conditions", Json::array()}}}};
  // Conditions keep the order of the argument and all get status False, so a check that passes on
  // them went by the type, not the status.
  for (const auto& t : conditionTypes)
    p["status"]["conditions"].push_back({{"type", t}, {"status", "False"}});
  return p;
}

// Reconciling is passed over, and the first ReconcileFailed or ReconcileSucceeded settles the
// result. The same two in the other order therefore give success, and with neither present the
// package is still awaited.
TEST(VerifyPackageInstall, FirstReconcileConditionDecides) {
  EXPECT_EQ(errorOf(VerifyPackageInstallReconciledSuccessfully(
                packageInstall({"Reconciling", "ReconcileFailed", "ReconcileSucceeded"}))),
            "package reconciliation failed. package: cni, reason: image pull failed");
  EXPECT_EQ(errorOf(VerifyPackageInstallReconciledSuccessfully(
                packageInstall({"ReconcileSucceeded", "ReconcileFailed"}))),
            "");
  EXPECT_EQ(errorOf(VerifyPackageInstallReconciledSuccessfully(packageInstall({"Reconciling"}))),
            "waiting for 'cni' Package to be installed");
  EXPECT_EQ(errorOf(VerifyPackageInstallReconciledSuccessfully(Json{{"kind", "Package"}})),
            "invalid type: Package during VerifyPackageInstallReconcilledSuccessfully");
}

ClusterStatusInfo workers(std::vector<Json> mds, std::vector<Json> machines) {
  ClusterStatusInfo s = testing::snapshot(testing::cluster({{"Available", "False"}}));
  s.MDObjects = std::move(mds);
  for (const Json& m : machines) testing::addWorker(s, m);
  return s;
}

// Deployments are matched by name, so the counts of 9 under another name are ignored. A current
// snapshot without machines is no change either, even though the counts of md fell from 2, 1 and 1
// to 0.
TEST(ChangeDetection, Workers) {
  using testing::machine;
  using testing::machineDeployment;
  ClusterStatusInfo base =
      workers({machineDeployment("md", 2, 2, 1, 1)}, {machine("a", "Running", "v1")});
  struct Case {
    const char* label;
    ClusterStatusInfo cur;
    bool changed;
  } cases[] = {
      {"same", base, false},
      {"ready count moved",
       workers({machineDeployment("md", 2, 2, 2, 1)}, {machine("a", "Running", "v1")}), true},
      {"desired count alone is no progress",
       workers({machineDeployment("md", 3, 2, 1, 1)}, {machine("a", "Running", "v1")}), false},
      {"machine changed phase",
       workers({machineDeployment("md", 2, 2, 1, 1)}, {machine("a", "Deleting", "v1")}), true},
      {"machine added",
       workers({machineDeployment("md", 2, 2, 1, 1)},
               {machine("a", "Running", "v1"), machine("b", "Pending", "v1")}),
       true},
      {"deployment renamed",
       workers({machineDeployment("other", 2, 9, 9, 9)}, {machine("a", "Running", "v1")}), false},
      {"no workers now", workers({machineDeployment("md", 2, 0, 0, 0)}, {}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workersChanged(base, c.cur), c.changed) << c.label;
  }
  // cases[1] counts as changed against base, so the false results below come only from the
  // retrieval error and from the empty previous snapshot.
  ClusterStatusInfo failed = cases[1].cur;
  failed.RetrievalError = Error("boom");
  EXPECT_FALSE(workersChanged(base, failed));
  EXPECT_FALSE(workersChanged(ClusterStatusInfo{}, cases[1].cur));
}

TEST(ChangeDetection, ConditionTransitionTimes) {
  // The arguments are the transition times of Available and ControlPlaneAvailable. clusterChanged
  // follows the first and controlPlaneChanged the second, and each ignores the other.
  auto snap = [](const std::string& available, const std::string& cp) {
    return testing::snapshot(testing::cluster({{"Available", "False", "", "", available},
                                               {"ControlPlaneAvailable", "False", "", "", cp}}));
  };
  EXPECT_TRUE(clusterChanged(snap("t1", "t1"), snap("t2", "t1")));
  EXPECT_FALSE(clusterChanged(snap("t1", "t1"), snap("t1", "t2")));
  EXPECT_TRUE(controlPlaneChanged(snap("t1", "t1"), snap("t1", "t2")));
  EXPECT_FALSE(controlPlaneChanged(snap("t1", "t1"), snap("t2", "t1")));
}

// An empty target skips the version comparison, but the control plane must still be available. In
// the last case a takes a desired count of 1, b sets 3, and c inherits that 3, so its 2 replicas
// fall short.
TEST(VersionChecks, ControlPlaneAndWorkers) {
  ClusterStatusInfo cp = testing::snapshot(testing::cluster({{"ControlPlaneAvailable", "True"}}));
  EXPECT_EQ(errorOf(checkControlPlaneVersion(cp, "v1.33.1")), "");  // no workload version known
  cp.KubernetesVersion = "v1.32.5";
  EXPECT_EQ(errorOf(checkControlPlaneVersion(cp, "v1.33.1")),
            "waiting for kubernetes version update, current kubernetes version v1.32.5 but "
            "expecting v1.33.1");
  EXPECT_EQ(errorOf(checkControlPlaneVersion(cp, "")), "");
  ClusterStatusInfo rolling = testing::snapshot(
      testing::cluster({{"ControlPlaneAvailable", "False", "RollingOut", "1 of 3 updated"}}));
  EXPECT_EQ(errorOf(checkControlPlaneVersion(rolling, "")),
            "control-plane is still being updated, reason:'RollingOut', message:'1 of 3 updated' ");
  ClusterStatusInfo broken;
  broken.RetrievalError = Error("connection refused");
  EXPECT_EQ(errorOf(checkControlPlaneVersion(broken, "")), "connection refused");
  EXPECT_EQ(errorOf(checkWorkersVersion(broken, "")), "connection refused");

  using testing::machine;
  using testing::machineDeployment;
  // Without worker machines there is nothing to upgrade, so 5 desired and 0 existing replicas
  // pass.
  EXPECT_EQ(errorOf(checkWorkersVersion(workers({machineDeployment("md", 5, 0, 0, 0)}, {}), "v1")),
            "");
  // The names come out sorted although w2 was given first, and w1 is left out because the part
  // from the plus sign on is ignored.
  EXPECT_EQ(errorOf(checkWorkersVersion(
                workers({machineDeployment("md", 2, 2, 2, 2)},
                        {machine("w2", "Running", "v1.32.5"), machine("w1", "Running", "v1.33.1"),
                         machine("w0", "Running", "v1.32.5")}),
                "v1.33.1+build.1")),
            "worker machines [w0 w2] are still not upgraded");
  // An unset desired count takes the previous deployment's, 1 for the first.
  EXPECT_EQ(errorOf(checkWorkersVersion(workers({machineDeployment("a", std::nullopt, 1, 1, 1),
                                                 machineDeployment("b", 3, 3, 3, 3),
                                                 machineDeployment("c", std::nullopt, 2, 2, 2)},
                                                {machine("w", "Running", "v1")}),
                                        "v1")),
            "worker nodes are still being updated for MachineDeployment 'c', DesiredReplicas=3 "
            "Replicas=2 ReadyReplicas=2 UpToDateReplicas=2");
}

TEST(PollImmediateWithGetter, RetriesUntilSuccessDenialOrTimeout) {
  struct Case {
    const char* label;
    // Needs at least one entry, since size() - 1 is the highest index used.
    std::vector<Result<int>> answers;  // the last one repeats
    Result<int> want;
    size_t calls;
  } cases[] = {
      {"success at once", {7}, 7, 1},
      {"success after retries", {fail("not yet"), fail("not yet"), 3}, 3, 3},
      {"denied ends at once",
       {fail("admission webhook \"v\" denied the request: bad")},
       fail("admission webhook \"v\" denied the request: bad"),
       1},
      {"timeout reports the last error",
       {fail("first"), fail("still missing")},
       fail("still missing"),
       6},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    size_t calls = 0;
    std::vector<std::string> logs;
    // At a 5 second interval, attempts fall at 0, 5, 10, 15, 20 and 25 seconds. None is made at
    // the 30 second limit, which gives the 6 calls of the timeout case.
    auto r = pollImmediateWithGetter<int>(
        clock, 5s, 30s,
        [&]() -> Result<int> { return c.answers[std::min(calls++, c.answers.size() - 1)]; },
        [&](int, const std::string& m) { logs.push_back(m); });
    EXPECT_EQ(calls, c.calls) << c.label;
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.label;
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.label;
    } else {
      EXPECT_EQ(r.error().message(), c.want.error().message()) << c.label;
    }
    // Sleeps lie only between attempts: 6 calls mean 5 sleeps, and a result at the first attempt
    // means none.
    EXPECT_EQ(clock.sleeps().size(), calls - 1) << c.label;
  }
}

// Every attempt runs under the poll's deadline: the time the poll has left when it starts. The
// deadline ends with the attempt.
TEST(PollImmediateWithGetter, AttemptsCarryThePollsDeadline) {
  FakeClock clock;
  std::vector<Duration> left;
  auto r = pollImmediateWithGetter<int>(clock, 5s, 12s, [&]() -> Result<int> {
    auto l = deadline::remaining();
    EXPECT_TRUE(l.has_value());
    left.push_back(l.value_or(Duration::zero()));
    return fail("not yet");
  });
  EXPECT_FALSE(r.has_value());
  // Attempts at 0, 5 and 10 seconds of the poll.
  ASSERT_EQ(left.size(), 3u);
  // The times left should be 12, 7 and 2 seconds. The lower bound allows 1 second for the real
  // time that passes between setting the deadline and reading it.
  for (size_t i = 0; i < left.size(); ++i) {
    const Duration want = 12s - 5s * static_cast<int>(i);
    EXPECT_GT(left[i], want - 1s) << i;
    EXPECT_LE(left[i], want) << i;
  }
  EXPECT_FALSE(deadline::remaining().has_value());

  // An outer, earlier deadline holds inside the poll.
  deadline::Scope outer(deadline::in(2s));
  (void)pollImmediateWithGetter<int>(clock, 5s, 12s, [&]() -> Result<int> {
    // Duration::max() stands for a missing deadline, so losing the outer scope fails the check.
    // The poll's own 12 seconds must not widen the 2 already set.
    EXPECT_LE(deadline::remaining().value_or(Duration::max()), 2s);
    return 1;
  });
}

TEST(Deadline, InSaturatesAndScopesNest) {
  // The largest duration means no deadline, so it is not added to the current time, where it would
  // overflow.
  EXPECT_FALSE(deadline::in(Duration::max()).has_value());
  // A negative duration gives a deadline that has already passed, not the absence of one.
  const auto past = deadline::in(-5s);
  EXPECT_LE(past.value(), deadline::Clock::now());
  EXPECT_FALSE(deadline::current().has_value());
  {
    deadline::Scope a(deadline::in(10s));
    const auto first = deadline::current();
    {
      // A scope can only tighten what is in force: 60 seconds against 10 changes nothing, and
      // neither does a scope without a deadline. The 1 second scope below does take effect.
      deadline::Scope later(deadline::in(60s));
      EXPECT_EQ(deadline::current(), first);
      deadline::Scope none(std::nullopt);
      EXPECT_EQ(deadline::current(), first);
      deadline::Scope earlier(deadline::in(1s));
      EXPECT_LT(deadline::current(), first);
    }
    EXPECT_EQ(deadline::current(), first);
  }
  EXPECT_FALSE(deadline::current().has_value());
}

}  // namespace
}  // namespace brevik::wait
