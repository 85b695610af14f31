// Definitions with schemas: the simulator refuses, prunes and defaults as a real API server does.
// In process over a small definition, and with the real kubectl over the reference Cluster API
// definitions (skipped when they are not there).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apiserver.hpp"
#include "support/sim_process.hpp"

namespace {

using namespace simtest;
using sim::Json;

// A Widget whose spec needs a size from a fixed set, with a defaulted color.
const char* kWidgetCrd = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.x.example.com"},
  "spec": {"group": "x.example.com", "scope": "Namespaced",
    "names": {"plural": "widgets", "singular": "widget", "kind": "Widget"},
    "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
      "schema": {"openAPIV3Schema": {"type": "object", "properties": {
        "spec": {"type": "object", "required": ["size"], "properties": {
          "size": {"type": "string", "enum": ["S", "M"]},
          "count": {"type": "integer", "minimum": 1},
          "color": {"type": "string", "default": "blue"}}},
        "status": {"type": "object", "properties": {
          "conditions": {"type": "array", "items": {"type": "object",
            "required": ["type", "status", "message"],
            "properties": {"type": {"type": "string"}, "status": {"type": "string"},
                           "message": {"type": "string"}}}}}}}}}}]}})";

// Drives the API server in process, with no socket and no kubectl. The constructor puts the Widget
// definition straight into the store, and send() then hands requests to the server's handle().
// Each test makes its own Api, so the w1 one test creates is not there in the next.
struct Api {
  sim::ApiServer api{"", {}};
  // An EXPECT, because gtest's fatal assertions cannot be used in a constructor. A definition the
  // store refuses is therefore reported here while the test body still runs.
  Api() { EXPECT_TRUE(api.store().put(Json::parse(kWidgetCrd)).has_value()); }
  // Fills in by hand what an HTTP front end would read off the wire, so the path, the raw query
  // and the parsed parameters have to agree. A GET passes an empty Json, whose dump() is the text
  // "null", so its body is not empty.
  sim::HttpResponse send(const std::string& method, const std::string& path, const Json& body,
                         const std::string& query = "") {
    sim::HttpRequest r;
    r.method = method;
    r.path = r.fullPath = path;
    r.rawQuery = query;
    r.params = sim::parseQuery(query);
    // A PATCH goes out as a merge patch: the body names just the fields to change, and the rest of
    // the stored object stays. The other methods send a whole object as plain JSON.
    r.headers["Content-Type"] =
        method == "PATCH" ? "application/merge-patch+json" : "application/json";
    r.body = body.dump();
    // The caller's identity is set directly, so no credentials are presented in these tests.
    r.user = "admin";
    return api.handle(r);
  }
};

// The collection path, which has to match the group, version and plural in kWidgetCrd. Single
// objects are reached by appending "/w1" to it.
const std::string kWidgets = "/apis/x.example.com/v1/namespaces/default/widgets";

// The posted spec breaks two rules at once: the required size is missing and count is 0 where the
// minimum is 1. Both have to come back in the same answer instead of the first one hiding the
// second.
TEST(CrdSchemaTest, RefusalsCarryOneCausePerField) {
  Api a;
  auto r =
      a.send("POST", kWidgets, Json::parse(R"({"apiVersion": "x.example.com/v1", "kind": "Widget",
                                  "metadata": {"name": "w1"}, "spec": {"count": 0}})"));
  ASSERT_EQ(r.status, 422) << r.body;
  Json s = Json::parse(r.body);
  EXPECT_EQ(s["reason"], "Invalid");
  // Compared whole, so the order counts too: the missing field comes before the bad value. Two
  // errors stand in square brackets; a single one, as in the controller write of the next test,
  // stands without them.
  EXPECT_EQ(s["message"],
            "Widget.x.example.com \"w1\" is invalid: [spec.size: Required value, spec.count: "
            "Invalid value: 0: spec.count in body should be greater than or equal to 1]");
  EXPECT_EQ(s["details"]["name"], "w1");
  EXPECT_EQ(s["details"]["group"], "x.example.com");
  EXPECT_EQ(s["details"]["kind"], "Widget");
  // Each cause splits one error of the message above: "spec.size: Required value" becomes the
  // field "spec.size" and the message "Required value". For count, the message itself still
  // repeats the path after the value.
  EXPECT_EQ(s["details"]["causes"],
            Json::parse(R"([{"reason": "FieldValueRequired", "message": "Required value",
                             "field": "spec.size"},
                            {"reason": "FieldValueInvalid",
                             "message": "Invalid value: 0: spec.count in body should be greater than or equal to 1",
                             "field": "spec.count"}])"));
}

