/*
 * Runs a simulated management service over HTTPS on loopback. create builds certificates, log and
 * listener and binds the port; serve starts the listening thread and stop ends it. Requests enter
 * handle, which gives /sim paths to controlCall; for the rest it finds the route, counts the call,
 * looks up a session or transfer, lets an injected fault take the answer's place, and picks the
 * method for that group of operations. Most of these return an Answer or a fault for handle to
 * send, while transferCall and controlCall fill the response themselves. Handlers run on several
 * threads, so the call counters and the log have mutexes.
 */
#include "server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "simkit/listen.hpp"
#include "simulator.hpp"  // writeFileAtomic
#include "tls.hpp"

namespace mgmtsim {

using brevik::fail;
using brevik::Result;
using Ms = std::chrono::milliseconds;

// State of one request, kept on handle's stack. It refers to httplib's request and response, so it
// must not outlive the handler.
struct Server::Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // set for PUT bodies, which are streamed
  // Set before the reader is run, so that no later path tries to read the same body twice.
  bool bodyTaken = false;
  std::string operation;
  std::string vm;
  std::map<std::string, std::string> params;  // path parameters
  std::string user;                           // the session's user
  // An injected transport fault cut the connection; the log then shows status 0.
  bool dropped = false;
  bool answered = false;
};

// The result of a call that succeeded; faults travel as the error side of Reply. Answer{204,
// nullptr} makes a null body, for which handle sets no content.
struct Server::Answer {
  int status = 200;
  Json body;  // null: no content
};

