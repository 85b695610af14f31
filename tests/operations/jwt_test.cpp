// `register-pellar-jwt-authenticator` end to end: the plug-in against the simulator, the object
// read back from the workload cluster's own API server.
#include "identity/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kube/base64.hpp"
#include "kube/kubeconfig.hpp"
#include "util/yamljson.hpp"

#ifdef SIM_BIN
#include "support/plugin_fixture.hpp"
#endif

namespace {

using brevik::Json;
namespace fs = std::filesystem;

TEST(JwtAuthenticatorTest, DesiredObject) {
  brevik::identity::RegisterAuthenticatorOptions o{"wc1", "ns1", "wc1-uid",
                                                   "https://p.example/oidc", "Q0E="};
  EXPECT_EQ(brevik::identity::desiredJWTAuthenticator(o).dump(),
            R"({"apiVersion":"authentication.concierge.seliga.dev/v1alpha1",)"
            R"("kind":"JWTAuthenticator","metadata":{"name":"tm-selvo-jwt-authenticator"},)"
            R"("spec":{"audience":"wc1-uid","issuer":"https://p.example/oidc",)"
            R"("claims":{"username":"preferred_username"},)"
            R"("tls":{"certificateAuthorityData":"Q0E="}}})");
}

#ifdef SIM_BIN

using clienttest::PluginSim;
using clienttest::testdata;

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

constexpr const char* kAuthenticatorDefinition = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: jwtauthenticators.authentication.concierge.seliga.dev
spec:
  group: authentication.concierge.seliga.dev
  scope: Cluster
  names: {kind: JWTAuthenticator, listKind: JWTAuthenticatorList, plural: jwtauthenticators, singular: jwtauthenticator}
  versions:
  - name: v1alpha1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

class JwtCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PluginSim({"--namespace", "demo", "--seed", testdata("supervisor.yaml"), "--seed",
                          testdata("kubeconfig.yaml"), "--scenario",
                          testdata("kubeconfig-scenario.yaml"), "--time-scale", "10"},
                         simtest::Controllers::On);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // A CLI configuration with an "ambra-interface" context on the simulator, and optionally the
  // simulator's "kubernetes" context too.
  static std::string config(const std::string& name, const std::string& metadata,
                            bool withAmbra = true) {
    fs::path file = sim_->sim().work() / (name + "-config.yaml");
    std::string text = "contexts:\n";
    if (withAmbra) {
      text += "- name: " + name + "\n  contextType: ambra-interface\n";
      text += "  clusterOpts:\n    endpoint: '" + sim_->sim().url() + "'\n    path: '" +
              (sim_->sim().dir() / "kubeconfig").string() + "'\n    context: supervisor\n";
      text += "  additionalMetadata: " + metadata + "\n";
    }
    text += "- name: sup\n  contextType: kubernetes\n  clusterOpts:\n    path: '" +
            (sim_->sim().dir() / "kubeconfig").string() + "'\n    context: supervisor\n";
    text += "currentContext:\n  kubernetes: sup\n";
    if (withAmbra) text += "  ambra-interface: " + name + "\n";
    writeText(file, text);
    return "NIMBRA_CONFIG=" + file.string();
  }

  // The administrator kubeconfig of the workload cluster, from its Secret.
  static fs::path adminKubeconfig() {
    auto r = sim_->sim().kubectl(
        {"get", "secret", "prod-kubeconfig", "-n", "demo", "-o", "jsonpath={.data.value}"});
    auto text = brevik::kube::base64Decode(r.out);
    fs::path p = sim_->sim().work() / "prod-admin.yaml";
    writeText(p, text ? *text : "");
    return p;
  }

  static Json authenticator() {
    auto r = sim_->sim().kubectl({"get", "jwtauthenticators.authentication.concierge.seliga.dev",
                                  "tm-selvo-jwt-authenticator", "-o", "json"},
                                 adminKubeconfig().string());
    auto j = brevik::json::parse(r.out);
    return j ? *j : Json();
  }

  static PluginSim* sim_;
};
PluginSim* JwtCliTest::sim_ = nullptr;