// The steps share one object and depend on their order. w1 is created with size S, then four
// writes to it are refused, and the last line reads it back to see that S is still there.
TEST(CrdSchemaTest, WritesArePrunedDefaultedAndCheckedOnEveryPath) {
  Api a;
  // Create: the unknown field goes (with a warning), the default comes.
  auto r =
      a.send("POST", kWidgets, Json::parse(R"({"apiVersion": "x.example.com/v1", "kind": "Widget",
                                  "metadata": {"name": "w1"}, "spec": {"size": "S", "shape": 1}})"));
  // Fatal, since the later patches need w1 to exist.
  ASSERT_EQ(r.status, 201) << r.body;
  Json w = Json::parse(r.body);
  EXPECT_FALSE(w["spec"].contains("shape"));
  EXPECT_EQ(w["spec"]["color"], "blue");
  // The expected header value reads 299 - "unknown field \"spec.shape\"": the code, a dash for the
  // agent, and a quoted text whose inner quotes are escaped. The second level of backslashes
  // belongs to the C++ literal.
  bool warned = false;
  for (const auto& [k, v] : r.headers)
    if (k == "Warning" && v == "299 - \"unknown field \\\"spec.shape\\\"\"") warned = true;
  EXPECT_TRUE(warned);

  // Strict refuses what it would drop.
  r = a.send("PATCH", kWidgets + "/w1", Json::parse(R"({"spec": {"shape": 2}})"),
             "fieldValidation=Strict");
  // 400 and not 422: under strict validation an unknown field counts as a decoding error, not as a
  // breach of the schema.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["message"], "strict decoding error: unknown field \"spec.shape\"");

  // Patch and status writes are checked too.
  r = a.send("PATCH", kWidgets + "/w1", Json::parse(R"({"spec": {"size": "XL"}})"));
  // The patch by itself is well formed. It is refused because its result would have a size outside
  // the enum of S and M.
  EXPECT_EQ(r.status, 422);
  // The search runs over the raw JSON body, where the quotes inside the message are escaped, hence
  // a backslash before each quote in the expected text.
  EXPECT_NE(r.body.find("spec.size: Unsupported value: \\\"XL\\\": supported values: "
                        "\\\"S\\\", \\\"M\\\""),
            std::string::npos)
      << r.body;
  // The condition has its type and status but lacks the message, which the definition also
  // requires. The error path carries the index of the array item, here 0.
  r = a.send("PATCH", kWidgets + "/w1/status",
             Json::parse(R"({"status": {"conditions": [{"type": "Ready", "status": "True"}]}})"));
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("status.conditions[0].message: Required value"), std::string::npos)
      << r.body;

  // Controller writes: a refused one leaves the object as it was, and says so on stderr.
  auto t = a.api.store().types().byKind("x.example.com/v1", "Widget");
  // The store's own calls take the resolved type rather than a URL path, so it is looked up once
  // for both mutate() and get().
  ASSERT_TRUE(t);
  ::testing::internal::CaptureStderr();
  // The callback reports success after removing the required size, so the refusal can come only
  // from the check of the edited object, not from the callback.
  auto m = a.api.store().mutate(*t, "default", "w1", [](Json& o) {
    o["spec"].erase("size");
    return sim::ok();
  });
  // The capture started before mutate() and ends here. The comparison covers everything written in
  // between, so one extra line on stderr fails the test as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "supervisor-sim: a controller write was refused: Widget.x.example.com \"w1\" is "
            "invalid: spec.size: Required value\n");
  // Fatal, because the next line reads the error, which is there only when the write failed.
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is(brevik::ErrorKind::Invalid));
  EXPECT_EQ((*a.api.store().get(*t, "default", "w1"))->json["spec"]["size"], "S");
}

TEST(CrdSchemaTest, TheOpenApiDocumentServesTheSchema) {
  Api a;
  sim::HttpRequest r;
  r.method = "GET";
  r.path = r.fullPath = "/openapi/v3/apis/x.example.com/v1";
  r.user = "admin";
  auto res = a.api.handle(r);
  ASSERT_EQ(res.status, 200);
  Json doc = Json::parse(res.body);
  // The schema's key is the group with its parts reversed, then version and kind: x.example.com,
  // v1 and Widget give com.example.x.v1.Widget.
  const Json& s = doc["components"]["schemas"]["com.example.x.v1.Widget"];
  EXPECT_EQ(s["properties"]["spec"]["required"], Json::array({"size"}));
  // Clients such as kubectl explain use this extension to find the schema that belongs to a kind.
  EXPECT_EQ(s["x-kubernetes-group-version-kind"][0]["kind"], "Widget");
}

// ---- the reference definitions through kubectl ------------------------------------------------

