// The plug-in logger: a levelled, structured logger with one process-wide instance and one
// process-wide writer.
//
//   log::Infof("creating workload cluster {}", name);          // console + log file
//   log::V(4).Infof("waiting for {}", what);                    // log file only (by default)
//   log::Info("done", "count", 3, "ready", true);               // done count=3 ready=true
//   log::Error(err, "apply failed", "cluster", name);
//
// The console gets the plain message; the log file (SetFile), the audit file (SetAuditLog) and the
// progress queue (SetChannel) get it behind a header "I0514 09:03:12.123456 file.cpp:41] ".
// The source position comes from the caller through SourceLocation.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/source_location.hpp"
#include "util/yamljson.hpp"

namespace brevik::log {

// One key or value of a structured line: any JSON-convertible value, or an error.
class Field {
 public:
  Field(const ::brevik::Error& err) : error_(std::make_shared<::brevik::Error>(err)) {}
  Field(::brevik::Error&& err) : error_(std::make_shared<::brevik::Error>(std::move(err))) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Field> &&
           !std::is_base_of_v<::brevik::Error, std::remove_cvref_t<T>> &&
           std::is_constructible_v<Json, T>) Field(T&& value)
      : json_(std::forward<T>(value)) {}

  bool isError() const { return error_ != nullptr; }
  const ::brevik::Error* error() const { return error_.get(); }
  const Json& json() const { return json_; }

 private:
  Json json_;
  std::shared_ptr<const ::brevik::Error> error_;
};

// A message together with the position of the call that logs it.
struct Msg {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Msg(
      const S& s, SourceLocation where = SourceLocation::current())
      : text(s), loc(where) {}
  std::string_view text;
  SourceLocation loc;
};

// A checked fmt format string together with the position of the call that logs it. Use
// fmt::runtime(text) for a format known only at run time.
template <class... Args>
struct BasicFormat {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormat(const S& s, SourceLocation where = SourceLocation::current())
      : fmt(s), loc(where) {}
  BasicFormat(fmt::basic_runtime<char> s, SourceLocation where = SourceLocation::current())
      : fmt(s), loc(where) {}
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
};
template <class... Args>
using Format = BasicFormat<std::type_identity_t<Args>...>;

// The log types of a line; the first letter starts the header.
inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kOutput = "OUTPUT";

// An outbound queue of messages for a progress display. Send waits until a receiver has taken
// the message (or the queue is closed).
class ProgressQueue {
 public:
  void Send(std::string message);
  // The next message, or nothing when none arrives within the timeout or the queue is closed.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

// Where lines go: console, log file, audit file, progress queue.
class Writer {
 public:
  virtual ~Writer();
  virtual void QuietMode(bool quiet) = 0;
  virtual void SendProgressUpdate(std::string status, std::string currentPhase,
                                  std::vector<std::string> totalPhases) = 0;
  virtual void SetAuditLog(std::string path) = 0;
  virtual void SetChannel(std::shared_ptr<ProgressQueue> queue) = 0;
  virtual void SetFile(std::string path) = 0;
  virtual void SetVerbosity(int32_t verbosity) = 0;
  virtual void Write(std::string_view header, std::string_view body, bool enabled, int32_t level,
                     std::string_view logType) = 0;
};

// The process-wide writer.
Writer& writer();

// A logger value. Copies share the threshold that existed when they were made.
class Logger {
 public:
  Logger() = default;

  Logger Clone() const { return *this; }
  Logger CloneWithLevel(int32_t level) const;
  // True when no threshold is set or the threshold is at least this logger's level.
  bool Enabled() const;
  // False until a verbosity has been set (SetVerbosity, by the facade's configuration).
  bool HasThreshold() const { return threshold_ != nullptr; }

  template <class... KV>
  void Error(const ::brevik::Error& err, Msg msg, KV&&... kv) const {
    Print(msg.text, &err, kError, {Field(std::forward<KV>(kv))...}, msg.loc);
  }
  // As Error, then the process ends with status 1.
  template <class... KV>
  [[noreturn]] void Fatal(const ::brevik::Error& err, Msg msg, KV&&... kv) const {
    Print(msg.text, &err, kError, {Field(std::forward<KV>(kv))...}, msg.loc);
    exitProcess();
  }
  template <class... KV>
  void Info(Msg msg, KV&&... kv) const {
    Print(msg.text, nullptr, kInfo, {Field(std::forward<KV>(kv))...}, msg.loc);
  }
  template <class... Args>
  void Infof(Format<Args...> f, Args&&... args) const {
    Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kInfo, {}, f.loc);
  }
  // Standard output, without header on the console.
  template <class... Args>
  void Outputf(Format<Args...> f, Args&&... args) const {
    Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kOutput, {}, f.loc);
  }
  // Builds the line and hands it to the writer.
  void Print(std::string_view msg, const ::brevik::Error* err, std::string_view logType,
             std::vector<Field> kv, SourceLocation loc = SourceLocation::current()) const;
  void SetThreshold(std::shared_ptr<int32_t> threshold) { threshold_ = std::move(threshold); }
  Logger V(int32_t level) const { return CloneWithLevel(level); }
  template <class... KV>
  void Warning(Msg msg, KV&&... kv) const {
    Print(msg.text, nullptr, kWarn, {Field(std::forward<KV>(kv))...}, msg.loc);
  }
  template <class... Args>
  void Warningf(Format<Args...> f, Args&&... args) const {
    Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kWarn, {}, f.loc);
  }
  Logger WithCallDepth(int depth) const;
  // Prefix "<old>/<name>", or just the name.
  Logger WithName(std::string_view name) const;
  template <class... KV>
  Logger WithValues(KV&&... kv) const {
    Logger l = *this;
    (l.pairs_.emplace_back(std::forward<KV>(kv)), ...);
    return l;
  }

  int32_t level() const { return level_; }
  const std::string& prefix() const { return prefix_; }
  int callDepth() const { return callDepth_; }

 private:
  [[noreturn]] static void exitProcess();

  std::shared_ptr<int32_t> threshold_;  // absent until a verbosity is set
  int32_t level_ = 0;
  std::string prefix_;
  std::vector<Field> pairs_;
  int callDepth_ = 0;
};

