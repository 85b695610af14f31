// The controllers engine in process, on a manual clock: creation, upgrade, scale, deletion and
// the scenario's stalls, failures and denials, checked through the objects the plug-in reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "controllers/automation.hpp"
#include "controllers/engine.hpp"
#include "support/sim_process.hpp"

namespace sim::controllers {
namespace {

using namespace std::chrono_literals;
using brevik::Json;
using simtest::unbase64;

// Plays the process around the engine, all in memory. The engine reads and writes the supervisor's
// store, sets timers on the scheduler and asks for workload clusters through this interface, and
// the tests look at the same objects from the other side.
class TestHost : public Host {
 public:
  // In manual mode time moves when a test calls advance(), so tests don't wait for real delays.
  // The CRDs go in before the engine or a test looks up kinds such as Cluster, and ns1 is the
  // namespace the tests create their clusters in.
  TestHost() : supervisor_("", VersionInfo{}), scheduler_(1.0, Scheduler::Mode::Manual) {
    for (auto& crd : supervisorCrds()) EXPECT_TRUE(supervisor_.store().put(crd));
    EXPECT_TRUE(supervisor_.store().put(
        {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns1"}}}}));
  }
  ObjectStore& supervisor() override { return supervisor_.store(); }
  Scheduler& scheduler() override { return scheduler_; }
  std::shared_ptr<ApiServer> startWorkload(const std::string& ns, const std::string& name,
                                           VersionInfo version) override {
    // The map and the caller share the server. After stopWorkload drops the map's entry, a test
    // that kept a pointer can still use it, while workload() answers null.
    auto s = std::make_shared<ApiServer>("/workload/" + ns + "/" + name, version);
    workloads_[ns + "/" + name] = s;
    return s;
  }
  void stopWorkload(const std::string& ns, const std::string& name) override {
    workloads_.erase(ns + "/" + name);
  }
  Result<std::string> workloadKubeconfig(const std::string& ns, const std::string& name,
                                         bool token) override {
    // Spells the arguments out in the text, so a test can tell from the stored Secret which
    // cluster and which kind of credentials were asked for: ns1, wc1 and token=false give
    // "kubeconfig of ns1/wc1 (certificate)".
    return fmt::format("kubeconfig of {}/{} ({})", ns, name, token ? "token" : "certificate");
  }
  // Null both before the engine has started the workload cluster and after it has stopped it, so
  // tests can check the timing of either.
  std::shared_ptr<ApiServer> workload(const std::string& ns, const std::string& name) {
    auto it = workloads_.find(ns + "/" + name);
    return it == workloads_.end() ? nullptr : it->second;
  }

 private:
  ApiServer supervisor_;
  Scheduler scheduler_;
  std::map<std::string, std::shared_ptr<ApiServer>> workloads_;
};

// One control-plane machine and two workers in pool np-1, so a settled cluster has three machines
// and three nodes. create() overwrites the name and, when given one, the version.
constexpr const char* kClusterYaml = R"({
  "apiVersion": "cluster.x-k8s.io/v1beta2", "kind": "Cluster",
  "metadata": {"name": "wc1", "namespace": "ns1"},
  "spec": {"topology": {
    "classRef": {"name": "builtin-generic"}, "version": "v1.33.1+build.1",
    "controlPlane": {"replicas": 1},
    "workers": {"machineDeployments": [{"class": "node-pool", "name": "np-1", "replicas": 2}]},
    "variables": [{"name": "vmClass", "value": "best-effort-small"}]}}})";

// Runs an Engine against a TestHost. A test calls start(), creates or patches clusters through the
// store, moves the clock with play() and reads the results back as JSON copies. host_ is declared
// before engine_, so the engine would be destroyed while its host still exists even without
// TearDown.
class EngineTest : public ::testing::Test {
 protected:
  // The releases go into the store before the engine starts, because the available updates are
  // worked out from them. A failed assertion here returns from start() alone and leaves engine_
  // null, which is why TearDown checks it.
  void start(scenario::Scenario sc = scenario::defaultScenario()) {
    for (const char* v :
         {"v1.32.4+build.1", "v1.33.1+build.1", "v1.33.10+build.1", "v1.34.0+build.2"})
      ASSERT_TRUE(store().put({{"apiVersion", "kubernetes.orvane.com/v1alpha1"},
                               {"kind", "KubernetesRelease"},
                               {"metadata", {{"name", releaseName(v)}}},
                               {"spec", {{"version", v}}}}));
    engine_ = std::make_unique<Engine>(host_, std::move(sc));
    engine_->start();
    settle();
  }
  void TearDown() override {
    // Lets events already queued reach the engine while it is still alive.
    if (engine_) store().waitDelivered();
    engine_.reset();
  }

  ObjectStore& store() { return host_.supervisor(); }

  // Delivers pending store events and runs what they scheduled at the current time.
  void settle() {
    // One round is not enough: a delivered event may schedule work, and that work may write
    // objects that raise new events. Six rounds is a fixed bound, so a longer chain of zero-delay
    // steps would need more. advance(0ns) runs what is due without moving the clock.
    for (int i = 0; i < 6; ++i) {
      store().waitDelivered();
      host_.scheduler().advance(0ns);
    }
  }
  // Plays `d` of scenario time in small steps.
  void play(std::chrono::milliseconds d) {
    // Small steps keep chained delays accurate: an event raised by one timer is handled before the
    // clock moves on, so the next timer starts at most about a step late. Time is rounded up to
    // whole steps, so 2100ms is 42 steps and 120ms would play 150ms.
    for (auto t = 0ms; t < d; t += 50ms) {
      settle();
      host_.scheduler().advance(50ms);
    }
    settle();
  }

  // Sends the cluster through the store's create, where admission rules apply, then settles, so
  // the engine's first reaction is visible on return. An error is recorded with ADD_FAILURE, since
  // ASSERT macros can't be used in a function that returns a value; the caller still gets the
  // Result to stop on.
  Result<ObjectPtr> create(const std::string& json, const std::string& name = "wc1",
                           const std::string& version = "") {
    Json obj = Json::parse(json);
    obj["metadata"]["name"] = name;
    if (!version.empty()) obj["spec"]["topology"]["version"] = version;
    auto t = store().types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
    auto r = store().create(*t, "ns1", obj);
    if (!r) ADD_FAILURE() << r.error().message();
    settle();
    return r;
  }
  // A JSON merge patch merges objects but replaces arrays as a whole. A patch that touches
  // machineDeployments therefore has to repeat each pool that should stay, and a pool left out is
  // removed from the topology.
  void patchCluster(const std::string& body, const std::string& name = "wc1") {
    auto t = store().types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
    ASSERT_TRUE(store().patch(*t, "ns1", name, PatchType::Merge, body));
    settle();
  }

