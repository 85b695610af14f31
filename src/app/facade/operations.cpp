// Facade operations that change clusters: creation, scaling and upgrade.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "access/client.hpp"
#include "facade/facade.hpp"
#include "kube/objects.hpp"
#include "lifecycle/version.hpp"
#include "log/console.hpp"
#include "log/log.hpp"
#include "operations/create.hpp"
#include "util/text.hpp"
#include "wait/progress_display.hpp"

namespace brevik::facade {
namespace {

// Runs the action when the scope ends, on every way out.
class OnExit {
 public:
  // Takes ownership of the action. An empty one is allowed and does nothing: the destructor tests
  // for it, because calling an empty std::function throws, and a throw from a destructor ends the
  // program.
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnExit() {
    if (action_) action_();
  }
  // Copying is off because two copies would each run the action, restoring the same timeout twice.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

// Prints a capacity warning on standard output and, unless prompts are skipped, asks whether to
// go on anyway.
Result<void> handleCapacityWarning(const operations::CapacityWarning& verdict, bool skipPrompt,
                                   std::istream& in) {
  // Success here means "carry on": there was no warning, prompts are skipped, or the user said
  // yes. The warning text is printed before the skip test, so a run with prompts off still shows
  // it. A refusal comes back as ErrorKind::Aborted, which lets callers tell it from a failed
  // check.
  if (!verdict.warn) return {};
  log::Outputf("{}\n", verdict.message);
  if (skipPrompt) {
    log::Outputf("Skipping confirmation due to --yes flag. Proceeding despite warning.\n");
    return {};
  }
  if (!askForConfirmation("Do you want to continue anyway?", in)) {
    return fail("aborted by user due to insufficient VMClass replicas", ErrorKind::Aborted);
  }
  return {};
}

// The timeout of a long operation, said out loud when the rule raised the one requested.
Duration announcedTimeout(Duration requested, std::string_view operation) {
  // The rule itself sits in longOperationTimeout; this function only compares its answer with the
  // request, so an unchanged timeout is returned without a log line. The 15min in the message is
  // written out separately from the rule, so a change to the minimum has to be made in both
  // places.
  Duration timeout = longOperationTimeout(requested);
  if (timeout != requested) {
    log::Infof("timeout {} raised to {}: {} needs at least {}", formatDuration(requested),
               formatDuration(timeout), operation, formatDuration(15min));
  }
  return timeout;
}

// Runs the operation with its waits shown to the operator: a live status line under the
// operation's lines on a terminal, time-stamped change lines elsewhere, and failures reported by
// the cluster's conditions as warnings. The status line is gone when this returns.
template <class F>
auto watched(wait::Clock& clock, std::string firstPhase, const F& operation) {
  // Declared before the display, which is constructed with it: locals are destroyed in reverse
  // order, so the terminal is still there while the display is torn down.
  wait::StderrTerminal terminal;
  wait::ProgressDisplay display(wait::displayForStderr(), terminal, clock,
                                [](wait::LineKind kind, const std::string& line) {
                                  if (kind == wait::LineKind::Warning) {
                                    log::Warningf("{}", line);
                                  } else {
                                    log::Infof("{}", line);
                                  }
                                });
  // Asks the display which mode it ended up in. The console hook is needed only for the live
  // status line, which ordinary log output would otherwise run into.
  const bool live = display.display() == wait::Display::Live;
  if (live) {
    // Log lines printed from here on pass through display.aside. The hook holds a reference to a
    // local, so it has to be removed before this function returns.
    log::SetConsoleAround([&display](const std::function<void()>& print) { display.aside(print); });
  }
  display.phase(std::move(firstPhase));
  // The inner lambda limits the display's active period to the operation itself: ActiveDisplay is
  // destroyed as soon as the operation returns, before the display is ended. The result is kept,
  // whether success or failure, so the cleanup below runs in both cases.
  auto result = [&] {
    wait::ActiveDisplay active(display);
    return operation();
  }();
  // The display ends while the hook is still in place, and only then is the hook cleared. Leaving
  // it set would make the next log line call into a destroyed display.
  display.end();
  if (live) log::SetConsoleAround({});
  return result;
}

// Turns a failed capacity check into an error with a common prefix and the first error as its
// cause. A verdict that merely warns counts as success here. Callers run this before they
// dereference the verdict, since a failed result holds no value to read.
Result<void> wrapCapacityError(Result<operations::CapacityWarning>& verdict) {
  if (verdict) return {};
  return fail(Error::withCause("failed to validate VMClass replicas: " + verdict.error().message(),
                               verdict.error()));
}

}  // namespace

// ---- creation ----

Result<void> Facade::CreateCluster(const CreateClusterOptions& optionsIn) {
  // Works on a copy because the steps below overwrite the name and namespace with what the config
  // file and the context give.
  CreateClusterOptions options = optionsIn;

  // 1. The file: a ClusterClass-based Cluster whose namespace agrees with the command's.
  auto input =
      BREVIK_TRY(operations::CheckIfInputFileIsClusterClassBased(options.ClusterConfigFile));
  if (input.isClassBased) {
    const std::string fileNs = kube::Object(input.cluster).namespaceName();
    // Compares only when both sides name a namespace, and ignores case: "Dev" against "dev"
    // passes, "dev" against "prod" fails, and a file without a namespace is left to step 2.
    if (!options.Namespace.empty() && !fileNs.empty() &&
        text::toLower(options.Namespace) != text::toLower(fileNs)) {
      return fail(fmt::format(
          "the namespace {} in the config file differs from the namespace {} from the context",
          fileNs, options.Namespace));
    }
  }
  if (!input.isClassBased) return fail("only support clusterclass based config file");
  brevikConfigReaderWriter_->Set("CLUSTER_NAME", kube::Object(input.cluster).name());
  brevikConfigReaderWriter_->Set("NAMESPACE", kube::Object(input.cluster).namespaceName());
  // From here on the name and namespace come from the configuration store, filled from the file
  // just above, and no longer from the caller's options. A key without a value reads as empty.
  options.ClusterName = brevikConfigReaderWriter_->Get("CLUSTER_NAME").value_or("");
  options.Namespace = brevikConfigReaderWriter_->Get("NAMESPACE").value_or("");

  // 2. Namespace of the Supervisor context when the file names none.
  BREVIK_CHECK(SetNamespace(options.Namespace));

  // 3. Existence.
  auto exists = IsClusterExists(options.ClusterName, options.Namespace);
  // A failed lookup is kept apart from the answer "no". Treating it as "no" would let creation go
  // ahead without knowing whether the name is taken.
  if (!exists) {
    return fail(exists.error().wrap(
        "unable to get list of workload clusters managed by current management cluster"));
  }
  if (*exists) {
    return fail(fmt::format("cluster with name {} already exists, please specify another name",
                            options.ClusterName),
                ErrorKind::AlreadyExists);
  }

  // 4. Audit log.
  useAuditLog(options.ClusterName);

  // 5. VM-class capacity.
  {
    // The capacity check gets its own copy with a namespace filled in: the file's if present, else
    // the resolved one, else "default". The fill-in serves this check alone, because creation
    // below is handed the path of the config file and not this document.
    Json cluster = input.cluster;
    if (kube::Object(cluster).namespaceName().empty()) {
      if (!options.Namespace.empty()) {
        log::V(4).Infof(
            "Cluster YAML namespace is empty; falling back to CLI context namespace: {}",
            options.Namespace);
        cluster["metadata"]["namespace"] = options.Namespace;
      } else {
        log::V(4).Infof(
            "Both cluster YAML and CLI context namespaces are empty; falling back to default "
            "namespace: default");
        cluster["metadata"]["namespace"] = "default";
      }
    }
    auto verdict = brevikClient_->ValidateClusterVmClassResources(cluster);
    BREVIK_CHECK(wrapCapacityError(verdict));
    // Can ask a question of its own, so a user facing a capacity warning answers twice: once to go
    // on despite it, once for the creation itself. SkipPrompt silences both.
    BREVIK_CHECK(handleCapacityWarning(*verdict, options.SkipPrompt, *in_));
  }

  // 6. Confirmation.
  if (!options.SkipPrompt) {
    BREVIK_CHECK(confirm(fmt::format(
        "Creating workload cluster '{}' with namespace '{}' using Cluster Class. Are you sure?",
        options.ClusterName, options.Namespace)));
  }

  // 7. Timeout, restored on every way out.
  OnExit restore(restoreAfterSettingTimeout(announcedTimeout(options.Timeout, "cluster creation")));

  // 8. Lifecycle creation, waiting for the cluster.
  operations::CreateClusterOptions lc;
  lc.Kubeconfig = operations::ClusterKubeConfig{kubeconfig_, kubecontext_, kubeSource_};
  lc.TargetNamespace = options.Namespace;
  lc.ClusterName = options.ClusterName;
  lc.IsInputFileClusterClassBased = true;
  lc.ClusterConfigFile = options.ClusterConfigFile;
  // The client returns two values; only the second decides success here. It is checked after
  // watched has returned, when the status line is already gone and an error can print undisturbed.
  auto [attempted, created] = watched(brevikClient_->clock(), "applying the cluster", [&] {
    return brevikClient_->CreateCluster(lc, /*wait=*/true);
  });
  (void)attempted;
  BREVIK_CHECK(created);

  // 9.
  log::Infof("\nWorkload cluster '{}' created\n\n", options.ClusterName);
  return {};
}

// ---- scaling ----

Result<void> Facade::ScaleCluster(const ScaleClusterOptions& optionsIn) {
  ScaleClusterOptions options = optionsIn;
  BREVIK_CHECK(SetNamespace(options.Namespace));
  // Rejects the request only when neither count is positive. One positive count is enough: 3
  // workers with a control-plane count of 0 passes, and both numbers are handed on as they are.
  if (options.WorkerCount <= 0 && options.ControlPlaneCount <= 0) {
    return fail(
        "incorrect machine counts provided. Machine count value for control-plane and workers "
        "must be greater than 0",
        ErrorKind::Invalid);
  }
  auto verdict = BREVIK_TRY(brevikClient_->ValidateClusterResourcesForScale(
      options.ClusterName, options.Namespace, options.NodePoolName, options.WorkerCount,
      options.ControlPlaneCount));
  // A shortfall is only printed here: unlike creation and upgrade, scaling asks no question and
  // goes on. A check that fails outright has already returned above.
  if (verdict.warn) log::Outputf("{}\n", verdict.message);
  BREVIK_CHECK(brevikClient_->ScaleCluster(options.ClusterName, options.Namespace,
                                           options.NodePoolName, options.WorkerCount,
                                           options.ControlPlaneCount));
  // Says "is being scaled" because no progress display or wait is wrapped around the call here, in
  // contrast to creation and upgrade.
  log::Infof("Workload cluster '{}' is being scaled\n", options.ClusterName);
  return {};
}

// ---- upgrade ----

Result<std::shared_ptr<access::Client>> Facade::upgradeAccess() {
  // The Supervisor named by the command's context.
  operations::RegionContext rc;
  // Uses the same context and kubeconfig file as the rest of the command, so the upgrade queries
  // go to the Supervisor the user selected.
  rc.ContextName = kubecontext_;
  rc.SourceFilePath = kubeconfig_;
  return brevikClient_->newSupervisorClient(rc, {.GetClientInterval = 2s, .GetClientTimeout = 5s});
}

// Fetches the cluster that both upgrade queries start from. The namespace is an in-out parameter:
// the caller's string is the one handed to SetNamespace, and callers go on to use it afterwards,
// for the result or for further lookups. The error quotes name and namespace, so an empty value
// shows up in the message.
Result<Json> Facade::clusterToUpgrade(access::Client& access, const std::string& name,
                                      std::string& ns) {
  BREVIK_CHECK(access.SetNamespace(ns));
  auto cluster = access.getCluster(name, ns);
  if (!cluster) {
    return fail(
        Error::withCause(fmt::format("unable to get cluster {} from namespace {}: {}",
                                     text::quote(name), text::quote(ns), cluster.error().message()),
                         cluster.error()));
  }
  return cluster;
}

// Joins two sources: the versions the cluster reports as available, and the releases the
// Supervisor lists. Only releases whose version is in the cluster's set are returned, in the order
// the Supervisor listed them. If the cluster carries no such condition, Reported is false and both
// lists stay empty, which differs from a condition that offers nothing.
Result<AvailableUpgrades> Facade::GetAvailableUpgrades(const AvailableUpgradesOptions& options) {
  auto access = BREVIK_TRY(upgradeAccess());
  auto releases = BREVIK_TRY(access->GetKubernetesReleases(""));
  AvailableUpgrades out;
  out.Namespace = options.Namespace;
  auto cluster = BREVIK_TRY(clusterToUpgrade(*access, options.ClusterName, out.Namespace));
  out.Reported = lifecycle::hasUpdatesAvailableCondition(cluster);
  if (!out.Reported) return out;
  out.Versions = lifecycle::AvailableUpgrades(cluster);
  for (const auto& r : releases) {
    // A release without a spec object gets an empty version instead of an invalid lookup on a
    // const document.
    std::string version = r.contains("spec") && r["spec"].is_object()
                              ? kube::textField(r["spec"], "version")
                              : std::string();
    if (!out.Versions.contains(version)) continue;
    out.Releases.push_back({kube::textField(r["metadata"], "name"), version});
  }
  return out;
}

// Picks the version first and looks at the cluster's state second, so an unusable version is
// reported even for a stopped cluster. Nothing is changed; the result is the version to upgrade
// to.
Result<std::string> Facade::ChooseUpgradeTarget(const UpgradeTargetOptions& options) {
  auto access = BREVIK_TRY(upgradeAccess());
  std::string ns = options.Namespace;
  auto cluster = BREVIK_TRY(clusterToUpgrade(*access, options.ClusterName, ns));
  auto version = BREVIK_TRY(lifecycle::chooseUpgradeTarget(cluster, options.KrPrefix,
                                                           options.ClusterName, ns, access::logAt));

  auto described = BREVIK_TRY(DescribeClusterInfo(options.ClusterName, ns));
  // Missing cluster details count as "not running". Force lifts only this test: the description
  // above still has to succeed.
  if (!options.Force &&
      (!described.ClusterInfo || described.ClusterInfo->Status != lifecycle::kStatusRunning)) {
    return fail(
        "cannot upgrade the cluster when it is not running. Instead, use --force to ignore the "
        "check",
        ErrorKind::Invalid);
  }
  return version;
}

// Carries out an upgrade to a version already chosen. The test that the cluster is running is made
// in ChooseUpgradeTarget and is not repeated in this function, so callers should go through that
// first.
Result<void> Facade::UpgradeCluster(const UpgradeClusterOptions& optionsIn) {
  UpgradeClusterOptions options = optionsIn;
  useAuditLog(options.ClusterName);
  OnExit restore(restoreAfterSettingTimeout(announcedTimeout(options.Timeout, "cluster upgrade")));

  auto verdict =
      brevikClient_->ValidateExistedClusterResources(options.ClusterName, options.Namespace);
  BREVIK_CHECK(wrapCapacityError(verdict));
  BREVIK_CHECK(handleCapacityWarning(*verdict, options.SkipPrompt, *in_));

  if (!options.SkipPrompt) {
    BREVIK_CHECK(confirm(fmt::format(
        "Upgrading workload cluster '{}' to kubernetes version '{}', varo version '{}'. Are you "
        "sure?",
        options.ClusterName, options.KrVersion, options.KrVersion)));
  }
  BREVIK_CHECK(SetNamespace(options.Namespace));

  operations::UpgradeClusterOptions lc;
  lc.ClusterName = options.ClusterName;
  lc.Namespace = options.Namespace;
  // One version string fills both fields, just as the prompt above shows it twice.
  lc.KubernetesVersion = options.KrVersion;
  lc.KrVersion = options.KrVersion;
  BREVIK_CHECK(watched(brevikClient_->clock(), "setting the version",
                       [&] { return brevikClient_->UpgradeCluster(&lc); }));
  log::Infof("Cluster '{}' successfully upgraded to kubernetes version '{}'\n", options.ClusterName,
             options.KrVersion);
  return {};
}

}  // namespace brevik::facade
