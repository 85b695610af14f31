// `kubeconfig get`: the pure builders and parsers, then the plug-in binary against the simulator
// for both context types ("kubernetes": built locally; "ambra-interface": asked of the automation
// server, with the local build when the server predates that API).
#include "identity/kubeconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "identity/pellar.hpp"
#include "kube/kubeconfig.hpp"
#include "util/yamljson.hpp"

#ifdef SIM_BIN
#include <sstream>

#include "facade/facade.hpp"
#include "log/log.hpp"
#include "support/plugin_fixture.hpp"
#endif

namespace {

using brevik::Json;
namespace identity = brevik::identity;
namespace pellar = brevik::pellar;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> execArgs(const Json& doc) {
  return doc["users"][0]["user"]["exec"]["args"].get<std::vector<std::string>>();
}

bool hasArg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// ---- pure parts ----

TEST(KubeconfigUrlTest, EndpointToFqdnAndConciergeEndpoint) {
  struct Case {
    std::string endpoint, fqdn;
  };
  for (auto [in, want] : std::vector<Case>{
           {"https://pellar.example.com/ui/path?x=1", "https://pellar.example.com"},
           {"https://10.0.0.1:8443", "https://10.0.0.1:8443"},
           {"https://[fd00::1]:443/x", "https://[fd00::1]:443"},
           {"https://user:secret@host.example.com/", "https://host.example.com"},
       }) {
    auto got = identity::EndpointToFqdn(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  auto bad = identity::EndpointToFqdn("https://host:port");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "Unable parse the nimbra context cluster endpoint: https://host:port: "))
      << bad.error().message();

  struct Concierge {
    std::string server, fqdn, want;
  };
  for (const auto& c : std::vector<Concierge>{
           {"https://10.0.0.5:6443", "api.example.com", "https://api.example.com:6443"},
           {"https://10.0.0.5:6443", "", "https://10.0.0.5:6443"},
           // No port: none is invented (a trailing ':' would not be a usable address).
           {"https://10.0.0.5", "api.example.com", "https://api.example.com"},
           {"https://10.0.0.5:6443/prefix", "api.example.com",
            "https://api.example.com:6443/prefix"},
       }) {
    auto got = identity::conciergeEndpoint(c.server, c.fqdn);
    ASSERT_TRUE(got) << c.server;
    EXPECT_EQ(*got, c.want) << c.server;
  }
  auto badServer = identity::conciergeEndpoint("https://10.0.0.5:64x3", "api.example.com");
  ASSERT_FALSE(badServer);
  EXPECT_TRUE(badServer.error().message().starts_with(
      "unable parse the conciergeEndpoint https://10.0.0.5:64x3"));
}

TEST(KubeconfigFqdnTest, FirstMatchingVariableDecides) {
  auto cluster = [](const std::string& variables) {
    return Json::parse(R"({"spec":{"topology":{"variables":)" + variables + "}}}");
  };
  struct Case {
    std::string label, variables;
    std::vector<std::string> want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"list variable",
       R"([{"name":"vmClass","value":"x"},{"name":"kubeAPIServerFQDNs","value":["a.example","b.example"]}])",
       {"a.example", "b.example"},
       ""},
      {"kubernetes object",
       R"([{"name":"kubernetes","value":{"endpointFQDNs":["k.example"]}}])",
       {"k.example"},
       ""},
      {"first one wins",
       R"([{"name":"kubernetes","value":{"endpointFQDNs":["k.example"]}},{"name":"kubeAPIServerFQDNs","value":["a.example"]}])",
       {"k.example"},
       ""},
      {"neither", R"([{"name":"vmClass","value":"x"}])", {}, ""},
      {"name not a text",
       R"([{"name":1},{"name":"kubeAPIServerFQDNs","value":["a.example"]}])",
       {"a.example"},
       ""},
      {"not a list",
       R"([{"name":"kubeAPIServerFQDNs","value":"a.example"}])",
       {},
       R"(failed to unmarshal fqdnvariable from value "a.example")"},
      {"kubernetes not an object",
       R"([{"name":"kubernetes","value":[1]}])",
       {},
       "failed to unmarshal kubernetsvariable from value [1]"},
  };
  for (const auto& c : cases) {
    auto got = identity::GetFqdnList(cluster(c.variables));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().message().find("dG9rZW4"), std::string::npos) << c.label;
      EXPECT_EQ(got.error().message(), c.error) << c.label;
    }
  }
  EXPECT_TRUE(identity::GetFqdnList(Json::parse(R"({"spec":{}})"))->empty());
  ScopedEnv skip("SKIP_FQDN_RESOLUTION", "1");
  EXPECT_TRUE(identity::GetFqdnList(cluster(cases[0].variables))->empty());
}

