// The simulator in process: workload-cluster API servers, extra routes, kubeconfig minting and
// older kubectl minors, checked with the real kubectl.
#include "simulator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/sim_process.hpp"

namespace {

using namespace simtest;

// A running simulator in its own temporary directory. Members are destroyed in reverse order, so
// sim goes before tmp and the directory outlasts the simulator that uses it.
struct InProcess {
  TempDir tmp;
  std::unique_ptr<sim::Simulator> sim;

  // Creates, serves and then writes the files, in that order. The checks are EXPECTs because
  // gtest's ASSERT macros cannot be used in a constructor. The error text is only evaluated when
  // the check fails, so error() is not called on a good result.
  explicit InProcess(sim::VersionInfo version = {}) {
    sim::SimOptions o;
    o.dir = (tmp.path() / "sim").string();
    fs::create_directories(o.dir);
    o.ns = "ns1";
    o.version = version;
    auto s = sim::Simulator::create(o);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    sim = std::move(*s);
    EXPECT_TRUE(sim->serve().has_value());
    EXPECT_TRUE(sim->writeFiles().has_value());
  }
  ~InProcess() { sim->stop(); }

  // Each kubeconfig gets a cache directory named after its file. kubectl caches what a server says
  // it serves, and a shared cache could mix up two servers. HOME points into the temporary
  // directory so that the user's own kubectl settings stay out of the test.
  CommandResult kubectl(const fs::path& kubeconfig, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "kubectl", "--kubeconfig", kubeconfig.string(), "--cache-dir",
        (tmp.path() / ("cache-" + kubeconfig.filename().string())).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, tmp.path(), {"HOME=" + tmp.path().string()});
  }
};

