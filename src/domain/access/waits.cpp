// The waits of the access client: the progress-aware ones run the engines of wait/progress.hpp on
// this client's snapshots, the bounded ones poll a check of wait/verify.hpp through the client's
// poller. Also the Cluster patches the waits rely on.
#include <fmt/format.h>

#include "access/client.hpp"
#include "kube/errors.hpp"
#include "kube/klog.hpp"
#include "lifecycle/status.hpp"
#include "wait/progress.hpp"
#include "wait/progress_display.hpp"
#include "wait/verify.hpp"

namespace brevik::access {
namespace {

// Gives the wait engine the client's own timeout and clock, so a client built on a replaced clock
// also drives the wait with it. The clock is passed as a pointer, so the client must stay alive
// until the wait returns.
wait::ProgressWaitOptions progressOptions(const Client& c) {
  wait::ProgressWaitOptions o;
  o.operationTimeout = c.operationTimeout();
  o.clock = &c.clock();
  o.log = logAt;
  return o;
}

// The operator's view of the wait, when one is shown: it reads only what the wait fetched.
template <class F>
void show(const F& f) {
  // With no active display the callable is not run at all, so nothing the wait depends on may be
  // done inside it.
  if (wait::ProgressDisplay* d = wait::activeDisplay()) f(*d);
}

void showPhase(const char* name, std::optional<Duration> limit) {
  show([&](wait::ProgressDisplay& d) { d.phase(name, limit); });
}

// The verify functions take one JSON array, while the list calls return a vector. The items are
// moved, not copied, so the caller's vector is used up.
Json itemsArray(std::vector<Json> items) {
  Json a = Json::array();
  for (auto& i : items) a.push_back(std::move(i));
  return a;
}

}  // namespace

// Hands the engine two callbacks: one fetches a snapshot and shows it, the other stamps the
// cluster with the time of observation. The engine decides when to call them and when to give up.
Result<void> Client::WaitForClusterInitialized(std::string_view name, std::string_view ns) {
  std::string n(name), s(ns);
  // This limit is for the display alone; the engine gets the plain operationTimeout through
  // progressOptions. With a timeout of 30 minutes the display is told 90.
  showPhase("cluster initialisation", 3 * operationTimeout());
  return wait::WaitForClusterInitialized(
      [&] {
        auto snapshot = GetClusterStatusInfo(n, s, nullptr);
        // A failed fetch is shown too, because the whole result is passed on before anyone checks
        // it.
        show([&](wait::ProgressDisplay& d) { d.observe(snapshot); });
        return snapshot;
      },
      [&] { return patchClusterWithOperationObservedTimestamp(n, s); }, progressOptions(*this));
}

// Works like WaitForClusterInitialized, but the snapshots also use the workload cluster's client,
// and the engine is given the version to wait for.
Result<void> Client::WaitK8sVersionUpdateForCPNodes(std::string_view name, std::string_view ns,
                                                    std::string_view version, Client* workload) {
  std::string n(name), s(ns);
  // The displayed limit includes the pause at the start of an update, on top of three operation
  // timeouts.
  showPhase("control plane upgrade", wait::kUpdateStartPause + 3 * operationTimeout());
  return wait::WaitK8sVersionUpdateForCPNodes(
      [&] {
        auto snapshot = GetClusterStatusInfo(n, s, workload);
        show([&](wait::ProgressDisplay& d) { d.observe(snapshot); });
        return snapshot;
      },
      [&] { return patchClusterWithOperationObservedTimestamp(n, s); }, version,
      progressOptions(*this));
}

// The worker counterpart of the control plane wait, with the same callbacks and limit; the engine
// function called is what differs.
Result<void> Client::WaitK8sVersionUpdateForWorkerNodes(std::string_view name, std::string_view ns,
                                                        std::string_view version,
                                                        Client* workload) {
  std::string n(name), s(ns);
  showPhase("worker upgrade", wait::kUpdateStartPause + 3 * operationTimeout());
  return wait::WaitK8sVersionUpdateForWorkerNodes(
      [&] {
        auto snapshot = GetClusterStatusInfo(n, s, workload);
        show([&](wait::ProgressDisplay& d) { d.observe(snapshot); });
        return snapshot;
      },
      [&] { return patchClusterWithOperationObservedTimestamp(n, s); }, version,
      progressOptions(*this));
}

// Runs up to four polls in a row: cluster, control plane replicas, worker replicas, machines. Each
// starts with a fresh operationTimeout_, so with 30 minutes the whole wait can last about two
// hours, or one hour without checkReplicas. The first stage to fail ends the wait.
Result<void> Client::WaitForClusterReady(std::string_view name, std::string_view ns,
                                         bool checkReplicas) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  constexpr Duration kInterval = 10s;
  {
    kube::logAt(4,
                fmt::format("waiting for resource {} of type Cluster to be up and running", name));
    showPhase("cluster ready", operationTimeout_);
    // An unfinished cluster is reported as an error, which is what keeps the poll going. On
    // timeout the last such error is returned, so the caller learns what was still not ready.
    std::function<Result<void>()> check = [&]() -> Result<void> {
      auto c = BREVIK_TRY(get(kube::Cluster::kApiVersion, kube::Cluster::kKind, n, name));
      show([&](wait::ProgressDisplay& d) { d.observeCluster(c); });
      return wait::VerifyClusterReady(c);
    };
    BREVIK_CHECK(pollWithGetter<void>(*poller_, kInterval, operationTimeout_, check));
  }
  using Observe = void (wait::ProgressDisplay::*)(const std::vector<Json>&);
  // One stage over a list of objects belonging to the cluster: fetch, show, verify, and retry on
  // error. The verify function and the display method are passed in, so the stages differ in their
  // arguments alone.
  auto pollList = [&](std::string_view apiVersion, std::string_view kind,
                      Result<void> (*verify)(const Json&), const char* phase,
                      Observe observe) -> Result<void> {
    kube::logAt(4, fmt::format("waiting for resources type {}List to be up and running", kind));
    showPhase(phase, operationTimeout_);
    std::function<Result<void>()> check = [&]() -> Result<void> {
      auto items = BREVIK_TRY(listForCluster(apiVersion, kind, name, n));
      // The display must read the items first, because the next line moves them out.
      show([&](wait::ProgressDisplay& d) { (d.*observe)(items); });
      return verify(itemsArray(std::move(items)));
    };
    return pollWithGetter<void>(*poller_, kInterval, operationTimeout_, check);
  };
  // Replica counts are optional, but the machine check below runs in either case.
  if (checkReplicas) {
    BREVIK_CHECK(pollList(kube::KubeadmControlPlane::kApiVersion, kube::KubeadmControlPlane::kKind,
                          wait::VerifyKubeadmControlPlaneReplicas, "control plane replicas",
                          &wait::ProgressDisplay::observeControlPlanes));
    BREVIK_CHECK(pollList(kube::MachineDeployment::kApiVersion, kube::MachineDeployment::kKind,
                          wait::VerifyMachineDeploymentsReplicas, "worker replicas",
                          &wait::ProgressDisplay::observeMachineDeployments));
  }
  return pollList(kube::Machine::kApiVersion, kube::Machine::kKind, wait::VerifyMachinesReady,
                  "machines", &wait::ProgressDisplay::observeObjects);
}