// A kind is served once per group: a second definition of it is kept with its names refused and
// serves nothing, as an API server does; two loaded definitions of one kind stop the start.
TEST(CrdSchemaTest, ASecondDefinitionOfAKindIsRefused) {
  Api a;
  // A copy of the first definition with another object name, plural and singular. The kind stays
  // Widget, so it is the one name that clashes.
  Json second = Json::parse(kWidgetCrd);
  second["metadata"]["name"] = "gadgets.x.example.com";
  second["spec"]["names"] = {{"plural", "gadgets"}, {"singular", "gadget"}, {"kind", "Widget"}};
  auto r = a.send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", second);
  // The create itself succeeds; the conflict shows only in the status of the stored definition.
  ASSERT_EQ(r.status, 201) << r.body;
  Json status = Json::parse(r.body)["status"];
  // Fatal, as both conditions are read by index below. The first explains the conflict, while the
  // second is checked only for being False.
  ASSERT_EQ(status["conditions"].size(), 2u);
  EXPECT_EQ(status["conditions"][0]["type"], "NamesAccepted");
  EXPECT_EQ(status["conditions"][0]["status"], "False");
  EXPECT_EQ(status["conditions"][0]["reason"], "KindConflict");
  EXPECT_EQ(status["conditions"][0]["message"], "\"Widget\" is already in use");
  EXPECT_EQ(status["conditions"][1]["status"], "False");
  EXPECT_EQ(a.send("GET", "/apis/x.example.com/v1/namespaces/default/gadgets", Json()).status, 404);
  // The kind still leads to the first definition's plural, so the newcomer has not taken over the
  // lookup.
  EXPECT_EQ(a.api.store().types().byKind("x.example.com/v1", "Widget")->resource, "widgets");
  EXPECT_EQ(a.send("GET", kWidgets, Json()).status, 200);

  // The same pair as files for a real simulator process. Here the conflict stops the start: the
  // process does not become ready and its exit code is not zero.
  TempDir dir;
  writeFile(dir.path() / "a.json", kWidgetCrd);
  writeFile(dir.path() / "b.json", second.dump());
  SimProcess twice({"--crds", dir.path().string()});
  EXPECT_FALSE(twice.ready());
  EXPECT_NE(twice.stop(), 0);
}

// Gives each test a simulator process of its own and an apply() that runs kubectl against it.
// Nothing is shared between the tests, so names such as md1 and kc1 can come back.
class ReferenceCrdsTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies use sim_
  // without checking it.
  void SetUp() override {
    if (clusterApiCrds().empty())
      GTEST_SKIP() << "the reference Cluster API definitions are not there (set "
                      "CLUSTER_API_CRDS to their folder)";
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--namespace", "ns1"});
    ASSERT_TRUE(sim_->ready());
  }
  // Writes the manifest to a numbered file, obj-0.yaml and then obj-1.yaml, so a second apply in
  // one test leaves the first file alone. Extra flags are added after the file argument.
  CommandResult apply(const std::string& yaml, std::vector<std::string> extra = {}) {
    fs::path f = sim_->work() / ("obj-" + std::to_string(files_++) + ".yaml");
    writeFile(f, yaml);
    std::vector<std::string> args = {"apply", "-f", f.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return sim_->kubectl(args);
  }
  // A pointer, because the process may start only once SetUp has decided not to skip.
  std::unique_ptr<SimProcess> sim_;
  int files_ = 0;
};

// kubectl lists several errors as lines starting with "* " and prints a single one directly after
// "is invalid: ". The expected texts with a star therefore match only when the server reported
// more than one error.
TEST_F(ReferenceCrdsTest, ObjectsWithoutRequiredFieldsAreRefused) {
  struct Case {
    const char* yaml;
    // Parts to look for in stderr. Each has to appear, but the answer may hold further errors.
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"apiVersion: cluster.x-k8s.io/v1beta2\nkind: ClusterClass\n"
       "metadata: {name: cc1, namespace: ns1}\nspec: {}\n",
       {"The ClusterClass \"cc1\" is invalid: ", "* spec.controlPlane: Required value",
        "* spec.infrastructure: Required value"}},
      {"apiVersion: cluster.x-k8s.io/v1beta2\nkind: MachineDeployment\n"
       "metadata: {name: md1, namespace: ns1}\nspec: {clusterName: c1}\n",
       {"* spec.selector: Required value", "* spec.template: Required value"}},
      {"apiVersion: cluster.x-k8s.io/v1beta2\nkind: Machine\n"
       "metadata: {name: m1, namespace: ns1}\nspec: {clusterName: c1}\n",
       {"* spec.bootstrap: Required value"}},
  };
  for (const auto& c : cases) {
    auto r = apply(c.yaml);
    EXPECT_EQ(r.exitCode, 1) << c.yaml;
    for (const auto& e : c.errors) EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
  }

  // A condition without its message, written through the status subresource.
  ASSERT_EQ(apply("apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\n"
                  "metadata: {name: c1, namespace: ns1}\nspec: {paused: false}\n")
                .exitCode,
            0);
  // The condition is complete except for its message, so that field is what the refusal has to
  // name.
  auto r =
      sim_->kubectl({"patch", "clusters.cluster.x-k8s.io", "c1", "-n", "ns1",
                     "--subresource=status", "--type=merge", "-p",
                     R"({"status":{"conditions":[{"type":"Ready","status":"True","reason":"Ready",)"
                     R"("lastTransitionTime":"2026-01-01T00:00:00Z"}]}})"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("status.conditions[0].message: Required value"), std::string::npos) << r.err;
}

