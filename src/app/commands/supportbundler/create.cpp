/*
 * Runs the create command below its command line. runCreate checks the inputs, opens a run log in
 * the output folder, turns on verbose tracing if asked, and hands the configuration to the bundle
 * run. The log path is process-wide state, set for one run and cleared again on the way out.
 */
#include "commands/supportbundler/create.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/context.hpp"
#include "util/timestamp.hpp"

namespace brevik::bundle {
namespace {

// Fractions of a second are cut off, so 1700000000.9 s gives 1700000000.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string runLogFileName(const BundlerCfg& cfg, std::chrono::system_clock::time_point now) {
  return fmt::format("{}-{}-{}-support-bundle.log", cfg.ClusterName, cfg.ClusterNamespace,
                     unixSeconds(now));
}

std::string exitMessagePrefix(std::chrono::system_clock::time_point now) {
  return formatLocalTime(now, "%Y/%m/%d %H:%M:%S ");
}

// An empty SUPPORT_BUNDLER_HOME counts as unset; a non-empty one is used as it is, without
// "/.murl" appended.
std::string bundlerHome() {
  if (const char* h = std::getenv("SUPPORT_BUNDLER_HOME"); h != nullptr && *h != '\0') return h;
  std::string home;
  if (auto dir = config::homeDir()) {
    home = *dir;
  } else if (const char* h = std::getenv("HOME")) {
    home = h;
  }
  return home + "/.murl";
}

void InitializeDebugIfNeeded(bool verbose) {
  if (!verbose) return;
  log::SetLevel(Level::Trace);
  const auto now = std::chrono::system_clock::now();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
      1000000000;
  std::string stamp = formatLocalTime(now, "%Y-%m-%dT%H-%M-%S") + fmt::format(".{:09d}", nanos);
  const std::string home = bundlerHome();
  const std::string dir = home + "/" + stamp;
  ::mkdir(home.c_str(), 0700);
  // mkdir creates one level only, so the home folder comes first. Its result is ignored because it
  // may already exist; if it could not be made, this call fails too and the run goes on without a
  // trace folder.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    log::Infof("Unable to set gotovaldmo debug folder: {}, path: {}", std::strerror(errno), dir);
    return;
  }
  log::Infof("Verbose logging enabled. The debug logs of gotovaldmo will be stored in folder: {}",
             dir);
  SetManagementTraceDir(dir);
}

Result<void> runCreate(const SettingsSources& sources, Terminal& terminal, std::ostream& out,
                       const BundleDeps& deps) {
  BundlerCfg cfg = BREVIK_TRY(checkCreateInputs(sources, terminal, out));
  const auto now = deps.Now ? deps.Now() : std::chrono::system_clock::now();
  std::string logPath = cfg.OutputDir;
  if (!logPath.empty() && logPath.back() != '/') logPath += '/';
  logPath += runLogFileName(cfg, now);
  BREVIK_CHECK(log::SetFilePath(logPath));
  // Clears the log path on every return below, after the final messages at the end of the function
  // have been logged.
  struct CloseLog {
    ~CloseLog() { (void)log::SetFilePath(""); }
  } closeLog;
  InitializeDebugIfNeeded(cfg.Verbose);

  // Copied because cfg is moved into the run, while the success message still needs the folder.
  const std::string outputDir = cfg.OutputDir;
  if (auto r = CreateSupportBundle(deps, std::move(cfg)); !r) {
    log::FatalLevelf("Unable to collect the support bundle: {}", r.error().message());
    return fail(redactedError(r.error()));
  }
  log::Infof("Successfully created support-bundle at {}", outputDir);
  return {};
}

}  // namespace brevik::bundle
