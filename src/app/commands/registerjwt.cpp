// cluster register-pellar-jwt-authenticator (deprecated): registers the automation server as a
// JWT issuer of a workload cluster.
#include <fmt/format.h>

#include "commands/common.hpp"
#include "identity/jwt.hpp"
#include "identity/kubeconfig.hpp"
#include "kube/objects.hpp"
#include "util/text.hpp"

namespace brevik::commands {
namespace {

// Collects what the registration needs from two places: the issuer, namespace and certificate
// authority from the context, the audience from the cluster object.
Result<identity::RegisterAuthenticatorOptions> getRegisterAuthenticatorOptions(
    const config::Context& ctx, facade::BREVIKClient& facade, const std::string& clusterName) {
  // Must stay first, because clusterOpts is dereferenced below for the endpoint and again for the
  // certificate authority.
  if (!ctx.clusterOpts) {
    return fail(fmt::format("context {} has no Supervisor kubeconfig", text::quote(ctx.name)));
  }
  identity::RegisterAuthenticatorOptions options;
  options.ClusterName = clusterName;
  options.Issuer = BREVIK_TRY(identity::EndpointToFqdn(ctx.clusterOpts->endpoint)) + "/oidc";
  // The cluster is looked up in the context's namespace; a context without one cannot name it.
  options.Namespace = BREVIK_TRY(config::GetAMBRANamespaceFromContext(ctx));
  auto info = BREVIK_TRY_WRAP(facade.GetClusterSeligaInfoAMBRA(clusterName, options.Namespace),
                              "Unable to get cluster info");
  // An object without metadata is replaced by an empty one. The conditional yields a temporary,
  // and binding it to a const reference keeps it alive until the function returns.
  const Json& meta =
      info.CapiCluster.contains("metadata") ? info.CapiCluster["metadata"] : Json::object();
  // A cluster named dev with uid 1234 gives the audience "dev-1234". As Kubernetes gives a
  // recreated object a new uid, a later cluster of the same name gets another audience.
  options.Audience = kube::textField(meta, "name") + "-" + kube::textField(meta, "uid");
  options.CertificateAuthorityData = BREVIK_TRY(identity::SupervisorCA(*ctx.clusterOpts));
  return options;
}

}  // namespace

std::unique_ptr<cli::Command> NewRegisterPellarJWTAuthenticatorCmd(std::shared_ptr<Factory> factory) {
  auto c = newCommand("register-pellar-jwt-authenticator CLUSTER_NAME",
                      "Register a PELLAR JWTAuthenticator", "", cli::ExactArgs(1));
  c->deprecated =
      "this command is deprecated and will be removed in a future release. For newer Supervisor "
      "versions, this installation is automated.";
  // Picks its context by type from the active ones instead of completing a ClusterScope as the
  // other cluster commands do.
  c->run = [factory](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    auto contexts = BREVIK_TRY(config::GetAllActiveContextsMap());
    if (contexts.empty()) return fail("no active contexts");
    auto it = contexts.find(std::string(config::kContextTypeAMBRA));
    if (it == contexts.end()) return fail("unable to get ambra context type");
    // Refers into the local map, so contexts has to outlive every use of ctx.
    const config::Context& ctx = it->second;
    auto facade = BREVIK_TRY(factory->NewFacade(ctx));
    // ExactArgs(1) has already ensured that there is an argument at index 0.
    auto options = BREVIK_TRY(getRegisterAuthenticatorOptions(ctx, *facade, args.at(0)));
    return facade->RegisterPellarJwtAuthenticator(options);
  };
  return c;
}

}  // namespace brevik::commands
