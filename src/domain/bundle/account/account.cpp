/*
 * Creates the temporary collector account in the order person, role, permission, group membership,
 * and takes it down again in the order permission, principal, role. CreateUserAccount drives the
 * creation steps over one operator session and hands back the role id and password, which the
 * caller keeps for collecting and for removeUserAccount. Creation and removal are tied together by
 * name: when no role id is at hand, as after an interrupted run or a failed step, cleanup looks
 * the role up by name and then goes through removeUserAccount. Errors are sorted by their message
 * text, which decides between retrying, cleaning up and giving up.
 */
#include "bundle/account/account.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bundle/account/password.hpp"
#include "util/text.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Account identity

std::string bundlerUserName(const std::string& cluster, const std::string& ns) {
  // Built from the two inputs with no random part, so the same cluster and namespace give the same
  // name on every run: "c1" and "prod" give "selvo-support-bundler-user-c1-prod". That is how a
  // later run can collide with a leftover account and recognise it.
  return std::string(kBundlerUserPrefix) + cluster + "-" + ns;
}

// Must stay as repeatable as the user name, because stale cleanup finds the role by comparing
// names.
std::string bundlerRoleName(const std::string& cluster, const std::string& ns) {
  return std::string(kBundlerRolePrefix) + cluster + "-" + ns;
}

mgmt::PersonDetails bundlerPersonDetails() {
  return mgmt::PersonDetails{
      .firstName = "Orvane Kuberentes Service",
      .lastName = "Support Bundler",
      .emailAddress = "",
      .description =
          "This is a temp user created to invoke guestops for log collection. The user "
          "is provided with minimal privileges",
  };
}

const std::vector<std::string>& guestOpsPrivileges() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid for callers.
  static const std::vector<std::string> privileges{
      "VirtualMachine.GuestOperations.Execute",
      "VirtualMachine.GuestOperations.Query",
      "VirtualMachine.GuestOperations.Modify",
  };
  return privileges;
}

// ---------------------------------------------------------------------------------------------
// The account

mgmt::PasswordPolicy localPasswordFormat(mgmt::Api& sso) {
  // A failed read does not stop account creation; the caller gets a usable policy either way. If
  // the defaults turn out not to suit the server, the rejection shows up when the person is
  // created.
  auto policy = sso.passwordPolicy();
  if (!policy) {
    log::Warnf("Failed to get local SSO password policy, using defaults: {}",
               policy.error().message());
    return kDefaultPasswordPolicy;
  }
  return *policy;
}

bool isUserAlreadyExistsError(const Error& err) {
  const std::string lower = text::toLower(err.message());
  return lower.find("already exists") != std::string::npos ||
         lower.find("duplicatename") != std::string::npos;
}

