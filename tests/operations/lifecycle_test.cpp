// Creation, scaling and upgrade through the facade, in process, against the simulator's
// controllers. Waits sleep through a clock that moves its time by the full interval but sleeps only
// a thousandth of it, so that the product's 15-second passes and 60-second pause stay as they are.
#ifdef SIM_BIN

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <thread>

#include "facade/facade.hpp"
#include "operations/create.hpp"
#include "log/log.hpp"
#include "support/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brevik;
using namespace std::chrono_literals;
using clienttest::testdata;

// Time here starts at construction and then moves through sleepFor() alone, so a wait reaches its
// deadline by the sum of its pauses, whatever real time its requests take. A loop that polls
// without sleeping through this clock would see time stand still and not time out.
class FastForwardClock final : public wait::Clock {
 public:
  wait::TimePoint now() const override {
    std::lock_guard lock(mu_);
    return start_ + elapsed_;
  }
  // Sleeps d / 1000 but at least 1 ms: a 15 s pause costs 15 ms and a 60 s pause 60 ms, while a
  // 200 ms pause is raised to 1 ms. Zero and negative durations return first, so the time can't
  // run backwards.
  void sleepFor(Duration d) override {
    if (d.count() <= 0) return;
    // The real sleep comes before the lock is taken; otherwise now() and slept() would block on
    // another thread for as long as it lasts.
    std::this_thread::sleep_for(std::max<Duration>(d / 1000, 1ms));
    std::lock_guard lock(mu_);
    elapsed_ += d;
    slept_ += d;
  }
  // Sum of the pauses asked for, not of the real time spent. The clock is a fixture member and so
  // new for each test, which lets a test compare this sum directly with the pauses it expects.
  Duration slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  // Mutable because the const readers lock it too. It guards elapsed_ and slept_; start_ doesn't
  // change after construction.
  mutable std::mutex mu_;
  wait::TimePoint start_ = std::chrono::system_clock::now();
  Duration elapsed_{0};
  Duration slept_{0};
};

// One simulator serves the whole suite, while each test has its own home folder, clock, streams
// and facade. Changes to clusters therefore outlive a test: "tiny" gets three control planes in
// one test and a new version in a later one. A new test should create clusters under names not
// used elsewhere in the suite.
class LifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new simtest::SimProcess(clienttest::fastControllerArgs("20"), simtest::Controllers::On);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // If an ASSERT fails here, GoogleTest skips the test body but still calls TearDown(), so the
  // bodies can use facade_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(sim_->ready());
    // The static counter outlives the fixture object, so each test gets a fresh folder (home-1,
    // home-2 and so on) and can't find files of an earlier one.
    home_ = sim_->work() / ("home-" + std::to_string(++counter_));
    fs::create_directories(home_ / "tmp");
    // Both variables are set before facade::New(), so that a path derived from them, then or
    // later, lies inside this test's home. noTemporaryFilesLeft() looks in folders below it.
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
    log::ResetForTest();
    // Notices (standard error) and output (standard output) in one stream, in order.
    log::SetConsoleForTest(&out_, &out_);
    facade::FacadeOptions o;
    o.KubeConfigPath = (sim_->dir() / "kubeconfig").string();
    o.ConfigDir = (home_ / "brevik").string();
    // The options hold plain pointers to fixture members. That is how replies given later through
    // answer() reach the prompts, and how slept() can report the pauses of the facade's waits.
    o.Clock = &clock_;
    o.In = &input_;
    auto f = facade::New(o);
    ASSERT_TRUE(f) << f.error().message();
    facade_ = std::move(*f);
  }
  void TearDown() override {
    // The home folder goes with the simulator; later suites in this process use the defaults.
    unsetenv("TMPDIR");
    log::ResetForTest();
    // out_ dies with the fixture object, so the log has to drop its address before that happens.
    log::SetConsoleForTest(nullptr, nullptr);
  }

  // The file is named after the cluster, so a second call with the same name in one test replaces
  // the first file. Callers rely on the text naming namespace demo, and the two-pool scaling test
  // on it holding two machine deployments.
  std::string writeClusterFile(const std::string& name, const std::string& version) {
    std::string text = clienttest::clusterYaml(name, version, 2);
    auto path = home_ / (name + ".yaml");
    simtest::writeFile(path, text);
    return path.string();
  }

  // Waits (bounded) until the listing shows the cluster running.
  bool waitRunning(const std::string& name) {
    // 300 rounds of 50 ms make about 15 s of sleep, plus the time of the calls. The sleep is a
    // real one because the simulator's controllers don't follow clock_; it also keeps the test's
    // own waiting out of clock_.slept().
    for (int i = 0; i < 300; ++i) {
      auto d = facade_->DescribeClusterInfo(name, "demo");
      if (d && d->ClusterInfo && d->ClusterInfo->Status == "running") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Reads the object with kubectl rather than through the facade, so a check doesn't depend on the
  // code under test. Output that doesn't parse gives a null Json, which is what a cluster that
  // doesn't exist looks like to the caller.
  Json getCluster(const std::string& name) {
    auto r = sim_->kubectl({"get", "clusters.cluster.x-k8s.io", "-n", "demo", name, "-o", "json"});
    auto j = json::parse(r.out);
    return j ? *j : Json();
  }

  // Reports each leftover as its own non-fatal failure and goes on, so one run names them all. A
  // folder that was not created counts as clean.
  bool noTemporaryFilesLeft() {
    bool clean = true;
    for (const auto& dir : {home_ / ".kube-brevik" / "tmp", home_ / "tmp"}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        ADD_FAILURE() << "left behind: " << e.path();
        clean = false;
      }
    }
    return clean;
  }

  static simtest::SimProcess* sim_;
  static int counter_;
  fs::path home_;
  FastForwardClock clock_;
  std::ostringstream out_;
  std::unique_ptr<facade::BREVIKClient> facade_;
  // What the facade's confirmation prompts read.
  std::stringstream input_;
  void answer(const std::string& text) {
    // A read that hit the end of the previous text leaves the stream in a failed state, and str()
    // alone doesn't reset that; without clear() the next prompt would read nothing.
    input_.clear();
    input_.str(text);
  }
};
simtest::SimProcess* LifecycleTest::sim_ = nullptr;
int LifecycleTest::counter_ = 0;

