// supervisor-sim: a Kubernetes API server stand-in for the Supervisor, over HTTPS on 127.0.0.1.
//
//   supervisor-sim --dir DIR [--port N] [--namespace NS] [--crds PATH]... [--seed FILE]...
//                  [--scenario FILE]
//                  [--fault SPEC]... [--time-scale X] [--continue-ttl DURATION]
//                  [--no-controllers]
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "simulator.hpp"
#include "util/duration.hpp"

namespace {

constexpr const char* kUsage =
    "usage: supervisor-sim --dir DIR [--port N] [--namespace NS] [--crds PATH]... "
    "[--seed FILE]... "
    "[--scenario FILE] [--fault SPEC]... [--time-scale X] [--continue-ttl DURATION] "
    "[--no-controllers]\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "supervisor-sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::SimOptions opts;
  bool controllers = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    auto next = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--no-controllers" && !hasValue) {
      // A bare API server: nothing reacts to the objects (API tests, benchmarks).
      controllers = false;
      continue;
    }
    if (arg != "--dir" && arg != "--port" && arg != "--namespace" && arg != "--seed" && arg != "--crds" &&
        arg != "--scenario" && arg != "--fault" && arg != "--time-scale" &&
        arg != "--continue-ttl")
      return usage(fmt::format("unknown flag {}", arg));
    if (!next()) return usage(fmt::format("flag {} needs a value", arg));
    if (arg == "--dir") {
      opts.dir = value;
    } else if (arg == "--port") {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), opts.port);
      if (ec != std::errc() || p != value.data() + value.size() || opts.port < 0 ||
          opts.port > 65535)
        return usage(fmt::format("invalid --port {}", value));
    } else if (arg == "--namespace") {
      opts.ns = value;
    } else if (arg == "--crds") {
      opts.crds.push_back(value);
    } else if (arg == "--seed") {
      opts.seeds.push_back(value);
    } else if (arg == "--scenario") {
      opts.scenario = value;
    } else if (arg == "--fault") {
      auto f = sim::parseFault(value);
      if (!f) return usage(f.error().message());
      opts.faults.push_back(value);
    } else if (arg == "--continue-ttl") {
      auto d = brevik::parseDuration(value);
      if (!d || d->count() < 0)
        return usage(fmt::format("invalid --continue-ttl {}: a duration such as 30s is needed", value));
      opts.continueLifetime = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (arg == "--time-scale") {
      try {
        size_t used = 0;
        opts.timeScale = std::stod(value, &used);
        if (used != value.size() || !(opts.timeScale > 0)) throw std::invalid_argument("scale");
      } catch (const std::exception&) {
        return usage(fmt::format("invalid --time-scale {}: a positive number is needed", value));
      }
    }
  }
  if (opts.dir.empty()) return usage("--dir is required");
  std::error_code ec;
  std::filesystem::create_directories(opts.dir, ec);

  // Signals are taken by sigwait() below; every thread started from here on inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
  int sig = 0;
  sigwait(&set, &sig);
  // Leave without joining anything: idle keep-alive connections, open watches or a controller
  // task in progress would only delay the exit.
  std::fflush(nullptr);
  std::_Exit(0);
}
