/*
 * Matches the arguments against the registered flags and runs their handlers, and also reads port
 * numbers and handles the stop signals. parse looks each argument up through find and stops at the
 * first refusal, so the handlers of earlier arguments have already run by then. The set that
 * blockStopSignals returns is what waitForStop takes, so the two are called in that order.
 */
#include "simkit/command_line.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <charconv>
#include <cstdio>

namespace simkit {

CommandLine::CommandLine(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

CommandLine& CommandLine::value(std::string flag,
                                std::function<Refusal(const std::string&)> handle) {
  flags_.push_back({std::move(flag), std::move(handle), nullptr});
  return *this;
}

CommandLine& CommandLine::toggle(std::string flag, std::function<void()> handle) {
  flags_.push_back({std::move(flag), nullptr, std::move(handle)});
  return *this;
}

// A name registered both as a switch and with a value has two entries, and withValue decides which
// is found. Among equal entries the first one registered wins.
const CommandLine::Flag* CommandLine::find(std::string_view name, bool withValue) const {
  for (const auto& f : flags_)
    if (f.name == name && (withValue ? bool(f.value) : bool(f.toggle))) return &f;
  return nullptr;
}

std::optional<int> CommandLine::parse(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // The first "=" splits, so "--set=a=b" gives the flag "--set" and the value "a=b".
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_.c_str(), stdout);
      return 0;
    }
    if (!hasValue) {
      if (const Flag* t = find(arg, false)) {
        t->toggle();
        continue;
      }
    }
    const Flag* f = find(arg, true);
    if (!f) return refuse(fmt::format("unknown flag {}", arg));
    if (!hasValue) {
      if (i + 1 >= argc) return refuse(fmt::format("flag {} needs a value", arg));
      // The next argument is taken as it stands, even if it begins with "--".
      value = argv[++i];
    }
    if (auto why = f->value(value)) return refuse(*why);
  }
  return std::nullopt;
}

int CommandLine::refuse(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), why.c_str(), usage_.c_str());
  return 2;
}

std::optional<int> parsePort(std::string_view text) {
  int port = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character it cannot use, so "80x" reads as 80 and is refused by
  // the end check.
  if (ec != std::errc() || p != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

void waitForStop(const sigset_t& signals) {
  int sig = 0;
  sigwait(&signals, &sig);
}

}  // namespace simkit