  // Returns copies of the objects as they are now. An unregistered kind gives an empty list just
  // like a kind without objects. s defaults to the supervisor's store; cluster-scoped kinds such
  // as Node are listed with an empty ns.
  std::vector<Json> list(const std::string& apiVersion, const std::string& kind,
                         ObjectStore* s = nullptr, const std::string& ns = "ns1") {
    s = s ? s : &store();
    auto t = s->types().byKind(apiVersion, kind);
    std::vector<Json> out;
    if (!t) return out;
    for (auto& o : s->list(*t, ns).items) out.push_back(o->json);
    return out;
  }
  // The kind must be registered, as its type is used without a check. Whatever error the store
  // reports becomes nullopt, and a returned object is a snapshot that later play() calls don't
  // update.
  std::optional<Json> get(const std::string& apiVersion, const std::string& kind,
                          const std::string& name, const std::string& ns = "ns1") {
    auto t = store().types().byKind(apiVersion, kind);
    auto o = store().get(*t, ns, name);
    if (!o) return std::nullopt;
    return (*o)->json;
  }
  Json cluster(const std::string& name = "wc1") {
    auto c = get("cluster.x-k8s.io/v1beta2", "Cluster", name);
    return c ? *c : Json();
  }
  // obj is a local copy because operator[] adds missing keys: for a cluster without status the
  // loop runs over null and finds nothing. The null result can be indexed too, and its null status
  // then differs from both "True" and "False".
  Json condition(const std::string& type, const std::string& name = "wc1") {
    Json obj = cluster(name);
    for (auto& c : obj["status"]["conditions"])
      if (c["type"] == type) return c;
    return Json();
  }
  std::vector<Json> machines() { return list("cluster.x-k8s.io/v1beta2", "Machine"); }

