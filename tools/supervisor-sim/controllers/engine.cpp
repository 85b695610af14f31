/*
 * Simulates the controllers that turn a topology-based Cluster object into a running cluster,
 * writing machines, packages and conditions on timers, with the failures and stalls a scenario
 * asks for. After start(), store events and timers reach the engine through the host's scheduler,
 * take mu_, and act on the ClusterState kept for the cluster's key. That state is the source of
 * truth: reconcile() compares it with the topology and creates or deletes machines,
 * advanceMachine() moves a machine through its phases, and writeStatus() derives the stored
 * statuses from it. Methods that take a ClusterState expect mu_ to be held by their caller. Work
 * that was put off carries keys and names, not pointers, because the state may be gone or moved by
 * the time it runs.
 */
#include "controllers/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "controllers/conditions.hpp"
#include "util/text.hpp"

namespace sim::controllers {

namespace {

constexpr const char* kClusterApi = "cluster.x-k8s.io/v1beta2";
constexpr const char* kControlPlaneApi = "controlplane.cluster.x-k8s.io/v1beta2";
constexpr const char* kBootstrapApi = "bootstrap.cluster.x-k8s.io/v1beta2";
constexpr const char* kInfraApi = "orvane.infrastructure.cluster.x-k8s.io/v1beta2";
constexpr const char* kVmApi = "vmoperator.orvane.com/v1alpha2";
constexpr const char* kRunApi = "run.kestrel.orvane.com/v1alpha3";
constexpr const char* kPackageApi = "data.packaging.bastide.dev/v1alpha1";
constexpr const char* kPackageInstallApi = "packaging.bastide.dev/v1alpha1";
constexpr const char* kReleaseApi = "kubernetes.orvane.com/v1alpha1";
constexpr const char* kWindowsAnnotation = "run.kestrel.orvane.com/resolve-os-image";

// The order of the values matters: phases are compared with < and >=, the next phase is the
// current one plus one, and machineFacts() casts the number straight to MachinePhase.
enum Phase { Pending = 0, Provisioning = 1, Provisioned = 2, Running = 3 };
// Indexed by Phase, so a new phase needs its text at the same position.
constexpr const char* kPhaseNames[] = {"Pending", "Provisioning", "Provisioned", "Running"};

// One add-on package of a workload cluster.
struct PackageSpec {
  // The role decides two things: the key under which adopt() lists the package in the
  // ClusterBootstrap, and the store it is installed in. "lodda" goes to the Supervisor, the others
  // go to the workload cluster.
  const char* role;  // lodda, cni, csi, cpi or "" for an additional package
  const char* refName;
  const char* version;
  const char* providerKind;  // "" when the values are not provided by a config object
};
// Adopting, installing, reporting and deleting packages all loop over this table, so a new row
// takes part in each of them. Object names are built from refName up to its first dot, so two rows
// sharing that part would collide.
constexpr PackageSpec kPackages[] = {
    {"lodda", "lodda-controller.kestrel.orvane.com", "0.9.2+build.1", "LoddaConfig"},
    {"cni", "strand.kestrel.orvane.com", "2.1.0+build.1", "StrandConfig"},
    {"csi", "aldera-pv-csi.kestrel.orvane.com", "3.4.0+build.1", "AlderaPVCSIConfig"},
    {"cpi", "aldera-cpi.kestrel.orvane.com", "1.33.0+build.1", "AlderaCPIConfig"},
    {"", "metrics-server.kestrel.orvane.com", "0.7.2+build.1", ""},
    {"", "secretgen-controller.kestrel.orvane.com", "0.18.1+build.1", ""},
};

// A controller's create or replace; a refused write is noted on standard error, as the
// controllers have nobody to hand the error to.
Result<ObjectPtr> putInto(ObjectStore& store, Json obj) {
  // The object is moved into the store, so the message below can use only the error and not the
  // object's name.
  auto r = store.put(std::move(obj));
  if (!r)
    std::fprintf(stderr, "supervisor-sim: a controller write was refused: %s\n",
                 r.error().message().c_str());
  return r;
}

// The machine template of a pool's MachineDeployment and MachineSets: its machines carry the
// labels, and their bootstrap and infrastructure come from the templates named after the pool.
Json machineTemplate(const std::string& cluster, const std::string& version,
                     const std::string& templateName, const Json& labels) {
  // The caller passes the same labels it uses as the selector of the MachineDeployment or
  // MachineSet, which keeps selector and template in agreement.
  return {{"metadata", {{"labels", labels}}},
          {"spec",
           {{"clusterName", cluster},
            {"version", version},
            {"bootstrap",
             {{"configRef",
               {{"apiGroup", "bootstrap.cluster.x-k8s.io"},
                {"kind", "KubeadmConfigTemplate"},
                {"name", templateName}}}}},
            {"infrastructureRef",
             {{"apiGroup", "orvane.infrastructure.cluster.x-k8s.io"},
              {"kind", "AlderaMachineTemplate"},
              {"name", templateName}}}}}};
}

// Keeps the text before the first dot: "strand.kestrel.orvane.com" gives "strand". Without a dot,
// find() returns npos and the whole name is kept.
std::string shortName(std::string_view refName) {
  return std::string(refName.substr(0, refName.find('.')));
}
// Joins name and version and then replaces the plus sign, so the lodda row gives
// "lodda-controller.kestrel.orvane.com.0.9.2---build.1".
std::string packageObjectName(const PackageSpec& p) {
  return releaseName(std::string(p.refName) + "." + p.version);
}

// The result points into `list`, so it is valid only as long as that JSON value lives and is not
// changed. Null means that there is no such entry or that `list` is no array; the first of several
// equal names wins.
const Json* findNamed(const Json& list, std::string_view name) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list)
    if (e.is_object() && e.value("name", "") == name) return &e;
  return nullptr;
}

// A topology variable's value as a text (vmClass values are JSON strings).
std::string variableText(const Json& list, std::string_view name) {
  // A missing variable, one without a value and one whose value is not a string all give an empty
  // text, which readTopology() takes as "not set".
  const Json* v = findNamed(list, name);
  if (!v || !v->contains("value")) return {};
  const Json& value = (*v)["value"];
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Walks nested objects without adding keys or throwing. A step that is missing or not an object
// ends the walk with a shared null value, so callers can test the type of the result straight
// away. The reference otherwise points into `j` and must not outlive it.
const Json& at(const Json& j, std::initializer_list<const char*> path) {
  static const Json null;
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return null;
    cur = &(*cur)[k];
  }
  return *cur;
}

std::string textAt(const Json& j, std::initializer_list<const char*> path) {
  const Json& v = at(j, path);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A negative number counts as 0, so replicas of -3 become 0 and not the default. The default is
// for a value that is missing or not an integer.
int intAt(const Json& j, std::initializer_list<const char*> path, int dflt) {
  const Json& v = at(j, path);
  return v.is_number_integer() ? std::max(0, v.get<int>()) : dflt;
}

// Reads a comma-separated list of key=value pairs, ignoring case and the spaces around keys and
// values. "arch=amd64, OS-Name = Windows" is lowered and split, and its second pair trims to
// os-name and windows, which gives true. Parts without an equals sign are skipped.
bool isWindowsPool(const Json& annotations) {
  if (!annotations.is_object() || !annotations.contains(kWindowsAnnotation) ||
      !annotations[kWindowsAnnotation].is_string())
    return false;
  for (const auto& part : brevik::text::split(
           brevik::text::toLower(annotations[kWindowsAnnotation].get<std::string>()), ",")) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    auto key = brevik::text::trimSpace(std::string_view(part).substr(0, eq));
    auto val = brevik::text::trimSpace(std::string_view(part).substr(eq + 1));
    if ((key == "os-name" || key == "os-type") && val == "windows") return true;
  }
  return false;
}

// A CustomResourceDefinition serving `kind` in one v1beta2 Cluster API contract version.
Json contractCrd(const std::string& group, const std::string& plural, const std::string& kind) {
  // The schema keeps unknown fields, so the controllers can write objects of this kind without
  // their fields being declared. The object name has to be plural.group, which the API requires of
  // a CustomResourceDefinition.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata",
           {{"name", plural + "." + group}, {"labels", {{"cluster.x-k8s.io/v1beta2", "v1beta2"}}}}},
          {"spec",
           {{"group", group},
            {"names",
             {{"plural", plural},
              {"singular", brevik::text::toLower(kind)},
              {"kind", kind},
              {"listKind", kind + "List"},
              {"categories", {"cluster-api"}}}},
            {"scope", "Namespaced"},
            {"versions",
             {{{"name", "v1beta2"},
               {"served", true},
               {"storage", true},
               {"schema",
                {{"openAPIV3Schema",
                  {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}},
               {"subresources", {{"status", Json::object()}}}}}}}}};
}

// Semantic version pieces; build metadata split into alphanumeric runs and single separators.
struct SemVer {
  // Stays false until the whole text has been parsed. On failure the other fields may be partly
  // filled, so callers look at this one first.
  bool ok = false;
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::vector<std::string> build;
};

// Accepts an optional leading v and needs exactly three numeric parts. "v1.33.0-rc.1+build.2"
// gives 1, 33 and 0, pre "rc.1", and the build pieces "build", "." and "2".
SemVer parseSemVer(std::string_view s) {
  SemVer v;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // The build metadata is cut off before the dash is looked for, because it may contain dashes
  // itself. In "1.2.3+a-b" the dash must not start a pre-release.
  auto plus = s.find('+');
  std::string_view core = s.substr(0, plus);
  std::string_view build = plus == std::string_view::npos ? "" : s.substr(plus + 1);
  auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  auto parts = brevik::text::split(core, ".");
  if (parts.size() != 3) return v;
  uint64_t* dst[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    // Eighteen digits fit in 64 bits, so the std::stoull call below cannot overflow once the
    // characters have been checked as digits.
    if (parts[i].empty() || parts[i].size() > 18) return v;
    for (char ch : parts[i])
      if (!std::isdigit(static_cast<unsigned char>(ch))) return v;
    *dst[i] = std::stoull(parts[i]);
  }
  // Groups letters and digits into runs and keeps each other character as a piece of its own, so
  // "build.10" becomes "build", "." and "10". compareVersions() can then compare the 10 as a
  // number.
  for (size_t i = 0; i < build.size();) {
    if (std::isalnum(static_cast<unsigned char>(build[i]))) {
      size_t j = i;
      while (j < build.size() && std::isalnum(static_cast<unsigned char>(build[j]))) ++j;
      v.build.emplace_back(build.substr(i, j - i));
      i = j;
    } else {
      v.build.emplace_back(1, build[i++]);
    }
  }
  v.ok = true;
  return v;
}

// Fifteen hex digits are 60 bits, so the sum cannot overflow. `out` may hold a partial value when
// the result is false, so it is to be read only after true.
bool hexValue(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 15) return false;
  out = 0;
  for (char ch : s) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    out = out * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(ch))
                                               ? ch - '0'
                                               : std::tolower(ch) - 'a' + 10);
  }
  return true;
}

