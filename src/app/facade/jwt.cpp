// JWT authenticator registration: the workload cluster is reached with its administrator
// credentials, kept only in a private temporary kubeconfig for the length of the operation.
#include "facade/facade.hpp"
#include "operations/create.hpp"

namespace brevik::facade {

Result<void> Facade::RegisterPellarJwtAuthenticator(
    const identity::RegisterAuthenticatorOptions& options) {
  auto workload =
      [&]() -> Result<std::pair<operations::TempKubeconfig, std::shared_ptr<access::Client>>> {
    auto file = BREVIK_TRY(operations::TempKubeconfig::create());
    auto credentials = BREVIK_TRY(
        GetWorkloadClusterCredentials(options.ClusterName, options.Namespace, file.path()));
    auto access = BREVIK_TRY(lifecycleClient().factory().NewClient(file.path(), credentials.first,
                                                                   access::Options{}));
    return std::pair{std::move(file), std::move(access)};
  }();
  if (!workload) return fail(workload.error().wrap("unable to get workload cluster client"));
  return identity::RegisterPellarJwtAuthenticatorWithClient(*workload->second, &options);
}

}  // namespace brevik::facade
