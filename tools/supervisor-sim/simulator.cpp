/*
 * Runs an HTTPS server on loopback that answers as several API servers at once, told apart by path
 * prefix. create() builds the parts in dependency order, loads the supervisor's store and binds
 * the port; serve() then accepts connections on a background thread, and stop() ends open streams
 * before it joins that thread. Each request passes through dispatch(), which applies faults, picks
 * a route or server, authenticates, and hands the answer to httplib. Routes and servers can change
 * while requests run, so mu_ guards both tables, while logMu_ only orders writes to the request
 * log.
 */
#include "simulator.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "simkit/listen.hpp"
#include "util/text.hpp"

namespace sim {

using brevik::fail;
using brevik::Result;

namespace {

// What the log line needs to know about the request being handled. dispatch() resets it on entry,
// because pool threads are reused and would otherwise carry over the previous request's values.
struct RequestTiming {
  std::chrono::steady_clock::time_point start;
  bool dropped = false;
};
thread_local RequestTiming tlTiming;

// Two lowercase hex digits per byte: randomHex(4) gives 8 characters, randomHex(32) a token of 64.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The user a verified client certificate stands for (its CN), or "".
std::string certUser(const SSL* ssl) {
  if (!ssl) return "";
  // This call returns a reference of its own, which is why the function frees it before returning.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "";
  std::string user;
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so this test means something
  // only after the null check above.
  if (SSL_get_verify_result(ssl) == X509_V_OK) {
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    // A verified certificate without a CN still needs a non-empty name, since dispatch() takes an
    // empty user for an unauthenticated request.
    user = cn[0] ? cn : "unknown";
  }
  X509_free(cert);
  return user;
}

// Lets a stream handler write to httplib's sink and find out when to stop. It holds references
// only, so it must not outlive the provider call that creates it.
class SinkAdapter : public StreamSink {
 public:
  SinkAdapter(httplib::DataSink& sink, int fd, const std::atomic<bool>& stopped)
      : sink_(sink), fd_(fd), stopped_(stopped) {}
  bool write(std::string_view chunk) override {
    if (!open()) return false;
    return sink_.write(chunk.data(), chunk.size());
  }
  bool open() const override {
    if (stopped_.load() || !sink_.is_writable()) return false;
    // Without a descriptor there is no socket to ask, so the sink's own answer decides.
    if (fd_ < 0) return true;
    // A timeout of 0 makes this a check, not a wait. POLLRDHUP reports a client that has closed
    // its side even while the stream has nothing to write, so an idle watch can end instead of
    // holding its thread.
    pollfd p{fd_, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    return true;
  }

 private:
  httplib::DataSink& sink_;
  int fd_;
  const std::atomic<bool>& stopped_;
};

// On success the caller owns both results and frees them.
bool loadPem(const std::string& certPem, const std::string& keyPem, X509** cert, EVP_PKEY** key) {
  // The BIOs read the strings in place without copying them; the parsed objects keep nothing that
  // points into them.
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  return *cert && *key;
}

}  // namespace

// There is no trailing slash: kubeconfig() appends the prefix straight to url(), and dispatch()
// expects the path to end there or go on with '/'.
std::string workloadPrefix(std::string_view ns, std::string_view name) {
  return fmt::format("/workload/{}/{}", ns, name);
}

// The data is written and synced under a temporary name first, so a reader of `path` finds either
// the old file or the whole new one.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp-" + randomHex(4);
  // O_EXCL refuses a name that already exists, so two writers cannot share a temporary file. The
  // mode given here is reduced by the umask (0644 under umask 077 becomes 0600), hence the fchmod
  // that follows.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    return fail(fmt::format("creating {}: {}", tmp, std::strerror(errno)), brevik::ErrorKind::Io);
  ::fchmod(fd, mode);
  size_t off = 0;
  // write() may take fewer bytes than offered, so the loop goes on from `off`. Empty data skips it
  // and yields an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the cleanup calls, which may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(fmt::format("writing {}: {}", tmp, std::strerror(err)), brevik::ErrorKind::Io);
    }
    off += static_cast<size_t>(n);
  }
  // The sync comes before the rename, so that the final name does not come to stand for data that
  // has not reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("writing {}: {}", tmp, std::strerror(errno)), brevik::ErrorKind::Io);
  }
  // rename() replaces an existing file in one step, but only within a file system; that is why the
  // temporary file sits next to its target.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("renaming {}: {}", tmp, std::strerror(err)), brevik::ErrorKind::Io);
  }
  return {};
}

