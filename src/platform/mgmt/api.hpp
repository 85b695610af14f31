// The management server's API as the support bundler uses it: sessions, the token service,
// single-sign-on administration, the authorization manager and per-VM guest operations.
//
// `Api` is the interface; `newHttpsApi` (mgmt/https.hpp) speaks the wire protocol of
// docs/management-protocol.md to a server, and tests substitute their own implementation.
//
//   auto api = BREVIK_TRY(mgmt::newHttpsApi({.address = "10.0.0.5", .caFile = "..."}));
//   BREVIK_CHECK(api->login("admin@corp.local", password));
//   auto token = BREVIK_TRY(api->issueToken("admin@corp.local", password));
//   BREVIK_CHECK(api->ssoLogin(token));
//   auto policy = BREVIK_TRY(api->passwordPolicy());
//
// Faults the server reports come back as errors whose text is the server's fault text
// ("ServerFaultCode: <message>") and that carry the fault's type: `faultType(error)` names it
// ("InvalidState", "TaskInProgress", ...), or is empty for errors that are not server faults
// (a broken connection, a TLS failure). Passwords and tokens never appear in an error text.
//
// One Api holds one management-server session and one SSO administration session. It is safe
// for concurrent use: the node workers of one run share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace brevik::mgmt {

// The fault types a server reports (the "type" of a fault answer).
inline constexpr std::string_view kFaultInvalidState = "InvalidState";
inline constexpr std::string_view kFaultHostCommunication = "HostCommunication";
inline constexpr std::string_view kFaultTaskInProgress = "TaskInProgress";
inline constexpr std::string_view kFaultNotFound = "NotFound";
inline constexpr std::string_view kFaultAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kFaultInvalidPassword = "InvalidPassword";
inline constexpr std::string_view kFaultNoPermission = "NoPermission";
inline constexpr std::string_view kFaultNotAuthenticated = "NotAuthenticated";
inline constexpr std::string_view kFaultInvalidLogin = "InvalidLogin";
inline constexpr std::string_view kFaultGuestAuth = "InvalidGuestLogin";
inline constexpr std::string_view kFaultFileNotFound = "FileNotFound";
inline constexpr std::string_view kFaultSystemError = "SystemError";
inline constexpr std::string_view kFaultGuestAgentUnavailable = "GuestOperationsUnavailable";
inline constexpr std::string_view kFaultInvalidArgument = "InvalidArgument";

// A server fault as an error: text "ServerFaultCode: <message>", with the type attached.
[[nodiscard]] Error faultError(std::string_view type, std::string_view message);
// The fault type carried by `error` or any of its causes; empty when it is not a server fault.
[[nodiscard]] std::string faultType(const Error& error);

// The eight values of the SSO local password policy, in the server's order.
struct PasswordPolicy {
  int32_t minLength = 0;
  int32_t maxLength = 0;
  int32_t minAlphabeticCount = 0;
  int32_t minUppercaseCount = 0;
  int32_t minLowercaseCount = 0;
  int32_t minNumericCount = 0;
  int32_t minSpecialCharCount = 0;
  int32_t maxIdenticalAdjacentCharacters = 0;
  bool operator==(const PasswordPolicy&) const = default;
};

struct PersonDetails {
  std::string firstName;
  std::string lastName;
  std::string emailAddress;
  std::string description;
};

// A principal: account name and SSO domain ("name@domain").
struct PrincipalId {
  std::string name;
  std::string domain;
};

struct Role {
  int32_t id = 0;
  std::string name;
  std::vector<std::string> privileges;
};

// One entity permission.
struct Permission {
  std::string entity;     // managed object id, e.g. the root folder's
  std::string principal;  // "name@domain"
  bool group = false;
  int32_t roleId = 0;
  bool propagate = true;
};

// The user name and password of an account inside a VM's guest operating system.
struct GuestAuth {
  std::string username;
  std::string password;  // secret
};

// File attributes of an upload: POSIX permission bits for Linux guests, none for Windows.
struct GuestFileAttributes {
  std::optional<uint32_t> posixPermissions;
};

// Where to fetch a guest file: a URL (absolute, or a path on the management server) and the
// file's size.
struct FileTransferInfo {
  std::string url;
  int64_t size = 0;
};

// What to start in a guest.
struct ProgramSpec {
  std::string programPath;
  std::string arguments;  // one text, as the guest's shell would see it
  std::string workingDirectory;
  std::vector<std::string> envVariables;  // "NAME=value"
};

// One process of a guest listing. `endTime` is set once the process has ended, and `exitCode`
// is meaningful only then.
struct GuestProcessInfo {
  int64_t pid = 0;
  std::optional<std::string> endTime;  // RFC 3339
  int32_t exitCode = 0;
};

