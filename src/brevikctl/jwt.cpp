// JWT authenticator registration: the workload cluster is reached with its administrator
// credentials, kept only in a private temporary kubeconfig for the length of the operation.
#include "brevikctl/brevikctl.hpp"
#include "client/create.hpp"

namespace brevik::brevikctl {

Result<void> brevikctl::RegisterPellarJwtAuthenticator(
    const identity::RegisterAuthenticatorOptions& options) {
  auto workload =
      [&]() -> Result<std::pair<client::TempKubeconfig, std::shared_ptr<clusterclient::Client>>> {
    auto file = BREVIK_TRY(client::TempKubeconfig::create());
    auto credentials = BREVIK_TRY(
        GetWorkloadClusterCredentials(options.ClusterName, options.Namespace, file.path()));
    auto access = BREVIK_TRY(lifecycleClient().factory().NewClient(file.path(), credentials.first,
                                                                   clusterclient::Options{}));
    return std::pair{std::move(file), std::move(access)};
  }();
  if (!workload) return fail(workload.error().wrap("unable to get workload cluster client"));
  return identity::RegisterPellarJwtAuthenticatorWithClient(*workload->second, &options);
}

}  // namespace brevik::brevikctl
