// The simulator process: one HTTPS port on 127.0.0.1 serving the Supervisor's API server, the
// API servers of simulated workload clusters (each under /workload/<ns>/<name>), and extra routes
// registered by controllers (such as the automation server's kubeconfig endpoint).
//
//   SimOptions o; o.dir = "/tmp/x"; o.ns = "ns1";
//   auto sim = Simulator::start(o);                  // listening; files written into o.dir
//   auto wl = (*sim)->addApiServer(workloadPrefix("ns1", "c1"), {.gitVersion = "v1.31.4"});
//   auto kc = (*sim)->kubeconfig(wl->prefix(), "c1", Credential::ClientCertificate, "");
//   (*sim)->addRoute("GET", "/pellar/", handler, RouteAuth::None);
//   (*sim)->scheduler().schedule(std::chrono::minutes(1), [&] { ... });
//
// Every request is authenticated (client certificate signed by the CA, or a bearer token known
// to the instance addressed; 401 otherwise), passed through the fault rules, served, and logged
// as one JSON line in DIR/requests.log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiserver.hpp"
#include "faults.hpp"
#include "http.hpp"
#include "scheduler.hpp"
#include "tls.hpp"

namespace httplib {
class SSLServer;
}

namespace sim {

struct SimOptions {
  std::string dir;  // where kubeconfig, token.kubeconfig, nimbra-config.yaml, ready and
                    // requests.log go; "" writes nothing
  int port = 0;     // 0: an ephemeral port
  std::string ns;   // namespace created at start and set in the kubeconfig context
  std::vector<std::string> crds;    // CustomResourceDefinition files or folders, loaded first
  std::vector<std::string> seeds;   // multi-document YAML files loaded at start
  std::string scenario;             // scenario file for the controllers engine
  std::vector<std::string> faults;  // fault SPECs (see faults.hpp)
  double timeScale = 1.0;
  VersionInfo version;  // the Supervisor's reported version
  // Lifetime of list continue tokens (--continue-ttl); none: they never expire.
  std::optional<std::chrono::milliseconds> continueLifetime;
};

enum class Credential { ClientCertificate, Token };
enum class RouteAuth { Required, None };

// "/workload/<ns>/<name>".
std::string workloadPrefix(std::string_view ns, std::string_view name);

class Simulator {
 public:
  using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

  // Creates the CA and certificates, loads seeds, binds and starts serving on a background
  // thread, then writes the files into opts.dir (`ready` last). Controllers are not installed
  // here: main() calls installControllers() before the files are written.
  [[nodiscard]] static brevik::Result<std::unique_ptr<Simulator>> create(SimOptions opts);
  ~Simulator();  // stops serving

  // Starts serving (bind happened in create()).
  [[nodiscard]] brevik::Result<void> serve();
  // Writes kubeconfig, token.kubeconfig, nimbra-config.yaml, then ready.
  [[nodiscard]] brevik::Result<void> writeFiles();
  // Stops the server, ends watches and the scheduler; idempotent.
  void stop();

  const SimOptions& options() const { return opts_; }
  int port() const { return port_; }
  std::string url() const;  // "https://127.0.0.1:PORT"
  Scheduler& scheduler() { return *scheduler_; }
  FaultSet& faults() { return faults_; }
  const CertAuthority& ca() const { return *ca_; }

  // The Supervisor's API server.
  ApiServer& supervisor() { return *supervisor_; }

  // Mounts a new API server instance at `prefix` (replacing one already there).
  std::shared_ptr<ApiServer> addApiServer(const std::string& prefix, VersionInfo version);
  void removeApiServer(const std::string& prefix);
  std::shared_ptr<ApiServer> apiServer(const std::string& prefix) const;

  // An admin kubeconfig (YAML) for the instance at `prefix`: cluster, user and context all named
  // `name`, server url()+prefix, the CA embedded, and either a fresh client certificate
  // (CN=kubernetes-admin, O=system:masters) or a fresh bearer token registered with the
  // instance. `ns` (optional) becomes the context's namespace.
  [[nodiscard]] brevik::Result<std::string> kubeconfig(const std::string& prefix,
                                                       const std::string& name, Credential cred,
                                                       const std::string& ns = {});

  // Extra routes, matched by method and path prefix before the API servers (longest prefix
  // first). With RouteAuth::None the handler does its own checks (req.user is still filled in
  // when a client certificate was presented).
  void addRoute(const std::string& method, const std::string& pathPrefix, RouteHandler handler,
                RouteAuth auth = RouteAuth::Required);

  // Loads the CustomResourceDefinitions of a YAML or JSON file, or of every *.yaml, *.yml and
  // *.json file of a folder (in name order), into the Supervisor's store: each one serves its
  // kind, replacing a built-in definition of the same kind. Anything else in those files, or a
  // second loaded definition of a kind in a group, is an error.
  [[nodiscard]] brevik::Result<void> loadCrds(const std::string& path);

  // Loads multi-document YAML objects (status included) into the Supervisor's store.
  [[nodiscard]] brevik::Result<void> loadSeed(const std::string& path);

 private:
  struct Route {
    std::string method;
    std::string prefix;
    RouteHandler handler;
    RouteAuth auth;
  };
  explicit Simulator(SimOptions opts);
  void dispatch(const void* httpReq, void* httpRes);
  void logRequest(const std::string& verb, const std::string& path, const std::string& query,
                  int status, double ms);

  SimOptions opts_;
  std::unique_ptr<CertAuthority> ca_;
  CertAndKey serverCert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<Scheduler> scheduler_;
  FaultSet faults_;
  std::shared_ptr<ApiServer> supervisor_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ApiServer>> servers_;  // by prefix ("" = supervisor)
  std::vector<Route> routes_;
  std::mutex logMu_;
  int logFd_ = -1;
  std::atomic<bool> stopped_{false};
  std::map<std::string, std::string> loadedKinds_;  // "Kind.group" -> the file defining it
};

// Writes `data` to `path` atomically (temp file in the same folder, then rename) with `mode`.
[[nodiscard]] brevik::Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                                                   unsigned mode);

// Installs the controllers engine and the scenario into a created simulator (defined by the
// controllers engine in controllers/; called by main() before the files are written).
[[nodiscard]] brevik::Result<void> installControllers(Simulator& sim);

}  // namespace sim
