// cluster machinehealthcheck {control-plane|node} {get|set|delete}: the machine health checks of
// a cluster's control plane and of its node pools.
#include <ostream>

#include "commands/common.hpp"
#include "operations/mhc.hpp"
#include "util/yamljson.hpp"

namespace brevik::commands {
namespace {

// Key that marks control-plane machines in Cluster API. runGet and runDelete send it bare as the
// label to match, while runSet turns it into a "key: value" selector with an empty value.
constexpr const char* kControlPlaneLabel = "cluster.x-k8s.io/control-plane";

// Fixed when a command is built, never by the user's flags. It decides which label goes into a
// request and whether machineDeployment is forwarded.
enum class Target { ControlPlane, Node };

// State of one command: the flags write straight into these members, then the run closure calls
// complete and one of the run methods. Each command needs an instance of its own, because two
// commands bound to the same object would overwrite each other's flag values.
struct MHCOptions {
  std::shared_ptr<Factory> factory;
  Target target = Target::ControlPlane;
  // Stays empty when --mhc-name is not given, and is handed to the facade that way; no default
  // name is made up here.
  std::string mhcName;
  ClusterScope scope;
  // Bound to a flag just for node set and node delete. The requests blank it for the control plane
  // as well, so a value left here could not leak into a control-plane call.
  std::string machineDeployment;
  std::string maxUnhealthy;
  std::string nodeStartupTimeout;
  // Raw text of --match-labels. runSet replaces an empty value for the control plane, so this
  // member may change after the flags were parsed.
  std::string matchLabels;
  std::string unhealthyConditions;
  // Bound by delete alone, where it becomes SkipPrompt; false leaves the confirmation on.
  bool yes = false;

  // Has to run before the run methods: they use scope.ctx and scope.name, and of the scope only ns
  // is bound to a flag, the cluster name being a positional argument.
  Result<void> complete(const std::vector<std::string>& args) {
    BREVIK_CHECK(scope.complete(*factory, args));
    return {};
  }

  // Prints the matching checks as a JSON array indented by four spaces. The control plane is
  // narrowed by the label in the request, the nodes by a filter on the reply.
  Result<void> runGet(std::ostream& out) {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    auto checks = BREVIK_TRY(facade->GetMachineHealthCheck(
        {.ClusterName = scope.name,
         .MachineHealthCheckName = mhcName,
         .Namespace = scope.ns,
         .MatchLabel = target == Target::ControlPlane ? kControlPlaneLabel : ""}));
    // The node request went out with an empty label, so control-plane checks may be in the reply
    // too; they are dropped here, before printing.
    if (target == Target::Node) {
      std::erase_if(checks, [](const operations::MachineHealthCheck& c) {
        return !operations::isNodeHealthCheck(c);
      });
    }
    // Starting from an explicit array makes an empty result print as [], where a
    // default-constructed Json would print null.
    Json list = Json::array();
    for (const auto& c : checks) list.push_back(c);
    std::string text;
    // dump throws on text that is not valid UTF-8, for example. The exception is turned into an
    // Internal error so that the method keeps reporting failures through its Result.
    try {
      text = list.dump(4);
    } catch (const Json::exception& e) {
      return fail(Error(e.what(), ErrorKind::Internal)
                      .wrap("error marshaling the list of MachineHealthCheck objects"));
    }
    // Written after the whole text exists, so a failed dump leaves nothing half-printed on the
    // stream.
    out << text << "\n";
    return {};
  }

  // Sends the settings to the facade as the text the user typed; limits, durations and conditions
  // are not parsed here.
  Result<void> runSet() {
    // Without --match-labels the control plane gets the selector "cluster.x-k8s.io/control-plane:
    // ", a key with an empty value. For nodes an empty selector is passed on unchanged, since no
    // single label here stands for a pool.
    if (target == Target::ControlPlane && matchLabels.empty()) {
      matchLabels = std::string(kControlPlaneLabel) + ": ";
    }
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    // The machine deployment is filled in for nodes alone; a control-plane request carries an
    // empty one.
    return facade->SetMachineHealthCheck({
        .ClusterName = scope.name,
        .MachineHealthCheckName = mhcName,
        .MachineDeploymentName = target == Target::Node ? machineDeployment : "",
        .Namespace = scope.ns,
        .MatchLabels = matchLabels,
        .UnhealthyConditions = unhealthyConditions,
        .NodeStartupTimeout = nodeStartupTimeout,
        .MaxUnhealthy = maxUnhealthy,
    });
  }