// The process-wide logger (level 0).
const Logger& logger();

// ---- process-wide functions ----
template <class... KV>
void Info(Msg msg, KV&&... kv) {
  logger().Print(msg.text, nullptr, kInfo, {Field(std::forward<KV>(kv))...}, msg.loc);
}
template <class... Args>
void Infof(Format<Args...> f, Args&&... args) {
  logger().Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kInfo, {}, f.loc);
}
template <class... KV>
void Warning(Msg msg, KV&&... kv) {
  logger().Print(msg.text, nullptr, kWarn, {Field(std::forward<KV>(kv))...}, msg.loc);
}
template <class... Args>
void Warningf(Format<Args...> f, Args&&... args) {
  logger().Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kWarn, {}, f.loc);
}
template <class... KV>
void Error(const ::brevik::Error& err, Msg msg, KV&&... kv) {
  logger().Print(msg.text, &err, kError, {Field(std::forward<KV>(kv))...}, msg.loc);
}
template <class... Args>
void Outputf(Format<Args...> f, Args&&... args) {
  logger().Print(fmt::format(f.fmt, std::forward<Args>(args)...), nullptr, kOutput, {}, f.loc);
}
inline Logger V(int32_t level) {
  return logger().V(level);
}

void SetFile(std::string path);
void SetAuditLog(std::string path);
void SetChannel(std::shared_ptr<ProgressQueue> queue);
void QuietMode(bool quiet);
// New shared threshold for the process-wide logger; raises the maximum file verbosity.
void SetVerbosity(int32_t verbosity);
void SendProgressUpdate(std::string status, std::string currentPhase,
                        std::vector<std::string> totalPhases);
// Writes the bytes to standard error, whatever the configuration.
void ForceWriteToStdErr(std::string_view bytes);

// Adapter for library code that logs through a sink with Init/Enabled/Info/Error/WithValues/
// WithName operations.
class LogSink {
 public:
  explicit LogSink(Logger logger) : logger_(std::move(logger)) {}
  void Init(int depth) { logger_ = logger_.WithCallDepth(depth); }
  bool Enabled(int level) const { return logger_.V(level).Enabled(); }
  void Info(int level, std::string_view msg, std::vector<Field> kv,
            SourceLocation loc = SourceLocation::current()) const {
    logger_.V(level).Print(msg, nullptr, kInfo, std::move(kv), loc);
  }
  void Error(const ::brevik::Error& err, std::string_view msg, std::vector<Field> kv,
             SourceLocation loc = SourceLocation::current()) const {
    logger_.Print(msg, &err, kError, std::move(kv), loc);
  }
  LogSink WithValues(std::vector<Field> kv) const;
  LogSink WithName(std::string_view name) const { return LogSink(logger_.WithName(name)); }
  const Logger& logger() const { return logger_; }

 private:
  Logger logger_;
};
LogSink GetLogr();

// ---- line building (exposed for the runtime logger and tests) ----

// "I0514 09:03:12.123456 file.cpp:41] " for the given time (local) and position.
std::string formatHeader(std::string_view logType, std::chrono::system_clock::time_point when,
                         std::string_view file, int line);
// The body of a line, or the warning text when the pairs are malformed.
[[nodiscard]] Result<std::string> flatten(std::string_view prefix, std::vector<Field> pairs);
// Appends one line to a file, creating its directory (dirMode) and the file (0600). Fails with the
// text to print before ending the process.
[[nodiscard]] Result<void> appendLine(const std::string& path, std::string_view line,
                                      unsigned dirMode);

// ---- test seams ----
// Replaces the console streams (nullptr restores the process's standard streams).
void SetConsoleForTest(std::ostream* out, std::ostream* err);
// Replaces the clock used for headers (empty restores the system clock).
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
// Back to the start-up state: no threshold, no files, no queue, not quiet, max file verbosity 4.
void ResetForTest();

}  // namespace brevik::log
