// The management-server simulator: one HTTPS port on 127.0.0.1 serving the protocol of
// docs/management-protocol.md (sessions, token service, SSO administration, authorization
// manager, guest operations and transfers) and the control calls under /sim/.
//
//   ServerOptions o; o.dir = "/tmp/x"; o.adminPassword = "...";
//   auto s = Server::create(o);          // CA, certificate, state; bound to its port
//   (*s)->serve();                        // accepting on a background thread
//   (*s)->writeFiles();                   // ca.crt, address, admin-password, ready
//   ...
//   (*s)->stop();                         // kills the programs it started
//
// Every call is matched to its operation, counted, checked for its session, passed through the
// fault rules, served, and logged as one JSON line in DIR/requests.log (no credentials).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "authz.hpp"
#include "fault.hpp"
#include "faults.hpp"
#include "guest.hpp"
#include "sessions.hpp"
#include "sso.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace sim {
class CertAuthority;
}

namespace mgmtsim {

struct ServerOptions {
  std::string dir;  // ca.crt, address, admin-password, ready and requests.log; "" writes nothing
  int port = 0;     // 0: an ephemeral port
  std::string domain = "corp.local";
  std::string adminName = "administrator";
  std::string adminPassword;        // secret
  bool writeAdminPassword = false;  // it was generated: DIR/admin-password tells it
  std::chrono::milliseconds sessionIdle = std::chrono::minutes(30);
  std::vector<std::pair<std::string, pid_t>> vms;
  std::vector<std::string> faults;  // fault SPECs (faults.hpp)
  PasswordPolicy policy;
  std::string helperExe = "/proc/self/exe";
};

class Server {
 public:
  [[nodiscard]] static brevik::Result<std::unique_ptr<Server>> create(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] brevik::Result<void> serve();
  [[nodiscard]] brevik::Result<void> writeFiles();
  // Stops accepting, kills the started programs and reaps their helpers. Idempotent.
  void stop();
  // Kills the started programs and reaps their helpers, leaving the port open (the last step
  // of a process about to exit).
  void stopPrograms() { guest_.shutdown(); }

  std::string address() const;  // "127.0.0.1:PORT"
  const std::string& caPem() const;

 private:
  explicit Server(ServerOptions options);
  struct Call;
  struct Answer;

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void logCall(const Call& call, int status, double ms);

  // Protocol calls by family.
  Reply<Answer> sessionCall(Call& call);
  Reply<Answer> ssoCall(Call& call);
  Reply<Answer> authzCall(Call& call);
  Reply<Answer> guestCall(Call& call);
  void transferCall(Call& call);
  // Control calls under /sim/.
  void controlCall(Call& call);

  Reply<void> requirePrivilege(const std::string& user, const std::string& vm,
                               std::string_view privilege) const;
  Reply<void> requireAdministrator(const std::string& user) const;

  ServerOptions opts_;
  std::unique_ptr<sim::CertAuthority> ca_;
  std::unique_ptr<httplib::SSLServer> http_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  int port_ = 0;
  int logFd_ = -1;
  std::mutex logMu_;

  Directory directory_;
  SessionStore sessions_;
  SessionStore ssoSessions_;
  TokenService tokens_;
  Authorization authz_;
  GuestService guest_;
  FaultSet faults_;
  std::mutex callsMu_;
  std::map<std::string, int64_t> calls_;
};

}  // namespace mgmtsim
