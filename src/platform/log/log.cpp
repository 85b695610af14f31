/*
 * Formats key/value log entries as text with a header and hands them to one process-wide writer,
 * which passes them to an audit file, a log file, a progress queue and the console. Logger::Print
 * gathers the pairs, formatHeader and flatten build the two halves of the text, and
 * ProcessWriter::Write decides for each destination whether it is wanted. The logger's threshold
 * gates the console, while the writer's own maximum gates the file and the queue. The writer,
 * logger, clock and console hook are globals without a lock; the progress queue guards its state
 * with a mutex.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "log/console.hpp"
#include "util/file.hpp"

namespace brevik::log {
namespace {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Console {
  std::ostream* out = nullptr;  // nullptr: std::cout
  std::ostream* err = nullptr;  // nullptr: std::cerr
  std::ostream& o() const { return out ? *out : std::cout; }
  std::ostream& e() const { return err ? *err : std::cerr; }
};

Console gConsole;
std::function<void(const std::function<void()>&)> gAround;
Clock gClock;
Logger gLogger;

std::chrono::system_clock::time_point now() {
  return gClock ? gClock() : std::chrono::system_clock::now();
}

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Goes by the first letter of the finished line, not by the entry's log type. A line written
// without a header is therefore judged by its text: "WARNING: key is not a string" still yields
// WARN.
std::string_view logTypeOfLine(std::string_view line) {
  if (line.empty()) return "UNKNOWN";
  switch (line[0]) {
    case 'E':
      return "ERROR";
    case 'F':
      return "FATAL";
    case 'I':
      return "INFO";
    case 'W':
      return "WARN";
    default:
      return "UNKNOWN";
  }
}

// Serialises a progress-queue message; fields are left out when empty.
std::string queueMessage(std::string_view type, std::string_view message, std::string_view logType,
                         std::string_view status, std::string_view currentPhase,
                         const std::vector<std::string>& totalPhases) {
  Json data = Json::object();
  if (!message.empty()) data["message"] = message;
  if (!logType.empty()) data["logType"] = logType;
  if (!status.empty()) data["status"] = status;
  if (!currentPhase.empty()) data["currentPhase"] = currentPhase;
  if (!totalPhases.empty()) data["totalPhases"] = totalPhases;
  Json msg = Json::object();
  msg["type"] = type;
  msg["data"] = std::move(data);
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw from inside a log call.
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes to std::cerr itself, because going through the writer would try the file that has just
// failed once more.
[[noreturn]] void die(std::string_view text) {
  std::cerr << text << '\n' << std::flush;
  std::exit(1);
}

class ProcessWriter final : public Writer {
 public:
  void QuietMode(bool quiet) override { quiet_ = quiet; }
  void SendProgressUpdate(std::string status, std::string currentPhase,
                          std::vector<std::string> totalPhases) override {
    if (!queue_) return;
    queue_->Send(queueMessage("progress", "", "", status, currentPhase, totalPhases));
  }
  void SetAuditLog(std::string path) override { audit_ = std::move(path); }
  void SetChannel(std::shared_ptr<ProgressQueue> queue) override { queue_ = std::move(queue); }
  void SetFile(std::string path) override { file_ = std::move(path); }
  void SetVerbosity(int32_t v) override {
    verbosity_ = v;
    // This maximum only rises. It starts at 4, so SetVerbosity(2) still files level 4 entries, and
    // SetVerbosity(1) after SetVerbosity(8) leaves it at 8.
    maxFileVerbosity_ = std::max(maxFileVerbosity_, v);
  }
  void Write(std::string_view header, std::string_view body, bool enabled, int32_t level,
             std::string_view logType) override {
    std::string line = std::string(header) + std::string(body);
    // The audit log takes the line whatever its level, the enabled flag or quiet mode. Failing to
    // append here or to the log file ends the process.
    if (!audit_.empty()) appendOrDie(audit_, line);
    if (maxFileVerbosity_ >= level) {
      if (!file_.empty()) appendOrDie(file_, line);
      // Send blocks until a reader takes the message or the queue is closed, so the console text
      // below waits for that reader.
      if (queue_) queue_->Send(queueMessage("log", line, logTypeOfLine(line), "", "", {}));
    }
    // The console gets only the body; the header with time and source position goes to the files
    // and the queue.
    if (!quiet_ && enabled) {
      auto& os = logType == kOutput ? gConsole.o() : gConsole.e();
      if (gAround) {
        // The lambda refers to locals of this call, so the hook has to run it before returning; a
        // hook that does not run it loses the console text.
        gAround([&] { os << body << std::flush; });
      } else {
        os << body << std::flush;
      }
    }
  }

  void reset() { *this = ProcessWriter(); }

 private:
  static void appendOrDie(const std::string& path, std::string_view line) {
    if (auto r = appendLine(path, line, 0755); !r) die(r.error().message());
  }

  std::string file_;
  std::shared_ptr<ProgressQueue> queue_;
  int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string audit_;
  int32_t maxFileVerbosity_ = 4;
};

ProcessWriter gWriter;

}  // namespace

// ---- progress queue ----

void ProgressQueue::Send(std::string message) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  pending_.push_back(std::move(message));
  // Messages leave in the order they came, so this one has been taken once taken_ reaches its
  // number. If both counters stand at 2, the new message is number 3 and its sender sleeps until
  // Receive raises taken_ to 3.
  uint64_t seq = ++sent_;
  // Senders and receivers wait on the same condition variable, so waking just one thread could
  // pick another sender and leave the receiver asleep.
  cv_.notify_all();
  cv_.wait(lk, [&] { return taken_ >= seq || closed_; });
}

std::optional<std::string> ProgressQueue::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !pending_.empty() || closed_; })) return std::nullopt;
  // Nothing pending at this point means the queue is closed. Messages queued before Close are
  // still handed out first, and the caller sees the same empty result for a timeout and for a
  // closed, drained queue.
  if (pending_.empty()) return std::nullopt;
  std::string m = std::move(pending_.front());
  pending_.pop_front();
  ++taken_;
  cv_.notify_all();
  return m;
}

void ProgressQueue::Close() {
  std::lock_guard lk(mu_);
  // Releases senders still waiting in Send; their messages stay pending for Receive, while later
  // sends are dropped.
  closed_ = true;
  cv_.notify_all();
}

Writer::~Writer() = default;
Writer& writer() {
  return gWriter;
}
const Logger& logger() {
  return gLogger;
}

// ---- line building ----

std::string formatHeader(std::string_view logType, std::chrono::system_clock::time_point when,
                         std::string_view file, int line) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(when);
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char letter = logType.empty() ? ' ' : logType[0];
  return fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {}:{}] ", letter, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, file, line);
}

namespace {
std::string fieldText(const Field& f) {
  if (f.isError()) return f.error()->message();
  if (f.json().is_string()) return f.json().get<std::string>();
  return f.json().dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

Result<std::string> flatten(std::string_view prefix, std::vector<Field> pairs) {
  if (pairs.size() % 2 != 0) return fail("log entry cannot have odd number off keyAndValues");
  std::string msg;
  const ::brevik::Error* err = nullptr;
  // The pointers here and in err refer into pairs, which this function owns by value, so they hold
  // until it returns.
  std::vector<std::pair<std::string, const Field*>> keys;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const Field& k = pairs[i];
    const Field& v = pairs[i + 1];
    if (k.isError() || !k.json().is_string())
      return fail("WARNING: key is not a string: " + fieldText(k));
    auto key = k.json().get<std::string>();
    if (key == "msg") {
      if (v.isError() || !v.json().is_string()) {
        return fail("WARNING: the msg value is not of type string: " + fieldText(v));
      }
      msg = v.json().get<std::string>();
    } else if (key == "error") {
      if (!v.isError())
        return fail("WARNING: the error value is not of type error: " + fieldText(v));
      err = v.error();
    } else {
      auto it =
          std::find_if(keys.begin(), keys.end(), [&](const auto& e) { return e.first == key; });
      if (it == keys.end()) {
        keys.emplace_back(key, &v);
      } else {
        // A repeated key keeps its first position but takes its last value: a=1, b=2, a=3 prints
        // as a=3 b=2.
        it->second = &v;
      }
    }
  }
  std::string body;
  // Prefix p, message m, error e and a pair n=3 come out as "[p] m: e n=3" and a newline.
  if (!prefix.empty()) body += "[" + std::string(prefix) + "] ";
  body += msg;
  if (err != nullptr) {
    if (!msg.empty()) body += ": ";
    body += err->message();
  }
  for (const auto& [key, value] : keys) {
    std::string encoded;
    if (value->isError()) {
      // Encoded as a JSON string, so quotes and newlines in the error text are escaped and cannot
      // split the entry.
      encoded =
          Json(value->error()->message()).dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      try {
        encoded = value->json().dump(-1, ' ', false, Json::error_handler_t::replace);
      } catch (const std::exception& e) {
        return fail(::brevik::Error(e.what()).wrap("Failed to marshal " + key));
      }
    }
    body += " " + key + "=" + encoded;
  }
  if (body.empty() || body.back() != '\n') body += '\n';
  return body;
}

// Opens and closes the file for each call, so a file moved or deleted between two entries is
// simply created again by the next one.
Result<void> appendLine(const std::string& path, std::string_view line, unsigned dirMode) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::path cur;
    for (const auto& part : dir) {
      cur /= part;
      // Directories are made from the top down: for a/b/x.log first a, then a/b. One that already
      // exists counts as success.
      if (::mkdir(cur.c_str(), static_cast<mode_t>(dirMode)) != 0 && errno != EEXIST) {
        return fail("Unable to create log directory: " + dir.string(), ErrorKind::Io);
      }
    }
    // EEXIST is also reported when a plain file has that name, so only this check proves that the
    // path is a directory.
    if (!std::filesystem::is_directory(dir, ec)) {
      return fail("Unable to create log directory: " + dir.string(), ErrorKind::Io);
    }
  }
  // O_APPEND puts each write at the current end of the file, so several processes can log to it
  // without overwriting one another.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, errnoText(errno)), ErrorKind::Io);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return fail(fmt::format("write {}: {}", path, errnoText(e)), ErrorKind::Io);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0)
    return fail(fmt::format("close {}: {}", path, errnoText(errno)), ErrorKind::Io);
  return {};
}

// ---- logger ----

Logger Logger::CloneWithLevel(int32_t level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

bool Logger::Enabled() const {
  // Without a threshold every level is enabled; with a threshold of 3, level 3 passes and level 4
  // does not.
  return !threshold_ || *threshold_ >= level_;
}

Logger Logger::WithCallDepth(int depth) const {
  Logger l = *this;
  l.callDepth_ += depth;
  return l;
}

Logger Logger::WithName(std::string_view name) const {
  Logger l = *this;
  // Names nest with a slash: "a" and then "b" give "a/b", which flatten prints as "[a/b] ".
  l.prefix_ = prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name);
  return l;
}

void Logger::Print(std::string_view msg, const ::brevik::Error* err, std::string_view logType,
                   std::vector<Field> kv, SourceLocation loc) const {
  std::vector<Field> pairs = pairs_;
  pairs.reserve(pairs.size() + kv.size() + 4);
  for (auto& f : kv) pairs.push_back(std::move(f));
  // Added last, so that in flatten the message and error of this call win over pairs with the same
  // keys from the logger or the caller.
  pairs.emplace_back("msg");
  pairs.emplace_back(std::string(msg));
  if (err != nullptr) {
    pairs.emplace_back("error");
    pairs.emplace_back(*err);
  }
  std::string_view file = loc.file_name();
  int line = static_cast<int>(loc.line());
  if (file.empty()) {
    file = "???";
    line = 1;
  }
  std::string header = formatHeader(logType, now(), baseName(file), line);
  auto body = flatten(prefix_, std::move(pairs));
  if (!body) {
    // The reason is written at level 0, which passes the file and queue filter because its maximum
    // never falls below 4.
    gWriter.Write("", body.error().message() + "\n", Enabled(), 0, kWarn);
    gWriter.Write(header, "", Enabled(), level_, logType);
    return;
  }
  gWriter.Write(header, *body, Enabled(), level_, logType);
}

void Logger::exitProcess() {
  std::cout.flush();
  std::cerr.flush();
  // std::exit runs static destructors but does not unwind the stack, so destructors of the
  // callers' local objects do not run.
  std::exit(1);
}

LogSink LogSink::WithValues(std::vector<Field> kv) const {
  Logger l = logger_;
  for (auto& f : kv) l = l.WithValues(std::move(f));
  return LogSink(std::move(l));
}

LogSink GetLogr() {
  return LogSink(gLogger.WithCallDepth(2));
}

// ---- process-wide configuration ----

void SetFile(std::string path) {
  gWriter.SetFile(std::move(path));
}
void SetAuditLog(std::string path) {
  gWriter.SetAuditLog(std::move(path));
}
void SetChannel(std::shared_ptr<ProgressQueue> queue) {
  gWriter.SetChannel(std::move(queue));
}
void QuietMode(bool quiet) {
  gWriter.QuietMode(quiet);
}
void SetVerbosity(int32_t verbosity) {
  gLogger.SetThreshold(std::make_shared<int32_t>(verbosity));
  // The logger's threshold decides what the console shows; the writer needs the value separately
  // for its file and queue maximum.
  gWriter.SetVerbosity(verbosity);
}
void SendProgressUpdate(std::string status, std::string currentPhase,
                        std::vector<std::string> totalPhases) {
  gWriter.SendProgressUpdate(std::move(status), std::move(currentPhase), std::move(totalPhases));
}
void ForceWriteToStdErr(std::string_view bytes) {
  // Goes straight to the error stream: quiet mode, the files, the queue and the console hook play
  // no part.
  gConsole.e() << bytes << std::flush;
}

void SetConsoleAround(std::function<void(const std::function<void()>&)> around) {
  gAround = std::move(around);
}

void SetConsoleForTest(std::ostream* out, std::ostream* err) {
  gConsole = Console{out, err};
}
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  gClock = std::move(clock);
}
void ResetForTest() {
  // Console streams, the console hook and the clock are left as they are; a test that replaced
  // them has to restore them through their own setters.
  gWriter.reset();
  gLogger = Logger();
}

}  // namespace brevik::log