TEST(SimulatorTest, WorkloadClustersHaveTheirOwnApiServer) {
  InProcess p;
  // A version of its own lets the test tell which API server answered.
  auto wl = p.sim->addApiServer(sim::workloadPrefix("ns1", "c1"), {.gitVersion = "v1.31.4"});
  for (auto cred : {sim::Credential::ClientCertificate, sim::Credential::Token}) {
    auto kc = p.sim->kubeconfig(wl->prefix(), "c1-admin", cred);
    ASSERT_TRUE(kc.has_value());
    // Different file names also give the two credentials different kubectl caches, because
    // kubectl() derives the cache directory from the name.
    fs::path file = p.tmp.path() / (cred == sim::Credential::Token ? "wl-token" : "wl-cert");
    writeFile(file, *kc);

    auto r = p.kubectl(file, {"version", "-o", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["serverVersion"]["gitVersion"], "v1.31.4");

    writeFile(
        p.tmp.path() / "cm.yaml",
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: only-here\n  namespace: default\n");
    // On the second round the ConfigMap already exists, so kubectl's output differs between
    // rounds. Only the exit code is checked here, and the get below confirms the object.
    r = p.kubectl(file, {"apply", "-f", (p.tmp.path() / "cm.yaml").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = p.kubectl(file, {"get", "cm", "-n", "default", "-o", "name"});
    EXPECT_EQ(r.out, "configmap/only-here\n");
  }
  // The Supervisor does not see the workload cluster's objects.
  auto r =
      p.kubectl(fs::path(p.sim->options().dir) / "kubeconfig", {"get", "cm", "-A", "-o", "name"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The ConfigMap applied above must be missing from this listing of all namespaces, so the two
  // servers do not share objects.
  EXPECT_EQ(r.out, "");

  // A workload token is no good on the Supervisor.
  auto kc = p.sim->kubeconfig(wl->prefix(), "c1-admin", sim::Credential::Token);
  auto doc = *brevik::yaml::parse(*kc);
  // Only the server address is swapped. The request then reaches the Supervisor with the workload
  // cluster's token.
  doc["clusters"][0]["cluster"]["server"] = p.sim->url();
  writeFile(p.tmp.path() / "cross", brevik::yaml::dump(doc));
  r = p.kubectl(p.tmp.path() / "cross", {"get", "ns"});
  EXPECT_EQ(r.exitCode, 1);
  // This is part of the text kubectl prints when a server answers 401, so the call failed on its
  // credentials and not on the connection.
  EXPECT_NE(r.err.find("provide credentials"), std::string::npos) << r.err;

  // Removed: 404 through the Supervisor's paths... the prefix is gone.
  p.sim->removeApiServer(wl->prefix());
  EXPECT_EQ(p.sim->apiServer(wl->prefix()), nullptr);
}

TEST(SimulatorTest, ExtraRoutesServeBeforeTheApiServers) {
  InProcess p;
  // The handler echoes what it was given. With RouteAuth::None an anonymous caller gets through
  // and its user is empty, and %20 in the query must arrive decoded, so c%201 becomes "c 1".
  p.sim->addRoute(
      "GET", "/pellar/kubeconfig",
      [](const sim::HttpRequest& req) {
        return sim::HttpResponse::json(
            200, nlohmann::json{{"user", req.user}, {"q", req.param("cluster")}}.dump());
      },
      sim::RouteAuth::None);
  auto r = run({"curl", "-sk", p.sim->url() + "/pellar/kubeconfig?cluster=c%201"}, p.tmp.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Both sides are parsed, so spacing and key order in the response do not matter.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"({"user":"","q":"c 1"})"));
  // Routes with RouteAuth::Required (the default) refuse anonymous callers.
  p.sim->addRoute("GET", "/private",
                  [](const sim::HttpRequest&) { return sim::HttpResponse::text(200, "x"); });
  // curl discards the body and prints only the status code. The handler would answer 200, so a 401
  // shows that the request was stopped before it.
  r = run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", p.sim->url() + "/private"},
          p.tmp.path());
  EXPECT_EQ(r.out, "401");
}

TEST(SimulatorTest, ApplyWorksForEveryKubectlMinor) {
  for (const char* v : {"v1.27.16", "v1.29.3", "v1.33.1"}) {
    // Each version gets a new simulator and directory, so the first apply has to create the
    // objects every time.
    InProcess p({.gitVersion = v});
    // One custom resource and one built-in kind, because kubectl apply patches them differently: a
    // JSON merge patch for the Cluster and a strategic merge patch for the Secret.
    writeFile(p.tmp.path() / "c.yaml",
              "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata:\n  name: c1\n"
              "  namespace: ns1\nspec:\n  paused: false\n---\napiVersion: v1\nkind: Secret\n"
              "metadata:\n  name: s1\n  namespace: ns1\nstringData:\n  a: b\n");
    fs::path kc = fs::path(p.sim->options().dir) / "kubeconfig";
    auto r = p.kubectl(kc, {"apply", "-f", (p.tmp.path() / "c.yaml").string()});
    EXPECT_EQ(r.exitCode, 0) << v << ": " << r.err;
    EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io/c1 created\nsecret/s1 created\n") << v;
    // Changes one field in each object. The output must then say "configured", as kubectl prints
    // "unchanged" when an apply has no effect.
    writeFile(p.tmp.path() / "c.yaml",
              "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata:\n  name: c1\n"
              "  namespace: ns1\nspec:\n  paused: true\n---\napiVersion: v1\nkind: Secret\n"
              "metadata:\n  name: s1\n  namespace: ns1\nstringData:\n  a: c\n");
    r = p.kubectl(kc, {"apply", "-f", (p.tmp.path() / "c.yaml").string()});
    EXPECT_EQ(r.exitCode, 0) << v << ": " << r.err;
    EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io/c1 configured\nsecret/s1 configured\n") << v;
  }
}

TEST(SimulatorTest, CreatedCrdIsServed) {
  InProcess p;
  // The schema keeps unknown fields, so spec.size survives although it is not declared, and the
  // Size column can read it through its jsonPath.
  writeFile(p.tmp.path() / "crd.yaml", R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.dev
spec:
  group: example.dev
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
    additionalPrinterColumns:
    - {name: Size, type: integer, jsonPath: .spec.size}
)");
  fs::path kc = fs::path(p.sim->options().dir) / "kubeconfig";
  auto r = p.kubectl(kc, {"apply", "-f", (p.tmp.path() / "crd.yaml").string()});
  // The later steps need the new kind to be served, so a failure here ends the test.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  writeFile(p.tmp.path() / "w.yaml",
            "apiVersion: example.dev/v1\nkind: Widget\nmetadata:\n  name: w1\n  namespace: ns1\n"
            "spec:\n  size: 7\n");
  r = p.kubectl(kc, {"apply", "-f", (p.tmp.path() / "w.yaml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The short name wd comes from the definition, so kubectl can resolve it only if the simulator
  // announces it in discovery.
  r = p.kubectl(kc, {"get", "wd", "-n", "ns1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The comparison stops before the age, which depends on how long the test took.
  EXPECT_TRUE(r.out.starts_with("NAME   SIZE   AGE\nw1     7      ")) << r.out;
}

}  // namespace