  TestHost host_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, NewClusterBecomesAvailableWithEverythingThePluginReads) {
  start();
  ASSERT_TRUE(create(kClusterYaml));
  // Kubernetes label values may not contain "+", so the version is stored with "---" in its place.
  EXPECT_EQ(cluster()["metadata"]["labels"][kReleaseLabel], "v1.33.1---build.1");
  EXPECT_EQ(condition("ControlPlaneInitialized")["message"], "Control plane not yet initialized");

  play(2500ms);  // infrastructure ready at 2s
  EXPECT_EQ(condition("InfrastructureReady")["status"], "True");
  EXPECT_EQ(condition("ControlPlaneInitialized")["status"], "False");
  EXPECT_EQ(condition("Available")["status"], "False");
  EXPECT_EQ(cluster()["status"]["phase"], "Provisioning");
  EXPECT_EQ(host_.workload("ns1", "wc1"), nullptr);

  play(6s);
  Json c = cluster();
  EXPECT_EQ(c["status"]["phase"], "Provisioned");
  EXPECT_EQ(c["status"]["initialization"]["infrastructureProvisioned"], true);
  EXPECT_EQ(c["status"]["initialization"]["controlPlaneInitialized"], true);
  for (const char* t :
       {"InfrastructureReady", "ControlPlaneInitialized", "ControlPlaneAvailable", "Available"})
    EXPECT_EQ(condition(t)["status"], "True") << t;
  EXPECT_EQ(condition("UpdatesAvailable")["status"], "True");
  // Of the four seeded releases, v1.32.4 is older and v1.33.1 is the cluster's own, which leaves
  // two. The list runs from older to newer, with 10 compared as a number.
  EXPECT_EQ(condition("UpdatesAvailable")["message"], "[v1.33.10+build.1 v1.34.0+build.2]");

  // Machines: all running with node references, labelled for their cluster and role.
  auto ms = machines();
  ASSERT_EQ(ms.size(), 3u);
  int controlPlane = 0;
  for (auto& m : ms) {
    EXPECT_EQ(m["status"]["phase"], "Running");
    EXPECT_EQ(m["status"]["nodeRef"]["name"], m["metadata"]["name"]);
    EXPECT_EQ(m["spec"]["version"], "v1.33.1+build.1");
    EXPECT_EQ(m["metadata"]["labels"][kClusterNameLabel], "wc1");
    // Presence of the label tells the role, not its value. contains() is used because operator[]
    // on this mutable JSON would add the key to workers as well.
    if (m["metadata"]["labels"].contains(kControlPlaneLabel))
      ++controlPlane;
    else
      EXPECT_EQ(m["metadata"]["labels"][kDeploymentNameLabel], "np-1");
    EXPECT_TRUE(get("vmoperator.orvane.com/v1alpha2", "VirtualMachine",
                    m["metadata"]["name"].get<std::string>()));
  }
  EXPECT_EQ(controlPlane, 1);

  // Control plane and machine deployment counts follow the machines.
  auto kcps = list("controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane");
  ASSERT_EQ(kcps.size(), 1u);
  EXPECT_EQ(kcps[0]["metadata"]["labels"][kClusterNameLabel], "wc1");
  EXPECT_EQ(kcps[0]["spec"]["replicas"], 1);
  EXPECT_EQ(kcps[0]["status"]["readyReplicas"], 1);
  EXPECT_EQ(kcps[0]["status"]["upToDateReplicas"], 1);
  EXPECT_EQ(c["spec"]["controlPlaneRef"]["name"], kcps[0]["metadata"]["name"]);
  auto mds = list("cluster.x-k8s.io/v1beta2", "MachineDeployment");
  ASSERT_EQ(mds.size(), 1u);
  EXPECT_EQ(mds[0]["metadata"]["labels"][kDeploymentNameLabel], "np-1");
  for (const char* f : {"replicas", "readyReplicas", "upToDateReplicas"})
    EXPECT_EQ(mds[0]["status"][f], 2) << f;

  // The kubeconfig Secret carries the workload cluster's administrator kubeconfig.
  auto secret = get("v1", "Secret", "wc1-kubeconfig");
  ASSERT_TRUE(secret);
  // Secret data is base64. The decoded text is what TestHost::workloadKubeconfig returns for
  // token=false, so this also proves that the engine asked for the certificate form.
  EXPECT_EQ(unbase64((*secret)["data"]["value"]), "kubeconfig of ns1/wc1 (certificate)");
  auto wl = host_.workload("ns1", "wc1");
  ASSERT_NE(wl, nullptr);
  EXPECT_EQ(wl->version().gitVersion, "v1.33.1+build.1");
  EXPECT_EQ(list("v1", "Node", &wl->store(), "").size(), 3u);

  // Packages: every install the plug-in derives from the ClusterBootstrap exists and reconciled.
  auto bootstrap = get("run.kestrel.orvane.com/v1alpha3", "ClusterBootstrap", "wc1");
  ASSERT_TRUE(bootstrap);
  // Derives the install's name from the bootstrap: the reference names a Package, and the part of
  // its spec.refName before the first dot follows the cluster's name. A refName such as
  // "strand.example" gives "wc1-strand"; without a dot the whole name is used. A failed ASSERT
  // leaves just the lambda, so the remaining packages are still checked.
  auto expectInstall = [&](const Json& ref, ObjectStore& s, const std::string& ns) {
    auto pt = s.types().byKind("data.packaging.bastide.dev/v1alpha1", "Package");
    auto pkg = s.get(*pt, ns, ref["refName"].get<std::string>());
    ASSERT_TRUE(pkg) << ref.dump();
    std::string refName = (*pkg)->json["spec"]["refName"];
    std::string install = "wc1-" + refName.substr(0, refName.find('.'));
    auto it = s.types().byKind("packaging.bastide.dev/v1alpha1", "PackageInstall");
    auto pi = s.get(*it, ns, install);
    ASSERT_TRUE(pi) << install;
    EXPECT_EQ((*pi)->json["status"]["conditions"][0]["type"], "ReconcileSucceeded") << install;
  };
  // This one is installed next to the Cluster on the supervisor; the others go into the workload
  // cluster, in kPackageNamespace.
  expectInstall((*bootstrap)["spec"]["lodda"], store(), "ns1");
  for (const char* role : {"cni", "csi", "cpi"}) {
    EXPECT_TRUE((*bootstrap)["spec"][role]["valuesFrom"].contains("providerRef")) << role;
    expectInstall((*bootstrap)["spec"][role], wl->store(), kPackageNamespace);
  }
  for (auto& ref : (*bootstrap)["spec"]["additionalPackages"])
    expectInstall(ref, wl->store(), kPackageNamespace);
}

TEST_F(EngineTest, UpgradeRollsMachinesOneByOneAndTheServerVersionFollows) {
  start();
  ASSERT_TRUE(create(kClusterYaml));
  play(8s);
  ASSERT_EQ(condition("Available")["status"], "True");
  // The upgrade changes the version on this same running server, so the pointer taken now shows
  // both the old version and the new one.
  auto wl = host_.workload("ns1", "wc1");

  patchCluster(R"({"spec":{"topology":{"version":"v1.34.0+build.2"}}})");
  EXPECT_EQ(cluster()["metadata"]["labels"][kReleaseLabel], "v1.34.0---build.2");
  EXPECT_EQ(condition("UpdatesAvailable")["status"], "False");
  size_t most = 0;
  bool oldVersionSeenWithNewMachine = false;
  // Samples 200 times at 50ms, 10s in all, because the two facts collected here are gone once the
  // upgrade is over: the highest number of machines, and a moment when a new machine exists while
  // the API server still reports the old version.
  for (int i = 0; i < 200; ++i) {
    play(50ms);
    auto ms = machines();
    most = std::max(most, ms.size());
    bool anyNew = std::any_of(ms.begin(), ms.end(),
                              [](auto& m) { return m["spec"]["version"] == "v1.34.0+build.2"; });
    if (anyNew && wl->version().gitVersion == "v1.33.1+build.1")
      oldVersionSeenWithNewMachine = true;
  }
  EXPECT_LE(most, 4u);  // one machine beyond the three at any time
  EXPECT_TRUE(oldVersionSeenWithNewMachine);
  auto ms = machines();
  ASSERT_EQ(ms.size(), 3u);
  for (auto& m : ms) {
    EXPECT_EQ(m["spec"]["version"], "v1.34.0+build.2");
    EXPECT_EQ(m["status"]["phase"], "Running");
  }
  EXPECT_EQ(wl->version().gitVersion, "v1.34.0+build.2");
  auto nodes = list("v1", "Node", &wl->store(), "");
  ASSERT_EQ(nodes.size(), 3u);
  for (auto& n : nodes) EXPECT_EQ(n["status"]["nodeInfo"]["kubeletVersion"], "v1.34.0+build.2");
  auto kcp = list("controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane")[0];
  EXPECT_EQ(kcp["spec"]["version"], "v1.34.0+build.2");
  EXPECT_EQ(kcp["status"]["upToDateReplicas"], 1);
  EXPECT_EQ(condition("Available")["status"], "True");
  // The old machine set went with its machines.
  EXPECT_EQ(list("cluster.x-k8s.io/v1beta2", "MachineSet").size(), 1u);
}

// By default the workload's server version follows an upgrade. "keep" holds the version the
// cluster started with, and a literal version replaces it from the start, whatever the topology
// asks for.
TEST_F(EngineTest, WorkloadVersionModesKeepAndFixed) {
  auto sc = scenario::parse(R"(
clusters:
- {name: kept, workloadVersion: keep}
- {name: fixed, workloadVersion: v1.20.0}
)");
  ASSERT_TRUE(sc);
  start(*sc);
  ASSERT_TRUE(create(kClusterYaml, "kept"));
  ASSERT_TRUE(create(kClusterYaml, "fixed"));
  play(8s);
  EXPECT_EQ(host_.workload("ns1", "fixed")->version().gitVersion, "v1.20.0");
  patchCluster(R"({"spec":{"topology":{"version":"v1.34.0+build.2"}}})", "kept");
  play(10s);
  EXPECT_EQ(host_.workload("ns1", "kept")->version().gitVersion, "v1.33.1+build.1");
}

TEST_F(EngineTest, ReplicaChangesScaleMachinesAndPools) {
  start();
  ASSERT_TRUE(create(kClusterYaml));
  play(8s);
  // Scales the control plane from 1 to 3 and np-1 from 2 to 4, and adds np-2 with one machine: 3 +
  // 4 + 1 = 8 machines and nodes.
  patchCluster(
      R"({"spec":{"topology":{"controlPlane":{"replicas":3},"workers":{"machineDeployments":[
      {"class":"node-pool","name":"np-1","replicas":4},
      {"class":"node-pool","name":"np-2","replicas":1}]}}}})");
  play(10s);
  // An empty pool name counts the control plane. It would also count a worker without a pool
  // label, so a result of 3 shows in addition that no such worker exists.
  auto count = [&](const std::string& pool) {
    int n = 0;
    for (auto& m : machines()) {
      auto& l = m["metadata"]["labels"];
      bool cp = l.contains(kControlPlaneLabel);
      if ((pool.empty() && cp) || (!cp && l.value(kDeploymentNameLabel, "") == pool)) ++n;
    }
    return n;
  };
  EXPECT_EQ(count(""), 3);
  EXPECT_EQ(count("np-1"), 4);
  EXPECT_EQ(count("np-2"), 1);
  EXPECT_EQ(list("cluster.x-k8s.io/v1beta2", "MachineDeployment").size(), 2u);
  EXPECT_EQ(condition("Available")["status"], "True");
  EXPECT_EQ(list("v1", "Node", &host_.workload("ns1", "wc1")->store(), "").size(), 8u);

  // np-2 is missing from the new array, which deletes the pool and its MachineDeployment. Removed
  // machines must take their nodes with them, so 1 + 1 = 2 nodes remain.
  patchCluster(
      R"({"spec":{"topology":{"controlPlane":{"replicas":1},"workers":{"machineDeployments":[
      {"class":"node-pool","name":"np-1","replicas":1}]}}}})");
  play(10s);
  EXPECT_EQ(count(""), 1);
  EXPECT_EQ(count("np-1"), 1);
  EXPECT_EQ(count("np-2"), 0);
  EXPECT_EQ(list("cluster.x-k8s.io/v1beta2", "MachineDeployment").size(), 1u);
  auto md = list("cluster.x-k8s.io/v1beta2", "MachineDeployment")[0];
  EXPECT_EQ(md["spec"]["replicas"], 1);
  EXPECT_EQ(md["status"]["readyReplicas"], 1);
  EXPECT_EQ(list("v1", "Node", &host_.workload("ns1", "wc1")->store(), "").size(), 2u);
}