// Orders pre-releases by their dot-separated identifiers, as semantic versioning does: numeric
// ones by value, and a numeric one below a textual one.
int comparePre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  auto pa = brevik::text::split(a, "."), pb = brevik::text::split(b, ".");
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = !pa[i].empty() && std::all_of(pa[i].begin(), pa[i].end(), ::isdigit);
    bool nb = !pb[i].empty() && std::all_of(pb[i].begin(), pb[i].end(), ::isdigit);
    if (na && nb) {
      // For digits without leading zeros, the longer text is the larger number, which avoids a
      // conversion that could overflow. Of "rc.2" and "rc.10", the second identifiers have lengths
      // 1 and 2, so rc.2 comes first.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the one with fewer ranks lower: "alpha" comes before
  // "alpha.1".
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------

std::string releaseName(std::string_view version) {
  // A plus sign is not allowed in Kubernetes object names and label values, so "1.33.0+build.1"
  // becomes "1.33.0---build.1". The same form serves for package names and for the release label
  // of a Cluster.
  return brevik::text::replaceAll(std::string(version), "+", "---");
}

// Returns a negative, zero or positive number. A version that cannot be parsed ranks below one
// that can, and two such versions count as equal, even if their texts differ.
int compareVersions(std::string_view a, std::string_view b) {
  SemVer va = parseSemVer(a), vb = parseSemVer(b);
  if (!va.ok || !vb.ok) return va.ok == vb.ok ? 0 : (va.ok ? 1 : -1);
  for (auto [x, y] : {std::pair{va.major, vb.major}, {va.minor, vb.minor}, {va.patch, vb.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (int c = comparePre(va.pre, vb.pre)) return c;
  // Unlike plain semantic versioning, build metadata takes part in the order here, so two builds
  // of one release can be told apart. When one list ends first, the shorter one ranks lower.
  for (size_t i = 0;; ++i) {
    if (i == va.build.size() || i == vb.build.size())
      return va.build.size() == vb.build.size() ? 0 : (i == va.build.size() ? -1 : 1);
    const auto &x = va.build[i], &y = vb.build[i];
    if (x == y) continue;
    uint64_t hx, hy;
    // Pieces that both read as hex are compared by value: "9" is 9 and "10" is 16, so build.9
    // comes before build.10, where a text comparison would say the opposite. Pieces such as "0a"
    // and "a" have equal values and fall through to the text comparison.
    if (hexValue(x, hx) && hexValue(y, hy) && hx != hy) return hx < hy ? -1 : 1;
    return x < y ? -1 : 1;
  }
}

bool reportsAddonsCondition(std::string_view version) {
  // The limit is 1.37: "1.36.9" gives false, "1.37.0" and "2.0.0" give true. A version that cannot
  // be parsed gives false, which makes packagesAsObjects() true.
  SemVer v = parseSemVer(version);
  return v.ok && (v.major > 1 || (v.major == 1 && v.minor >= 37));
}

bool setCondition(Json& conditions, std::string_view type, std::string_view status,
                  std::string_view reason, std::string_view message, const std::string& now) {
  // A missing or wrongly typed list becomes an empty array, so callers can pass a fresh status
  // field.
  if (!conditions.is_array()) conditions = Json::array();
  for (auto& c : conditions) {
    if (!c.is_object() || c.value("type", "") != type) continue;
    bool changed = false;
    // The transition time moves only with the status. A new reason or message under the same
    // status leaves it alone, as is the convention for Kubernetes conditions.
    if (c.value("status", "") != status) {
      c["status"] = status;
      c["lastTransitionTime"] = now;
      changed = true;
    }
    if (c.value("reason", "") != reason) c["reason"] = reason, changed = true;
    if (c.value("message", "") != message) c["message"] = message, changed = true;
    return changed;
  }
  conditions.push_back({{"type", type},
                        {"status", status},
                        {"lastTransitionTime", now},
                        {"reason", reason},
                        {"message", message}});
  return true;
}

// Turns three bytes into four characters and fills the last group with equals signs. The single
// byte "A" (0x41) gives the values 16 and 16 and then two fillers: "QQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, so this is the exact final length: for 4 bytes, (4 + 2) / 3 * 4 is
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t stop bytes from 0x80 up from being sign-extended where char is signed,
    // which would overwrite the bits of their neighbours.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- state ------------------------------------------------------------------------------------

struct Engine::Machine {
  // The Machine, AlderaMachine, KubeadmConfig, VirtualMachine and Node objects of this machine
  // share this one name, which is how later steps find them.
  std::string name;
  std::string pool;  // topology name of its machine deployment; "" for the control plane
  // Empty for the control plane. A MachineSet left over from a rollout is kept until no machine
  // carries its name here.
  std::string machineSet;
  // Set at creation and not changed afterwards. An upgrade replaces machines, so a machine is
  // outdated when this differs from the cluster's version.
  std::string version;
  int phase = Pending;
  // Empty until the machine reaches Provisioned.
  std::string ip;
  std::string vmClass;
  bool windows = false;
  bool failed = false;  // its infrastructure could not be provisioned
};

struct Engine::Pool {
  // Identifies the pool across readings of the topology and links machines to it through
  // Machine::pool.
  std::string topoName;
  std::string className;
  // Empty until ensurePoolObjects() has made the MachineDeployment. Other code takes the empty
  // name to mean that there are no objects to update or remove.
  std::string mdName;
  std::string msName;     // the machine set new machines go to
  std::string msVersion;  // its version
  int replicas = 1;
  std::string vmClass;
  bool windows = false;
  Json annotations = Json::object();
  // Also serves as the memory of what was last written, so that reconcileHealthChecks() can tell a
  // change from a repeat.
  Json healthCheck;  // the MachineHealthCheck spec the topology asks for; null for none
};

struct Engine::ClusterState {
  Key key;
  // The scenario's rules for this cluster, looked up once by its name at adoption: timings,
  // stalled steps and the failure to play.
  scenario::ClusterBehaviour b;
  ObjectPtr created;  // the Cluster as adopted (uid for owner references)
  std::string version;
  std::string className;
  int cpReplicas = 1;
  std::string vmClass;
  std::string infraName;
  // Empty only until adopt() has chosen the name. readTopology() uses this to recognise its first
  // call.
  std::string kcpName;
  std::vector<Pool> pools;
  std::vector<std::string> goneMachineSets;  // machine sets to remove once empty
  // Kept in order of creation, since new machines are appended and deletions keep the order.
  // Scaling down relies on it to find the newest.
  std::vector<Machine> machines;
  Json cpHealthCheck;  // the control plane's MachineHealthCheck spec; null for none
  bool infraReady = false;
  // The timer for control plane initialization has fired. The initialization itself also needs a
  // running control-plane machine, so the two can come in either order.
  bool cpInitDue = false;
  bool cpInitialized = false;
  bool addonsDone = false;
  bool failed = false;  // the scenario's failing condition was reached
  bool deleting = false;
  // Null until the control plane has been initialized, and still null if the host could not start
  // a server.
  std::shared_ptr<ApiServer> workload;

  const std::string& ns() const { return key.first; }
  const std::string& name() const { return key.second; }
  // A failure of the add-ons does not stop machines from being created or replaced; another
  // failure that has been reached does.
  bool halted() const { return failed && b.failure && b.failure->condition != "AddonsReconciled"; }
  // Judged by the current version at each call, so an upgrade from 1.36 to 1.37 changes the answer
  // for a cluster already running.
  bool packagesAsObjects() const { return !reportsAddonsCondition(version); }
  // The pointer goes into the vector and is invalid once a machine is created or deleted.
  Machine* machine(const std::string& n) {
    for (auto& m : machines)
      if (m.name == n) return &m;
    return nullptr;
  }
};

// ---- engine -----------------------------------------------------------------------------------

Engine::Engine(Host& host, scenario::Scenario sc)
    : host_(host),
      scenario_(std::move(sc)),
      nameCounter_(scenario_.seed),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

// Callbacks still queued in the scheduler share the alive_ flag and do nothing once it is false.
// Taking mu_ next waits for a callback that is already working under the lock.
Engine::~Engine() {
  alive_->store(false);
  std::lock_guard lock(mu_);
  if (subscription_) host_.supervisor().unsubscribe(subscription_);
  // The admission handler captures this engine, so it must not stay in the store after the engine
  // is gone.
  host_.supervisor().removeAdmission("zz-scenario-denials");
}

// Null stands both for a cluster that is not known here and for one whose control plane is not up
// yet.
std::shared_ptr<ApiServer> Engine::workload(const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = clusters_.find({ns, name});
  return it == clusters_.end() ? nullptr : it->second->workload;
}

// Tells apart three kinds of failure: no such Cluster object, a Cluster that exists but is not
// played by the engine, and one whose workload server has not started. The first is NotFound; the
// other two are Unavailable.
Result<std::string> Engine::workloadKubeconfig(const std::string& ns, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = clusters_.find({ns, name});
    if (it == clusters_.end()) {
      auto t = host_.supervisor().types().byKind(kClusterApi, "Cluster");
      if (!t || !host_.supervisor().get(*t, ns, name))
        return brevik::fail(Error("cluster not found", ErrorKind::NotFound));
      return brevik::fail(
          Error(fmt::format("cluster {} is not managed by this server", brevik::text::quote(name)),
                ErrorKind::Unavailable));
    }
    if (!it->second->workload)
      return brevik::fail(Error(fmt::format("cluster {} is not ready yet: its control plane is "
                                            "not initialized",
                                            brevik::text::quote(name)),
                                ErrorKind::Unavailable));
  }
  // The block above has released mu_, so the host is called without the engine's lock.
  return host_.workloadKubeconfig(ns, name, true);
}

// The order matters. The missing kinds are registered before the scenario's denials are, so the
// denials cannot refuse them, and the subscription comes before the listing, so a Cluster created
// in between is not missed. Seeing a cluster twice does no harm, as observeCluster() looks up
// whether it was adopted.
void Engine::start() {
  ObjectStore& store = host_.supervisor();
  // Kinds the controllers write that the Supervisor's own definitions may lack.
  const std::tuple<const char*, const char*, const char*> extra[] = {
      {"orvane.infrastructure.cluster.x-k8s.io", "alderaclusters", "AlderaCluster"},
      {"orvane.infrastructure.cluster.x-k8s.io", "alderamachines", "AlderaMachine"},
      {"bootstrap.cluster.x-k8s.io", "kubeadmconfigs", "KubeadmConfig"},
  };
  for (auto [group, plural, kind] : extra)
    if (!store.types().byResource(group, plural))
      (void)putInto(store, contractCrd(group, plural, kind));

  if (!scenario_.denials.empty()) {
    store.setAdmission("zz-scenario-denials", [this](AdmissionRequest& req) -> Result<void> {
      // Writes to a subresource such as status pass, so denials apply to the objects themselves.
      if (req.subresource != Subresource::None) return {};
      std::string_view verb = req.operation == Operation::Create   ? "create"
                              : req.operation == Operation::Update ? "update"
                                                                   : "delete";
      // A request may come without a name, in which case the name in the object's own metadata is
      // used to match the denial.
      std::string name = req.name;
      if (name.empty() && req.object) name = textAt(*req.object, {"metadata", "name"});
      if (auto* d = scenario_.denialFor(verb, req.type.kind, req.ns, name))
        return brevik::fail(admissionDenied(d->webhook, d->message));
      return {};
    });
  }

  // The subscription gets its own copy of the shared flag, so the flag can be read even after the
  // engine has been destroyed.
  auto alive = alive_;
  subscription_ = store.subscribe([this, alive](const Event& e) {
    if (alive->load()) onEvent(e);
  });

  // Clusters already in the store: adopt those without status (seeded definitions), leave the
  // finished ones alone.
  auto type = store.types().byKind(kClusterApi, "Cluster");
  if (!type) return;
  std::vector<Key> adopt;
  {
    std::lock_guard lock(mu_);
    for (const auto& o : store.list(*type, "").items) {
      Key key{o->ns(), o->name()};
      // A Cluster that already has a status is marked unmanaged, and observeCluster() ignores its
      // later events too. An empty status object counts as none.
      if (o->json.contains("status") && !o->json["status"].empty())
        unmanaged_[key] = true;
      else
        adopt.push_back(key);
    }
  }
  // Adoption goes through the scheduler, as it does for clusters that arrive by event, and runs
  // after the lock above has been released.
  for (auto& key : adopt) schedule(scenario::Duration(0), [this, key] { observeCluster(key); });
}

// Wraps the work so that it is dropped if the engine is gone when its time comes. It takes no
// lock; work that touches the clusters has to take mu_ itself.
void Engine::schedule(scenario::Duration delay, std::function<void()> fn) {
  auto alive = alive_;
  host_.scheduler().schedule(delay, [alive, fn = std::move(fn)] {
    if (alive->load()) fn();
  });
}

void Engine::later(const Key& key, scenario::Duration delay,
                   std::function<void(ClusterState&)> fn) {
  // Looks the cluster up again by key when the time comes, because it may have been deleted while
  // waiting. `fn` then runs with mu_ held, so it must not call a method that takes the lock.
  schedule(delay, [this, key, fn = std::move(fn)] {
    std::lock_guard lock(mu_);
    auto it = clusters_.find(key);
    if (it == clusters_.end()) return;
    fn(*it->second);
  });
}

// Only schedules work and does not take mu_. The engine's own writes raise events as well, and
// those writes are made while mu_ is held.
void Engine::onEvent(const Event& e) {
  const std::string& kind = e.rtype->kind;
  if (kind == "Cluster" && e.rtype->group == "cluster.x-k8s.io") {
    Key key{e.object->ns(), e.object->name()};
    schedule(scenario::Duration(0), [this, key] { observeCluster(key); });
  } else if (kind == "KubernetesRelease" && e.type != EventType::Modified) {
    // A release that was added or removed can change which updates are on offer, so the status of
    // every played cluster is written again. Changes to an existing release are ignored.
    schedule(scenario::Duration(0), [this] { refreshAllUpdates(); });
  }
}

// Compares the stored Cluster with the engine's state and picks one path: adopt a new cluster,
// start its deletion, clean up after one that vanished, or apply a changed topology. It reads the
// store afresh, so several events for one change lead to the same result.
void Engine::observeCluster(const Key& key) {
  std::lock_guard lock(mu_);
  if (unmanaged_.contains(key)) return;
  auto type = host_.supervisor().types().byKind(kClusterApi, "Cluster");
  if (!type) return;
  auto obj = host_.supervisor().get(*type, key.first, key.second);
  auto it = clusters_.find(key);
  if (!obj) {
    // The object is gone without the usual deletion path, so what was made for it is removed now.
    if (it != clusters_.end()) finishDeletion(key);
    return;
  }
  const Json& cluster = (*obj)->json;
  if (it == clusters_.end()) {
    // A cluster first seen while it is being deleted is left alone; there is nothing of it to tear
    // down.
    if (at(cluster, {"metadata", "deletionTimestamp"}).is_string()) return;
    // Both ways to name the class are accepted: topology.classRef.name and the older
    // topology.class.
    bool classBased = !textAt(cluster, {"spec", "topology", "classRef", "name"}).empty() ||
                      !textAt(cluster, {"spec", "topology", "class"}).empty();
    if (!classBased) return;  // only topology clusters are played
    adopt(key, cluster);
    return;
  }
  ClusterState& c = *it->second;
  // Once deletion has begun, changes to the topology no longer matter and the timer of
  // beginDeletion() finishes the job.
  if (c.deleting) return;
  if (at(cluster, {"metadata", "deletionTimestamp"}).is_string()) {
    beginDeletion(c);
    return;
  }
  // Saved first, because readTopology() overwrites the version in the state.
  std::string oldVersion = c.version;
  readTopology(c, cluster);
  if (c.version != oldVersion) {
    mutate(kClusterApi, "Cluster", c.ns(), c.name(),
           [&](Json& o) { o["metadata"]["labels"][kReleaseLabel] = releaseName(c.version); });
    for (auto& m : c.machines) writeMachineObjects(c, m);  // UpToDate follows the version
  }
  reconcile(c);
  // Runs after reconcile(), so the machine counts written into the checks include machines created
  // or removed just now.
  reconcileHealthChecks(c, cluster);
}

namespace {

// The MachineHealthCheck spec the topology asks for with `section` (a topology healthCheck) over
// the class's `defaults` (a ClusterClass healthCheck): null when switched off, or when neither
// asks for a check. The topology's checks and remediation win field by field.
Json wantedHealthCheck(const Json& section, const Json& defaults) {
  // An explicit false wins over the class. An explicit true asks for a check even if the class has
  // none, and the result is then an empty object, which is not the same as null.
  const Json& enabled = at(section, {"enabled"});
  if (enabled.is_boolean() && !enabled.get<bool>()) return nullptr;
  bool classHas = defaults.is_object() && !defaults.empty();
  if (!enabled.is_boolean() && !classHas) return nullptr;
  Json spec = Json::object();
  // With class checks {a: 1, b: 2} and topology checks {b: 3}, the merged part is {a: 1, b: 3}. A
  // field is replaced whole; nested values are not merged. A part that stays empty is left out.
  for (const char* part : {"checks", "remediation"}) {
    Json merged = at(defaults, {part}).is_object() ? at(defaults, {part}) : Json::object();
    const Json& own = at(section, {part});
    if (own.is_object())
      for (auto it = own.begin(); it != own.end(); ++it) merged[it.key()] = it.value();
    if (!merged.empty()) spec[part] = merged;
  }
  return spec;
}

}  // namespace

// The topology controller's MachineHealthChecks: one for the control plane, named after the
// KubeadmControlPlane, and one per machine deployment, named after the MachineDeployment, made,
// updated and removed as the topology's healthCheck sections (over the class's) ask.
void Engine::reconcileHealthChecks(ClusterState& c, const Json& cluster) {
  // Builds the list of wanted checks first and then compares each with the spec remembered in the
  // state, so objects are written or removed only where something differs or is missing.
  auto mhcType = host_.supervisor().types().byKind(kClusterApi, "MachineHealthCheck");
  if (!mhcType) return;
  const Json& topo = at(cluster, {"spec", "topology"});
  Json classSpec;
  if (auto cc = host_.supervisor().types().byKind(kClusterApi, "ClusterClass")) {
    // The class is looked up in the cluster's own namespace unless the topology names another. If
    // it is not found, classSpec stays null and only the topology's own sections count.
    std::string classNs = textAt(topo, {"classRef", "namespace"});
    if (auto o = host_.supervisor().get(*cc, classNs.empty() ? c.ns() : classNs, c.className);
        o && *o)
      classSpec = at((*o)->json, {"spec"});
  }
  auto classDeploymentCheck = [&](const std::string& className) -> Json {
    const Json& list = at(classSpec, {"workers", "machineDeployments"});
    if (list.is_array())
      for (const auto& e : list)
        if (e.is_object() && e.value("class", "") == className) return at(e, {"healthCheck"});
    return nullptr;
  };

  struct Target {
    std::string name;  // the object's, after the KubeadmControlPlane or MachineDeployment
    Json spec;
    Json labels;
    Json selector;
    // Points at the remembered spec in the cluster or in one of its pools. Its address also tells
    // which of the two the target is for, so c.pools must not be resized while the targets are in
    // use.
    Json* state;
  };
  std::vector<Target> targets;
  targets.push_back({c.kcpName,
                     wantedHealthCheck(at(topo, {"controlPlane", "healthCheck"}),
                                       at(classSpec, {"controlPlane", "healthCheck"})),
                     {{kClusterNameLabel, c.name()}, {kTopologyOwnedLabel, ""}},
                     {{kTopologyOwnedLabel, ""}, {kControlPlaneLabel, ""}},
                     &c.cpHealthCheck});
  const Json& mds = at(topo, {"workers", "machineDeployments"});
  for (auto& p : c.pools) {
    // The check takes its name from the MachineDeployment, so a pool without one has to wait.
    if (p.mdName.empty()) continue;
    Json section = mds.is_array() ? [&] {
      const Json* e = findNamed(mds, p.topoName);
      return e ? at(*e, {"healthCheck"}) : Json();
    }() : Json();
    targets.push_back({p.mdName,
                       wantedHealthCheck(section, classDeploymentCheck(p.className)),
                       {{kClusterNameLabel, c.name()},
                        {kTopologyOwnedLabel, ""},
                        {kDeploymentNameLabel, p.topoName}},
                       {{kTopologyOwnedLabel, ""}, {kDeploymentNameLabel, p.topoName}},
                       &p.healthCheck});
  }

  for (auto& t : targets) {
    // Compared before the new spec is stored. machineFacts() reads the stored one, so it must be
    // up to date before the machines are rewritten below.
    bool changed = *t.state != t.spec;
    *t.state = t.spec;
    if (t.spec.is_null()) {
      // Removal is tried just once, when the wanted spec turns from something into null.
      if (changed) remove(kClusterApi, "MachineHealthCheck", c.ns(), t.name);
    } else if (changed || !host_.supervisor().get(*mhcType, c.ns(), t.name)) {
      // Reached when the spec changed, or when the object has gone missing although it is still
      // wanted.
      Json spec = t.spec;
      spec["clusterName"] = c.name();
      spec["selector"] = {{"matchLabels", t.selector}};
      auto owner = host_.supervisor().types().byKind(
          t.state == &c.cpHealthCheck ? kControlPlaneApi : kClusterApi,
          t.state == &c.cpHealthCheck ? "KubeadmControlPlane" : "MachineDeployment");
      Json owners = Json::array();
      // The owner is the object the check is named after. If it cannot be found, the check is
      // written without an owner.
      if (auto o = owner ? host_.supervisor().get(*owner, c.ns(), t.name) : Result<ObjectPtr>();
          o && *o)
        owners.push_back(ownerRef(*o, false));
      // Counts this target's machines at the time of writing. With three machines of which two are
      // Running, the status shows 3 expected and 2 healthy.
      int expected = 0, healthy = 0;
      for (auto& m : c.machines) {
        bool mine = t.state == &c.cpHealthCheck
                        ? m.pool.empty()
                        : std::any_of(c.pools.begin(), c.pools.end(), [&](const Pool& p) {
                            return &p.healthCheck == t.state && p.topoName == m.pool;
                          });
        if (!mine) continue;
        ++expected;
        if (m.phase == Running) ++healthy;
      }
      Json obj = {{"apiVersion", kClusterApi},
                  {"kind", "MachineHealthCheck"},
                  {"metadata",
                   {{"name", t.name},
                    {"namespace", c.ns()},
                    {"labels", t.labels},
                    {"ownerReferences", owners}}},
                  {"spec", spec},
                  {"status",
                   {{"expectedMachines", expected},
                    {"currentHealthy", healthy},
                    {"remediationsAllowed", healthy}}}};
      writeConditions(obj, healthCheckConditions({expected, healthy}), now());
      (void)put(std::move(obj));
    }
    // A machine's conditions depend on whether a health check covers it, so they are written again
    // when a check appears, changes or goes away.
    if (changed)
      for (auto& m : c.machines) writeMachineObjects(c, m);
  }
}

// Reads version, replicas and pools from spec.topology. Replica and pool changes are ignored
// when the scenario stalls scaling (after the first read).
void Engine::readTopology(ClusterState& c, const Json& cluster) {
  const Json& topo = at(cluster, {"spec", "topology"});
  std::string version = textAt(topo, {"version"});
  // A topology without a version keeps the one already known.
  if (!version.empty()) c.version = version;
  c.className = textAt(topo, {"classRef", "name"});
  if (c.className.empty()) c.className = textAt(topo, {"class"});
  c.vmClass = variableText(at(topo, {"variables"}), "vmClass");
  // Adoption reads the topology before it names the control plane, so an empty name marks the
  // first read. That read has to take the replicas and pools even if scaling is stalled.
  bool first = c.kcpName.empty();
  // Version, class and VM class have been taken by this point, so an upgrade can still start while
  // scaling is stalled.
  if (!first && c.b.stalled(scenario::Step::Scale)) return;
  c.cpReplicas = intAt(topo, {"controlPlane", "replicas"}, 1);
  std::vector<Pool> pools;
  const Json& mds = at(topo, {"workers", "machineDeployments"});
  if (mds.is_array()) {
    for (const auto& md : mds) {
      std::string name = md.value("name", "");
      if (name.empty()) continue;
      Pool p;
      // Starts from the known pool of the same name, so its object names, current MachineSet and
      // health check survive. Without this copy, a second MachineDeployment would be made for it.
      for (auto& old : c.pools)
        if (old.topoName == name) p = old;
      p.topoName = name;
      p.className = md.value("class", "");
      p.replicas = intAt(md, {"replicas"}, 1);
      std::string override = variableText(at(md, {"variables", "overrides"}), "vmClass");
      // The pool's own override wins over the cluster-wide VM class. Existing machines keep the
      // class they were created with.
      p.vmClass = override.empty() ? c.vmClass : override;
      const Json& ann = at(md, {"metadata", "annotations"});
      p.annotations = ann.is_object() ? ann : Json::object();
      p.windows = isWindowsPool(p.annotations);
      pools.push_back(std::move(p));
    }
  }
  // Pools that left the topology: their machines go, then their objects.
  for (auto& old : c.pools) {
    bool kept = std::any_of(pools.begin(), pools.end(),
                            [&](const Pool& p) { return p.topoName == old.topoName; });
    // Without a MachineDeployment name, no objects were ever made for the pool.
    if (kept || old.mdName.empty()) continue;
    // Names are collected first, because deleteMachine() erases from the list that is being walked
    // here.
    std::vector<std::string> doomed;
    for (auto& m : c.machines)
      if (m.pool == old.topoName) doomed.push_back(m.name);
    for (auto& n : doomed) deleteMachine(c, n);
    for (auto& m : c.goneMachineSets) remove(kClusterApi, "MachineSet", c.ns(), m);
    remove(kClusterApi, "MachineSet", c.ns(), old.msName);
    remove(kClusterApi, "MachineDeployment", c.ns(), old.mdName);
  }
  // Replaced last, since the clean-up above still needs the old entries. Pointers to pools taken
  // earlier are invalid from here on.
  c.pools = std::move(pools);
}

// Takes over a Cluster: reads its topology, writes the objects that exist from the start and sets
// the timers. The topology has to be read before the names are generated, because readTopology()
// tells its first call by the missing control plane name.
void Engine::adopt(const Key& key, const Json& cluster) {
  auto state = std::make_unique<ClusterState>();
  ClusterState& c = *state;
  c.key = key;
  c.b = scenario_.behaviourFor(key.second);
  readTopology(c, cluster);
  c.infraName = key.second + "-" + generateSuffix();
  c.kcpName = key.second + "-" + generateSuffix();
  // The state lives on the heap and the map takes over the pointer, so `c` stays valid after the
  // move.
  clusters_[key] = std::move(state);

  mutate(kClusterApi, "Cluster", c.ns(), c.name(), [&](Json& o) {
    Json& meta = o["metadata"];
    if (!meta.contains("finalizers") || !meta["finalizers"].is_array())
      meta["finalizers"] = Json::array();
    // The finalizer keeps the Cluster in the store until finishDeletion() has removed what belongs
    // to it. It is looked for first, so it is not added twice.
    if (std::find(meta["finalizers"].begin(), meta["finalizers"].end(), kClusterFinalizer) ==
        meta["finalizers"].end())
      meta["finalizers"].push_back(kClusterFinalizer);
    if (!c.version.empty()) meta["labels"][kReleaseLabel] = releaseName(c.version);
    o["spec"]["infrastructureRef"] = {{"apiGroup", "orvane.infrastructure.cluster.x-k8s.io"},
                                      {"kind", "AlderaCluster"},
                                      {"name", c.infraName}};
    o["spec"]["controlPlaneRef"] = {{"apiGroup", "controlplane.cluster.x-k8s.io"},
                                    {"kind", "KubeadmControlPlane"},
                                    {"name", c.kcpName}};
  });
  auto type = host_.supervisor().types().byKind(kClusterApi, "Cluster");
  // Read again after the write, because owner references need the uid of the stored object.
  // Without it, no child objects are made and no timers are set.
  auto fresh = host_.supervisor().get(*type, c.ns(), c.name());
  if (!fresh) return;
  c.created = *fresh;
  Json owner = ownerRef(c.created, false);
  Json labels = {{kClusterNameLabel, c.name()}};

  (void)put({{"apiVersion", kInfraApi},
             {"kind", "AlderaCluster"},
             {"metadata",
              {{"name", c.infraName},
               {"namespace", c.ns()},
               {"labels", labels},
               {"ownerReferences", {ownerRef(c.created, true)}}}},
             {"spec", {{"controlPlaneEndpoint", {{"host", ""}, {"port", 6443}}}}},
             {"status", {{"ready", false}}}});
  (void)put({{"apiVersion", kControlPlaneApi},
             {"kind", "KubeadmControlPlane"},
             {"metadata",
              {{"name", c.kcpName},
               {"namespace", c.ns()},
               {"labels", labels},
               {"ownerReferences", {ownerRef(c.created, true)}}}},
             {"spec",
              {{"replicas", c.cpReplicas},
               {"version", c.version},
               {"machineTemplate",
                {{"spec",
                  {{"infrastructureRef",
                    {{"apiGroup", "orvane.infrastructure.cluster.x-k8s.io"},
                     {"kind", "AlderaMachineTemplate"},
                     {"name", c.kcpName}}}}}}},
               {"kubeadmConfigSpec", {{"format", "cloud-config"}}}}},
             {"status", {{"replicas", 0}, {"readyReplicas", 0}, {"upToDateReplicas", 0}}}});

  // The add-on bootstrap: core packages with provider-supplied values, then additional ones.
  Json bootstrap = {{"kubernetesVersion", c.version}};
  Json additional = Json::array();
  for (const auto& p : kPackages) {
    // The bootstrap refers to a package by the name of its object, with the version included, and
    // not by the plain refName.
    Json ref = {{"refName", packageObjectName(p)}};
    if (*p.providerKind)
      ref["valuesFrom"] = {{"providerRef",
                            {{"apiGroup", "run.kestrel.orvane.com"},
                             {"kind", p.providerKind},
                             {"name", c.name() + "-" + shortName(p.refName) + "-package"}}}};
    // A package with a role gets a key of its own, such as "cni"; those without one are gathered
    // in the list of additional packages.
    if (*p.role)
      bootstrap[p.role] = ref;
    else
      additional.push_back(ref);
  }
  bootstrap["additionalPackages"] = additional;
  (void)put({{"apiVersion", kRunApi},
             {"kind", "ClusterBootstrap"},
             {"metadata",
              {{"name", c.name()},
               {"namespace", c.ns()},
               {"labels", labels},
               {"ownerReferences", {owner}}}},
             {"spec", bootstrap},
             {"status", Json::object()}});
  // Only the lodda package is installed in the Supervisor. The others wait for the workload
  // cluster's own store in initializeControlPlane().
  if (c.packagesAsObjects()) createPackages(c, host_.supervisor(), c.ns(), true);
  // The topology controller creates the machine deployments at once; machines come later.
  for (auto& p : c.pools) ensurePoolObjects(c, p);
  // Needs the pool objects made just above, because the checks are named after them and owned by
  // them.
  reconcileHealthChecks(c, cluster);

  writeStatus(c);

  const auto& t = c.b.timings;
  // Both timers start at adoption and run independently. A stalled step gets no timer at all, so
  // the cluster stays where it is.
  if (!c.b.stalled(scenario::Step::InfrastructureReady))
    later(key, t.infrastructureReady, [this](ClusterState& s) { onInfrastructureReady(s); });
  if (!c.b.stalled(scenario::Step::ControlPlaneInitialized))
    later(key, t.controlPlaneInitialized, [this](ClusterState& s) { onControlPlaneInitDue(s); });
}

void Engine::onInfrastructureReady(ClusterState& c) {
  if (c.deleting || c.halted()) return;
  // The scenario lets the infrastructure fail here. The failed flag makes halted() true, so the
  // control plane timer that comes later has no effect.
  if (c.b.fails("InfrastructureReady")) {
    c.failed = true;
    writeStatus(c);
    return;
  }
  c.infraReady = true;
  mutate(kInfraApi, "AlderaCluster", c.ns(), c.infraName, [&](Json& o) {
    // The map already holds this cluster, so the first one gets 10 + 1, that is 10.96.0.11.
    o["spec"]["controlPlaneEndpoint"]["host"] = "10.96.0." + std::to_string(10 + clusters_.size());
    o["status"]["ready"] = true;
    o["status"]["initialization"]["provisioned"] = true;
  });
  // The first control-plane machine is created by this call, since reconcile() does nothing but
  // write the status until infraReady is set.
  reconcile(c);
}

void Engine::onControlPlaneInitDue(ClusterState& c) {
  if (c.deleting || c.halted()) return;
  if (c.b.fails("ControlPlaneInitialized")) {
    c.failed = true;
    writeStatus(c);
    return;
  }
  // This only notes that the time has come. reconcile() initializes as soon as a control-plane
  // machine is running, which may be now or later.
  c.cpInitDue = true;
  reconcile(c);
}

void Engine::initializeControlPlane(ClusterState& c) {
  // Set before anything else, so that reconcile() does not start the initialization a second time.
  c.cpInitialized = true;
  // In Fixed mode the server reports the scenario's version, whatever the topology says. Otherwise
  // it starts with the cluster's version.
  std::string served =
      c.b.versionMode == scenario::VersionMode::Fixed ? c.b.fixedVersion : c.version;
  c.workload = host_.startWorkload(c.ns(), c.name(), VersionInfo{.gitVersion = served});
  if (c.workload) {
    ObjectStore& wl = c.workload->store();
    // Only the two packaging groups are copied. The package objects created below need their kinds
    // to be known in the workload store.
    for (auto& crd : supervisorCrds()) {
      std::string group = textAt(crd, {"spec", "group"});
      if (group == "packaging.bastide.dev" || group == "data.packaging.bastide.dev")
        (void)putInto(wl, crd);
    }
    (void)putInto(wl, {{"apiVersion", "v1"},
                       {"kind", "Namespace"},
                       {"metadata", {{"name", kPackageNamespace}}},
                       {"status", {{"phase", "Active"}}}});
    if (c.packagesAsObjects()) createPackages(c, wl, kPackageNamespace, false);
    // Machines that were running before the server existed could not be registered then, as
    // registerNode() returns early without a workload. They get their nodes now.
    for (auto& m : c.machines)
      if (m.phase == Running) registerNode(c, m);
  }
  // The Secret is left out when no kubeconfig can be had, and the rest of the start goes on.
  auto kubeconfig = host_.workloadKubeconfig(c.ns(), c.name(), false);
  if (kubeconfig) {
    (void)put({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"type", "cluster.x-k8s.io/secret"},
               {"metadata",
                {{"name", c.name() + "-kubeconfig"},
                 {"namespace", c.ns()},
                 {"labels", {{kClusterNameLabel, c.name()}}},
                 {"ownerReferences", {ownerRef(c.created, true)}}}},
               {"data", {{"value", base64(*kubeconfig)}}}});
  }
  // The server is up, but the scenario says that the control plane does not become available.
  // reconcile() tests halted() after this call, so no workers are created.
  if (c.b.fails("ControlPlaneAvailable")) c.failed = true;
  if (!c.b.stalled(scenario::Step::AddonsReconciled))
    later(c.key, c.b.timings.addonsReconciled, [this](ClusterState& s) { onAddonsDue(s); });
}

// Decides how the add-ons end. It does not look at halted(), so they get a result even in a
// cluster that stopped for another failure.
void Engine::onAddonsDue(ClusterState& c) {
  if (c.deleting) return;
  if (c.b.fails("AddonsReconciled")) {
    c.failed = true;
  } else {
    c.addonsDone = true;
  }
  // Versions below 1.37 show the outcome on the PackageInstall objects; later ones show it as a
  // condition, which writeStatus() adds.
  if (c.packagesAsObjects()) {
    setPackageResults(c, host_.supervisor(), c.ns());
    if (c.workload) setPackageResults(c, c.workload->store(), kPackageNamespace);
  }
  writeStatus(c);
}

void Engine::createPackages(ClusterState& c, ObjectStore& store, const std::string& ns,
                            bool supervisor) {
  for (const auto& p : kPackages) {
    bool lodda = std::string_view(p.role) == "lodda";
    // Each of the two calls takes its own share of the table: lodda when `supervisor` is true, the
    // rest when it is false.
    if (lodda != supervisor) continue;
    std::string version = p.version;
    (void)putInto(store, {{"apiVersion", kPackageApi},
                          {"kind", "Package"},
                          {"metadata", {{"name", packageObjectName(p)}, {"namespace", ns}}},
                          {"spec", {{"refName", p.refName}, {"version", version}}}});
    // For a cluster "demo" the cni package becomes "demo-strand". setPackageResults() and
    // finishDeletion() build the same name, so the three must stay in step.
    Json meta = {{"name", c.name() + "-" + shortName(p.refName)},
                 {"namespace", ns},
                 {"labels", {{kClusterNameLabel, c.name()}}}};
    // The owning Cluster exists only in the Supervisor, so installs in the workload store carry no
    // owner.
    if (supervisor) meta["ownerReferences"] = {ownerRef(c.created, false)};
    (void)putInto(store,
                  {{"apiVersion", kPackageInstallApi},
                   {"kind", "PackageInstall"},
                   {"metadata", meta},
                   {"spec",
                    {{"packageRef",
                      {{"refName", p.refName}, {"versionSelection", {{"constraints", version}}}}}}},
                   {"status",
                    {{"conditions", {{{"type", "Reconciling"}, {"status", "True"}}}},
                     {"friendlyDescription", "Reconciling"},
                     {"usefulErrorMessage", ""}}}});
  }
}

void Engine::setPackageResults(ClusterState& c, ObjectStore& store, const std::string& ns) {
  auto type = store.types().byKind(kPackageInstallApi, "PackageInstall");
  if (!type) return;
  LabelSelector none;
  for (const auto& p : kPackages) {
    std::string name = c.name() + "-" + shortName(p.refName);
    // The scenario names the failing package by its short name, such as "metrics-server".
    bool failedPkg = c.b.packageFailure && c.b.packageFailure->package == shortName(p.refName);
    (void)store.mutate(*type, ns, name, [&](Json& o) -> Result<void> {
      // One package can fail alone, or all of them fail with the add-on step. For the package
      // named by the scenario, its own message wins over the general one.
      if (failedPkg || c.b.fails("AddonsReconciled")) {
        std::string msg = failedPkg ? c.b.packageFailure->message : c.b.failure->message;
        o["status"]["conditions"] = {{{"type", "ReconcileFailed"}, {"status", "True"}}};
        o["status"]["friendlyDescription"] = "Reconcile failed: " + msg;
        o["status"]["usefulErrorMessage"] = msg;
      } else {
        o["status"]["conditions"] = {{{"type", "ReconcileSucceeded"}, {"status", "True"}}};
        o["status"]["friendlyDescription"] = "Reconcile succeeded";
        o["status"]["usefulErrorMessage"] = "";
      }
      return {};
    });
  }
}

void Engine::beginDeletion(ClusterState& c) {
  // Set before the status is written, so the phase shows Deleting. From here on, reconcile() and
  // advanceMachine() return early for this cluster.
  c.deleting = true;
  writeStatus(c);
  if (!c.b.stalled(scenario::Step::Deletion)) {
    Key key = c.key;
    // Uses a copied key and not later(), since finishDeletion() erases the very state that later()
    // would hand over by reference. With a stalled deletion there is no timer, and the finalizer
    // stays.
    schedule(c.b.timings.deletion, [this, key] {
      std::lock_guard lock(mu_);
      finishDeletion(key);
    });
  }
}

// Removes the machines, then the objects that grouped them, then the state, and releases the
// Cluster at the end. It is also called when the Cluster has already vanished. A second call for
// the same key finds no state and returns.
void Engine::finishDeletion(const Key& key) {
  auto it = clusters_.find(key);
  if (it == clusters_.end()) return;
  ClusterState& c = *it->second;
  // A copy of the names is needed because deleteMachine() erases from c.machines.
  std::vector<std::string> names;
  for (auto& m : c.machines) names.push_back(m.name);
  for (auto& n : names) deleteMachine(c, n);
  for (auto& p : c.pools) {
    if (!p.msName.empty()) remove(kClusterApi, "MachineSet", c.ns(), p.msName);
    if (!p.mdName.empty()) remove(kClusterApi, "MachineDeployment", c.ns(), p.mdName);
  }
  for (auto& m : c.goneMachineSets) remove(kClusterApi, "MachineSet", c.ns(), m);
  remove(kControlPlaneApi, "KubeadmControlPlane", c.ns(), c.kcpName);
  remove(kInfraApi, "AlderaCluster", c.ns(), c.infraName);
  remove("v1", "Secret", c.ns(), c.name() + "-kubeconfig");
  remove(kRunApi, "ClusterBootstrap", c.ns(), c.name());
  for (const auto& p : kPackages)
    if (std::string_view(p.role) == "lodda")
      remove(kPackageInstallApi, "PackageInstall", c.ns(), c.name() + "-" + shortName(p.refName));
  // Packages and nodes inside the workload cluster need no removal of their own, as the host stops
  // the whole server.
  if (c.workload) host_.stopWorkload(c.ns(), c.name());
  // Ends the life of the state, so `c` must not be used below. The last step works from the key
  // alone.
  clusters_.erase(it);
  // Comes last, so that the Cluster stays visible until its parts have been removed. Finalizers
  // set by others are kept.
  mutate(kClusterApi, "Cluster", key.first, key.second, [](Json& o) {
    Json& meta = o["metadata"];
    if (!meta.contains("finalizers") || !meta["finalizers"].is_array()) return;
    Json kept = Json::array();
    for (auto& f : meta["finalizers"])
      if (f != kClusterFinalizer) kept.push_back(f);
    meta["finalizers"] = kept;
  });
}

// Takes the next steps the control plane and the machine deployments can take now: one machine
// at a time for the control plane and for rollouts, all missing workers at once when scaling up.
void Engine::reconcile(ClusterState& c) {
  if (c.deleting) return;
  // With the infrastructure missing or the cluster halted, no machines are created or deleted, but
  // the status still follows the state.
  if (c.halted() || !c.infraReady) {
    writeStatus(c);
    return;
  }
  bool upgrades = !c.b.stalled(scenario::Step::Upgrade);
  // These pointers go into c.machines and become stale once a machine is created or deleted below.
  // The outdated machines are therefore kept by name.
  std::vector<Machine*> cps;
  for (auto& m : c.machines)
    if (m.pool.empty()) cps.push_back(&m);
  // A control-plane machine that is still coming up blocks the next step, so the control plane
  // changes by one machine at a time.
  bool cpBusy = std::any_of(cps.begin(), cps.end(), [](Machine* m) { return m->phase != Running; });
  std::vector<std::string> outdated;
  for (auto* m : cps)
    if (m->version != c.version) outdated.push_back(m->name);
  bool rolling = upgrades && !outdated.empty();

  if (!cpBusy) {
    int count = static_cast<int>(cps.size());
    // The first machine is created before initialization, which cannot happen without it. Further
    // ones wait until the control plane is initialized.
    if (cps.empty()) {
      createMachine(c, nullptr);
    } else if (c.cpInitialized && rolling) {
      // Rolls by adding first and removing afterwards. With three old machines and three wanted, a
      // fourth is created; once it runs, the count of 4 exceeds 3 and one old machine goes. This
      // repeats until none is outdated, and the count ends at three.
      if (count <= c.cpReplicas) {
        createMachine(c, nullptr);
      } else {
        deleteMachine(c, outdated.front());
        // A deletion starts no machine timer that would lead back here, so the next step is
        // scheduled by hand. Scheduling it avoids working on with the stale lists of this pass.
        later(c.key, scenario::Duration(0), [this](ClusterState& s) { reconcile(s); });
      }
    } else if (c.cpInitialized && count < c.cpReplicas) {
      // One machine is added per pass. The call made when it reaches Running adds the next one.
      createMachine(c, nullptr);
    } else if (c.cpInitialized && count > c.cpReplicas && count > 1) {
      // The machine added last goes first. The test for a count above 1 keeps one control-plane
      // machine even when the topology asks for 0.
      deleteMachine(c, cps.back()->name);
      later(c.key, scenario::Duration(0), [this](ClusterState& s) { reconcile(s); });
    }
  }
  // Can be met from either side: when the timer fires after a machine is running, or when a
  // machine starts running after the timer has fired.
  if (!c.cpInitialized && c.cpInitDue &&
      std::any_of(c.machines.begin(), c.machines.end(),
                  [](const Machine& m) { return m.pool.empty() && m.phase == Running; }))
    initializeControlPlane(c);

  // Workers follow once the control plane is up and no longer rolling.
  if (c.cpInitialized && !c.halted() && !(rolling && !outdated.empty()))
    for (auto& p : c.pools) reconcilePool(c, p);

  updateWorkloadVersion(c);
  writeStatus(c);
}

// The MachineDeployment of a pool and the MachineSet new machines go to (a new one after a
// version change).
void Engine::ensurePoolObjects(ClusterState& c, Pool& p) {
  // Can be called again and again: it makes the MachineDeployment once and a new MachineSet only
  // when the version has moved on.
  Json owner = ownerRef(c.created, false);
  if (p.mdName.empty()) {
    p.mdName = c.name() + "-" + p.topoName + "-" + generateSuffix();
    Json labels = {{kClusterNameLabel, c.name()}, {kDeploymentNameLabel, p.topoName}};
    (void)put({{"apiVersion", kClusterApi},
               {"kind", "MachineDeployment"},
               {"metadata",
                {{"name", p.mdName},
                 {"namespace", c.ns()},
                 {"labels", labels},
                 {"annotations", p.annotations},
                 {"ownerReferences", {owner}}}},
               {"spec",
                {{"clusterName", c.name()},
                 {"replicas", p.replicas},
                 {"selector", {{"matchLabels", labels}}},
                 {"template", machineTemplate(c.name(), c.version, p.mdName, labels)}}},
               {"status", {{"replicas", 0}, {"readyReplicas", 0}, {"upToDateReplicas", 0}}}});
  }
  bool upgrades = !c.b.stalled(scenario::Step::Upgrade);
  // With upgrades stalled, the old set stays in use even though the cluster's version has changed.
  if (p.msName.empty() || (upgrades && p.msVersion != c.version)) {
    // The old set still has machines. It waits in this list until reconcilePool() finds that no
    // machine belongs to it.
    if (!p.msName.empty()) c.goneMachineSets.push_back(p.msName);
    p.msName = p.mdName + "-" + generateSuffix();
    p.msVersion = c.version;
    auto md = host_.supervisor().types().byKind(kClusterApi, "MachineDeployment");
    // Read back for its uid, which the owner reference of the new set needs. If it is missing, the
    // set is written without an owner.
    auto mdObj = md ? host_.supervisor().get(*md, c.ns(), p.mdName) : Result<ObjectPtr>();
    Json labels = {{kClusterNameLabel, c.name()},
                   {kDeploymentNameLabel, p.topoName},
                   {"cluster.x-k8s.io/deployment-name", p.mdName}};
    Json owners = Json::array();
    if (mdObj && *mdObj) owners.push_back(ownerRef(*mdObj, true));
    (void)put({{"apiVersion", kClusterApi},
               {"kind", "MachineSet"},
               {"metadata",
                {{"name", p.msName},
                 {"namespace", c.ns()},
                 {"labels", labels},
                 {"ownerReferences", owners}}},
               {"spec",
                {{"clusterName", c.name()},
                 {"replicas", 0},
                 {"selector", {{"matchLabels", labels}}},
                 {"template", machineTemplate(c.name(), c.version, p.mdName, labels)}}},
               {"status", {{"replicas", 0}, {"readyReplicas", 0}}}});
  }
}

void Engine::reconcilePool(ClusterState& c, Pool& p) {
  // Comes first, because new machines are named after the pool's current MachineSet and belong to
  // it.
  ensurePoolObjects(c, p);
  bool upgrades = !c.b.stalled(scenario::Step::Upgrade);
  std::vector<Machine*> ms;
  for (auto& m : c.machines)
    if (m.pool == p.topoName) ms.push_back(&m);
  bool busy = std::any_of(ms.begin(), ms.end(), [](Machine* m) { return m->phase != Running; });
  std::vector<std::string> outdated;
  for (auto* m : ms)
    if (m->version != c.version) outdated.push_back(m->name);
  int count = static_cast<int>(ms.size());

  if (upgrades && !outdated.empty()) {
    // A rollout waits for the machine that is coming up. The clean-up of old sets at the end is
    // skipped too, and happens in a later pass.
    if (busy) return;
    // As for the control plane, a new machine comes before an old one goes, so with 2 wanted the
    // pool switches between 2 and 3 machines.
    if (count <= p.replicas) {
      createMachine(c, &p);
    } else {
      deleteMachine(c, outdated.front());
      later(c.key, scenario::Duration(0), [this](ClusterState& s) { reconcile(s); });
    }
  } else if (count < p.replicas) {
    // Unlike a rollout, scaling up does not wait between machines: going from 1 to 4 creates three
    // at once.
    for (int i = count; i < p.replicas; ++i) createMachine(c, &p);
  } else if (count > p.replicas) {
    // Scale down: machines still coming up go first, then the newest.
    std::vector<std::string> order;
    // Walks backwards, since newer machines are further back. With a, b, c and d, of which only b
    // is not running, the order is b, d, c, a; going down to two removes b and d.
    for (auto it = ms.rbegin(); it != ms.rend(); ++it)
      if ((*it)->phase != Running) order.push_back((*it)->name);
    for (auto it = ms.rbegin(); it != ms.rend(); ++it)
      if ((*it)->phase == Running) order.push_back((*it)->name);
    for (int i = 0; i < count - p.replicas; ++i) deleteMachine(c, order[i]);
  }
  // Machine sets left behind by a rollout go once their machines are gone.
  std::vector<std::string> keep;
  // Removes a set only when its last machine is gone. Sets still in use stay in the list for the
  // next pass.
  for (auto& set : c.goneMachineSets) {
    bool used = std::any_of(c.machines.begin(), c.machines.end(),
                            [&](const Machine& m) { return m.machineSet == set; });
    if (used)
      keep.push_back(set);
    else
      remove(kClusterApi, "MachineSet", c.ns(), set);
  }
  c.goneMachineSets = std::move(keep);
}

// Adds a machine to the state, writes its objects in phase Pending and starts the timer chain that
// takes it to Running. A null pool makes it a control-plane machine.
void Engine::createMachine(ClusterState& c, Pool* pool) {
  Machine m;
  m.pool = pool ? pool->topoName : "";
  m.machineSet = pool ? pool->msName : "";
  // Built on the name of the MachineSet, or of the control plane, with a generated suffix.
  m.name = (pool ? pool->msName : c.kcpName) + "-" + generateSuffix();
  m.version = c.version;
  m.vmClass = pool ? pool->vmClass : c.vmClass;
  m.windows = pool && pool->windows;

  Json labels = {{kClusterNameLabel, c.name()}, {kTopologyOwnedLabel, ""}};
  Json owners = Json::array();
  if (pool) {
    labels[kDeploymentNameLabel] = pool->topoName;
    labels["cluster.x-k8s.io/deployment-name"] = pool->mdName;
    labels["cluster.x-k8s.io/set-name"] = pool->msName;
    auto t = host_.supervisor().types().byKind(kClusterApi, "MachineSet");
    // The owner has to be in the store already, as its uid goes into the reference. A machine is
    // owned by its set, or by the control plane in the other branch.
    if (auto o = t ? host_.supervisor().get(*t, c.ns(), pool->msName) : Result<ObjectPtr>();
        o && *o)
      owners.push_back(ownerRef(*o, true));
  } else {
    labels[kControlPlaneLabel] = "";
    labels["cluster.x-k8s.io/control-plane-name"] = c.kcpName;
    auto t = host_.supervisor().types().byKind(kControlPlaneApi, "KubeadmControlPlane");
    if (auto o = t ? host_.supervisor().get(*t, c.ns(), c.kcpName) : Result<ObjectPtr>(); o && *o)
      owners.push_back(ownerRef(*o, true));
  }
  auto machine = put({{"apiVersion", kClusterApi},
                      {"kind", "Machine"},
                      {"metadata",
                       {{"name", m.name},
                        {"namespace", c.ns()},
                        {"labels", labels},
                        {"annotations", pool ? pool->annotations : Json::object()},
                        {"ownerReferences", owners}}},
                      {"spec",
                       {{"clusterName", c.name()},
                        {"version", m.version},
                        {"bootstrap",
                         {{"configRef",
                           {{"apiGroup", "bootstrap.cluster.x-k8s.io"},
                            {"kind", "KubeadmConfig"},
                            {"name", m.name}}}}},
                        {"infrastructureRef",
                         {{"apiGroup", "orvane.infrastructure.cluster.x-k8s.io"},
                          {"kind", "AlderaMachine"},
                          {"name", m.name}}}}},
                      {"status", {{"phase", "Pending"}}}});
  // The KubeadmConfig and the AlderaMachine are owned by the Machine, so they are written only if
  // it was accepted. The state counts the machine either way, and its timer still starts.
  if (machine) {
    Json owner = {ownerRef(*machine, true)};
    (void)put({{"apiVersion", kBootstrapApi},
               {"kind", "KubeadmConfig"},
               {"metadata",
                {{"name", m.name},
                 {"namespace", c.ns()},
                 {"labels", labels},
                 {"ownerReferences", owner}}},
               {"spec", {{"format", "cloud-config"}}},
               {"status", {{"initialization", {{"dataSecretCreated", false}}}}}});
    (void)put({{"apiVersion", kInfraApi},
               {"kind", "AlderaMachine"},
               {"metadata",
                {{"name", m.name},
                 {"namespace", c.ns()},
                 {"labels", labels},
                 {"annotations", pool ? pool->annotations : Json::object()},
                 {"ownerReferences", owner}}},
               {"spec", {{"className", m.vmClass}}},
               {"status", {{"ready", false}}}});
  }
  // Appending may move the other machines in memory, so pointers and references to them are
  // invalid after this call.
  c.machines.push_back(m);
  if (machine) writeMachineObjects(c, c.machines.back());
  // Three equal steps lead from Pending to Running, so a machineRunning time of 30 seconds means
  // one phase every 10 seconds.
  scenario::Duration step = c.b.timings.machineRunning / 3;
  Key key = c.key;
  std::string name = m.name;
  // Holds the name and not a pointer, since the machine may have moved or been deleted by then.
  schedule(step, [this, key, name] {
    std::lock_guard lock(mu_);
    advanceMachine(key, name, Provisioning);
  });
}

// Moves a machine to `phase` and schedules the next one; Running also registers the node.
void Engine::advanceMachine(const Key& key, const std::string& name, int phase) {
  auto it = clusters_.find(key);
  if (it == clusters_.end()) return;
  ClusterState& c = *it->second;
  Machine* m = c.machine(name);
  // The chain of timers ends here for a machine that was deleted in the meantime, or for a cluster
  // on its way out.
  if (!m || c.deleting) return;
  // True for a control-plane machine, which has no pool.
  bool role = m->pool.empty();
  // Each branch needs the machine to be in an earlier phase, so a phase cannot be repeated or
  // undone. Anything else ends in the return of the last branch.
  if (phase == Provisioning && m->phase < Provisioning) {
    m->phase = Provisioning;
    auto am = host_.supervisor().types().byKind(kInfraApi, "AlderaMachine");
    auto amObj = am ? host_.supervisor().get(*am, c.ns(), name) : Result<ObjectPtr>();
    Json owners = Json::array();
    if (amObj && *amObj) owners.push_back(ownerRef(*amObj, true));
    (void)put({{"apiVersion", kVmApi},
               {"kind", "VirtualMachine"},
               {"metadata",
                {{"name", name},
                 {"namespace", c.ns()},
                 {"labels",
                  {{"capald.orvane.com/cluster.name", c.name()},
                   {"capald.orvane.com/cluster.role", role ? "controlplane" : "worker"},
                   {kClusterNameLabel, c.name()}}},
                 {"ownerReferences", owners}}},
               {"spec",
                {{"className", m->vmClass},
                 {"imageName", m->windows ? "vmi-windows-2022" : "vmi-ubuntu-2204"},
                 {"powerState", "PoweredOn"}}},
               {"status",
                {{"powerState", "poweredOff"},
                 {"uniqueID", fmt::format("vm-{}", 1000 + ++vmCounter_)},
                 {"conditions",
                  {{{"type", "VirtualMachineCreated"},
                    {"status", "True"},
                    {"lastTransitionTime", now()}}}}}}});
    mutate(kBootstrapApi, "KubeadmConfig", c.ns(), name,
           [](Json& o) { o["status"]["initialization"]["dataSecretCreated"] = true; });
  } else if (phase == Provisioned && m->phase < Provisioned && role &&
             c.b.fails("MachineInfrastructureReady") && !c.failed) {
    // The infrastructure provider cannot place the first control-plane VM: the machine stays
    // Provisioning with the failure on its infrastructure, and the cluster goes no further.
    c.failed = true;
    m->failed = true;
    writeMachineObjects(c, *m);
    writeStatus(c);
    // Returns without scheduling a next step, so the machine stays in this phase.
    return;
  } else if (phase == Provisioned && m->phase < Provisioned) {
    m->phase = Provisioned;
    ++ipCounter_;
    m->ip = fmt::format("10.244.{}.{}", ipCounter_ / 250, 10 + ipCounter_ % 250);
    std::string ts = now();
    // The VM has existed since the Provisioning phase, powered off. It is now switched on and
    // given the address that the AlderaMachine and Machine report as well.
    mutate(kVmApi, "VirtualMachine", c.ns(), name, [&](Json& o) {
      o["status"]["powerState"] = "poweredOn";
      o["status"]["network"] = {{"primaryIP4", m->ip}};
      Json& conds = o["status"]["conditions"];
      for (const char* t :
           {"Ready", "GuestBootstrap", "VirtualMachineToolsRunning", "VirtualMachineNetworkReady"})
        setCondition(conds, t, "True", t, "", ts);
    });
    mutate(kInfraApi, "AlderaMachine", c.ns(), name, [&](Json& o) {
      o["spec"]["providerID"] = "aldera://" + name;
      o["status"]["ready"] = true;
      o["status"]["initialization"]["provisioned"] = true;
      o["status"]["addresses"] = {{{"type", "InternalIP"}, {"address", m->ip}}};
    });
  } else if (phase == Running && m->phase < Running) {
    m->phase = Running;
    // Does nothing if the workload server is not up yet; initializeControlPlane() registers such
    // machines later.
    registerNode(c, *m);
  } else {
    return;
  }
  int cur = m->phase;
  std::string ip = m->ip;
  mutate(kClusterApi, "Machine", c.ns(), name, [&](Json& o) {
    Json& st = o["status"];
    st["phase"] = kPhaseNames[cur];
    if (cur >= Provisioned) {
      o["spec"]["providerID"] = "aldera://" + name;
      st["addresses"] = {{{"type", "InternalIP"}, {"address", ip}}};
      st["initialization"] = {{"infrastructureProvisioned", true},
                              {"bootstrapDataSecretCreated", true}};
    }
    // The node carries the name of the machine, so the reference can be written from the name
    // alone.
    if (cur == Running) st["nodeRef"] = {{"name", name}};
  });
  writeMachineObjects(c, *m);
  if (m->phase == Running) {
    // A running machine may allow the next step: initialization, another replica or the next part
    // of a rollout. This call can create or delete machines, so `m` must not be used after it.
    reconcile(c);
    return;
  }
  // The scenario stops machines short of Running. They stay Provisioned with an address but no
  // node, and no further step is scheduled.
  if (m->phase == Provisioned && c.b.stalled(scenario::Step::MachineRunning)) {
    writeStatus(c);
    return;
  }
  scenario::Duration step = c.b.timings.machineRunning / 3;
  int next = m->phase + 1;
  schedule(step, [this, key, name, next] {
    std::lock_guard lock(mu_);
    advanceMachine(key, name, next);
  });
  writeStatus(c);
}

// The conditions of a machine, its AlderaMachine and its KubeadmConfig, from its phase.
MachineFacts Engine::machineFacts(const ClusterState& c, const Machine& m, Failure& failure) const {
  // Collects what the condition builders need. `failure` is storage owned by the caller, and the
  // result may point to it, so it has to live as long as the facts are used.
  MachineFacts f;
  // Relies on Phase and MachinePhase using the same numbers.
  f.phase = static_cast<MachinePhase>(m.phase);
  f.controlPlane = m.pool.empty();
  f.version = m.version;
  f.wantedVersion = c.version;
  f.upToDate = m.version == c.version;
  if (m.phase >= Provisioned) f.providerID = "aldera://" + m.name;
  // A machine counts as health-checked if a check is set for its pool, or for the control plane
  // when it has no pool. A machine whose pool has left the topology counts as unchecked.
  f.healthChecked = m.pool.empty() ? !c.cpHealthCheck.is_null() : [&] {
    for (auto& p : c.pools)
      if (p.topoName == m.pool) return !p.healthCheck.is_null();
    return false;
  }();
  if (m.failed && c.b.failure) {
    failure = {c.b.failure->reason, c.b.failure->message};
    f.infraFailure = &failure;
  }
  return f;
}

void Engine::writeMachineObjects(ClusterState& c, const Machine& m) {
  // Declared in this scope because the facts may point to it while the three writes below run.
  Failure failure;
  MachineFacts f = machineFacts(c, m, failure);
  std::string ts = now();
  mutate(kClusterApi, "Machine", c.ns(), m.name,
         [&](Json& o) { writeConditions(o, machineConditions(f), ts); });
  mutate(kInfraApi, "AlderaMachine", c.ns(), m.name, [&](Json& o) {
    writeConditions(o, infraMachineConditions(f), ts);
    if (m.failed) {
      o["status"]["failureReason"] = "CreateError";
      o["status"]["failureMessage"] = failure.message;
    }
  });
  mutate(kBootstrapApi, "KubeadmConfig", c.ns(), m.name,
         [&](Json& o) { writeConditions(o, bootstrapConfigConditions(f), ts); });
}

// Adds the workload cluster's Node object of a running machine.
void Engine::registerNode(ClusterState& c, const Machine& m) {
  // Nodes live in the workload store, so there is no place for one before the control plane has
  // been initialized.
  if (!c.workload) return;
  Json nodeLabels = {{"kubernetes.io/hostname", m.name},
                     {"kubernetes.io/os", m.windows ? "windows" : "linux"}};
  // The usual node role label, whose value is empty: its presence is what marks a control-plane
  // node.
  if (m.pool.empty()) nodeLabels["node-role.kubernetes.io/control-plane"] = "";
  std::string ts = now();
  (void)putInto(c.workload->store(),
                {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata", {{"name", m.name}, {"labels", nodeLabels}}},
                 {"spec", {{"providerID", "aldera://" + m.name}}},
                 {"status",
                  {{"conditions",
                    {{{"type", "Ready"},
                      {"status", "True"},
                      {"reason", "KubeletReady"},
                      {"message", "kubelet is posting ready status"},
                      {"lastHeartbeatTime", ts},
                      {"lastTransitionTime", ts}}}},
                   {"addresses",
                    {{{"type", "InternalIP"}, {"address", m.ip}},
                     {{"type", "Hostname"}, {"address", m.name}}}},
                   {"nodeInfo",
                    {{"kubeletVersion", m.version},
                     {"osImage", m.windows ? "Windows Server 2022" : "Ubuntu 22.04 LTS"},
                     {"operatingSystem", m.windows ? "windows" : "linux"},
                     {"architecture", "amd64"},
                     {"containerRuntimeVersion", "containerd://1.7.20"}}}}}});
}

// Removes a machine from the Supervisor, from the workload cluster and then from the state. Its
// objects go before the Machine that owns them. It schedules nothing, so a caller that has more to
// do must arrange the next pass.
void Engine::deleteMachine(ClusterState& c, const std::string& name) {
  remove(kVmApi, "VirtualMachine", c.ns(), name);
  remove(kInfraApi, "AlderaMachine", c.ns(), name);
  remove(kBootstrapApi, "KubeadmConfig", c.ns(), name);
  remove(kClusterApi, "Machine", c.ns(), name);
  if (c.workload) {
    auto t = c.workload->store().types().byKind("v1", "Node");
    // The namespace is empty because nodes are cluster-scoped.
    if (t) (void)c.workload->store().remove(*t, "", name);
  }
  std::erase_if(c.machines, [&](const Machine& m) { return m.name == name; });
}

// In Follow mode the server changes its version at the end of the control plane's rollout: one old
// or not yet running control-plane machine is enough to hold it back. Worker machines are not
// looked at.
void Engine::updateWorkloadVersion(ClusterState& c) {
  if (!c.workload || c.b.versionMode != scenario::VersionMode::Follow) return;
  bool rolled = true;
  for (auto& m : c.machines)
    if (m.pool.empty() && (m.version != c.version || m.phase != Running)) rolled = false;
  if (rolled && c.workload->version().gitVersion != c.version) {
    VersionInfo v = c.workload->version();
    v.gitVersion = c.version;
    c.workload->setVersion(v);
  }
}

Json Engine::updatesCondition(const ClusterState& c) {
  std::vector<std::string> newer;
  auto t = host_.supervisor().types().byKind(kReleaseApi, "KubernetesRelease");
  if (t) {
    for (const auto& o : host_.supervisor().list(*t, "").items) {
      std::string v = textAt(o->json, {"spec", "version"});
      // Keeps only versions strictly above the current one, and takes a version shared by several
      // releases once.
      if (!v.empty() && compareVersions(v, c.version) > 0 &&
          std::find(newer.begin(), newer.end(), v) == newer.end())
        newer.push_back(v);
    }
  }
  // Sorted by version order and not as text, so 1.9.0 is listed before 1.10.0.
  std::sort(newer.begin(), newer.end(),
            [](const std::string& a, const std::string& b) { return compareVersions(a, b) < 0; });
  if (newer.empty()) return {{"status", "False"}, {"reason", "AlreadyUpToDate"}, {"message", ""}};
  return {
      {"status", "True"}, {"reason", "UpdatesAvailable"}, {"message", brevik::text::listv(newer)}};
}

void Engine::refreshAllUpdates() {
  std::lock_guard lock(mu_);
  for (auto& [_, c] : clusters_) writeStatus(*c);
}

// Writes the status of the Cluster, its control plane and machine deployments from the state.
void Engine::writeStatus(ClusterState& c) {
  // Recomputes the statuses from the state on each call, so it can run after any change without
  // knowing what changed. It can also set c.failed itself, when the scenario's failure is
  // "Available".
  std::vector<const Machine*> cps;
  for (auto& m : c.machines)
    if (m.pool.empty()) cps.push_back(&m);
  auto running = [](const Machine* m) { return m->phase == Running; };
  int cpReady = static_cast<int>(std::count_if(cps.begin(), cps.end(), running));
  // Counts machines by version, whether they run yet or not, so during a rollout this can be
  // higher than the ready count.
  int cpUpToDate = static_cast<int>(std::count_if(
      cps.begin(), cps.end(), [&](const Machine* m) { return m->version == c.version; }));
  std::string ts = now();

  // The lowest version the running control-plane machines run.
  std::string kcpVersion;
  for (auto* m : cps)
    if (m->phase == Running && (kcpVersion.empty() || compareVersions(m->version, kcpVersion) < 0))
      kcpVersion = m->version;

  bool cpAvailable =
      c.cpInitialized && cpReady > 0 && !(c.failed && c.b.fails("ControlPlaneAvailable"));
  // Declared out here because the replica facts returned by the lambda below may point to it.
  Failure machineFailure;
  if (c.b.failure) machineFailure = {c.b.failure->reason, c.b.failure->message};
  // The replica facts of the machines `pick` selects, for the aggregated conditions.
  auto replicaFacts = [&](int desired, const std::function<bool(const Machine&)>& pick) {
    ReplicaFacts r;
    r.desired = desired;
    for (auto& m : c.machines) {
      if (!pick(m)) continue;
      ++r.replicas;
      if (m.phase == Running) ++r.ready, ++r.available;
      if (m.version == c.version)
        ++r.upToDate;
      else
        r.notUpToDate.push_back(m.name);
      // Points to the local copy above, so these facts must not be kept after writeStatus()
      // returns.
      if (m.failed) r.failure = &machineFailure;
      if (m.phase != Running) {
        Failure storage;
        ConditionSet set = machineConditions(machineFacts(c, m, storage));
        // Takes the text of the second current condition, so it depends on the order in which
        // machineConditions() lists them.
        r.notReady.emplace_back(m.name, set.current[1].message);
      }
    }
    return r;
  };
  ControlPlaneFacts cpf{
      .r = replicaFacts(c.cpReplicas, [](const Machine& m) { return m.pool.empty(); }),
      .initialized = c.cpInitialized,
      .available = cpAvailable,
      .deleting = c.deleting};
  ConditionSet cpConditions = controlPlaneConditions(cpf);
  mutate(kControlPlaneApi, "KubeadmControlPlane", c.ns(), c.kcpName, [&](Json& o) {
    o["spec"]["replicas"] = c.cpReplicas;
    o["spec"]["version"] = c.version;
    Json& st = o["status"];
    st["replicas"] = static_cast<int>(cps.size());
    st["readyReplicas"] = cpReady;
    st["upToDateReplicas"] = cpUpToDate;
    st["availableReplicas"] = cpReady;
    // Left as it was while no control-plane machine is running, so the last known version stays
    // visible.
    if (!kcpVersion.empty()) st["version"] = kcpVersion;
    st["initialization"]["controlPlaneInitialized"] = c.cpInitialized;
    writeConditions(o, cpConditions, ts);
  });

  int wDesired = 0, wReplicas = 0, wReady = 0, wUpToDate = 0;
  bool workersReady = true;
  for (auto& p : c.pools) {
    int n = 0, ready = 0, upToDate = 0;
    for (auto& m : c.machines) {
      if (m.pool != p.topoName) continue;
      ++n;
      if (m.phase == Running) ++ready;
      if (m.version == c.version) ++upToDate;
    }
    wDesired += p.replicas, wReplicas += n, wReady += ready, wUpToDate += upToDate;
    // Compares with the wanted number, so a pool of 0 replicas counts as ready, and so does a
    // cluster without pools.
    if (ready < p.replicas) workersReady = false;
    if (p.mdName.empty()) continue;
    mutate(kClusterApi, "MachineDeployment", c.ns(), p.mdName, [&](Json& o) {
      o["spec"]["replicas"] = p.replicas;
      o["spec"]["template"]["spec"]["version"] = c.version;
      Json& st = o["status"];
      st["replicas"] = n;
      st["readyReplicas"] = ready;
      st["upToDateReplicas"] = upToDate;
      st["availableReplicas"] = ready;
      // With 3 wanted, 2 existing machines mean ScalingUp and 4 mean ScalingDown. The surge
      // machine of a rollout therefore shows as ScalingDown.
      st["phase"] = n < p.replicas ? "ScalingUp" : n > p.replicas ? "ScalingDown" : "Running";
      writeConditions(
          o,
          machineDeploymentConditions(
              replicaFacts(p.replicas, [&](const Machine& m) { return m.pool == p.topoName; }),
              c.deleting),
          ts);
    });
    if (!p.msName.empty()) {
      // Describes only the set that receives new machines. Sets left behind by a rollout are not
      // updated here and go away once they are empty.
      int sn = 0, sready = 0;
      for (auto& m : c.machines)
        if (m.machineSet == p.msName) ++sn, sready += m.phase == Running;
      // The set's own count is passed as the wanted number, so its conditions do not show a
      // shortage of replicas.
      ReplicaFacts sf =
          replicaFacts(sn, [&](const Machine& m) { return m.machineSet == p.msName; });
      mutate(kClusterApi, "MachineSet", c.ns(), p.msName, [&](Json& o) {
        o["spec"]["replicas"] = sn;
        o["status"]["replicas"] = sn;
        o["status"]["readyReplicas"] = sready;
        o["status"]["availableReplicas"] = sready;
        o["status"]["upToDateReplicas"] = sf.upToDate;
        writeConditions(o, machineSetConditions(sf, c.deleting), ts);
      });
    }
  }

  const auto* f = c.b.failure ? &*c.b.failure : nullptr;
  // True only when the failure has been reached and is of this type. A failure that is merely
  // planned does not show yet.
  auto failedHere = [&](std::string_view type) { return c.failed && f && f->condition == type; };
  bool available = c.infraReady && cpAvailable && workersReady && !c.deleting;
  // A failure of "Available" is due only when everything else is up. It is set before the
  // Cluster's conditions are written, so this same pass already reports it.
  if (available && c.b.fails("Available")) c.failed = true;

  Failure infraFailure;
  if (failedHere("InfrastructureReady")) infraFailure = {f->reason, f->message};
  mutate(kInfraApi, "AlderaCluster", c.ns(), c.infraName, [&](Json& o) {
    writeConditions(o,
                    infraClusterConditions(
                        c.infraReady, failedHere("InfrastructureReady") ? &infraFailure : nullptr),
                    ts);
  });
  ClusterFacts cf;
  cf.infraReady = c.infraReady;
  cf.cpInitialized = c.cpInitialized;
  cf.cpAvailable = cpAvailable;
  cf.workersAvailable = workersReady;
  cf.deleting = c.deleting;
  cf.machines = replicaFacts(c.cpReplicas + wDesired, [](const Machine&) { return true; });
  cf.workers = replicaFacts(wDesired, [](const Machine& m) { return !m.pool.empty(); });
  // Takes the first of the control plane's v1beta1 conditions, which depends on the order in which
  // controlPlaneConditions() fills that list.
  cf.controlPlaneReady = cpConditions.v1beta1.front();
  if (failedHere("InfrastructureReady")) cf.infraFailure = &infraFailure;
  ConditionSet clusterSet = clusterConditions(cf);

  // Read before the write: the store is locked while a mutation runs.
  Json upd = updatesCondition(c);
  mutate(kClusterApi, "Cluster", c.ns(), c.name(), [&](Json& o) {
    Json& st = o["status"];
    // The first match wins, so deletion hides the other phases, and Provisioned needs an
    // initialized control plane and not just infrastructure.
    st["phase"] = c.deleting        ? "Deleting"
                  : c.cpInitialized ? "Provisioned"
                  : c.infraReady    ? "Provisioning"
                                    : "Pending";
    st["initialization"]["infrastructureProvisioned"] = c.infraReady;
    st["initialization"]["controlPlaneInitialized"] = c.cpInitialized;
    st["controlPlane"] = {{"desiredReplicas", c.cpReplicas},
                          {"replicas", static_cast<int>(cps.size())},
                          {"upToDateReplicas", cpUpToDate},
                          {"readyReplicas", cpReady},
                          {"availableReplicas", cpReady}};
    st["workers"] = {{"desiredReplicas", wDesired},
                     {"replicas", wReplicas},
                     {"upToDateReplicas", wUpToDate},
                     {"readyReplicas", wReady},
                     {"availableReplicas", wReady}};
    Json& conds = st["conditions"];
    // Writes one condition. If the scenario failed at this very type, its reason and message
    // replace the normal ones.
    auto cond = [&](std::string_view type, bool ok, std::string_view okReason,
                    std::string_view waitReason, std::string_view waitMessage) {
      if (failedHere(type))
        setCondition(conds, type, "False", f->reason, f->message, ts);
      else
        setCondition(conds, type, ok ? "True" : "False", ok ? okReason : waitReason,
                     ok ? "" : waitMessage, ts);
    };
    cond("InfrastructureReady", c.infraReady, "Ready", "NotReady",
         "AlderaCluster status.initialization.provisioned is false");
    // A VM that cannot be placed has no condition of its own in this list, so the failure is shown
    // as the reason why the control plane is not initialized.
    if (failedHere("MachineInfrastructureReady"))
      setCondition(conds, "ControlPlaneInitialized", "False", f->reason, f->message, ts);
    else
      cond("ControlPlaneInitialized", c.cpInitialized, "Initialized", "NotInitialized",
           "Control plane not yet initialized");
    cond("ControlPlaneAvailable", cpAvailable, "Available", "NotAvailable",
         c.cpInitialized ? "Control plane is not available" : "Control plane not yet initialized");
    // Deletion comes before a failure, and a failure before ordinary waiting. A failure of the
    // add-ons is left out, as it does not make the cluster unavailable.
    if (c.deleting) {
      setCondition(conds, "Available", "False", "Deleting", "Cluster is being deleted", ts);
    } else if (c.failed && f && f->condition != "AddonsReconciled") {
      setCondition(conds, "Available", "False", f->reason, f->message, ts);
    } else {
      // Names the first thing still missing, in the order infrastructure, control plane, workers.
      // With one of three workers running, the message is "1 of 3 worker machines ready".
      std::string_view reason = !c.infraReady   ? "WaitingForInfrastructure"
                                : !cpAvailable  ? "WaitingForControlPlane"
                                : !workersReady ? "WaitingForWorkers"
                                                : "Available";
      std::string message = !c.infraReady  ? "Infrastructure is being provisioned"
                            : !cpAvailable ? "Control plane is not yet available"
                            : !workersReady
                                ? fmt::format("{} of {} worker machines ready", wReady, wDesired)
                                : "";
      setCondition(conds, "Available", available ? "True" : "False", reason, message, ts);
    }
    if (!c.packagesAsObjects()) {
      // A failing package shows only after the add-on timer has done its work or the scenario's
      // failure was reached; before that, the condition says that the add-ons are being installed.
      if (failedHere("AddonsReconciled") || (c.b.packageFailure && (c.addonsDone || c.failed)))
        setCondition(conds, "AddonsReconciled", "False",
                     f && failedHere("AddonsReconciled") ? f->reason : "ReconcileFailed",
                     failedHere("AddonsReconciled")
                         ? f->message
                         : c.b.packageFailure->package + ": " + c.b.packageFailure->message,
                     ts);
      else
        setCondition(conds, "AddonsReconciled", c.addonsDone ? "True" : "False",
                     c.addonsDone ? "Reconciled" : "Reconciling",
                     c.addonsDone ? "" : "Addons are being installed", ts);
    }
    setCondition(conds, "UpdatesAvailable", upd["status"].get<std::string>(),
                 upd["reason"].get<std::string>(), upd["message"].get<std::string>(), ts);
    writeConditions(o, clusterSet, ts);
    const Json& gen = at(o, {"metadata", "generation"});
    // Done last, so that conditions added in this same pass get the generation too. It is 0 if the
    // object has none.
    for (auto& cnd : conds) cnd["observedGeneration"] = gen.is_number_integer() ? gen : Json(0);
  });
}

// ---- object helpers ---------------------------------------------------------------------------

std::string Engine::now() const {
  return formatTimestamp(host_.scheduler().wallNow());
}

// Five characters of a generated name, from a counter seeded by the scenario (so a scenario
// replays with the same names).
std::string Engine::generateSuffix() {
  static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  // Multiplying and shifting spreads the counter over all bits, so neighbouring numbers give
  // suffixes that look unrelated. Each call moves the counter, so changing the order or number of
  // calls changes the names made afterwards.
  uint64_t x = ++nameCounter_ * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  std::string s;
  for (int i = 0; i < 5; ++i) {
    // The size includes the closing null character, hence the minus one. Dividing by the same
    // number afterwards yields the next digit in that base.
    s += kAlphabet[x % (sizeof(kAlphabet) - 1)];
    x /= sizeof(kAlphabet) - 1;
  }
  return s;
}

Result<ObjectPtr> Engine::put(Json obj) {
  return putInto(host_.supervisor(), std::move(obj));
}

void Engine::mutate(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                    const std::string& name, const std::function<void(Json&)>& fn) {
  // An unknown kind makes this a silent no-op, and the result of the write is dropped, so callers
  // do not learn whether the object was there. `fn` runs while the store is locked, so it must not
  // read or write the store itself.
  auto t = host_.supervisor().types().byKind(apiVersion, kind);
  if (!t) return;
  (void)host_.supervisor().mutate(*t, ns, name, [&](Json& o) -> Result<void> {
    fn(o);
    return {};
  });
}

void Engine::remove(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                    const std::string& name) {
  auto t = host_.supervisor().types().byKind(apiVersion, kind);
  // The empty name stands for an object that was never made, so callers need not check for it.
  if (!t || name.empty()) return;
  (void)host_.supervisor().remove(*t, ns, name);
}

Json Engine::ownerRef(const ObjectPtr& owner, bool controller) const {
  // Without an owner the result is an empty object and not null.
  if (!owner) return Json::object();
  Json ref = {{"apiVersion", owner->json.value("apiVersion", "")},
              {"kind", owner->json.value("kind", "")},
              {"name", owner->name()},
              {"uid", textAt(owner->json, {"metadata", "uid"})}};
  if (controller) {
    // Marks the one owner that manages the object, in contrast to owners that are listed only so
    // that the object belongs to them.
    ref["controller"] = true;
    ref["blockOwnerDeletion"] = true;
  }
  return ref;
}

}  // namespace sim::controllers
