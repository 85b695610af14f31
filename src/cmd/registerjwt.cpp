// cluster register-pellar-jwt-authenticator (deprecated): registers the automation server as a
// JWT issuer of a workload cluster.
#include "cmd/common.hpp"

namespace brevik::cmd {

std::unique_ptr<cli::Command> NewRegisterPellarJWTAuthenticatorCmd() {
  auto c = newCommand("register-pellar-jwt-authenticator CLUSTER_NAME",
                      "Register a PELLAR JWTAuthenticator", "", cli::ExactArgs(1));
  c->deprecated =
      "this command is deprecated and will be removed in a future release. For newer Supervisor "
      "versions, this installation is automated.";
  c->run = [](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    // Finds its context its own way, then registers the authenticator.
    return fail(notBuilt("register-pellar-jwt-authenticator"));
  };
  return c;
}

}  // namespace brevik::cmd