TEST_F(EngineTest, DeletedClusterGoesAwayAfterItsDelay) {
  auto sc = scenario::parse("timings: {deletion: 3s}");
  ASSERT_TRUE(sc);
  start(*sc);
  ASSERT_TRUE(create(kClusterYaml));
  play(8s);
  auto t = store().types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
  // Removal doesn't take the object away at once: it stays with phase Deleting for the configured
  // 3s, so it is still there after 2s and gone after 4s.
  ASSERT_TRUE(store().remove(*t, "ns1", "wc1"));
  settle();
  EXPECT_EQ(cluster()["status"]["phase"], "Deleting");
  play(2s);
  EXPECT_FALSE(cluster().is_null());
  play(2s);
  EXPECT_TRUE(cluster().is_null());
  EXPECT_TRUE(machines().empty());
  EXPECT_TRUE(list("controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane").empty());
  EXPECT_TRUE(list("vmoperator.orvane.com/v1alpha2", "VirtualMachine").empty());
  EXPECT_FALSE(get("v1", "Secret", "wc1-kubeconfig"));
  EXPECT_EQ(host_.workload("ns1", "wc1"), nullptr);
}

TEST_F(EngineTest, ScenarioStallsAndFailures) {
  auto sc = scenario::parse(R"(
clusters:
- {name: stuck, stall: controlPlaneInitialized}
- {name: slow-vms, stall: machineRunning}
- name: noinfra
  fail: {condition: InfrastructureReady, reason: NoCapacity, message: no host fits}
- name: badaddon
  failPackage: {package: strand, message: "values invalid"}
- {name: nodelete, stall: deletion}
)");
  ASSERT_TRUE(sc);
  start(*sc);
  for (const char* n : {"stuck", "slow-vms", "noinfra", "badaddon", "nodelete"})
    ASSERT_TRUE(create(kClusterYaml, n));
  // Far beyond the 8s in which a healthy cluster becomes available, so what is unfinished now is
  // held by its stall and not just slow.
  play(30s);

  EXPECT_EQ(condition("Available", "stuck")["status"], "False");
  EXPECT_EQ(condition("ControlPlaneInitialized", "stuck")["message"],
            "Control plane not yet initialized");

  EXPECT_EQ(condition("InfrastructureReady", "slow-vms")["status"], "True");
  EXPECT_EQ(condition("Available", "slow-vms")["status"], "False");

  // The configured reason and message appear on the failing condition and again on Available, so
  // the summary names the cause.
  for (const char* type : {"InfrastructureReady", "Available"}) {
    Json cond = condition(type, "noinfra");
    EXPECT_EQ(cond["status"], "False") << type;
    EXPECT_EQ(cond["reason"], "NoCapacity") << type;
    EXPECT_EQ(cond["message"], "no host fits") << type;
  }

  // A failed package doesn't hold back the cluster's availability, and another package in the same
  // cluster still reconciles.
  EXPECT_EQ(condition("Available", "badaddon")["status"], "True");
  auto wl = host_.workload("ns1", "badaddon");
  ASSERT_NE(wl, nullptr);
  auto it = wl->store().types().byKind("packaging.bastide.dev/v1alpha1", "PackageInstall");
  auto failed = wl->store().get(*it, kPackageNamespace, "badaddon-strand");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)->json["status"]["conditions"][0]["type"], "ReconcileFailed");
  EXPECT_EQ((*failed)->json["status"]["usefulErrorMessage"], "values invalid");
  auto fine = wl->store().get(*it, kPackageNamespace, "badaddon-aldera-cpi");
  ASSERT_TRUE(fine);
  EXPECT_EQ((*fine)->json["status"]["conditions"][0]["type"], "ReconcileSucceeded");

  // Only the stalled machine phase is missing: machines stop at Provisioned.
  for (auto& m : machines())
    if (m["metadata"]["labels"][kClusterNameLabel] == "slow-vms")
      EXPECT_EQ(m["status"]["phase"], "Provisioned");

  auto t = store().types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
  ASSERT_TRUE(store().remove(*t, "ns1", "nodelete"));
  play(20s);
  EXPECT_EQ(cluster("nodelete")["status"]["phase"], "Deleting");
}

// For this version addon state is a condition of the Cluster, and no PackageInstall appears in
// either store. The version isn't among the seeded releases, which doesn't stop the cluster from
// coming up; all of those are older, so no update is offered.
TEST_F(EngineTest, NewerReleasesReportAddonsThroughTheClusterCondition) {
  start();
  ASSERT_TRUE(create(kClusterYaml, "wc1", "v1.37.1+build.1"));
  play(5s);
  EXPECT_EQ(condition("AddonsReconciled")["status"], "False");
  play(5s);
  EXPECT_EQ(condition("AddonsReconciled")["status"], "True");
  EXPECT_EQ(condition("UpdatesAvailable")["status"], "False");
  EXPECT_EQ(cluster()["metadata"]["labels"][kReleaseLabel], "v1.37.1---build.1");
  auto wl = host_.workload("ns1", "wc1");
  ASSERT_NE(wl, nullptr);
  EXPECT_TRUE(
      list("packaging.bastide.dev/v1alpha1", "PackageInstall", &wl->store(), kPackageNamespace)
          .empty());
  EXPECT_TRUE(list("packaging.bastide.dev/v1alpha1", "PackageInstall").empty());
}

