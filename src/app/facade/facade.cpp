/*
 * Builds the cluster client facade and implements its shared helpers, listing and deletion. The
 * factory configures logging before anything else, then wires the kubeconfig source, the paths
 * client and the lifecycle client, which the methods later reach through the facade's fields.
 * Listing and describing settle the namespace first and then ask the lifecycle client for rows.
 * Deletion runs through the audit log, an annotation lookup, the prompts and the delete request,
 * stopping at the first step that fails.
 */
#include "facade/facade.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "config/context.hpp"
#include "config/legacy.hpp"
#include "kube/errors.hpp"
#include "kube/kubeconfig.hpp"
#include "log/clilog.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace brevik::facade {
namespace {

namespace fs = std::filesystem;

// Serves both as the key looked up on the cluster and as the name shown in the deletion warning,
// so the two cannot drift apart.
constexpr std::string_view kVolumesAnnotation =
    "kubernetes.orvane.com/dangerous-delete-volumes-on-cluster-delete";

}  // namespace

// ---- construction ----

Result<std::unique_ptr<BREVIKClient>> New(const FacadeOptions& options) {
  // Logging first, so that everything below reports through the configured sinks.
  clilog::Configure(options.LogOptions.Verbosity, options.LogOptions.LogFile,
                    options.LogOptions.QuietMode ? clilog::Quiet::Yes : clilog::Quiet::No);
  // An empty path leaves whatever log file was set before in place, because these log settings
  // belong to the process and not to one facade.
  if (!options.LogOptions.LogFile.empty()) log::SetFile(options.LogOptions.LogFile);
  if (options.LogSink) log::SetChannel(options.LogSink);
  log::QuietMode(options.LogOptions.QuietMode);
  log::SetVerbosity(options.LogOptions.Verbosity);

  // Checked after logging is configured but before any client is built, since the paths client and
  // the lifecycle client both take this directory.
  if (options.ConfigDir.empty()) {
    return fail(
        "config directory cannot be empty. Please provide config directory when creating "
        "brevikctl client",
        ErrorKind::Invalid);
  }

  // The constructor is private and only the friend New may call it, so std::make_unique would not
  // compile here.
  std::unique_ptr<Facade> f(new Facade());
  f->kubeconfig_ = options.KubeConfigPath;
  f->kubecontext_ = options.KubeContext;
  f->configDir_ = options.ConfigDir;
  // The stream is borrowed, not owned: a caller that passes its own must keep it alive as long as
  // the facade, because prompts read from it later.
  f->in_ = options.In != nullptr ? options.In : &std::cin;
  f->appConfig_ = AppConfig{options.ConfigDir, options.SettingsFile};
  f->brevikConfigPathsClient_.emplace(options.ConfigDir);

  // The reader-writer, without a configuration file.
  auto rw = settings::ReaderWriterClient::New("");
  if (!rw) return fail(rw.error().wrap("unable to create brevik config Client"));
  // The CLI client configuration answers feature-flag questions.
  if (auto legacy = config::LoadLegacyClientConfig(); !legacy) {
    return fail(legacy.error().wrap("failed to get client config"));
  }

  operations::BrevikClient::Options lc;
  lc.configDir = options.ConfigDir;
  // Without a path both kubeSource_ and lc.kubeConfig stay unset, so nothing may dereference
  // kubeSource_ before a region context has been obtained.
  if (!options.KubeConfigPath.empty()) {
    // The preloaded source is reused only if it was read from the same path. Given a source for /a
    // and a KubeConfigPath of /b, a new source for /b is made, so the path and the contents always
    // agree.
    f->kubeSource_ = options.KubeConfig && options.KubeConfig->path() == options.KubeConfigPath
                         ? options.KubeConfig
                         : std::make_shared<kube::KubeconfigSource>(options.KubeConfigPath);
    lc.kubeConfig =
        operations::ClusterKubeConfig{options.KubeConfigPath, options.KubeContext, f->kubeSource_};
  }
  lc.factory = options.ClientFactory;
  lc.clock = options.Clock;
  f->brevikClient_ = std::make_shared<operations::BrevikClient>(std::move(lc));
  // Must come before the reader-writer is fetched from the client below, which is then shared with
  // the facade.
  if (auto r = f->brevikClient_->initReaderWriter(); !r) {
    return fail(r.error().wrap("unable to initialize the BREVIK config reader writer"));
  }
  f->brevikConfigReaderWriter_ = f->brevikClient_->BREVIKConfigReaderWriter();
  return std::unique_ptr<BREVIKClient>(std::move(f));
}