  // Hands the deletion, with the choice about prompting, to the facade; nothing is looked up or
  // confirmed here.
  Result<void> runDelete() {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    // The label differs from runGet for nodes: here it is "node-pool", there it is empty. Keep the
    // two apart when changing either request.
    return facade->DeleteMachineHealthCheck({
        .ClusterName = scope.name,
        .Namespace = scope.ns,
        .MachinehealthCheckName = mhcName,
        .MachineDeploymentName = target == Target::Node ? machineDeployment : "",
        .SkipPrompt = yes,
        .MatchLabel = target == Target::ControlPlane ? kControlPlaneLabel : "node-pool",
    });
  }
};

// Builds get for one target. The two variants differ in their help texts; flags and behaviour are
// shared, and the target stored in the options steers runGet.
std::unique_ptr<cli::Command> getCmd(const std::shared_ptr<Factory>& factory, Target target) {
  auto o = std::make_shared<MHCOptions>();
  o->factory = factory;
  o->target = target;
  auto c = target == Target::ControlPlane
               ? newCommand("get CLUSTER_NAME", "Get a MachineHealthCheck object",
                            "Get a MachineHealthCheck object of the control plane for the given "
                            "cluster",
                            cli::ExactArgs(1))
               : newCommand("get CLUSTER_NAME",
                            "Get a MachineHealthCheck object of the nodes of a cluster",
                            "Get a MachineHealthCheck object of the nodes for the given cluster",
                            cli::ExactArgs(1));
  // The flag set receives plain pointers into *o. The run closure below holds a shared_ptr copy,
  // which keeps those members alive for as long as the command keeps its closure.
  c->flags().String(&o->mhcName, "mhc-name", "m", "", "Name of the MachineHealthCheck object");
  c->flags().String(&o->scope.ns, "namespace", "n", "",
                    "The namespace where the MachineHealthCheck object was created.");
  // Output goes to the command's own stream rather than std::cout, so a redirected command tree
  // also redirects the list.
  c->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->runGet(self.out());
  };
  return c;
}

// Builds set for one target. Both variants end in runSet; they differ in help texts and in the
// --machine-deployment flag.
std::unique_ptr<cli::Command> setCmd(const std::shared_ptr<Factory>& factory, Target target) {
  auto o = std::make_shared<MHCOptions>();
  o->factory = factory;
  o->target = target;
  const bool cp = target == Target::ControlPlane;
  auto c =
      cp ? newCommand("set CLUSTER_NAME", "Create or update a MachineHealthCheck for a cluster",
                      "Create or update a MachineHealthCheck for the control plane of a "
                      "cluster",
                      cli::ExactArgs(1))
         : newCommand("set CLUSTER_NAME", "Create or update a MachineHealthCheck",
                      "Create or update a MachineHealthCheck for the worker nodes of a "
                      "cluster",
                      cli::ExactArgs(1));
  auto& f = c->flags();
  f.String(&o->mhcName, "mhc-name", "m", "",
           "Name of the MachineHealthCheck object (ignored for Classy Clusters)");
  // The control-plane variant does not define this flag, so its machineDeployment stays empty.
  if (!cp) {
    f.String(&o->machineDeployment, "machine-deployment", "", "",
             "Name of the Machine Deployment (only for Classy Clusters)");
  }
  f.String(&o->scope.ns, "namespace", "n", "", "Namespace of the cluster");
  // Kept as a string because both forms are accepted: "2" is a count, "40%" a share, and the text
  // reaches the facade as typed.
  f.String(&o->maxUnhealthy, "max-unhealthy", "", "",
           cp ? "Remediation will not be performed when the number of unhealthy Machines exceeds "
                "the value. It should be either an absolute number or a percentage."
              : "Remediation will not be performed when the number of unhealthy Machines exceeds "
                "the value. Either an absolute number or a percentage of the total Machines.");
  f.String(&o->nodeStartupTimeout, "node-startup-timeout", "", "",
           "Any machine being created that takes longer than this duration to join the cluster is "
           "considered to have failed and will be remediated");
  // Leaving this out matters for the control plane: the empty string is what makes runSet put in
  // the control-plane label.
  f.String(&o->matchLabels, "match-labels", "", "",
           cp ? "Label selector to match machines whose health will be exercised"
              : "Label selector to match machines whose health will be exercised. It should be in "
                "key:value format");
  f.String(&o->unhealthyConditions, "unhealthy-conditions", "", "",
           cp ? "A list of the conditions that determine whether a contol-plane node is considered "
                "unhealthy. Available condition types: [Ready, MemoryPressure,DiskPressure,"
                "PIDPressure, NetworkUnavailable], Available condition status: [True, False, "
                "Unknown]"
              : "A list of the conditions that determine whether a node is considered unhealthy. "
                "Available condition types: [Ready, MemoryPressure,DiskPressure,PIDPressure, "
                "NetworkUnavailable], Available condition status: [True, False, Unknown]");
  c->run = [o](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->runSet();
  };
  return c;
}

// Builds delete for one target, with the same ownership of the options as the other builders.
std::unique_ptr<cli::Command> deleteCmd(const std::shared_ptr<Factory>& factory, Target target) {
  auto o = std::make_shared<MHCOptions>();
  o->factory = factory;
  o->target = target;
  const bool cp = target == Target::ControlPlane;
  auto c = newCommand("delete CLUSTER_NAME", "Delete a MachineHealthCheck object",
                      cp ? "Delete a MachineHealthCheck object of the control plane of a cluster"
                         : "Delete a MachineHealthCheck object of the nodes of a cluster",
                      cli::ExactArgs(1));
  auto& f = c->flags();
  // Defaults to false, so a deletion without -y reaches the facade with SkipPrompt unset.
  f.Bool(&o->yes, "yes", "y", false,
         "Delete the MachineHealthCheck object without asking for confirmation");
  f.String(&o->mhcName, "mhc-name", "m", "",
           "Name of the MachineHealthCheck object (ignored for Classy Clusters)");
  f.String(&o->scope.ns, "namespace", "n", "",
           "The namespace where the MachineHealthCheck object was created. Assumes current "
           "context namespace if not specified.");
  if (!cp) {
    f.String(&o->machineDeployment, "machine-deployment", "", "",
             "Name of the Machine Deployment (only for Classy Clusters)");
  }
  c->run = [o](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->runDelete();
  };
  return c;
}

}  // namespace

