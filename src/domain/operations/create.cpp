/*
 * Creates a workload cluster by applying an input file to the Supervisor and, on request, follows
 * it until its nodes and core add-ons are ready. CreateCluster checks its options, applies the
 * file and hands over to waitForClusterCreation, which saves the new cluster's kubeconfig in a
 * temporary file and opens a second access client from it. The add-on wait needs both clients and
 * splits by release: newer clusters report one condition on the Cluster, older ones are followed
 * package by package. CheckIfInputFileIsClusterClassBased judges the file's content separately;
 * CreateCluster itself looks at the flag in its options.
 */
#include "operations/create.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "config/context.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"
#include "lifecycle/version.hpp"
#include "log/log.hpp"
#include "util/deadline.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "wait/progress_display.hpp"

namespace brevik::operations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClusterApi = "cluster.x-k8s.io/v1beta2";
constexpr std::string_view kPackageNamespace = "orvane-system-brevik";

// The bounds of the distribution are inclusive, hence size() - 1. With 62 characters, a suffix of
// 8 has about 2.2e14 values; a clash is still possible and is handled by the caller's exclusive
// open.
std::string randomSuffix(size_t n) {
  static constexpr std::string_view chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, chars.size() - 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += chars[pick(rd)];
  return s;
}

// The most a cluster's input file may hold.
constexpr size_t kMaxInputFile = 64 << 20;

// A failed read gets the kind Io, whatever kind the reader gave it. The limit, 64 << 20, is
// 67,108,864 bytes (64 MiB).
Result<std::string> readInputFile(const std::string& path) {
  auto text = readWholeFile(path, kMaxInputFile);
  if (!text) return fail(Error(text.error()).withKind(ErrorKind::Io));
  return text;
}

// The operator's view of the wait, when one is shown.
template <class F>
void show(const F& f) {
  if (wait::ProgressDisplay* d = wait::activeDisplay()) f(*d);
}

// Gives an empty string for a missing value, a non-string and an empty string alike, so callers
// need a single empty() test.
std::string nonEmptyText(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// ---- temporary kubeconfig ----

TempKubeconfig::TempKubeconfig(std::string path, signal_cleanup::Tracked tracked)
    : path_(std::move(path)), tracked_(std::move(tracked)) {}

// The source's path is cleared explicitly because a moved-from string has an unspecified value. If
// it kept the path, its destructor would delete the file that the new object now owns.
TempKubeconfig::TempKubeconfig(TempKubeconfig&& other) noexcept
    : path_(std::move(other.path_)), tracked_(std::move(other.tracked_)) {
  other.path_.clear();
}

// An empty path marks an object that has been moved from and owns no file. The body runs before
// the members are destroyed, so the file is unlinked while `tracked_` still exists.
TempKubeconfig::~TempKubeconfig() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
}

Result<TempKubeconfig> TempKubeconfig::create() {
  auto home = config::homeDir();
  if (!home) return fail("Unable to get home directory");
  fs::path dir = fs::path(*home) / ".kube-brevik" / "tmp";
  // The parent comes first because mkdir creates one level at a time. A directory that already
  // exists is accepted and keeps its mode; a new one is open to its owner alone.
  for (const fs::path& d : {fs::path(*home) / ".kube-brevik", dir}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(
          Error(fmt::format("mkdir {}: {}", d.string(), std::strerror(errno)), ErrorKind::Io));
    }
  }
  // Only a name clash (EEXIST) leads to another try, with a new suffix; other open errors, such as
  // a full disk, return at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = (dir / ("config_" + randomSuffix(8))).string();
    // O_EXCL makes the existence test and the creation one atomic step, so two processes cannot
    // end up with the same file. Mode 0600 matters because cluster credentials are merged into it
    // later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(Error(fmt::format("open {}: {}", path, std::strerror(errno)), ErrorKind::Io));
    }
    ::close(fd);
    // Still empty: nothing is written into it before it is tracked.
    signal_cleanup::Tracked tracked(path);
    return TempKubeconfig(std::move(path), std::move(tracked));
  }
  return fail("unable to create a unique temporary kubeconfig", ErrorKind::Io);
}