// Both parts must match, so "Invalid password format" counts, while "invalid user name" fails the
// first test and "password expired" fails the second. A match makes the creation loop try another
// password; anything else ends it.
bool isPasswordPolicyError(const Error& err) {
  const std::string lower = text::toLower(err.message());
  if (lower.find("password") == std::string::npos) return false;
  for (std::string_view word : {"policy", "format", "complexity", "requirements", "invalid"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

Result<std::string> createPersonUserWithGeneratedPassword(mgmt::Api& sso,
                                                          const std::string& accountName,
                                                          const mgmt::PasswordPolicy& policy) {
  // Holds the latest policy rejection for the final error. The loop is left at the bottom only
  // after an attempt has stored one, so reading it there relies on kCreateUserAttempts being at
  // least 1.
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kCreateUserAttempts; ++attempt) {
    auto password = generatePasswordFromPolicy(policy);
    if (!password)
      return fail(password.error().wrap(fmt::format(
          "failed to generate password for user {} on attempt {}", accountName, attempt)));
    // Registered before the server call, so masking is already in place for whatever is logged
    // during it. Passwords that end up rejected are registered too.
    registerSecret(*password);
    auto created = sso.createPersonUser(accountName, bundlerPersonDetails(), *password);
    if (created) {
      log::Debug("Created temporary user {} with generated password on attempt {}", accountName,
                 attempt);
      return std::move(*password);
    }
    // The server's message might quote the password it was sent, so the error is scrubbed before
    // it is tested, logged or returned.
    Error err = scrubbed(created.error(), {*password});
    // Tested before the policy check, so a message matching both counts as a duplicate and is not
    // retried; a new password would not help when the name is taken. CreateUserAccount runs the
    // same test on the returned error to start its stale cleanup.
    if (isUserAlreadyExistsError(err)) return fail(std::move(err));
    if (!isPasswordPolicyError(err))
      return fail(err.wrap(fmt::format("error creating user account '{}'", accountName)));
    log::Warnf("Attempt {}/{} to create user {} rejected generated password by SSO policy: {}",
               attempt, kCreateUserAttempts, accountName, err.message());
    last = std::move(err);
  }
  return fail(last->wrap(
      fmt::format("failed to create user {} with a policy-compliant password after {} attempts",
                  accountName, kCreateUserAttempts)));
}

Result<int32_t> grantPermsToUserAccount(const Context&, mgmt::Api& session,
                                        const std::string& userAccountName,
                                        const std::string& roleName,
                                        const std::string& domainName) {
  log::Debug("Starting to grant permissions to user '{}' with role '{}' in domain '{}'",
             userAccountName, roleName, domainName);
  log::Debug("Creating new role '{}' with GuestOps privileges", roleName);
  // The role has to exist first, because the permission below refers to it by the id returned
  // here.
  auto roleId = session.addRole(roleName, guestOpsPrivileges());
  if (!roleId) {
    log::Errorf("Error while creating role '{}' for user '{}' in domain '{}': {}", roleName,
                userAccountName, domainName, roleId.error().message());
    return fail(roleId.error().wrap(fmt::format(
        "Error while granting perms to user account, userAccountName: {}, roleName: {}, "
        "domainName: {}",
        userAccountName, roleName, domainName)));
  }
  log::Debug("Role '{}' created successfully for user '{}' in domain '{}'", roleName,
             userAccountName, domainName);
  log::Debug("Setting permissions for user '{}' with role '{}' in domain '{}'", userAccountName,
             roleName, domainName);
  // The principal carries the domain here, and removeUserAccount must build the same "user@domain"
  // text to find this permission again. Propagation extends the grant from the root folder to the
  // inventory below it.
  mgmt::Permission permission{.entity = std::string(mgmt::kRootFolder),
                              .principal = getUserwithDomain(userAccountName, domainName),
                              .group = false,
                              .roleId = *roleId,
                              .propagate = true};
  // A failure here leaves the new role behind and its id is not returned. CreateUserAccount then
  // cleans up by role name, which still finds it.
  if (auto set = session.setEntityPermissions(std::string(mgmt::kRootFolder), {permission}); !set) {
    log::Errorf("Error while setting permissions for user '{}' with role '{}' in domain '{}': {}",
                userAccountName, roleName, domainName, set.error().message());
    return fail(set.error());
  }
  log::Debug("Permissions granted successfully to user '{}' with role '{}' in domain '{}'",
             userAccountName, roleName, domainName);
  return *roleId;
}

Result<void> removeUserAccount(const Context& ctx, const std::string& accountName, int32_t roleId,
                               const BundlerCfg& cfg, const MgmtSessions& sessions) {
  log::Debug("Starting removeUserAccount for user: {}", accountName);
  // Opens its own operator session instead of taking one from the caller, so it also works at the
  // end of a run, when the creation session may be gone.
  auto api = BREVIK_TRY_WRAP(GetSsoClient(ctx, cfg, sessions), "Error retrieving SSO client");
  const std::string principal = getUserwithDomain(accountName, cfg.DomainName);
  // A run interrupted before the grant leaves an account without a permission, so "not found" must
  // not block the remaining steps. Any other error stops here with the principal and role still in
  // place. The match is case-sensitive, unlike the error tests above.
  if (auto removed = api->removeEntityPermission(std::string(mgmt::kRootFolder), principal, false);
      !removed) {
    if (removed.error().message().find(kPermissionNotFoundText) == std::string::npos)
      return fail(removed.error().wrap(
          fmt::format("Failed to remove permissions for user {}", accountName)));
    log::Warnf("Permission not found for user {}. Error: {}", accountName,
               removed.error().message());
  }
  log::Debug("Deleting user principal {} from SSO", accountName);
  // Takes the bare account name, not the "user@domain" form used for the permission. A failure
  // returns before the role is touched.
  BREVIK_CHECK_WRAP(api->deletePrincipal(accountName),
                    fmt::format("Failed to delete user principal {}", accountName));
  log::Debug("Successfully deleted user principal {}", accountName);
  // Zero means no role is known, as when stale cleanup finds no matching name, and still counts as
  // success.
  if (roleId == 0) {
    log::Debug("No role ID provided for user {}; skipping role removal", accountName);
    return {};
  }
  log::Debug("Removing role {} for user {}", roleId, accountName);
  // Comes last, once the permission that refers to the role is gone.
  BREVIK_CHECK_WRAP(api->removeRole(roleId, false),
                    fmt::format("Failed to remove role {}", roleId));
  log::Debug("Successfully removed role {} for user {}", roleId, accountName);
  return {};
}

Result<void> cleanupStaleBundlerUserAccount(const Context& ctx, mgmt::Api& session,
                                            const std::string& accountName,
                                            const std::string& roleName, const BundlerCfg& cfg,
                                            const MgmtSessions& sessions) {
  log::Debug("Automatically cleaning up stale bundler user {} with role {}", accountName, roleName);
  // Read before anything is removed, so a failure here leaves the stale account untouched. The
  // passed session serves just this lookup; the removal opens another.
  auto roles = BREVIK_TRY_WRAP(session.roleList(), "failed to retrieve role list");
  int32_t roleId = 0;
  // Stays 0 without a match, which makes removeUserAccount skip the role. If several roles shared
  // the name, the last one listed would be taken.
  for (const auto& role : roles)
    if (role.name == roleName) roleId = role.id;
  BREVIK_CHECK_WRAP(removeUserAccount(ctx, accountName, roleId, cfg, sessions),
                    "failed to remove stale user");
  return {};
}

void cleanupBundlerUserOnFailure(const Context& ctx, mgmt::Api& session,
                                 const std::string& accountName, const std::string& roleName,
                                 const BundlerCfg& cfg, const MgmtSessions& sessions) {
  // The failure is logged and not returned, so the caller can still report the error that made the
  // cleanup necessary.
  if (auto cleaned =
          cleanupStaleBundlerUserAccount(ctx, session, accountName, roleName, cfg, sessions);
      !cleaned)
    log::Warnf("failed to clean up temporary user {}: {}", accountName, cleaned.error().message());
}

Result<CreatedAccount> CreateUserAccount(const Context& ctx, const BundlerCfg& cfg,
                                         const MgmtSessions& sessions,
                                         const std::string& accountName,
                                         const std::string& roleName) {
  log::Debug("Starting CreateUserAccount for user: {} with role: {}", accountName, roleName);
  auto api = BREVIK_TRY(GetSsoClient(ctx, cfg, sessions));

  mgmt::PasswordPolicy policy = localPasswordFormat(*api);
  auto created = createPersonUserWithGeneratedPassword(*api, accountName, policy);
  // Cleanup and retry happen once. If the name is still taken afterwards, the second error goes to
  // the general failure return below.
  if (!created && isUserAlreadyExistsError(created.error())) {
    GenerateLogs(
        "Stale support bundler user account detected; attempting automatic cleanup "
        "before retrying creation...");
    log::Warnf("Temporary user {} already exists, likely from a prior interrupted run: {}",
               accountName, created.error().message());
    if (auto cleaned =
            cleanupStaleBundlerUserAccount(ctx, *api, accountName, roleName, cfg, sessions);
        !cleaned)
      return fail(Error::withCause(
          fmt::format("failed to clean up stale user account {} with role {} (manual cleanup "
                      "may be required): {}",
                      text::quote(accountName), text::quote(roleName), cleaned.error().message()),
          cleaned.error()));
    GenerateLogs("Stale user cleaned up successfully; retrying temporary user creation...");
    policy = localPasswordFormat(*api);
    // Starts a new round of up to kCreateUserAttempts freshly generated passwords; none from the
    // first round is reused.
    created = createPersonUserWithGeneratedPassword(*api, accountName, policy);
  }
  if (!created)
    return fail(Error::withCause(fmt::format("error creating user account '{}' with role '{}': {}",
                                             accountName, roleName, created.error().message()),
                                 created.error()));

  // Looks up the principal that the group call below needs. From here on the account exists, so
  // each failure path cleans up before returning its own error.
  auto principal = api->findPersonUser(accountName);
  if (!principal) {
    cleanupBundlerUserOnFailure(ctx, *api, accountName, roleName, cfg, sessions);
    return fail(Error::withCause(
        fmt::format("error finding user '{}': {}", accountName, principal.error().message()),
        principal.error()));
  }

  GenerateLogs("Granting Permissions to the user account...");
  auto roleId = grantPermsToUserAccount(ctx, *api, accountName, roleName, cfg.DomainName);
  if (!roleId) {
    std::fputs("Error while granting permissions\n", stdout);
    std::fflush(stdout);
    cleanupBundlerUserOnFailure(ctx, *api, accountName, roleName, cfg, sessions);
    return fail(roleId.error());
  }

  if (auto added = api->addUsersToGroup(std::string(kServiceProviderUsersGroup), {*principal});
      !added) {
    std::fputs("Error while adding user to the group\n", stdout);
    std::fflush(stdout);
    cleanupBundlerUserOnFailure(ctx, *api, accountName, roleName, cfg, sessions);
    return fail(added.error());
  }
  // The password is moved out to the caller, who needs it to log in as the account; the role id is
  // needed later for removal.
  return CreatedAccount{.roleId = *roleId, .password = std::move(*created)};
}

}  // namespace brevik::bundle