// Assembles the group with two subgroups, control-plane and node, which hold the same three verbs.
// The builders run once per target, giving six commands with six separate option objects, so no
// flag value crosses from one target to the other.
std::unique_ptr<cli::Command> NewMachineHealthCheckCmd(std::shared_ptr<Factory> factory) {
  auto mhc =
      newGroup("machinehealthcheck", "MachineHealthCheck operations for a cluster",
               "Get, set, or delete a MachineHealthCheck object for a Kubernetes cluster", {"mhc"});
  auto cp =
      newGroup("control-plane", "MachineHealthCheck operations for the control plane a cluster",
               "Get, set, or delete a MachineHealthCheck object for the control plane of a "
               "Kubernetes cluster");
  cp->addCommand(getCmd(factory, Target::ControlPlane));
  cp->addCommand(setCmd(factory, Target::ControlPlane));
  cp->addCommand(deleteCmd(factory, Target::ControlPlane));
  auto node = newGroup("node", "MachineHealthCheck operations for the nodes of a cluster",
                       "Get, set, or delete a MachineHealthCheck object for the nodes of a "
                       "Kubernetes cluster");
  node->addCommand(getCmd(factory, Target::Node));
  node->addCommand(setCmd(factory, Target::Node));
  node->addCommand(deleteCmd(factory, Target::Node));
  // The subgroups are moved in last: after the move cp and node are null, so their own commands
  // must already be attached.
  mhc->addCommand(std::move(cp));
  mhc->addCommand(std::move(node));
  return mhc;
}

}  // namespace brevik::commands
