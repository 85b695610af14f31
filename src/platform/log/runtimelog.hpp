// The runtime logger of the plug-in frame. Created at start with its threshold from
// NIMBRA_CLI_LOG_LEVEL (default 3); lines carry a type indicator ("[i] ", "[!] ", "[x] ", "[ok] ")
// and an RFC 3339 time stamp in the files (on the console only when timestamps are shown).
//
//   runtimelog::Init();                          // once at start
//   runtimelog::Successf("installed {}", name);  // "[ok] installed ..."
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "util/source_location.hpp"

namespace brevik::runtimelog {

inline constexpr std::string_view kSuccess = "SUCCESS";
inline constexpr std::string_view kLogLevelEnv = "NIMBRA_CLI_LOG_LEVEL";

// Reads the threshold from the environment; an invalid value prints "invalid value %q for %s" on
// standard error and gives 3. Runs once; later calls do nothing. The process entry calls it at
// start; every logging call makes sure it ran first.
void Init();
// The threshold that Init chose (3 until Init ran).
int32_t Threshold();
// Parses a threshold value: unset or empty → 3; invalid → 3 and a warning on `err`.
int32_t parseThreshold(const char* value, std::ostream& err);

class Logger {
 public:
  Logger() = default;
  bool Enabled() const;
  Logger V(int32_t level) const;
  Logger WithName(std::string_view name) const;
  Logger WithValues(std::vector<log::Field> kv) const;
  Logger WithCallDepth(int depth) const;

  void Print(std::string_view msg, const ::brevik::Error* err, std::string_view logType,
             std::vector<log::Field> kv, SourceLocation loc = SourceLocation::current()) const;

  template <class... KV>
  void Info(log::Msg msg, KV&&... kv) const {
    Print(msg.text, nullptr, log::kInfo, {log::Field(std::forward<KV>(kv))...}, msg.loc);
  }
  template <class... Args>
  void Infof(log::Format<Args...> f, Args&&... args) const {
    Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, log::kInfo, {}, f.loc);
  }
  template <class... KV>
  void Warning(log::Msg msg, KV&&... kv) const {
    Print(msg.text, nullptr, log::kWarn, {log::Field(std::forward<KV>(kv))...}, msg.loc);
  }
  template <class... Args>
  void Warningf(log::Format<Args...> f, Args&&... args) const {
    Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, log::kWarn, {}, f.loc);
  }
  template <class... KV>
  void Error(const ::brevik::Error& err, log::Msg msg, KV&&... kv) const {
    Print(msg.text, &err, log::kError, {log::Field(std::forward<KV>(kv))...}, msg.loc);
  }
  template <class... KV>
  void Success(log::Msg msg, KV&&... kv) const {
    Print(msg.text, nullptr, kSuccess, {log::Field(std::forward<KV>(kv))...}, msg.loc);
  }
  template <class... Args>
  void Successf(log::Format<Args...> f, Args&&... args) const {
    Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kSuccess, {}, f.loc);
  }
  template <class... Args>
  void Outputf(log::Format<Args...> f, Args&&... args) const {
    Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, log::kOutput, {}, f.loc);
  }

 private:
  bool hasThreshold_ = false;  // false: the process threshold applies
  int32_t threshold_ = 0;
  int32_t level_ = 0;
  std::string prefix_;
  std::vector<log::Field> pairs_;
  int callDepth_ = 0;
};

// The process-wide runtime logger.
const Logger& logger();

template <class... Args>
void Infof(log::Format<Args...> f, Args&&... args) {
  logger().Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, log::kInfo, {}, f.loc);
}
template <class... Args>
void Warningf(log::Format<Args...> f, Args&&... args) {
  logger().Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, log::kWarn, {}, f.loc);
}
template <class... Args>
void Successf(log::Format<Args...> f, Args&&... args) {
  logger().Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kSuccess, {}, f.loc);
}
template <class... Args>
void Outputf(log::Format<Args...> f, Args&&... args) {
  logger().Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, log::kOutput, {}, f.loc);
}
inline Logger V(int32_t level) {
  return logger().V(level);
}

void SetFile(std::string path);
void SetAuditLog(std::string path);
void QuietMode(bool quiet);
void SetVerbosity(int32_t verbosity);
void ShowCaller(bool on);
void ShowTimestamp(bool on);
// Replace the console sinks (nullptr restores the standard streams).
void SetStdout(std::ostream* out);
void SetStderr(std::ostream* err);

// ---- test seams ----
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
void ResetForTest();

}  // namespace brevik::runtimelog
