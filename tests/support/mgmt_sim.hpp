// A running management-server simulator (tools/mgmt-sim) for tests: started in a temporary
// folder, driven over HTTPS by a raw client, stopped with SIGTERM and reaped on destruction.
// The including target defines MGMT_SIM_BIN (the executable) and links cpp-httplib with OpenSSL.
//
//   mgmtsimtest::MgmtSim sim({"--vm", "vm-1=" + std::to_string(pid)});
//   ASSERT_TRUE(sim.ready());
//   auto admin = sim.loginAdmin();
//   auto state = sim.call("GET", "/sim/state");
#pragma once

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef MGMT_SIM_BIN
#error "mgmt_sim.hpp needs MGMT_SIM_BIN (the mgmt-sim executable)"
#endif

namespace mgmtsimtest {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so callers cannot tell a
// missing file from an empty one.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strips every trailing newline and carriage return, so "host:1234\r\n" becomes "host:1234"; line
// breaks inside the text stay.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Either transport is true and the other fields keep their defaults (status 0, null body), or
// status, raw, headers and body come from one HTTP response.
struct Answer {
  bool transport = false;  // no HTTP answer at all
  int status = 0;
  Json body;
  std::string raw;
  httplib::Headers headers;

  // Empty when the body is not a JSON object or has no fault. The contains check must come first,
  // because operator[] on a const Json needs the key to exist.
  std::string faultType() const {
    return body.is_object() && body.contains("fault") ? body["fault"].value("type", "") : "";
  }
  std::string faultMessage() const {
    return body.is_object() && body.contains("fault") ? body["fault"].value("message", "") : "";
  }
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.transport ? "transport error" : std::to_string(a.status) + " " + a.raw);
}

// A running mgmt-sim in a temporary directory; SIGTERM and reaped on destruction.
class MgmtSim {
 public:
  // Blocks until the simulator has written its ready file. A failed start does not throw: the
  // constructor returns with port_ still 0, so callers must check ready() before the first
  // request.
  explicit MgmtSim(std::vector<std::string> extra = {}) {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/mgmtsim-test-XXXXXX";
    work_ = ::mkdtemp(tmpl);
    dir_ = work_ / "sim";
    std::vector<std::string> argv = {MGMT_SIM_BIN, "--dir", dir_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Waits up to 3000 * 10 ms = 30 seconds. The waitpid in the loop notices a child that exits
    // early, for example with 127 when execv fails, and ends the wait at once.
    for (int i = 0; i < 3000 && !fs::exists(dir_ / "ready"); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!fs::exists(dir_ / "ready")) return;
    std::string address = trimmed(slurp(dir_ / "address"));
    host_ = address.substr(0, address.rfind(':'));
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  // The process is stopped first, so that it no longer writes into the directory being removed.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~MgmtSim() {
    stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // SIGTERM, then the exit status (-1 when it had to be killed after 10 seconds).
  int stop() {
    // Makes repeated calls harmless: later ones return the remembered status. It also keeps -1
    // away from kill, where it would address every process the user may signal.
    if (pid_ <= 0) return exit_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return exit_ = -1;
  }

  // The port is set last in the constructor, so a child that is alive but missed the startup wait
  // does not count as ready. False again after stop().
  bool ready() const { return pid_ > 0 && port_ > 0; }
  const fs::path& dir() const { return dir_; }
  // Returned exactly as stored, without the trimming that the address gets.
  std::string adminPassword() const { return slurp(dir_ / "admin-password"); }

  // A null body is sent as empty text, not as the JSON word "null".
  Answer call(const std::string& method, const std::string& path, const Json& body = nullptr,
              httplib::Headers headers = {}) {
    std::string text = body.is_null() ? "" : body.dump();
    return send(method, path, text, "application/json", std::move(headers));
  }

  Answer send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& contentType, httplib::Headers headers = {}) {
    // A new client for each request, so no connection state passes between calls; the server must
    // present a certificate that verifies against the simulator's own ca.crt.
    httplib::SSLClient client(host_, port_);
    client.set_ca_cert_path((dir_ / "ca.crt").c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    // Any method other than GET, POST and PUT goes out as DELETE. GET and DELETE ignore body and
    // contentType.
    httplib::Result r =
        method == "GET"    ? client.Get(path.c_str(), headers)
        : method == "POST" ? client.Post(path.c_str(), headers, body, contentType.c_str())
        : method == "PUT"  ? client.Put(path.c_str(), headers, body, contentType.c_str())
                           : client.Delete(path.c_str(), headers);
    Answer a;
    if (!r) {
      a.transport = true;
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    a.headers = r->headers;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is_object()
    // rejects; the text itself remains in raw.
    a.body = r->body.empty() ? Json() : Json::parse(r->body, nullptr, false);
    return a;
  }

  // Logs in; the session header for later calls.
  httplib::Headers login(const std::string& user, const std::string& password) {
    Answer a = call("POST", "/sdk/session", {{"userName", user}, {"password", password}});
    // EXPECT rather than ASSERT, since ASSERT macros work only in functions returning void.
    EXPECT_EQ(a.status, 200) << a;
    return {{"X-Mgmt-Session", a.body.value("sessionId", "")}};
  }
  httplib::Headers loginAdmin() { return login("administrator@corp.local", adminPassword()); }

  // Two steps: the credentials buy a token, and the token is exchanged for a session. The
  // resulting header differs from the one login returns.
  httplib::Headers ssoLogin(const std::string& user, const std::string& password) {
    Answer t = call("POST", "/sts/token", {{"userName", user}, {"password", password}});
    EXPECT_EQ(t.status, 200) << t;
    Answer s = call("POST", "/sso/login", {{"token", t.body.value("token", "")}});
    EXPECT_EQ(s.status, 200) << s;
    return {{"X-Sso-Session", s.body.value("ssoSession", "")}};
  }

  // A transfer URL with the client's own scheme and host: its path and query.
  static std::string transferPath(const std::string& url) {
    auto p = url.find("/guestFile");
    return p == std::string::npos ? url : url.substr(p);
  }

  std::string requestLog() const { return slurp(dir_ / "requests.log"); }

 private:
  fs::path work_;
  fs::path dir_;
  // Positive only while there is a child still to be reaped.
  pid_t pid_ = -1;
  int exit_ = -1;
  std::string host_;
  int port_ = 0;
};

}  // namespace mgmtsimtest