TEST(KubeconfigBuilderTest, SeligaKubeconfigEntriesAndArguments) {
  Json entry = {{"server", "https://10.0.0.5:6443"},
                {"certificate-authority-data", "Y2EtYnl0ZXM="}};
  identity::SeligaInfo info{"sv", "https://issuer.example", "SVNTVUVSLUNB", ""};
  ScopedEnv noSkip("NIMBRA_CLI_SELIGA_AUTH_LOGIN_SKIP_BROWSER", nullptr);
  auto doc = identity::GetNimbraSeligaKubeconfig(entry, info, "wc1", "ns1", "wc1-uid",
                                                 "api.example.com", {});
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["clusters"][0]["name"], "ns1-wc1");
  EXPECT_EQ((*doc)["clusters"][0]["cluster"], entry);  // the administrator's server is kept
  EXPECT_EQ((*doc)["users"][0]["name"], "nimbra-cli-ns1-wc1");
  EXPECT_EQ((*doc)["current-context"], "nimbra-cli-ns1-wc1@ns1-wc1");
  Json exec = (*doc)["users"][0]["user"]["exec"];
  EXPECT_EQ(exec["apiVersion"], "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(exec["command"], "nimbra");
  std::vector<std::string> want = {
      "seliga-auth",
      "login",
      "--enable-concierge",
      "--concierge-authenticator-name=brevik-jwt-authenticator",
      "--concierge-authenticator-type=jwt",
      "--concierge-is-cluster-scoped=true",
      "--concierge-endpoint=https://api.example.com:6443",
      "--concierge-ca-bundle-data=Y2EtYnl0ZXM=",
      "--issuer=https://issuer.example",
      "--scopes=offline_access,openid,seliga:request-audience,username,groups",
      "--ca-bundle-data=SVNTVUVSLUNB",
      "--request-audience=wc1-uid",
  };
  EXPECT_EQ(execArgs(*doc), want);

  ScopedEnv skip("NIMBRA_CLI_SELIGA_AUTH_LOGIN_SKIP_BROWSER", "1");
  auto withOptions = identity::GetNimbraSeligaKubeconfig(
      entry, info, "wc1", "ns1", "wc1", "", identity::WithUpstreamIdentityProviderName("corp"));
  ASSERT_TRUE(withOptions);
  auto args = execArgs(*withOptions);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--skip-browser");
  EXPECT_EQ(args.back(), "--upstream-identity-provider-name=corp");
}