TEST_F(EngineTest, AdmissionDenialRefusesMatchingRequestsOnly) {
  auto sc = scenario::parse(R"(
admission:
- {verb: create, kind: Cluster, name: "deny-*", webhook: vcluster.example, message: "name is reserved"}
)");
  ASSERT_TRUE(sc);
  start(*sc);
  // Calls the store directly because the create() helper would record the expected refusal as a
  // test failure. The pattern "deny-*" matches "deny-me" and not "allowed", so the second cluster
  // goes through.
  Json obj = Json::parse(kClusterYaml);
  obj["metadata"]["name"] = "deny-me";
  auto t = store().types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
  auto denied = store().create(*t, "ns1", obj);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "admission webhook \"vcluster.example\" denied the request: name is reserved");
  EXPECT_TRUE(create(kClusterYaml, "allowed"));
}

TEST_F(EngineTest, SeededFinishedClustersAndClusterlessTopologiesAreLeftAlone) {
  Json finished = Json::parse(kClusterYaml);
  finished["metadata"]["name"] = "seeded";
  finished["status"] = {{"phase", "Provisioned"}};
  // Stored before the engine starts, so the engine meets it as a cluster that already has phase
  // Provisioned. It must not build machines for it or rewrite its status.
  ASSERT_TRUE(store().put(finished));
  start();
  Json plain = Json::parse(kClusterYaml);
  plain["spec"].erase("topology");
  ASSERT_TRUE(create(plain.dump(), "plain"));
  play(10s);
  EXPECT_TRUE(machines().empty());
  EXPECT_EQ(cluster("seeded")["status"], Json({{"phase", "Provisioned"}}));
  EXPECT_FALSE(cluster("plain").contains("status"));
}

// Two engines with the same default scenario have to produce the same machine names in the same
// order, so a name seen in one run stays valid in the next.
TEST_F(EngineTest, GeneratedNamesRepeatForTheSameSeed) {
  start();
  ASSERT_TRUE(create(kClusterYaml));
  play(8s);
  std::vector<std::string> first;
  for (auto& m : machines()) first.push_back(m["metadata"]["name"]);

  // other is declared before again, so the engine is destroyed before its host. This host gets no
  // KubernetesRelease objects, so the names must not depend on them.
  TestHost other;
  Engine again(other, scenario::defaultScenario());
  again.start();
  auto t = other.supervisor().types().byKind("cluster.x-k8s.io/v1beta2", "Cluster");
  ASSERT_TRUE(other.supervisor().create(*t, "ns1", Json::parse(kClusterYaml)));
  // Does by hand for the second host what settle() and play() do, as those work on host_. It runs
  // 10s against 8s in the first run; both are long enough for all three machines, so the extra
  // time must add no names.
  for (int i = 0; i < 200; ++i) {
    for (int k = 0; k < 6; ++k) {
      other.supervisor().waitDelivered();
      other.scheduler().advance(0ns);
    }
    other.scheduler().advance(50ms);
  }
  other.supervisor().waitDelivered();
  auto mt = other.supervisor().types().byKind("cluster.x-k8s.io/v1beta2", "Machine");
  std::vector<std::string> second;
  for (auto& m : other.supervisor().list(*mt, "ns1").items) second.push_back(m->name());
  EXPECT_EQ(first, second);
}

// A condition of `obj` by type: its current one, or with `v1beta1` its deprecated one.
Json conditionOf(const Json& obj, const std::string& type, bool v1beta1 = false) {
  Json::json_pointer path(v1beta1 ? "/status/deprecated/v1beta1/conditions" : "/status/conditions");
  // The checks come first because at() throws on a path that isn't there. An object without
  // status, or one whose conditions aren't an array, gives null like a missing type.
  if (!obj.contains(path) || !obj.at(path).is_array()) return Json();
  for (const auto& c : obj.at(path))
    if (c.value("type", "") == type) return c;
  return Json();
}

// "Type=Status/Reason" of a condition, "Type absent" when missing; the deprecated ones add
// "/Severity" before the reason when they have one.
std::string brief(const Json& obj, const std::string& type, bool v1beta1 = false) {
  // A deprecated condition of a waiting object gives "Ready=False/Info/WaitingForDataSecret", one
  // without severity and reason just "Ready=True". A missing condition becomes text too, so a
  // failed comparison prints something readable.
  Json c = conditionOf(obj, type, v1beta1);
  if (c.is_null()) return type + " absent";
  std::string out = type + "=" + c.value("status", "");
  if (v1beta1 && c.contains("severity")) out += "/" + c["severity"].get<std::string>();
  if (c.contains("reason")) out += "/" + c["reason"].get<std::string>();
  return out;
}

