/*
 * Checks the access client and its pollers. The poller tests need just a fake clock; the others
 * are built when SIM_BIN is defined and talk to a simulator seeded from one YAML text. That
 * simulator is shared by the whole suite, so a change made by one test is still there for the
 * tests after it, while each test has its own clock, whose recorded sleeps show how often
 * something was retried. The apply tests replace kubectl with a small script that logs its
 * arguments, and one test runs the real program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "support/sim_fixture.hpp"
#include "operations/brevikclient.hpp"
#include "access/client.hpp"
#include "access/poller.hpp"
#include "kube/errors.hpp"
#include "kube/klog.hpp"
#include "lifecycle/status.hpp"
#include "util/text.hpp"
#include "wait/clock.hpp"

namespace brevik::access {
namespace {

using namespace std::chrono_literals;
using kubetest::ScopedEnv;
using kubetest::slurp;
using kubetest::spit;
using wait::FakeClock;

// Captures the access layer's log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures this, so it must be gone before the object is. The setter returns the sink
    // it replaced and the destructor puts that one back, which means nested captures have to end
    // in the reverse order of their creation.
    previous_ = kube::setLogSinkForTest([this](int level, std::string_view msg) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, std::string(msg));
    });
  }
  ~LogCapture() { kube::setLogSinkForTest(previous_); }
  // Returns a copy made under the lock, so a line logged meanwhile cannot disturb a caller that is
  // iterating over the result.
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
  kube::LogSinkFunc previous_;
};

// ---------- pollers ----------

// The retry rules of bounded polls are those of wait::pollImmediateWithGetter (tested with it);
// here: the getter's value comes back, and retries are logged through the access layer.
TEST(Poller, WithGetterReturnsTheValueAndLogsRetries) {
  FakeClock clock;
  LogCapture logs;
  auto poller = NewPoller(clock);
  int calls = 0;
  auto value = poller->PollImmediateWithGetter(1s, 1h, [&] {
    // Calls 1 and 2 fail and call 3 succeeds. The first attempt comes before any sleep, so three
    // calls give two one-second sleeps and two log lines.
    if (++calls < 3) return GetterResult::failure(Error("not yet"));
    return GetterResult::success(std::string("done"));
  });
  ASSERT_TRUE(value.has_value());
  // std::any_cast throws unless it names exactly the stored type, which is why the getter wraps
  // its literal in std::string.
  EXPECT_EQ(std::any_cast<std::string>(*value), "done");
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{1s, 1s}));
  EXPECT_EQ(logs.lines(), (std::vector<std::pair<int, std::string>>{{6, "not yet, retrying"},
                                                                    {6, "not yet, retrying"}}));

  // The typed wrapper takes a getter that returns a Result. This one never succeeds, and the poll
  // hands back the getter's own message instead of the generic timeout text.
  auto typed = pollWithGetter<int>(*poller, 5s, 30s, [&]() -> Result<int> { return fail("gone"); });
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().message(), "gone");
}

TEST(Poller, InfiniteWithGetterStopFlag) {
  FakeClock clock;
  auto poller = NewPoller(clock);
  int calls = 0;
  // Not stopping: errors are retried until the getter reports success.
  auto ok = poller->PollImmediateInfiniteWithGetter(15s, [&] {
    // 49 failures are retried and the 50th call succeeds. The success carries the value false, so
    // it is the reported success that ends the poll, not a true value.
    if (++calls < 50) return GetterResult::failure(Error("still going"), false);
    return GetterResult::success(false);
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(calls, 50);
  // Stopping ends the poll with the getter's error.
  auto stop = poller->PollImmediateInfiniteWithGetter(15s, [&] {
    return GetterResult::failure(Error("timed out waiting for cluster creation"), true);
  });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(), "timed out waiting for cluster creation");
  // A denial ends it too.
  auto denied = poller->PollImmediateInfiniteWithGetter(
      15s, [&] { return GetterResult::failure(Error("x DENIED THE REQUEST"), false); });
  // The stop flag is false here, so the message text alone ends the poll, and it is recognised
  // even in upper case. Without that rule an infinite poll with this getter would not return.
  EXPECT_FALSE(denied.has_value());
}

TEST(Poller, PollImmediateTimesOut) {
  FakeClock clock;
  auto poller = NewPoller(clock);
  // A condition that keeps answering false without an error ends in the generic timeout error of
  // kind Timeout. The call further down returns an error instead, and then that error's message is
  // what the caller gets.
  auto r = poller->PollImmediate(10s, 30s, [] { return Result<bool>(false); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "timed out waiting for the condition");
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  auto failed = poller->PollImmediate(10s, 30s, [] { return Result<bool>(fail("broken")); });
  EXPECT_EQ(failed.error().message(), "broken");
}

// ---------- against the simulator ----------
#ifdef SIM_BIN

const char* kSeed = R"(apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata: {name: c1, namespace: ns1}
spec:
  topology: {classRef: {name: builtin-generic}, version: v1.33.1}
---
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata: {name: legacy, namespace: ns1}
spec:
  controlPlaneRef: {apiGroup: controlplane.cluster.x-k8s.io, kind: KubeadmControlPlane, name: legacy-kcp}
  infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaCluster, name: legacy}
---
apiVersion: controlplane.cluster.x-k8s.io/v1beta2
kind: KubeadmControlPlane
metadata: {name: c1-kcp, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: c1}}
spec:
  replicas: 1
  version: v1.33.1
  machineTemplate:
    spec:
      infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachineTemplate, name: c1-kcp}
---
apiVersion: controlplane.cluster.x-k8s.io/v1beta2
kind: KubeadmControlPlane
metadata: {name: c2-a, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: c2}}
spec:
  replicas: 1
  version: v1.33.1
  machineTemplate:
    spec:
      infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachineTemplate, name: c2-a}
---
apiVersion: controlplane.cluster.x-k8s.io/v1beta2
kind: KubeadmControlPlane
metadata: {name: c2-b, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: c2}}
spec:
  replicas: 1
  version: v1.33.1
  machineTemplate:
    spec:
      infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachineTemplate, name: c2-b}
---
apiVersion: cluster.x-k8s.io/v1beta2
kind: Machine
metadata: {name: c1-cp-1, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: c1, cluster.x-k8s.io/control-plane: ""}}
spec:
  clusterName: c1
  version: v1.33.1
  bootstrap: {dataSecretName: c1-cp-1}
  infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachine, name: c1-cp-1}
status: {phase: Running}
---
apiVersion: cluster.x-k8s.io/v1beta2
kind: Machine
metadata: {name: c1-md-1, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: c1}}
spec:
  clusterName: c1
  version: v1.33.1
  bootstrap: {dataSecretName: c1-md-1}
  infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachine, name: c1-md-1}
status: {phase: Provisioning}
---
apiVersion: cluster.x-k8s.io/v1beta2
kind: MachineDeployment
metadata: {name: c1-md, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: c1}}
spec:
  clusterName: c1
  replicas: 1
  selector: {matchLabels: {cluster.x-k8s.io/deployment-name: c1-md}}
  template:
    metadata: {labels: {cluster.x-k8s.io/deployment-name: c1-md}}
    spec:
      clusterName: c1
      version: v1.33.1
      bootstrap: {configRef: {apiGroup: bootstrap.cluster.x-k8s.io, kind: KubeadmConfigTemplate, name: c1-md}}
      infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachineTemplate, name: c1-md}
---
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata: {name: single, namespace: ns1}
spec:
  topology: {classRef: {name: builtin-generic}, version: v1.33.1}
---
apiVersion: controlplane.cluster.x-k8s.io/v1beta2
kind: KubeadmControlPlane
metadata: {name: single-kcp, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: single}}
spec:
  replicas: 1
  version: v1.33.1
  machineTemplate:
    spec:
      infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachineTemplate, name: single-kcp}
---
apiVersion: cluster.x-k8s.io/v1beta2
kind: Machine
metadata: {name: single-cp, namespace: ns1, labels: {cluster.x-k8s.io/cluster-name: single, cluster.x-k8s.io/control-plane: "true"}}
spec:
  clusterName: single
  bootstrap: {dataSecretName: single-cp}
  infrastructureRef: {apiGroup: orvane.infrastructure.cluster.x-k8s.io, kind: AlderaMachine, name: single-cp}
status: {phase: Running}
---
apiVersion: v1
kind: Secret
metadata: {name: c1-kubeconfig, namespace: ns1}
data: {value: a3ViZWNvbmZpZw==}
---
apiVersion: v1
kind: Secret
metadata: {name: other, namespace: ns1}
data: {other: eA==}
---
apiVersion: kubernetes.orvane.com/v1alpha1
kind: KubernetesRelease
metadata: {name: v1.33.1---build.1}
spec: {version: v1.33.1+build.1}
---
apiVersion: kubernetes.orvane.com/v1alpha1
kind: KubernetesRelease
metadata: {name: v1.32.5---build.2}
spec: {version: v1.32.5+build.2}
---
apiVersion: run.kestrel.orvane.com/v1alpha1
kind: KestrelKubernetesRelease
metadata: {name: v1.33.1---build.1}
spec: {version: v1.33.1+build.1}
---
apiVersion: clusterctl.cluster.x-k8s.io/v1alpha3
kind: Provider
metadata: {name: cluster-api, namespace: capi-system}
type: CoreProvider
---
apiVersion: clusterctl.cluster.x-k8s.io/v1alpha3
kind: Provider
metadata: {name: kubeadm-bootstrap, namespace: capi-system}
type: BootstrapProvider
)";

class ClusterClientSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seedDir_ = new kubetest::TempDir();
    // The seed has to be on disk before the simulator starts, because its path is one of the start
    // arguments.
    spit(seedDir_->path() / "seed.yaml", kSeed);
    sim_ = new kubetest::Sim(
        {"--no-controllers", "--seed", (seedDir_->path() / "seed.yaml").string()});
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of set-up, so the directory with the seed file outlives the
    // simulator that was started from it.
    delete sim_;
    delete seedDir_;
  }
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
  // sim_ without checking it again.
  void SetUp() override { ASSERT_TRUE(sim_->ready()); }

  // Connection settings that are short and run on the test's own clock, so waiting costs no real
  // seconds. The options hold a plain pointer to clock_, so a client built from them must not be
  // used after the fixture object is gone.
  Options fastOptions() {
    Options o;
    o.GetClientInterval = 1s;
    o.GetClientTimeout = 3s;
    o.clock = &clock_;
    return o;
  }
  std::shared_ptr<Client> connect(Options o = {}) {
    // Options without a clock count as not given and are replaced as a whole. A test that wants to
    // change one field must therefore start from fastOptions(), or its change is lost.
    if (o.clock == nullptr) o = fastOptions();
    auto c = NewClient(sim_->kubeconfig().string(), "", std::move(o));
    // The streamed text is evaluated only if the expectation fails, so error() is not read on a
    // successful result. A failed connection then returns null, which callers must assert on
    // before using the client.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }

  static kubetest::TempDir* seedDir_;
  static kubetest::Sim* sim_;
  // GoogleTest builds a new fixture object for each test, so the record of sleeps starts empty
  // every time, unlike the static simulator.
  FakeClock clock_;
};
kubetest::TempDir* ClusterClientSim::seedDir_ = nullptr;
kubetest::Sim* ClusterClientSim::sim_ = nullptr;

TEST_F(ClusterClientSim, ConnectsAndReadsContextFacts) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto v = c->GetKubernetesVersion();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->starts_with("v1."));
  EXPECT_EQ(*c->GetCurrentNamespace(), "ns1");
  std::string ns;
  // An empty string is filled with the current context's namespace; the second call below shows
  // that a namespace already given is left alone.
  ASSERT_TRUE(c->SetNamespace(ns));
  EXPECT_EQ(ns, "ns1");
  std::string given = "kept";
  ASSERT_TRUE(c->SetNamespace(given));
  EXPECT_EQ(given, "kept");
  EXPECT_EQ(*c->GetCurrentKubeContext(), "supervisor");
  // An empty context name means the current context. An unknown one gives an error that names the
  // kubeconfig file rather than the context.
  EXPECT_EQ(*c->GetCurrentClusterName(""), "supervisor");
  auto missing = c->GetCurrentClusterName("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unable to find cluster name from kubeconfig file: \"" +
                                           sim_->kubeconfig().string() + "\"");
}

TEST_F(ClusterClientSim, EmptyPathUsesKubeconfigListWithFirstFile) {
  auto first = sim_->tmp() / "first.kubeconfig";
  // Only a current context; its definition lives in the second file.
  spit(first, "apiVersion: v1\nkind: Config\ncurrent-context: supervisor\n");
  // KUBECONFIG is a colon-separated list. The first file supplies only the name of the current
  // context and the second supplies what that name refers to, so the client can connect only if
  // both are merged.
  ScopedEnv env("KUBECONFIG", first.string() + ":" + sim_->tokenKubeconfig().string());
  auto c = NewClient("", "", fastOptions());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The first file of the list is the one reported, although the connection details came from the
  // second.
  EXPECT_EQ((*c)->GetCurrentKubeconfigFile(), first.string());
  EXPECT_TRUE((*c)->IsClusterExist("c1", "ns1").value_or(false));
}

TEST_F(ClusterClientSim, UnknownContextFailsAfterTheConnectTimeout) {
  auto c = NewClient(sim_->kubeconfig().string(), "nope", fastOptions());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "unable to get client: Unable to set up rest config due to : context was not found "
            "for specified context: nope");
  // A context that cannot be found is retried like any other connection failure. With a one-second
  // interval and a three-second limit the attempts fall at 0, 1 and 2 seconds, with a sleep
  // between each pair, hence two.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 1s}));

  auto bad = sim_->tmp() / "unreachable.kubeconfig";
  // This file is complete and its context resolves, so the failure comes from the request to the
  // server: nothing is expected to listen on port 1 of the loopback address.
  spit(bad,
       "apiVersion: v1\nkind: Config\nclusters: [{name: x, cluster: {server: "
       "\"https://127.0.0.1:1\"}}]\ncontexts: [{name: x, context: {cluster: x}}]\n"
       "current-context: x\n");
  auto u = NewClient(bad.string(), "", fastOptions());
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(
      u.error().message().starts_with("unable to get client: Failed to invoke API on cluster : Get "
                                      "\"https://127.0.0.1:1/version\": "))
      << u.error().message();
  EXPECT_TRUE(u.error().is(ErrorKind::Unavailable));

  // A missing file is reported with its own prefix, without the "unable to get client" text that
  // the two failures above carry.
  auto missingFile = NewClient((sim_->tmp() / "absent").string(), "", fastOptions());
  ASSERT_FALSE(missingFile.has_value());
  EXPECT_TRUE(missingFile.error().message().starts_with("unable to read kube config: "));
}

TEST_F(ClusterClientSim, ClusterQuestions) {
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->IsClusterExist("c1", "ns1").value(), true);
  EXPECT_EQ(c->IsClusterExist("ghost", "ns1").value(), false);
  // c1 has a topology with a classRef, while legacy refers to its control plane and infrastructure
  // directly. That difference in the seed decides the answer.
  EXPECT_EQ(c->IsClusterClassBased("c1", "ns1").value(), true);
  EXPECT_EQ(c->IsClusterClassBased("legacy", "ns1").value(), false);
  // Deletion looks at the cluster type first. legacy exists but has the wrong type and is refused,
  // so it is still there to be counted below; ghost already fails while its type is being
  // determined.
  auto unsupported = c->DeleteCluster("legacy", "ns1");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "unsupported cluster type");
  auto ghost = c->DeleteCluster("ghost", "ns1");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().message(),
            "unable to determine cluster type: clusters.cluster.x-k8s.io \"ghost\" not found");

  auto clusters = c->ListClusters("ns1");
  ASSERT_TRUE(clusters.has_value());
  // The three are c1, legacy and single. c2 appears in the seed only as a label value on two
  // control planes and has no Cluster object. Tests here share the simulator, so one that added or
  // removed a Cluster in ns1 would break this count.
  EXPECT_EQ(clusters->size(), 3u);

  // Control planes are found by their cluster-name label. c2 matches both c2-a and c2-b, and since
  // exactly one is required the error gives the count 2, then the cluster name and namespace.
  auto two = c->GetKCPObjectForCluster("c2", "ns1");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(),
            "zero or multiple KCP objects found for the given cluster, 2 c2 ns1");
  EXPECT_EQ(kube::Object(c->GetKCPObjectForCluster("c1", "ns1").value()).name(), "c1-kcp");
  auto noMd = c->GetMDObjectForCluster("single", "ns1");
  ASSERT_FALSE(noMd.has_value());
  EXPECT_EQ(noMd.error().message(), "no MachineDeployment objects found for the given cluster");

  // The seed holds a core and a bootstrap provider but no infrastructure provider, and the
  // question cannot be answered without that one.
  auto regional = c->IsRegionalCluster();
  ASSERT_FALSE(regional.has_value());
  EXPECT_EQ(regional.error().message(),
            "not a valid management cluster, missing provider: InfrastructureProvider");
}

TEST_F(ClusterClientSim, SnapshotsAndMachineKeys) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto single = c->GetClusterStatusInfo("single", "ns1", nullptr);
  // single has no MachineDeployment, yet its snapshot carries no error, although
  // GetMDObjectForCluster fails for the same cluster. For ghost, further down, the same lack is
  // reported along with the other failures.
  EXPECT_FALSE(single.RetrievalError.has_value()) << single.RetrievalError->message();
  EXPECT_TRUE(single.MDObjects.empty());
  EXPECT_EQ(single.CPMachineObjects.size(), 1u);
  // A key is the machine's name and phase joined by a dash: single-cp in phase Running gives
  // single-cp-Running. The control-plane label counts by being present, since its value is "true"
  // on this machine and empty on c1-cp-1.
  EXPECT_TRUE(single.CPMachineObjects.contains("single-cp-Running"));

  auto info = c->GetClusterStatusInfo("c1", "ns1", c.get());
  EXPECT_FALSE(info.RetrievalError.has_value());
  EXPECT_TRUE(info.KubernetesVersion.starts_with("v1."));
  ASSERT_TRUE(info.ClusterObject.has_value());
  EXPECT_EQ(kube::Cluster(*info.ClusterObject).topologyVersion(), "v1.33.1");
  EXPECT_EQ(info.MDObjects.size(), 1u);
  EXPECT_TRUE(info.CPMachineObjects.contains("c1-cp-1-Running"));
  EXPECT_TRUE(info.WorkerMachineObjects.contains("c1-md-1-Provisioning"));

  // The worker moves to Running: it shows up under a new key.
  auto& dyn = c->GetClientSet().dynamic();
  auto info2 = kube::Registry::standard().lookup("cluster.x-k8s.io/v1beta2", "Machine");
  // The last argument sends the patch to the status subresource. As a merge patch it changes the
  // phase and leaves other fields alone. The change stays in the shared simulator, so c1-md-1 is
  // Running for later tests as well.
  ASSERT_TRUE(dyn.patch(info2->gvr, "ns1", "c1-md-1", kube::PatchType::MergePatch,
                        R"({"status":{"phase":"Running"}})", "status"));
  auto next = c->GetClusterStatusInfo("c1", "ns1", nullptr);
  EXPECT_TRUE(next.WorkerMachineObjects.contains("c1-md-1-Running"));
  EXPECT_FALSE(next.WorkerMachineObjects.contains("c1-md-1-Provisioning"));

  auto gone = c->GetClusterStatusInfo("ghost", "ns1", nullptr);
  ASSERT_TRUE(gone.RetrievalError.has_value());
  // Every failure is gathered, one per line; none stops the snapshot.
  EXPECT_EQ(gone.RetrievalError->message(),
            "clusters.cluster.x-k8s.io \"ghost\" not found\n"
            "zero or multiple KCP objects found for the given cluster, 0 ghost ns1\n"
            "no MachineDeployment objects found for the given cluster");
}

TEST_F(ClusterClientSim, SecretsPackagesReleases) {
  auto c = connect();
  ASSERT_TRUE(c);
  // The secret's name is the cluster name followed by "-kubeconfig", and the text is taken from
  // its value key. Secret data is base64 in the seed and comes back decoded.
  EXPECT_EQ(*c->GetKubeConfigForCluster("c1", "ns1", std::nullopt), "kubeconfig");
  // The secret named other exists but has no password key, a failure that is reported differently
  // from a secret that does not exist.
  auto noKey = c->GetSecretValue("other", "password", "ns1", PollOptions{1s, 2s});
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message(), "Unable to obtain value field from secret's data");
  // A missing secret is retried until the timeout, then reported as such.
  auto absent = c->GetSecretValue("absent", "value", "ns1", PollOptions{1s, 3s});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "secrets \"absent\" not found");

  auto all = c->GetKubernetesReleases("");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  // The argument narrows the list by version: the empty string above kept both seeded releases,
  // while v1.33 leaves out v1.32.5+build.2.
  auto some = c->GetKubernetesReleases("v1.33");
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ(kube::KubernetesRelease(some->front()).version(), "v1.33.1+build.1");

  // Releases are addressed by object name, in which "---" takes the place of the version's "+", a
  // character Kubernetes does not allow in such names. The real version is in the spec.
  ASSERT_TRUE(c->DeactivateKestrelKubernetesReleases("v1.33.1---build.1"));
  kube::KestrelKubernetesRelease kkr;
  ASSERT_TRUE(c->GetClientSet().get(kkr, "", "v1.33.1---build.1"));
  // A release is inactive when the label is present, even with an empty value. Activating it
  // therefore removes the label instead of writing another value, which the check below confirms.
  EXPECT_EQ(kkr.label("inactive"), std::optional<std::string>(""));
  ASSERT_TRUE(c->ActivateKestrelKubernetesReleases("v1.33.1---build.1"));
  ASSERT_TRUE(c->GetClientSet().get(kkr, "", "v1.33.1---build.1"));
  EXPECT_FALSE(kkr.hasLabel("inactive"));
  auto noKkr = c->DeactivateKestrelKubernetesReleases("ghost");
  ASSERT_FALSE(noKkr.has_value());
  EXPECT_TRUE(noKkr.error().message().starts_with(
      "unable to patch the Varo object with inactive label: error reading "))
      << noKkr.error().message();

  auto pkg = c->GetPackage("ghost.pkg", "ns1");
  ASSERT_FALSE(pkg.has_value());
  EXPECT_TRUE(pkg.error().message().starts_with(
      "unable to get the package: 'ghost.pkg' in namespace: 'ns1': "));
}

TEST_F(ClusterClientSim, ObjectsCreateUpdatePatchDeleteAndTimestamp) {
  auto c = connect();
  ASSERT_TRUE(c);
  kube::ConfigMap cm;
  cm.raw()["data"] = {{"k", "v"}};
  ASSERT_TRUE(c->CreateResource(cm, "cm1", "ns1"));
  // A separate object for the create that must fail leaves cm as it was for the update that
  // follows.
  kube::ConfigMap dupCm;
  auto dup = c->CreateResource(dupCm, "cm1", "ns1");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(),
            "error while creating object for \"/v1, Kind=ConfigMap\" ns1/cm1: configmaps \"cm1\" "
            "already exists");
  cm.raw()["data"]["k"] = "v2";
  ASSERT_TRUE(c->UpdateResource(cm, "cm1", "ns1"));
  kube::ConfigMap got;
  ASSERT_TRUE(c->GetResource(got, "cm1", "", nullptr, std::nullopt));  // current namespace
  EXPECT_EQ(got.data("k"), std::optional<std::string>("v2"));
  // A JSON Patch replace needs a path that already exists, which /data/k does after the create
  // above. The patched state is written back into got, so the next check needs no new read.
  ASSERT_TRUE(c->PatchResource(got, "cm1", "ns1",
                               R"([{"op":"replace","path":"/data/k","value":"v3"}])",
                               kube::PatchType::JsonPatch, PollOptions{1s, 2s}));
  EXPECT_EQ(got.data("k"), std::optional<std::string>("v3"));
  // Verify functions run on the fetched object; their errors are retried until the timeout.
  int verified = 0;
  auto notYet = c->GetResource(
      got, "cm1", "ns1",
      [&](const kube::Object&) -> Result<void> {
        ++verified;
        return fail("not ready yet");
      },
      PollOptions{1s, 2s});
  ASSERT_FALSE(notYet.has_value());
  EXPECT_EQ(notYet.error().message(), "not ready yet");
  EXPECT_EQ(verified, 2);  // at 0 and 1 seconds
  // got was filled by the reads above, so it carries the name and namespace the deletion goes by.
  // Deleting it a second time meets "not found", which is returned as an error and not taken as
  // success.
  ASSERT_TRUE(c->DeleteResource(got));
  auto again = c->DeleteResource(got);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "failed to delete /v1, Kind=ConfigMap: configmaps \"cm1\" not found");

  kube::Unstructured unknown(Json{{"apiVersion", "example.com/v1"}, {"kind", "Thing"}});
  EXPECT_EQ(c->GetResource(unknown, "x", "ns1", nullptr, std::nullopt).error().message(),
            "invalid object type");

  kube::List<kube::Machine> machines;
  // The second argument is a cluster name, not an object name: the machines labelled with c1 are
  // c1-cp-1 and c1-md-1, while single-cp is left out.
  ASSERT_TRUE(c->GetResourceList(machines, "c1", "ns1", nullptr, std::nullopt));
  EXPECT_EQ(machines.items.size(), 2u);

  // The operation stamp is written with the client's clock.
  clock_.advance(250ms);
  ASSERT_TRUE(c->patchClusterWithOperationObservedTimestamp("c1", "ns1"));
  kube::Cluster cluster;
  ASSERT_TRUE(c->GetClientSet().get(cluster, "ns1", "c1"));
  // The fake clock has not moved since the patch, so formatting its current time again gives
  // exactly the text stored in the annotation.
  EXPECT_EQ(cluster.annotation("BREVIKOperationLastObservedTimestamp"),
            std::optional<std::string>(lifecycle::formatOperationTimestamp(clock_.now())));
  auto ghost = c->PatchClusterObjectWithPollOptions("ghost", "ns1", "{}", PollOptions{1s, 1s});
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().message(),
            "unable to patch the cluster object: error reading \"cluster.x-k8s.io/v1beta2, "
            "Kind=Cluster\" ns1/ghost: clusters.cluster.x-k8s.io \"ghost\" not found");
}

TEST_F(ClusterClientSim, WaitForResourceDeletion) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Refused before any request: an unknown kind would otherwise fail the read.
  kube::Unstructured unknown(Json{{"apiVersion", "example.com/v1"}, {"kind", "Thing"}});
  auto noOptions = c->WaitForResourceDeletion(unknown, "x", "ns1", nullptr, std::nullopt);
  ASSERT_FALSE(noOptions.has_value());
  EXPECT_EQ(noOptions.error().message(), "missing pollOptions");

  kube::ConfigMap cm;
  ASSERT_TRUE(c->CreateResource(cm, "doomed", "ns1"));
  // Nothing deletes the object during this wait, so it runs out after three fake seconds. The
  // message is specific to this call and not the pollers' generic timeout text.
  auto stays = c->WaitForResourceDeletion(cm, "doomed", "ns1", nullptr, PollOptions{1s, 3s});
  ASSERT_FALSE(stays.has_value());
  EXPECT_EQ(stays.error().message(), "resource is still present");

  // Deleted while the wait runs (here by the check itself): the next pass finds it gone.
  int checks = 0;
  // The empty namespace stands for the current one, ns1, where the object was created.
  auto deleted = c->WaitForResourceDeletion(
      cm, "doomed", "",
      [&](const kube::Object& o) -> Result<void> {
        ++checks;
        return c->DeleteResource(o);
      },
      PollOptions{1s, 1min});
  EXPECT_TRUE(deleted.has_value()) << deleted.error().message();
  // The second pass ends at the read, which no longer finds the object, so the check is not called
  // again.
  EXPECT_EQ(checks, 1);
}

// The lifecycle client builds every access client through its factory: a substitute sees each
// connection and can refuse it.
class CountingFactory final : public ClusterClientFactory {
 public:
  Result<std::shared_ptr<Client>> NewClient(const std::string& kubeconfigPath,
                                            const std::string& context, Options options) override {
    // Counted before the refusal, so a refused connection is counted too.
    ++calls;
    if (refuse) return fail("refused");
    return NewClusterClientFactory()->NewClient(kubeconfigPath, context, std::move(options));
  }
  int calls = 0;
  bool refuse = false;
};

TEST_F(ClusterClientSim, LifecycleClientConnectsThroughItsFactory) {
  auto factory = std::make_shared<CountingFactory>();
  // The lifecycle client gets the fake clock as well, so waits during its connections take no real
  // time.
  operations::BrevikClient lc({.configDir = (sim_->tmp() / "brevik").string(),
                           .kubeConfig = operations::ClusterKubeConfig{sim_->kubeconfig().string(), ""},
                           .factory = factory,
                           .clock = &clock_});
  auto rows = lc.ListBREVIKClusters("ns1");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 3u);
  ASSERT_TRUE(lc.ListBREVIKClusters("ns1"));
  EXPECT_EQ(factory->calls, 2);  // nothing cached between operations

  // The factory is shared with lc, which asks it again for each listing, so switching the flag now
  // takes effect on the next call.
  factory->refuse = true;
  auto refused = lc.ListBREVIKClusters("ns1");
  ASSERT_FALSE(refused.has_value());
  // Each layer puts its own context in front, so the factory's bare "refused" stands at the end.
  EXPECT_EQ(refused.error().message(),
            "unable to get cluster client while listing kubernetes clusters: unable to get "
            "cluster client: refused");
}

// A stand-in for kubectl that records its arguments and the mode of the applied file.
std::string fakeKubectl(const std::filesystem::path& dir, const std::string& behaviour) {
  // The process id and a random number keep scripts in one directory apart. The two log files have
  // fixed names, though, so a test that counts calls needs a directory of its own.
  auto path = dir / ("kubectl-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  // The loop leaves the last argument in f, which is the file given after -f, and its mode is
  // recorded while it still exists. The behaviour text runs last, so it decides the exit status;
  // an if whose condition is false ends with 0.
  spit(path,
       "#!/bin/sh\n"
       "echo \"$@\" >> \"" +
           (dir / "kubectl.args").string() +
           "\"\n"
           "for a; do f=\"$a\"; done\n"
           "stat -c %a \"$f\" >> \"" +
           (dir / "kubectl.modes").string() + "\" 2>/dev/null\n" + behaviour,
       std::filesystem::perms::owner_all);
  return path.string();
}

TEST_F(ClusterClientSim, ApplyRefusalIsNotRetriedAndTempFileIsRemoved) {
  kubetest::TempDir work;
  Options o = fastOptions();
  o.kubectlProgram = fakeKubectl(
      work.path(),
      "echo 'Error from server (Forbidden): admission webhook \"v.local\" denied the request: no'\n"
      "exit 1\n");
  auto c = connect(std::move(o));
  ASSERT_TRUE(c);
  auto r = c->Apply("apiVersion: v1\nkind: ConfigMap\n");
  ASSERT_FALSE(r.has_value());
  // The script echoes to standard output, and that text is quoted with its line break, which is
  // why the exit status begins on a new line.
  EXPECT_EQ(r.error().message(),
            "kubectl apply failed, output: Error from server (Forbidden): admission webhook "
            "\"v.local\" denied the request: no\n: exit status 1");
  // The script appends one line per run, so the number of lines is the number of attempts.
  auto args = text::split(std::string(text::trimSpace(slurp(work.path() / "kubectl.args"))), "\n");
  ASSERT_EQ(args.size(), 1u);  // one attempt
  auto words = text::fields(args[0]);
  // connect() names no context, so the command has no --context pair and comes to five words, with
  // the file last.
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[0], "apply");
  EXPECT_EQ(words[1], "--kubeconfig");
  EXPECT_EQ(words[2], sim_->kubeconfig().string());
  EXPECT_EQ(words[3], "-f");
  EXPECT_TRUE(std::filesystem::path(words[4]).filename().string().starts_with("kubeapply-"));
  EXPECT_FALSE(std::filesystem::exists(words[4]));
  // The mode has to come from the script's log because the file itself is gone by now. 600 lets
  // only its owner read and write it.
  EXPECT_EQ(text::trimSpace(slurp(work.path() / "kubectl.modes")), "600");
}

TEST_F(ClusterClientSim, ApplyRetriesTransientFailuresAndKeepsYamlOnRequest) {
  kubetest::TempDir work;
  Options o = fastOptions();
  auto marker = work.path() / "failed-once";
  // The first run creates the marker and fails, and the second finds it and passes, so exactly one
  // retry is needed.
  o.kubectlProgram =
      fakeKubectl(work.path(), "if [ ! -e \"" + marker.string() + "\" ]; then touch \"" +
                                   marker.string() + "\"; echo 'connection refused'; exit 1; fi\n");
  // Built directly instead of through connect(), because naming the context is what adds --context
  // to the kubectl command.
  auto c = NewClient(sim_->kubeconfig().string(), "supervisor", std::move(o));
  ASSERT_TRUE(c.has_value());
  LogCapture logs;
  ScopedEnv keep("BREVIK_KEEP_APPLIED_YAML", "yes");
  ASSERT_TRUE((*c)->Apply("kind: ConfigMap\n"));
  // One failed attempt gives one five-second sleep. Connecting added none, so it succeeded at the
  // first try.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{5s}));
  auto args = text::split(std::string(text::trimSpace(slurp(work.path() / "kubectl.args"))), "\n");
  ASSERT_EQ(args.size(), 2u);
  auto words = text::fields(args[1]);
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words[3], "--context");
  EXPECT_EQ(words[4], "supervisor");
  // The --context pair moves the file from the fifth word to the seventh, index 6. The path is
  // taken from the second attempt, the one that succeeded.
  std::string kept = words[6];
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(slurp(kept), "kind: ConfigMap\n");
  bool logged = false;
  for (auto& [level, line] : logs.lines()) logged |= line == "Applied yaml saved at " + kept;
  EXPECT_TRUE(logged);
  // The environment variable made the client leave the file behind, so the test has to remove it.
  std::filesystem::remove(kept);

  // Recursive form: --recursive then --namespace, in that order.
  ASSERT_TRUE((*c)->ApplyFileRecursively("/some/dir", "ns9"));
  // The marker still exists, so this run passes at once and its arguments are the last line of the
  // log, after the two from Apply.
  args = text::split(std::string(text::trimSpace(slurp(work.path() / "kubectl.args"))), "\n");
  EXPECT_EQ(args.back(), "apply --kubeconfig " + sim_->kubeconfig().string() +
                             " --context supervisor --recursive --namespace ns9 -f /some/dir");
}

TEST_F(ClusterClientSim, ApplyWithRealKubectl) {
  // kubectlProgram keeps its default here, so the test needs a working kubectl that can reach the
  // simulator.
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: applied\n  namespace: ns1\n"
               "data:\n  a: b\n"));
  kube::ConfigMap cm;
  ASSERT_TRUE(c->GetResource(cm, "applied", "ns1", nullptr, std::nullopt));
  EXPECT_EQ(cm.data("a"), std::optional<std::string>("b"));

  Options o = fastOptions();
  o.kubectlProgram = "kubectl-that-does-not-exist";
  auto missing = connect(std::move(o));
  ASSERT_TRUE(missing);
  // The file's content does not matter because the program cannot be started. Nothing is printed
  // either, so the output part of the message is empty and two colons follow each other.
  auto r = missing->ApplyFile("/dev/null");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      "kubectl apply failed, output: : exec: \"kubectl-that-does-not-exist\": executable file "
      "not found in $PATH");
}

#endif  // SIM_BIN

}  // namespace
}  // namespace brevik::access
