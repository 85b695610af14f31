// Management-server sessions of a run: how a client is made (the HTTPS client, or a test's
// fake), logged in with a name and password or an SSO token, and kept alive. The account room
// and the collection both take their sessions from here.
//
//   MgmtSessions sessions{.newApi = httpsSessions, .traceDir = traceDir};  // ApiOptions -> Api
//   auto admin = BREVIK_TRY(GetSsoClient(ctx, cfg, sessions));
//   auto collection = BREVIK_TRY(openCollectionSession(ctx, account, password, cfg, sessions));
//
// Every password and token is registered with the bundler log's secret masking as soon as it is
// known, and no error text built here quotes them.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "bundle/config/config.hpp"
#include "bundle/log/log.hpp"
#include "mgmt/api.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// "<user>@<domain>".
std::string getUserwithDomain(const std::string& user, const std::string& domain);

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
// flag (and CA file), never the password. (Formerly NewZelClient.)
[[nodiscard]] Result<std::shared_ptr<mgmt::Api>> openManagementSession(
    const Context& ctx, const MgmtSessions& sessions, const std::string& address,
    const std::string& user, const std::string& password, bool insecure, const std::string& caFile);

// The session the collection uses: the operator's own with cfg.SkipCreateUser, else the
// temporary account's ("<account>@<domain>" with `password`). Fails with "newVmClient Failed to
// obtain client data. err :<cause>". (Formerly createZelClient.)
[[nodiscard]] Result<std::shared_ptr<mgmt::Api>> openCollectionSession(
    const Context& ctx, const std::string& accountName, const std::string& password,
    const BundlerCfg& cfg, const MgmtSessions& sessions);

// The operator's session, with SSO administration logged in by a token issued for the operator.
[[nodiscard]] Result<std::shared_ptr<mgmt::Api>> GetSsoClient(const Context& ctx,
                                                              const BundlerCfg& cfg,
                                                              const MgmtSessions& sessions);

// Registers a password or token with the bundler log's masking.
void registerSecret(const std::string& secret);

// `err` with every literal occurrence of the secrets (4 characters or more) masked in its text;
// the cause stays reachable.
Error scrubbed(const Error& err, std::initializer_list<std::string_view> secrets);

}  // namespace brevik::bundle
