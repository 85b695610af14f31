// cluster support-bundler create: one archive with the logs of every node of a cluster.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "bundle/create.hpp"
#include "commands/common.hpp"

namespace brevik::commands {
namespace {

// The values the command line writes for one run of the bundler.
struct CreateFlags {
  std::shared_ptr<Factory> factory;
  std::string KubeConfig;
  std::string TovIP;
  std::string User;
  std::string ClusterNamespace;
  std::string ClusterName;
  std::string OutputDir;
  std::string DomainName;
  std::string KubectlCommands;
  std::string AdditionalNsList;
  std::string WindowsUserName;
  std::string WindowsEventHoursAgo;
  bool CollectNodeStats = false;
  bool ControlPlaneNodeOnly = false;
  int64_t BatchSize = 0;
  bool InsecureFlag = false;
  bool ProgressBar = false;
  bool Verbose = false;
  bool SkipCreateUser = false;
  std::string CAFilePath;
  std::string Channel;
  bool InCluster = false;
  std::string ConfigFile;
};

// ~/.kube/config, or "" when the home directory is unknown.
std::string defaultKubeconfig() {
  auto home = config::homeDir();
  if (!home) return "";
  return *home + "/.kube/config";
}

// Applies the active context's namespace rule to --namespace when a context exists; without one
// (or when it cannot be read) nothing happens.
Result<void> preRun(CreateFlags& flags) {
  auto ctx = flags.factory->ActiveContext();
  if (!ctx) return {};
  return config::validateAndSetNamespace(*ctx, flags.ClusterNamespace, config::KeepEmpty::No);
}

std::unique_ptr<cli::Command> newCreateCmd(std::shared_ptr<CreateFlags> o) {
  auto c = newCommand("create", "Create a Kubernetes cluster support bundle", "", cli::NoArgs());
  auto& f = c->flags();
  f.String(&o->KubeConfig, "kubeconfig", "k", defaultKubeconfig(),
           "Absolute path to the kubeconfig");
  f.String(&o->OutputDir, "output", "o", "",
           "Absolute path to the directory where the support-bundle will be stored, e.g. "
           "/home/myuser/mybundle");
  f.String(&o->ClusterName, "cluster", "c", "", "Kubernetes cluster to collect support-bundle for");
  f.String(&o->ClusterNamespace, "namespace", "n", "",
           "Supervisor Cluster namespace where the Kubernetes cluster resides");
  f.String(&o->TovIP, "tov", "v", "",
           "TOV IP or FQDN with optional port (default: 443 for HTTPS).");
  f.String(&o->User, "user", "u", "", "TOV User name");
  f.String(&o->KubectlCommands, "resource-types", "t", "",
           "Comma separated list of Kubernetes resource types (e.g. pvc,pv)");
  f.String(&o->AdditionalNsList, "log-ns", "l", "",
           "Comma separated namespaces list whose logs should be included");
  f.Bool(&o->CollectNodeStats, "node-stats", "s", false,
         "To include the node stats in the support bundle");
  f.Bool(&o->ControlPlaneNodeOnly, "controlplane-node-only", "", false,
         "To collect support bundle only from control plane nodes");
  f.Int(&o->BatchSize, "batch-size", "b", 5,
        "Number of nodes on which parallel collection is triggered");
  f.Bool(&o->InsecureFlag, "insecure", "i", false, "Creates an insecure connection to the TOV");
  f.String(&o->CAFilePath, "ca-certificate", "", "",
           "Path to the endpoint public certificate file");
  f.Bool(&o->ProgressBar, "progress-bar", "p", false,
         "To progress-bar for support-bundle collection per node");
  f.Bool(&o->Verbose, "verbose", "V", false,
         "Collect additional logs to help debug support-bundle collection failures and print to "
         "stderr");
  f.Bool(&o->SkipCreateUser, "skip-create-user", "", false,
         "Use the provided user to run GuestOps without creating a temporary user");
  f.String(&o->WindowsUserName, "windows-admin-username", "w", "", "Windows vm admin username");
  f.String(&o->WindowsEventHoursAgo, "windows-event-hours-ago", "e", "12",
           "Specify the collection of windows events within a few hours");
  f.String(&o->Channel, "channel", "", "guestops",
           "Communication protocol to use for support bundle collection (guestops, ssh)");
  f.Bool(&o->InCluster, "in-cluster", "", false,
         "Use in-cluster ServiceAccount authentication (for running inside a Kubernetes cluster)");
  f.String(&o->ConfigFile, "config", "", "", "Path to the YAML config file");
  c->run = [o](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
    // Every flag but --config is a setting; the namespace flag already carries the context's
    // namespace when the pre-run step filled it in (as a default, below environment and file).
    bundle::SettingsSources sources;
    sources.configFile = o->ConfigFile;
    for (const auto& flag : cmd.flags().all()) {
      if (flag->name == "config") continue;
      sources.flags[flag->name] = {flag->valueString(), flag->changed};
    }
    bundle::StdTerminal terminal;
    auto r = bundle::runCreate(sources, terminal, o->factory->Out(),
                               bundle::NewDefaultBundleDeps(bundle::NewSSHDialer()));
    if (!r && r.error().is(bundle::kExitAtOnce)) {
      o->factory->Out().flush();
      o->factory->ErrOut() << bundle::exitMessagePrefix(std::chrono::system_clock::now())
                << r.error().message() << std::endl;
      std::exit(1);
    }
    return r;
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> NewSupportBundlerCmd(std::shared_ptr<Factory> factory) {
  auto o = std::make_shared<CreateFlags>();
  o->factory = factory;
  auto group = newGroup("support-bundler",
                        "Create and manage support bundles to collect diagnostics and logs for "
                        "Kubernetes clusters",
                        "");
  group->persistentPreRun = [o](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    return preRun(*o);
  };
  group->addCommand(newCreateCmd(o));
  return group;
}

}  // namespace brevik::commands