// ---- input file ----

Result<InputFile> CheckIfInputFileIsClusterClassBased(const std::string& path) {
  InputFile result;
  // An empty path is not an error: it gives the default result, the same as a file that holds no
  // Cluster document.
  if (path.empty()) return result;
  auto text = readInputFile(path);
  if (!text) return fail(text.error().wrap(fmt::format("Unable to read input file: {} ", path)));
  auto docs = yaml::parseAll(*text);
  if (!docs) {
    return fail(docs.error().wrap(
        fmt::format("Input file content is not yaml formatted, file path: {}", path)));
  }
  // The first Cluster document decides and later ones are not looked at. A file with a Secret
  // followed by a Cluster skips the Secret and judges the Cluster; the kind is compared without
  // the apiVersion.
  for (auto& doc : *docs) {
    if (!doc.is_object() || kube::textField(doc, "kind") != "Cluster") continue;
    // The class name has two places: `classRef.name` in the v1beta2 Cluster API and `class` in
    // v1beta1. Either one is enough.
    if (!nonEmptyText(kube::lookup(doc, "spec.topology.classRef.name")).empty() ||
        !nonEmptyText(kube::lookup(doc, "spec.topology.class")).empty()) {
      result.isClassBased = true;
      result.cluster = std::move(doc);
      return result;
    }
    return fail(
        // The text is the message users and scripts know, word for word.
        "input file contains Cluster resource which doesn't have ClusterClass specified. Passing "
        "Cluster resource without ClusterClass specifi"
        "cation is not supported",
        ErrorKind::Invalid);
  }
  return result;
}

// Returns nullopt for a valid name. FullMatch requires the whole name to match, not a part of it,
// and the static pattern is compiled once, on the first call.
std::optional<ValidationError> CheckClusterNameFormat(std::string_view name) {
  static const RE2 pattern{std::string(kClusterNamePattern)};
  if (RE2::FullMatch(name, pattern)) return std::nullopt;
  return ValidationError{
      fmt::format("cluster name doesn't match regex {}, can contain only lowercase alphanumeric "
                  "characters, '.' and '-'",
                  kClusterNamePattern),
      1};
}

// ---- creation ----

namespace {

Result<std::string> waitForInitAndKubeconfig(access::Client& access, const std::string& name,
                                             const std::string& ns) {
  log::Infof("waiting for cluster to be initialized...");
  BREVIK_CHECK_WRAP(access.WaitForClusterInitialized(name, ns),
                    "error waiting for cluster to be provisioned (this may take a few minutes)");
  show([&](wait::ProgressDisplay& d) { d.phase("kubeconfig", access.operationTimeout()); });
  // Polls every 5 seconds, for at most the client's operation timeout, which CreateCluster takes
  // from timeout() (30 seconds unless configured).
  return BREVIK_TRY_WRAP(
      access.GetKubeConfigForCluster(name, ns, access::PollOptions{5s, access.operationTimeout()}),
      fmt::format("unable to extract kube config for cluster {}", name));
}

Result<void> waitForClusterCreation(const BrevikClient& lc, access::Client& access,
                                    const std::string& name, const std::string& ns) {
  auto kubeconfig = BREVIK_TRY_WRAP(waitForInitAndKubeconfig(access, name, ns),
                                    "unable to wait for cluster and get the cluster kubeconfig");

  // Declared before the workload client so that it outlives it: locals are destroyed in reverse
  // order, and the file stays in place as long as that client is in use.
  auto temp = BREVIK_TRY_WRAP(TempKubeconfig::create(),
                              "unable to save workload cluster kubeconfig to temporary path");
  // From here on every way out removes the temporary file (TempKubeconfig's destructor).
  auto context = [&]() -> Result<std::string> {
    // Switch makes the merged cluster's context the current one, so reading currentContext() back
    // gives the context name that the workload client needs. The lambda lets the three steps share
    // one error text.
    BREVIK_CHECK(kube::mergeKubeconfigFile(kubeconfig, temp.path(), kube::CurrentContext::Switch));
    auto merged = BREVIK_TRY(kube::loadKubeconfigFile(temp.path()));
    return merged.currentContext();
  }();
  if (!context) {
    return fail(context.error().wrap(
        "unable to save supervisor cluster kubeconfig into nimbra managed kubeconfig"));
  }

  log::Infof("waiting for cluster nodes to be available...");
  BREVIK_CHECK_WRAP(access.WaitForClusterReady(name, ns, /*checkReplicas=*/true),
                    "unable to wait for cluster nodes to be available");

  auto classy = BREVIK_TRY_WRAP(access.IsClusterClassBased(name, ns),
                                "error while checking workload cluster is clusterclass based");

  // The workload client gets its own 15-minute operation timeout instead of the Supervisor
  // client's, but shares the lifecycle clock so that waits on both sides run on the same time.
  access::Options wo;
  wo.OperationTimeout = 15min;
  wo.clock = &lc.clock();
  auto workload = BREVIK_TRY_WRAP(lc.factory().NewClient(temp.path(), *context, wo),
                                  "unable to create workload cluster client");
  // A cluster without a class is done once its nodes are ready and the client could be built; its
  // add-ons are not waited for.
  if (classy) {
    log::Infof("waiting for addons core packages installation...");
    BREVIK_CHECK_WRAP(
        WaitForAddonsCorePackagesInstallation(
            access, *workload, name, ns, packageInstallTimeout(*lc.BREVIKConfigReaderWriter())),
        "error waiting for addons to get installed");
  }
  return {};
}

}  // namespace

