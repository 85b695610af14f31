/*
 * Turns logging calls into text lines for up to three places: an audit file, a log file and the
 * console. Print joins the logger's stored pairs with those of the call, has log::flatten render
 * them, and passes header and body to write, which applies a separate rule to each destination.
 * Loggers are values whose modifiers return changed copies, while threshold, paths and sinks sit
 * in the shared gState.
 */
#include "log/runtimelog.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "util/text.hpp"
#include "util/timestamp.hpp"

namespace brevik::runtimelog {
namespace {

// threshold gates the console and maxFileVerbosity the log file, so by default a level 4 line
// reaches the file but not the console. The stream pointers are borrowed and must stay valid while
// set.
struct State {
  int32_t threshold = 3;
  std::string file, audit;
  int32_t verbosity = 0;
  bool quiet = false;
  bool showTimestamp = false;
  bool showCaller = false;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  int32_t maxFileVerbosity = 4;
  std::function<std::chrono::system_clock::time_point()> clock;
};

State gState;
Logger gLogger;
std::once_flag gInitOnce;

std::string_view indicator(std::string_view logType) {
  if (logType == log::kInfo) return "[i] ";
  if (logType == log::kWarn) return "[!] ";
  if (logType == log::kError) return "[x] ";
  if (logType == kSuccess) return "[ok] ";
  return "";
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
  return localRFC3339(when);
}

[[noreturn]] void die(std::string_view text) {
  std::cerr << text << '\n' << std::flush;
  std::exit(1);
}

void appendOrDie(const std::string& path, std::string_view line) {
  // Directories need the search bit for the file inside to be reachable.
  if (auto r = log::appendLine(path, line, 0700); !r) die(r.error().message());
}

void write(std::string_view header, std::string_view body, bool enabled, int32_t level,
           std::string_view logType) {
  std::string line = std::string(header) + std::string(body);
  // The audit file ignores quiet, enabled and the file limit; only levels 9 and up are left out.
  if (!gState.audit.empty() && level < 9) appendOrDie(gState.audit, line);
  if (gState.maxFileVerbosity >= level && !gState.file.empty()) appendOrDie(gState.file, line);
  // Both files are already written here, so quiet mode and a disabled level silence the console
  // alone.
  if (gState.quiet || !enabled) return;
  bool output = logType == log::kOutput;
  std::ostream& os =
      output ? (gState.out ? *gState.out : std::cout) : (gState.err ? *gState.err : std::cerr);
  // The caller position is part of the header, so it too needs showTimestamp to appear on the
  // console.
  if (gState.showTimestamp && !output) os << header;
  os << body << std::flush;
}

}  // namespace

int32_t parseThreshold(const char* value, std::ostream& err) {
  if (value == nullptr || *value == '\0') return 3;
  std::string_view v(value);
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // The whole text must be an unsigned number: "5x" stops at x, "-1" has no leading digit, and a
  // value beyond 32 bits is out of range.
  if (ec != std::errc() || p != v.data() + v.size()) {
    err << "invalid value " << text::quote(v) << " for " << kLogLevelEnv << "\n";
    return 3;
  }
  return static_cast<int32_t>(n);
}

void Init() {
  std::call_once(gInitOnce, [] {
    gState.threshold = parseThreshold(std::getenv(std::string(kLogLevelEnv).c_str()), std::cerr);
  });
}

int32_t Threshold() {
  Init();
  return gState.threshold;
}

bool Logger::Enabled() const {
  Init();
  return (hasThreshold_ ? threshold_ : gState.threshold) >= level_;
}

Logger Logger::V(int32_t level) const {
  Logger l = *this;
  // Replaces the level instead of adding to it: V(2).V(1) has level 1.
  l.level_ = level;
  return l;
}

Logger Logger::WithName(std::string_view name) const {
  Logger l = *this;
  l.prefix_ = prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name);
  return l;
}

Logger Logger::WithValues(std::vector<log::Field> kv) const {
  Logger l = *this;
  for (auto& f : kv) l.pairs_.push_back(std::move(f));
  return l;
}

Logger Logger::WithCallDepth(int depth) const {
  Logger l = *this;
  l.callDepth_ += depth;
  return l;
}

void Logger::Print(std::string_view msg, const ::brevik::Error* err, std::string_view logType,
                   std::vector<log::Field> kv, SourceLocation loc) const {
  Init();
  std::vector<log::Field> pairs = pairs_;
  for (auto& f : kv) pairs.push_back(std::move(f));
  pairs.emplace_back("msg");
  // The indicator is part of the msg value, so the files show it too.
  pairs.emplace_back(std::string(indicator(logType)) + std::string(msg));
  if (err != nullptr) {
    pairs.emplace_back("error");
    pairs.emplace_back(*err);
  }
  auto when = gState.clock ? gState.clock() : std::chrono::system_clock::now();
  std::string header = rfc3339(when) + " ";
  if (gState.showCaller) {
    std::string_view file = loc.file_name();
    int line = static_cast<int>(loc.line());
    if (file.empty()) {
      file = "???";
      line = 1;
    }
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos)
      file.remove_prefix(slash + 1);
    header += fmt::format("[{}:{}] ", file, line);
  }
  auto body = log::flatten(prefix_, std::move(pairs));
  if (!body) {
    // Level 0 gets the warning past the file limit, which never drops below 4; the console still
    // depends on this logger's own level.
    write("", body.error().message() + "\n", Enabled(), 0, log::kWarn);
    write(header, "", Enabled(), level_, logType);
    return;
  }
  write(header, *body, Enabled(), level_, logType);
}

const Logger& logger() {
  return gLogger;
}

void SetFile(std::string path) {
  gState.file = std::move(path);
}
void SetAuditLog(std::string path) {
  gState.audit = std::move(path);
}
void QuietMode(bool quiet) {
  gState.quiet = quiet;
}
void SetVerbosity(int32_t verbosity) {
  // Uses up the one-time environment read; otherwise a later Init would overwrite this threshold.
  Init();
  gState.threshold = verbosity;
  gState.verbosity = verbosity;
  // The file limit only rises: after 6, a call with 2 lowers the console threshold but leaves the
  // file at 6.
  gState.maxFileVerbosity = std::max(gState.maxFileVerbosity, verbosity);
}
void ShowCaller(bool on) {
  gState.showCaller = on;
}
void ShowTimestamp(bool on) {
  gState.showTimestamp = on;
}
void SetStdout(std::ostream* out) {
  gState.out = out;
}
void SetStderr(std::ostream* err) {
  gState.err = err;
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  gState.clock = std::move(clock);
}
void ResetForTest() {
  // Spends the one-time read before the reset, so the threshold stays 3 whatever the environment
  // holds.
  Init();
  gState = State();
  gLogger = Logger();
}

}  // namespace brevik::runtimelog
