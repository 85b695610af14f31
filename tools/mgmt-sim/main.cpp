// mgmt-sim: a management-server stand-in over HTTPS on 127.0.0.1, whose guest operations act on
// node sandboxes.
//
//   mgmt-sim --dir DIR [--port N] [--domain D] [--admin NAME[@DOMAIN]]
//            [--admin-password-file F] [--session-idle DURATION] [--vm ID=PID]...
//            [--fault SPEC]... [--password-policy k=v,...]
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "node_exec.hpp"
#include "secrets.hpp"
#include "server.hpp"
#include "util/duration.hpp"

namespace {

constexpr const char* kUsage =
    "usage: mgmt-sim --dir DIR [--port N] [--domain D] [--admin NAME[@DOMAIN]] "
    "[--admin-password-file F] [--session-idle DURATION] [--vm ID=PID]... [--fault SPEC]... "
    "[--password-policy k=v,...]\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "mgmt-sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The node executor's helper: this program started again by itself (node_exec.hpp).
  if (argc == 2 && std::strcmp(argv[1], "--node-helper") == 0) mgmtsim::nodeHelperMain();

  mgmtsim::ServerOptions opts;
  std::string domain, admin, passwordFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg != "--dir" && arg != "--port" && arg != "--domain" && arg != "--admin" &&
        arg != "--admin-password-file" && arg != "--session-idle" && arg != "--vm" &&
        arg != "--fault" && arg != "--password-policy")
      return usage(fmt::format("unknown flag {}", arg));
    if (!hasValue) {
      if (i + 1 >= argc) return usage(fmt::format("flag {} needs a value", arg));
      value = argv[++i];
    }
    if (arg == "--dir") {
      opts.dir = value;
    } else if (arg == "--port") {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), opts.port);
      if (ec != std::errc() || p != value.data() + value.size() || opts.port < 0 ||
          opts.port > 65535)
        return usage(fmt::format("invalid --port {}", value));
    } else if (arg == "--domain") {
      domain = value;
    } else if (arg == "--admin") {
      admin = value;
    } else if (arg == "--admin-password-file") {
      passwordFile = value;
    } else if (arg == "--session-idle") {
      auto d = brevik::parseDuration(value);
      if (!d || d->count() <= 0)
        return usage(
            fmt::format("invalid --session-idle {}: a duration such as 30m is needed", value));
      opts.sessionIdle = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      if (opts.sessionIdle.count() == 0) opts.sessionIdle = std::chrono::milliseconds(1);
    } else if (arg == "--vm") {
      auto eq = value.find('=');
      int pid = 0;
      std::string_view text = eq == std::string::npos ? "" : std::string_view(value).substr(eq + 1);
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
      if (eq == std::string::npos || eq == 0 || ec != std::errc() ||
          p != text.data() + text.size() || pid <= 0)
        return usage(fmt::format("invalid --vm {}: ID=PID is needed, e.g. vm-1=4242", value));
      opts.vms.emplace_back(value.substr(0, eq), pid);
    } else if (arg == "--fault") {
      auto f = mgmtsim::parseFaultSpec(value);
      if (!f) return usage(f.error().message());
      opts.faults.push_back(value);
    } else if (arg == "--password-policy") {
      auto policy = mgmtsim::policyFromSpec(value, opts.policy);
      if (!policy) return usage(policy.error().message());
      opts.policy = *policy;
    }
  }
  if (opts.dir.empty()) return usage("--dir is required");

  // The administrator: NAME@DOMAIN, the domain defaulting to --domain or corp.local.
  std::string adminName = admin.empty() ? "administrator" : admin;
  if (auto at = adminName.rfind('@'); at != std::string::npos) {
    std::string adminDomain = adminName.substr(at + 1);
    adminName = adminName.substr(0, at);
    if (!domain.empty() && domain != adminDomain)
      return usage(fmt::format("--admin {} is not in --domain {}", admin, domain));
    domain = adminDomain;
  }
  opts.domain = domain.empty() ? "corp.local" : domain;
  opts.adminName = adminName;
  if (opts.domain.empty() || opts.domain.find_first_of("@/ ") != std::string::npos)
    return usage(fmt::format("invalid domain {}", opts.domain));
  if (!mgmtsim::Directory(opts.domain, opts.adminName, "x").principal(opts.adminName))
    return usage(fmt::format("invalid administrator name {}", opts.adminName));

  if (passwordFile.empty()) {
    // No built-in password: one made for this run, told through DIR/admin-password (0600).
    opts.adminPassword = mgmtsim::randomPassword(20);
    opts.writeAdminPassword = true;
  } else {
    std::ifstream in(passwordFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return usage(fmt::format("cannot read --admin-password-file {}", passwordFile));
    opts.adminPassword = ss.str();
    if (opts.adminPassword.ends_with('\n')) opts.adminPassword.pop_back();
    if (opts.adminPassword.ends_with('\r')) opts.adminPassword.pop_back();
    if (opts.adminPassword.empty())
      return usage(fmt::format("--admin-password-file {} is empty", passwordFile));
  }

  std::error_code ec;
  std::filesystem::create_directories(opts.dir, ec);

  // Signals are taken by sigwait() below; every thread started from here on inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto created = mgmtsim::Server::create(std::move(opts));
  if (!created) {
    std::fprintf(stderr, "mgmt-sim: %s\n", created.error().message().c_str());
    return 1;
  }
  auto& server = **created;
  for (auto step : {+[](mgmtsim::Server& s) { return s.serve(); },
                    +[](mgmtsim::Server& s) { return s.writeFiles(); }}) {
    if (auto r = step(server); !r) {
      std::fprintf(stderr, "mgmt-sim: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "mgmt-sim: serving https://%s\n", server.address().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  // The programs started in nodes go first, their helpers reaped; then leave without joining
  // the connections' threads (an idle keep-alive connection would only delay the exit). Helpers
  // still at work die with the process (PR_SET_PDEATHSIG).
  server.stopPrograms();
  std::fflush(nullptr);
  std::_Exit(0);
}