// ---- common pieces ----

Result<void> askForConfirmation(std::string_view message, std::istream& in) {
  log::ForceWriteToStdErr(std::string(message) + " [y/N]: ");
  std::string line;
  // Fails only when nothing can be read at all. A final "y" without a newline still counts as an
  // answer, because std::getline reports success once it has read a character.
  if (!std::getline(in, line)) return fail("aborted", ErrorKind::Aborted);
  auto words = text::fields(line);
  if (words.size() != 1 || (words[0] != "y" && words[0] != "Y")) {
    return fail("aborted", ErrorKind::Aborted);
  }
  return {};
}

Duration longOperationTimeout(Duration requested) {
  // The bound is exclusive: 10 minutes becomes 30, while exactly 15 stays 15. A zero Duration, the
  // default in the option structs, also becomes 30.
  if (requested < 15min) {
    log::V(6).Infof("timeout duration of at least 15 minutes is required, using default timeout {}",
                    formatDuration(30min));
    return 30min;
  }
  return requested;
}

Result<operations::RegionContext> Facade::GetCurrentRegionContext() {
  return brevikClient_->GetCurrentRegionContext();
}

// Works in place: a non-empty name is kept without any lookup, an empty one is replaced by the
// namespace of the current context. On failure the argument is left unchanged.
Result<void> Facade::SetNamespace(std::string& ns) {
  if (!ns.empty()) return {};
  // The lambda collects the failures of every lookup step, so that one wrap below gives them all
  // the same prefix.
  auto current = [&]() -> Result<std::string> {
    auto rc = BREVIK_TRY_WRAP(GetCurrentRegionContext(),
                              "unable to get current management cluster configuration");
    // The region context exists only when the facade has a kubeconfig.
    auto cfg = BREVIK_TRY(kubeSource_->get());
    return cfg->contextNamespace(rc.ContextName);
  }();
  if (!current) return fail(current.error().wrap("failed to get current namespace"));
  ns = *current;
  return {};
}

std::function<void()> Facade::restoreAfterSettingTimeout(Duration timeout) {
  return brevikClient_->restoreAfterSettingTimeout(timeout);
}

Result<std::string> Facade::ensureLogDirectory() {
  auto dir = BREVIK_TRY(brevikConfigPathsClient_->GetLogDirectory());
  std::error_code ec;
  // With the error_code overload a failed check does not throw but reads as "not there", so the
  // real cause surfaces from mkdir instead.
  if (!fs::exists(dir, ec)) {
    log::V(3).Infof("cluster log directory does not exist. Creating new one at {}",
                    text::quote(dir));
    fs::path cur;
    // Creates one level at a time: /a/b/logs is tried as /, /a, /a/b and /a/b/logs. EEXIST is
    // accepted, which covers parents already present and another process creating the same
    // directory meanwhile.
    for (const auto& part : fs::path(dir)) {
      cur /= part;
      if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(Error(std::strerror(errno), ErrorKind::Io)
                        .wrap("cannot initialize cluster log directory"));
      }
    }
  }
  return dir;
}

Result<std::string> Facade::getAuditLogPath(const std::string& clusterName) {
  if (clusterName.empty()) return fail("cluster name is required to determine audit log path");
  auto dir = ensureLogDirectory();
  if (!dir) {
    return fail(Error::withCause(
        fmt::format("unable to determine audit log path: {}", dir.error().message()), dir.error()));
  }
  // The name becomes a file name: keep it inside the log directory whatever it holds.
  if (clusterName.find('/') != std::string::npos || clusterName == "." || clusterName == "..") {
    return fail(
        fmt::format("invalid cluster name for audit log path: {}", text::quote(clusterName)),
        ErrorKind::Invalid);
  }
  // For example, cluster "dev" in log directory /x/logs gives /x/logs/dev.log. The namespace plays
  // no part, so clusters of the same name in different namespaces share one file.
  return (fs::path(*dir) / (clusterName + ".log")).string();
}

