// The simulators listen on the loopback address only: tests and the demo reach them there, and
// nothing else on the network can.
//
//   int port = BREVIK_TRY(simkit::bindLoopback(*server, opts.port));   // 0: any free port
//   std::thread([&] { server->listen_after_bind(); });
#pragma once

#include <fmt/format.h>

#include "util/error.hpp"

namespace simkit {

inline constexpr const char* kLoopback = "127.0.0.1";

// Binds an HTTP(S) server (cpp-httplib's interface) to 127.0.0.1:`port`, or to a free port when
// `port` is 0; the port bound, or an Io error naming the address.
template <class Server>
[[nodiscard]] brevik::Result<int> bindLoopback(Server& server, int port) {
  if (port > 0) {
    if (!server.bind_to_port(kLoopback, port))
      return brevik::fail(fmt::format("listening on {}:{} failed", kLoopback, port),
                          brevik::ErrorKind::Io);
    return port;
  }
  port = server.bind_to_any_port(kLoopback);
  if (port <= 0)
    return brevik::fail(fmt::format("listening on {} failed", kLoopback), brevik::ErrorKind::Io);
  return port;
}

}  // namespace simkit
