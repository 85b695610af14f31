#include "bundle/inventory/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bundle/log/log.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/transport.hpp"
#include "support/sim_process.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json vmWith(Json status, Json metadata = Json::object(), Json spec = Json::object()) {
  if (!metadata.contains("name")) metadata["name"] = "vm";
  return Json{{"metadata", metadata}, {"spec", spec}, {"status", status}};
}

Json cond(const char* type, const char* status, const char* time = nullptr) {
  Json c = {{"type", type}, {"status", status}};
  if (time != nullptr) c["lastTransitionTime"] = time;
  return c;
}

// ---------- pure rules ----------

TEST(ParseRFC3339, Table) {
  const int64_t base = 1735689600;  // 2025-01-01T00:00:00Z
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"2025-01-01T00:00:00Z", base * 1000000000},
      {"2025-01-01T00:00:00.5Z", base * 1000000000 + 500000000},
      {"2025-01-01T00:00:00.123456789Z", base * 1000000000 + 123456789},
      {"2025-01-01T01:00:00+01:00", base * 1000000000},
      {"2024-12-31T23:30:00-00:30", base * 1000000000},
      {"2024-02-29T00:00:00Z", (base - 307 * 86400) * 1000000000LL},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01 00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = parseRFC3339(in);
    ASSERT_EQ(got.has_value(), want.has_value()) << in;
    if (want) {
      EXPECT_EQ(got->count(), *want) << in;
    }
  }
}

TEST(ExtractVMConditions, OnePerTypeSortedByType) {
  struct Case {
    const char* label;
    Json conditions;
    std::vector<VmConditionEntry> want;
  };
  const char* t1 = "2025-01-01T00:00:00Z";
  const char* t2 = "2025-01-02T00:00:00.25Z";
  const std::vector<Case> cases = {
      {"later time replaces",
       {cond("Ready", "False", t1), cond("Ready", "True", t2)},
       {{"Ready", "True"}}},
      {"earlier time stays out",
       {cond("Ready", "True", t2), cond("Ready", "False", t1)},
       {{"Ready", "True"}}},
      {"equal times: later entry",
       {cond("Ready", "True", t1), cond("Ready", "False", t1)},
       {{"Ready", "False"}}},
      {"no times: later entry",
       {cond("Ready", "True"), cond("Ready", "Unknown")},
       {{"Ready", "Unknown"}}},
      {"a time beats none (kept has it)",
       {cond("Ready", "True", t1), cond("Ready", "False")},
       {{"Ready", "True"}}},
      {"a time beats none (new has it)",
       {cond("Ready", "False"), cond("Ready", "True", t1)},
       {{"Ready", "True"}}},
      {"unparsable time counts as none",
       {cond("Ready", "True", t1), cond("Ready", "False", "2025-01-03")},
       {{"Ready", "True"}}},
      {"ignored entries and sorting",
       {Json("text"), Json{{"status", "True"}}, Json{{"type", ""}}, Json{{"type", 7}},
        Json{{"type", "VirtualMachineTools"}, {"status", true}}, cond("GuestBootstrap", "True")},
       {{"GuestBootstrap", "True"}, {"VirtualMachineTools", ""}}},
  };
  for (const auto& c : cases) {
    Json vm = vmWith({{"conditions", c.conditions}});
    EXPECT_EQ(extractVMConditions(vm), c.want) << c.label;
  }
  EXPECT_TRUE(extractVMConditions(vmWith({{"conditions", "no"}})).empty());
  EXPECT_TRUE(extractVMConditions(Json::object()).empty());
}

TEST(ConditionRules, RanksAndToolsRunning) {
  using C = std::vector<VmConditionEntry>;
  EXPECT_EQ(conditionRank(C{{"Ready", "True"}}, "Ready"), 2);
  EXPECT_EQ(conditionRank(C{{"Ready", "true"}}, "Ready"), 2);
  EXPECT_EQ(conditionRank(C{{"Ready", "UNKNOWN"}}, "Ready"), 1);
  EXPECT_EQ(conditionRank(C{{"Ready", "False"}}, "Ready"), 0);
  EXPECT_EQ(conditionRank(C{{"Ready", ""}}, "Ready"), 0);
  EXPECT_EQ(conditionRank(C{}, "Ready"), 0);

  EXPECT_TRUE(toolsRunning(C{{"VirtualMachineToolsRunning", "true"}}));
  EXPECT_TRUE(toolsRunning(C{{"VirtualMachineTools", "True"}}));
  // The first condition decides when present.
  EXPECT_FALSE(
      toolsRunning(C{{"VirtualMachineTools", "True"}, {"VirtualMachineToolsRunning", "False"}}));
  EXPECT_FALSE(toolsRunning(C{{"VirtualMachineTools", "Unknown"}}));
  EXPECT_FALSE(toolsRunning(C{}));
}

