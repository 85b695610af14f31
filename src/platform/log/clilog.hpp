// The console notice logger: short coloured notices ("• creating cluster") and the fatal
// start-up error ("✕ ..."). Configured once per command by the facade.
//
//   clilog::Configure(0, logFile, clilog::Quiet::No);
//   clilog::Infof("Switching to context {}", name);
//   clilog::Fatal(err.message());   // ends the process with status 1
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brevik::clilog {

enum class Quiet { No, Yes };

// Level: 0 for verbosity >= 5, 1 for 0..4, 2 for -1, 3 below. Quiet discards every notice; a log
// file that can be opened for appending receives them without colour; otherwise the standard
// streams receive them in colour.
void Configure(int verbosity, std::string logFile, Quiet quiet);
inline void Configure(int verbosity, std::string logFile, bool quiet) {
  Configure(verbosity, std::move(logFile), quiet ? Quiet::Yes : Quiet::No);
}

void debug(std::string message);
void info(std::string message);

// Magenta "• " notice at level 0.
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  debug(fmt::format(f, std::forward<Args>(args)...));
}
// Cyan "• " notice at levels 0 and 1.
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  info(fmt::format(f, std::forward<Args>(args)...));
}
// Red "✕ " line on the error sink, then the process ends with status 1.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] inline void Fatal(const Error& err) {
  Fatal(err.message());
}

// The notice line as written (exposed for tests).
std::string formatNotice(std::string_view colour, std::string_view indicator,
                         std::string_view message, bool withColour);

// Test seam: replaces the standard streams used when no file is configured (nullptr restores).
void SetStreamsForTest(std::ostream* out, std::ostream* err);

}  // namespace brevik::clilog
