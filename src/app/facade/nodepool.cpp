// Facade operations on node pools: the VM-class check first, then the lifecycle operation.
#include "facade/facade.hpp"
#include "log/log.hpp"

namespace brevik::facade {

Result<std::vector<Json>> Facade::GetMachineDeployments(
    const GetMachineDeploymentOptions& options) {
  return brevikClient_->GetMachineDeployments(options);
}

Result<void> Facade::SetMachineDeployment(const SetMachineDeploymentOptions& options) {
  // The check never blocks: a shortfall is printed and the pool is set all the same.
  auto verdict = BREVIK_TRY(brevikClient_->ValidateClusterResourcesForNodePool(options));
  if (verdict.warn) log::Outputf("{}\n", verdict.message);
  return brevikClient_->SetMachineDeployment(options);
}

Result<void> Facade::DeleteMachineDeployment(const DeleteMachineDeploymentOptions& options) {
  auto verdict = BREVIK_TRY(brevikClient_->ValidateClusterResourcesForNodePoolDelete(options));
  if (verdict.warn) log::Outputf("{}\n", verdict.message);
  return brevikClient_->DeleteMachineDeployment(options);
}

}  // namespace brevik::facade