// Both objects break a single rule, and the other fields the schemas ask for are filled in. The
// error therefore follows "is invalid: " on the same line instead of standing in a list.
TEST_F(ReferenceCrdsTest, WrongTypesAndValuesAreRefusedInTheServersWords) {
  auto r = apply(
      "apiVersion: cluster.x-k8s.io/v1beta2\nkind: MachineDeployment\n"
      "metadata: {name: md1, namespace: ns1}\n"
      "spec:\n  clusterName: c1\n  replicas: three\n  selector: {matchLabels: {a: b}}\n"
      "  template:\n    metadata: {labels: {a: b}}\n    spec:\n      clusterName: c1\n"
      "      bootstrap: {dataSecretName: s}\n"
      "      infrastructureRef: {apiGroup: infra.example.com, kind: M, name: m}\n");
  EXPECT_EQ(r.exitCode, 1);
  // For a wrong type the message quotes the type that was found, "string", and not the value
  // three.
  EXPECT_NE(r.err.find("The MachineDeployment \"md1\" is invalid: spec.replicas: Invalid value: "
                       "\"string\": spec.replicas in body must be of type integer: \"string\""),
            std::string::npos)
      << r.err;

  r = apply(
      "apiVersion: bootstrap.cluster.x-k8s.io/v1beta2\nkind: KubeadmConfig\n"
      "metadata: {name: kc1, namespace: ns1}\nspec: {format: yaml}\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("spec.format: Unsupported value: \"yaml\": supported values: "
                       "\"cloud-config\", \"ignition\""),
            std::string::npos)
      << r.err;
}

TEST_F(ReferenceCrdsTest, UnknownFieldsArePrunedAndDefaultsApplied) {
  // Used twice unchanged, so the two applies differ only in the validation flag. The fileKeyRef
  // leaves out "optional" on purpose: its default is looked for at the end.
  const std::string kc =
      "apiVersion: bootstrap.cluster.x-k8s.io/v1beta2\nkind: KubeadmConfig\n"
      "metadata: {name: kc1, namespace: ns1}\n"
      "spec:\n  format: cloud-config\n  color: red\n  clusterConfiguration:\n    apiServer:\n"
      "      extraEnvs:\n      - name: TOKEN\n        valueFrom:\n"
      "          fileKeyRef: {path: env, key: token, volumeName: secrets}\n";
  // kubectl asks for strict field validation: the unknown field is refused...
  auto r = apply(kc);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("strict decoding error: unknown field \"spec.color\""), std::string::npos)
      << r.err;
  // ...and dropped without it.
  r = apply(kc, {"--validate=false"});
  // This apply has to create the object, as the strict one before it was refused and stored
  // nothing.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = sim_->kubectl(
      {"get", "kubeadmconfigs.bootstrap.cluster.x-k8s.io", "kc1", "-n", "ns1", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  EXPECT_FALSE(got["spec"].contains("color"));
  // Shows that defaults are filled in deep inside the object, here below an item of the extraEnvs
  // list.
  EXPECT_EQ(got["spec"]["clusterConfiguration"]["apiServer"]["extraEnvs"][0]["valueFrom"]
               ["fileKeyRef"]["optional"],
            false);

  // kubectl explain reads the served schema.
  r = sim_->kubectl({"explain", "machinedeployments.spec.replicas"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("replicas <integer>"), std::string::npos) << r.out;
}

// A caller may read the log as soon as kubectl has exited. If the line were written after the
// answer, such a read could come too early, so the check below has no wait and no retry. Five
// rounds give that race several chances to show.
TEST_F(ReferenceCrdsTest, TheRequestLineIsLoggedBeforeTheAnswer) {
  for (int i = 0; i < 5; ++i) {
    std::string name = "cm-" + std::to_string(i);
    // The config map does not exist. With --ignore-not-found kubectl still sends the request but
    // exits 0.
    auto r = sim_->kubectl({"get", "configmap", name, "-n", "ns1", "--ignore-not-found"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Read at once, as a check right after a command does.
    bool logged = false;
    // The closing quote in the search text marks the end of the logged path, so a longer name with
    // the same start does not count.
    for (const auto& line : sim_->requests())
      if (line.find("/configmaps/" + name + "\"") != std::string::npos) logged = true;
    EXPECT_TRUE(logged) << name;
  }
}

}  // namespace
