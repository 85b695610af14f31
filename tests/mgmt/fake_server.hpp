// A small HTTPS server on 127.0.0.1 for the client tests that need answers a real management
// server never gives (a proxy's page, a body cut short, a session id that is not one) or need
// to see exactly what the client sent. Its certificate is made for the run with the openssl
// command and is its own root, so the client trusts it through its CA file.
//
//   FakeServer server([](httplib::Server& s) { s.Get("/x", ...); });
//   if (!server.ready()) GTEST_SKIP() << server.why();
//   auto api = mgmt::newHttpsApi({.address = server.address(), .caFile = server.caFile()});
//   server.seen()   // every request so far: method, path, headers, body
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mgmttest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mgmttest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Seen {
  std::string method;
  std::string path;  // with the query, as sent
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeServer {
 public:
  explicit FakeServer(const std::function<void(httplib::Server&)>& routes) {
    const auto cert = dir_.path() / "server.crt";
    const auto key = dir_.path() / "server.key";
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "the openssl command cannot make a certificate";
      return;
    }
    caFile_ = cert.string();
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) {
      why_ = "the HTTPS server cannot load its certificate";
      return;
    }
    routes(*server_);
    // Recorded before the answer is written, so a test sees a request once its call returned.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      std::string target = req.target.empty() ? req.path : req.target;
      seen_.push_back({req.method, target, req.headers, req.body});
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      why_ = "no free port on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~FakeServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ready() const { return server_ && server_->is_running(); }
  const std::string& why() const { return why_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& caFile() const { return caFile_; }
  const fs::path& dir() const { return dir_.path(); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  TempDir dir_;
  std::string why_;
  std::string caFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace mgmttest
