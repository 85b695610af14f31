// supervisor-sim: a Kubernetes API server stand-in for the Supervisor, over HTTPS on 127.0.0.1.
//
//   supervisor-sim --dir DIR [--port N] [--namespace NS] [--crds PATH]... [--seed FILE]...
//                  [--scenario FILE]
//                  [--fault SPEC]... [--time-scale X] [--continue-ttl DURATION]
//                  [--no-controllers]
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "simkit/command_line.hpp"
#include "simulator.hpp"
#include "util/duration.hpp"

namespace {

constexpr const char* kUsage =
    "usage: supervisor-sim --dir DIR [--port N] [--namespace NS] [--crds PATH]... "
    "[--seed FILE]... "
    "[--scenario FILE] [--fault SPEC]... [--time-scale X] [--continue-ttl DURATION] "
    "[--no-controllers]\n";

using simkit::Accepted;
using simkit::Refusal;

}  // namespace

int main(int argc, char** argv) {
  sim::SimOptions opts;
  bool controllers = true;
  simkit::CommandLine cl("supervisor-sim", kUsage);
  auto text = [](std::string& into) {
    return [&into](const std::string& v) -> Refusal {
      into = v;
      return Accepted();
    };
  };
  auto list = [](std::vector<std::string>& into) {
    return [&into](const std::string& v) -> Refusal {
      into.push_back(v);
      return Accepted();
    };
  };
  // A bare API server: nothing reacts to the objects (API tests, benchmarks).
  cl.toggle("--no-controllers", [&] { controllers = false; });
  cl.value("--dir", text(opts.dir));
  cl.value("--port", [&](const std::string& v) -> Refusal {
    auto port = simkit::parsePort(v);
    if (!port) return fmt::format("invalid --port {}", v);
    opts.port = *port;
    return Accepted();
  });
  cl.value("--namespace", text(opts.ns));
  cl.value("--seed", list(opts.seeds));
  cl.value("--crds", list(opts.crds));
  cl.value("--scenario", text(opts.scenario));
  cl.value("--fault", [&](const std::string& v) -> Refusal {
    auto f = sim::parseFault(v);
    if (!f) return f.error().message();
    opts.faults.push_back(v);
    return Accepted();
  });
  cl.value("--time-scale", [&](const std::string& v) -> Refusal {
    try {
      size_t used = 0;
      opts.timeScale = std::stod(v, &used);
      if (used != v.size() || !(opts.timeScale > 0)) throw std::invalid_argument("scale");
    } catch (const std::exception&) {
      return fmt::format("invalid --time-scale {}: a positive number is needed", v);
    }
    return Accepted();
  });
  cl.value("--continue-ttl", [&](const std::string& v) -> Refusal {
    auto d = brevik::parseDuration(v);
    if (!d || d->count() < 0)
      return fmt::format("invalid --continue-ttl {}: a duration such as 30s is needed", v);
    opts.continueLifetime = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    return Accepted();
  });
  if (auto status = cl.parse(argc, argv)) return *status;
  if (opts.dir.empty()) return cl.refuse("--dir is required");
  std::error_code ec;
  std::filesystem::create_directories(opts.dir, ec);

  // Every thread started from here on inherits the blocked stop signals.
  sigset_t stop = simkit::blockStopSignals();

  auto created = sim::Simulator::create(opts);
  if (!created) {
    std::fprintf(stderr, "supervisor-sim: %s\n", created.error().message().c_str());
    return 1;
  }
  auto& s = **created;
  if (controllers) {
    if (auto r = sim::installControllers(s); !r) {
      std::fprintf(stderr, "supervisor-sim: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  for (auto step : {+[](sim::Simulator& x) { return x.serve(); },
                    +[](sim::Simulator& x) { return x.writeFiles(); }}) {
    if (auto r = step(s); !r) {
      std::fprintf(stderr, "supervisor-sim: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "supervisor-sim: serving %s\n", s.url().c_str());
  simkit::waitForStop(stop);
  // Leave without joining anything: idle keep-alive connections, open watches or a controller
  // task in progress would only delay the exit.
  std::fflush(nullptr);
  std::_Exit(0);
}