TEST(KubeconfigBuilderTest, AmbraKubeconfigCertificateArguments) {
  identity::ClusterSeligaInfoForAMBRA info;
  info.ClusterInfo = {{"server", "https://10.0.0.5:6443"},
                      {"certificate-authority-data", "Y2EtYnl0ZXM="}};
  info.CapiCluster = {{"metadata", {{"name", "wc1"}, {"uid", "u-1"}}}};
  identity::AMBRAInformation ambra{"t1", "https://pellar.example", "PEM", "ns1", false};
  auto doc = identity::GetNimbraSeligaKubeconfigForAMBRA(info, ambra, "");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["current-context"], "nimbra-cli-wc1-ns1@wc1-ns1");
  std::vector<std::string> want = {
      "pellar-auth",
      "login",
      "--concierge-endpoint=https://10.0.0.5:6443",
      "--pellarEndpoint=https://pellar.example",
      "--concierge-ca-bundle-data=Y2EtYnl0ZXM=",
      "--pellar-tenant-name=t1",
      "--workload-cluster-uuid=u-1",
      "--workload-cluster-name=wc1",
      "--pellar-ca-certificate=UEVN",
  };
  EXPECT_EQ(execArgs(*doc), want);

  // Without CA data: the insecure flag only when the context's own entry skips verification.
  ambra.CertificateAuthorityData.clear();
  EXPECT_EQ(execArgs(*identity::GetNimbraSeligaKubeconfigForAMBRA(info, ambra, "")).size(), 8u);
  ambra.InsecureSkipTLSVerify = true;
  EXPECT_EQ(execArgs(*identity::GetNimbraSeligaKubeconfigForAMBRA(info, ambra, "")).back(),
            "--insecure-skip-tls-verify");
}

TEST(PellarApiTest, RequestPathAndResponses) {
  EXPECT_EQ(pellar::kubeconfigRequestPath("wc1", "ns 1", ""),
            "/selvom/v1alpha1/clusters/wc1/kubeconfig?full_name.supervisor_namespace=ns+1");
  // A name cannot leave its path segment; values are escaped.
  EXPECT_EQ(pellar::kubeconfigRequestPath("../x?y", "ns1", "a&b=c"),
            "/selvom/v1alpha1/clusters/..%2Fx%3Fy/kubeconfig?"
            "full_name.supervisor_namespace=ns1&namespace=a%26b%3Dc");

  struct Case {
    std::string label;
    long status;
    std::string body;
    std::string want;  // kubeconfig or error text
    bool notAvailable = false;
  };
  std::vector<Case> cases = {
      {"ok", 200, R"({"kubeconfig":"a2luZDogQ29uZmln"})", "kind: Config"},
      {"not JSON", 200, "<html>", "unable to parse PELLAR kubeconfig API response: "},
      // A cut-off answer: the parser stops inside the kubeconfig, which never reaches the text.
      {"cut off", 200, R"({"kubeconfig":"dG9rZW46IHMzY3JldA)",
       "unable to parse PELLAR kubeconfig API response: invalid JSON at byte 34"},
      {"bad base64", 200, R"({"kubeconfig":"***"})",
       "unable to decode kubeconfig returned by PELLAR kubeconfig API: "},
      {"json message", 403, R"({"message":"denied"})", "server has returned 403 Forbidden: denied"},
      {"text body", 500, "  boom \n", "server has returned 500 Internal Server Error: boom"},
      {"empty message", 400, R"({"message":""})",
       R"(server has returned 400 Bad Request: {"message":""})"},
      {"404", 404, R"({"message":"nope"})", "server has returned 404 Not Found: nope", true},
      {"501", 501, "", "server has returned 501 Not Implemented: ", true},
  };
  for (const auto& c : cases) {
    auto got = pellar::decodeKubeconfigResponse({c.status, c.body, "application/json"});
    if (c.status == 200 && c.label == "ok") {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message().find("dG9rZW4"), std::string::npos) << c.label;
    EXPECT_TRUE(got.error().message().starts_with(c.want))
        << c.label << ": " << got.error().message();
    EXPECT_EQ(got.error().is(pellar::kKubeconfigAPINotAvailable), c.notAvailable) << c.label;
  }
}

#ifdef SIM_BIN

