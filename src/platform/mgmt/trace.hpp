// Call traces of the management-server client: with a trace folder set, one file per request
// and one per answer, NNNNNN-<method>-<call>.req.json and .res.json, each created new with mode
// 0600. Every value of a field named password, token, sessionId or ssoSession, and both session
// headers, are written as "--- REDACTED ---"; transfer bodies, and bodies that are not JSON
// (which could not be redacted), are written as their size only.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kube/transport.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::mgmt {

inline constexpr std::string_view kRedacted = "--- REDACTED ---";
inline constexpr std::string_view kSessionHeader = "X-Mgmt-Session";
inline constexpr std::string_view kSsoHeader = "X-Sso-Session";

// The value with every secret field's value replaced, at any depth.
Json redact(const Json& value);

// The <call> part of a trace file's name: the path without its query, every run of characters
// other than letters, digits and '_' as one '-' ("sdk-vm-vm-12-guest-processes-start").
std::string traceCallName(std::string_view path);

// Safe for concurrent use. A trace that cannot be written is reported once, as a warning, and
// the call goes on.
class Tracer {
 public:
  // An empty folder traces nothing.
  explicit Tracer(std::string dir) : dir_(std::move(dir)) {}

  // Writes the request: `body` redacted, or only `transferSize`. Returns the call's number for
  // its answer, 0 when nothing was written.
  uint64_t request(const kube::Request& req, std::string_view url, const Json* body,
                   std::optional<uint64_t> transferSize);
  // Writes the answer of call `n`: the status, the body (redacted) or only its size for a
  // transfer, and the error that ended the call, if any.
  void answer(uint64_t n, const kube::Request& req, long status, std::string_view body,
              std::optional<uint64_t> transferSize, const Error* error);

 private:
  int write(const std::string& name, const std::string& text) const;
  void warn(int err);

  std::string dir_;
  std::atomic<bool> warned_{false};
};

}  // namespace brevik::mgmt