// A downloaded body, read piece by piece.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `size` bytes into `buffer`; 0 at the end. A transfer that breaks off is an error.
  [[nodiscard]] virtual Result<size_t> read(char* buffer, size_t size) = 0;
  // Ends the transfer early; reading afterwards returns 0.
  virtual void close() = 0;
};

// The managed object id of the inventory's root folder.
inline constexpr std::string_view kRootFolder = "group-d1";

class Api {
 public:
  virtual ~Api() = default;

  // --- Session -------------------------------------------------------------------------------
  // Logs in; a later login replaces the session.
  [[nodiscard]] virtual Result<void> login(const std::string& user, const std::string& password) = 0;
  [[nodiscard]] virtual Result<void> logout() = 0;
  // Keeps the session alive: touches it every `interval` in the background until logout or
  // destruction. A touch the server answers NotAuthenticated (the session has ended) logs in
  // again with the credentials of the last login.
  virtual void startKeepAlive(std::chrono::milliseconds interval) = 0;
  // The server address this client talks to (host or host:port).
  virtual std::string address() const = 0;

  // --- Token service and SSO administration --------------------------------------------------
  // A bearer token for `user`, signed for the SSO administration service.
  [[nodiscard]] virtual Result<std::string> issueToken(const std::string& user,
                                                       const std::string& password) = 0;
  [[nodiscard]] virtual Result<void> ssoLogin(const std::string& token) = 0;
  [[nodiscard]] virtual Result<PasswordPolicy> passwordPolicy() = 0;
  // Errors: an AlreadyExists fault ("... already exists"), an InvalidPassword fault
  // ("... password ... policy ...").
  [[nodiscard]] virtual Result<void> createPersonUser(const std::string& name,
                                                      const PersonDetails& details,
                                                      const std::string& password) = 0;
  [[nodiscard]] virtual Result<PrincipalId> findPersonUser(const std::string& name) = 0;
  [[nodiscard]] virtual Result<void> addUsersToGroup(const std::string& group,
                                                     const std::vector<PrincipalId>& users) = 0;
  [[nodiscard]] virtual Result<void> deletePrincipal(const std::string& name) = 0;

  // --- Authorization manager ------------------------------------------------------------------
  [[nodiscard]] virtual Result<std::vector<Role>> roleList() = 0;
  [[nodiscard]] virtual Result<int32_t> addRole(const std::string& name,
                                                const std::vector<std::string>& privileges) = 0;
  [[nodiscard]] virtual Result<void> removeRole(int32_t roleId, bool failIfUsed) = 0;
  [[nodiscard]] virtual Result<void> setEntityPermissions(const std::string& entity,
                                                          const std::vector<Permission>& perms) = 0;
  // A missing permission is a NotFound fault whose text contains "The object or item referred
  // to could not be found".
  [[nodiscard]] virtual Result<void> removeEntityPermission(const std::string& entity,
                                                            const std::string& principal,
                                                            bool group) = 0;

  // --- Guest operations on one VM -------------------------------------------------------------
  // File manager.
  [[nodiscard]] virtual Result<std::string> initiateFileTransferToGuest(
      const std::string& vmId, const GuestAuth& auth, const std::string& guestPath,
      const GuestFileAttributes& attributes, int64_t size, bool overwrite) = 0;
  [[nodiscard]] virtual Result<FileTransferInfo> initiateFileTransferFromGuest(
      const std::string& vmId, const GuestAuth& auth, const std::string& guestPath) = 0;
  [[nodiscard]] virtual Result<void> moveFile(const std::string& vmId, const GuestAuth& auth,
                                              const std::string& source,
                                              const std::string& destination, bool overwrite) = 0;
  [[nodiscard]] virtual Result<void> deleteFile(const std::string& vmId, const GuestAuth& auth,
                                                const std::string& path) = 0;
  // Transfers: a URL from the file manager is resolved against the server's address (the host
  // part of an absolute URL is replaced by it, as "*" hosts must be).
  [[nodiscard]] virtual Result<std::string> resolveTransferUrl(const std::string& url) = 0;
  [[nodiscard]] virtual Result<void> putTransfer(const std::string& resolvedUrl,
                                                 std::string_view content) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ByteStream>> getTransfer(
      const std::string& resolvedUrl) = 0;
  // Process manager.
  [[nodiscard]] virtual Result<int64_t> startProgram(const std::string& vmId,
                                                     const GuestAuth& auth,
                                                     const ProgramSpec& spec) = 0;
  [[nodiscard]] virtual Result<std::vector<GuestProcessInfo>> listProcesses(
      const std::string& vmId, const GuestAuth& auth, const std::vector<int64_t>& pids) = 0;
};

}  // namespace brevik::mgmt
