/*
 * Derives condition lists from plain facts about machines, replica sets and clusters, then merges
 * them into an object's JSON status. The functions that build a set touch no JSON and share no
 * state: they fill the current list, compute the deprecated conditions, and usually put a
 * summarized Ready in front of those. writeConditions is the last step and the one place where
 * earlier status matters, since it matches entries by type and carries over transition times. A
 * type that a set neither writes nor lists as absent therefore keeps its old entry.
 */
#include "controllers/conditions.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace sim::controllers {

namespace {

const char* tf(bool b) {
  return b ? "True" : "False";
}

// Picks the reason by outcome and drops badMessage when ok. Callers build badMessage before the
// call whatever the outcome, so the expression for it must also be valid when there is nothing to
// report, for example with an empty list of names.
Condition cond(std::string type, bool ok, std::string okReason, std::string badReason,
               std::string badMessage) {
  if (ok) return {std::move(type), "True", std::move(okReason), ""};
  return {std::move(type), "False", std::move(badReason), std::move(badMessage)};
}

// On success the severity, reason and message are all cleared, whatever was passed, and
// writeConditions then omits those keys from the JSON.
V1Beta1Condition v1(std::string type, bool ok, std::string severity, std::string reason,
                    std::string message) {
  if (ok) return {std::move(type), "True", "", "", ""};
  return {std::move(type), "False", std::move(severity), std::move(reason), std::move(message)};
}

// Without a newline, find returns npos and substr yields the whole string. Cutting here keeps a
// multi-line message from breaking the one-line-per-item layout of the aggregates.
std::string firstLine(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

// "* Machine m1: <message>" lines for the machines named, at most three and a count of the rest,
// as the controllers aggregate machine conditions.
std::string machineLines(const std::vector<std::pair<std::string, std::string>>& machines) {
  std::string out;
  size_t shown = 0;
  for (const auto& [name, message] : machines) {
    if (shown == 3) break;
    if (!out.empty()) out += "\n";
    out += "* Machine " + name + ": " + firstLine(message);
    ++shown;
  }
  // With five machines the loop stops at shown == 3 and this adds "And 2 Machines with other
  // issues". With three or fewer, shown equals the size and nothing is added; an empty input gives
  // an empty string.
  if (machines.size() > shown)
    out += fmt::format("\nAnd {} Machines with other issues", machines.size() - shown);
  return out;
}

std::string nameList(const std::vector<std::string>& names) {
  std::string out;
  // Five names a to e give "a, b, c, ... (2 more)"; an empty list gives an empty string.
  for (size_t i = 0; i < names.size() && i < 3; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 3) out += fmt::format(", ... ({} more)", names.size() - 3);
  return out;
}

// The conditions every reconciled object carries while it is neither deleted nor paused.
void lifecycle(ConditionSet& s, bool deleting) {
  if (deleting)
    s.current.push_back({"Deleting", "True", "Deleting", "Deletion in progress"});
  else
    s.current.push_back({"Deleting", "False", "NotDeleting", ""});
  s.current.push_back({"Paused", "False", "NotPaused", ""});
}

void replicaConditions(ConditionSet& s, const ReplicaFacts& r) {
  // An empty set has nothing that could be unready or outdated, so both conditions are True, and
  // the NoReplicas reason tells this apart from a set whose machines all passed.
  if (r.replicas == 0) {
    s.current.push_back({"MachinesReady", "True", "NoReplicas", ""});
    s.current.push_back({"MachinesUpToDate", "True", "NoReplicas", ""});
  } else {
    s.current.push_back(
        cond("MachinesReady", r.notReady.empty(), "Ready", "NotReady", machineLines(r.notReady)));
    // The single-name branch indexes element 0 only after the size test. For an empty list the
    // plural branch builds a message without names, which cond discards because the condition is
    // then True.
    s.current.push_back(
        cond("MachinesUpToDate", r.notUpToDate.empty(), "UpToDate", "NotUpToDate",
             r.notUpToDate.size() == 1
                 ? "* Machine " + r.notUpToDate[0] + ": Version not up to date"
                 : "* Machines " + nameList(r.notUpToDate) + ": Version not up to date"));
  }
  // Scaling up and down are tested separately, but at most one can hold. With 1 replica and 3
  // desired, ScalingUp is True with "Scaling up from 1 to 3 replicas" and ScalingDown is False;
  // equal counts make both False.
  if (r.replicas < r.desired)
    s.current.push_back({"ScalingUp", "True", "ScalingUp",
                         fmt::format("Scaling up from {} to {} replicas", r.replicas, r.desired)});
  else
    s.current.push_back({"ScalingUp", "False", "NotScalingUp", ""});
  if (r.replicas > r.desired)
    s.current.push_back(
        {"ScalingDown", "True", "ScalingDown",
         fmt::format("Scaling down from {} to {} replicas", r.replicas, r.desired)});
  else
    s.current.push_back({"ScalingDown", "False", "NotScalingDown", ""});
  s.current.push_back({"Remediating", "False", "NotRemediating", ""});
}

// The deprecated MachinesReady of a set of machines: the machines' own Ready, the worst of them.
V1Beta1Condition v1MachinesReady(const ReplicaFacts& r) {
  // A machine failure is tested first, so its Error severity and reason hide the plain count of
  // unready machines. Without a failure, two unready machines out of three give an Info condition
  // with "2 of 3 machines are not ready yet".
  if (r.failure) return v1("MachinesReady", false, "Error", r.failure->reason, r.failure->message);
  if (r.notReady.empty()) return v1("MachinesReady", true, "", "", "");
  return v1("MachinesReady", false, "Info", "WaitingForNodeRef",
            fmt::format("{} of {} machines are not ready yet", r.notReady.size(), r.replicas));
}

}  // namespace

// Scans once for the worst condition that is not True and copies its fields under the type Ready.
// An empty input gives True. The pointer refers into the argument, which is enough because the
// fields are copied before returning.
V1Beta1Condition v1beta1Summary(const std::vector<V1Beta1Condition>& conditions) {
  const V1Beta1Condition* worst = nullptr;
  auto rank = [](const std::string& sev) {
    // An unrecognised or empty severity ranks 0, but such a condition still becomes the worst when
    // no other one has failed.
    return sev == "Error" ? 3 : sev == "Warning" ? 2 : sev == "Info" ? 1 : 0;
  };
  for (const auto& c : conditions) {
    if (c.status == "True") continue;
    // The strict comparison keeps the earlier condition on a tie, so the order in which callers
    // list conditions decides which reason is shown. For True, Info, Warning, Warning the third
    // one is reported.
    if (!worst || rank(c.severity) > rank(worst->severity)) worst = &c;
  }
  if (!worst) return {"Ready", "True", "", "", ""};
  return {"Ready", worst->status, worst->severity, worst->reason, worst->message};
}

ConditionSet infraMachineConditions(const MachineFacts& f) {
  ConditionSet s;
  V1Beta1Condition vm;
  // The failure is tested before the phase, so a failed machine reports it in whatever phase it
  // is. Of the phases, Provisioned and Running share the final branch, because this object's state
  // does not depend on the node having joined.
  if (f.infraFailure) {
    s.current.push_back({"Ready", "False", f.infraFailure->reason, f.infraFailure->message});
    s.current.push_back(
        {"VirtualMachineProvisioned", "False", f.infraFailure->reason, f.infraFailure->message});
    vm = v1("VMProvisioned", false, "Error", f.infraFailure->reason, f.infraFailure->message);
  } else if (f.phase == MachinePhase::Pending) {
    s.current.push_back({"Ready", "False", "WaitingForBootstrapData",
                         "Waiting for the bootstrap data secret of the KubeadmConfig"});
    s.current.push_back({"VirtualMachineProvisioned", "False", "WaitingForBootstrapData",
                         "Waiting for the bootstrap data secret of the KubeadmConfig"});
    vm = v1("VMProvisioned", false, "Info", "WaitingForBootstrapData", "");
  } else if (f.phase == MachinePhase::Provisioning) {
    s.current.push_back({"Ready", "False", "VirtualMachineProvisioning",
                         "VirtualMachine is being created and powered on"});
    s.current.push_back({"VirtualMachineProvisioned", "False", "VirtualMachineProvisioning",
                         "VirtualMachine is being created and powered on"});
    vm = v1("VMProvisioned", false, "Info", "VMProvisionStarted", "");
  } else {
    s.current.push_back({"Ready", "True", "Ready", ""});
    s.current.push_back({"VirtualMachineProvisioned", "True", "Provisioned", ""});
    vm = v1("VMProvisioned", true, "", "", "");
  }
  s.current.push_back({"Paused", "False", "NotPaused", ""});
  s.v1beta1 = {v1beta1Summary({vm}), vm};
  return s;
}

ConditionSet bootstrapConfigConditions(const MachineFacts& f) {
  ConditionSet s;
  // Relies on the declaration order of MachinePhase: everything from Provisioning on has bootstrap
  // data. An infrastructure failure also counts as having it, so a failed machine is not shown as
  // still waiting for its secret, even in phase Pending.
  const bool data = f.phase >= MachinePhase::Provisioning || f.infraFailure;
  s.current.push_back(cond("Ready", data, "Ready", "NotReady", "* DataSecretAvailable: Waiting"));
  s.current.push_back(cond("DataSecretAvailable", data, "Available", "NotAvailable", ""));
  s.current.push_back({"CertificatesAvailable", "True", "Available", ""});
  s.current.push_back({"Paused", "False", "NotPaused", ""});
  V1Beta1Condition secret =
      v1("DataSecretAvailable", data, "Info", "WaitingForControlPlaneAvailable", "");
  V1Beta1Condition certs = v1("CertificatesAvailable", true, "", "", "");
  s.v1beta1 = {v1beta1Summary({certs, secret}), certs, secret};
  return s;
}

ConditionSet machineConditions(const MachineFacts& f) {
  ConditionSet s;
  // These three flags drive the rest of the function and follow the enum order. In Provisioning
  // only bootstrap holds, in Provisioned infra joins it, and in Running node does too. A failure
  // forces bootstrap on and infra off but leaves node to the phase.
  const bool bootstrap = f.phase >= MachinePhase::Provisioning || f.infraFailure;
  const bool infra = f.phase >= MachinePhase::Provisioned && !f.infraFailure;
  const bool node = f.phase == MachinePhase::Running;

  std::string infraWait = "* " + f.infraKind + ": " +
                          (f.phase == MachinePhase::Pending
                               ? "Waiting for the bootstrap data secret of the KubeadmConfig"
                               : "VirtualMachine is being created and powered on");
  Condition bootstrapC = cond("BootstrapConfigReady", bootstrap, "Ready", "NotReady",
                              "KubeadmConfig status.initialization.dataSecretCreated is false");
  // The failure's own reason and message replace the waiting text, so infraWait is used just for
  // machines that have not failed.
  Condition infraC = f.infraFailure
                         ? Condition{"InfrastructureReady", "False", f.infraFailure->reason,
                                     f.infraFailure->message}
                         : cond("InfrastructureReady", infra, "Ready", "NotReady", infraWait);
  std::string nodeWait =
      f.providerID.empty()
          ? "Waiting for " + f.infraKind + " to report spec.providerID"
          : "Waiting for a Node with spec.providerID " + f.providerID + " to exist";
  // Until the node exists its state is Unknown rather than False. The readiness loop below still
  // counts it as not ready, since it tests for "True".
  Condition nodeReady = node ? Condition{"NodeReady", "True", "NodeReady", ""}
                             : Condition{"NodeReady", "Unknown", "NodeDoesNotExist", nodeWait};
  Condition nodeHealthy = node ? Condition{"NodeHealthy", "True", "NodeHealthy", ""}
                               : Condition{"NodeHealthy", "Unknown", "NodeDoesNotExist", nodeWait};

  std::string readyMessage;
  // Collects one line for each condition that is not True, in this order. A machine in
  // Provisioning without a failure or provider ID yields two lines: InfrastructureReady with the
  // infrastructure wait, and NodeHealthy with the wait for spec.providerID. NodeReady is left out
  // because it changes together with NodeHealthy and would repeat the same wait.
  for (const Condition* c : {&bootstrapC, &infraC, &nodeHealthy}) {
    if (c->status == "True") continue;
    if (!readyMessage.empty()) readyMessage += "\n";
    readyMessage += "* " + c->type + ": " + firstLine(c->message);
  }
  // An empty text is equivalent to readiness, because a condition that is not True adds at least
  // its type to the text. Changing the loop to skip one silently would therefore mark the machine
  // Ready.
  const bool ready = readyMessage.empty();
  s.current.push_back(
      cond("Available", ready, "Available", "NotReady", "* Ready: Machine is not ready"));
  s.current.push_back(cond("Ready", ready, "Ready", "NotReady", readyMessage));
  s.current.push_back(cond("UpToDate", f.upToDate, "UpToDate", "NotUpToDate",
                           "* Version " + f.version + ", " + f.wantedVersion + " required"));
  s.current.push_back(bootstrapC);
  s.current.push_back(infraC);
  s.current.push_back(nodeReady);
  s.current.push_back(nodeHealthy);
  // All the control plane conditions follow the node flag, so they turn True together when the
  // machine reaches Running.
  if (f.controlPlane) {
    for (const char* pod : {"APIServerPodHealthy", "ControllerManagerPodHealthy",
                            "SchedulerPodHealthy", "EtcdPodHealthy"})
      s.current.push_back(
          cond(pod, node, "Running", "Provisioning", "Waiting for the Node to exist"));
    s.current.push_back(cond("EtcdMemberHealthy", node, "Healthy", "Provisioning",
                             "Waiting for the Node to exist"));
    s.current.push_back(cond("NodeKubeadmLabelsAndTaintsSet", node, "Set", "NotSet", ""));
  }
  if (f.healthChecked) {
    s.current.push_back({"HealthCheckSucceeded", "True", "HealthCheckSucceeded", ""});
    s.current.push_back({"OwnerRemediated", "False", "NotRemediated", ""});
  } else {
    // Naming the types as absent makes writeConditions delete entries left from a time when a
    // health check did cover the machine; merely not writing them would leave them in place.
    s.absent = {"HealthCheckSucceeded", "OwnerRemediated"};
  }
  s.current.push_back({"Updating", "False", "NotUpdating", ""});
  lifecycle(s, false);

  V1Beta1Condition bootstrap1 = v1("BootstrapReady", bootstrap, "Info", "WaitingForDataSecret", "");
  // The same three-way split as the current condition, but the wait before bootstrap data gets its
  // own reason. In the last branch infra is false for Provisioning and true from Provisioned on.
  V1Beta1Condition infra1 =
      f.infraFailure ? v1("InfrastructureReady", false, "Error", f.infraFailure->reason,
                          f.infraFailure->message)
      : f.phase == MachinePhase::Pending
          ? v1("InfrastructureReady", false, "Info", "WaitingForBootstrapData", "")
          : v1("InfrastructureReady", infra, "Info", "VMProvisionStarted", "");
  V1Beta1Condition node1 = v1("NodeHealthy", node, "Info", "WaitingForNodeRef", "");
  s.v1beta1 = {v1beta1Summary({bootstrap1, infra1, node1}), bootstrap1, infra1, node1};
  // Appended after the summary has been taken, so it does not take part in Ready; being True, it
  // could not lower it anyway.
  if (f.healthChecked) s.v1beta1.push_back(v1("HealthCheckSucceeded", true, "", "", ""));
  return s;
}

ConditionSet controlPlaneConditions(const ControlPlaneFacts& f) {
  ConditionSet s;
  const ReplicaFacts& r = f.r;
  // The most specific cause comes first: a machine failure, then a missing initialization, then
  // the lack of healthy machines. The text is built even when the control plane is available, and
  // cond then drops it.
  std::string notAvailable =
      f.r.failure      ? "* " + f.r.failure->reason + ": " + firstLine(f.r.failure->message)
      : !f.initialized ? "Control plane not yet initialized"
                       : "There are no healthy control plane Machines";
  s.current.push_back(cond("Available", f.available, "Available", "NotAvailable", notAvailable));
  s.current.push_back(cond("Initialized", f.initialized, "Initialized", "NotInitialized",
                           "Control plane not yet initialized"));
  s.current.push_back({"CertificatesAvailable", "True", "Available", ""});
  s.current.push_back(cond("EtcdClusterHealthy", f.available, "Healthy", "NotHealthy",
                           "* Etcd members are not yet healthy"));
  s.current.push_back(cond("ControlPlaneComponentsHealthy", f.available, "Healthy", "NotHealthy",
                           "* Control plane components are not yet healthy"));
  replicaConditions(s, r);
  const bool rolling = !r.notUpToDate.empty();
  s.current.push_back({"RollingOut", tf(rolling), rolling ? "RollingOut" : "NotRollingOut",
                       rolling ? "Rolling out " + nameList(r.notUpToDate) : ""});
  lifecycle(s, f.deleting);

  // The deprecated Available is computed from initialization and at least one ready replica, not
  // from f.available, so the two lists can disagree. A failure makes it False even when ready
  // replicas remain.
  V1Beta1Condition available =
      f.r.failure
          ? v1("Available", false, "Error", f.r.failure->reason, f.r.failure->message)
          : v1("Available", f.initialized && r.ready > 0, "Info", "WaitingForKubeadmInit", "");
  V1Beta1Condition certs = v1("CertificatesAvailable", true, "", "", "");
  // One existing machine is enough: with 3 desired, 1 replica gives True and 0 gives False. The
  // first test matters for 0 desired and 0 existing, which is also True.
  V1Beta1Condition created = v1("MachinesCreated", r.replicas >= r.desired || r.replicas > 0,
                                "Info", "WaitingForMachines", "");
  V1Beta1Condition machinesReady = v1MachinesReady(r);
  V1Beta1Condition upToDate =
      v1("MachinesSpecUpToDate", r.notUpToDate.empty(), "Warning", "RollingUpdateInProgress",
         fmt::format("Rolling {} replicas with outdated spec ({} replicas up to date)",
                     r.notUpToDate.size(), r.upToDate));
  // With 3 desired and 1 present this is a Warning, "Scaling up control plane to 3 replicas
  // (actual 1)". It outranks the Info conditions in the summary, but an outdated spec, also a
  // Warning and listed earlier, wins the tie.
  V1Beta1Condition resized =
      r.replicas < r.desired ? v1("Resized", false, "Warning", "ScalingUp",
                                  fmt::format("Scaling up control plane to {} replicas (actual {})",
                                              r.desired, r.replicas))
      : r.replicas > r.desired
          ? v1("Resized", false, "Warning", "ScalingDown",
               fmt::format("Scaling down control plane to {} replicas (actual {})", r.desired,
                           r.replicas))
          : v1("Resized", true, "", "", "");
  // Before initialization there are no components to inspect, so this and the etcd condition count
  // as True. The current conditions above use f.available alone and are False at that stage.
  V1Beta1Condition components = v1("ControlPlaneComponentsHealthy", f.available || !f.initialized,
                                   "Info", "ControlPlaneComponentsInspectionFailed", "");
  V1Beta1Condition etcd = v1("EtcdClusterHealthy", f.available || !f.initialized, "Info",
                             "EtcdClusterInspectionFailed", "");
  // Ready summarizes the first six conditions; the components and etcd conditions are written but
  // do not affect it.
  s.v1beta1 = {v1beta1Summary({available, certs, created, machinesReady, upToDate, resized}),
               available,
               certs,
               created,
               machinesReady,
               upToDate,
               resized,
               components,
               etcd};
  return s;
}

namespace {

// Shared by deployments and sets. The flag adds Available and RollingOut for a deployment and
// selects different deprecated conditions, while the replica and lifecycle conditions are common
// to both.
ConditionSet machineGroupConditions(const ReplicaFacts& r, bool deleting, bool deployment) {
  ConditionSet s;
  if (deployment) {
    // No shortfall is tolerated: 2 available of 3 desired is False. A deployment scaled to zero
    // compares 0 >= 0 and is available.
    bool available = r.available >= r.desired;
    s.current.push_back(
        cond("Available", available, "Available", "NotAvailable",
             fmt::format("{} available replicas, at least {} required (spec.strategy.rollout."
                         "maxUnavailable is 0, spec.replicas is {})",
                         r.available, r.desired, r.desired)));
  }
  replicaConditions(s, r);
  if (deployment) {
    bool rolling = !r.notUpToDate.empty();
    s.current.push_back({"RollingOut", rolling ? "True" : "False",
                         rolling ? "RollingOut" : "NotRollingOut",
                         rolling ? "Rolling out " + nameList(r.notUpToDate) : ""});
  }
  lifecycle(s, deleting);

  V1Beta1Condition machinesReady = v1MachinesReady(r);
  if (deployment) {
    V1Beta1Condition available =
        v1("Available", r.available >= r.desired, "Warning", "WaitingForAvailableMachines",
           fmt::format("Minimum availability requires {} replicas, current {} available", r.desired,
                       r.available));
    // The machines' aggregate is copied under another type with its severity, reason and message
    // intact. In the summary a shortage of available replicas, a Warning, outranks unready
    // machines at Info, while a machine failure at Error outranks both.
    V1Beta1Condition setReady = machinesReady;
    setReady.type = "MachineSetReady";
    s.v1beta1 = {v1beta1Summary({available, setReady}), available, setReady};
  } else {
    V1Beta1Condition created = v1("MachinesCreated", true, "", "", "");
    // Scaling is at Warning and so hides the Info of unready machines in Ready: a set growing from
    // 1 to 3 shows ScalingUp until the counts match.
    V1Beta1Condition resized =
        r.replicas < r.desired ? v1("Resized", false, "Warning", "ScalingUp",
                                    fmt::format("Scaling up MachineSet to {} replicas (actual {})",
                                                r.desired, r.replicas))
        : r.replicas > r.desired
            ? v1("Resized", false, "Warning", "ScalingDown",
                 fmt::format("Scaling down MachineSet to {} replicas (actual {})", r.desired,
                             r.replicas))
            : v1("Resized", true, "", "", "");
    s.v1beta1 = {v1beta1Summary({created, machinesReady, resized}), created, machinesReady,
                 resized};
  }
  return s;
}

}  // namespace

ConditionSet machineDeploymentConditions(const ReplicaFacts& r, bool deleting) {
  return machineGroupConditions(r, deleting, true);
}

ConditionSet machineSetConditions(const ReplicaFacts& r, bool deleting) {
  return machineGroupConditions(r, deleting, false);
}

ConditionSet clusterConditions(const ClusterFacts& f) {
  ConditionSet s;
  s.current.push_back(cond("WorkersAvailable", f.workersAvailable, "Available", "NotAvailable",
                           machineLines(f.workers.notReady)));
  // Overwrites the entry pushed just above, so nothing may be pushed between the two. Both counts
  // must be zero: workers that are wanted but not yet created, or still being removed, keep the
  // computed result.
  if (f.workers.replicas == 0 && f.workers.desired == 0)
    s.current.back() = {"WorkersAvailable", "True", "NoWorkers", ""};
  const ReplicaFacts& m = f.machines;
  // The replica count only chooses the reason for the True case; whether the condition holds
  // depends on the list of unready machines alone.
  s.current.push_back(cond("MachinesReady", m.notReady.empty(), m.replicas ? "Ready" : "NoReplicas",
                           "NotReady", machineLines(m.notReady)));
  s.current.push_back(cond("MachinesUpToDate", m.notUpToDate.empty(),
                           m.replicas ? "UpToDate" : "NoReplicas", "NotUpToDate",
                           "* Machines " + nameList(m.notUpToDate) + ": Version not up to date"));
  s.current.push_back(cond("RemoteConnectionProbe", f.cpInitialized, "ProbeSucceeded",
                           "ProbeFailed", "Remote connection not established yet"));
  int desired = f.machines.desired, replicas = f.machines.replicas;
  s.current.push_back(
      {"ScalingUp", tf(replicas < desired), replicas < desired ? "ScalingUp" : "NotScalingUp", ""});
  s.current.push_back({"ScalingDown", tf(replicas > desired),
                       replicas > desired ? "ScalingDown" : "NotScalingDown", ""});
  s.current.push_back({"Remediating", "False", "NotRemediating", ""});
  s.current.push_back({"TopologyReconciled", "True", "ReconcileSucceeded", ""});
  lifecycle(s, f.deleting);

  V1Beta1Condition infra = f.infraFailure ? v1("InfrastructureReady", false, "Error",
                                               f.infraFailure->reason, f.infraFailure->message)
                                          : v1("InfrastructureReady", f.infraReady, "Info",
                                               "WaitingForInfrastructure", "");
  V1Beta1Condition cpInit = v1("ControlPlaneInitialized", f.cpInitialized, "Info",
                               "WaitingForControlPlaneProviderInitialized",
                               "Waiting for control plane provider to indicate the control plane "
                               "has been initialized");
  // Works on a copy so that just the type changes. The caller has to fill in the control plane's
  // Ready: a default one has an empty status, which the summary treats as not True and may copy
  // into the cluster's Ready.
  V1Beta1Condition cpReady = f.controlPlaneReady;
  cpReady.type = "ControlPlaneReady";
  V1Beta1Condition topo = v1("TopologyReconciled", true, "", "", "");
  // Ready depends on the infrastructure and the control plane; ControlPlaneInitialized is reported
  // beside it without influencing it. With equal severities the infrastructure's reason is shown.
  V1Beta1Condition ready = v1beta1Summary({infra, cpReady});
  // Deletion replaces the summary altogether, so a cluster being deleted shows Deleting even if
  // its infrastructure has failed or everything is still ready.
  if (f.deleting) ready = v1("Ready", false, "Info", "Deleting", "");
  s.v1beta1 = {ready, infra, cpInit, cpReady, topo};
  return s;
}

ConditionSet infraClusterConditions(bool ready, const Failure* failure) {
  ConditionSet s;
  // A non-null failure takes precedence over the ready argument, which is then ignored. The
  // pointer is read during the call and its strings are copied into the set.
  if (failure) {
    s.current.push_back({"Ready", "False", failure->reason, failure->message});
    V1Beta1Condition net =
        v1("ClusterNetworkReady", false, "Error", failure->reason, failure->message);
    s.v1beta1 = {v1beta1Summary({net}), net};
  } else {
    s.current.push_back(cond("Ready", ready, "Ready", "NotReady",
                             "* ClusterNetworkReady: Waiting for the cluster network"));
    V1Beta1Condition net =
        v1("ClusterNetworkReady", ready, "Info", "ClusterNetworkProvisionStarted", "");
    s.v1beta1 = {v1beta1Summary({net}), net};
  }
  s.current.push_back({"Paused", "False", "NotPaused", ""});
  return s;
}

ConditionSet healthCheckConditions(const HealthCheckFacts& f) {
  ConditionSet s;
  (void)f;
  s.current.push_back({"RemediationAllowed", "True", "RemediationAllowed", ""});
  s.current.push_back({"Paused", "False", "NotPaused", ""});
  // This deprecated list holds the condition itself without a summarized Ready in front, unlike
  // the lists of the other kinds.
  s.v1beta1 = {v1("RemediationAllowed", true, "", "", "")};
  return s;
}

void writeConditions(Json& obj, const ConditionSet& set, const std::string& now) {
  // Indexing creates the status when the object has none, so a freshly built object can be passed.
  Json& status = obj["status"];
  // A missing or non-integer generation leaves 0. The contains tests come first because indexing a
  // missing key would add it to the object.
  int64_t generation = 0;
  if (obj.contains("metadata") && obj["metadata"].contains("generation") &&
      obj["metadata"]["generation"].is_number_integer())
    generation = obj["metadata"]["generation"].get<int64_t>();

  // Replaces the first entry of the type in place, keeping the list's order, or appends a new one.
  // The whole entry is replaced, so a severity or reason from an earlier failure does not linger
  // once the condition is True.
  auto upsert = [&](Json& list, const std::string& type, Json fresh) {
    if (!list.is_array()) list = Json::array();
    for (auto& c : list) {
      if (!c.is_object() || c.value("type", "") != type) continue;
      // Status alone decides the time. An entry False since t1 and written as False again at t2
      // keeps t1 even with a new message; written as True at t3 it gets t3. This must run before
      // the move, which overwrites the old entry.
      if (c.value("status", "") == fresh.value("status", "") && c.contains("lastTransitionTime"))
        fresh["lastTransitionTime"] = c["lastTransitionTime"];
      c = std::move(fresh);
      return;
    }
    list.push_back(std::move(fresh));
  };

  for (const auto& c : set.current) {
    Json j = {{"type", c.type},
              {"status", c.status},
              {"observedGeneration", generation},
              {"lastTransitionTime", now},
              {"reason", c.reason},
              {"message", c.message}};
    upsert(status["conditions"], c.type, std::move(j));
  }
  // Rebuilds the list without the absent types and keeps the order of the rest. Entries that are
  // not objects are kept, and testing for them first matters because value() works on objects
  // alone.
  auto drop = [&](Json& list) {
    if (!list.is_array()) return;
    Json kept = Json::array();
    for (auto& c : list)
      if (!c.is_object() ||
          std::find(set.absent.begin(), set.absent.end(), c.value("type", "")) == set.absent.end())
        kept.push_back(std::move(c));
    list = std::move(kept);
  };
  // The guard avoids indexing the list for no purpose, which would add a null "conditions" key
  // when it does not exist.
  if (!set.absent.empty()) drop(status["conditions"]);
  // Returning here keeps the indexing below from creating an empty deprecated section on objects
  // whose set has no such conditions.
  if (set.v1beta1.empty()) return;
  Json& list = status["deprecated"]["v1beta1"]["conditions"];
  // Does nothing when the list was just created, since it is still null at this point; upsert
  // turns it into an array on the first write.
  drop(list);
  for (const auto& c : set.v1beta1) {
    Json j = {{"type", c.type}, {"status", c.status}, {"lastTransitionTime", now}};
    if (!c.severity.empty()) j["severity"] = c.severity;
    if (!c.reason.empty()) j["reason"] = c.reason;
    if (!c.message.empty()) j["message"] = c.message;
    upsert(list, c.type, std::move(j));
  }
}

}  // namespace sim::controllers