Result<void> Client::WaitForPackageInstall(std::string_view name, std::string_view ns,
                                           Duration timeout) {
  // Zero stands for the default of 25 minutes, not for a single try.
  if (timeout.count() == 0) timeout = 25min;
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  kube::logAt(
      4, fmt::format("waiting for resource {} of type PackageInstall to be up and running", name));
  // A failed fetch and an install that is not yet reconciled are both errors here, so both are
  // retried until the timeout.
  std::function<Result<void>()> check = [&]() -> Result<void> {
    auto p =
        BREVIK_TRY(get(kube::PackageInstall::kApiVersion, kube::PackageInstall::kKind, n, name));
    show([&](wait::ProgressDisplay& d) { d.observeObjects({p}); });
    return wait::VerifyPackageInstallReconciledSuccessfully(p);
  };
  return pollWithGetter<void>(*poller_, 10s, timeout, check);
}

Result<void> Client::WaitForResourceDeletion(kube::Object& object, std::string_view name,
                                             std::string_view ns, const PostVerifyrFunc& verify,
                                             std::optional<PollOptions> poll) {
  // The options are optional in the signature but required here. The check comes before
  // SetNamespace, so a refused call leaves the client's namespace alone.
  if (!poll) return fail("missing pollOptions", ErrorKind::Invalid);
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  kube::logAt(4,
              fmt::format("waiting for {} resource of type {} to be deleted", name, object.kind()));
  // Turns the usual meaning round: not found is success, and a successful read is an error that
  // makes the poll try again. Other read errors are returned as they are. Each read fills the
  // caller's object, so it holds what was last fetched.
  std::function<Result<void>()> gone = [&]() -> Result<void> {
    if (auto r = GetResource(object, name, n, verify, std::nullopt); !r) {
      if (kube::isNotFound(r.error())) return {};
      return r;
    }
    // If the timeout passes while the object still exists, this is the text the caller sees.
    return fail("resource is still present");
  };
  return pollWithGetter<void>(*poller_, poll->Interval, poll->Timeout, gone);
}

// The patch is tried every 30 seconds for up to 5 minutes.
Result<void> Client::PatchClusterObject(std::string_view name, std::string_view ns,
                                        std::string_view patch) {
  return PatchClusterObjectWithPollOptions(name, ns, patch, PollOptions{30s, 5min});
}

Result<void> Client::PatchClusterObjectWithPollOptions(std::string_view name, std::string_view ns,
                                                       std::string_view patch, PollOptions poll) {
  std::string n(ns);
  BREVIK_CHECK(SetNamespace(n));
  kube::Cluster cluster;
  // The patch text goes out as a merge patch, so a caller names just the fields to change, and a
  // null value removes one.
  auto r = PatchResource(cluster, name, n, patch, kube::PatchType::MergePatch, poll);
  if (!r) return fail(r.error().wrap("unable to patch the cluster object"));
  return {};
}

// The progress waits above pass this as their second callback. It takes the time from the same
// clock that progressOptions gives the engine, so the stamp and the engine's own timing agree.
Result<void> Client::patchClusterWithOperationObservedTimestamp(std::string_view name,
                                                                std::string_view ns) {
  // One annotation is named here, so the merge patch keeps the cluster's other annotations.
  Json patch = {{"metadata",
                 {{"annotations",
                   {{std::string(lifecycle::kOperationLastObservedAnnotation),
                     lifecycle::formatOperationTimestamp(clock().now())}}}}}};
  return PatchClusterObject(name, ns, patch.dump());
}

}  // namespace brevik::access
