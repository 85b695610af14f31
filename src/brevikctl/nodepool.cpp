// Facade operations on node pools: the VM-class check first, then the lifecycle operation.
#include "brevikctl/brevikctl.hpp"
#include "log/log.hpp"

namespace brevik::brevikctl {

Result<std::vector<Json>> brevikctl::GetMachineDeployments(
    const GetMachineDeploymentOptions& options) {
  return brevikClient_->GetMachineDeployments(options);
}

Result<void> brevikctl::SetMachineDeployment(const SetMachineDeploymentOptions& options) {
  // The check never blocks: a shortfall is printed and the pool is set all the same.
  auto verdict = BREVIK_TRY(brevikClient_->ValidateClusterResourcesForNodePool(options));
  if (verdict.warn) log::Outputf("{}\n", verdict.message);
  return brevikClient_->SetMachineDeployment(options);
}

Result<void> brevikctl::DeleteMachineDeployment(const DeleteMachineDeploymentOptions& options) {
  auto verdict = BREVIK_TRY(brevikClient_->ValidateClusterResourcesForNodePoolDelete(options));
  if (verdict.warn) log::Outputf("{}\n", verdict.message);
  return brevikClient_->DeleteMachineDeployment(options);
}

}  // namespace brevik::brevikctl