namespace fs = std::filesystem;
using clienttest::PluginSim;
using clienttest::testdata;

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class KubeconfigGetTest : public ::testing::Test {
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

  void SetUp() override {
    ASSERT_TRUE(sim_->ready());
    // A fresh home for every test: the default kubeconfig starts absent.
    fs::remove_all(sim_->home() / ".kube");
  }

  static std::string uid(const std::string& name, const std::string& ns) {
    auto r =
        sim_->sim().kubectl({"get", "cluster", name, "-n", ns, "-o", "jsonpath={.metadata.uid}"});
    return r.out;
  }

  static constexpr const char* kNoPath = "<none>";
  static std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
    return s;
  }

  // A CLI configuration whose current context is an "ambra-interface" one.
  static std::string ambraConfig(const std::string& name, const std::string& metadata,
                                 const std::string& endpoint = "", const std::string& path = "") {
    fs::path file = sim_->sim().work() / (name + "-config.yaml");
    std::string text = "contexts:\n- name: " + name + "\n  contextType: ambra-interface\n";
    text += "  clusterOpts:\n    endpoint: '" + (endpoint.empty() ? sim_->sim().url() : endpoint) +
            "'\n    path: '" + (path.empty() ? (sim_->sim().dir() / "kubeconfig").string() : path) +
            "'\n    context: supervisor\n";
    if (path == kNoPath) text = replaceAll(text, "'" + path + "'", "''");
    text += "  additionalMetadata: " + metadata + "\n";
    text +=
        "- name: parent\n  contextType: mission-control\n  additionalMetadata: {tenantName: "
        "parent-tenant}\n";
    text += "currentContext:\n  ambra-interface: " + name + "\n";
    writeText(file, text);
    return "NIMBRA_CONFIG=" + file.string();
  }

  static brevik::kube::Kubeconfig load(const fs::path& p) {
    auto cfg = brevik::kube::loadKubeconfigFile(p.string());
    EXPECT_TRUE(cfg) << p << ": " << (cfg ? "" : cfg.error().message());
    return cfg ? *cfg : brevik::kube::Kubeconfig();
  }

  static std::vector<std::string> userArgs(const brevik::kube::Kubeconfig& cfg,
                                           const std::string& user) {
    const Json* u = cfg.user(user);
    if (u == nullptr) return {};
    return (*u)["exec"]["args"].get<std::vector<std::string>>();
  }

  fs::path defaultKubeconfig() const { return sim_->home() / ".kube" / "config"; }

  static PluginSim* sim_;
};
PluginSim* KubeconfigGetTest::sim_ = nullptr;