TEST_F(LifecycleTest, CreateFollowsEveryWaitForOldAndNewReleases) {
  for (const auto& [name, version] :
       {std::pair{"wc-old", "v1.33.1+build.1"}, std::pair{"wc-new", "v1.37.1+build.1"}}) {
    SCOPED_TRACE(name);
    // Emptied for each round, or the messages of "wc-old" would satisfy the checks for "wc-new".
    out_.str("");
    auto file = writeClusterFile(name, version);
    // The 10 minutes are measured on clock_, so even a creation that used them up would sleep for
    // only about 600 ms, apart from its requests.
    auto r = facade_->CreateCluster(
        {.SkipPrompt = true, .ClusterConfigFile = file, .Namespace = "demo", .Timeout = 10min});
    ASSERT_TRUE(r) << r.error().message() << "\n" << out_.str();
    EXPECT_NE(out_.str().find("waiting for cluster to be initialized..."), std::string::npos);
    EXPECT_NE(out_.str().find("waiting for cluster nodes to be available..."), std::string::npos);
    EXPECT_NE(out_.str().find("waiting for addons core packages installation..."),
              std::string::npos);
    // The line breaks are part of the check: the message has to start on a line of its own and be
    // followed by an empty line.
    EXPECT_NE(out_.str().find("\nWorkload cluster '" + std::string(name) + "' created\n\n"),
              std::string::npos)
        << out_.str();
    EXPECT_TRUE(noTemporaryFilesLeft());
    // The creation's 10 minutes must not stay behind on the shared lifecycle client, which has to
    // read 30 s afterwards. The cast is unchecked and relies on facade::New() returning a Facade.
    EXPECT_EQ(static_cast<facade::Facade&>(*facade_).lifecycleClient().timeout(), 30s);
    // The audit file of the cluster received the creation's lines.
    EXPECT_TRUE(fs::exists(home_ / "brevik" / "logs" / (std::string(name) + ".log")));
  }
}

