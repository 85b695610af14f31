// The credentials a run hands to the node communicators: guest-operations ones (a guest user and
// the management-server session every transfer goes through) or SSH ones (the cluster's node key
// and password). Passwords, keys and the session are secrets: no message carries them.
//
//   AuthConfig auth = NewGuestOpsAuthConfig(getVMAuth("orvane-system-user", password));
//   auth.guestOps->Session = session;
//   if (const SSHAuth* ssh = auth.GetSSHAuth()) ...
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bundle/node/communicator.hpp"
#include "mgmt/api.hpp"

namespace brevik::bundle {

// The guest-operations credentials: the user inside the guest (its password is a secret), the
// management-server session every node's transfers and program starts go through, and the VM.
struct GuestOpsAuth {
  mgmt::GuestAuth VMAuth;
  std::shared_ptr<mgmt::Api> Session;  // formerly ZelClient
  std::string VmID;
};

// The credentials a run hands to collectors: SSH ones on the "ssh" channel, guest-operations
// ones on the "guestops" channel.
struct AuthConfig {
  std::optional<SSHAuth> ssh;
  std::string Type;  // "guestops" or "ssh"
  std::optional<GuestOpsAuth> guestOps;

  // The guest credential when Type is "guestops", else nullptr.
  const mgmt::GuestAuth* GetGuestOpsAuth() const {
    return Type == kProtocolGuestOps && guestOps ? &guestOps->VMAuth : nullptr;
  }
  // The SSH credentials when Type is "ssh", else nullptr.
  const SSHAuth* GetSSHAuth() const { return Type == kProtocolSSH && ssh ? &*ssh : nullptr; }
};

// A guest name/password credential.
mgmt::GuestAuth getVMAuth(const std::string& user, const std::string& password);
// Type "guestops" with only the guest credential; the session and VM id are filled in later.
AuthConfig NewGuestOpsAuthConfig(mgmt::GuestAuth vmAuth);
// Type "ssh", port 0 (the transport's default).
AuthConfig NewSSHAuthConfig(const std::string& user, const std::string& privateKey,
                            const std::string& password);

}  // namespace brevik::bundle
