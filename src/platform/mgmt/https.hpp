// The management server's API over HTTPS (docs/management-protocol.md), on the plug-in's curl
// transport (kube/transport.hpp).
//
//   auto api = mgmt::newHttpsApi({.address = "10.0.0.5", .caFile = "/etc/ca.pem"});
//   if (!api && api.error().is(mgmt::kRootCaError)) ...   // the CA file could not be used
//
// The client keeps the management-server and SSO session ids, and the credentials of the last
// login (for the keep-alive's new login once the server has dropped the session), in memory
// only. With `traceDir` set, every call writes its request and its answer there, one file each,
// with every password, token and session id replaced.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mgmt/api.hpp"
#include "util/error.hpp"

namespace brevik::mgmt {

struct Options {
  // "host", "host:port", "[IPv6]" or "[IPv6]:port"; port 443 when absent.
  std::string address;
  // No verification of the server's certificate.
  bool insecure = false;
  // A PEM file of trusted root certificates, used instead of the system's trust store.
  std::string caFile;
  // The folder for call traces (made, with mode 0700, by the caller); empty for none.
  std::string traceDir;
  // Limits on reaching the server and on an answer that stops arriving.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
};

// Marks the errors of reading `caFile`: the file cannot be read or holds no PEM certificate.
inline constexpr Sentinel kRootCaError{"the root CA cannot be used"};

// A client of the server at `options.address`. Nothing is sent yet: the address and the CA file
// are checked here, the server is reached by the first call.
[[nodiscard]] Result<std::unique_ptr<Api>> newHttpsApi(Options options);

}  // namespace brevik::mgmt