TEST_F(LifecycleTest, CreateRefusalsEndBeforeOrAtTheApply) {
  // An existing name.
  auto exists =
      facade_->CreateCluster({.SkipPrompt = true,
                              .ClusterConfigFile = writeClusterFile("prod", "v1.33.1+build.1"),
                              .Namespace = "demo"});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(),
            "cluster with name prod already exists, please specify another name");

  // A refused confirmation applies nothing.
  answer("n\n");
  // SkipPrompt is left out here, so the prompt is shown and reads the "n" queued above.
  auto refused = facade_->CreateCluster(
      {.ClusterConfigFile = writeClusterFile("wc-refused", "v1.33.1+build.1"),
       .Namespace = "demo"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "aborted");
  EXPECT_TRUE(getCluster("wc-refused").is_null());

  // An admission webhook's refusal comes back at once with kubectl's output.
  auto start = std::chrono::steady_clock::now();
  auto denied = facade_->CreateCluster(
      {.SkipPrompt = true,
       .ClusterConfigFile = writeClusterFile("forbidden-1", "v1.33.1+build.1"),
       .Namespace = "demo"});
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find(
                "failed to apply the cluster configuration: kubectl apply failed, output: "),
            std::string::npos)
      << denied.error().message();
  EXPECT_NE(denied.error().message().find("denied the request"), std::string::npos);
  // Measured in real time. clock_ would not show how long the kubectl call itself took.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(noTemporaryFilesLeft());

  // The namespace of the file must agree with the command's (case aside).
  auto other =
      facade_->CreateCluster({.SkipPrompt = true,
                              .ClusterConfigFile = writeClusterFile("wc-ns", "v1.33.1+build.1"),
                              .Namespace = "team-b"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "the namespace demo in the config file differs from the namespace team-b from the "
            "context");
}

TEST_F(LifecycleTest, StalledCreationEndsWithTheTimeoutMessage) {
  // With passes 15 s apart, 15 minutes leave room for about 60 of them, which sleep roughly 15 ms
  // each in real time.
  auto r =
      facade_->CreateCluster({.SkipPrompt = true,
                              .ClusterConfigFile = writeClusterFile("stalled-1", "v1.33.1+build.1"),
                              .Namespace = "demo",
                              .Timeout = 15min});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out waiting for cluster creation"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(static_cast<facade::Facade&>(*facade_).lifecycleClient().timeout(), 30s);
  EXPECT_TRUE(noTemporaryFilesLeft());

  // Each pass: one get of the Cluster and one list of control planes and of machines (the
  // stamps add a read and a merge patch of the Cluster each).
  int gets = 0, patches = 0, kcpLists = 0, machineLists = 0;
  // The simulator's record also holds the requests of earlier tests, hence the filter on the
  // cluster's name. The lists of control planes and machines are counted only if their line
  // carries that name as well.
  for (const auto& line : sim_->requests()) {
    if (line.find("stalled-1") == std::string::npos) continue;
    const bool get = line.find("\"verb\":\"GET\"") != std::string::npos;
    // The closing quote ties the match to the end of the path, so a request for something below
    // the cluster, such as /clusters/stalled-1/status, isn't counted.
    if (line.find("/clusters/stalled-1\"") != std::string::npos) {
      // kubectl's own look-up before it creates the object answers 404.
      if (get && line.find("\"status\":200") != std::string::npos) ++gets;
      if (line.find("\"verb\":\"PATCH\"") != std::string::npos) ++patches;
    } else if (get && line.find("/kubeadmcontrolplanes\"") != std::string::npos) {
      ++kcpLists;
    } else if (get && line.find("/machines\"") != std::string::npos) {
      ++machineLists;
    }
  }
  EXPECT_GT(kcpLists, 10);
  // A stamp costs one extra GET and one PATCH, so taking the patches off the gets leaves one get
  // per pass. For example, 60 passes with 2 stamps make 62 gets and 2 patches, and 62 - 2 = 60
  // control-plane lists.
  EXPECT_EQ(gets - patches, kcpLists);
  EXPECT_EQ(machineLists, kcpLists);
  // The passes were 15 seconds apart on the wait's clock.
  EXPECT_GE(clock_.slept(), 15s * (kcpLists - 1));
}

