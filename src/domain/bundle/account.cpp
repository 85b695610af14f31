/*
 * Creates, uses and removes a temporary account that may run guest operations, and opens the
 * management-server sessions this needs. CreateUserAccount logs in with the configured
 * administrator, creates the user with a generated password, grants it a role and adds it to a
 * group; the role id it returns is what removeUserAccount needs later. createZelClient then opens
 * a session as that user, or as the configured one when creation is skipped. Passwords and tokens
 * are registered with the log's masking before they are sent, and masked in server errors before
 * these are logged or returned. A step that fails after the user exists triggers a cleanup, and a
 * user left by an earlier run is removed once before creation is tried again.
 */
#include "bundle/account.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bundle/password.hpp"
#include "util/text.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Credential records and identity

mgmt::GuestAuth getVMAuth(const std::string& user, const std::string& password) {
  return mgmt::GuestAuth{.username = user, .password = password};
}

// Type names the protocol and must agree with the member that is filled: guestOps here, ssh in the
// function below. The other member is left unset.
AuthConfig NewGuestOpsAuthConfig(mgmt::GuestAuth vmAuth) {
  AuthConfig config;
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

// The name has no random part: cluster "dev" in namespace "team" gives the prefix followed by
// "dev-team". A second run for the same cluster therefore asks for the same name and can recognise
// what an earlier run left behind.
std::string bundlerUserName(const std::string& cluster, const std::string& ns) {
  return std::string(kBundlerUserPrefix) + cluster + "-" + ns;
}

std::string bundlerRoleName(const std::string& cluster, const std::string& ns) {
  return std::string(kBundlerRolePrefix) + cluster + "-" + ns;
}

// Builds the form used for logins and permissions, such as "name@domain". Creating, finding and
// deleting the user take the bare account name instead.
std::string getUserwithDomain(const std::string& user, const std::string& domain) {
  return fmt::format("{}@{}", user, domain);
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

// The list is built on the first call and shared afterwards, so callers get a reference that stays
// valid for the life of the program.
const std::vector<std::string>& guestOpsPrivileges() {
  static const std::vector<std::string> privileges{
      "VirtualMachine.GuestOperations.Execute",
      "VirtualMachine.GuestOperations.Query",
      "VirtualMachine.GuestOperations.Modify",
  };
  return privileges;
}

namespace {

// Registers a password with the bundler log's masking (values under 4 characters are not
// masked there, and would mask too much here).
void registerSecret(const std::string& secret) {
  standardLogger().AddSecret(secret);
}

// `err` with every literal occurrence of the secrets masked in its text; the cause stays
// reachable. A server that echoed a password back cannot carry it into a message this way.
Error scrubbed(const Error& err, std::initializer_list<std::string_view> secrets) {
  // Secrets under 4 characters are left out: "abc" would also be masked inside ordinary words and
  // make the message unreadable.
  std::vector<std::string> list;
  for (auto s : secrets)
    if (s.size() >= 4) list.emplace_back(s);
  std::string message = err.message();
  std::string masked = maskSecrets(message, list);
  // With nothing to mask, the original error is returned without an extra layer around it.
  if (masked == message) return err;
  return Error::withCause(std::move(masked), err);
}

// Far beyond any bundle of trusted roots; keeps a wrong path (a device) from being read forever.
constexpr size_t kMaxCAFileSize = 16 * 1024 * 1024;

// The CA file as trusted roots: it must be readable and hold a certificate.
Result<void> checkRootCA(const std::string& caFile) {
  const int fd = ::open(caFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", caFile, std::strerror(errno)), ErrorKind::Io);
  std::string pem;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it and make the message report the wrong
      // cause.
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", caFile, std::strerror(err)), ErrorKind::Io);
    }
    if (n == 0) break;
    pem.append(buf, static_cast<size_t>(n));
    // The limit is checked after each chunk, so a file of exactly 16 MiB passes, and at most one
    // 8192-byte buffer is held beyond the limit before the read is given up.
    if (pem.size() > kMaxCAFileSize) {
      ::close(fd);
      return fail(fmt::format("{} is larger than {} bytes", caFile, kMaxCAFileSize),
                  ErrorKind::Invalid);
    }
  }
  ::close(fd);
  // This is a text search for the PEM header, with no parsing, so a certificate in binary DER form
  // is refused.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return fail(fmt::format("no PEM certificate found in {}", caFile), ErrorKind::Invalid);
  return {};
}

// A management-server client for `address` (not logged in).
Result<std::shared_ptr<mgmt::Api>> NewClient(const MgmtSessions& sessions,
                                             const std::string& address, bool insecure,
                                             const std::string& caFile) {
  // An empty path means no extra roots, and the check is skipped. Otherwise the file is tested
  // before the client is built, so a wrong path gives an error that names the file.
  if (!caFile.empty()) {
    if (auto ca = checkRootCA(caFile); !ca)
      return fail(ca.error().wrap(fmt::format("failed to set root CA {}", caFile)));
  }
  if (!sessions.newApi)
    return fail(Error("no management-server client is configured", ErrorKind::Internal));
  auto api = BREVIK_TRY(sessions.newApi(ApiOptions{
      .address = address, .insecure = insecure, .caFile = caFile, .traceDir = sessions.traceDir}));
  // The factory can report success and still hand back a null pointer; catching that here lets
  // callers use the client without a check.
  if (!api)
    return fail(Error("the management-server client factory gave no client", ErrorKind::Internal));
  return api;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions

Result<std::shared_ptr<mgmt::Api>> NewZelClient(const Context&, const MgmtSessions& sessions,
                                                const std::string& address, const std::string& user,
                                                const std::string& password, bool insecure,
                                                const std::string& caFile) {
  // Registered before the first use, so that log lines written during the login are covered too.
  registerSecret(password);
  // Shared by the two earliest failures, building the client and the first login, so both give the
  // same message. The cause is masked first, because its text is copied into the new message.
  auto createFailure = [&](const Error& cause) {
    Error clean = scrubbed(cause, {password});
    return Error::withCause(
        fmt::format("unable to create gotovaldmo client with tovIp: {}, tovUname: {}, "
                    "insecureFlag: {} cacert :{}. Error: {}",
                    address, user, insecure, caFile, clean.message()),
        clean);
  };
  auto api = NewClient(sessions, address, insecure, caFile);
  if (!api) return fail(createFailure(api.error()));
  // The first login proves the credentials and is ended again. The keep-alive is then started, and
  // the second login opens the session the caller receives. The three failures have different
  // messages, so the log shows which step went wrong.
  if (auto in = (*api)->login(user, password); !in) return fail(createFailure(in.error()));
  if (auto out = (*api)->logout(); !out) {
    Error clean = scrubbed(out.error(), {password});
    return fail(Error::withCause(
        fmt::format("unable to logout from tovald with tovIp: {}, tovUname: {}, insecureFlag: {}. "
                    "Error: {}",
                    address, user, insecure, clean.message()),
        clean));
  }
  (*api)->startKeepAlive(kSessionKeepAlive);
  if (auto in = (*api)->login(user, password); !in) {
    Error clean = scrubbed(in.error(), {password});
    return fail(Error::withCause(
        fmt::format("unable to login to tovald with tovIp: {}, tovUname: {}, insecureFlag: {}. "
                    "Error: {}",
                    address, user, insecure, clean.message()),
        clean));
  }
  GenerateLogs("Successfully created a new TOV client");
  // The client is returned logged in, with its keep-alive running.
  return std::move(*api);
}

Result<std::shared_ptr<mgmt::Api>> createZelClient(const Context& ctx,
                                                   const std::string& accountName,
                                                   const std::string& password,
                                                   const BundlerCfg& cfg,
                                                   const MgmtSessions& sessions) {
  std::string user;
  std::string secret;
  // Chooses whose credentials are used. When creation is skipped, cfg.User is taken exactly as
  // configured and the accountName and password arguments are ignored; otherwise the domain is
  // added to the temporary account's name.
  if (cfg.SkipCreateUser) {
    user = cfg.User;
    secret = cfg.Password;
    log::Infof("Skip creating user, will use existing user: {}", cfg.User);
    log::Warnf(
        "The provided user must have GuestOps privileges; otherwise, support bundle "
        "collection will fail.");
  } else {
    user = getUserwithDomain(accountName, cfg.DomainName);
    secret = password;
  }
  log::Debug(
      "Attempting to create a new Zel client for user '{}' with domain '{}' and tovald IP "
      "'{}'",
      user, cfg.DomainName, cfg.TovIP);
  auto api = NewZelClient(ctx, sessions, cfg.TovIP, user, secret, cfg.InsecureFlag, cfg.CAFilePath);
  if (!api) {
    log::Errorf("Failed to create Zel client for user '{}' with domain '{}'. Error: {}", user,
                cfg.DomainName, api.error().message());
    return fail(Error::withCause(
        "newVmClient Failed to obtain client data. err :" + api.error().message(), api.error()));
  }
  log::Debug("Successfully created Zel client for user '{}' with domain '{}'", user,
             cfg.DomainName);
  return std::move(*api);
}

// Builds on NewZelClient, so the returned object carries two logins: the ordinary management
// session and, through the token, the SSO one. The functions that manage users need the second,
// and those that handle roles and permissions use the first.
Result<std::shared_ptr<mgmt::Api>> GetSsoClient(const Context& ctx, const BundlerCfg& cfg,
                                                const MgmtSessions& sessions) {
  registerSecret(cfg.Password);
  auto api = BREVIK_TRY(NewZelClient(ctx, sessions, cfg.TovIP, cfg.User, cfg.Password,
                                     cfg.InsecureFlag, cfg.CAFilePath));
  // The SSO administration and token services ride on the session's connection.
  auto token = api->issueToken(cfg.User, cfg.Password);
  if (!token) {
    Error clean = scrubbed(token.error(), {cfg.Password});
    log::Errorf("Failed to issue token for TOV IP: {}, User: {}, Error: {}", cfg.TovIP, cfg.User,
                clean.message());
    return fail(Error::withCause("failed to issue token: " + clean.message(), clean));
  }
  // The token works as a credential in its own right, so it is masked like a password, and before
  // ssoLogin can log or return it.
  registerSecret(*token);
  GenerateLogs("SSO Token generated successfully");
  if (auto in = api->ssoLogin(*token); !in) {
    Error clean = scrubbed(in.error(), {cfg.Password, *token});
    log::Errorf("Failed to login with SSO client for TOV IP: {}, User: {}, Error: {}", cfg.TovIP,
                cfg.User, clean.message());
    return fail(Error::withCause("failed to login with SSO client: " + clean.message(), clean));
  }
  return api;
}

// ---------------------------------------------------------------------------------------------
// The account

mgmt::PasswordPolicy localPasswordFormat(mgmt::Api& sso) {
  // A policy that can't be read doesn't stop the run. The default is used, and if the server then
  // refuses the password, createPersonUserWithGeneratedPassword tries another one.
  auto policy = sso.passwordPolicy();
  if (!policy) {
    log::Warnf("Failed to get local SSO password policy, using defaults: {}",
               policy.error().message());
    return kDefaultPasswordPolicy;
  }
  return *policy;
}

// Recognises the case by its text, ignoring letter case, so "Already Exists" and "DuplicateName"
// both match. CreateUserAccount relies on this to decide whether to clean up, so a change to these
// words changes when an account is deleted.
bool isUserAlreadyExistsError(const Error& err) {
  const std::string lower = text::toLower(err.message());
  return lower.find("already exists") != std::string::npos ||
         lower.find("duplicatename") != std::string::npos;
}

// Needs "password" and one of the listed words. "Password does not meet complexity rules" matches
// and leads to another attempt; "invalid argument" lacks "password" and ends the creation.
bool isPasswordPolicyError(const Error& err) {
  const std::string lower = text::toLower(err.message());
  if (lower.find("password") == std::string::npos) return false;
  for (std::string_view word : {"policy", "format", "complexity", "requirements", "invalid"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Tries up to kCreateUserAttempts passwords, but goes on only after a refusal that blames the
// password. Another password can't help against other errors, so these return at once.
Result<std::string> createPersonUserWithGeneratedPassword(mgmt::Api& sso,
                                                          const std::string& accountName,
                                                          const mgmt::PasswordPolicy& policy) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kCreateUserAttempts; ++attempt) {
    auto password = generatePasswordFromPolicy(policy);
    if (!password)
      return fail(password.error().wrap(fmt::format(
          "failed to generate password for user {} on attempt {}", accountName, attempt)));
    // Each attempt has its own password, and each is registered before it is sent, including those
    // the server goes on to refuse.
    registerSecret(*password);
    auto created = sso.createPersonUser(accountName, bundlerPersonDetails(), *password);
    if (created) {
      log::Debug("Created temporary user {} with generated password on attempt {}", accountName,
                 attempt);
      return std::move(*password);
    }
    // The error is masked before it is classified, logged or kept, because the server may quote
    // the refused password.
    Error err = scrubbed(created.error(), {*password});
    // CreateUserAccount runs the same test on the returned error, so its text must still match
    // there.
    if (isUserAlreadyExistsError(err)) return fail(std::move(err));
    if (!isPasswordPolicyError(err))
      return fail(err.wrap(fmt::format("error creating user account '{}'", accountName)));
    log::Warnf("Attempt {}/{} to create user {} rejected generated password by SSO policy: {}",
               attempt, kCreateUserAttempts, accountName, err.message());
    last = std::move(err);
  }
  // The loop gets this far only after a refusal was stored in last, provided that
  // kCreateUserAttempts is at least 1; with 0 there would be no error to read.
  return fail(last->wrap(
      fmt::format("failed to create user {} with a policy-compliant password after {} attempts",
                  accountName, kCreateUserAttempts)));
}

// Works in two steps, first the role and then the permission that ties it to the user. If the
// second fails, the role already exists and is not removed here; the caller's cleanup finds it by
// name.
Result<int32_t> grantPermsToUserAccount(const Context&, mgmt::Api& session,
                                        const std::string& userAccountName,
                                        const std::string& roleName,
                                        const std::string& domainName) {
  log::Debug("Starting to grant permissions to user '{}' with role '{}' in domain '{}'",
             userAccountName, roleName, domainName);
  log::Debug("Creating new role '{}' with GuestOps privileges", roleName);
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
  // Set on the root folder and propagated, so the role applies to the objects below it. The
  // principal needs the domain, and group is false because it names a single user.
  mgmt::Permission permission{.entity = std::string(mgmt::kRootFolder),
                              .principal = getUserwithDomain(userAccountName, domainName),
                              .group = false,
                              .roleId = *roleId,
                              .propagate = true};
  if (auto set = session.setEntityPermissions(std::string(mgmt::kRootFolder), {permission}); !set) {
    log::Errorf("Error while setting permissions for user '{}' with role '{}' in domain '{}': {}",
                userAccountName, roleName, domainName, set.error().message());
    return fail(set.error());
  }
  log::Debug("Permissions granted successfully to user '{}' with role '{}' in domain '{}'",
             userAccountName, roleName, domainName);
  return *roleId;
}

// Undoes the account in a fixed order: permission, user, role. It opens its own SSO session from
// the configuration, so it doesn't depend on the session that created the account. An error ends
// it at that step, leaving the later items in place.
Result<void> removeUserAccount(const Context& ctx, const std::string& accountName, int32_t roleId,
                               const BundlerCfg& cfg, const MgmtSessions& sessions) {
  log::Debug("Starting removeUserAccount for user: {}", accountName);
  auto api = BREVIK_TRY_WRAP(GetSsoClient(ctx, cfg, sessions), "Error retrieving SSO client");
  const std::string principal = getUserwithDomain(accountName, cfg.DomainName);
  if (auto removed = api->removeEntityPermission(std::string(mgmt::kRootFolder), principal, false);
      !removed) {
    // A missing permission is accepted, since a run that stopped before granting it leaves a user
    // without one. Other errors end the removal before the user is deleted.
    if (removed.error().message().find(kPermissionNotFoundText) == std::string::npos)
      return fail(removed.error().wrap(
          fmt::format("Failed to remove permissions for user {}", accountName)));
    log::Warnf("Permission not found for user {}. Error: {}", accountName,
               removed.error().message());
  }
  log::Debug("Deleting user principal {} from SSO", accountName);
  // Takes the bare account name, unlike the permission above, which was stored under the name with
  // its domain.
  BREVIK_CHECK_WRAP(api->deletePrincipal(accountName),
                    fmt::format("Failed to delete user principal {}", accountName));
  log::Debug("Successfully deleted user principal {}", accountName);
  // Zero means that no role is known, as when cleanupStaleBundlerUserAccount finds none by that
  // name. The user is gone by then, so this counts as success.
  if (roleId == 0) {
    log::Debug("No role ID provided for user {}; skipping role removal", accountName);
    return {};
  }
  log::Debug("Removing role {} for user {}", roleId, accountName);
  BREVIK_CHECK_WRAP(api->removeRole(roleId, false),
                    fmt::format("Failed to remove role {}", roleId));
  log::Debug("Successfully removed role {} for user {}", roleId, accountName);
  return {};
}

// Used when the role id is unknown, either because an earlier run created the role or because the
// present one failed halfway. It looks the id up by name and leaves the removal to
// removeUserAccount.
Result<void> cleanupStaleBundlerUserAccount(const Context& ctx, mgmt::Api& session,
                                            const std::string& accountName,
                                            const std::string& roleName, const BundlerCfg& cfg,
                                            const MgmtSessions& sessions) {
  log::Debug("Automatically cleaning up stale bundler user {} with role {}", accountName, roleName);
  auto roles = BREVIK_TRY_WRAP(session.roleList(), "failed to retrieve role list");
  // Stays 0 when no role has the name, which tells removeUserAccount to skip the role. That
  // happens when the earlier run stopped between creating the user and creating its role.
  int32_t roleId = 0;
  for (const auto& role : roles)
    if (role.name == roleName) roleId = role.id;
  BREVIK_CHECK_WRAP(removeUserAccount(ctx, accountName, roleId, cfg, sessions),
                    "failed to remove stale user");
  return {};
}

// Returns nothing on purpose: a failed cleanup is logged, and the caller goes on to return the
// error that caused it.
void cleanupBundlerUserOnFailure(const Context& ctx, mgmt::Api& session,
                                 const std::string& accountName, const std::string& roleName,
                                 const BundlerCfg& cfg, const MgmtSessions& sessions) {
  if (auto cleaned =
          cleanupStaleBundlerUserAccount(ctx, session, accountName, roleName, cfg, sessions);
      !cleaned)
    log::Warnf("failed to clean up temporary user {}: {}", accountName, cleaned.error().message());
}

// Before the user exists, an error can simply be returned. Once it exists, each failing step must
// call cleanupBundlerUserOnFailure first, and a new step added further down has to do the same.
Result<CreatedAccount> CreateUserAccount(const Context& ctx, const BundlerCfg& cfg,
                                         const MgmtSessions& sessions,
                                         const std::string& accountName,
                                         const std::string& roleName) {
  log::Debug("Starting CreateUserAccount for user: {} with role: {}", accountName, roleName);
  auto api = BREVIK_TRY(GetSsoClient(ctx, cfg, sessions));

  mgmt::PasswordPolicy policy = localPasswordFormat(*api);
  auto created = createPersonUserWithGeneratedPassword(*api, accountName, policy);
  // An existing user can't be reused, because its generated password is not known here. It is
  // removed with its role, and creation is tried once more.
  if (!created && isUserAlreadyExistsError(created.error())) {
    GenerateLogs(
        "Stale support bundler user account detected; attempting automatic cleanup "
        "before retrying creation...");
    log::Warnf("Temporary user {} already exists, likely from a prior interrupted run: {}",
               accountName, created.error().message());
    // If the old account can't be removed, a retry would meet the same name again, so this ends
    // the run and names the user and role for manual removal.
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
    // This is the last try. If the name is still taken, the error goes to the check below, with no
    // second cleanup.
    created = createPersonUserWithGeneratedPassword(*api, accountName, policy);
  }
  // No cleanup is called here, because this run has created no account.
  if (!created)
    return fail(Error::withCause(fmt::format("error creating user account '{}' with role '{}': {}",
                                             accountName, roleName, created.error().message()),
                                 created.error()));

  // Reads the new user back: addUsersToGroup below needs the principal this returns, not the plain
  // name.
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
    // Flushed so that the line is visible before the cleanup, which makes several server calls and
    // may take a while.
    std::fflush(stdout);
    // The role may or may not exist by now, depending on which half of the grant failed. The
    // cleanup looks it up by name and so handles both.
    cleanupBundlerUserOnFailure(ctx, *api, accountName, roleName, cfg, sessions);
    return fail(roleId.error());
  }

  // By now the user, role and permission are all in place, so a failure here has all three to
  // undo.
  if (auto added = api->addUsersToGroup(std::string(kServiceProviderUsersGroup), {*principal});
      !added) {
    std::fputs("Error while adding user to the group\n", stdout);
    std::fflush(stdout);
    cleanupBundlerUserOnFailure(ctx, *api, accountName, roleName, cfg, sessions);
    return fail(added.error());
  }
  // The caller must keep both values: the password is held nowhere else in this code and is needed
  // to log in as the user, and the role id lets removeUserAccount delete the role along with the
  // user.
  return CreatedAccount{.roleId = *roleId, .password = std::move(*created)};
}

}  // namespace brevik::bundle
