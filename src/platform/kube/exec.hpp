// Exec credential plug-ins (client.authentication.k8s.io v1 and v1beta1): a kubeconfig user that
// names a program which prints an ExecCredential with a bearer token or a client certificate.
//
// Credentials are cached in memory for the life of the process (never on disk), keyed by the
// plug-in's command line and environment, and fetched again when they expire or when the server
// rejects them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::kube {

struct ExecConfig {
  std::string apiVersion;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string command;     // a name looked up on PATH, or a path (relative: to the kubeconfig)
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;  // Never, IfAvailable, Always ("" = IfAvailable)
  Json clusterInfo;             // passed in KUBERNETES_EXEC_INFO when provideClusterInfo

  // Reads the "exec" object of a kubeconfig user.
  [[nodiscard]] static Result<ExecConfig> fromJson(const Json& exec);
};

struct ExecCredential {
  std::string token;
  std::string clientCertificateData;  // PEM
  std::string clientKeyData;          // PEM
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Parses the plug-in's standard output. Errors never quote the output (it holds secrets).
[[nodiscard]] Result<ExecCredential> parseExecCredential(std::string_view output,
                                                         std::string_view expectedApiVersion);

class ExecProvider {
 public:
  explicit ExecProvider(ExecConfig config);
  // The cached credential, or a fresh one from the plug-in when none is cached or it expired.
  [[nodiscard]] Result<ExecCredential> credential();
  // Forgets the cached credential (after the server answered 401 with it).
  void invalidate();

 private:
  ExecConfig config_;
  std::string key_;
};

}  // namespace brevik::kube