void Facade::useAuditLog(const std::string& clusterName) {
  if (auto path = getAuditLogPath(clusterName)) log::SetAuditLog(*path);
}

void Facade::removeAuditLog(const std::string& clusterName) {
  auto path = getAuditLogPath(clusterName);
  if (!path) return;
  std::error_code ec;
  // The error code is dropped on purpose: a log that is already gone or cannot be removed must not
  // turn a finished operation into a failure.
  fs::remove(*path, ec);
}

// ---- listing ----

Result<std::vector<lifecycle::ClusterInfo>> Facade::GetClusters(
    const ListBREVIKClustersOptions& options) {
  std::string ns;
  // With AllNamespaces the given Namespace is ignored and the empty string goes to the lifecycle
  // client; otherwise an empty Namespace is first replaced by the current one.
  if (!options.AllNamespaces) {
    ns = options.Namespace;
    BREVIK_CHECK(SetNamespace(ns));
  }
  auto rows = BREVIK_TRY(brevikClient_->ListBREVIKClusters(ns));
  lifecycle::sortClusterInfos(rows);
  return rows;
}

Result<bool> Facade::IsClusterExists(const std::string& name, const std::string& ns) {
  auto rows = BREVIK_TRY(GetClusters({.ClusterName = "", .Namespace = ns, .AllNamespaces = false}));
  return std::any_of(rows.begin(), rows.end(), [&](const lifecycle::ClusterInfo& r) {
    return r.Name == name && r.Namespace == ns;
  });
}

Result<DescribeClusterResult> Facade::DescribeClusterInfo(const std::string& name,
                                                             std::string ns) {
  BREVIK_CHECK(SetNamespace(ns));
  auto rows = BREVIK_TRY(brevikClient_->ListBREVIKClusters(ns));
  DescribeClusterResult result;
  for (auto& r : rows) {
    if (r.Name == name) {
      // Moving out of the row is fine because the loop ends here and the rows are not used again.
      // Without a match the optional stays empty, which callers must read as "not found", not as
      // an error.
      result.ClusterInfo = std::move(r);
      break;
    }
  }
  return result;
}

// ---- deletion ----

Result<void> Facade::handleDeletionPrompt(const std::string& name, bool skipPrompt,
                                             bool volumesAnnotation) {
  const std::string question = fmt::format("Deleting workload cluster '{}'. Are you sure?", name);
  // An annotated cluster needs two confirmations, the general one and then the one naming the
  // cluster. SkipPrompt drops both, but the warning is logged either way.
  if (volumesAnnotation) {
    log::Infof(
        "WARNING: Cluster annotation '{}' is found, so the volumes with 'Delete' ReclaimPolicy "
        "for this cluster will be deleted.",
        kVolumesAnnotation);
    if (skipPrompt) return {};
    BREVIK_CHECK(confirm("Do you want to continue with cluster deletion?"));
    return confirm(question);
  }
  if (skipPrompt) return {};
  return confirm(question);
}

Result<void> Facade::DeleteCluster(const DeleteClustersOptions& options) {
  useAuditLog(options.ClusterName);
  auto annotated = brevikClient_->GetWorkloadClusterAnnotations(
      options.ClusterName, options.Namespace, kVolumesAnnotation);
  if (!annotated) {
    // A missing cluster counts as success, so repeating a deletion is harmless and the user is not
    // asked to confirm anything. Other lookup errors end the operation before the prompt.
    if (kube::isNotFound(annotated.error())) {
      log::Infof("The cluster {} doesn't exist or has been deleted", options.ClusterName);
      return {};
    }
    return fail(std::move(annotated).error());
  }
  BREVIK_CHECK(handleDeletionPrompt(options.ClusterName, options.SkipPrompt, *annotated));
  std::string ns = options.Namespace;
  BREVIK_CHECK(SetNamespace(ns));
  BREVIK_CHECK(brevikClient_->DeleteWorkloadCluster(options.ClusterName, ns));
  log::Infof("Workload cluster '{}' is being deleted \n", options.ClusterName);
  // Reached only once the delete request was accepted; after a refused prompt or a failed request
  // the log file is kept.
  removeAuditLog(options.ClusterName);
  log::SetAuditLog("");
  return {};
}

}  // namespace brevik::facade
