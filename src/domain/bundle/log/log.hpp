// The support bundler's own log: every record goes to the console (standard error) and, once a
// run has opened its log file, to that file too. The bundler handles administrator, generated
// and node passwords, private keys and tokens, and node output may echo them, so every record
// passes through a redaction step that masks credential-looking text before it is written
// anywhere — on both writers, for every level.
//
//   bundle::log::SetFilePath(outputDir + "/c1-ns-1700000000-support-bundle.log");
//   bundle::log::Infof("Start: cluster={}, namespace={}", cluster, ns);
//   bundle::log::WithError(err).Errorf("upload failed");   // the error is masked as well
//   return fail(bundle::redactedError(err));                // safe to print, cause kept
//
// Record format on a file (or a console that is not a terminal), one line per record:
//   time="2025-03-04T05:06:07+01:00" level=info msg="Start: cluster=c1, namespace=ns"
// on a terminal:
//   INFO[2025-03-04T05:06:07+01:00] Start: cluster=c1, namespace=ns
// None of the operations ends the process, the fatal ones included.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Redaction

// What replaces a masked value.
inline constexpr std::string_view kRedactedPlaceholder = "[REDACTED]";

// Masks credential-looking text. Stateless and safe for concurrent use; one shared instance
// (standard()) serves every writer.
class RedactionHook {
 public:
  // The fifteen keywords masked case-sensitively, each with its "=", in the order applied.
  static const std::vector<std::string>& keywords();
  static const RedactionHook& standard();

  // The text with every credential value replaced by "[REDACTED]":
  //  1. text holding neither ":" nor "=" nor "Bearer " nor "Basic " is returned as it is;
  //  2. Authorization headers with a Bearer or Basic scheme keep name and scheme;
  //  3. double-quoted and 4. single-quoted values after a key (password, token, secret, auth,
  //     apikey, passphrase; any case) followed by ":" or "=" keep their quotes;
  //  5. every keyword ("PASSWORD=", "--token=", ...) masks the value after it;
  //  6. bare values after such a key and "=", or ":" with a scheme, or a quoted key and ":".
  std::string redact(std::string_view text) const;

 private:
  RedactionHook() = default;
};

// RedactionHook::standard().redact(text).
std::string redact(std::string_view text);

// The keyword masking step on its own: after each occurrence of `keyword` (exact, case-sensitive)
// the value is replaced by "[REDACTED]" — up to the next white space for a bare value; a value
// in double or single quotes (a backslash escapes the next character) keeps its quotes, and an
// unterminated one masks the rest of the text. An empty keyword changes nothing.
std::string maskKeyword(std::string_view text, std::string_view keyword);

// An error whose text is the redacted text of `err`; `err` stays reachable as its cause, so kind
// and sentinel checks still see through it.
Error redactedError(const Error& err);

// ---------------------------------------------------------------------------------------------
// Records

// From most to least severe.
enum class Level { Fatal, Error, Warning, Info, Debug, Trace };

// "fatal", "error", "warning", "info", "debug", "trace".
std::string_view levelName(Level level);

// A value with a text form of its own, computed when the record is written.
struct Stringer {
  std::function<std::string()> text;
};

// One attached field value: text, an error, a value with a text form, or any other value
// (numbers, flags).
using FieldValue = std::variant<std::string, Error, Stringer, Json>;

struct Field {
  std::string key;
  FieldValue value;
};

struct Record {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<Field> fields;
};

// Replaces the record's message by its redacted form; of the fields, texts (and JSON texts) are
// redacted, errors become redactedError, Stringers are replaced by the redacted text of their
// form, other values stay. Never fails.
void Fire(const RedactionHook& hook, Record& record);

// "2025-03-04T05:06:07+01:00" (local time; "Z" for a zero offset).
std::string formatTimestamp(std::chrono::system_clock::time_point time);

// How a writer lays out a line.
enum class LineFormat {
  KeyValue,        // time="..." level=info msg="..." key=value
  Terminal,        // INFO[time] message key=value
  TerminalColour,  // as Terminal, the level word coloured
};

// One line (with its line break) for an already redacted record.
std::string formatRecord(const Record& record, LineFormat format);

// ---------------------------------------------------------------------------------------------
// Logger

