// The controllers end to end: the simulator process with a scenario and a time scale, driven by
// the real kubectl over HTTPS. Every wait is a bounded poll.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/sim_process.hpp"

namespace {

using simtest::unbase64;

using nlohmann::json;
namespace fs = std::filesystem;

// Scenario durations are divided by the time scale of 20 given to the simulator, so
// controlPlaneInitialized at 4s takes about 0.2 s of real time. Each special case is keyed by
// cluster name: "stuck" halts before its control plane is initialized, names matching "deny-*" are
// refused on create, and "locked" is refused only by the automation endpoint. Tests choose a
// behaviour through the name they apply, so renaming an entry here means renaming it in the tests
// too.
constexpr const char* kScenario = R"(
timings: {infrastructureReady: 2s, controlPlaneInitialized: 4s, machineRunning: 1s}
clusters:
- {name: stuck, stall: controlPlaneInitialized}
admission:
- verb: create
  kind: Cluster
  name: "deny-*"
  webhook: default.validating.cluster.kestrel.orvane.com
  message: cluster names starting with deny- are reserved
automation:
  clusters:
  - {name: locked, status: 403, message: denied}
)";

// The version, controlPlane and workers keys must stay at four spaces so that they land under
// spec.topology. One control plane replica plus two workers gives the three machines, and three
// nodes, that the tests count.
std::string clusterYaml(const std::string& name, const std::string& version = "v1.33.1+build.1") {
  return "apiVersion: cluster.x-k8s.io/v1beta2\n"
         "kind: Cluster\n"
         "metadata:\n  name: " +
         name +
         "\n  namespace: ns1\n"
         "spec:\n  topology:\n    classRef:\n      name: builtin-generic-v3.3.0\n"
         "    version: " +
         version +
         "\n"
         "    controlPlane:\n      replicas: 1\n"
         "    workers:\n      machineDeployments:\n"
         "      - {class: node-pool, name: np-1, replicas: 2}\n";
}

// GoogleTest builds a new fixture for each test, so each one starts its own simulator process and
// no clusters carry over between tests.
class ControllersKubectlTest : public ::testing::Test {
 protected:
  ControllersKubectlTest()
      : sim_({"--namespace", "ns1", "--time-scale", "20", "--scenario", scenarioPath()},
             simtest::Controllers::On) {}

  // Static because it runs in the initializer of sim_, before the fixture is complete. The
  // function-local TempDir outlives the individual fixtures, so the path stays valid for each
  // simulator started in this process; the file is simply rewritten each time.
  static std::string scenarioPath() {
    static simtest::TempDir dir;
    auto p = dir.path() / "scenario.yaml";
    simtest::writeFile(p, kScenario);
    return p.string();
  }

  simtest::CommandResult apply(const std::string& name) {
    auto file = sim_.work() / (name + ".yaml");
    simtest::writeFile(file, clusterYaml(name));
    return sim_.kubectl({"apply", "-f", file.string()});
  }

  // A failed kubectl call gives a null value and unparsable output gives a discarded one, without
  // throwing. Neither is an object, so callers that poll test is_object() before indexing.
  json getJson(std::vector<std::string> args, const std::string& kubeconfig = "kubeconfig") {
    args.insert(args.end(), {"-o", "json"});
    auto r = sim_.kubectl(args, kubeconfig);
    if (r.exitCode != 0) return json();
    return json::parse(r.out, nullptr, false);
  }

  // Returns an empty string when the cluster can't be read or doesn't have the condition yet. That
  // differs from both "True" and "False", so a poll just carries on, while a check for "False"
  // proves that the condition was really reported.
  std::string conditionStatus(const std::string& cluster, const std::string& type) {
    json c = getJson({"get", "cluster", cluster, "-n", "ns1"});
    if (!c.is_object()) return "";
    // A status without conditions yields null here, and iterating over null runs the loop zero
    // times.
    for (auto& cond : c["status"]["conditions"])
      if (cond["type"] == type) return cond["status"];
    return "";
  }

