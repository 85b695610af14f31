// The simulator driven by the real kubectl over HTTPS, as the plug-in and operators drive it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

#include "support/sim_process.hpp"
#include "simulator.hpp"
#include "util/yamljson.hpp"

namespace {

using namespace simtest;
using nlohmann::json;

// Two documents in a fixed order: the expected outputs below list the cluster before the secret.
// ApplyCreatesThenUpdatesClusterAndSecret also edits this text by searching for "replicas: 1" and
// the token line, so those have to stay as written there.
const char* kClusterAndSecret = R"(apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata:
  name: c1
  namespace: ns1
  labels:
    run.kestrel.orvane.com/varo: v1.32.0---build.1
spec:
  topology:
    classRef:
      name: builtin-generic-v3.4.0
    version: v1.32.0
    controlPlane:
      replicas: 1
---
apiVersion: v1
kind: Secret
metadata:
  name: c1-extra
  namespace: ns1
data:
  token: Zmlyc3Q=
)";

// With exceptions switched off, broken text gives a discarded value instead of a throw. A caller
// that may meet such text has to ask is_discarded() before reading fields.
json parseJson(const std::string& text) {
  return json::parse(text, nullptr, false);
}

// Count of request-log lines with this verb whose path ends with `pathSuffix`.
int countRequests(const SimProcess& sim, const std::string& verb, const std::string& pathSuffix) {
  // Matching the end of the path keeps collections and objects apart: "/namespaces/ns1/clusters"
  // counts creates, lists and watches, but not a request for ".../clusters/c1".
  int n = 0;
  for (const auto& line : sim.requests()) {
    auto j = parseJson(line);
    // A line that does not parse as JSON is passed over, so one such line cannot end the count.
    if (j.is_discarded()) continue;
    std::string path = j.value("path", "");
    if (j.value("verb", "") == verb && path.ends_with(pathSuffix)) ++n;
  }
  return n;
}

