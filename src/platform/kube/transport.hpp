// The HTTPS transport to a Kubernetes API server.
//
// `RestConfig` is what a kubeconfig context resolves to (server, TLS material, credentials,
// limits). `Transport` sends one request and returns the raw answer; the curl implementation
// keeps a small pool of easy handles over one shared connection cache, so that one client can
// serve several threads at once and reuses its TLS connections. Certificates and keys are handed
// to curl as in-memory blobs and never touch the disk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kube/exec.hpp"
#include "kube/kubeconfig.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"

namespace brevik::kube {

struct RestConfig {
  std::string host;  // https://host:port, maybe with a path prefix
  // TLS
  std::string caData;  // PEM bundle; empty = the system's trust store
  bool insecure = false;
  std::string tlsServerName;  // name checked against the server certificate (and sent as SNI)
  std::string proxyUrl;
  // Credentials (at most one kind is used; certificate and token may go together)
  std::string certData;  // PEM
  std::string keyData;   // PEM
  std::string bearerToken;
  std::string username;
  std::string password;
  std::shared_ptr<ExecProvider> exec;
  // Limits
  double qps = 5;  // client-side rate limit; 0 or less = none
  int burst = 10;
  Duration timeout{0};                                 // whole request; 0 = none
  Duration connectTimeout = std::chrono::seconds(30);  // TCP + TLS set-up
  Duration stallTimeout = std::chrono::seconds(30);    // nothing received; 0 = no limit
  std::string userAgent = "cluster";

  // A printable summary with every secret replaced by "--- REDACTED ---".
  std::string redacted() const;
};

// Resolves a context of the kubeconfig (the current one when `context` is empty) into a
// RestConfig: server, certificate authority (file or data), insecure-skip-tls-verify,
// tls-server-name, proxy-url, client certificate and key (file or data), token or tokenFile,
// username and password, exec plug-in. Errors name what is missing, e.g.
// "context was not found for specified context: x".
[[nodiscard]] Result<RestConfig> restConfigFromKubeconfig(const Kubeconfig& config,
                                                          std::string_view context);

struct Request {
  std::string method = "GET";
  std::string path;  // absolute path with query, e.g. /api/v1/namespaces/ns/secrets?limit=5
  std::string body;
  std::string contentType;  // of the body
  std::string accept = "application/json";
  // Further header lines, "Name: value".
  std::vector<std::string> headers;
};

struct Response {
  long status = 0;
  std::string body;
  std::string contentType;
};

// The body of a successful answer, read piece by piece while it arrives.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body; empty at its end. The text stays valid until the next call. A
  // transfer that breaks off is an error here, never a short body.
  [[nodiscard]] virtual Result<std::string_view> next() = 0;
};

// The most of a streamed body received and not yet taken by its reader: past it the transfer
// waits for the reader (a piece handed over is at most this plus one network read).
inline constexpr size_t kStreamBufferBytes = 256 * 1024;

// Reads a successful answer's body from the source; an error abandons the transfer.
using BodyConsumer = std::function<Result<void>(BodySource&)>;

// Sends requests to one server. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  // The server's base URL (no credentials).
  virtual std::string host() const = 0;
  // Any HTTP status is a Response; only transport failures are errors (see transportError).
  [[nodiscard]] virtual Result<Response> roundTrip(const Request& request) = 0;
  // The same, but the body of a 2xx answer goes to `consume` while it arrives instead of into
  // Response::body (which stays empty); other answers come back whole as from roundTrip. The
  // consumer's error is the call's error. This implementation reads the whole answer first.
  [[nodiscard]] virtual Result<Response> stream(const Request& request,
                                                const BodyConsumer& consume);
};

// A token bucket: `qps` tokens a second, at most `burst` saved up. Thread-safe.
class RateLimiter {
 public:
  RateLimiter(double qps, int burst);
  // Blocks until a token is available.
  void acquire();
  // How long acquire() would wait now, taking the token if it is free (for tests).
  Duration reserve();

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// The libcurl transport for the configuration.
[[nodiscard]] Result<std::shared_ptr<Transport>> newCurlTransport(const RestConfig& config);

}  // namespace brevik::kube