TEST_F(LifecycleTest, ScaleSpreadsWorkersAndWarnsOnShortCapacity) {
  ASSERT_TRUE(waitRunning("prod"));
  auto r = facade_->ScaleCluster({.ClusterName = "prod", .WorkerCount = 7, .Namespace = "demo"});
  ASSERT_TRUE(r) << r.error().message();
  // auto copies the node out of the temporary document; a reference would dangle after this
  // statement.
  auto mds = getCluster("prod")["spec"]["topology"]["workers"]["machineDeployments"];
  ASSERT_EQ(mds.size(), 1u);
  EXPECT_EQ(mds[0]["replicas"], 7);
  EXPECT_NE(out_.str().find("Workload cluster 'prod' is being scaled"), std::string::npos);

  // tiny's single best-effort-small worker falls short; the control-plane change goes on anyway.
  out_.str("");
  // No namespace is given, yet the change has to land in demo, where getCluster() reads it back.
  // The warning's numbers fit together: 4 vCPU and 8 GB needed, less the 2 vCPU and 4Gi still to
  // add, leaves 2 vCPU and 4 GB for the one worker.
  auto tiny = facade_->ScaleCluster({.ClusterName = "tiny", .ControlPlaneCount = 3});
  ASSERT_TRUE(tiny) << tiny.error().message();
  EXPECT_NE(out_.str().find("Warning: For clusters attached to NIMBRA Automation, VMClass replicas "
                            "may be insufficient. In aggregate this equates to at least 4 vCPU "
                            "and 8 GB of RAM allocated to your SELVO cluster. add 2 more vCPU AND "
                            "add 4Gi memory"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(getCluster("tiny")["spec"]["topology"]["controlPlane"]["replicas"], 3);

  // Neither count is set, so there is nothing to scale and the call has to fail instead of
  // succeeding without effect.
  auto none = facade_->ScaleCluster({.ClusterName = "tiny"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "incorrect machine counts provided. Machine count value for control-plane and workers "
            "must be greater than 0");
  auto pool =
      facade_->ScaleCluster({.ClusterName = "tiny", .WorkerCount = 2, .NodePoolName = "np-9"});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "could not find node pool with name np-9");
}

TEST_F(LifecycleTest, ScaleSevenWorkersOverTwoPools) {
  auto file = writeClusterFile("wc-scale", "v1.33.1+build.1");
  // Applied with kubectl directly, so the test skips the creation waits. It reads back the
  // requested replicas in the topology, not machines, and so needn't wait for the cluster to run.
  ASSERT_TRUE(sim_->kubectl({"apply", "-f", file}).exitCode == 0);
  auto r =
      facade_->ScaleCluster({.ClusterName = "wc-scale", .WorkerCount = 7, .Namespace = "demo"});
  ASSERT_TRUE(r) << r.error().message();
  auto mds = getCluster("wc-scale")["spec"]["topology"]["workers"]["machineDeployments"];
  ASSERT_EQ(mds.size(), 2u);
  // 7 / 2 gives 3 for each pool with 1 left over, and the extra worker goes to the first pool: 4
  // and 3.
  EXPECT_EQ(mds[0]["replicas"], 4);
  EXPECT_EQ(mds[1]["replicas"], 3);

  auto one =
      facade_->ScaleCluster({.ClusterName = "wc-scale", .WorkerCount = 1, .Namespace = "demo"});
  // One worker over two pools would leave a pool with none, so the count is refused.
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(),
            "new worker count must be greater than or equal to the number of machine deployments. "
            "worker count: 1, machine deployment count: 2");
}

TEST_F(LifecycleTest, UpgradePatchesTheVersionAndWaitsForTheMachines) {
  // When the scaling test ran before this one, "tiny" may still be busy with its three control
  // planes, so the upgrade starts once it is listed as running again.
  ASSERT_TRUE(waitRunning("tiny"));
  answer("y\n");
  auto r = facade_->UpgradeCluster({.ClusterName = "tiny",
                                    .Namespace = "demo",
                                    .KrVersion = "v1.34.0+build.2",
                                    .SkipPrompt = true,
                                    .Timeout = 30min});
  ASSERT_TRUE(r) << r.error().message() << "\n" << out_.str();
  EXPECT_EQ(getCluster("tiny")["spec"]["topology"]["version"], "v1.34.0+build.2");
  // Every worker machine of the cluster runs the new version when the wait ends.
  auto machines = sim_->kubectl(
      {"get", "machines.cluster.x-k8s.io", "-n", "demo", "-l",
       "cluster.x-k8s.io/cluster-name=tiny,!cluster.x-k8s.io/control-plane", "-o", "json"});
  auto list = json::parse(machines.out);
  ASSERT_TRUE(list) << machines.err;
  // Without this check an empty list would let the loop below pass without comparing a single
  // version.
  ASSERT_FALSE((*list)["items"].empty());
  for (const auto& m : (*list)["items"]) EXPECT_EQ(m["spec"]["version"], "v1.34.0+build.2");
  EXPECT_NE(out_.str().find("Cluster 'tiny' successfully upgraded to kubernetes version "
                            "'v1.34.0+build.2'"),
            std::string::npos);
  // The capacity warning was printed and skipped because of SkipPrompt.
  EXPECT_NE(out_.str().find("Skipping confirmation due to --yes flag. Proceeding despite warning."),
            std::string::npos);
  // The update waits paused 60 seconds twice before their passes.
  EXPECT_GE(clock_.slept(), 120s);
  EXPECT_EQ(static_cast<facade::Facade&>(*facade_).lifecycleClient().timeout(), 30s);
}

TEST(CreateInputTest, FileChecksAndNameFormat) {
  simtest::TempDir tmp;
  auto write = [&](const std::string& name, const std::string& text) {
    auto p = tmp.path() / name;
    simtest::writeFile(p, text);
    return p.string();
  };
  // The second Cluster does name a class, so the refusal shows that a single Cluster without one
  // is enough to reject the whole file.
  auto noClass = operations::CheckIfInputFileIsClusterClassBased(write(
      "a.yaml",
      "kind: Cluster\nmetadata: {name: a}\nspec: {}\n---\nkind: Cluster\nmetadata: {name: b}\n"
      "spec: {topology: {classRef: {name: cc}}}\n"));
  ASSERT_FALSE(noClass);
  EXPECT_EQ(noClass.error().message(),
            "input file contains Cluster resource which doesn't have ClusterClass specified. "
            "Passing Cluster resource without ClusterClass specifi"
            "cation is not supported");
  // A file without a Cluster is not an error at this step: the call succeeds and reports "not
  // class based", leaving the decision to the caller.
  auto noCluster = operations::CheckIfInputFileIsClusterClassBased(write("b.yaml", "kind: Secret\n"));
  ASSERT_TRUE(noCluster);
  EXPECT_FALSE(noCluster->isClassBased);
  auto classField = operations::CheckIfInputFileIsClusterClassBased(
      write("c.yaml", "kind: Cluster\nmetadata: {name: c}\nspec: {topology: {class: cc}}\n"));
  ASSERT_TRUE(classField);
  EXPECT_TRUE(classField->isClassBased);
  auto broken = operations::CheckIfInputFileIsClusterClassBased(write("d.yaml", "a: [\n"));
  ASSERT_FALSE(broken);
  // rfind() with position 0 can match at the start only, which makes this a prefix check; the rest
  // of the message holds the temporary path and so differs between runs.
  EXPECT_EQ(
      broken.error().message().rfind("Input file content is not yaml formatted, file path: ", 0),
      0u);

  struct Case {
    std::string name;
    bool ok;
  };
  // The pattern asks for one character at each end and up to 61 between them, so lengths run from
  // 2 to 63 (1 + 61 + 1). Hence "a" is too short, 63 letters pass and 64 fail. Dots and dashes are
  // allowed inside but not at the ends.
  const Case names[] = {{"wc1", true},
                        {"a.b-c", true},
                        {"ab", true},
                        {"a", false},
                        {"Wc1", false},
                        {"-wc", false},
                        {"wc-", false},
                        {std::string(63, 'a'), true},
                        {std::string(64, 'a'), false},
                        {"wc_1", false}};
  for (const auto& c : names) {
    auto v = operations::CheckClusterNameFormat(c.name);
    // The function returns an error or nothing, so a valid name is one without a value.
    EXPECT_EQ(!v.has_value(), c.ok) << c.name;
    if (v) {
      EXPECT_EQ(v->Code, 1);
      EXPECT_EQ(v->Message,
                "cluster name doesn't match regex ^[a-z0-9][a-z0-9-.]{0,61}[a-z0-9]$, can contain "
                "only lowercase alphanumeric characters, '.' and '-'");
    }
  }
}

}  // namespace

#endif  // SIM_BIN