// Once settled, every object the controllers reconcile carries the current conditions of its kind
// with the reasons of a healthy object, observedGeneration and a transition time, and the
// deprecated block whose Ready the tree's READY column shows.
TEST_F(EngineTest, SettledObjectsCarryTheConditionsOfTheirKinds) {
  start();
  ASSERT_TRUE(create(kClusterYaml));
  play(12s);

  // Each text is compared with brief() as a whole. The deprecated entries here have no reason, so
  // they also demand that a healthy deprecated condition carries neither reason nor severity.
  struct Case {
    const char* apiVersion;
    const char* kind;
    std::vector<std::string> current;  // Type=Status/Reason
    std::vector<std::string> v1beta1;
  } cases[] = {
      {"cluster.x-k8s.io/v1beta2",
       "Cluster",
       {"Available=True/Available", "InfrastructureReady=True/Ready",
        "ControlPlaneInitialized=True/Initialized", "ControlPlaneAvailable=True/Available",
        "WorkersAvailable=True/Available", "MachinesReady=True/Ready",
        "MachinesUpToDate=True/UpToDate", "RemoteConnectionProbe=True/ProbeSucceeded",
        "ScalingUp=False/NotScalingUp", "ScalingDown=False/NotScalingDown",
        "Remediating=False/NotRemediating", "Deleting=False/NotDeleting", "Paused=False/NotPaused",
        "TopologyReconciled=True/ReconcileSucceeded"},
       {"Ready=True", "InfrastructureReady=True", "ControlPlaneInitialized=True",
        "ControlPlaneReady=True", "TopologyReconciled=True"}},
      {"controlplane.cluster.x-k8s.io/v1beta2",
       "KubeadmControlPlane",
       {"Available=True/Available", "Initialized=True/Initialized",
        "CertificatesAvailable=True/Available", "EtcdClusterHealthy=True/Healthy",
        "MachinesReady=True/Ready", "MachinesUpToDate=True/UpToDate",
        "ScalingUp=False/NotScalingUp", "ScalingDown=False/NotScalingDown",
        "Remediating=False/NotRemediating", "RollingOut=False/NotRollingOut",
        "Deleting=False/NotDeleting", "Paused=False/NotPaused"},
       {"Ready=True", "Available=True", "CertificatesAvailable=True", "MachinesCreated=True",
        "MachinesReady=True", "MachinesSpecUpToDate=True", "Resized=True"}},
      {"cluster.x-k8s.io/v1beta2",
       "MachineDeployment",
       {"Available=True/Available", "MachinesReady=True/Ready", "MachinesUpToDate=True/UpToDate",
        "ScalingUp=False/NotScalingUp", "ScalingDown=False/NotScalingDown",
        "Remediating=False/NotRemediating", "RollingOut=False/NotRollingOut",
        "Deleting=False/NotDeleting", "Paused=False/NotPaused"},
       {"Ready=True", "Available=True", "MachineSetReady=True"}},
      {"cluster.x-k8s.io/v1beta2",
       "MachineSet",
       {"MachinesReady=True/Ready", "MachinesUpToDate=True/UpToDate",
        "ScalingUp=False/NotScalingUp", "ScalingDown=False/NotScalingDown",
        "Remediating=False/NotRemediating", "Deleting=False/NotDeleting", "Paused=False/NotPaused"},
       {"Ready=True", "MachinesCreated=True", "MachinesReady=True", "Resized=True"}},
      {"cluster.x-k8s.io/v1beta2",
       "Machine",
       {"Available=True/Available", "Ready=True/Ready", "UpToDate=True/UpToDate",
        "BootstrapConfigReady=True/Ready", "InfrastructureReady=True/Ready",
        "NodeReady=True/NodeReady", "NodeHealthy=True/NodeHealthy", "Updating=False/NotUpdating",
        "Deleting=False/NotDeleting", "Paused=False/NotPaused"},
       {"Ready=True", "BootstrapReady=True", "InfrastructureReady=True", "NodeHealthy=True"}},
      {"orvane.infrastructure.cluster.x-k8s.io/v1beta2",
       "AlderaMachine",
       {"Ready=True/Ready", "VirtualMachineProvisioned=True/Provisioned"},
       {"Ready=True", "VMProvisioned=True"}},
      {"bootstrap.cluster.x-k8s.io/v1beta2",
       "KubeadmConfig",
       {"Ready=True/Ready", "DataSecretAvailable=True/Available"},
       {"Ready=True", "DataSecretAvailable=True"}},
  };
  for (const auto& c : cases) {
    auto objects = list(c.apiVersion, c.kind);
    // Without this, a kind with no objects would pass, since the loops below would never run.
    ASSERT_FALSE(objects.empty()) << c.kind;
    for (const auto& o : objects) {
      SCOPED_TRACE(std::string(c.kind) + " " + o["metadata"]["name"].get<std::string>());
      for (const auto& want : c.current) {
        std::string type = want.substr(0, want.find('='));
        EXPECT_EQ(brief(o, type), want);
        Json cond = conditionOf(o, type);
        EXPECT_TRUE(cond.contains("lastTransitionTime"));
        EXPECT_TRUE(cond.contains("message"));
        // A condition has to speak about the current spec, so its generation must equal the
        // object's; an object without one counts as 0. A condition that lacks the field gives
        // null, which isn't equal to 0, so it fails.
        EXPECT_EQ(cond["observedGeneration"], o.at("metadata").value("generation", 0)) << type;
      }
      for (const auto& want : c.v1beta1)
        EXPECT_EQ(brief(o, want.substr(0, want.find('=')), true), want);
    }
  }
  // Control-plane machines report their pods and etcd member too.
  for (auto& m : machines()) {
    if (!m["metadata"]["labels"].contains(kControlPlaneLabel)) continue;
    for (const char* want : {"APIServerPodHealthy=True/Running", "EtcdMemberHealthy=True/Healthy"})
      EXPECT_EQ(brief(m, std::string(want).substr(0, std::string(want).find('='))), want);
  }
}

// On the way up the reasons say what each object waits for, and the deprecated Ready carries the
// severity the tree colours by.
TEST_F(EngineTest, ConditionsFollowTheMachinesProgress) {
  start();
  ASSERT_TRUE(create(kClusterYaml));
  play(2100ms);  // infrastructure ready, the first control-plane machine just created
  auto ms = machines();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(brief(ms[0], "Ready"), "Ready=False/NotReady");
  EXPECT_EQ(brief(ms[0], "NodeReady"), "NodeReady=Unknown/NodeDoesNotExist");
  EXPECT_EQ(brief(ms[0], "Ready", true), "Ready=False/Info/WaitingForDataSecret");
  EXPECT_NE(
      conditionOf(ms[0], "Ready")["message"].get<std::string>().find("* BootstrapConfigReady: "),
      std::string::npos);
  Json c = cluster();
  EXPECT_EQ(brief(c, "MachinesReady"), "MachinesReady=False/NotReady");
  // rfind with position 0 matches at the start or not at all, so a result of 0 means the message
  // begins with the machine's name.
  EXPECT_EQ(conditionOf(c, "MachinesReady")["message"].get<std::string>().rfind(
                "* Machine " + ms[0]["metadata"]["name"].get<std::string>() + ": ", 0),
            0u);
  EXPECT_EQ(brief(c, "RemoteConnectionProbe"), "RemoteConnectionProbe=False/ProbeFailed");

  play(450ms);  // provisioning: bootstrap data there, the VM not yet
  ms = machines();
  EXPECT_EQ(brief(ms[0], "BootstrapConfigReady"), "BootstrapConfigReady=True/Ready");
  // Bootstrap data no longer holds the machine up, so the reason has moved on to the VM, while the
  // severity stays Info: this is waiting, not an error.
  EXPECT_EQ(brief(ms[0], "Ready", true), "Ready=False/Info/VMProvisionStarted");
  auto infra = get("orvane.infrastructure.cluster.x-k8s.io/v1beta2", "AlderaMachine",
                   ms[0]["metadata"]["name"].get<std::string>());
  ASSERT_TRUE(infra);
  EXPECT_EQ(brief(*infra, "Ready", true), "Ready=False/Info/VMProvisionStarted");
}

