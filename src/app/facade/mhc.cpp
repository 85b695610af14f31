// Facade operations on machine health checks: namespace defaulting, the flag lists split on ",",
// the deletion prompt and the success lines; the work is the lifecycle client's (operations/mhc.cpp).
#include <fmt/format.h>

#include "facade/facade.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace brevik::facade {
namespace {

// An empty flag text means no entries at all. It returns before the splitter runs, so an unset
// flag gives the client an empty list, while "a,b" gives two entries.
std::vector<std::string> splitList(const std::string& text) {
  if (text.empty()) return {};
  return text::split(text, ",");
}

}  // namespace

Result<std::vector<operations::MachineHealthCheck>> Facade::GetMachineHealthCheck(
    const GetMachineHealthCheckOptions& options) {
  // The options are const, so the namespace is resolved in a local copy, which the query below
  // then uses in place of the caller's value.
  std::string ns = options.Namespace;
  BREVIK_CHECK(SetNamespace(ns));
  return brevikClient_->GetMachineHealthChecks(
      {.ClusterName = options.ClusterName,
       .MachineHealthCheckName = options.MachineHealthCheckName,
       .MachineDeploymentName = "",
       .Namespace = ns,
       .MatchLabel = options.MatchLabel});
}

Result<void> Facade::SetMachineHealthCheck(const SetMachineHealthCheckOptions& options) {
  operations::SetMachineHealthCheckOptions o{
      .ClusterName = options.ClusterName,
      .MachineHealthCheckName = options.MachineHealthCheckName,
      .MachineDeploymentName = options.MachineDeploymentName,
      .Namespace = options.Namespace,
      .MatchLables = {},
      .UnhealthyConditions = {},
      .NodeStartupTimeout = options.NodeStartupTimeout,
      .MaxUnhealthy = options.MaxUnhealthy,
  };
  // Resolves the namespace inside the client's own struct, and does so before the request is sent.
  // The caller's options keep the value they came with.
  BREVIK_CHECK(SetNamespace(o.Namespace));
  o.MatchLables = splitList(options.MatchLabels);
  o.UnhealthyConditions = splitList(options.UnhealthyConditions);
  BREVIK_CHECK(brevikClient_->SetMachineHealthCheck(o));
  log::Infof("The MachineHealthCheck was set successfully");
  return {};
}

Result<void> Facade::DeleteMachineHealthCheck(const DeleteMachineHealthCheckOptions& options) {
  // The question comes before the namespace is resolved and before the client is called, so a
  // refused prompt returns with nothing deleted. SkipPrompt leaves out only this step.
  if (!options.SkipPrompt) {
    BREVIK_CHECK(confirm(fmt::format(
        "Deleting MachineHealthCheck for cluster {}. Are you sure?", options.ClusterName)));
  }
  DeleteMachineHealthCheckOptions o = options;
  BREVIK_CHECK(SetNamespace(o.Namespace));
  BREVIK_CHECK(brevikClient_->DeleteMachineHealthCheck(o));
  log::Infof("The MachineHealthCheck was deleted successfully");
  return {};
}

}  // namespace brevik::facade