// The flag is false for each exit before Apply and true from Apply on, even when Apply itself
// fails, since part of the file may then be on the Supervisor. A bad name gives {false, error}, a
// failed wait {true, error}.
std::pair<bool, Result<void>> BrevikClient::CreateCluster(CreateClusterOptions options,
                                                          bool wait) const {
  if (auto invalid = CheckClusterNameFormat(options.ClusterName)) {
    return {false, fail(toError(*invalid))};
  }
  auto rc = GetCurrentRegionContext();
  if (!rc) return {false, fail(rc.error().wrap("cannot get current supervisor cluster context"))};
  // The file and context of the current Supervisor replace what the caller passed; `Source` is
  // kept and handed to the client below.
  options.Kubeconfig.File = rc->SourceFilePath;
  options.Kubeconfig.Context = rc->ContextName;

  // CreateCoralinCluster
  if (!options.IsInputFileClusterClassBased) {
    return {false, fail("the configuration file is not clusterclass based")};
  }
  auto text = readInputFile(options.ClusterConfigFile);
  if (!text) {
    return {
        false,
        fail(text.error()
                 .wrap(fmt::format("error while reading input file {} ", options.ClusterConfigFile))
                 .wrap("unable to get cluster configuration"))};
  }
  access::Options o;
  o.GetClientInterval = 1s;
  o.GetClientTimeout = 3s;
  o.OperationTimeout = timeout();
  o.clock = &clock();
  o.kubeconfig = options.Kubeconfig.Source;
  auto access = factory_->NewClient(options.Kubeconfig.File, options.Kubeconfig.Context, o);
  if (!access) return {false, fail(access.error().wrap("unable to get cluster client"))};
  if (auto r = (*access)->Apply(*text); !r) {
    return {true, fail(r.error().wrap("failed to apply the cluster configuration"))};
  }
  if (!wait) return {true, {}};
  log::V(3).Infof("Waiting for the Kubernetes Cluster service for workload cluster\n");
  // The wait finds the cluster by ClusterName and TargetNamespace, not by reading the file, so
  // both must match the Cluster that the file creates.
  if (auto r =
          waitForClusterCreation(*this, **access, options.ClusterName, options.TargetNamespace);
      !r) {
    return {true, fail(r.error().wrap("failed waiting for workload cluster"))};
  }
  return {true, {}};
}

// ---- core add-ons ----