// A VM that cannot be placed: the failing reason on the infrastructure machine and the machine,
// with severity Error, rolled up through the control plane to the cluster.
TEST_F(EngineTest, ProvisioningFailureShowsOnTheMachineAndRollsUp) {
  auto sc = scenario::parse(R"(
fail:
  condition: MachineInfrastructureReady
  reason: VirtualMachineProvisionFailed
  message: no host has enough capacity for VM class best-effort-small
)");
  ASSERT_TRUE(sc);
  start(*sc);
  ASSERT_TRUE(create(kClusterYaml));
  play(20s);

  auto ms = machines();
  // The first control-plane machine never gets ready, so neither the workers nor a replacement are
  // created even after 20s.
  ASSERT_EQ(ms.size(), 1u);
  const std::string name = ms[0]["metadata"]["name"];
  EXPECT_EQ(ms[0]["status"]["phase"], "Provisioning");
  EXPECT_EQ(brief(ms[0], "InfrastructureReady"),
            "InfrastructureReady=False/VirtualMachineProvisionFailed");
  EXPECT_EQ(brief(ms[0], "Ready", true), "Ready=False/Error/VirtualMachineProvisionFailed");
  // The text ends in a line break because further entries follow the infrastructure's own.
  EXPECT_TRUE(conditionOf(ms[0], "Ready")["message"].get<std::string>().starts_with(
      "* InfrastructureReady: no host has enough capacity for VM class best-effort-small\n"));
  auto infra = get("orvane.infrastructure.cluster.x-k8s.io/v1beta2", "AlderaMachine", name);
  ASSERT_TRUE(infra);
  EXPECT_EQ(brief(*infra, "Ready", true), "Ready=False/Error/VirtualMachineProvisionFailed");

  auto kcps = list("controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane");
  ASSERT_EQ(kcps.size(), 1u);
  EXPECT_EQ(brief(kcps[0], "Ready", true), "Ready=False/Error/VirtualMachineProvisionFailed");
  EXPECT_EQ(brief(kcps[0], "MachinesReady"), "MachinesReady=False/NotReady");

  Json c = cluster();
  // The same reason and severity show on the infrastructure machine, the machine, the control
  // plane and here, so the cause can be read from the cluster alone.
  EXPECT_EQ(brief(c, "Ready", true), "Ready=False/Error/VirtualMachineProvisionFailed");
  EXPECT_EQ(brief(c, "ControlPlaneReady", true),
            "ControlPlaneReady=False/Error/VirtualMachineProvisionFailed");
  EXPECT_EQ(brief(c, "Available"), "Available=False/VirtualMachineProvisionFailed");
  EXPECT_EQ(brief(c, "ControlPlaneInitialized"),
            "ControlPlaneInitialized=False/VirtualMachineProvisionFailed");
  // Exact comparison: the cluster passes on the infrastructure line alone, without the other lines
  // of the machine's Ready message checked above.
  EXPECT_EQ(conditionOf(c, "MachinesReady")["message"],
            "* Machine " + name +
                ": * InfrastructureReady: no host has enough capacity for VM class "
                "best-effort-small");
  EXPECT_EQ(list("cluster.x-k8s.io/v1beta2", "MachineDeployment").size(), 1u);
}

// The topology controller's health checks: made from the topology's sections, named after the
// control plane and the machine deployment, updated with them and removed when switched off or
// dropped.
TEST_F(EngineTest, TopologyHealthChecksBecomeMachineHealthChecks) {
  start();
  ASSERT_TRUE(create(kClusterYaml));
  play(12s);
  const char* mhc = "MachineHealthCheck";
  const char* capi = "cluster.x-k8s.io/v1beta2";
  EXPECT_TRUE(list(capi, mhc).empty());

  // The pool's class, name and replicas are repeated because the patch replaces the array. The
  // control plane's section merges into the existing object, so its replicas stay at 1.
  patchCluster(R"({"spec":{"topology":{"controlPlane":{"healthCheck":{"enabled":true,
      "checks":{"nodeStartupTimeoutSeconds":600,
        "unhealthyNodeConditions":[{"type":"Ready","status":"False","timeoutSeconds":300}]}}},
    "workers":{"machineDeployments":[{"class":"node-pool","name":"np-1","replicas":2,
      "healthCheck":{"enabled":true,
        "checks":{"unhealthyNodeConditions":[{"type":"Ready","status":"Unknown","timeoutSeconds":120}]},
        "remediation":{"triggerIf":{"unhealthyLessThanOrEqualTo":"40%"}}}}]}}}})");
  play(1s);
  auto kcp = list("controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane").at(0);
  auto md = list(capi, "MachineDeployment").at(0);
  auto checks = list(capi, mhc);
  ASSERT_EQ(checks.size(), 2u);
  auto cp = get(capi, mhc, kcp["metadata"]["name"].get<std::string>());
  ASSERT_TRUE(cp);
  EXPECT_EQ((*cp)["spec"]["clusterName"], "wc1");
  const Json& cpSelector = (*cp)["spec"]["selector"]["matchLabels"];
  EXPECT_EQ(cpSelector.size(), 2u);
  // These labels have empty values, so a default of "-" tells a missing label from a present one;
  // a default of "" would accept both.
  EXPECT_EQ(cpSelector.value(kControlPlaneLabel, "-"), "");
  EXPECT_EQ(cpSelector.value("topology.cluster.x-k8s.io/owned", "-"), "");
  EXPECT_EQ((*cp)["spec"]["checks"]["nodeStartupTimeoutSeconds"], 600);
  EXPECT_EQ((*cp)["metadata"]["labels"][kClusterNameLabel], "wc1");
  EXPECT_EQ((*cp)["status"]["expectedMachines"], 1);
  EXPECT_EQ(brief(*cp, "RemediationAllowed"), "RemediationAllowed=True/RemediationAllowed");
  auto workers = get(capi, mhc, md["metadata"]["name"].get<std::string>());
  ASSERT_TRUE(workers);
  EXPECT_EQ((*workers)["metadata"]["labels"][kDeploymentNameLabel], "np-1");
  EXPECT_EQ((*workers)["spec"]["selector"]["matchLabels"][kDeploymentNameLabel], "np-1");
  EXPECT_EQ((*workers)["spec"]["remediation"]["triggerIf"]["unhealthyLessThanOrEqualTo"], "40%");
  EXPECT_EQ((*workers)["status"]["expectedMachines"], 2);
  for (auto& m : machines())
    EXPECT_EQ(brief(m, "HealthCheckSucceeded"), "HealthCheckSucceeded=True/HealthCheckSucceeded");

  // A changed section updates its check; switched off or dropped, the check goes.
  patchCluster(R"({"spec":{"topology":{"controlPlane":{"healthCheck":{"enabled":true,
      "checks":{"nodeStartupTimeoutSeconds":900,
        "unhealthyNodeConditions":[{"type":"Ready","status":"False","timeoutSeconds":300}]}}}}}})");
  play(1s);
  EXPECT_EQ(
      (*get(capi, mhc, kcp["metadata"]["name"].get<std::string>()))["spec"]["checks"]
                                                                   ["nodeStartupTimeoutSeconds"],
      900);
  patchCluster(R"({"spec":{"topology":{"controlPlane":{"healthCheck":{"enabled":false}}}}})");
  play(1s);
  EXPECT_FALSE(get(capi, mhc, kcp["metadata"]["name"].get<std::string>()));
  EXPECT_TRUE(get(capi, mhc, md["metadata"]["name"].get<std::string>()));
  // The pool comes back without its healthCheck section, and since arrays are replaced, that drops
  // the section.
  patchCluster(R"({"spec":{"topology":{"workers":{"machineDeployments":[
      {"class":"node-pool","name":"np-1","replicas":2}]}}}})");
  play(1s);
  EXPECT_TRUE(list(capi, mhc).empty());
  // The result of a check leaves the machines together with the check, so no outdated success
  // remains.
  for (auto& m : machines())
    EXPECT_EQ(brief(m, "HealthCheckSucceeded"), "HealthCheckSucceeded absent");
}

