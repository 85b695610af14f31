/*
 * Connects to the management cluster named by the stored kubeconfig and runs cluster listing, an
 * annotation check and deletion against it. Each of these operations calls getClusterClient, which
 * resolves the current context, sets short connection limits and asks the factory for a client;
 * the client is not kept for later calls. Listing then reads four kinds of objects on parallel
 * threads into one ClusterRowsBuilder. The configured timeout is guarded by a mutex, so it may be
 * set and read from different threads.
 */
#include "operations/brevikclient.hpp"

#include <fmt/format.h>

#include <future>

#include "kube/errors.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"
#include "log/log.hpp"
#include "util/deadline.hpp"
#include "util/text.hpp"

namespace brevik::operations {

void to_json(Json& j, const RegionContext& rc) {
  j = Json{{"name", rc.ClusterName},
           {"context", rc.ContextName},
           {"file", rc.SourceFilePath},
           {"status", rc.Status},
           {"isCurrentContext", rc.IsCurrentContext}};
}

Error toError(const ValidationError& v) {
  return Error(v.Message, ErrorKind::Invalid);
}

BrevikClient::BrevikClient(Options options)
    : configDir_(std::move(options.configDir)),
      kubeConfig_(std::move(options.kubeConfig)),
      factory_(std::move(options.factory)),
      clock_(options.clock),
      readerWriter_(std::make_shared<settings::BREVIKConfigReaderWriter>()) {
  // A missing factory is replaced at once, while a missing clock stays null and clock() falls back
  // to the real one on each call.
  if (!factory_) factory_ = access::NewClusterClientFactory();
}

wait::Clock& BrevikClient::clock() const {
  return clock_ ? *clock_ : wait::realClock();
}

Result<void> BrevikClient::initReaderWriter() {
  return readerWriter_->Init("");
}

void BrevikClient::ConfigureTimeout(Duration timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
}

Duration BrevikClient::timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

std::function<void()> BrevikClient::restoreAfterSettingTimeout(Duration timeout) {
  ConfigureTimeout(timeout);
  // The returned function captures this, so the client must outlive it. It sets
  // kDefaultLifecycleTimeout, not the value that was in force before the call.
  return [this] { ConfigureTimeout(kDefaultLifecycleTimeout); };
}

Result<RegionContext> BrevikClient::GetCurrentRegionContext() const {
  if (!kubeConfig_) return fail("error while getting current management cluster context");
  auto clusterName = [&]() -> Result<std::string> {
    // A Source that is already set is reused; otherwise one is made from the file path for this
    // call only.
    auto source = kubeConfig_->Source ? kubeConfig_->Source
                                      : std::make_shared<kube::KubeconfigSource>(kubeConfig_->File);
    auto cfg = source->get();
    if (!cfg) {
      // The reason goes with it: an operator cannot mend a file whose fault is not named.
      return fail(cfg.error().wrap(
          fmt::format("failed to load kubeconfig file from {}", text::quote(kubeConfig_->File))));
    }
    auto ctx = (*cfg)->context(kubeConfig_->Context);
    if (!ctx) {
      return fail(fmt::format("unable to find cluster name from kubeconfig file: {}",
                              text::quote(kubeConfig_->File)));
    }
    return ctx->cluster;
  }();
  if (!clusterName) {
    return fail(clusterName.error().wrap("error while getting clustername from kubeconfig"));
  }
  RegionContext rc;
  rc.ClusterName = *clusterName;
  rc.ContextName = kubeConfig_->Context;
  rc.SourceFilePath = kubeConfig_->File;
  return rc;
}

Result<std::shared_ptr<access::Client>> BrevikClient::getClusterClient() const {
  auto rc =
      BREVIK_TRY_WRAP(GetCurrentRegionContext(), "cannot get current supervisor cluster context");
  access::Options o;
  o.GetClientInterval = 1s;
  o.GetClientTimeout = 3s;
  return BREVIK_TRY_WRAP(newSupervisorClient(rc, o), "unable to get cluster client");
}

Result<std::shared_ptr<access::Client>> BrevikClient::newSupervisorClient(const RegionContext& rc,
                                                                          access::Options o) const {
  if (o.clock == nullptr) o.clock = clock_;
  // The shared source stands for kubeConfig_->File alone, so it is passed on only when rc names
  // that same path; for another file o.kubeconfig stays as the caller left it.
  if (kubeConfig_ && kubeConfig_->Source && kubeConfig_->File == rc.SourceFilePath) {
    o.kubeconfig = kubeConfig_->Source;
  }
  return factory_->NewClient(rc.SourceFilePath, rc.ContextName, std::move(o));
}

Result<std::shared_ptr<access::Client>> BrevikClient::getRegionalClusterClient() const {
  return BREVIK_TRY_WRAP(getClusterClient(), "unable to get management cluster client");
}

// ---- listing ----

Result<std::vector<lifecycle::ClusterInfo>> BrevikClient::GetClusterObjects(
    access::Client& access, const kube::ListOptions& options,
    std::chrono::system_clock::time_point now) {
  struct Kind {
    std::string_view apiVersion, kind, failure;
  };
  // The order must match ClusterRowsBuilder::Kind, since the same index picks the entry here and
  // the Kind below; a swapped pair would feed one kind's objects into another kind's slot. It also
  // decides which failure is reported.
  static constexpr Kind kinds[] = {
      {"cluster.x-k8s.io/v1beta2", "Cluster", "unable to get list of clusters"},
      {"controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane",
       "unable to get list of KubeadmControlPlane objects"},
      {"cluster.x-k8s.io/v1beta2", "MachineDeployment",
       "unable to get list of MachineDeployment objects"},
      {"cluster.x-k8s.io/v1beta2", "Machine", "unable to get list of Machine objects"},
  };
  // The four lists are independent: read them at once, each folded into the rows while it
  // arrives; failures are reported in their fixed order.
  using Rows = lifecycle::ClusterRowsBuilder;
  // Must be declared before pending: futures from std::async wait in their destructors, so on an
  // early exit the threads end before the builder they write to is destroyed.
  Rows rows;
  std::vector<std::future<Result<void>>> pending;
  for (int i = 0; i < Rows::kKinds; ++i) {
    pending.push_back(
        std::async(std::launch::async,
                   [&access, &options, &rows, i, due = deadline::current()]() -> Result<void> {
                     // The init-capture read the deadline on the calling thread; this applies it
                     // inside the new one.
                     deadline::Scope scope(due);
                     const auto kind = static_cast<Rows::Kind>(i);
                     // The second callback runs when a list is read again from its start; without
                     // the restart, objects already added would count twice in the replica sums.
                     BREVIK_CHECK(access.listFields(
                         kinds[i].apiVersion, kinds[i].kind, options, Rows::paths(kind),
                         [&](const kube::ItemFields& o) -> Result<void> {
                           rows.add(kind, o);
                           return {};
                         },
                         [&] { rows.restart(kind); }));
                     // Reached only when the whole list was read, as BREVIK_CHECK returns on
                     // failure. For the cluster list, this is what lets the builder tell known
                     // clusters from unknown ones.
                     rows.finished(kind);
                     return Result<void>();
                   }));
  }
  std::optional<Error> firstError;
  for (size_t i = 0; i < pending.size(); ++i) {
    // Each future is waited for even after a failure, so no thread still writes to rows when it is
    // used below. firstError keeps the first failing kind in table order, not the first failure in
    // time.
    auto r = pending[i].get();
    if (!r && !firstError) firstError = r.error().wrap(kinds[i].failure);
  }
  if (firstError) return fail(firstError->wrap("unable to retrieve combined cluster info"));
  return rows.rows(now, access::logAt);
}

Result<std::vector<lifecycle::ClusterInfo>> BrevikClient::ListBREVIKClusters(
    const std::string& ns) const {
  auto access = BREVIK_TRY_WRAP(getClusterClient(),
                                "unable to get cluster client while listing kubernetes clusters");
  kube::ListOptions options;
  options.namespaceName = ns;
  // The time is taken before the lists are read, and one value serves all rows, so every cluster
  // is judged for stalling at the same moment.
  return GetClusterObjects(*access, options, clock().now());
}

// ---- deletion ----

Result<bool> BrevikClient::GetWorkloadClusterAnnotations(const std::string& name,
                                                         const std::string& ns,
                                                         std::string_view key) const {
  // A missing kubeconfig file or context fails here as a setup failure; only the Supervisor's
  // answer about the Cluster reads as "not found" (kube::isNotFound).
  auto access =
      BREVIK_TRY_WRAP(getClusterClient(), "unable to get cluster client while deleting cluster");
  std::string n = ns;
  BREVIK_CHECK(access->SetNamespace(n));
  // The error passes on without added context, and the caller can test it with kube::isNotFound.
  auto cluster = BREVIK_TRY(access->get("cluster.x-k8s.io/v1beta2", "Cluster", n, name));
  return kube::Object(std::move(cluster)).annotation(key).has_value();
}

Result<void> BrevikClient::DeleteWorkloadCluster(const std::string& name,
                                                 const std::string& ns) const {
  auto access =
      BREVIK_TRY_WRAP(getClusterClient(), "unable to get cluster client while deleting cluster");
  return access->DeleteCluster(name, ns);
}

// A missing or empty setting gives 25 minutes silently; one that cannot be parsed gives the same
// but logs the value, so a bad setting never reaches the caller as an error.
Duration packageInstallTimeout(const settings::BREVIKConfigReaderWriter& rw) {
  constexpr Duration kDefault = 25min;
  auto value = rw.Get("PACKAGE_INSTALL_TIMEOUT");
  if (!value || value->empty()) return kDefault;
  auto d = parseDuration(*value);
  if (!d) {
    log::Infof("Unable to parse '{}: {}'", "PACKAGE_INSTALL_TIMEOUT", *value);
    return kDefault;
  }
  return *d;
}

}  // namespace brevik::operations