Result<void> WaitForAddonsCorePackagesInstallation(access::Client& supervisor,
                                                   access::Client& workload,
                                                   const std::string& name, const std::string& nsIn,
                                                   Duration timeout) {
  // A local copy, because the lambda below fills in the current namespace when it is empty. The
  // later reads of the Cluster and its bootstrap object use the result, so that lambda has to run
  // first.
  std::string ns = nsIn;
  auto cluster = [&]() -> Result<Json> {
    if (ns.empty()) {
      auto cur = supervisor.GetCurrentNamespace();
      if (!cur) {
        return fail(Error::withCause("failed to get current namespace: " + cur.error().message(),
                                     cur.error()));
      }
      ns = *cur;
    }
    auto c = supervisor.get(kClusterApi, "Cluster", ns, name);
    if (!c) {
      return fail(
          Error::withCause(fmt::format("failed to get cluster {} in namespace {}: {}",
                                       text::quote(name), text::quote(ns), c.error().message()),
                           c.error()));
    }
    return c;
  }();
  if (!cluster) {
    return fail(Error::withCause("error while getting cluster: " + cluster.error().message(),
                                 cluster.error()));
  }
  const std::string release = kube::Object(*cluster).label(lifecycle::kReleaseLabel).value_or("");
  auto recent = lifecycle::isReleaseAtLeast(release, "1.37.0");
  if (!recent) {
    return fail(
        Error::withCause("error while checking KR version for cluster: " + recent.error().message(),
                         recent.error()));
  }

  // From release 1.37.0 on, the add-ons are summed up in one Cluster condition and this branch
  // ends the function. Older releases fall through to the ClusterBootstrap path.
  if (*recent) {
    log::V(3).Infof("waiting for AddonsReconciled condition on cluster: {}", name);
    show([&](wait::ProgressDisplay& d) { d.phase("add-ons", timeout); });
    // Reports "not ready yet" as an error, never as false, so that the condition's reason and
    // message travel with it. The display has to see the Cluster before it is moved into
    // kube::Object.
    std::function<Result<bool>()> getter = [&]() -> Result<bool> {
      auto c = BREVIK_TRY(supervisor.get(kClusterApi, "Cluster", ns, name));
      show([&](wait::ProgressDisplay& d) { d.observeCluster(c); });
      auto cond = kube::Object(std::move(c)).condition("AddonsReconciled");
      if (!cond) return fail("AddonsReconciled condition not yet reported on cluster");
      if (!cond->isTrue()) {
        return fail(
            fmt::format("addons are not yet reconciled: {}: {}", cond->reason, cond->message));
      }
      return true;
    };
    auto r = access::pollWithGetter<bool>(supervisor.poller(), 5s, timeout, getter);
    if (!r) return fail(std::move(r).error().wrap("error waiting for addons to reconcile"));
    return {};
  }

  log::V(3).Infof("getting ClusterBootstrap object for cluster: {}", name);
  show([&](wait::ProgressDisplay& d) { d.phase("add-on bootstrap", 25min); });
  std::function<Result<Json>()> getBootstrap = [&]() {
    return supervisor.get(kube::ClusterBootstrap::kApiVersion, kube::ClusterBootstrap::kKind, ns,
                          name);
  };
  // This wait has a fixed limit of 25 minutes; `timeout` applies to the package installs
  // afterwards, so the two add up.
  auto bootstrap = access::pollWithGetter<Json>(supervisor.poller(), 5s, 25min, getBootstrap);
  if (!bootstrap) {
    return fail(
        Error::withCause("error while getting ClusterBootstrap object for workload cluster: " +
                             bootstrap.error().message(),
                         bootstrap.error()));
  }

  std::vector<PackageInstallRef> installs;
  // Derives the install's name from the cluster name and the package's ref up to its first dot:
  // cluster "dev" and ref "foo.bar.baz" give "dev-foo". A ref without a dot is used whole, as
  // substr accepts npos.
  auto follow = [&](access::Client& where, const Json& ref,
                    const std::string& lookupNs) -> Result<void> {
    const std::string refName = kube::textField(ref, "refName");
    auto pkg = BREVIK_TRY(where.GetPackage(refName, lookupNs));
    std::string pkgRef = kube::Package(std::move(pkg)).refName();
    installs.push_back({name + "-" + pkgRef.substr(0, pkgRef.find('.')), lookupNs});
    return {};
  };
  auto hasProviderRef = [](const Json& ref) {
    const Json* p = kube::lookup(ref, "valuesFrom.providerRef");
    return p && !p->is_null();
  };
  const Json* spec = kube::lookup(*bootstrap, "spec");
  static const Json kNone = Json::object();
  // `kNone` is static so that the reference stays valid; a missing or malformed spec then yields
  // no packages and the wait succeeds at once.
  const Json& s = spec && spec->is_object() ? *spec : kNone;
  // This package is looked up on the Supervisor, in the bootstrap object's own namespace; the ones
  // below are looked up on the workload cluster, in the package namespace.
  if (auto it = s.find("lodda"); it != s.end() && it->is_object() && hasProviderRef(*it)) {
    BREVIK_CHECK(follow(supervisor, *it, kube::Object(*bootstrap).namespaceName()));
  }
  for (const char* key : {"cni", "csi", "cpi"}) {
    if (auto it = s.find(key); it != s.end() && it->is_object() && hasProviderRef(*it)) {
      BREVIK_CHECK(follow(workload, *it, std::string(kPackageNamespace)));
    }
  }
  // Unlike the entries above, additional packages are followed even without a provider reference.
  if (auto it = s.find("additionalPackages"); it != s.end() && it->is_array()) {
    for (const auto& ref : *it) {
      if (ref.is_object()) BREVIK_CHECK(follow(workload, ref, std::string(kPackageNamespace)));
    }
  }
  return MonitorAddonsCorePackageInstallation(supervisor, workload, installs, timeout);
}