TEST_F(KubeconfigGetTest, KubernetesContextMergesWithoutSwitchingContext) {
  writeText(defaultKubeconfig(),
            "apiVersion: v1\nkind: Config\nclusters:\n- name: a\n  cluster: {server: "
            "'https://a.example:6443'}\nusers:\n- name: a\n  user: {token: keep-me}\n"
            "contexts:\n- name: a\n  context: {cluster: a, user: a}\ncurrent-context: a\n");
  auto r = sim_->run({"kubeconfig", "get", "wc1", "-n", "ns1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("You can now access the cluster by running 'kubectl config use-context "
                       "nimbra-cli-ns1-wc1@ns1-wc1'\n"),
            std::string::npos)
      << r.out;

  auto cfg = load(defaultKubeconfig());
  EXPECT_EQ(cfg.currentContext(), "a");
  ASSERT_NE(cfg.user("a"), nullptr);
  EXPECT_EQ((*cfg.user("a"))["token"], "keep-me");
  ASSERT_NE(cfg.cluster("ns1-wc1"), nullptr);
  EXPECT_EQ((*cfg.cluster("ns1-wc1"))["server"], "https://10.20.30.40:6443");
  auto ctx = cfg.context("nimbra-cli-ns1-wc1@ns1-wc1");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cluster, "ns1-wc1");
  EXPECT_EQ(ctx->user, "nimbra-cli-ns1-wc1");
  auto args = userArgs(cfg, "nimbra-cli-ns1-wc1");
  EXPECT_TRUE(hasArg(args, "--request-audience=wc1"));
  EXPECT_TRUE(hasArg(args, "--concierge-endpoint=https://10.20.30.40:6443"));
  EXPECT_TRUE(hasArg(args, "--issuer=https://127.0.0.1/oidc"));
  // The administrator's client certificate and key stay out of the user's file.
  EXPECT_EQ(readText(defaultKubeconfig()).find("Y2VydA=="), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(defaultKubeconfig().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(KubeconfigGetTest, KubernetesContextExportFileAudienceAndFqdn) {
  fs::path out = sim_->sim().work() / "export" / "wc2.yaml";
  fs::remove(out);
  auto r = sim_->run({"kubeconfig", "get", "wc2", "-n", "ns1", "--export-file", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("You can now access the cluster by specifying '--kubeconfig " +
                       out.string() + "' flag when using `kubectl` command \n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(defaultKubeconfig()));

  auto cfg = load(out);
  EXPECT_EQ(cfg.currentContext(), "nimbra-cli-ns1-wc2@ns1-wc2");
  auto args = userArgs(cfg, "nimbra-cli-ns1-wc2");
  // No release label: the audience carries the cluster's UID.
  std::string id = uid("wc2", "ns1");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(hasArg(args, "--request-audience=wc2-" + id));
  EXPECT_TRUE(hasArg(args, "--concierge-endpoint=https://api.wc2.example.com:6443"));
  EXPECT_EQ((*cfg.cluster("ns1-wc2"))["server"], "https://10.20.30.41:6443");

  // The "kubernetes" variable's names, switched off by SKIP_FQDN_RESOLUTION.
  r = sim_->run({"kubeconfig", "get", "wc3", "-n", "ns1", "--export-file", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(hasArg(userArgs(load(out), "nimbra-cli-ns1-wc3"),
                     "--concierge-endpoint=https://wc3.example.com:6443"));
  r = sim_->run({"kubeconfig", "get", "wc3", "-n", "ns1", "--export-file", out.string()}, "",
                {"SKIP_FQDN_RESOLUTION=1", "NIMBRA_CLI_SELIGA_AUTH_LOGIN_SKIP_BROWSER=yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  cfg = load(out);
  args = userArgs(cfg, "nimbra-cli-ns1-wc3");
  EXPECT_TRUE(hasArg(args, "--concierge-endpoint=https://10.20.30.42:6443"));
  EXPECT_EQ(args.back(), "--skip-browser");
  // The export file keeps its first current context on later merges.
  EXPECT_EQ(cfg.currentContext(), "nimbra-cli-ns1-wc2@ns1-wc2");
}

TEST_F(KubeconfigGetTest, KubernetesContextErrors) {
  struct Case {
    std::string cluster;
    std::string want;  // prefix of the error line
  };
  std::vector<Case> cases = {
      {"bad-fqdn",
       "Error: Failed to get fqdn variable from cluster Object: failed to unmarshal fqdnvariable "
       "from value \"not-a-list\""},
      {"bad-secret",
       "Error: failed to get workload cluster information: failed to load the kubeconfig: "},
      {"no-secret",
       "Error: failed to get workload cluster information: failed to get kubeconfig for cluster "
       "ns1/no-secret: "},
  };
  for (const auto& c : cases) {
    auto r = sim_->run({"kubeconfig", "get", c.cluster, "-n", "ns1"});
    EXPECT_EQ(r.exitCode, 1) << c.cluster;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.cluster << ": " << r.err;
    EXPECT_FALSE(fs::exists(defaultKubeconfig())) << c.cluster;
  }

  // A target that is not a kubeconfig is left as it was.
  writeText(defaultKubeconfig(), "clusters: [unclosed\n");
  auto r = sim_->run({"kubeconfig", "get", "wc1", "-n", "ns1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: unable to merge cluster kubeconfig into the current kubeconfig "
                       "path: unable to load kube config"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readText(defaultKubeconfig()), "clusters: [unclosed\n");
}

TEST_F(KubeconfigGetTest, AmbraContextFromTheAutomationServer) {
  // The controllers bring prod's control plane up quickly; the server answers 409 until then.
  std::string env = ambraConfig("ambra-demo", "{namespaceName: demo, tenantName: t1}");
  clienttest::PluginRun r;
  for (int i = 0; i < 100; ++i) {
    r = sim_->run({"kubeconfig", "get", "prod"}, "", {env});
    if (r.exitCode == 0 || r.err.find("409") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto cfg = load(defaultKubeconfig());
  ASSERT_FALSE(cfg.currentContext().empty());
  EXPECT_NE(r.out.find("'kubectl config use-context " + cfg.currentContext() + "'"),
            std::string::npos)
      << r.out;
  auto requests =
      sim_->requestsMatching("GET",
                             "/selvom/v1alpha1/clusters/prod/kubeconfig\",\"query\":\"full_name."
                             "supervisor_namespace=demo\"");
  EXPECT_FALSE(requests.empty());

  // The kubeconfig works against the workload cluster.
  auto version = sim_->sim().kubectl({"version", "-o", "json"}, defaultKubeconfig().string());
  EXPECT_NE(version.out.find("v1.33.1+build.1"), std::string::npos) << version.err;

  // --selvo-namespace travels as the "namespace" parameter.
  r = sim_->run({"kubeconfig", "get", "prod", "--selvo-namespace", "demo", "--export-file",
                 (sim_->sim().work() / "scoped.yaml").string()},
                "", {env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(sim_->requestsMatching("GET", "supervisor_namespace=demo&namespace=demo").empty());
}

TEST_F(KubeconfigGetTest, AmbraContextFallsBackToTheLocalBuild) {
  // wc1 meets a server without the kubeconfig API (404).
  std::string env = ambraConfig("ambra-ns1", "{namespaceName: ns1, parentContextName: parent}");
  auto r = sim_->run({"kubeconfig", "get", "wc1"}, "", {env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("'kubectl config use-context nimbra-cli-wc1-ns1@wc1-ns1'"),
            std::string::npos)
      << r.out;
  auto cfg = load(defaultKubeconfig());
  EXPECT_EQ(cfg.currentContext(), "nimbra-cli-wc1-ns1@wc1-ns1");  // a new file takes it over
  ASSERT_NE(cfg.cluster("wc1-ns1"), nullptr);

  auto sup = load(sim_->sim().dir() / "kubeconfig");
  std::string ca = (*sup.cluster(sup.context("supervisor")->cluster))["certificate-authority-data"]
                       .get<std::string>();
  std::vector<std::string> want = {
      "pellar-auth",
      "login",
      "--concierge-endpoint=https://10.20.30.40:6443",
      "--pellarEndpoint=" + sim_->sim().url(),
      "--concierge-ca-bundle-data=Y2EtYnl0ZXM=",
      "--pellar-tenant-name=parent-tenant",
      "--workload-cluster-uuid=" + uid("wc1", "ns1"),
      "--workload-cluster-name=wc1",
      "--pellar-ca-certificate=" + ca,
  };
  EXPECT_EQ(userArgs(cfg, "nimbra-cli-wc1-ns1"), want);
}

TEST_F(KubeconfigGetTest, AmbraContextErrors) {
  std::string ns1 = ambraConfig("ambra-ns1", "{namespaceName: ns1, tenantName: t1}");
  std::string org = ambraConfig("ambra-org", "{tenantName: t1}");
  fs::path noKubeconfig = sim_->sim().work() / "missing.kubeconfig";
  struct Case {
    std::string label;
    std::vector<std::string> words;
    std::string env;
    std::string want;
  };
  std::vector<Case> cases = {
      {"refused",
       {"kubeconfig", "get", "locked"},
       ns1,
       "Error: unable to get kubeconfig: server has returned 403 Forbidden: denied\n"},
      {"old server, org context",
       {"kubeconfig", "get", "wc1", "-n", "ns1"},
       org,
       "Error: unsupported operation: this PELLAR server is older than version 9.1.2 and does not "
       "support running 'kubeconfig get' from an org context; switch to a Aldera namespace "
       "context\n"},
      {"old server (501), selvo namespace",
       {"kubeconfig", "get", "gone", "--selvo-namespace", "x"},
       ns1,
       "Error: unsupported operation: --selvo-namespace is supported with PELLAR version 9.1.2 "
       "onwards\n"},
      {"namespace mismatch",
       {"kubeconfig", "get", "wc1", "-n", "ns2"},
       ns1,
       "Error: the namespace: ns1 in the current context is not the same as the input "
       "namespace: ns2\n"},
      // The server's 404 for an unknown cluster reads like an old server: the local build runs.
      {"unknown cluster",
       {"kubeconfig", "get", "nothing"},
       ns1,
       "Error: Unable to get cluster info: failed to get workload cluster information: failed to "
       "get kubeconfig for cluster ns1/nothing: "},
      {"no kubeconfig path",
       {"kubeconfig", "get", "wc1"},
       ambraConfig("ambra-nopath", "{namespaceName: ns1}", "", kNoPath),
       "Error: unable to get kubeconfig: context has no kubeconfig configured; re-run `nimbra "
       "context create`\n"},
      {"endpoint without scheme",
       {"kubeconfig", "get", "wc1"},
       ambraConfig("ambra-noscheme", "{namespaceName: ns1}", "127.0.0.1:1"),
       "Error: unable to get kubeconfig: invalid PELLAR endpoint \"127.0.0.1:1\": missing scheme "
       "or host\n"},
      {"clear-text endpoint",
       {"kubeconfig", "get", "wc1"},
       ambraConfig("ambra-http", "{namespaceName: ns1}", "http://127.0.0.1:1"),
       "Error: unable to get kubeconfig: invalid PELLAR endpoint \"http://127.0.0.1:1\": "
       "credentials are only sent over https\n"},
      {"unreadable kubeconfig",
       {"kubeconfig", "get", "wc1"},
       ambraConfig("ambra-missing", "{namespaceName: ns1}", "", noKubeconfig.string()),
       "Error: unable to get kubeconfig: unable to build rest config from PELLAR context "
       "kubeconfig: "},
  };
  for (const auto& c : cases) {
    auto r = sim_->run(c.words, "", {c.env});
    EXPECT_EQ(r.exitCode, 1) << c.label;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.label << ": " << r.err;
    EXPECT_FALSE(fs::exists(defaultKubeconfig())) << c.label;
  }
}

// The facade's administrator credentials: merged without switching the current context.
TEST_F(KubeconfigGetTest, AdministratorCredentialsOfTheFacade) {
  brevik::log::ResetForTest();
  std::ostringstream out;
  brevik::log::SetConsoleForTest(&out, &out);
  brevik::facade::FacadeOptions o;
  o.KubeConfigPath = (sim_->sim().dir() / "kubeconfig").string();
  o.ConfigDir = (sim_->sim().work() / "facade-config").string();
  auto facade = brevik::facade::New(o);
  ASSERT_TRUE(facade) << facade.error().message();

  fs::path target = sim_->sim().work() / "admin.yaml";
  writeText(target, "apiVersion: v1\nkind: Config\ncurrent-context: mine\n");
  auto r = (*facade)->GetCredentials({"wc1", "ns1", target.string()});
  ASSERT_TRUE(r) << r.error().message();
  auto cfg = load(target);
  EXPECT_EQ(cfg.currentContext(), "mine");
  ASSERT_TRUE(cfg.context("wc1-admin@wc1"));
  EXPECT_NE(out.str().find("Credentials of cluster 'wc1' have been saved"), std::string::npos);
  EXPECT_NE(out.str().find("You can now access the cluster by running 'kubectl config use-context "
                           "wc1-admin@wc1' under path '" +
                           target.string() + "'"),
            std::string::npos)
      << out.str();
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto missing = (*facade)->GetCredentials({"no-secret", "ns1", target.string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "unable to get cluster kubeconfig. Make sure the cluster name and namespace is correct: "))
      << missing.error().message();
  brevik::log::ResetForTest();
  brevik::log::SetConsoleForTest(nullptr, nullptr);
}

#endif  // SIM_BIN

}  // namespace