Simulator::Simulator(SimOptions opts) : opts_(std::move(opts)) {}

// stop() joins the serving thread first, so no request is left to write to the log descriptor when
// it is closed.
Simulator::~Simulator() {
  stop();
  if (logFd_ >= 0) ::close(logFd_);
}

// Meaningful once create() has bound the port; until then port_ is 0.
std::string Simulator::url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

// A failing step returns early and destroys the half-built simulator, which runs stop(). That is
// why stop() tests whether the scheduler, the server and the thread exist.
Result<std::unique_ptr<Simulator>> Simulator::create(SimOptions opts) {
  std::unique_ptr<Simulator> s(new Simulator(std::move(opts)));
  s->ca_ = BREVIK_TRY_WRAP(CertAuthority::create("supervisor-sim-ca"), "creating the CA");
  s->serverCert_ = BREVIK_TRY_WRAP(s->ca_->issueServer(), "issuing the server certificate");
  s->scheduler_ = std::make_unique<Scheduler>(s->opts_.timeScale);
  for (const auto& spec : s->opts_.faults) s->faults_.add(BREVIK_TRY(parseFault(spec)));

  // supervisor_ and the entry under "" share one instance. Its empty prefix makes it the fallback
  // for paths that no other prefix claims.
  s->supervisor_ = std::make_shared<ApiServer>("", s->opts_.version);
  s->supervisor_->setContinueLifetime(s->opts_.continueLifetime);
  s->servers_[""] = s->supervisor_;
  ObjectStore& store = s->supervisor_->store();
  // The built-in kinds go in before loadCrds() runs, so that a loaded definition can find and
  // replace one of them.
  for (auto& crd : supervisorCrds())
    BREVIK_CHECK_WRAP(store.put(crd), "registering the built-in kinds");
  if (!s->opts_.ns.empty()) {
    BREVIK_CHECK_WRAP(store.put(Json{{"apiVersion", "v1"},
                                     {"kind", "Namespace"},
                                     {"metadata", {{"name", s->opts_.ns}}},
                                     {"status", {{"phase", "Active"}}}}),
                      "creating the namespace");
  }
  // Definitions come before seeds, because loadSeed() looks up each object's kind to check its
  // fields.
  for (const auto& crds : s->opts_.crds) BREVIK_CHECK(s->loadCrds(crds));
  for (const auto& seed : s->opts_.seeds) BREVIK_CHECK(s->loadSeed(seed));

  if (!s->opts_.dir.empty()) {
    std::string logPath = s->opts_.dir + "/requests.log";
    // O_CREAT makes the file but not its folder, which must already exist. O_APPEND keeps the
    // lines of an earlier run in the same folder.
    s->logFd_ = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s->logFd_ < 0)
      return fail(fmt::format("opening {}: {}", logPath, std::strerror(errno)),
                  brevik::ErrorKind::Io);
  }

  // TLS: the server certificate, and client certificates verified against the CA when offered
  // (bearer tokens need no certificate).
  const CertAndKey& sc = s->serverCert_;
  X509* caCert = s->ca_->caCert();
  // httplib runs this callback inside the SSLServer constructor. Returning false leaves the server
  // invalid, which the is_valid() check below turns into an error.
  s->server_ = std::make_unique<httplib::SSLServer>([&sc, caCert](SSL_CTX& ctx) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadPem(sc.certPem, sc.keyPem, &cert, &key)) return false;
    bool ok = SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    // The context took its own references, so ours are released whether or not the two calls
    // succeeded.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // Adding the CA to the store is what lets client certificates verify; the client CA list only
    // tells clients which issuer to offer a certificate from.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), caCert);
    SSL_CTX_add_client_CA(&ctx, caCert);
    // SSL_VERIFY_PEER without the flag that demands a certificate: a client offering none
    // completes the handshake and can use a token, while one whose certificate fails verification
    // is cut off in the handshake.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    // OpenSSL needs a session id context when peers are verified; without it a client trying to
    // resume a session would have its handshake fail. The length leaves out the terminating zero.
    static const unsigned char sid[] = "supervisor-sim";
    SSL_CTX_set_session_id_context(&ctx, sid, sizeof sid - 1);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    return true;
  });
  if (!s->server_->is_valid()) return fail("setting up TLS failed");
  // httplib keeps a worker on a connection for as long as it is open, watches included, so up to
  // 64 connections are served at once and further ones wait in the queue.
  s->server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Small answers go out at once, as from a real API server: without this each answer written in
  // more than one piece waits for the client's delayed acknowledgement (about 40 ms).
  s->server_->set_tcp_nodelay(true);
  s->server_->set_keep_alive_max_count(100000);
  // An idle kept-alive connection occupies a worker too; after one second it is given back to the
  // pool.
  s->server_->set_keep_alive_timeout(1);
  s->server_->set_read_timeout(30);
  s->server_->set_write_timeout(30);
  s->server_->set_tcp_nodelay(true);
  // The raw pointer stays valid when `s` is returned, since moving a unique_ptr does not move the
  // object, and stop() ends the serving thread before the object goes away.
  Simulator* self = s.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->dispatch(&req, &res);
  };
  // The pattern matches every path, which leaves all choice by path to dispatch().
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    std::string method = m;
    if (method == "GET") s->server_->Get(".*", handler);
    if (method == "POST") s->server_->Post(".*", handler);
    if (method == "PUT") s->server_->Put(".*", handler);
    if (method == "PATCH") s->server_->Patch(".*", handler);
    if (method == "DELETE") s->server_->Delete(".*", handler);
  }
  // Binding here, ahead of serve(), fixes the port early, so url(), kubeconfig() and writeFiles()
  // can be used before requests are accepted.
  s->port_ = BREVIK_TRY(simkit::bindLoopback(*s->server_, s->opts_.port));
  return s;
}