Result<void> MonitorAddonsCorePackageInstallation(access::Client& supervisor,
                                                  access::Client& workload,
                                                  const std::vector<PackageInstallRef>& installs,
                                                  Duration timeout) {
  if (installs.empty()) return {};
  show([&](wait::ProgressDisplay& d) {
    d.phase("add-ons", timeout);
    d.packagesFollowed(static_cast<int64_t>(installs.size()));
  });
  std::vector<PackageInstallRef> first, second;
  // Splits by name to choose the client: "dev-lodda-controller" is awaited on the Supervisor,
  // "dev-foo" on the workload cluster.
  for (const auto& i : installs) {
    (i.name.find("lodda-controller") != std::string::npos ? first : second).push_back(i);
  }
  auto runGroup = [&](access::Client& where,
                      const std::vector<PackageInstallRef>& group) -> Result<void> {
    std::vector<std::future<Result<void>>> tasks;
    for (const auto& p : group) {
      // Each package gets its own thread. `p` is copied, while `where` can be a reference because
      // the group is joined before runGroup returns. `due` is captured on the calling thread and
      // put in force again on the new one.
      tasks.push_back(std::async(
          std::launch::async, [&where, p, timeout, due = deadline::current()]() -> Result<void> {
            deadline::Scope scope(due);
            log::V(3).Warningf("waiting for package: '{}'", p.name);
            auto r = where.WaitForPackageInstall(p.name, p.ns, timeout);
            if (r) {
              show([](wait::ProgressDisplay& d) { d.packageReconciled(); });
              log::V(3).Infof("successfully reconciled package: '{}' in namespace: '{}'", p.name,
                              p.ns);
            } else {
              log::V(3).Warningf("failure while waiting for package: '{}' in namespace: '{}'",
                                 p.name, p.ns);
            }
            return r;
          }));
    }
    std::optional<Error> firstError;
    // Collects every result even after a failure. The error returned is the first in list order,
    // not the first in time.
    for (auto& t : tasks) {
      auto r = t.get();
      if (!r && !firstError) firstError = r.error();
    }
    if (firstError)
      return fail(firstError->wrap("failure while waiting for packages to be installed"));
    return {};
  };
  // The workload group starts after the Supervisor group has succeeded; a failure there ends the
  // wait. Each group gets the full `timeout`, so the two can take up to twice that.
  BREVIK_CHECK(runGroup(supervisor, first));
  return runGroup(workload, second);
}

}  // namespace brevik::operations
