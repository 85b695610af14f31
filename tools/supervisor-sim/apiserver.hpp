// One simulated Kubernetes API server: discovery (aggregated and legacy), /version, the OpenAPI
// documents kubectl asks for, CRUD with patches and the status subresource, lists, watches and
// Table views, all over one ObjectStore. The Supervisor is one instance; every simulated
// workload cluster is another, mounted under its own URL prefix on the same HTTPS port.
//
// Authentication happens before handle() (see Simulator); handle() sees the user already set.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http.hpp"
#include "store.hpp"

namespace sim {

struct VersionInfo {
  std::string gitVersion = "v1.32.0";  // "v<major>.<minor>.<patch>[+suffix]"
  std::string platform = "linux/amd64";
};

class ApiServer {
 public:
  // prefix: "" for the Supervisor, "/workload/<ns>/<name>" for a workload cluster.
  // Core types are registered; the Namespaces "default", "kube-system" and "kube-public" exist.
  ApiServer(std::string prefix, VersionInfo version);
  ~ApiServer();

  const std::string& prefix() const { return prefix_; }
  ObjectStore& store() { return store_; }
  const VersionInfo& version() const { return version_; }
  void setVersion(VersionInfo v);

  // Bearer tokens this instance accepts, with the user each one stands for.
  void addToken(const std::string& token, const std::string& user);
  // The user of a known token.
  bool tokenUser(const std::string& token, std::string& user) const;

  // Serves one request (path relative to the prefix).
  HttpResponse handle(const HttpRequest& req);

  // How long a list's continue token stays good, from the first page (none: for ever). An
  // older token is answered 410 Gone, reason Expired, as a server that compacted that version.
  void setContinueLifetime(std::optional<std::chrono::milliseconds> lifetime);

  // Ends open watch streams (server shutdown).
  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  struct Target;
  HttpResponse serve(const HttpRequest& req);
  HttpResponse discovery(const HttpRequest& req, const std::vector<std::string>& parts);
  HttpResponse openapi(const HttpRequest& req, const std::vector<std::string>& parts);
  HttpResponse resource(const HttpRequest& req, Target& target);
  HttpResponse watch(const HttpRequest& req, const Target& target);
  HttpResponse list(const HttpRequest& req, const Target& target);

  std::string prefix_;
  VersionInfo version_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  ObjectStore store_;
  std::atomic<bool> stopping_{false};
  std::optional<std::chrono::milliseconds> continueLifetime_;
};

// A Status object of a failed request: {"kind":"Status","status":"Failure","message":...,
// "reason":...,"code":...}, the code and reason following the error's kind.
HttpResponse statusResponse(const Error& e, const std::string& name = {},
                            const std::string& group = {}, const std::string& kindOrResource = {});
int httpCodeOf(const Error& e);

}  // namespace sim