// Returns without waiting for the accept loop to start. A second call while the thread exists does
// nothing.
Result<void> Simulator::serve() {
  if (thread_.joinable()) return {};
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {};
}

// The first caller does the work; a later or concurrent one returns at once, without waiting for
// it to finish. Setting stopped_ also makes SinkAdapter::open() false, so streams that check it
// end and their workers can be joined.
void Simulator::stop() {
  if (stopped_.exchange(true)) return;
  {
    // Released before the join below: a request still in dispatch() may need mu_ to finish, and
    // holding it while joining would deadlock.
    std::lock_guard lock(mu_);
    for (auto& [p, srv] : servers_) srv->stop();
  }
  if (scheduler_) scheduler_->stop();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<ApiServer> Simulator::addApiServer(const std::string& prefix, VersionInfo version) {
  auto srv = std::make_shared<ApiServer>(prefix, std::move(version));
  std::lock_guard lock(mu_);
  // The replaced instance is stopped, but requests already holding its shared_ptr keep it alive
  // until they are done.
  if (auto it = servers_.find(prefix); it != servers_.end()) it->second->stop();
  servers_[prefix] = srv;
  return srv;
}

void Simulator::removeApiServer(const std::string& prefix) {
  // The supervisor cannot be unmounted.
  if (prefix.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = servers_.find(prefix); it != servers_.end()) {
    it->second->stop();
    servers_.erase(it);
  }
}

// Looks for exactly this prefix, unlike the longest-match search in dispatch(), and gives null
// when nothing is mounted there. The shared_ptr keeps the instance alive even if it is removed
// meanwhile.
std::shared_ptr<ApiServer> Simulator::apiServer(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(prefix);
  return it == servers_.end() ? nullptr : it->second;
}

void Simulator::addRoute(const std::string& method, const std::string& pathPrefix,
                         RouteHandler handler, RouteAuth auth) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{method, pathPrefix, std::move(handler), auth});
  // With the longest prefix first, dispatch() can take the first match: "/a/b/" is tried before
  // "/a/". The stable sort keeps the order of registration among equal lengths, so the earlier of
  // two identical routes wins.
  std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    return a.prefix.size() > b.prefix.size();
  });
}

