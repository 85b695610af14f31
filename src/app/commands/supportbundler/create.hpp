// `support-bundler create` below the command line: checks the inputs, opens the run log in the
// output folder and runs the bundle.
//
//   StdTerminal terminal;
//   Result<void> r = runCreate(sources, terminal, std::cout, factory.SupportBundlerWorld());
//   if (!r && r.error().is(kExitAtOnce)) { print the text with the time prefix; exit(1); }
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "bundle/run.hpp"
#include "commands/supportbundler/checks.hpp"
#include "commands/supportbundler/settings.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// "<cluster>-<namespace>-<unix seconds>-support-bundle.log".
std::string runLogFileName(const BundlerCfg& cfg, std::chrono::system_clock::time_point now);

// The bundler home folder: $SUPPORT_BUNDLER_HOME, else ".murl" in the home folder.
std::string bundlerHome();

// With `verbose`: console level trace, and a private (0700) folder named after the current time
// inside the bundler home for the management client's traces.
void InitializeDebugIfNeeded(bool verbose);

// The command body: the input checks (checkCreateInputs), the run log, the verbose setting and
// the run. A run failure is
// logged as "Unable to collect the support bundle: <error>" and returned (redacted); success is
// logged as "Successfully created support-bundle at <output>".
[[nodiscard]] Result<void> runCreate(const SettingsSources& sources, Terminal& terminal,
                                     std::ostream& out, const BundleDeps& deps);

// The prefix of messages that end the process at once: local "2006/01/02 15:04:05 ".
std::string exitMessagePrefix(std::chrono::system_clock::time_point now);

}  // namespace brevik::bundle