VmSortEntry entry(std::string name, std::string id, std::vector<VmConditionEntry> conditions) {
  VmSortEntry e;
  e.name = std::move(name);
  e.vmid = std::move(id);
  e.conditions = std::move(conditions);
  std::sort(e.conditions.begin(), e.conditions.end(),
            [](const auto& a, const auto& b) { return a.Type < b.Type; });
  return e;
}

TEST(SortVMEntries, Table) {
  struct Case {
    const char* label;
    std::vector<VmSortEntry> entries;
    std::vector<std::string> want;  // "name/id" in order
  };
  const VmConditionEntry running{"VirtualMachineToolsRunning", "True"};
  const std::vector<Case> cases = {
      {"tools running first", {entry("a", "1", {}), entry("b", "2", {running})}, {"b/2", "a/1"}},
      {"running False overrides tools True",
       {entry("a", "1", {{"VirtualMachineToolsRunning", "False"}, {"VirtualMachineTools", "True"}}),
        entry("b", "2", {{"VirtualMachineTools", "True"}})},
       {"b/2", "a/1"}},
      {"VirtualMachineTools rank: Unknown before absent",
       {entry("a", "1", {}), entry("b", "2", {{"VirtualMachineTools", "Unknown"}})},
       {"b/2", "a/1"}},
      {"readiness list order: Ready outweighs the later types",
       {entry("a", "1", {running, {"Ready", "Unknown"}, {"GuestBootstrap", "True"}}),
        entry("b", "2", {running, {"Ready", "True"}})},
       {"b/2", "a/1"}},
      {"last readiness type still counts",
       {entry("a", "1", {running}),
        entry("b", "2", {running, {"VirtualMachineStorageReady", "true"}})},
       {"b/2", "a/1"}},
      {"lower-case true ranks like True",
       {entry("b", "2", {running, {"Ready", "true"}}),
        entry("a", "1", {running, {"Ready", "True"}})},
       {"a/1", "b/2"}},
      {"identical readiness: by name",
       {entry("c", "1", {running}), entry("b", "2", {running})},
       {"b/2", "c/1"}},
      {"same name: by id",
       {entry("n", "vm-2", {running}), entry("n", "vm-10", {running}),
        entry("n", "vm-1", {running})},
       {"n/vm-1", "n/vm-10", "n/vm-2"}},
      {"byte order of names", {entry("b", "1", {}), entry("B", "2", {})}, {"B/2", "b/1"}},
  };
  for (auto c : cases) {
    sortVMEntries(c.entries);
    std::vector<std::string> got;
    for (const auto& e : c.entries) got.push_back(e.name + "/" + e.vmid);
    EXPECT_EQ(got, c.want) << c.label;
  }
  EXPECT_EQ(compareVMReadiness(entry("a", "1", {}), entry("a", "1", {})), 0);
}