Result<std::string> Simulator::kubeconfig(const std::string& prefix, const std::string& name,
                                          Credential cred, const std::string& ns) {
  // Looked up before any credential is made, so an unknown prefix fails without issuing a
  // certificate or token.
  auto srv = apiServer(prefix);
  if (!srv)
    return fail(fmt::format("no API server at {}", brevik::text::quote(prefix)),
                brevik::ErrorKind::NotFound);
  Json user;
  if (cred == Credential::ClientCertificate) {
    // A certificate is checked against the shared CA alone, so it is accepted by every instance,
    // not just the one at `prefix`.
    CertAndKey ck = BREVIK_TRY(ca_->issueClient("kubernetes-admin", "system:masters"));
    user = {{"client-certificate-data", base64Encode(ck.certPem)},
            {"client-key-data", base64Encode(ck.keyPem)}};
  } else {
    // A token is registered with this instance only; dispatch() looks it up in the instance the
    // path leads to.
    std::string token = randomHex(32);
    srv->addToken(token, name + "-admin");
    user = {{"token", token}};
  }
  Json context = {{"cluster", name}, {"user", name}};
  if (!ns.empty()) context["namespace"] = ns;
  // The lists are spelled Json::array because nested braces of name and value pairs can otherwise
  // be taken for an object.
  Json kc = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"clusters", Json::array({{{"cluster",
                                  {{"certificate-authority-data", base64Encode(ca_->caPem())},
                                   {"server", url() + prefix}}},
                                 {"name", name}}})},
      {"contexts", Json::array({{{"context", context}, {"name", name}}})},
      {"current-context", name},
      {"preferences", Json::object()},
      {"users", Json::array({{{"name", name}, {"user", user}}})}};
  return brevik::yaml::dump(kc);
}

// Call it after create(), which sets the port and the CA used here. Since `ready` comes last and
// each file appears whole, a process that waits for `ready` can read the others at once.
Result<void> Simulator::writeFiles() {
  if (opts_.dir.empty()) return {};
  const std::string& dir = opts_.dir;
  std::string kc =
      BREVIK_TRY(kubeconfig("", "supervisor", Credential::ClientCertificate, opts_.ns));
  // Mode 0600 because the file embeds a private key; the token file below gets it for its bearer
  // token.
  BREVIK_CHECK(writeFileAtomic(dir + "/kubeconfig", kc, 0600));
  std::string tk = BREVIK_TRY(kubeconfig("", "supervisor", Credential::Token, opts_.ns));
  BREVIK_CHECK(writeFileAtomic(dir + "/token.kubeconfig", tk, 0600));
  // The config refers to the kubeconfig by absolute path, so it works from any directory. In /tmp,
  // "./out/" becomes "/tmp/out/" and then, with the slash removed, "/tmp/out"; the size test keeps
  // a bare "/" intact.
  std::string abs = std::filesystem::absolute(dir).lexically_normal().string();
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  Json cfg = {
      {"contexts",
       Json::array(
           {{{"name", "supervisor"},
             {"contextType", "kubernetes"},
             {"clusterOpts",
              {{"endpoint", url()}, {"path", abs + "/kubeconfig"}, {"context", "supervisor"}}}}})},
      {"currentContext", {{"kubernetes", "supervisor"}}}};
  BREVIK_CHECK(writeFileAtomic(dir + "/nimbra-config.yaml", brevik::yaml::dump(cfg), 0600));
  BREVIK_CHECK(writeFileAtomic(dir + "/ready", url() + "\n", 0644));
  return {};
}

