// The temporary collector account of the guestops channel. Every guest file transfer and program
// start is authorised by the management server, so the bundler creates a single-sign-on person
// account with a freshly generated password, gives it a role holding only the three
// guest-operation privileges on the whole inventory, collects with it, and removes permission,
// account and role at the end. Also the management-server sessions those steps and the
// collection use, and the credential records handed to the node communicators.
//
//   MgmtSessions sessions{.newApi = httpsSessions, .traceDir = traceDir};  // ApiOptions -> Api
//   auto account = BREVIK_TRY(CreateUserAccount(ctx, cfg, sessions, name, roleName));
//   auto session = BREVIK_TRY(createZelClient(ctx, name, account.password, cfg, sessions));
//   ...
//   (void)removeUserAccount(ctx, name, account.roleId, cfg, sessions);
//
// The operator's password and every generated password are registered with the bundler log's
// secret masking as soon as they are known, and no error text built here quotes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bundle/collectors.hpp"
#include "bundle/log.hpp"
#include "bundle/settings.hpp"
#include "mgmt/api.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Credential records

// A guest name/password credential.
mgmt::GuestAuth getVMAuth(const std::string& user, const std::string& password);
// Type "guestops" with only the guest credential; the session and VM id are filled in later.
AuthConfig NewGuestOpsAuthConfig(mgmt::GuestAuth vmAuth);
// Type "ssh", port 0 (the transport's default).
AuthConfig NewSSHAuthConfig(const std::string& user, const std::string& privateKey,
                            const std::string& password);

// ---------------------------------------------------------------------------------------------
// Account identity

inline constexpr std::string_view kBundlerUserPrefix = "selvo-support-bundler-user-";
inline constexpr std::string_view kBundlerRolePrefix = "selvo-support-bundler-guestops-role-";
inline constexpr std::string_view kServiceProviderUsersGroup = "ServiceProviderUsers";
inline constexpr std::string_view kPermissionNotFoundText =
    "The object or item referred to could not be found";

// "<prefix><cluster>-<namespace>".
std::string bundlerUserName(const std::string& cluster, const std::string& ns);
std::string bundlerRoleName(const std::string& cluster, const std::string& ns);
// "<user>@<domain>".
std::string getUserwithDomain(const std::string& user, const std::string& domain);

// The person details of the temporary account.
mgmt::PersonDetails bundlerPersonDetails();
// The three guest-operation privileges of the role.
const std::vector<std::string>& guestOpsPrivileges();

// ---------------------------------------------------------------------------------------------
// Management-server sessions

// What a management-server client is made from.
struct ApiOptions {
  std::string address;  // host or host:port
  bool insecure = false;
  std::string caFile;    // "" for the system's trusted roots
  std::string traceDir;  // "" for no tracing
};
using ApiFactory = std::function<Result<std::shared_ptr<mgmt::Api>>(const ApiOptions&)>;

// How this part makes its sessions: the client factory (the HTTPS client, or a test's fake) and
// the run's trace folder.
struct MgmtSessions {
  ApiFactory newApi;
  std::string traceDir;
};

inline constexpr std::chrono::minutes kSessionKeepAlive{10};

// A logged-in management-server client for `user`: created (with `caFile` as the trusted roots
// when given; "failed to set root CA <file>: <cause>" when it cannot be read), logged in, logged
// out, kept alive every 10 minutes and logged in again. Failures name the address, user, insecure
// flag (and CA file), never the password.
[[nodiscard]] Result<std::shared_ptr<mgmt::Api>> NewZelClient(
    const Context& ctx, const MgmtSessions& sessions, const std::string& address,
    const std::string& user, const std::string& password, bool insecure, const std::string& caFile);

// The session the collection uses: the operator's own with cfg.SkipCreateUser, else the
// temporary account's ("<account>@<domain>" with `password`). Fails with "newVmClient Failed to
// obtain client data. err :<cause>".
[[nodiscard]] Result<std::shared_ptr<mgmt::Api>> createZelClient(const Context& ctx,
                                                                 const std::string& accountName,
                                                                 const std::string& password,
                                                                 const BundlerCfg& cfg,
                                                                 const MgmtSessions& sessions);

// The operator's session, with SSO administration logged in by a token issued for the operator.
[[nodiscard]] Result<std::shared_ptr<mgmt::Api>> GetSsoClient(const Context& ctx,
                                                              const BundlerCfg& cfg,
                                                              const MgmtSessions& sessions);

// ---------------------------------------------------------------------------------------------
// The account

struct CreatedAccount {
  int32_t roleId = 0;
  std::string password;  // secret
};

// Creates the account `accountName` with a generated password, its role `roleName` with the
// guest-operation privileges on the inventory root, and its membership of
// "ServiceProviderUsers". An account left by an interrupted run is removed first. A failure
// after the account exists removes what was created.
[[nodiscard]] Result<CreatedAccount> CreateUserAccount(const Context& ctx, const BundlerCfg& cfg,
                                                       const MgmtSessions& sessions,
                                                       const std::string& accountName,
                                                       const std::string& roleName);

// Removes, as the operator, the account's permission on the inventory root (a missing one is
// only a warning), its SSO principal and, with a non-zero `roleId`, its role.
[[nodiscard]] Result<void> removeUserAccount(const Context& ctx, const std::string& accountName,
                                             int32_t roleId, const BundlerCfg& cfg,
                                             const MgmtSessions& sessions);

// --- The steps, for tests --------------------------------------------------------------------

// The SSO password policy, or the default one (with a warning) when it cannot be read.
mgmt::PasswordPolicy localPasswordFormat(mgmt::Api& sso);

// The lower-cased text holds "already exists" or "duplicatename".
bool isUserAlreadyExistsError(const Error& err);
// The lower-cased text holds "password" and one of "policy", "format", "complexity",
// "requirements", "invalid".
bool isPasswordPolicyError(const Error& err);

inline constexpr int kCreateUserAttempts = 3;

// Creates the person with a generated password, generating a new one up to 3 times while the
// SSO policy rejects it. An "already exists" error is returned unchanged.
[[nodiscard]] Result<std::string> createPersonUserWithGeneratedPassword(
    mgmt::Api& sso, const std::string& accountName, const mgmt::PasswordPolicy& policy);

// Adds the role and sets its permission for "<account>@<domain>" on the inventory root; the new
// role id.
[[nodiscard]] Result<int32_t> grantPermsToUserAccount(const Context& ctx, mgmt::Api& session,
                                                      const std::string& userAccountName,
                                                      const std::string& roleName,
                                                      const std::string& domainName);

// Removes an account left by an earlier run: its role is found by name (0 when gone).
[[nodiscard]] Result<void> cleanupStaleBundlerUserAccount(const Context& ctx, mgmt::Api& session,
                                                          const std::string& accountName,
                                                          const std::string& roleName,
                                                          const BundlerCfg& cfg,
                                                          const MgmtSessions& sessions);

// The stale-account removal after a failed creation step; its failure is only a warning.
void cleanupBundlerUserOnFailure(const Context& ctx, mgmt::Api& session,
                                 const std::string& accountName, const std::string& roleName,
                                 const BundlerCfg& cfg, const MgmtSessions& sessions);

}  // namespace brevik::bundle
