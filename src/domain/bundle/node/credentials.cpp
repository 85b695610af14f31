/*
 * Builds the credential values a run starts with, each tagged with the protocol name that the
 * AuthConfig getters compare before they hand anything out.
 */
#include "bundle/node/credentials.hpp"

namespace brevik::bundle {

mgmt::GuestAuth getVMAuth(const std::string& user, const std::string& password) {
  return mgmt::GuestAuth{.username = user, .password = password};
}

AuthConfig NewGuestOpsAuthConfig(mgmt::GuestAuth vmAuth) {
  AuthConfig config;
  // Type and guestOps are set together: GetGuestOpsAuth gives nullptr unless both fit.
  config.Type = std::string(kProtocolGuestOps);
  config.guestOps = GuestOpsAuth{.VMAuth = std::move(vmAuth)};
  return config;
}

AuthConfig NewSSHAuthConfig(const std::string& user, const std::string& privateKey,
                            const std::string& password) {
  AuthConfig config;
  config.Type = std::string(kProtocolSSH);
  config.ssh = SSHAuth{.Port = 0, .Username = user, .PrivateKey = privateKey, .Password = password};
  return config;
}

}  // namespace brevik::bundle