// Loading ends at the first error, and definitions handled before it stay registered.
Result<void> Simulator::loadCrds(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing path is not a directory, so it goes to the single-file branch and is reported when
  // opening it fails.
  if (fs::is_directory(path, ec)) {
    for (const auto& e : fs::directory_iterator(path, ec)) {
      auto ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json"))
        files.push_back(e.path());
    }
    if (ec) return fail(fmt::format("reading {}: {}", path, ec.message()), brevik::ErrorKind::Io);
    // Directory order is unspecified. Sorting makes each run load the same way and name the same
    // file when two definitions clash.
    std::sort(files.begin(), files.end());
  } else {
    files.emplace_back(path);
  }
  ObjectStore& store = supervisor_->store();
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in)
      return fail(fmt::format("reading definitions {}: {}", file.string(), std::strerror(errno)),
                  brevik::ErrorKind::Io);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<Json> docs;
    if (file.extension() == ".json") {
      docs.push_back(BREVIK_TRY_WRAP(brevik::json::parse(ss.str()),
                                     fmt::format("parsing definitions {}", file.string())));
    } else {
      docs = BREVIK_TRY_WRAP(brevik::yaml::parseAll(ss.str()),
                             fmt::format("parsing definitions {}", file.string()));
    }
    // A List holds its definitions in items.
    std::vector<Json> flat;
    for (auto& d : docs) {
      // is_object() is tested first because value() throws on other types.
      if (d.is_object() && d.value("kind", "") == "List" && d.contains("items") &&
          d["items"].is_array()) {
        for (auto& i : d["items"]) flat.push_back(std::move(i));
      } else {
        flat.push_back(std::move(d));
      }
    }
    for (auto& d : flat) {
      // Empty YAML documents, such as one after a trailing "---", parse as null and are skipped.
      if (d.is_null()) continue;
      // Used for error messages only, and guarded because the document has not been checked yet.
      std::string name = d.is_object() && d.contains("metadata") && d["metadata"].is_object()
                             ? d["metadata"].value("name", "?")
                             : "?";
      if (!d.is_object() || d.value("kind", "") != "CustomResourceDefinition")
        return fail(fmt::format("definitions {}: {} is not a CustomResourceDefinition",
                                file.string(), name),
                    brevik::ErrorKind::Invalid);
      // Must run while `d` still has its schemas, which are erased further down.
      auto type = parseCrd(d);
      if (!type)
        return fail(type.error().wrap(fmt::format("definitions {}: {}", file.string(), name)));
      // A server serves a kind of a group once: a second definition of it is refused. The
      // built-in definition of a kind gives way to a loaded one.
      auto [seen, fresh] = loadedKinds_.emplace(type->qualifiedKind(), file.string());
      // emplace leaves an existing entry alone, so seen->second names the file that came first.
      // loadedKinds_ lasts across calls, so a clash between two separately loaded paths is caught
      // too.
      if (!fresh)
        return fail(fmt::format("definitions {}: {}: kind {} is already defined by {}",
                                file.string(), name, type->qualifiedKind(), seen->second),
                    brevik::ErrorKind::Conflict);
      if (auto builtIn = store.types().kindConflict(*type))
        store.types().remove(builtIn->group, builtIn->resource);
      // The stored definition leaves the (large) schemas out: they live in the served type,
      // registered after the definition.
      for (auto& v : d["spec"]["versions"])
        if (v.is_object()) v.erase("schema");
      // Clients commonly wait for the Established condition before they use a new kind, so the
      // definition is stored with it already true.
      Json status = {{"acceptedNames", d["spec"]["names"]},
                     {"conditions", Json::array({{{"type", "NamesAccepted"}, {"status", "True"}},
                                                 {{"type", "Established"}, {"status", "True"}}})}};
      d["status"] = status;
      // A resourceVersion copied from another server has no meaning in this store.
      d["metadata"].erase("resourceVersion");
      BREVIK_CHECK_WRAP(store.put(std::move(d)),
                        fmt::format("definitions {}: {}", file.string(), name));
      store.types().add(std::move(*type));
    }
  }
  return {};
}