TEST(EngineHelpersTest, VersionOrderAndReleaseNames) {
  // want is negative when a sorts before b, positive when after. Numbers are compared as numbers,
  // so 1.33.1 comes before 1.33.10. With equal numbers, a pre-release sorts before the release and
  // a missing build before a present one. A text that is no version sorts below a real one instead
  // of failing.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.33.1+build.1", "v1.33.10+build.1", -1},
      {"v1.34.0+build.2", "v1.33.10+build.1", 1},
      {"v1.33.1+build.a", "v1.33.1+build.10", -1},  // hexadecimal 0xa < 0x10
      {"v1.33.1+build.1", "v1.33.1+build.1", 0},
      {"v1.33.1", "v1.33.1+build.1", -1},
      {"v1.33.1-rc.1", "v1.33.1", -1},
      {"garbage", "v1.0.0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(releaseName("v1.33.1+build.1"), "v1.33.1---build.1");
  // The limit lies between v1.36.2 and v1.37.0, and a higher major version counts whatever its
  // minor: v2.0.0 passes with minor 0.
  EXPECT_TRUE(reportsAddonsCondition("v1.37.0+build.1"));
  EXPECT_TRUE(reportsAddonsCondition("v2.0.0"));
  EXPECT_FALSE(reportsAddonsCondition("v1.36.2+build.9"));
  // One byte beyond a group of three needs "==", two need "=". The 0xff byte checks that bytes are
  // taken as unsigned: its top six bits are 63, "/", and the other two give 48, "w".
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("a"), "YQ==");
  EXPECT_EQ(base64("ab"), "YWI=");
  EXPECT_EQ(base64("abc\xff"), "YWJj/w==");
}

TEST(EngineHelpersTest, ConditionTimeMovesOnlyWhenStatusChanges) {
  Json conds;
  // The result says whether something changed. Repeating the same content at T2 changes nothing. A
  // new reason at T3 is stored but keeps time T1, since the status is still False; the time moves
  // to T4 with the status. The null conds becomes an array, and the entry is updated in place.
  EXPECT_TRUE(setCondition(conds, "Available", "False", "Waiting", "soon", "T1"));
  EXPECT_FALSE(setCondition(conds, "Available", "False", "Waiting", "soon", "T2"));
  EXPECT_TRUE(setCondition(conds, "Available", "False", "Other", "later", "T3"));
  EXPECT_EQ(conds[0]["lastTransitionTime"], "T1");
  EXPECT_EQ(conds[0]["reason"], "Other");
  EXPECT_TRUE(setCondition(conds, "Available", "True", "Available", "", "T4"));
  EXPECT_EQ(conds[0]["lastTransitionTime"], "T4");
  EXPECT_EQ(conds.size(), 1u);
}

TEST(AutomationEndpointTest, AnswersAsConfigured) {
  auto sc = scenario::parse(R"(
automation:
  clusters:
  - {name: locked, status: 403, message: denied}
  - {name: old, status: 404}
  - {name: older, status: 501}
)");
  ASSERT_TRUE(sc);
  // Gives the handler three outcomes to translate: NotFound, Unavailable and a kubeconfig that
  // names its arguments, so the body shows which namespace was used.
  KubeconfigLookup lookup = [](const std::string& ns,
                               const std::string& name) -> Result<std::string> {
    if (name == "missing") return brevik::fail("gone", brevik::ErrorKind::NotFound);
    if (name == "young")
      return brevik::fail("cluster \"young\" is not ready yet", brevik::ErrorKind::Unavailable);
    return "kubeconfig " + ns + "/" + name;
  };
  auto request = [&](const std::string& name, const std::string& query) {
    HttpRequest req;
    req.method = "GET";
    req.path = std::string(kAutomationPrefix) + name + "/kubeconfig";
    req.params = parseQuery(query);
    return automationKubeconfig(req, *sc, lookup);
  };
  // A configured status wins over the lookup, and without a message the standard phrase of the
  // status is used. namespace overrides supervisor_namespace. NotFound gives 404 with a text of
  // its own, not the lookup's "gone", while Unavailable gives 409 with the lookup's message. The
  // name ".." must be refused with 400, although this lookup would answer it.
  struct Case {
    const char* name;
    const char* query;
    int status;
    std::string body;
  } cases[] = {
      {"wc1", "full_name.supervisor_namespace=ns1", 200,
       Json{{"kubeconfig", base64("kubeconfig ns1/wc1")}}.dump()},
      {"wc1", "full_name.supervisor_namespace=ns1&namespace=team-b", 200,
       Json{{"kubeconfig", base64("kubeconfig team-b/wc1")}}.dump()},
      {"locked", "full_name.supervisor_namespace=ns1", 403, R"({"message":"denied"})"},
      {"old", "full_name.supervisor_namespace=ns1", 404, R"({"message":"Not Found"})"},
      {"older", "full_name.supervisor_namespace=ns1", 501, R"({"message":"Not Implemented"})"},
      {"missing", "full_name.supervisor_namespace=ns1", 404,
       R"({"message":"cluster \"missing\" not found in namespace \"ns1\""})"},
      {"young", "full_name.supervisor_namespace=ns1", 409,
       R"({"message":"cluster \"young\" is not ready yet"})"},
      {"wc1", "", 400, R"({"message":"missing query parameter full_name.supervisor_namespace"})"},
      {"..", "full_name.supervisor_namespace=ns1", 400,
       R"({"message":"invalid cluster \"..\" or namespace \"ns1\""})"},
  };
  for (const auto& c : cases) {
    auto r = request(c.name, c.query);
    EXPECT_EQ(r.status, c.status) << c.name << "?" << c.query;
    EXPECT_EQ(r.body, c.body) << c.name << "?" << c.query;
  }
}

}  // namespace
}  // namespace sim::controllers