// Checks the files a started simulator leaves in its directory, then that they work with kubectl,
// and last the exit code. stop() comes at the end because the kubectl call needs the server
// running.
TEST(SimProcessTest, WritesItsFilesAndExitsZeroOnSigterm) {
  SimProcess sim({"--namespace", "ns1"});
  ASSERT_TRUE(sim.ready());
  // Both files carry credentials, a client certificate in one and a token in the other, so only
  // their owner may read them. The mask 0777 drops the file type bits from st_mode before the
  // comparison.
  for (const char* f : {"kubeconfig", "token.kubeconfig"}) {
    struct stat st {};
    ASSERT_EQ(stat((sim.dir() / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  auto kc = brevik::yaml::parse(readFile(sim.dir() / "kubeconfig"));
  ASSERT_TRUE(kc.has_value());
  EXPECT_EQ((*kc)["current-context"], "supervisor");
  EXPECT_EQ((*kc)["contexts"][0]["context"]["namespace"], "ns1");
  EXPECT_EQ((*kc)["users"][0]["name"], "supervisor");
  EXPECT_TRUE((*kc)["users"][0]["user"].contains("client-certificate-data"));
  auto tk = brevik::yaml::parse(readFile(sim.dir() / "token.kubeconfig"));
  ASSERT_TRUE(tk.has_value());
  EXPECT_TRUE((*tk)["users"][0]["user"].contains("token"));

  // This file points at the kubeconfig instead of repeating it, so endpoint, path and context name
  // have to agree with the simulator's own. The path is compared in absolute form, because a
  // relative one would depend on the reader's working directory.
  auto cfg = brevik::yaml::parse(readFile(sim.dir() / "nimbra-config.yaml"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["currentContext"]["kubernetes"], "supervisor");
  const auto& ctx = (*cfg)["contexts"][0];
  EXPECT_EQ(ctx["name"], "supervisor");
  EXPECT_EQ(ctx["contextType"], "kubernetes");
  EXPECT_EQ(ctx["clusterOpts"]["endpoint"], sim.url());
  EXPECT_EQ(ctx["clusterOpts"]["path"], fs::absolute(sim.dir() / "kubeconfig").string());
  EXPECT_EQ(ctx["clusterOpts"]["context"], "supervisor");

  // Nothing in this test created ns1: the --namespace flag did, and it is Active at once.
  auto r = sim.kubectl({"get", "ns", "ns1", "-o", "jsonpath={.status.phase}"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Active");
  EXPECT_EQ(sim.stop(), 0);
}

// Each command line is refused for its arguments: none at all, a port that is no number, a status
// of 9, a time scale of 0, and an unknown flag. Exit code 2 with the usage text sets these apart
// from a bad seed file, which ends with 1.
TEST(SimProcessTest, RejectsBadFlags) {
  TempDir tmp;
  // The first element spells out its type because the compiler takes the list's element type from
  // it; the bare braces after it could not supply one.
  for (std::vector<std::string> args :
       {std::vector<std::string>{SIM_BIN},
        {SIM_BIN, "--dir", tmp.path().string(), "--port", "x"},
        {SIM_BIN, "--dir", tmp.path().string(), "--fault", "status=9"},
        {SIM_BIN, "--dir", tmp.path().string(), "--time-scale", "0"},
        {SIM_BIN, "--dir", tmp.path().string(), "--bogus"}}) {
    auto r = run(args, tmp.path());
    EXPECT_EQ(r.exitCode, 2) << args.back();
    EXPECT_NE(r.err.find("usage: supervisor-sim"), std::string::npos) << r.err;
  }
}

// One manifest path is applied three times: new, unchanged and edited. The request counts at the
// end cover the whole run, so they also show what the middle apply did not send.
TEST(KubectlTest, ApplyCreatesThenUpdatesClusterAndSecret) {
  SimProcess sim({"--namespace", "ns1"});
  ASSERT_TRUE(sim.ready());
  writeFile(sim.work() / "cluster.yaml", kClusterAndSecret);

  auto r = sim.kubectl({"apply", "-f", (sim.work() / "cluster.yaml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io/c1 created\nsecret/c1-extra created\n");
  // Only the creating POST is counted; the lookups kubectl makes before it are GETs.
  EXPECT_EQ(countRequests(sim, "POST", "/namespaces/ns1/clusters"), 1);
  EXPECT_EQ(countRequests(sim, "POST", "/namespaces/ns1/secrets"), 1);

  // Unchanged: nothing is sent.
  r = sim.kubectl({"apply", "-f", (sim.work() / "cluster.yaml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io/c1 unchanged\nsecret/c1-extra unchanged\n");

  std::string changed = kClusterAndSecret;
  // The lengths 11 and 15 are those of the searched texts, "replicas: 1" and "token: Zmlyc3Q=". If
  // a text were not found, replace() would throw on the npos position.
  changed.replace(changed.find("replicas: 1"), 11, "replicas: 3");
  changed.replace(changed.find("token: Zmlyc3Q="), 15, "token: YWdhaW4=");
  writeFile(sim.work() / "cluster.yaml", changed);
  r = sim.kubectl({"apply", "-f", (sim.work() / "cluster.yaml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io/c1 configured\nsecret/c1-extra configured\n");
  // Exactly one PATCH after three applies: the first one created the object and the unchanged one
  // sent nothing.
  EXPECT_EQ(countRequests(sim, "PATCH", "/namespaces/ns1/clusters/c1"), 1);
  EXPECT_EQ(countRequests(sim, "PATCH", "/namespaces/ns1/secrets/c1-extra"), 1);

  r = sim.kubectl({"get", "cluster", "c1", "-n", "ns1", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto c = parseJson(r.out);
  EXPECT_EQ(c["spec"]["topology"]["controlPlane"]["replicas"], 3);
  // The create gives generation 1 and the change of replicas from 1 to 3 makes it 2. The unchanged
  // apply in between has not raised it.
  EXPECT_EQ(c["metadata"]["generation"], 2);
  EXPECT_EQ(c["metadata"]["labels"]["run.kestrel.orvane.com/varo"], "v1.32.0---build.1");
  // kubectl apply keeps the last manifest in this annotation and computes its next patch from it,
  // so the server has to store and return it.
  EXPECT_TRUE(
      c["metadata"]["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(c["metadata"]["uid"].get<std::string>().size(), 36u);

  r = sim.kubectl({"get", "secret", "c1-extra", "-n", "ns1", "-o", "jsonpath={.data.token}"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "YWdhaW4=");  // "again"
}

// The manifests name no namespace, so -n decides where they go and a.yaml can be applied to ns1
// and again to ns2.
TEST(KubectlTest, ApplyRecursiveIntoNamespaceAndListAllNamespaces) {
  SimProcess sim({"--namespace", "ns1"});
  ASSERT_TRUE(sim.ready());
  fs::path dir = sim.work() / "manifests";
  writeFile(dir / "a.yaml",
            "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata:\n  name: a\n"
            "spec:\n  topology:\n    classRef: {name: cc}\n    version: v1.31.1\n");
  // Sits one folder deeper, so it is found only through --recursive, and it holds two kinds in one
  // file.
  writeFile(dir / "nested" / "b.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: b\ndata:\n  k: v\n---\n"
            "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata:\n  name: b\n"
            "spec:\n  paused: false\n");
  auto r = sim.kubectl({"apply", "--recursive", "-n", "ns1", "-f", dir.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  writeFile(sim.work() / "ns2.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ns2\n");
  // ns2 has to exist before anything is put into it; the end of this test shows the 404 that comes
  // otherwise.
  r = sim.kubectl({"apply", "-f", (sim.work() / "ns2.yaml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = sim.kubectl({"apply", "-n", "ns2", "-f", (dir / "a.yaml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = sim.kubectl({"get", "clusters.cluster.x-k8s.io", "-A", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto list = parseJson(r.out);
  // Three clusters: a and b in ns1 and a in ns2. The config map b is another kind and is not in
  // this list.
  ASSERT_EQ(list["items"].size(), 3u) << r.out;
  std::vector<std::string> got;
  for (auto& i : list["items"])
    got.push_back(i["metadata"]["namespace"].get<std::string>() + "/" +
                  i["metadata"]["name"].get<std::string>());
  // The order is part of the check: the list is sorted by namespace and then by name, although
  // ns2/a was created last.
  EXPECT_EQ(got, (std::vector<std::string>{"ns1/a", "ns1/b", "ns2/a"}));

  // Table view (no -o): the columns kubectl prints from the server's Table.
  r = sim.kubectl({"get", "cm", "-n", "ns1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Compared only up to the AGE column, since the age depends on how long the test has been
  // running. The 1 under DATA is the single key k.
  EXPECT_TRUE(r.out.starts_with("NAME   DATA   AGE\nb      1      ")) << r.out;

  // A missing namespace is a 404 on create, as on a real server.
  r = sim.kubectl({"apply", "-n", "nope", "-f", (dir / "a.yaml").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("namespaces \"nope\" not found"), std::string::npos) << r.err;
}

// Covers two patch types on two targets, the object itself and its status subresource, and then
// what the main resource ignores or refuses.
TEST(KubectlTest, PatchesMainResourceAndStatus) {
  SimProcess sim({"--namespace", "ns1"});
  ASSERT_TRUE(sim.ready());
  writeFile(sim.work() / "cluster.yaml", kClusterAndSecret);
  ASSERT_EQ(sim.kubectl({"apply", "-f", (sim.work() / "cluster.yaml").string()}).exitCode, 0);

  struct Case {
    std::string label;
    std::vector<std::string> args;
  };
  // The order matters. A JSON patch "add" needs its parent to exist, so the merge patch that
  // creates the status comes before the one adding observedGeneration. The label can be added
  // because the manifest already has a labels map.
  std::vector<Case> cases = {
      {"merge status",
       {"--type", "merge", "--subresource=status", "-p", R"({"status":{"phase":"Provisioning"}})"}},
      {"json status",
       {"--type", "json", "--subresource=status", "-p",
        R"([{"op":"add","path":"/status/observedGeneration","value":1}])"}},
      {"merge spec", {"--type", "merge", "-p", R"({"spec":{"paused":true}})"}},
      {"json metadata",
       {"--type", "json", "-p", R"([{"op":"add","path":"/metadata/labels/team","value":"blue"}])"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"patch", "cluster", "c1", "-n", "ns1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sim.kubectl(args);
    EXPECT_EQ(r.exitCode, 0) << c.label << ": " << r.err;
    // The plain "patched", without "(no change)", shows that each patch really altered the object.
    EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io/c1 patched\n") << c.label;
  }
  auto r = sim.kubectl({"get", "cluster", "c1", "-n", "ns1", "-o", "json"});
  auto c = parseJson(r.out);
  // Comparing the whole status shows that the second patch added its field beside the phase and
  // that nothing else got in.
  EXPECT_EQ(c["status"], json::parse(R"({"phase":"Provisioning","observedGeneration":1})"));
  EXPECT_EQ(c["spec"]["paused"], true);
  EXPECT_EQ(c["metadata"]["labels"]["team"], "blue");
  // Status and metadata patches leave the generation alone; the spec patch bumps it.
  EXPECT_EQ(c["metadata"]["generation"], 2);

  // A status written through the main resource is ignored.
  r = sim.kubectl({"patch", "cluster", "c1", "-n", "ns1", "--type", "merge", "-p",
                   R"({"status":{"phase":"Deleted"}})"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // kubectl adds "(no change)" when the object that comes back equals the one before, so the
  // status in the patch had no effect. The request still succeeds.
  EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io/c1 patched (no change)\n");

  // A JSON patch whose path does not exist is refused with 422.
  r = sim.kubectl({"patch", "cluster", "c1", "-n", "ns1", "--type", "json", "-p",
                   R"([{"op":"replace","path":"/spec/nothing/here","value":1}])"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is invalid"), std::string::npos) << r.err;
}

// A delete only marks an object that has finalizers, and the object goes when the last one is
// removed. The test first lets a waiting kubectl time out on that, then removes the finalizers
// while a second one waits.
TEST(KubectlTest, DeleteWaitsForFinalizersThroughWatch) {
  SimProcess sim({"--namespace", "ns1"});
  ASSERT_TRUE(sim.ready());
  writeFile(sim.work() / "cluster.yaml", kClusterAndSecret);
  ASSERT_EQ(sim.kubectl({"apply", "-f", (sim.work() / "cluster.yaml").string()}).exitCode, 0);

  auto r = sim.kubectl({"delete", "secret", "c1-extra", "-n", "ns1"});
  // The secret has no finalizers, so kubectl's default waiting ends right away.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "secret \"c1-extra\" deleted\n");

  ASSERT_EQ(sim.kubectl({"patch", "cluster", "c1", "-n", "ns1", "--type", "merge", "-p",
                         R"({"metadata":{"finalizers":["cluster.cluster.x-k8s.io"]}})"})
                .exitCode,
            0);
  // The server accepts this delete; what fails after a second is kubectl's wait for the object to
  // go. The mark stays on the object, as the next read shows.
  r = sim.kubectl({"delete", "cluster", "c1", "-n", "ns1", "--timeout=1s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("timed out waiting for the condition"), std::string::npos) << r.err;
  EXPECT_GE(countRequests(sim, "GET", "/namespaces/ns1/clusters"), 1);  // the list + watch

  r = sim.kubectl(
      {"get", "cluster", "c1", "-n", "ns1", "-o", "jsonpath={.metadata.deletionTimestamp}"});
  EXPECT_FALSE(r.out.empty());
  // A waiting delete sees the object go through its watch once the finalizers are emptied.
  int listsBefore = countRequests(sim, "GET", "/namespaces/ns1/clusters");
  // Runs on a thread of its own. Without std::launch::async the call could be put off until get(),
  // and the finalizers would be gone before any delete was waiting.
  auto waiting = std::async(std::launch::async, [&] {
    return sim.kubectl({"delete", "cluster", "c1", "-n", "ns1", "--timeout=30s"});
  });
  // Holds the patch back until the waiting kubectl has sent two more GETs on the collection, its
  // list and its watch. It gives up after 200 rounds of 50 ms, about 10 seconds, and then goes on
  // anyway.
  for (int i = 0;
       i < 200 && countRequests(sim, "GET", "/namespaces/ns1/clusters") < listsBefore + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Removes the whole finalizers field. As the object is already marked for deletion, this is what
  // makes it go.
  r = sim.kubectl({"patch", "cluster", "c1", "-n", "ns1", "--type", "json", "-p",
                   R"([{"op":"remove","path":"/metadata/finalizers"}])"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = waiting.get();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "cluster.cluster.x-k8s.io \"c1\" deleted\n");
  r = sim.kubectl({"get", "cluster", "c1", "-n", "ns1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error from server (NotFound): clusters.cluster.x-k8s.io \"c1\" not found\n");
}

TEST(KubectlTest, AdmissionDenialIsShownWithItsText) {
  // The denial text contains a comma, the sign that also separates the settings of a fault, so it
  // stands last. The path pattern matches the clusters collection but not that of the secrets.
  SimProcess sim({"--namespace", "ns1", "--fault",
                  "verb=POST,path=*/clusters,webhook=clusters.policy.example,deny=name c1 is "
                  "reserved, pick another"});
  ASSERT_TRUE(sim.ready());
  writeFile(sim.work() / "cluster.yaml", kClusterAndSecret);
  auto r = sim.kubectl({"apply", "-f", (sim.work() / "cluster.yaml").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error from server (Forbidden): error when creating \"" +
                       (sim.work() / "cluster.yaml").string() +
                       "\": admission webhook \"clusters.policy.example\" denied the request: name "
                       "c1 is reserved, pick another"),
            std::string::npos)
      << r.err;
  // The denied cluster does not stop kubectl from applying the next document, so the secret is
  // created although the exit code is 1.
  EXPECT_EQ(r.out, "secret/c1-extra created\n");
}

// The token file is tried as it is, and then three altered copies of the kubeconfigs each break
// one thing: no credentials, an unknown token, another CA.
TEST(KubectlTest, CredentialsAreChecked) {
  SimProcess sim({"--namespace", "ns1"});
  ASSERT_TRUE(sim.ready());
  auto r = sim.kubectl({"get", "ns", "ns1", "-o", "name"}, "token.kubeconfig");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "namespace/ns1\n");

  // No credentials: 401.
  auto kc = *brevik::yaml::parse(readFile(sim.dir() / "kubeconfig"));
  // Replaces the whole user entry, which drops the client certificate and leaves a bare name.
  kc["users"][0]["user"] = {{"username", "nobody"}};
  writeFile(sim.work() / "anon.kubeconfig", brevik::yaml::dump(kc));
  // Each altered login gets its own cache folder, so kubectl cannot use answers cached under
  // another one. HOME points into the work folder to keep the real user's settings out.
  r = run({"kubectl", "--kubeconfig", (sim.work() / "anon.kubeconfig").string(), "--cache-dir",
           (sim.work() / "cache-anon").string(), "get", "ns"},
          sim.work(), {"HOME=" + sim.work().string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the server has asked for the client to provide credentials"),
            std::string::npos)
      << r.err;

  // A token the server never issued: 401.
  auto tk = *brevik::yaml::parse(readFile(sim.dir() / "token.kubeconfig"));
  // Only the token changes; server address and CA stay valid, so the refusal can come only from
  // the token.
  tk["users"][0]["user"]["token"] = "not-a-token";
  writeFile(sim.work() / "badtoken.kubeconfig", brevik::yaml::dump(tk));
  r = run({"kubectl", "--kubeconfig", (sim.work() / "badtoken.kubeconfig").string(), "--cache-dir",
           (sim.work() / "cache-bad").string(), "get", "ns"},
          sim.work(), {"HOME=" + sim.work().string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the server has asked for the client to provide credentials"),
            std::string::npos)
      << r.err;

  // Another CA: the server's certificate is not trusted.
  auto other = sim::CertAuthority::create("someone-else");
  ASSERT_TRUE(other.has_value());
  kc = *brevik::yaml::parse(readFile(sim.dir() / "kubeconfig"));
  // Fields ending in "-data" hold base64 text in a kubeconfig, so the PEM is encoded first. The
  // client breaks off on its own side here, which is why the message speaks of the certificate and
  // not of credentials.
  kc["clusters"][0]["cluster"]["certificate-authority-data"] = sim::base64Encode((*other)->caPem());
  writeFile(sim.work() / "otherca.kubeconfig", brevik::yaml::dump(kc));
  r = run({"kubectl", "--kubeconfig", (sim.work() / "otherca.kubeconfig").string(), "--cache-dir",
           (sim.work() / "cache-ca").string(), "get", "ns"},
          sim.work(), {"HOME=" + sim.work().string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("certificate signed by unknown authority"), std::string::npos) << r.err;
}

TEST(KubectlTest, InjectedFaultsBreakTheMatchingRequestsOnly) {
  struct Case {
    std::string label;
    std::string spec;
    std::string errorText;
    // The status the request log shows for the faulty request. A dropped connection has none and
    // is logged as 0; a truncated answer is logged as 200, because the fault cuts the body and not
    // the status.
    int loggedStatus;
  };
  // client-go retries dropped connections of GETs, so the drop fires more often than it retries.
  std::vector<Case> cases = {
      {"status", "verb=GET,path=/api/v1/namespaces/ns1/secrets,status=500,count=1",
       "Error from server (InternalError)", 500},
      {"drop", "verb=GET,path=~^/api/v1/namespaces/[^/]+/secrets$,drop", "EOF", 0},
      {"truncate", "verb=GET,path=/api/v1/namespaces/ns1/secrets,truncate=20", "unexpected EOF",
       200},
  };
  // A new simulator for each case, so neither a fault nor its log lines carry over into the next.
  for (const auto& c : cases) {
    SimProcess sim({"--namespace", "ns1", "--fault", c.spec});
    ASSERT_TRUE(sim.ready()) << c.label;
    auto r = sim.kubectl({"get", "secrets", "-n", "ns1", "-o", "json", "--request-timeout=20s"});
    EXPECT_EQ(r.exitCode, 1) << c.label;
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << c.label << ": " << r.err;
    // Same server, same namespace, another resource: the fault must not touch it. The list is
    // empty, which kubectl still treats as success.
    r = sim.kubectl({"get", "configmaps", "-n", "ns1", "-o", "name"});
    EXPECT_EQ(r.exitCode, 0) << c.label << ": " << r.err;
    // Stays -1 if the path was not logged at all, which matches none of the expected values. With
    // several requests on the path, as after retries, the last one counts.
    int logged = -1;
    for (const auto& line : sim.requests()) {
      auto j = parseJson(line);
      if (j.value("path", "") == "/api/v1/namespaces/ns1/secrets") logged = j.value("status", -1);
    }
    EXPECT_EQ(logged, c.loggedStatus) << c.label;
  }
}

// Seeds come in with their status, which a write through the main resource would ignore. They are
// applied at the start, so the process is ready only once they are there.
TEST(KubectlTest, SeedsLoadObjectsWithStatus) {
  TempDir tmp;
  writeFile(tmp.path() / "seed.yaml", R"(apiVersion: run.kestrel.orvane.com/v1alpha1
kind: KestrelKubernetesRelease
metadata:
  name: v1.32.0---build.1
status:
  conditions:
  - type: Ready
    status: "True"
---
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata:
  name: seeded
  namespace: ns9
spec:
  paused: false
status:
  phase: Provisioned
)");
  // No --namespace is given, yet the seeded cluster can be listed in ns9.
  SimProcess sim({"--seed", (tmp.path() / "seed.yaml").string()});
  ASSERT_TRUE(sim.ready());
  auto r = sim.kubectl({"get", "clusters", "-n", "ns9", "-o", "jsonpath={.items[0].status.phase}"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Provisioned");
  // Also shows that the short name kkr is resolved by the server's discovery.
  r = sim.kubectl({"get", "kkr", "-o", "jsonpath={.items[0].status.conditions[0].type}"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Ready");

  writeFile(tmp.path() / "bad.yaml", "apiVersion: nope/v1\nkind: Unknown\nmetadata:\n  name: x\n");
  // An unknown kind in a seed stops the start with exit code 1, whereas a bad command line gives
  // 2.
  SimProcess bad({"--seed", (tmp.path() / "bad.yaml").string()});
  EXPECT_FALSE(bad.ready());
  EXPECT_EQ(bad.stop(), 1);
}

}  // namespace