// A parse error returns before anything is stored. Once storing has begun, a refused object is
// noted and the rest still go in, so an error can leave the seed partly loaded.
Result<void> Simulator::loadSeed(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return fail(fmt::format("reading seed {}: {}", path, std::strerror(errno)),
                brevik::ErrorKind::Io);
  std::vector<Json> docs;
  if (path.ends_with(".jsonl")) {
    // JSON Lines, one document a line: read with the JSON parser, line by line, so that seeds of
    // hundreds of thousands of objects load in seconds and without the YAML reader's size limit.
    std::string line;
    for (size_t n = 1; std::getline(in, line); ++n) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      try {
        docs.push_back(Json::parse(line));
      } catch (const Json::exception& e) {
        return fail(fmt::format("parsing seed {}: line {}: {}", path, n, e.what()),
                    brevik::ErrorKind::Invalid);
      }
    }
  } else {
    std::stringstream ss;
    ss << in.rdbuf();
    docs = BREVIK_TRY_WRAP(brevik::yaml::parseAll(ss.str()), fmt::format("parsing seed {}", path));
  }
  std::vector<Json> objs;
  for (auto& d : docs) {
    if (d.is_object() && d.value("kind", "") == "List" && d.contains("items") &&
        d["items"].is_array()) {
      for (auto& i : d["items"]) objs.push_back(std::move(i));
    } else if (!d.is_null()) {
      objs.push_back(std::move(d));
    }
  }
  // Definitions first, so that objects of the kinds they define can follow in any order.
  std::stable_partition(objs.begin(), objs.end(), [](const Json& o) {
    // The partition is stable: Pod, definition A, ConfigMap, definition B becomes A, B, Pod,
    // ConfigMap.
    return o.is_object() && o.value("kind", "") == "CustomResourceDefinition";
  });
  ObjectStore& store = supervisor_->store();
  std::vector<brevik::Error> errors;
  for (auto& o : objs) {
    std::string what = o.is_object()
                           ? fmt::format("{} {}", o.value("kind", "?"),
                                         o.contains("metadata") && o["metadata"].is_object()
                                             ? o["metadata"].value("name", "?")
                                             : "?")
                           : "a non-object document";
    // Seeds stand for what a real server stores: a field no schema knows is an error there,
    // not something to drop quietly. Every refused object is reported, not only the first.
    if (o.is_object()) {
      // An object whose kind is not known, or whose version has no schema, skips this check and
      // goes straight to put().
      if (auto t = store.types().byKind(o.value("apiVersion", ""), o.value("kind", ""))) {
        if (const Schema* schema = t->schemaFor(o.value("apiVersion", ""))) {
          auto unknown = schema->unknownFields(o);
          // The object is left out of the store, and only its first unknown field is named.
          if (!unknown.empty()) {
            errors.emplace_back(fmt::format("seed {}: {}: unknown field {}", path, what,
                                            brevik::text::quote(unknown.front())),
                                brevik::ErrorKind::Invalid);
            continue;
          }
        }
      }
    }
    if (auto r = store.put(o); !r)
      errors.push_back(r.error().wrap(fmt::format("seed {}: {}", path, what)));
  }
  if (!errors.empty()) return fail(brevik::Error::join(std::move(errors)));
  return {};
}

void Simulator::logRequest(const std::string& verb, const std::string& path,
                           const std::string& query, int status, double ms) {
  if (logFd_ < 0) return;
  // The time is rounded to three decimals: 1.23456 ms becomes 1235 after scaling and is written as
  // 1.235.
  Json line = {{"verb", verb},
               {"path", path},
               {"query", query},
               {"status", status},
               {"ms", std::round(ms * 1000) / 1000}};
  // A path or query can hold bytes that are not valid UTF-8. By default dump() throws on them, and
  // dispatch() calls this from a destructor, where an exception would end the process; `replace`
  // substitutes them instead.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Taken after the text is built, so threads wait only for the write itself and their lines do
  // not mix.
  std::lock_guard lock(logMu_);
  (void)::write(logFd_, text.data(), text.size());
}

