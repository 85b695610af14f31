// The temporary collector account of the guestops channel. Every guest file transfer and program
// start is authorised by the management server, so the bundler creates a single-sign-on person
// account with a freshly generated password, gives it a role holding only the three
// guest-operation privileges on the whole inventory, collects with it, and removes permission,
// account and role at the end. The sessions those steps use come from account/sessions.hpp.
//
//   MgmtSessions sessions{.newApi = httpsSessions, .traceDir = traceDir};  // ApiOptions -> Api
//   auto account = BREVIK_TRY(CreateUserAccount(ctx, cfg, sessions, name, roleName));
//   auto session = BREVIK_TRY(openCollectionSession(ctx, name, account.password, cfg, sessions));
//   ...
//   (void)removeUserAccount(ctx, name, account.roleId, cfg, sessions);
//
// The operator's password and every generated password are registered with the bundler log's
// secret masking as soon as they are known, and no error text built here quotes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/account/sessions.hpp"
#include "bundle/config/config.hpp"
#include "bundle/log/log.hpp"
#include "mgmt/api.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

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

// The person details of the temporary account.
mgmt::PersonDetails bundlerPersonDetails();
// The three guest-operation privileges of the role.
const std::vector<std::string>& guestOpsPrivileges();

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