// Where the console writer's lines go: one call per whole line.
using LineSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // Writes to standard error, laid out for a terminal when it is one (coloured unless
  // NO_COLOR / NIMBRA_CLI_NO_COLOR is set or TERM is "dumb").
  Logger();
  // Writes console lines to `sink` in `format` (tests).
  Logger(LineSink sink, LineFormat format);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // With an empty path, drops the file writer. Otherwise opens `path` for appending, creating it
  // with permission 0600 (it may hold node output), and writes every record of every level to
  // it from now on. Fails with "error opening log file: <cause>"; the console keeps working.
  [[nodiscard]] Result<void> SetFilePath(const std::string& path);
  // The console writer's level (info at start).
  void SetLevel(Level level);
  Level GetLevel() const;

  // Hands the message (and fields) to the console writer and, when one exists, the file writer;
  // each drops records below its level, redacts and writes the line whole.
  void log(Level level, std::string message, std::vector<Field> fields = {});

  // Known secret values (node password, private key, operator passwords): from now on every
  // literal occurrence in a line is replaced by "[REDACTED]", whatever surrounds it. A private
  // key also masks each of its lines. Values shorter than 4 characters are ignored.
  void AddSecret(std::string_view value);
  void ClearSecrets();

 private:
  struct FileWriter;
  mutable std::mutex mu_;
  LineSink sink_;
  LineFormat format_;
  Level consoleLevel_ = Level::Info;
  std::unique_ptr<FileWriter> file_;
  std::vector<std::string> secrets_;
};

// Masks private-key blocks ("-----BEGIN ... PRIVATE KEY-----" to the matching END line, or to the
// end of the text when it has none) and every literal occurrence of `secrets`.
std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets);

// The process-wide bundler logger.
Logger& standardLogger();

namespace log {

[[nodiscard]] inline Result<void> SetFilePath(const std::string& path) {
  return standardLogger().SetFilePath(path);
}
inline void SetLevel(Level level) {
  standardLogger().SetLevel(level);
}

// The operations take fmt format strings ("{}"); texts are formatted once and then written.
template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  standardLogger().log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  standardLogger().log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  standardLogger().log(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  standardLogger().log(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  standardLogger().log(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Tracef(fmt::format_string<Args...> f, Args&&... args) {
  standardLogger().log(Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}
// A record at the fatal level; the process goes on (formerly Fatalf and Fatalln).
template <class... Args>
void FatalLevelf(fmt::format_string<Args...> f, Args&&... args) {
  standardLogger().log(Level::Fatal, fmt::format(f, std::forward<Args>(args)...));
}
// The text followed by a line break.
inline void Errorln(std::string_view text) {
  standardLogger().log(Level::Error, std::string(text) + "\n");
}
inline void FatalLevelln(std::string_view text) {
  standardLogger().log(Level::Fatal, std::string(text) + "\n");
}

// A record with fields, written through the process-wide logger:
//   log::WithError(err).WithField("vm", id).Errorf("download failed");
class Entry {
 public:
  Entry WithField(std::string key, FieldValue value) const&;
  Entry WithField(std::string key, FieldValue value) &&;
  // The field "error".
  Entry WithError(Error err) const&;

  void Log(Level level, std::string message) const;
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::vector<Field> fields_;
};
Entry WithField(std::string key, FieldValue value);
Entry WithError(Error err);

}  // namespace log

// ---------------------------------------------------------------------------------------------
// Progress lines

// Values carried along one operation; the bundler sets "vm_id" for a node's worker. A context
// may also carry a stop request that long operations (node transfers, remote commands) honour.
class Context {
 public:
  static Context background() { return Context(); }
  // A copy with `key` set to `value`.
  [[nodiscard]] Context withValue(std::string key, std::string value) const;
  // The value under `key`, or nullptr.
  const std::string* value(std::string_view key) const;
  // A copy that is cancelled when `token` is asked to stop.
  [[nodiscard]] Context withStopToken(std::stop_token token) const;
  // True once the stop request of this context (if any) was made.
  bool cancelled() const { return stop_.stop_requested(); }
  const std::stop_token& stopToken() const { return stop_; }

 private:
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> values_;
  std::stop_token stop_;
};

// Writes "Generate logs <text>" at info level.
void GenerateLogs(std::string_view text);
// The same, with " vm_id: <id>" appended to the text when the context carries "vm_id".
void GenerateLogsWithContext(std::string_view text, const Context& context);

}  // namespace brevik::bundle