TEST(ExtractVMID, Table) {
  EXPECT_EQ(extractVMID(vmWith({{"uniqueID", "vm-1"}})).value(), "vm-1");
  const std::vector<std::pair<Json, std::string>> bad = {
      {Json{{"metadata", {{"name", "n1"}}}}, "unable to get status object for cluster node n1"},
      {vmWith({{"powerState", "poweredOn"}}, {{"name", "n2"}}),
       "unable to get VM ID for cluster node n2: uniqueID field not found"},
      {vmWith({{"uniqueID", ""}}, {{"name", "n3"}}),
       "unable to get VM ID for cluster node n3: uniqueID is not a valid string"},
      {vmWith({{"uniqueID", 12}}, {{"name", "n4"}}),
       "unable to get VM ID for cluster node n4: uniqueID is not a valid string"},
  };
  for (const auto& [vm, want] : bad) {
    auto r = extractVMID(vm);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(IsControlPlaneVM, Labels) {
  auto labelled = [](Json labels) { return vmWith({}, {{"name", "x"}, {"labels", labels}}); };
  EXPECT_TRUE(isControlPlaneVM(labelled({{"capald.orvane.com/cluster.role", "controlplane"}})));
  EXPECT_TRUE(isControlPlaneVM(labelled({{"capdra.orvane.com/cluster.role", "controlplane"}})));
  EXPECT_TRUE(isControlPlaneVM(labelled({{"capald.orvane.com/cluster.role", "worker"},
                                         {"capdra.orvane.com/cluster.role", "controlplane"}})));
  EXPECT_FALSE(isControlPlaneVM(labelled({{"capald.orvane.com/cluster.role", "ControlPlane"}})));
  EXPECT_FALSE(isControlPlaneVM(labelled({{"cluster.x-k8s.io/control-plane", ""}})));
  EXPECT_FALSE(isControlPlaneVM(vmWith({})));
}

TEST(CollectVMSortEntries, SkipsVMsThatAreNotPoweredOn) {
  Json vms = Json::array({
      vmWith({{"powerState", "poweredOff"}, {"uniqueID", "1"}}, {{"name", "off"}}),
      vmWith({{"uniqueID", "2"}}, {{"name", "unknown"}}),
      vmWith({{"powerState", "POWEREDON"}, {"uniqueID", "3"}},
             {{"name", "on"}, {"labels", {{"capald.orvane.com/cluster.role", "controlplane"}}}}),
  });
  auto entries = collectVMSortEntries(vms);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "on");
  EXPECT_EQ((*entries)[0].vmid, "3");
  EXPECT_TRUE((*entries)[0].isCP);

  vms.push_back(vmWith({{"powerState", "poweredOn"}}, {{"name", "noid"}}));
  auto failed = collectVMSortEntries(vms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "unable to get VM ID for cluster node noid: uniqueID field not found");
}

TEST(ResolveOSImageAnnotation, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"os-type=windows", true},
      {"os-name=Windows", true},
      {"os-name=ubuntu, OS-Type = Windows ", true},
      {" os-name = WINDOWS ,os-version=2022", true},
      {"os-name=windows-2022", false},
      {"os-arch=windows", false},
      {"os-type", false},
      {"os-type=linux", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(resolveOSImageAnnotationIsWindows(in), want) << in;
  }
}

TEST(DetermineVmType, ImageThenMachineAnnotation) {
  int lookups = 0;
  OSImageGetter images = [&](const std::string& name) -> Result<Json> {
    ++lookups;
    if (name == "win-type") return Json{{"spec", {{"os", {{"type", "Windows"}}}}}};
    if (name == "win-name")
      return Json{{"spec", {{"os", {{"type", "x"}, {"name", "Windows Server 2022"}}}}}};
    if (name == "linux") return Json{{"spec", {{"os", {{"type", "Linux"}, {"name", "lumenos"}}}}}};
    return fail("osimages \"" + name + "\" not found", ErrorKind::NotFound);
  };
  Json machines = Json::array(
      {Json{{"metadata",
             {{"uid", "u1"},
              {"annotations",
               {{"run.kestrel.orvane.com/resolve-os-image", " OS-TYPE = windows"}}}}}},
       Json{{"metadata",
             {{"uid", "u2"},
              {"annotations", {{"run.kestrel.orvane.com/resolve-os-image", "os-type=linux"}}}}}}});
  auto vm = [](const char* image, const char* owner = nullptr) {
    Json meta = {{"name", "vm"}};
    if (owner != nullptr) meta["ownerReferences"] = Json::array({Json{{"uid", owner}}});
    Json spec = Json::object();
    if (image != nullptr) spec["imageName"] = image;
    return vmWith({}, meta, spec);
  };
  EXPECT_EQ(DetermineVmType(vm(nullptr, "u1"), machines, images), kVmTypeLinux);
  EXPECT_EQ(DetermineVmType(vm(""), machines, images), kVmTypeLinux);
  EXPECT_EQ(lookups, 0);  // no image name: no lookup
  EXPECT_EQ(DetermineVmType(vm("win-type"), machines, images), kVmTypeWindows);
  EXPECT_EQ(DetermineVmType(vm("win-name"), machines, images), kVmTypeWindows);
  // A found image decides, whatever the machine says.
  EXPECT_EQ(DetermineVmType(vm("linux", "u1"), machines, images), kVmTypeLinux);
  EXPECT_EQ(DetermineVmType(vm("missing", "u1"), machines, images), kVmTypeWindows);
  EXPECT_EQ(DetermineVmType(vm("missing", "u2"), machines, images), kVmTypeLinux);
  EXPECT_EQ(DetermineVmType(vm("missing", "u9"), machines, images), kVmTypeLinux);
  EXPECT_EQ(DetermineVmType(vm("missing"), machines, images), kVmTypeLinux);
}