  // Polls `pred` every 100 ms, at most `tries` times.
  template <class F>
  bool eventually(F pred, int tries = 60) {
    // With the default 60 tries the sleeps add up to 6 s, and the time spent in `pred`, often a
    // kubectl run, comes on top.
    for (int i = 0; i < tries; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  json machines(const std::string& cluster) {
    return getJson(
        {"get", "machines", "-n", "ns1", "-l", "cluster.x-k8s.io/cluster-name=" + cluster});
  }

  // Writes the workload kubeconfig from the cluster's Secret and returns its file name (relative
  // to the simulator's directory, as kubectl() expects).
  std::string workloadKubeconfig(const std::string& cluster) {
    auto r = sim_.kubectl(
        {"get", "secret", cluster + "-kubeconfig", "-n", "ns1", "-o", "jsonpath={.data.value}"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Secret data is base64 in the API, so the value is decoded before kubectl can read it as a
    // kubeconfig.
    simtest::writeFile(sim_.dir() / (cluster + ".kubeconfig"), unbase64(r.out));
    return cluster + ".kubeconfig";
  }

  simtest::SimProcess sim_;
};

TEST_F(ControllersKubectlTest, AppliedClusterBecomesAvailableAndItsKubeconfigWorks) {
  ASSERT_TRUE(sim_.ready());
  auto r = apply("wc1");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return conditionStatus("wc1", "Available") == "True"; }));

  json ms = machines("wc1");
  ASSERT_EQ(ms["items"].size(), 3u);
  for (auto& m : ms["items"]) {
    EXPECT_EQ(m["status"]["phase"], "Running");
    EXPECT_EQ(m["status"]["nodeRef"]["name"], m["metadata"]["name"]);
  }
  json pkgi = getJson({"get", "packageinstalls", "-n", "ns1", "wc1-lodda-controller"});
  EXPECT_EQ(pkgi["spec"]["packageRef"]["refName"], "lodda-controller.kestrel.orvane.com");

  std::string kc = workloadKubeconfig("wc1");
  json nodes = getJson({"get", "nodes"}, kc);
  ASSERT_TRUE(nodes.is_object());
  EXPECT_EQ(nodes["items"].size(), 3u);
  // Going through the workload kubeconfig, serverVersion is that of the workload cluster, not of
  // the management API.
  json version = getJson({"version"}, kc);
  EXPECT_EQ(version["serverVersion"]["gitVersion"], "v1.33.1+build.1");

  // The automation server hands out a working kubeconfig to an authenticated caller.
  r = sim_.kubectl({"get", "--raw",
                    "/selvom/v1alpha1/clusters/wc1/kubeconfig?full_name.supervisor_namespace=ns1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json answer = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(answer.contains("kubeconfig")) << r.out;
  simtest::writeFile(sim_.dir() / "automation.kubeconfig", unbase64(answer["kubeconfig"]));
  EXPECT_EQ(getJson({"get", "nodes"}, "automation.kubeconfig")["items"].size(), 3u);

  // Creating the cluster succeeds, because the 403 entry applies to the automation request and not
  // to admission.
  ASSERT_EQ(apply("locked").exitCode, 0);
  r = sim_.kubectl(
      {"get", "--raw",
       "/selvom/v1alpha1/clusters/locked/kubeconfig?full_name.supervisor_namespace=ns1"});
  EXPECT_NE(r.exitCode, 0);
  // kubectl shows only the status line of a body that is not a Status object.
  EXPECT_NE(r.err.find("Forbidden"), std::string::npos) << r.err;
}

TEST_F(ControllersKubectlTest, UpgradeScaleAndDelete) {
  ASSERT_EQ(apply("wc2").exitCode, 0);
  ASSERT_TRUE(eventually([&] { return conditionStatus("wc2", "Available") == "True"; }));
  std::string kc = workloadKubeconfig("wc2");

  auto r = sim_.kubectl({"patch", "cluster", "wc2", "-n", "ns1", "--type", "merge", "-p",
                         R"({"spec":{"topology":{"version":"v1.34.0+build.2"}}})"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Version, phase and the exact count must hold in the same poll, so a rollout still showing an
  // old, extra or unready machine doesn't pass.
  EXPECT_TRUE(eventually([&] {
    json ms = machines("wc2");
    if (!ms.is_object() || ms["items"].size() != 3) return false;
    for (auto& m : ms["items"])
      if (m["spec"]["version"] != "v1.34.0+build.2" || m["status"]["phase"] != "Running")
        return false;
    return true;
  }));
  EXPECT_TRUE(eventually([&] {
    return getJson({"version"}, kc)["serverVersion"]["gitVersion"] == "v1.34.0+build.2";
  }));
  json c = getJson({"get", "cluster", "wc2", "-n", "ns1"});
  // A plus sign isn't allowed in a Kubernetes label value, so the label carries "---" in its
  // place.
  EXPECT_EQ(c["metadata"]["labels"]["run.kestrel.orvane.com/varo"], "v1.34.0---build.2");

  // A merge patch replaces arrays whole, so the entry repeats class and name along with the new
  // replica count.
  r = sim_.kubectl({"patch", "cluster", "wc2", "-n", "ns1", "--type", "merge", "-p",
                    R"({"spec":{"topology":{"workers":{"machineDeployments":[
                        {"class":"node-pool","name":"np-1","replicas":4}]}}}})"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(eventually([&] {
    json md = getJson({"get", "machinedeployments", "-n", "ns1", "-l",
                       "topology.cluster.x-k8s.io/deployment-name=np-1"});
    return md.is_object() && md["items"].size() == 1 &&
           md["items"][0]["status"]["readyReplicas"] == 4;
  }));
  // Four workers plus the one control plane machine.
  EXPECT_EQ(machines("wc2")["items"].size(), 5u);

  // Without --wait=false kubectl would block until the object is gone; here the poll below bounds
  // the wait instead.
  r = sim_.kubectl({"delete", "cluster", "wc2", "-n", "ns1", "--wait=false"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(eventually([&] {
    return sim_.kubectl({"get", "cluster", "wc2", "-n", "ns1"}).err.find("NotFound") !=
           std::string::npos;
  }));
  EXPECT_EQ(machines("wc2")["items"].size(), 0u);
}

TEST_F(ControllersKubectlTest, StalledClusterNeverBecomesAvailableAndDenialsFailApply) {
  auto r = apply("deny-me");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("admission webhook \"default.validating.cluster.kestrel.orvane.com\" "
                       "denied the request: cluster names starting with deny- are reserved"),
            std::string::npos)
      << r.err;

  ASSERT_EQ(apply("stuck").exitCode, 0);
  // Reaching InfrastructureReady first shows that the cluster is progressing, so what follows
  // tests the stall and not a slow start.
  ASSERT_TRUE(
      eventually([&] { return conditionStatus("stuck", "InfrastructureReady") == "True"; }));
  // Ten times the 0.2 s that an unstalled control plane needs at this scale.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // 40s of scenario time
  EXPECT_EQ(conditionStatus("stuck", "ControlPlaneInitialized"), "False");
  EXPECT_EQ(conditionStatus("stuck", "Available"), "False");
}

}  // namespace
