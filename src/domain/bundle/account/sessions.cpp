/*
 * Opens logged-in management-server sessions and masks the secrets it handles in the errors it
 * returns. Both the collection session and the operator's SSO session go through
 * openManagementSession, which has the configured factory make a client and then runs login,
 * logout, keep-alive and login in that order. Secrets are registered with the logger before the
 * calls that use them. Causes are scrubbed first and only then quoted in a longer message, so an
 * outer text is built from masked text.
 */
#include "bundle/account/sessions.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/text.hpp"

namespace brevik::bundle {

// Nothing is checked: a `user` that already has a domain gets a second one, as in "a@b" with "c"
// giving "a@b@c".
std::string getUserwithDomain(const std::string& user, const std::string& domain) {
  return fmt::format("{}@{}", user, domain);
}

// Registers a password with the bundler log's masking (values under 4 characters are not
// masked there, and would mask too much here).
void registerSecret(const std::string& secret) {
  standardLogger().AddSecret(secret);
}

// `err` with every literal occurrence of the secrets masked in its text; the cause stays
// reachable. A server that echoed a password back cannot carry it into a message this way.
Error scrubbed(const Error& err, std::initializer_list<std::string_view> secrets) {
  std::vector<std::string> list;
  for (auto s : secrets)
    if (s.size() >= 4) list.emplace_back(s);
  std::string message = err.message();
  std::string masked = maskSecrets(message, list);
  // Text without a secret returns the error itself and adds no layer. Otherwise the masked text
  // belongs to the new outer error, so callers should quote that message and not the cause's.
  if (masked == message) return err;
  return Error::withCause(std::move(masked), err);
}

namespace {
// Far beyond any bundle of trusted roots; keeps a wrong path (a device) from being read forever.
constexpr size_t kMaxCAFileSize = 16 * 1024 * 1024;

// The CA file as trusted roots: it must be readable and hold a certificate.
Result<void> checkRootCA(const std::string& caFile) {
  // The content is only checked and then dropped; the client factory is given the path. O_CLOEXEC
  // keeps the descriptor from being inherited by programs the process starts.
  const int fd = ::open(caFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", caFile, std::strerror(errno)), ErrorKind::Io);
  std::string pem;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", caFile, std::strerror(err)), ErrorKind::Io);
    }
    if (n == 0) break;
    pem.append(buf, static_cast<size_t>(n));
    // Tested after each block, so memory use passes the limit by at most one 8192-byte buffer. A
    // file of exactly 16777216 bytes is still accepted.
    if (pem.size() > kMaxCAFileSize) {
      ::close(fd);
      return fail(fmt::format("{} is larger than {} bytes", caFile, kMaxCAFileSize),
                  ErrorKind::Invalid);
    }
  }
  ::close(fd);
  // Only the marker line is looked for; the certificate itself is not parsed here. An empty file
  // ends up here too.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return fail(fmt::format("no PEM certificate found in {}", caFile), ErrorKind::Invalid);
  return {};
}

// A management-server client for `address` (not logged in).
Result<std::shared_ptr<mgmt::Api>> NewClient(const MgmtSessions& sessions,
                                             const std::string& address, bool insecure,
                                             const std::string& caFile) {
  // Checked before the factory runs, so a bad file is reported by name and not as a connection
  // failure. An empty path skips the check.
  if (!caFile.empty()) {
    if (auto ca = checkRootCA(caFile); !ca)
      return fail(ca.error().wrap(fmt::format("failed to set root CA {}", caFile)));
  }
  // Calling an empty std::function would throw, so a missing factory becomes an ordinary error.
  if (!sessions.newApi)
    return fail(Error("no management-server client is configured", ErrorKind::Internal));
  auto api = BREVIK_TRY(sessions.newApi(ApiOptions{
      .address = address, .insecure = insecure, .caFile = caFile, .traceDir = sessions.traceDir}));
  // A successful result can still hold a null pointer, and the callers dereference it without a
  // test of their own.
  if (!api)
    return fail(Error("the management-server client factory gave no client", ErrorKind::Internal));
  return api;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions

Result<std::shared_ptr<mgmt::Api>> openManagementSession(const Context&,
                                                         const MgmtSessions& sessions,
                                                         const std::string& address,
                                                         const std::string& user,
                                                         const std::string& password, bool insecure,
                                                         const std::string& caFile) {
  // Comes before the client exists, so the logger knows the password ahead of any call that takes
  // it.
  registerSecret(password);
  // Shared by a failed client creation and a failed first login, which therefore read the same. A
  // failed second login has its own wording, so the message tells the two logins apart.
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
  if (auto in = (*api)->login(user, password); !in) return fail(createFailure(in.error()));
  // Ends what the first login opened, which has by now shown that the credentials work. The
  // session handed to the caller is the one from the login after startKeepAlive.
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
  return std::move(*api);
}

Result<std::shared_ptr<mgmt::Api>> openCollectionSession(const Context& ctx,
                                                         const std::string& accountName,
                                                         const std::string& password,
                                                         const BundlerCfg& cfg,
                                                         const MgmtSessions& sessions) {
  std::string user;
  std::string secret;
  // With SkipCreateUser the `accountName` and `password` arguments are ignored and the configured
  // user is taken as written, with no domain added.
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
  auto api = openManagementSession(ctx, sessions, cfg.TovIP, user, secret, cfg.InsecureFlag,
                                   cfg.CAFilePath);
  if (!api) {
    // This message can be quoted without another scrub: openManagementSession masks the password
    // in each error it returns.
    log::Errorf("Failed to create Zel client for user '{}' with domain '{}'. Error: {}", user,
                cfg.DomainName, api.error().message());
    return fail(Error::withCause(
        "newVmClient Failed to obtain client data. err :" + api.error().message(), api.error()));
  }
  log::Debug("Successfully created Zel client for user '{}' with domain '{}'", user,
             cfg.DomainName);
  return std::move(*api);
}

// One client ends up with both logins: the ordinary session first, then a token issued over it,
// then the SSO login with that token. A failure at any step returns no client.
Result<std::shared_ptr<mgmt::Api>> GetSsoClient(const Context& ctx, const BundlerCfg& cfg,
                                                const MgmtSessions& sessions) {
  registerSecret(cfg.Password);
  auto api = BREVIK_TRY(openManagementSession(ctx, sessions, cfg.TovIP, cfg.User, cfg.Password,
                                              cfg.InsecureFlag, cfg.CAFilePath));
  // The SSO administration and token services ride on the session's connection.
  auto token = api->issueToken(cfg.User, cfg.Password);
  if (!token) {
    Error clean = scrubbed(token.error(), {cfg.Password});
    log::Errorf("Failed to issue token for TOV IP: {}, User: {}, Error: {}", cfg.TovIP, cfg.User,
                clean.message());
    return fail(Error::withCause("failed to issue token: " + clean.message(), clean));
  }
  // The token is a secret from here on, so it is registered before ssoLogin gets it. The failure
  // branch above masks just the password, as no token exists there.
  registerSecret(*token);
  GenerateLogs("SSO Token generated successfully");
  if (auto in = api->ssoLogin(*token); !in) {
    // ssoLogin was given the token, and the session was opened with the password, so both are
    // masked in its error.
    Error clean = scrubbed(in.error(), {cfg.Password, *token});
    log::Errorf("Failed to login with SSO client for TOV IP: {}, User: {}, Error: {}", cfg.TovIP,
                cfg.User, clean.message());
    return fail(Error::withCause("failed to login with SSO client: " + clean.message(), clean));
  }
  return api;
}

}  // namespace brevik::bundle