TEST_F(JwtCliTest, CreatesThenKeepsUpdatesOrLeavesAManagedOne) {
  ASSERT_TRUE(sim_->ready());
  std::string env = config("ambra-demo", "{namespaceName: demo, tenantName: t1}");
  // The controllers bring prod's control plane up quickly; then its identity component's
  // definition is installed in the workload cluster.
  bool installed = false;
  for (int i = 0; i < 200 && !installed; ++i) {
    auto secret = sim_->sim().kubectl({"get", "secret", "prod-kubeconfig", "-n", "demo"});
    if (secret.exitCode == 0) {
      fs::path crd = sim_->sim().work() / "jwt-crd.yaml";
      writeText(crd, kAuthenticatorDefinition);
      installed =
          sim_->sim().kubectl({"apply", "-f", crd.string()}, adminKubeconfig().string()).exitCode ==
          0;
    }
    if (!installed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(installed);
  auto r = sim_->run({"register-pellar-jwt-authenticator", "prod"}, "", {env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(
      (r.out + r.err).find("creating tm-selvo-jwt-authenticator JWTAuthenticator in prod SELVO"),
      std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.err.find("deprecated"), std::string::npos) << r.err;

  Json obj = authenticator();
  ASSERT_TRUE(obj.is_object());
  auto uid = sim_->sim().kubectl(
      {"get", "cluster", "prod", "-n", "demo", "-o", "jsonpath={.metadata.uid}"});
  EXPECT_EQ(obj["spec"]["audience"], "prod-" + uid.out);
  EXPECT_EQ(obj["spec"]["issuer"], sim_->sim().url() + "/oidc");
  EXPECT_EQ(obj["spec"]["claims"]["username"], "preferred_username");
  auto supervisor = brevik::kube::loadKubeconfigFile((sim_->sim().dir() / "kubeconfig").string());
  ASSERT_TRUE(supervisor);
  const Json* entry = supervisor->cluster(supervisor->context("supervisor")->cluster);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(obj["spec"]["tls"]["certificateAuthorityData"],
            brevik::kube::base64Encode(*brevik::kube::base64Decode(
                (*entry)["certificate-authority-data"].get<std::string>())));

  // The administrator credentials stayed private: no kubeconfig of the user's was written and the
  // temporary one is gone.
  EXPECT_FALSE(fs::exists(sim_->home() / ".kube" / "config"));
  fs::path tmp = sim_->home() / ".kube-brevik" / "tmp";
  if (fs::exists(tmp)) EXPECT_TRUE(fs::is_empty(tmp));

  r = sim_->run({"register-pellar-jwt-authenticator", "prod"}, "", {env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE((r.out + r.err)
                .find("noops since the existing tm-selvo-jwt-authenticator "
                      "JWTAuthenticator's spec is aleady in desired state"),
            std::string::npos)
      << r.out << r.err;

  auto patched =
      sim_->sim().kubectl({"patch", "jwtauthenticators.authentication.concierge.seliga.dev",
                           "tm-selvo-jwt-authenticator", "--type", "merge", "-p",
                           R"({"spec":{"issuer":"https://elsewhere"}})"},
                          adminKubeconfig().string());
  ASSERT_EQ(patched.exitCode, 0) << patched.err;
  r = sim_->run({"register-pellar-jwt-authenticator", "prod"}, "", {env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE((r.out + r.err)
                .find("updating the existing tm-selvo-jwt-authenticator "
                      "JWTAuthenticator's spec in cluster prod"),
            std::string::npos);
  EXPECT_EQ(authenticator()["spec"]["issuer"], sim_->sim().url() + "/oidc");

  // Managed by the platform (even with an empty label value): never written.
  auto labelled =
      sim_->sim().kubectl({"label", "jwtauthenticators.authentication.concierge.seliga.dev",
                           "tm-selvo-jwt-authenticator", "selvom.marrowick.com/managed="},
                          adminKubeconfig().string());
  ASSERT_EQ(labelled.exitCode, 0) << labelled.err;
  sim_->sim().kubectl({"patch", "jwtauthenticators.authentication.concierge.seliga.dev",
                       "tm-selvo-jwt-authenticator", "--type", "merge", "-p",
                       R"({"spec":{"issuer":"https://managed"}})"},
                      adminKubeconfig().string());
  r = sim_->run({"register-pellar-jwt-authenticator", "prod"}, "", {env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE((r.out + r.err)
                .find("noops since the existing tm-selvo-jwt-authenticator "
                      "JWTAuthenticator is managed by SELVOM"),
            std::string::npos);
  EXPECT_EQ(authenticator()["spec"]["issuer"], "https://managed");
}

TEST_F(JwtCliTest, ContextFailures) {
  ASSERT_TRUE(sim_->ready());
  struct Case {
    std::string label;
    std::string env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"only a kubernetes context", config("none", "", false),
       "Error: unable to get ambra context type"},
      {"no namespace in the context", config("ambra-org", "{tenantName: t1}"),
       "Error: it is on a non-ns context,  please switch to a pellar namespace context"},
      {"unknown cluster", config("ambra-demo2", "{namespaceName: demo}"),
       "Error: Unable to get cluster info: "},
  };
  for (const auto& c : cases) {
    auto r = sim_->run(
        {"register-pellar-jwt-authenticator", c.label == "unknown cluster" ? "nope" : "prod"}, "",
        {c.env});
    EXPECT_EQ(r.exitCode, 1) << c.label;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.label << ": " << r.err;
  }
}

#endif  // SIM_BIN

}  // namespace
