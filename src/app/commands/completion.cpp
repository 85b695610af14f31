/*
 * Walks the command tree once at start-up and hangs completion functions on arguments and flags,
 * choosing them by each command's path below the root. Fixed values and file names are set
 * directly. Values from the Supervisor go through remote, which wraps a look-up so that it first
 * checks the words typed so far, then resolves the context and namespace with scopeOf, then
 * queries under the time limit. Building these functions sends no request; that happens when a
 * completion is asked for. The commands and their flags must exist before the walk, because a flag
 * that is not found is skipped.
 */
#include "commands/completion.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/complete.hpp"
#include "config/context.hpp"
#include "kube/objects.hpp"
#include "lifecycle/version.hpp"
#include "util/duration.hpp"
#include "util/text.hpp"

namespace brevik::commands {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 2s;
// class explain looks in this namespace unless told otherwise, not in the context's.
constexpr std::string_view kClassExplainNamespace = "orvane-system-selvo-public";
constexpr std::string_view kControlPlaneLabel = "cluster.x-k8s.io/control-plane";

// Where a look-up asks: the active context and the namespace of the command's --namespace flag,
// resolved against the context like the command itself resolves it.
struct Scope {
  config::Context ctx;
  std::string ns;
};

// Reads the namespace flag's value, which includes the flag's own default, and leaves it empty
// when the command has no such flag. The context must be fetched before the namespace is checked
// against it.
Result<Scope> scopeOf(Factory& factory, const cli::Command& cmd, bool keepDefaultNamespace) {
  Scope s;
  if (const cli::Flag* f = cmd.flags().lookup("namespace")) s.ns = f->valueString();
  s.ctx = BREVIK_TRY(factory.ActiveContext());
  // The comparison is by value, so the class explain default is kept whether it came from the
  // flag's default or was typed. Without this exception it would go through the context check like
  // any other namespace.
  if (!(keepDefaultNamespace && s.ns == kClassExplainNamespace)) {
    BREVIK_CHECK(config::validateAndSetNamespace(s.ctx, s.ns, config::KeepEmpty::No));
  }
  return s;
}

// A look-up of names on the Supervisor: the values it returns, or nothing on any failure.
using Lookup = std::function<Result<std::vector<std::string>>(
    Factory&, const Scope&, const std::vector<std::string>& args)>;

// What the words so far must hold for the look-up to make sense.
enum class Needs { Nothing, NoArgumentYet, ClusterArgument };

// Turns a look-up into a completion function that runs under the time limit. The limit is read
// here, when the function is built, so a later change of the environment variable has no effect on
// it.
cli::CompleteFunc remote(const std::shared_ptr<Factory>& factory, Lookup lookup, Needs needs,
                         bool keepDefaultNamespace = false) {
  // Captures by value, so the closure keeps the factory and the look-up alive after remote has
  // returned.
  auto ask = [factory, lookup = std::move(lookup), needs, keepDefaultNamespace](
                 cli::Command& cmd, const std::vector<std::string>& args,
                 std::string_view) -> cli::Completions {
    cli::Completions c;
    auto scope = scopeOf(*factory, cmd, keepDefaultNamespace);
    // A failed scope or look-up ends as an empty completion, so no error text reaches the shell as
    // if it were a candidate.
    if (!scope) return c;
    auto values = lookup(*factory, *scope, args);
    if (values) c.values = std::move(*values);
    return c;
  };
  auto bounded = cli::bounded(std::move(ask), completionTimeout());
  return [bounded, needs](cli::Command& cmd, const std::vector<std::string>& args,
                          std::string_view toComplete) -> cli::Completions {
    // These checks run outside the bounded call, so a pointless request never starts. The
    // ClusterArgument check is also what lets look-ups read args[0] without testing the size
    // themselves.
    if (needs == Needs::ClusterArgument && args.empty()) return {};
    if (needs == Needs::NoArgumentYet && !args.empty()) return {};
    return bounded(cmd, args, toComplete);
  };
}

Result<std::vector<std::string>> clusterNames(Factory& f, const Scope& s,
                                              const std::vector<std::string>&) {
  auto facade = BREVIK_TRY(f.NewFacade(s.ctx));
  auto clusters = BREVIK_TRY(facade->GetClusters({.Namespace = s.ns}));
  std::vector<std::string> out;
  // A tab separates the name from its status, as in "prod\trunning", so the status reads as a
  // description and not as part of the name.
  for (const auto& c : clusters) out.push_back(c.Name + "\t" + c.Status);
  return out;
}

Result<std::vector<std::string>> nodePoolNames(Factory& f, const Scope& s,
                                               const std::vector<std::string>& args) {
  auto facade = BREVIK_TRY(f.NewFacade(s.ctx));
  // Reads args[0], so this look-up must be registered with Needs::ClusterArgument.
  auto pools =
      BREVIK_TRY(facade->GetMachineDeployments({.ClusterName = args[0], .Namespace = s.ns}));
  std::vector<std::string> out;
  for (const auto& p : pools) out.push_back(kube::MachineDeployment(p).name());
  return out;
}

Result<std::vector<std::string>> classNames(Factory& f, const Scope& s,
                                            const std::vector<std::string>&) {
  auto facade = BREVIK_TRY(f.NewFacade(s.ctx));
  auto classes = BREVIK_TRY(facade->GetClusterClasses(s.ns, false));
  std::vector<std::string> out;
  for (const auto& c : classes) out.push_back(c.Name);
  return out;
}

// The Kubernetes releases the cluster can be upgraded to, by name, with their versions.
Result<std::vector<std::string>> upgradeReleases(Factory& f, const Scope& s,
                                                 const std::vector<std::string>& args) {
  // The client's own 2s timeout equals the default completion limit. Raising the limit through the
  // environment does not lengthen this one.
  auto access =
      BREVIK_TRY(f.NewSupervisorAccess(s.ctx, {.GetClientInterval = 1s, .GetClientTimeout = 2s}));
  auto cluster = BREVIK_TRY(access->getCluster(args[0], s.ns));
  // Worked out from the cluster object alone; the releases are then filtered by exact version
  // text. If the available set holds v1.30.2, a release whose version is v1.30.2 is offered and
  // one with v1.30.1 is dropped.
  auto available = lifecycle::AvailableUpgrades(cluster);
  auto releases = BREVIK_TRY(access->GetKubernetesReleases(""));
  std::vector<std::string> out;
  for (const auto& r : releases) {
    // A release without an object under spec gets an empty version instead of failing the whole
    // look-up.
    std::string version = r.contains("spec") && r["spec"].is_object()
                              ? kube::textField(r["spec"], "version")
                              : std::string();
    if (available.contains(version)) {
      out.push_back(kube::textField(r["metadata"], "name") + "\t" + version);
    }
  }
  return out;
}

// Binds the label at registration time, so one look-up body serves both control-plane and other
// health checks. It reads args[0] and needs Needs::ClusterArgument.
Lookup healthCheckNames(std::string matchLabel) {
  return [matchLabel](Factory& f, const Scope& s,
                      const std::vector<std::string>& args) -> Result<std::vector<std::string>> {
    auto facade = BREVIK_TRY(f.NewFacade(s.ctx));
    auto checks = BREVIK_TRY(facade->GetMachineHealthCheck(
        {.ClusterName = args[0], .Namespace = s.ns, .MatchLabel = matchLabel}));
    std::vector<std::string> out;
    for (const auto& c : checks) out.push_back(c.Name);
    return out;
  };
}

// type:status:timeout entries of --unhealthy-conditions, with the usual five minutes.
std::vector<std::string> conditionValues() {
  // Five types times three statuses give 15 entries, from Ready:True:5m to
  // NetworkUnavailable:Unknown:5m.
  std::vector<std::string> out;
  for (const char* type :
       {"Ready", "MemoryPressure", "DiskPressure", "PIDPressure", "NetworkUnavailable"}) {
    for (const char* status : {"True", "False", "Unknown"}) {
      out.push_back(std::string(type) + ":" + status + ":5m");
    }
  }
  return out;
}

// The commands whose first argument is a cluster name say so in their use line.
bool takesClusterName(const cli::Command& cmd) {
  // Only the second word counts and it must match exactly: "get CLUSTER_NAME" qualifies, while
  // "create" has one word and does not. Changing the placeholder in a use line therefore switches
  // off cluster completion for that command.
  auto words = text::fields(cmd.use);
  return words.size() > 1 && (words[1] == "CLUSTER_NAME" || words[1] == "[CLUSTER_NAME]");
}

// Climbs from the command to the root and puts each name in front. For the list command under
// node-pool the path grows from "list" to "node-pool list". The root has no parent, so its name is
// left out and its own path is empty.
std::string pathBelowRoot(const cli::Command& cmd) {
  std::string path;
  for (const cli::Command* c = &cmd; c->hasParent(); c = c->parent()) {
    path = path.empty() ? c->name() : c->name() + " " + path;
  }
  return path;
}

// A missing flag is ignored silently, which lets one branch serve commands with different flags. A
// renamed flag loses its completion without any error.
void setFlag(cli::Command& cmd, std::string_view name, cli::CompleteFunc f) {
  if (cli::Flag* flag = cmd.flags().lookup(name)) flag->complete = std::move(f);
}

// Handles one command, then its children. The path strings must match the command names exactly,
// since an unmatched path just gets no flag completions.
void attach(cli::Command& cmd, const std::shared_ptr<Factory>& factory) {
  const std::string path = pathBelowRoot(cmd);
  auto clusters = remote(factory, clusterNames, Needs::Nothing);
  auto pools = remote(factory, nodePoolNames, Needs::ClusterArgument);
  if (takesClusterName(cmd)) cmd.completeArgs = remote(factory, clusterNames, Needs::NoArgumentYet);

  const auto tableFormats = cli::fixedValues({"table", "json", "yaml"});
  if (path == "create") {
    setFlag(cmd, "file", cli::fileNames({"yaml", "yml"}));
  } else if (path == "list" || path == "node-pool list" || path == "class list") {
    setFlag(cmd, "output", tableFormats);
  } else if (path == "upgrade") {
    setFlag(cmd, "kr", remote(factory, upgradeReleases, Needs::ClusterArgument));
  } else if (path == "scale") {
    setFlag(cmd, "node-pool-name", pools);
  } else if (path == "get") {
    setFlag(cmd, "show-all-conditions",
            cli::fixedValues({"all", "Cluster", "KubeadmControlPlane", "MachineDeployment",
                              "MachineSet", "MachinePool", "Machine"},
                             cli::ListValues::CommaSeparated));
  } else if (path == "kubeconfig get") {
    setFlag(cmd, "export-file", cli::fileNames());
  } else if (path == "node-pool set") {
    setFlag(cmd, "file", cli::fileNames({"yaml", "yml"}));
    setFlag(cmd, "base-machine-deployment", pools);
  } else if (path == "node-pool delete") {
    setFlag(cmd, "name", pools);
  } else if (path == "class explain") {
    // Comes after the general cluster-name rule, so it replaces any argument completion set there.
    // The final true keeps the default namespace of this command.
    cmd.completeArgs = remote(factory, classNames, Needs::NoArgumentYet, true);
    setFlag(cmd, "output", cli::fixedValues({"plaintext-yaml-skeleton", "plaintext-tree"}));
  } else if (path == "support-bundler create") {
    setFlag(cmd, "kubeconfig", cli::fileNames());
    setFlag(cmd, "output", cli::directoryNames());
    setFlag(cmd, "cluster", clusters);
    setFlag(cmd, "ca-certificate", cli::fileNames());
    setFlag(cmd, "config", cli::fileNames({"yaml", "yml"}));
    setFlag(cmd, "channel", cli::fixedValues({"guestops", "ssh"}));
  } else if (path.starts_with("machinehealthcheck ")) {
    // The trailing space restricts the match to commands below control-plane. They get the
    // control-plane label as a filter; the other health check commands pass an empty one.
    const bool controlPlane = path.starts_with("machinehealthcheck control-plane ");
    setFlag(cmd, "mhc-name",
            remote(factory, healthCheckNames(controlPlane ? std::string(kControlPlaneLabel) : ""),
                   Needs::ClusterArgument));
    setFlag(cmd, "machine-deployment", pools);
    setFlag(cmd, "unhealthy-conditions",
            cli::fixedValues(conditionValues(), cli::ListValues::CommaSeparated));
  }
  for (cli::Command* child : cmd.commands()) attach(*child, factory);
}

}  // namespace

std::chrono::milliseconds completionTimeout() {
  if (const char* env = std::getenv("BREVIK_COMPLETION_TIMEOUT"); env && *env) {
    if (auto d = parseDuration(env); d && d->count() > 0) {
      // The cast truncates, so a positive 400 microseconds would become 0 ms; the lower bound
      // raises it to 1 ms.
      return std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(*d));
    }
  }
  return kDefaultTimeout;
}

void attachCompletions(cli::Command& root, const std::shared_ptr<Factory>& factory) {
  // Set here because the root's path is empty and matches no branch in attach.
  if (cli::Flag* logFile = root.persistentFlags().lookup("log-file")) {
    logFile->complete = cli::fileNames();
  }
  attach(root, factory);
}

}  // namespace brevik::commands