// Runs on many pool threads at once. The void pointers keep httplib's request and response types
// out of the header.
void Simulator::dispatch(const void* httpReq, void* httpRes) {
  const auto& req = *static_cast<const httplib::Request*>(httpReq);
  auto& res = *static_cast<httplib::Response*>(httpRes);
  tlTiming = RequestTiming{std::chrono::steady_clock::now(), false};
  // The request's line is written when the handler returns, before the server sends the answer:
  // a client holding its answer can already read the line.
  struct LogOnReturn {
    // A destructor covers every return below with one piece of code. It holds references, so it
    // sees the status as finally set.
    Simulator* self;
    const httplib::Request& req;
    const httplib::Response& res;
    ~LogOnReturn() {
      // "/api/v1/pods?watch=true" is logged as path "/api/v1/pods" and query "watch=true".
      std::string path = req.target.substr(0, req.target.find('?'));
      auto q = req.target.find('?');
      std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
      // Measured up to the handler's return; the time spent sending a streamed or chunked body
      // comes later and is not included.
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                            tlTiming.start)
                      .count();
      // Status 0 marks a dropped request, for which no answer reached the client.
      self->logRequest(req.method, path, query, tlTiming.dropped ? 0 : res.status, ms);
    }
  } logOnReturn{this, req, res};
  // Bodies are served uncompressed: large lists go out at memory speed on loopback.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;

  HttpRequest r;
  r.method = req.method;
  // fullPath keeps the path as requested, while `path` loses the instance's prefix before an API
  // server handles it.
  r.fullPath = req.path;
  r.path = req.path;
  auto q = req.target.find('?');
  // Taken from the raw target, so percent-encoded characters such as an encoded '&' are still
  // encoded when parseQuery() gets them.
  r.rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
  r.params = parseQuery(r.rawQuery);
  for (const auto& [k, v] : req.headers) r.headers[k] = v;
  r.body = req.body;

  // Passes an answer to httplib in one of three forms: an open-ended stream, a list of pieces, or
  // a plain body. httplib calls the first two providers after dispatch() has returned, so they
  // capture copies or shared state, never `out` itself.
  auto send = [&](const HttpResponse& out) {
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (out.stream) {
      auto stream = out.stream;
      const std::atomic<bool>* stopped = &stopped_;
      res.set_chunked_content_provider(out.contentType,
                                       [stream, fd, stopped](size_t, httplib::DataSink& sink) {
                                         // One provider call runs the whole stream; done() then
                                         // ends the chunked body.
                                         SinkAdapter adapter(sink, fd, *stopped);
                                         stream(adapter);
                                         sink.done();
                                         return true;
                                       });
    } else if (!out.pieces.empty()) {
      // Sent in chunks of up to 256 KiB gathered from the pieces, without joining them all.
      struct State {
        std::vector<std::string_view> pieces;
        // The pieces are views into memory that this pointer keeps alive until httplib drops the
        // provider.
        std::shared_ptr<const void> owner;
        size_t index = 0, offset = 0;
        std::string buf;
      };
      auto st = std::make_shared<State>(State{out.pieces, out.owner, 0, 0, {}});
      // The exact sum is needed because it is announced as the length of the body.
      size_t total = 0;
      for (auto p : st->pieces) total += p.size();
      res.set_content_provider(total, out.contentType,
                               [st](size_t, size_t, httplib::DataSink& sink) {
                                 constexpr size_t kChunk = 256 * 1024;
                                 st->buf.clear();
                                 // Pieces of 200 and 100 KiB go out as 256 KiB (200 + 56) and then
                                 // 44 KiB, with `offset` at 56 KiB in between. The position is
                                 // kept in State, so the provider relies on being called in
                                 // sequence.
                                 while (st->index < st->pieces.size() && st->buf.size() < kChunk) {
                                   std::string_view p = st->pieces[st->index].substr(st->offset);
                                   size_t take = std::min(p.size(), kChunk - st->buf.size());
                                   st->buf.append(p.data(), take);
                                   st->offset += take;
                                   // An empty piece meets this at once with offset 0, so it is
                                   // stepped over and cannot stall the loop.
                                   if (st->offset == st->pieces[st->index].size()) {
                                     ++st->index;
                                     st->offset = 0;
                                   }
                                 }
                                 if (st->buf.empty()) return false;
                                 return sink.write(st->buf.data(), st->buf.size());
                               });
    } else {
      res.set_content(out.body, out.contentType);
    }
  };

  // Faults come first: they stand for trouble between the client and the server.
  FaultDecision fault = faults_.decide(r.method, r.path);
  // Applied whatever the action is, and counted in the logged time. mu_ is not held here, so other
  // requests go on.
  if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
  switch (fault.action) {
    case FaultAction::Drop:
      tlTiming.dropped = true;
      // Shuts the connection down but leaves the descriptor open, since httplib still owns it;
      // closing it here could let its number be reused under httplib. The 500 set next does not
      // reach the client.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return;
    case FaultAction::Status: {
      HttpResponse out = statusResponse(Error(
          fmt::format("injected fault: status {}", fault.status), brevik::ErrorKind::Internal));
      // The generic internal error supplies the body's shape; its code and reason are then
      // rewritten to fit the injected status. A status such as 502 has no reason of its own here
      // and gets "InternalError".
      Json s = Json::parse(out.body);
      s["code"] = fault.status;
      s["reason"] = fault.status == 429   ? "TooManyRequests"
                    : fault.status == 503 ? "ServiceUnavailable"
                                          : "InternalError";
      out.status = fault.status;
      out.body = s.dump();
      if (fault.status == 429 || fault.status == 503)
        out.headers.emplace_back("Retry-After", std::to_string(fault.retryAfter));
      send(out);
      return;
    }
    case FaultAction::Deny: {
      send(statusResponse(Error(fault.message, brevik::ErrorKind::Denied)));
      return;
    }
    // Truncate passes through here as well: it needs the real answer first and is applied at the
    // end.
    default:
      break;
  }

  // Extra routes, then API server instances by the longest matching prefix.
  RouteHandler route;
  RouteAuth routeAuth = RouteAuth::Required;
  std::shared_ptr<ApiServer> target;
  {
    std::lock_guard lock(mu_);
    for (const auto& rt : routes_) {
      if (rt.method == r.method && r.path.starts_with(rt.prefix)) {
        // Copied, so it can be called after the lock is released even if addRoute() reorders the
        // vector meanwhile.
        route = rt.handler;
        routeAuth = rt.auth;
        break;
      }
    }
    if (!route) {
      size_t best = 0;
      // The character after the prefix must be '/' or the end of the path: "/workload/ns1/c1" must
      // not claim "/workload/ns1/c10/api", where it is '0'. The instance with the empty prefix
      // serves when nothing longer fits.
      for (const auto& [prefix, srv] : servers_) {
        if (prefix.empty()) {
          if (!target) target = srv;
          continue;
        }
        if (r.path.starts_with(prefix) &&
            (r.path.size() == prefix.size() || r.path[prefix.size()] == '/') &&
            prefix.size() > best) {
          best = prefix.size();
          target = srv;
        }
      }
      if (!target) target = supervisor_;
    }
  }

  // Authentication: a bearer token known to the instance, or a client certificate of our CA.
  std::string auth = r.header("Authorization");
  // A request with a bearer token is judged by that token alone; if it is unknown, the client
  // certificate is not tried.
  if (auth.starts_with("Bearer ")) {
    std::string token(brevik::text::trimSpace(std::string_view(auth).substr(7)));
    std::string user;
    // A matched extra route leaves `target` null, so its tokens are checked against the
    // supervisor.
    auto srv = target ? target : supervisor_;
    if (srv->tokenUser(token, user)) r.user = user;
  } else {
    r.user = certUser(req.ssl);
  }
  // Only a route registered with RouteAuth::None may go on without a user; the API servers always
  // need one.
  if (r.user.empty() && !(route && routeAuth == RouteAuth::None)) {
    send(statusResponse(Error("Unauthorized", brevik::ErrorKind::Unauthorized)));
    return;
  }

  HttpResponse out;
  if (route) {
    out = route(r);
  } else {
    // "/workload/ns1/c1/api/v1/pods" becomes "/api/v1/pods", so an instance sees the same paths
    // wherever it is mounted. A request for the bare prefix becomes "/".
    r.path = r.path.substr(target->prefix().size());
    if (r.path.empty()) r.path = "/";
    out = target->handle(r);
  }

  // A stream has no complete body to cut, so it is sent as usual.
  if (fault.action == FaultAction::Truncate && !out.stream) {
    auto body = std::make_shared<std::string>(out.joinedBody());
    size_t cut = std::min(fault.truncateAt, body->size());
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    // The full length is announced but only `cut` bytes follow. With a body of 1000 and a cut of
    // 100, the first call sends 100 bytes and the next, at offset 100, returns false, so the
    // client sees the connection end early. A cut at or past the end sends the whole body.
    res.set_content_provider(body->size(), out.contentType,
                             [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) return false;  // the connection ends here
                               size_t n = std::min(length, cut - offset);
                               sink.write(body->data() + offset, n);
                               return true;
                             });
    return;
  }
  send(out);
}

}  // namespace sim
