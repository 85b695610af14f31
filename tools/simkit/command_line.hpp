// The command line and the life of a simulator's process: flags that take a value ("--flag value"
// or "--flag=value"), switches, "-h"/"--help", and the stop signals the process waits for.
//
//   simkit::CommandLine cl("supervisor-sim", kUsage);
//   cl.value("--dir", [&](const std::string& v) { opts.dir = v; return simkit::Accepted(); });
//   cl.toggle("--no-controllers", [&] { controllers = false; });
//   if (auto status = cl.parse(argc, argv)) return *status;
//   if (opts.dir.empty()) return cl.refuse("--dir is required");
//   sigset_t stop = simkit::blockStopSignals();   // before any thread starts
//   ...
//   simkit::waitForStop(stop);
#pragma once

#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simkit {

// What a flag's handler answers: nothing when the value is taken, else why it is refused.
using Refusal = std::optional<std::string>;
inline Refusal Accepted() {
  return std::nullopt;
}

class CommandLine {
 public:
  CommandLine(std::string program, std::string usage);

  // A flag with a value, handled in command-line order; repeatable when the handler allows it.
  CommandLine& value(std::string flag, std::function<Refusal(const std::string&)> handle);
  // A flag without a value. Written with "=value" it is an unknown flag.
  CommandLine& toggle(std::string flag, std::function<void()> handle);

  // Runs the handlers over argv[1..]. nullopt to go on; otherwise the status main returns: 0 after
  // the usage was printed on standard output for -h or --help, 2 after a refusal ("unknown flag
  // X", "flag X needs a value" or a handler's text).
  [[nodiscard]] std::optional<int> parse(int argc, char** argv) const;

  // Prints "<program>: <why>" and the usage on standard error; returns 2.
  int refuse(const std::string& why) const;

 private:
  struct Flag {
    std::string name;
    std::function<Refusal(const std::string&)> value;
    std::function<void()> toggle;
  };
  const Flag* find(std::string_view name, bool withValue) const;

  std::string program_;
  std::string usage_;
  std::vector<Flag> flags_;
};

// A --port value: a whole number from 0 to 65535 (0: any free port).
std::optional<int> parsePort(std::string_view text);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards,
// for waitForStop to take; ignores SIGPIPE (a client that leaves mid-answer). Call it before
// starting any thread.
sigset_t blockStopSignals();
// Waits until one of the blocked stop signals arrives.
void waitForStop(const sigset_t& signals);

}  // namespace simkit