// ---------- against the simulator ----------

std::vector<std::string> readLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool anyLineHas(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

const std::string kSeed = std::string(TESTS_SOURCE_DIR) + "/bundle/testdata/discovery.yaml";
const std::string kPassword = "n0de-Pa55word!";
const std::string kPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAAkeymaterial\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

// The simulator with the discovery seed, and the bundler log pointed at a file of the test.
class DiscoverySim {
 public:
  explicit DiscoverySim(std::vector<std::string> faults = {}) : sim_(args(std::move(faults))) {
    logPath_ = sim_.work() / "bundle.log";
    EXPECT_TRUE(log::SetFilePath(logPath_.string()).has_value());
  }
  ~DiscoverySim() { (void)log::SetFilePath(""); }

  bool ready() const { return sim_.ready(); }
  std::string kubeconfig() const { return (sim_.dir() / "kubeconfig").string(); }
  std::vector<std::string> logLines() const { return readLines(logPath_); }
  std::string logText() const { return simtest::readFile(logPath_); }

  // A service-account folder and environment for this simulator, from its token kubeconfig.
  InClusterEnvironment inCluster() const {
    auto cfg = kube::loadKubeconfigFile((sim_.dir() / "token.kubeconfig").string());
    EXPECT_TRUE(cfg.has_value());
    auto rest = kube::restConfigFromKubeconfig(*cfg, "");
    EXPECT_TRUE(rest.has_value());
    fs::path sa = sim_.work() / "serviceaccount";
    simtest::writeFile(sa / "token", rest->bearerToken + "\n");
    simtest::writeFile(sa / "ca.crt", rest->caData);
    std::string url = sim_.url();  // https://127.0.0.1:PORT
    auto colon = url.rfind(':');
    InClusterEnvironment env;
    env.host = "127.0.0.1";
    env.port = url.substr(colon + 1);
    env.serviceAccountDir = sa.string();
    return env;
  }

 private:
  static std::vector<std::string> args(std::vector<std::string> faults) {
    std::vector<std::string> a = {"--namespace", "ns1", "--seed", kSeed};
    for (auto& f : faults) {
      a.push_back("--fault");
      a.push_back(std::move(f));
    }
    return a;
  }
  simtest::SimProcess sim_;
  fs::path logPath_;
};

TEST(DiscoveryE2E, ClusterInfoInReadinessOrderWithCredentials) {
  DiscoverySim sim;
  ASSERT_TRUE(sim.ready());
  auto client = NewClient(sim.kubeconfig());
  ASSERT_TRUE(client.has_value()) << client.error().message();

  ASSERT_TRUE((*client)->CheckClusterExists("c1", "ns1").has_value());
  auto info = (*client)->GetClusterInfo("c1", "ns1");
  ASSERT_TRUE(info.has_value()) << info.error().message();

  EXPECT_EQ(info->ClusterSshPassword, kPassword);
  EXPECT_EQ(info->ClusterSshPrivateKey, kPrivateKey);
  EXPECT_EQ(info->VmIdList,
            (std::vector<std::string>{"vm-cp-a", "vm-lin", "vm-win", "vm-win2", "vm-cp-b"}));
  EXPECT_EQ(info->ControlPlaneList, (std::vector<std::string>{"vm-cp-a", "vm-cp-b"}));
  EXPECT_EQ(info->VmHostNameMap, (std::map<std::string, std::string>{{"vm-cp-a", "c1-cp-a"},
                                                                     {"vm-cp-b", "c1-cp-b"},
                                                                     {"vm-lin", "c1-md-lin"},
                                                                     {"vm-win", "c1-md-win"},
                                                                     {"vm-win2", "c1-md-win2"}}));
  EXPECT_EQ(info->VmIPMap, (std::map<std::string, std::string>{{"vm-cp-a", "10.0.0.11"},
                                                               {"vm-cp-b", ""},
                                                               {"vm-lin", ""},
                                                               {"vm-win", "10.0.0.21"},
                                                               {"vm-win2", "10.0.0.22"}}));
  EXPECT_EQ(info->VmType, (std::map<std::string, int>{{"vm-cp-a", kVmTypeLinux},
                                                      {"vm-cp-b", kVmTypeLinux},
                                                      {"vm-lin", kVmTypeLinux},
                                                      {"vm-win", kVmTypeWindows},
                                                      {"vm-win2", kVmTypeWindows}}));

  auto lines = sim.logLines();
  EXPECT_TRUE(anyLineHas(
      lines,
      R"(msg="cluster c1 (namespace ns1) VM name to VM ID mapping: c1-cp-a=vm-cp-a, c1-cp-b=vm-cp-b, c1-md-lin=vm-lin, c1-md-win2=vm-win2, c1-md-win=vm-win")"));
  EXPECT_TRUE(anyLineHas(lines, R"(msg="warning: cluster node c1-cp-c is not powered on\n")"));
  EXPECT_TRUE(
      anyLineHas(lines, R"(msg="cluster node c1-no-power is in an unknown power state\n")"));
  EXPECT_TRUE(anyLineHas(
      lines,
      R"x(level=warning msg="VM c1-cp-b does not have status.network.primaryIP4 field; using empty string (acceptable for GuestOps mode)")x"));
  EXPECT_TRUE(anyLineHas(
      lines,
      R"(level=warning msg="VM c1-md-lin has invalid status.network.primaryIP4 field, will use empty string")"));
  EXPECT_TRUE(anyLineHas(
      lines,
      R"(msg="Found Windows VM by os.type from OSImage: VM=c1-md-win, osImage=win-2022, os.type=Windows")"));
  EXPECT_TRUE(anyLineHas(
      lines,
      R"(msg="Found Windows VM by VirtualMachineSet annotation: annotation=os-name=server2022 , OS-Type = Windows ")"));
  EXPECT_TRUE(anyLineHas(lines, "Failed to get OSImage: "));
  EXPECT_TRUE(anyLineHas(lines, R"(VM spec.imageName not found (c1-md-lin); defaulting to Linux)"));
  // The credentials never reach the log.
  const std::string text = sim.logText();
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find("keymaterial"), std::string::npos);
}

