// mgmt-sim: a management-server stand-in over HTTPS on 127.0.0.1, whose guest operations act on
// node sandboxes.
//
//   mgmt-sim --dir DIR [--port N] [--domain D] [--admin NAME[@DOMAIN]]
//            [--admin-password-file F] [--session-idle DURATION] [--vm ID=PID]...
//            [--fault SPEC]... [--password-policy k=v,...]
#include <fmt/format.h>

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
#include "simkit/command_line.hpp"
#include "util/duration.hpp"

namespace {

constexpr const char* kUsage =
    "usage: mgmt-sim --dir DIR [--port N] [--domain D] [--admin NAME[@DOMAIN]] "
    "[--admin-password-file F] [--session-idle DURATION] [--vm ID=PID]... [--fault SPEC]... "
    "[--password-policy k=v,...]\n";

using simkit::Accepted;
using simkit::Refusal;

}  // namespace

int main(int argc, char** argv) {
  // The node executor's helper: this program started again by itself (node_exec.hpp).
  if (argc == 2 && std::strcmp(argv[1], "--node-helper") == 0) mgmtsim::nodeHelperMain();

  mgmtsim::ServerOptions opts;
  std::string domain, admin, passwordFile;
  simkit::CommandLine cl("mgmt-sim", kUsage);
  auto text = [](std::string& into) {
    return [&into](const std::string& v) -> Refusal {
      into = v;
      return Accepted();
    };
  };
  cl.value("--dir", text(opts.dir));
  cl.value("--port", [&](const std::string& v) -> Refusal {
    auto port = simkit::parsePort(v);
    if (!port) return fmt::format("invalid --port {}", v);
    opts.port = *port;
    return Accepted();
  });
  cl.value("--domain", text(domain));
  cl.value("--admin", text(admin));
  cl.value("--admin-password-file", text(passwordFile));
  cl.value("--session-idle", [&](const std::string& v) -> Refusal {
    auto d = brevik::parseDuration(v);
    if (!d || d->count() <= 0)
      return fmt::format("invalid --session-idle {}: a duration such as 30m is needed", v);
    opts.sessionIdle = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    if (opts.sessionIdle.count() == 0) opts.sessionIdle = std::chrono::milliseconds(1);
    return Accepted();
  });
  cl.value("--vm", [&](const std::string& v) -> Refusal {
    auto eq = v.find('=');
    int pid = 0;
    std::string_view text = eq == std::string::npos ? "" : std::string_view(v).substr(eq + 1);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (eq == std::string::npos || eq == 0 || ec != std::errc() || p != text.data() + text.size() ||
        pid <= 0)
      return fmt::format("invalid --vm {}: ID=PID is needed, e.g. vm-1=4242", v);
    opts.vms.emplace_back(v.substr(0, eq), pid);
    return Accepted();
  });
  cl.value("--fault", [&](const std::string& v) -> Refusal {
    auto f = mgmtsim::parseFaultSpec(v);
    if (!f) return f.error().message();
    opts.faults.push_back(v);
    return Accepted();
  });
  cl.value("--password-policy", [&](const std::string& v) -> Refusal {
    auto policy = mgmtsim::policyFromSpec(v, opts.policy);
    if (!policy) return policy.error().message();
    opts.policy = *policy;
    return Accepted();
  });
  if (auto status = cl.parse(argc, argv)) return *status;
  auto usage = [&](const std::string& why) { return cl.refuse(why); };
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

  // Every thread started from here on inherits the blocked stop signals.
  sigset_t stop = simkit::blockStopSignals();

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
  simkit::waitForStop(stop);
  // The programs started in nodes go first, their helpers reaped; then leave without joining
  // the connections' threads (an idle keep-alive connection would only delay the exit). Helpers
  // still at work die with the process (PR_SET_PDEATHSIG).
  server.stopPrograms();
  std::fflush(nullptr);
  std::_Exit(0);
}