namespace {

constexpr std::string_view kSessionHeader = "X-Mgmt-Session";
constexpr std::string_view kSsoHeader = "X-Sso-Session";
// Passed to each single helper write, read and answer, so it is no limit on a transfer as a whole.
constexpr Ms kTransferTimeout{60000};

struct RouteDef {
  std::string_view method;
  std::string_view pattern;  // "{name}" segments are parameters
  std::string_view operation;
};

// The operation name drives the counters, the fault rules and the dispatch. Several methods treat
// their last operation as the fall-through: DeletePrincipal in ssoCall, RemoveEntityPermission in
// authzCall, ListProcesses in guestCall, GetTransfer in transferCall. A new route therefore needs
// its own branch there, or it runs as that last one. The array size must be raised with it.
constexpr std::array<RouteDef, 23> kRoutes = {{
    {"POST", "/sdk/session", "Login"},
    {"GET", "/sdk/session", "KeepAlive"},
    {"DELETE", "/sdk/session", "Logout"},
    {"POST", "/sts/token", "IssueToken"},
    {"POST", "/sso/login", "SsoLogin"},
    {"GET", "/sso/password-policy", "PasswordPolicy"},
    {"POST", "/sso/person-users", "CreatePersonUser"},
    {"GET", "/sso/person-users/{name}", "FindPersonUser"},
    {"POST", "/sso/groups/{group}/members", "AddUsersToGroup"},
    {"DELETE", "/sso/principals/{name}", "DeletePrincipal"},
    {"GET", "/sdk/roles", "RoleList"},
    {"POST", "/sdk/roles", "AddRole"},
    {"DELETE", "/sdk/roles/{id}", "RemoveRole"},
    {"POST", "/sdk/permissions/{entity}", "SetEntityPermissions"},
    {"DELETE", "/sdk/permissions/{entity}", "RemoveEntityPermission"},
    {"POST", "/sdk/vm/{vm}/guest/files/to-guest", "InitiateFileTransferToGuest"},
    {"POST", "/sdk/vm/{vm}/guest/files/from-guest", "InitiateFileTransferFromGuest"},
    {"POST", "/sdk/vm/{vm}/guest/files/move", "MoveFile"},
    {"POST", "/sdk/vm/{vm}/guest/files/delete", "DeleteFile"},
    {"POST", "/sdk/vm/{vm}/guest/processes/start", "StartProgram"},
    {"POST", "/sdk/vm/{vm}/guest/processes/list", "ListProcesses"},
    {"PUT", "/guestFile", "PutTransfer"},
    {"GET", "/guestFile", "GetTransfer"},
}};

// The returned views point into path, which must outlive them. "/sdk/roles" gives "sdk" and
// "roles".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A route fits when the method, the number of segments and the fixed segments are equal; the first
// fit wins. POST "/sdk/vm/vm-1/guest/files/move" yields MoveFile with vm = "vm-1". Without a match
// the result is null and params stays as it was.
const RouteDef* matchRoute(std::string_view method, std::string_view path,
                           std::map<std::string, std::string>& params) {
  auto have = segments(path);
  for (const auto& route : kRoutes) {
    if (route.method != method) continue;
    auto want = segments(route.pattern);
    if (want.size() != have.size()) continue;
    std::map<std::string, std::string> found;
    bool ok = true;
    for (size_t i = 0; i < want.size() && ok; ++i) {
      if (want[i].starts_with('{')) {
        // Takes off the braces: "{vm}" has 4 characters, so substr(1, 2) leaves "vm".
        found[std::string(want[i].substr(1, want[i].size() - 2))] = std::string(have[i]);
      } else {
        ok = want[i] == have[i];
      }
    }
    if (ok) {
      params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

Fault badParameter(std::string_view what) {
  return makeFault("InvalidArgument",
                   fmt::format("A specified parameter was not correct: {}", what));
}

// An absent body counts as an empty object, so a call that needs a field complains about that
// field by name. Parsing is told not to throw: bad JSON gives a discarded value, which fails the
// object test just as an array or a number does.
Reply<Json> jsonBody(const httplib::Request& req) {
  if (req.body.empty()) return Json::object();
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return brevik::unexpected(badParameter("the body is not a JSON object"));
  return body;
}

// A missing key, a null and a value of another type give the same fault, which names the key.
Reply<std::string> text(const Json& o, const char* key) {
  if (!o.contains(key) || !o[key].is_string()) return brevik::unexpected(badParameter(key));
  return o[key].get<std::string>();
}

// Missing and null both become "", so the caller cannot tell them from an empty string that was
// sent. A value of another type is still a fault.
Reply<std::string> optionalText(const Json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::string();
  return text(o, key);
}

// `otherwise` stands in for a missing or null value. The string "true" is refused, not converted.
Reply<bool> flag(const Json& o, const char* key, bool otherwise) {
  if (!o.contains(key) || o[key].is_null()) return otherwise;
  if (!o[key].is_boolean()) return brevik::unexpected(badParameter(key));
  return o[key].get<bool>();
}

// Missing or null gives an empty list; a single entry that is not a string fails the whole list.
Reply<std::vector<std::string>> texts(const Json& o, const char* key) {
  std::vector<std::string> out;
  if (!o.contains(key) || o[key].is_null()) return out;
  if (!o[key].is_array()) return brevik::unexpected(badParameter(key));
  for (const auto& v : o[key]) {
    if (!v.is_string()) return brevik::unexpected(badParameter(key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Reply<GuestAuth> guestAuth(const Json& body) {
  if (!body.contains("auth") || !body["auth"].is_object())
    return brevik::unexpected(badParameter("auth"));
  GuestAuth a;
  a.username = MGMT_TRY(text(body["auth"], "username"));
  a.password = MGMT_TRY(text(body["auth"], "password"));
  return a;
}

// Without details the fields stay empty, which is no fault; the same goes for single fields left
// out of the object.
Reply<PersonDetails> personDetails(const Json& body) {
  PersonDetails d;
  if (!body.contains("details") || body["details"].is_null()) return d;
  const Json& j = body["details"];
  if (!j.is_object()) return brevik::unexpected(badParameter("details"));
  d.firstName = MGMT_TRY(optionalText(j, "firstName"));
  d.lastName = MGMT_TRY(optionalText(j, "lastName"));
  d.emailAddress = MGMT_TRY(optionalText(j, "emailAddress"));
  d.description = MGMT_TRY(optionalText(j, "description"));
  return d;
}

// The caller owns both results and must free them even on false, since one of the two may have
// been read before the other failed.
bool loadPem(const std::string& certPem, const std::string& keyPem, X509** cert, EVP_PKEY** key) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  return *cert && *key;
}

// The last form is an IPv4 loopback address as an IPv6 socket reports it.
bool loopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

}  // namespace

// The stores are built from opts_ because options has been moved from by then, and authz_ asks
// directory_ for the administrator's name. Members are initialised in the order the class declares
// them, so opts_ must come before its users and directory_ before authz_.
Server::Server(ServerOptions options)
    : opts_(std::move(options)),
      directory_(opts_.domain, opts_.adminName, opts_.adminPassword),
      sessions_(opts_.sessionIdle),
      ssoSessions_(opts_.sessionIdle),
      authz_(directory_.adminPrincipal()),
      guest_(opts_.helperExe) {
  directory_.setPolicy(opts_.policy);
}

// The log is closed after stop has joined the listening thread, as running calls still write to
// it.
Server::~Server() {
  stop();
  if (logFd_ >= 0) ::close(logFd_);
}

std::string Server::address() const {
  return fmt::format("127.0.0.1:{}", port_);
}

const std::string& Server::caPem() const {
  return ca_->caPem();
}

// Does the steps that can fail before a thread exists: on an error the unique_ptr destroys the
// half-built Server, whose stop copes with a missing http_ and a thread that was never started.
Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  if (options.adminPassword.empty()) return fail("the administrator needs a password");
  std::unique_ptr<Server> s(new Server(std::move(options)));
  // A spec that does not parse stops the start, so a mistyped fault rule cannot go unnoticed.
  for (const auto& spec : s->opts_.faults) s->faults_.add(BREVIK_TRY(parseFaultSpec(spec)));
  for (const auto& [id, pid] : s->opts_.vms) {
    if (auto r = s->guest_.addVm(id, pid); !r)
      return fail(fmt::format("VM {}: {}", id, r.error().message), brevik::ErrorKind::Invalid);
  }
  s->ca_ = BREVIK_TRY_WRAP(sim::CertAuthority::create("mgmt-sim-ca"), "creating the CA");
  sim::CertAndKey serverCert =
      BREVIK_TRY_WRAP(s->ca_->issueServer(), "issuing the server certificate");

  if (!s->opts_.dir.empty()) {
    std::string logPath = s->opts_.dir + "/requests.log";
    s->logFd_ = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s->logFd_ < 0)
      return fail(fmt::format("opening {}: {}", logPath, std::strerror(errno)),
                  brevik::ErrorKind::Io);
  }

  // httplib runs this callback inside the SSLServer constructor, which is why it may refer to the
  // local serverCert. Returning false leaves the server invalid, and is_valid below reports it.
  s->http_ = std::make_unique<httplib::SSLServer>([&serverCert](SSL_CTX& ctx) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadPem(serverCert.certPem, serverCert.keyPem, &cert, &key)) {
      X509_free(cert);
      EVP_PKEY_free(key);
      return false;
    }
    bool ok = SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    // The context holds its own references once the two calls have succeeded, so ours are released
    // either way.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    return true;
  });
  // Wipes the private key's PEM text, no longer needed now that the context holds the parsed key.
  // It must stay after the constructor above, which reads it.
  OPENSSL_cleanse(serverCert.keyPem.data(), serverCert.keyPem.size());
  if (!s->http_->is_valid()) return fail("setting up TLS failed");
  // An httplib worker stays with a connection while it is kept alive, so 32 is also the number of
  // connections served at once. httplib owns the pool and deletes it.
  s->http_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  s->http_->set_tcp_nodelay(true);
  s->http_->set_keep_alive_max_count(100000);
  s->http_->set_keep_alive_timeout(5);
  s->http_->set_read_timeout(60);
  s->http_->set_write_timeout(60);
  // The handlers keep this plain pointer; it stays valid when the unique_ptr is returned, since
  // the Server itself does not move.
  Server* self = s.get();
  httplib::Server::Handler plain = [self](const httplib::Request& req, httplib::Response& res) {
    self->handle(req, res, nullptr);
  };
  httplib::Server::HandlerWithContentReader streamed =
      [self](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) { self->handle(req, res, &reader); };
  // The pattern takes any path, as routing is left to handle. Unknown paths thus get a JSON fault
  // and a log line instead of httplib's own 404.
  s->http_->Get(".*", plain);
  s->http_->Post(".*", plain);
  s->http_->Delete(".*", plain);
  s->http_->Put(".*", plain);  // PUTs without a body
  s->http_->Put(".*", streamed);

  // The port is bound here but served later, so address and writeFiles already work between create
  // and serve.
  s->port_ = BREVIK_TRY(simkit::bindLoopback(*s->http_, s->opts_.port));
  return s;
}

// listen_after_bind blocks until http_->stop, hence the thread. Calling this again while the
// thread is joinable changes nothing.
Result<void> Server::serve() {
  if (thread_.joinable()) return {};
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return {};
}

// "ready" is written last: whoever waits for it finds the certificate, the address and, if asked
// for, the password file in place. Without a directory nothing is written and that counts as
// success.
Result<void> Server::writeFiles() {
  if (opts_.dir.empty()) return {};
  const std::string& dir = opts_.dir;
  BREVIK_CHECK(sim::writeFileAtomic(dir + "/ca.crt", ca_->caPem(), 0644));
  BREVIK_CHECK(sim::writeFileAtomic(dir + "/address", address() + "\n", 0644));
  if (opts_.writeAdminPassword)
    BREVIK_CHECK(sim::writeFileAtomic(dir + "/admin-password", opts_.adminPassword, 0600));
  BREVIK_CHECK(sim::writeFileAtomic(dir + "/ready", "https://" + address() + "\n", 0644));
  return {};
}

// The exchange lets one caller through, so an explicit stop followed by the destructor's is
// harmless. The thread is joined after http_->stop, because its listening loop would not end
// before that.
void Server::stop() {
  if (stopped_.exchange(true)) return;
  guest_.shutdown();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

// Appends one JSON object per line. The time is in milliseconds with three decimals: 1.23456 *
// 1000 rounds to 1235 and is written as 1.235.
void Server::logCall(const Call& call, int status, double ms) {
  if (logFd_ < 0) return;
  // The path only: a transfer's query holds its ticket. Headers (sessions) are never logged.
  Json line = {{"method", call.req.method},
               {"path", call.req.path},
               {"operation", call.operation},
               {"status", call.dropped ? 0 : status},
               {"ms", std::round(ms * 1000) / 1000}};
  if (!call.vm.empty()) line["vm"] = call.vm;
  // A path may hold bytes that are not UTF-8; with the default error handler dump would throw on
  // them, here they are replaced.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Handlers log from several threads; the lock keeps their lines apart.
  std::lock_guard lock(logMu_);
  (void)!::write(logFd_, text.data(), text.size());
}

// Groups are looked up anew on each check, so a change of membership counts from the next call on,
// without a new login.
Reply<void> Server::requirePrivilege(const std::string& user, const std::string& vm,
                                     std::string_view privilege) const {
  if (authz_.holds(user, directory_.groupsOf(user), vm, privilege)) return {};
  return refuse("NoPermission",
                fmt::format("Permission to perform this operation was denied. Required privilege "
                            "'{}' on '{}'.",
                            privilege, vm));
}

Reply<void> Server::requireAdministrator(const std::string& user) const {
  if (authz_.isAdministrator(user, directory_.groupsOf(user))) return {};
  return refuse("NoPermission",
                fmt::format("Permission to perform this operation was denied. Required: the "
                            "administrator role on '{}'.",
                            kRootFolder));
}

void Server::handle(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader) {
  auto start = std::chrono::steady_clock::now();
  Call call{req, res, reader};
  // The line is written when the call returns, before the answer goes out: a client holding its
  // answer can already read the line.
  struct LogOnReturn {
    // The object is declared after call and so destroyed before it, while the references are still
    // good.
    Server* self;
    Call& call;
    std::chrono::steady_clock::time_point start;
    // Runs on each way out of handle, so the return statements below need no logging of their own.
    // A download is logged before its body is streamed: the time leaves out the streaming, and a
    // stream that breaks off later still shows 200.
    ~LogOnReturn() {
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      self->logCall(call, call.res.status, ms);
    }
  } logOnReturn{this, call, start};

  // Whatever the answer, a streamed body the call did not read is read to its end, so that the
  // connection can carry the next request.
  auto drain = [&] {
    // Null for calls without a streamed body, and bodyTaken is already set when controlCall or an
    // earlier drain has read it; in both cases there is nothing to do.
    if (call.reader && !call.bodyTaken) {
      call.bodyTaken = true;
      (*call.reader)([](const char*, size_t) { return true; });
    }
  };
  // Turns the result of a call into the response. The body is drained first, so a refused PUT
  // leaves no unread bytes in front of the next request.
  auto send = [&](const Reply<Answer>& out) {
    drain();
    if (!out) {
      res.status = out.error().status;
      res.set_content(faultBody(out.error()).dump(), "application/json");
      return;
    }
    res.status = out->status;
    if (!out->body.is_null())
      res.set_content(out->body.dump(-1, ' ', false, Json::error_handler_t::replace),
                      "application/json");
  };

  // Control calls leave here, before the counters, the sessions and the fault rules. A test can
  // thus read the counters without changing them, and can clear a fault whatever that fault hits.
  if (req.path == "/sim" || req.path.starts_with("/sim/")) {
    call.operation = "control";
    if (!loopback(req.remote_addr)) {
      send(refuse("NoPermission", "Control calls are served to loopback callers only."));
      return;
    }
    controlCall(call);
    drain();
    return;
  }

  const RouteDef* route = matchRoute(req.method, req.path, call.params);
  if (!route) {
    send(refuse("NotFound", fmt::format("Unknown call {} {}.", req.method, req.path)));
    return;
  }
  call.operation = route->operation;
  {
    // Counted ahead of the session and fault checks, so calls that end in a refusal are in the
    // numbers too.
    std::lock_guard lock(callsMu_);
    ++calls_[call.operation];
  }
  // Needed early: the fault rules and the log line both use the VM.
  if (auto it = call.params.find("vm"); it != call.params.end()) call.vm = it->second;

  // The session, for every call but the logins and the token service.
  std::string_view family = std::string_view(req.path).substr(1, 3);
  bool transfer = req.path == "/guestFile";
  if ((family == "sdk" && call.operation != "Login") || transfer) {
    auto user = sessions_.use(req.get_header_value(std::string(kSessionHeader)));
    if (!user) return send(brevik::unexpected(user.error()));
    call.user = *user;
  } else if (family == "sso" && call.operation != "SsoLogin") {
    auto user = ssoSessions_.use(req.get_header_value(std::string(kSsoHeader)));
    if (!user) return send(brevik::unexpected(user.error()));
    call.user = *user;
  }
  Transfer ticket;
  if (transfer) {
    // Looked up before the fault rules because a transfer's path names no VM; the ticket supplies
    // it, so that a rule for one VM can hit its transfers. transferCall finds the ticket again for
    // itself.
    auto t = guest_.findTransfer(req.get_param_value("id"), call.user);
    if (!t) return send(brevik::unexpected(t.error()));
    ticket = *t;
    call.vm = ticket.vm;
  }

  // An injected fault comes before the dispatch, so none of the operation's own work has been done
  // when it strikes.
  if (auto rule = faults_.fire(call.operation, call.vm)) {
    if (rule->transport) {
      // Closed without a byte of an answer.
      call.dropped = true;
      // With both directions shut, the 500 set below cannot reach the client, which sees a broken
      // connection.
      if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      res.status = 500;
      return;
    }
    return send(brevik::unexpected(rule->fault));
  }

  // Transfers must be sent off first: call.vm is set for them as well, and the VM test further
  // down would take them for guest calls. What is left at the end are the role and permission
  // calls.
  if (transfer) return transferCall(call);
  if (family == "sdk" && call.operation == "Login") return send(sessionCall(call));
  if (call.operation == "KeepAlive" || call.operation == "Logout") return send(sessionCall(call));
  if (family == "sts" || family == "sso") return send(ssoCall(call));
  if (!call.vm.empty()) return send(guestCall(call));
  return send(authzCall(call));
}

// Login opens the session under the name that authenticate returns, and the reply carries that
// name, not the one typed. KeepAlive has no work left here, since handle has already used the
// session.
Reply<Server::Answer> Server::sessionCall(Call& call) {
  const auto& req = call.req;
  if (call.operation == "Login") {
    Json body = MGMT_TRY(jsonBody(req));
    std::string userName = MGMT_TRY(text(body, "userName"));
    std::string password = MGMT_TRY(text(body, "password"));
    std::string user = MGMT_TRY(directory_.authenticate(userName, password));
    std::string id = sessions_.open(user);
    return Answer{200, {{"sessionId", id}, {"userName", user}}};
  }
  if (call.operation == "KeepAlive") return Answer{200, {{"userName", call.user}}};
  sessions_.close(req.get_header_value(std::string(kSessionHeader)));
  return Answer{204, nullptr};
}

// Signing in takes two calls: IssueToken trades name and password for a token, and SsoLogin trades
// the token for an SSO session. These sessions are kept apart from the ones sessionCall opens, and
// one kind does not stand in for the other.
Reply<Server::Answer> Server::ssoCall(Call& call) {
  const auto& req = call.req;
  const std::string& op = call.operation;
  if (op == "IssueToken") {
    Json body = MGMT_TRY(jsonBody(req));
    std::string userName = MGMT_TRY(text(body, "userName"));
    std::string password = MGMT_TRY(text(body, "password"));
    std::string user = MGMT_TRY(directory_.authenticate(userName, password));
    return Answer{200, {{"token", tokens_.issue(user)}}};
  }
  if (op == "SsoLogin") {
    Json body = MGMT_TRY(jsonBody(req));
    std::string token = MGMT_TRY(text(body, "token"));
    std::string user = MGMT_TRY(tokens_.verify(token));
    // A token can outlast its user, so the directory is asked again. The answer for a deleted user
    // is the login fault, not a NotFound.
    if (!directory_.userExists(user))
      return refuse("InvalidLogin", std::string(kInvalidLoginMessage));
    if (!directory_.isMember(user, kAdministratorsGroup))
      return refuse("NoPermission",
                    fmt::format("Permission to perform this operation was denied: {} is not a "
                                "member of {}.",
                                user, kAdministratorsGroup));
    return Answer{200, {{"ssoSession", ssoSessions_.open(user)}}};
  }
  if (op == "PasswordPolicy") return Answer{200, policyJson(directory_.policy())};
  if (op == "CreatePersonUser") {
    Json body = MGMT_TRY(jsonBody(req));
    std::string name = MGMT_TRY(text(body, "name"));
    std::string password = MGMT_TRY(text(body, "password"));
    PersonDetails details = MGMT_TRY(personDetails(body));
    MGMT_CHECK(directory_.createUser(name, details, password));
    return Answer{201, Json::object()};
  }
  if (op == "FindPersonUser")
    return Answer{200, MGMT_TRY(directory_.findUser(call.params["name"]))};
  if (op == "AddUsersToGroup") {
    Json body = MGMT_TRY(jsonBody(req));
    if (!body.contains("principals") || !body["principals"].is_array())
      return brevik::unexpected(badParameter("principals"));
    // The list is read to its end before the directory is touched, so a malformed entry changes
    // nothing.
    std::vector<std::pair<std::string, std::string>> users;
    for (const auto& p : body["principals"]) {
      if (!p.is_object()) return brevik::unexpected(badParameter("principals"));
      users.emplace_back(MGMT_TRY(text(p, "name")), MGMT_TRY(text(p, "domain")));
    }
    MGMT_CHECK(directory_.addToGroup(call.params["group"], users));
    return Answer{204, nullptr};
  }
  // DeletePrincipal: its sessions end with it.
  std::string principal = MGMT_TRY(directory_.deletePrincipal(call.params["name"]));
  // Both session stores are cleared under the name deletePrincipal returns; otherwise an open
  // session would go on working for a user who no longer exists.
  sessions_.closeUser(principal);
  ssoSessions_.closeUser(principal);
  return Answer{204, nullptr};
}

// Roles and permissions. Order matters: RoleList is answered before the administrator check, while
// the changing operations come after it.
Reply<Server::Answer> Server::authzCall(Call& call) {
  const auto& req = call.req;
  const std::string& op = call.operation;
  if (op == "RoleList") return Answer{200, {{"roles", authz_.roleList()}}};
  MGMT_CHECK(requireAdministrator(call.user));
  if (op == "AddRole") {
    Json body = MGMT_TRY(jsonBody(req));
    std::string name = MGMT_TRY(text(body, "name"));
    auto privileges = MGMT_TRY(texts(body, "privileges"));
    return Answer{200, {{"id", MGMT_TRY(authz_.addRole(name, privileges))}}};
  }
  if (op == "RemoveRole") {
    // This local hides the text() helper inside the block.
    const std::string& text = call.params["id"];
    int id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole segment must be a number that fits an int: "12" passes, while "12x", an empty text
    // and 99999999999 are refused.
    if (ec != std::errc() || p != text.data() + text.size())
      return brevik::unexpected(badParameter("roleId"));
    // Left out, it means "true", the careful choice. Values other than the two words are refused,
    // so a typo cannot pass for "false".
    std::string failIfUsed =
        req.has_param("failIfUsed") ? req.get_param_value("failIfUsed") : "true";
    if (failIfUsed != "true" && failIfUsed != "false")
      return brevik::unexpected(badParameter("failIfUsed"));
    MGMT_CHECK(authz_.removeRole(id, failIfUsed == "true"));
    return Answer{204, nullptr};
  }
  const std::string& entity = call.params["entity"];
  // Worked out here for both remaining operations, but judged later: a malformed body is reported
  // before an unknown entity.
  bool entityKnown = entity == kRootFolder || guest_.vmExists(entity);
  if (op == "SetEntityPermissions") {
    Json body = MGMT_TRY(jsonBody(req));
    if (!entityKnown) return refuse("NotFound", std::string(kNotFoundMessage));
    if (!body.contains("permissions") || !body["permissions"].is_array())
      return brevik::unexpected(badParameter("permissions"));
    // Permissions are collected and checked first and set in one call below, so one bad entry
    // leaves the entity as it was.
    std::vector<Permission> perms;
    for (const auto& j : body["permissions"]) {
      if (!j.is_object()) return brevik::unexpected(badParameter("permissions"));
      Permission p;
      std::string principal = MGMT_TRY(text(j, "principal"));
      p.group = MGMT_TRY(flag(j, "group", false));
      p.propagate = MGMT_TRY(flag(j, "propagate", true));
      if (!j.contains("roleId") || !j["roleId"].is_number_integer())
        return brevik::unexpected(badParameter("roleId"));
      p.roleId = j["roleId"].get<int>();
      // Names are compared and stored in the directory's canonical form. The group flag decides
      // whether users or groups are searched, so a user's name sent with group = true is NotFound
      // unless a group has it too.
      auto canonical = directory_.principal(principal);
      bool known = canonical && (p.group ? directory_.groupExists(*canonical)
                                         : directory_.userExists(*canonical));
      if (!known || !authz_.roleExists(p.roleId))
        return refuse("NotFound", std::string(kNotFoundMessage));
      p.principal = *canonical;
      perms.push_back(std::move(p));
    }
    authz_.setPermissions(entity, perms);
    return Answer{204, nullptr};
  }
  // RemoveEntityPermission
  std::string group = req.has_param("group") ? req.get_param_value("group") : "false";
  // As with failIfUsed, just the two words count; left out, the principal is taken as a user.
  if (group != "true" && group != "false") return brevik::unexpected(badParameter("group"));
  auto canonical = directory_.principal(req.get_param_value("principal"));
  if (!entityKnown || !canonical) return refuse("NotFound", std::string(kNotFoundMessage));
  MGMT_CHECK(authz_.removePermission(entity, *canonical, group == "true"));
  return Answer{204, nullptr};
}

// Checks run in a fixed order: body, VM, the caller's privilege, then the guest credentials. An
// unknown VM is therefore NotFound even for a caller without privileges, and a caller lacking the
// privilege learns that before the credentials are looked at.
Reply<Server::Answer> Server::guestCall(Call& call) {
  const std::string& op = call.operation;
  const std::string& vm = call.vm;
  Json body = MGMT_TRY(jsonBody(call.req));
  if (!guest_.vmExists(vm)) return refuse("NotFound", std::string(kNotFoundMessage));
  // Upload, MoveFile and DeleteFile share the last case. A new operation not named here would ask
  // for the modify privilege too.
  std::string_view privilege = op == "StartProgram" ? kPrivilegeGuestExecute
                               : op == "InitiateFileTransferFromGuest" || op == "ListProcesses"
                                   ? kPrivilegeGuestQuery
                                   : kPrivilegeGuestModify;
  MGMT_CHECK(requirePrivilege(call.user, vm, privilege));
  GuestAuth auth = MGMT_TRY(guestAuth(body));

  if (op == "InitiateFileTransferToGuest") {
    std::string path = MGMT_TRY(text(body, "guestFilePath"));
    // Stays empty when no permissions are sent, which is different from an explicit 0.
    std::optional<unsigned> mode;
    if (body.contains("fileAttributes") && !body["fileAttributes"].is_null()) {
      const Json& attrs = body["fileAttributes"];
      if (!attrs.is_object()) return brevik::unexpected(badParameter("fileAttributes"));
      if (attrs.contains("posixPermissions") && !attrs["posixPermissions"].is_null()) {
        if (!attrs["posixPermissions"].is_number_unsigned())
          return brevik::unexpected(badParameter("fileAttributes.posixPermissions"));
        // JSON has no octal numbers, so mode 0644 arrives as 420. Negative numbers and fractions
        // have been refused above.
        mode = attrs["posixPermissions"].get<unsigned>();
      }
    }
    if (!body.contains("fileSize") || !body["fileSize"].is_number_integer())
      return brevik::unexpected(badParameter("fileSize"));
    int64_t size = body["fileSize"].get<int64_t>();
    bool overwrite = MGMT_TRY(flag(body, "overwrite", false));
    std::string url =
        MGMT_TRY(guest_.initiateUpload(call.user, vm, auth, path, mode, size, overwrite));
    return Answer{200, {{"url", url}}};
  }
  if (op == "InitiateFileTransferFromGuest") {
    std::string path = MGMT_TRY(text(body, "guestFilePath"));
    return Answer{200, MGMT_TRY(guest_.initiateDownload(call.user, vm, auth, path))};
  }
  if (op == "MoveFile") {
    std::string src = MGMT_TRY(text(body, "srcFilePath"));
    std::string dst = MGMT_TRY(text(body, "dstFilePath"));
    bool overwrite = MGMT_TRY(flag(body, "overwrite", false));
    MGMT_CHECK(guest_.moveFile(vm, auth, src, dst, overwrite));
    return Answer{204, nullptr};
  }
  if (op == "DeleteFile") {
    std::string path = MGMT_TRY(text(body, "filePath"));
    MGMT_CHECK(guest_.deleteFile(vm, auth, path));
    return Answer{204, nullptr};
  }
  if (op == "StartProgram") {
    if (!body.contains("spec") || !body["spec"].is_object())
      return brevik::unexpected(badParameter("spec"));
    const Json& j = body["spec"];
    ProgramSpec spec;
    spec.programPath = MGMT_TRY(text(j, "programPath"));
    spec.arguments = MGMT_TRY(optionalText(j, "arguments"));
    spec.workingDirectory = MGMT_TRY(optionalText(j, "workingDirectory"));
    spec.envVariables = MGMT_TRY(texts(j, "envVariables"));
    // The reply carries just the pid; how the program fares is asked for with ListProcesses.
    return Answer{200, {{"pid", MGMT_TRY(guest_.startProgram(vm, auth, spec))}}};
  }
  // ListProcesses
  std::vector<int64_t> pids;
  // A missing list, null and [] all reach listProcesses as an empty list.
  if (body.contains("pids") && !body["pids"].is_null()) {
    if (!body["pids"].is_array()) return brevik::unexpected(badParameter("pids"));
    for (const auto& p : body["pids"]) {
      if (!p.is_number_integer()) return brevik::unexpected(badParameter("pids"));
      pids.push_back(p.get<int64_t>());
    }
  }
  return Answer{200, MGMT_TRY(guest_.listProcesses(vm, auth, pids))};
}

// Moves the bytes of a transfer that an earlier guest call announced. handle returns straight
// after this, so each path here must set the response itself.
void Server::transferCall(Call& call) {
  const auto& req = call.req;
  auto& res = call.res;
  // Reads off an unread body like handle's drain, which transfers do not pass through. After the
  // upload loop bodyTaken is set and this part is skipped.
  auto answerFault = [&](const Fault& f) {
    if (call.reader && !call.bodyTaken) {
      call.bodyTaken = true;
      (*call.reader)([](const char*, size_t) { return true; });
    }
    res.status = f.status;
    res.set_content(faultBody(f).dump(), "application/json");
  };
  std::string id = req.get_param_value("id");
  auto found = guest_.findTransfer(id, call.user);
  if (!found) return answerFault(found.error());
  Transfer t = *found;

  if (call.operation == "PutTransfer") {
    if (!t.upload) return answerFault(makeFault("NotFound", std::string(kNotFoundMessage)));
    // The body must be exactly the announced size, said up front.
    std::string length = req.get_header_value("Content-Length");
    // The header must be a plain number equal to t.size: for an announced 100, "100" passes while
    // "99", "100x" and a missing header are refused.
    int64_t announced = -1;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (length.empty() || ec != std::errc() || p != length.data() + length.size() ||
        announced != t.size)
      return answerFault(badParameter(
          fmt::format("the upload must carry Content-Length {} (the announced fileSize)", t.size)));
    // Used up after the direction and length checks but before the helper starts: a request
    // refused above leaves the ticket alone, while a helper failure below does not bring it back.
    guest_.consumeTransfer(id);
    auto helper = guest_.beginUpload(t);
    if (!helper) return answerFault(helper.error());
    // Turns false at the first write that fails and stays so, which keeps later chunks from the
    // helper while the body is still read.
    bool fed = true;
    if (call.reader) {
      call.bodyTaken = true;
      bool complete = (*call.reader)([&](const char* data, size_t size) {
        if (fed) fed = (*helper)->write(data, size, kTransferTimeout);
        return true;  // read on to the end even when the helper has stopped
      });
      // The client broke off or the read failed, so the helper has seen a part of the file at
      // most.
      if (!complete) fed = false;
    } else if (!req.body.empty()) {
      fed = (*helper)->write(req.body.data(), req.body.size(), kTransferTimeout);
    }
    (*helper)->closeInput();
    // Asked for after the input is closed, since the helper needs to see the end of the data, and
    // even when feeding it failed.
    auto stored = (*helper)->answer(kTransferTimeout);
    (*helper)->reap(Ms(5000));
    // The helper's own fault goes first, as it says more than the general one about an early end.
    if (!stored) return answerFault(stored.error());
    if (!fed) return answerFault(badParameter("the upload ended early"));
    res.status = 200;
    return;
  }

  // GetTransfer
  if (t.upload) return answerFault(makeFault("NotFound", std::string(kNotFoundMessage)));
  guest_.consumeTransfer(id);
  auto started = guest_.beginDownload(t);
  if (!started) return answerFault(started.error());
  int64_t size = started->second;
  res.status = 200;
  // An empty file needs no provider, so the helper is not handed on and ends with this scope.
  if (size == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  // Streamed from the helper as the client reads: a file of any size passes through a small
  // buffer. A helper that stops short ends the connection before the announced length.
  std::shared_ptr<NodeHelper> helper(std::move(started->first));
  // httplib calls these after handle has returned, so nothing on this stack may be captured by
  // reference. std::function needs copyable captures, hence a shared_ptr that both lambdas hold.
  res.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [helper](size_t, size_t length, httplib::DataSink& sink) {
        // length is what is still to be sent. A file of 150000 bytes takes at least three rounds,
        // of at most 65536, 65536 and 18928 bytes; a short read just means more rounds.
        std::vector<char> buf(std::min<size_t>(length, 1 << 16));
        ssize_t n = helper->read(buf.data(), buf.size(), kTransferTimeout);
        // End of data, an error or a timeout before the full length: false makes httplib give up
        // the response.
        if (n <= 0) return false;
        return sink.write(buf.data(), static_cast<size_t>(n));
      },
      [helper](bool) { helper->kill(SIGKILL); });
}

// The test side of the simulator: it shows and changes the stores directly, without sessions or
// privileges. handle has already checked that the caller is on loopback.
void Server::controlCall(Call& call) {
  const auto& req = call.req;
  auto& res = call.res;
  auto reply = [&](int status, const Json& body) {
    res.status = status;
    if (!body.is_null())
      res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                      "application/json");
  };
  auto invalid = [&](const std::string& why) { reply(400, faultBody(badParameter(why))); };
  // A PUT body comes as a stream: read it whole (control bodies are small).
  std::string bodyText = req.body;
  if (call.reader) {
    // Tells the drain in handle that the stream has been read.
    call.bodyTaken = true;
    bool tooLong = false;
    (*call.reader)([&](const char* data, size_t size) {
      // 1 << 20 is 1048576 bytes: with 1048000 held, a chunk of 1000 goes over. The flag stays
      // set, so a smaller chunk after it is not appended behind the gap, and reading goes on to
      // the end for the sake of the connection.
      if (bodyText.size() + size > (1 << 20)) tooLong = true;
      if (!tooLong) bodyText.append(data, size);
      return true;
    });
    if (tooLong) return invalid("the body is longer than 1 MiB");
  }
  // An empty body becomes an empty object, so GET and DELETE pass the test below.
  Json body = bodyText.empty() ? Json::object() : Json::parse(bodyText, nullptr, false);
  if (!body.is_object()) return invalid("the body is not a JSON object");
  const std::string& path = req.path;
  const std::string& method = req.method;

  if (method == "GET" && path == "/sim/state") {
    // The stores are asked one after another with no common lock, so during other calls the parts
    // may come from slightly different moments.
    Json state = directory_.describe();
    Json authz = authz_.describe();
    Json guest = guest_.describe();
    state["roles"] = authz["roles"];
    state["permissions"] = authz["permissions"];
    state["sessions"] = sessions_.live();
    state["ssoSessions"] = ssoSessions_.live();
    state["vms"] = guest["vms"];
    state["transfers"] = guest["transfers"];
    state["faults"] = faults_.describe();
    return reply(200, state);
  }
  if (method == "GET" && path == "/sim/calls") {
    // Held until the reply is built, because handlers on other threads add to calls_.
    std::lock_guard lock(callsMu_);
    if (req.has_param("operation")) {
      std::string op = req.get_param_value("operation");
      // A misspelt name is a 400; a known operation that has not been called yet gives count 0.
      if (!knownOperation(op)) return invalid("unknown operation " + op);
      auto it = calls_.find(op);
      return reply(200, {{"operation", op}, {"count", it == calls_.end() ? 0 : it->second}});
    }
    return reply(200, {{"calls", calls_}});
  }
  if (method == "POST" && path == "/sim/faults") {
    auto rule = faultFromJson(body);
    if (!rule) return invalid(rule.error().message());
    faults_.add(std::move(*rule));
    return reply(201, Json::object());
  }
  if (method == "DELETE" && path == "/sim/faults") {
    faults_.clear();
    return reply(204, nullptr);
  }
  if (method == "PUT" && path == "/sim/password-policy") {
    auto policy = policyFromJson(body, directory_.policy());
    // On a fault setPolicy is not reached and the old policy stays in force.
    if (!policy) return invalid(policy.error().message());
    directory_.setPolicy(*policy);
    return reply(200, policyJson(*policy));
  }
  if (method == "POST" && path == "/sim/vms") {
    if (!body.contains("id") || !body["id"].is_string() || !body.contains("pid") ||
        !body["pid"].is_number_integer())
      return invalid("a VM is {\"id\": \"vm-1\", \"pid\": 1234}");
    auto added = guest_.addVm(body["id"].get<std::string>(), body["pid"].get<pid_t>());
    if (!added) return reply(added.error().status, faultBody(added.error()));
    return reply(201, Json::object());
  }
  if (method == "POST" && path == "/sim/users") {
    // A person user as an earlier run may have left it, with its groups, and optionally a role
    // and that role's permission.
    auto name = text(body, "name");
    if (!name) return invalid("name");
    auto password = optionalText(body, "password");
    auto details = personDetails(body);
    auto groups = texts(body, "groups");
    // An empty groups list is fine; this catches values of the wrong type.
    if (!password || !details || !groups) return invalid("password, details or groups");
    // A password made up here is not part of the reply, so a caller who wants to log in as this
    // user must send one.
    std::string secret = password->empty() ? randomPassword(20) : *password;
    Json out = Json::object();
    // The lambda lets the MGMT_ macros leave at the first fault, with one place below to answer
    // it. The steps run in order and are not undone: when the permission fails, the user, the
    // groups and a new role remain.
    auto result = [&]() -> Reply<void> {
      MGMT_CHECK(directory_.createUser(*name, *details, secret, true));
      for (const auto& g : *groups)
        MGMT_CHECK(directory_.addToGroup(g, {{*name, directory_.domain()}}));
      std::string principal = *name + "@" + directory_.domain();
      out["principal"] = principal;
      std::optional<int> roleId;
      // A "role" object makes a new role and wins over "roleId", which must name an existing one.
      // With neither, the user gets no role.
      if (body.contains("role") && body["role"].is_object()) {
        std::string roleName = MGMT_TRY(text(body["role"], "name"));
        auto privileges = MGMT_TRY(texts(body["role"], "privileges"));
        roleId = MGMT_TRY(authz_.addRole(roleName, privileges));
        out["roleId"] = *roleId;
      } else if (body.contains("roleId") && body["roleId"].is_number_integer()) {
        roleId = body["roleId"].get<int>();
        if (!authz_.roleExists(*roleId)) return refuse("NotFound", std::string(kNotFoundMessage));
      }
      if (body.contains("permission") && body["permission"].is_object()) {
        // A permission binds a principal to a role, so one of the two branches above must have
        // supplied it.
        if (!roleId) return brevik::unexpected(badParameter("a permission needs a role"));
        const Json& pj = body["permission"];
        std::string entity = MGMT_TRY(optionalText(pj, "entity"));
        // Left out, the entity is the root folder.
        if (entity.empty()) entity = kRootFolder;
        if (entity != kRootFolder && !guest_.vmExists(entity))
          return refuse("NotFound", std::string(kNotFoundMessage));
        // The false marks the principal as a user, not a group; propagate defaults to true, as in
        // SetEntityPermissions.
        Permission p{entity, principal, false, *roleId, MGMT_TRY(flag(pj, "propagate", true))};
        authz_.setPermissions(entity, {p});
      }
      return {};
    }();
    if (!result) return reply(result.error().status, faultBody(result.error()));
    return reply(201, out);
  }
  reply(404,
        faultBody(makeFault("NotFound", fmt::format("Unknown control call {} {}.", method, path))));
}

}  // namespace mgmtsim