TEST(DiscoveryE2E, FallbackLabelUnusableSecretsAndEmptyClusters) {
  DiscoverySim sim;
  ASSERT_TRUE(sim.ready());
  auto client = NewClient(sim.kubeconfig());
  ASSERT_TRUE(client.has_value()) << client.error().message();

  // c2's VMs carry only the second label; its secrets cannot be used, which is not an error here.
  auto c2 = (*client)->GetClusterInfo("c2", "ns1");
  ASSERT_TRUE(c2.has_value()) << c2.error().message();
  EXPECT_EQ(c2->VmIdList, (std::vector<std::string>{"vm-c2-0", "vm-c2-1"}));
  EXPECT_EQ(c2->ControlPlaneList, (std::vector<std::string>{"vm-c2-0"}));
  EXPECT_EQ(c2->VmIPMap.at("vm-c2-1"), "10.0.1.2");
  EXPECT_EQ(c2->ClusterSshPassword, "");
  EXPECT_EQ(c2->ClusterSshPrivateKey, "");

  auto& dyn = (*client)->dynamic();
  struct SecretCase {
    const char* name;
    const char* key;
    const char* want;
  };
  for (const SecretCase& c : {
           SecretCase{"c2-ssh-password", "ssh-passwordkey",
                      "cannot parse secret c2-ssh-password in namespace ns1"},
           SecretCase{"c2-ssh", "ssh-privatekey",
                      "cannot decode secret c2-ssh in namespace ns1: illegal base64 data"},
           SecretCase{"c3-ssh", "ssh-privatekey",
                      "cannot access secret c3-ssh in namespace ns1: secrets \"c3-ssh\" not found"},
       }) {
    auto r = getSecret(dyn, c.name, "ns1", c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }

  // No VM under either label: an empty record, no mapping line.
  auto c3 = (*client)->GetClusterInfo("c3", "ns1");
  ASSERT_TRUE(c3.has_value()) << c3.error().message();
  EXPECT_TRUE(c3->VmIdList.empty());
  EXPECT_TRUE(c3->VmHostNameMap.empty());
  EXPECT_FALSE(anyLineHas(sim.logLines(), "cluster c3 (namespace ns1) VM name to VM ID mapping"));

  // A powered-on VM without an id ends discovery.
  auto c4 = (*client)->GetClusterInfo("c4", "ns1");
  ASSERT_FALSE(c4.has_value());
  EXPECT_EQ(c4.error().message(),
            "unable to get VM ID for cluster node c4-vm: uniqueID field not found");

  auto missing = (*client)->CheckClusterExists("nope", "ns1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "cluster nope not found in namespace ns1");
  EXPECT_FALSE((*client)->CheckClusterExists("c1", "other").has_value());
}

TEST(DiscoveryE2E, ServiceAccountClientNeedsThePasswordSecret) {
  DiscoverySim sim;
  ASSERT_TRUE(sim.ready());
  auto client = NewClientFromInCluster(sim.inCluster());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE((*client)->CheckClusterExists("c1", "ns1").has_value());

  auto c1 = (*client)->GetClusterInfo("c1", "ns1");
  ASSERT_TRUE(c1.has_value()) << c1.error().message();
  EXPECT_EQ(c1->ClusterSshPassword, kPassword);
  EXPECT_EQ(c1->ClusterSshPrivateKey, kPrivateKey);
  EXPECT_EQ(c1->VmIdList.front(), "vm-cp-a");

  auto c2 = (*client)->GetClusterInfo("c2", "ns1");
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().message(),
            "unable to get cluster node ssh password: cannot parse secret c2-ssh-password in "
            "namespace ns1");
}

TEST(DiscoveryE2E, ClientConstructionErrors) {
  simtest::TempDir dir;
  auto missing = NewClient((dir.path() / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("unable to read kubeconfig: "))
      << missing.error().message();

  auto nil = NewClientFromConfig(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "rest config cannot be nil");

  auto outside = NewClientFromInCluster(InClusterEnvironment{});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(),
            "failed to get in-cluster configuration: unable to load in-cluster configuration, "
            "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");

  InClusterEnvironment noToken{
      .host = "127.0.0.1", .port = "6443", .serviceAccountDir = (dir.path() / "sa").string()};
  auto tokenless = NewClientFromInCluster(noToken);
  ASSERT_FALSE(tokenless.has_value());
  EXPECT_TRUE(tokenless.error().message().starts_with(
      "failed to get in-cluster configuration: open " + noToken.serviceAccountDir + "/token: "))
      << tokenless.error().message();
}

TEST(DiscoveryE2E, MachineListFailureOnlyWarns) {
  DiscoverySim sim({"verb=GET,path=/apis/orvane.infrastructure.cluster.x-k8s.io/*,status=500"});
  ASSERT_TRUE(sim.ready());
  auto client = NewClient(sim.kubeconfig());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto info = (*client)->GetClusterInfo("c1", "ns1");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->VmIdList.size(), 5u);
  // Without the machine, the VM whose image is missing falls back to Linux.
  EXPECT_EQ(info->VmType.at("vm-win2"), kVmTypeLinux);
  EXPECT_EQ(info->VmType.at("vm-win"), kVmTypeWindows);
  EXPECT_TRUE(anyLineHas(sim.logLines(),
                         R"(level=info msg="Warning: unable to list VMs in cluster c1, errMsg: )"));

  // The service-account client writes that warning to standard error instead.
  auto sa = NewClientFromInCluster(sim.inCluster());
  ASSERT_TRUE(sa.has_value()) << sa.error().message();
  testing::internal::CaptureStderr();
  auto again = (*sa)->GetClusterInfo("c1", "ns1");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(err.find(" Warning: unable to list VMs in cluster c1, errMsg: "), std::string::npos)
      << err;
}

TEST(DiscoveryE2E, ListFailuresEndDiscovery) {
  DiscoverySim sim({"verb=GET,path=/apis/vmoperator.orvane.com/*,status=500",
                    "verb=GET,path=/apis/cluster.x-k8s.io/*,status=500"});
  ASSERT_TRUE(sim.ready());
  auto client = NewClient(sim.kubeconfig());
  ASSERT_TRUE(client.has_value()) << client.error().message();

  auto info = (*client)->GetClusterInfo("c1", "ns1");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "unable to list VMs in cluster c1");
  EXPECT_TRUE(info.error().is(ErrorKind::Unavailable));  // the cause stays reachable

  auto valid = (*client)->CheckClusterExists("c1", "ns1");
  ASSERT_FALSE(valid.has_value());
  EXPECT_TRUE(valid.error().message().starts_with("cannot access cluster c1 in namespace ns1: "))
      << valid.error().message();
}

}  // namespace
}  // namespace brevik::bundle
