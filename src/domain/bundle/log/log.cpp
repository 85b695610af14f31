/*
 * Turns log calls into single lines with credentials masked and writes them to the console and, if
 * one is open, a file. Entry and the log helpers end in Logger::log, which picks the writers,
 * masks known secrets in the message, lets Fire run the pattern redaction over message and field
 * values, formats a line per writer and masks known secrets again. The mutex mu_ guards level,
 * file, secret list and output, while masking and formatting run outside it. A secret must be
 * added before the record it is to protect, because log works on a copy of the list.
 */
#include "bundle/log/log.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/text.hpp"
#include "util/timestamp.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Redaction

namespace {

// The pieces the patterns are built from.
constexpr std::string_view kKeys = "(?:password|token|secret|auth|apikey|passphrase)";
constexpr std::string_view kScheme = R"((?:Bearer|Basic)\s+)";
// Stops at quotes, white space, commas and brackets. As "[" is excluded, a placeholder directly
// after a key is not matched a second time.
constexpr std::string_view kBareValue = R"([^"'\s,\[\]{}();]+)";

std::string build(std::initializer_list<std::string_view> parts) {
  // The flag makes the whole pattern ignore case, scheme names included.
  std::string out = "(?i)";
  for (auto p : parts) out += p;
  return out;
}

struct Patterns {
  // Group 1 stays, the value after it is replaced.
  RE2 auth;
  RE2 doubleQuoted;
  RE2 singleQuoted;
  // Three forms lead to a bare value: key and "=" with an optional scheme, key and ":" with a
  // required scheme, or a quoted key and ":". So token=abc is masked, while the prose "token:
  // expired" stays as it is.
  RE2 bare;

  Patterns()
      : auth(build({R"((["']?Authorization["']?\s*[:=]\s*["']?)", kScheme, ")", kBareValue})),
        // A backslash escapes any next character, a line break included.
        doubleQuoted(
            build({R"((["']?)", kKeys, R"(["']?\s*[:=]\s*))", R"("(?:[^"\\]|\\(?s:.))*")"})),
        singleQuoted(
            build({R"((["']?)", kKeys, R"(["']?\s*[:=]\s*))", R"('(?:[^'\\]|\\(?s:.))*')"})),
        bare(build({R"(((?:["']?)", kKeys, R"(["']?\s*(?:=\s*(?:)", kScheme, R"()?|:\s*)", kScheme,
                    R"())|(?:["'])", kKeys, R"(["']\s*:\s*)))", kBareValue})) {}
};

// Compiled once, on first use; the initialisation of a local static is thread-safe, and so is
// matching on a const RE2.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Shorter keywords also match inside longer ones, as PASSWORD= does in SUDO_PASSWORD=. That does
// no harm, because masking a value that is already the placeholder gives the same text again.
const std::vector<std::string>& RedactionHook::keywords() {
  static const std::vector<std::string> k = {"SUDO_PASSWORD_ENCODED=",
                                             "SUDO_PASSWORD=",
                                             "PASSWORD_ENCODED=",
                                             "SSH_PASSWORD=",
                                             "GRUB_PASSWORD=",
                                             "PASSWORD=",
                                             "BEARER_TOKEN=",
                                             "AUTH_TOKEN=",
                                             "TOKEN=",
                                             "SECRET=",
                                             "APIKEY=",
                                             "PASSPHRASE=",
                                             "--password=",
                                             "--token=",
                                             "--secret="};
  return k;
}

const RedactionHook& RedactionHook::standard() {
  static const RedactionHook hook;
  return hook;
}

std::string maskKeyword(std::string_view text, std::string_view keyword) {
  // An empty keyword would be found at every position, and at a white space character i would stop
  // advancing, so the loop would not end.
  if (keyword.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t at = text.find(keyword, i);
    if (at == std::string_view::npos) break;
    size_t after = at + keyword.size();
    out.append(text.substr(i, after - i));
    // Bare value: with keyword PASSWORD= and text "x PASSWORD=ab cd", at is 2, after is 11 and end
    // is 13, which gives "x PASSWORD=[REDACTED] cd". An empty value gets a placeholder too.
    if (after >= n || (text[after] != '"' && text[after] != '\'')) {
      size_t end = after;
      while (end < n && !isSpace(text[end])) ++end;
      out += kRedactedPlaceholder;
      i = end;
      continue;
    }
    const char quote = text[after];
    size_t j = after + 1;
    bool closed = false;
    while (j < n) {
      if (text[j] == '\\') {
        // A backslash as the last character takes j past n; the loop then ends with closed still
        // false.
        j += 2;
        continue;
      }
      if (text[j] == quote) {
        closed = true;
        break;
      }
      ++j;
    }
    out += quote;
    out += kRedactedPlaceholder;
    if (closed) {
      out += quote;
      i = j + 1;
    } else {
      i = n;  // an unterminated value masks the rest
    }
  }
  if (i < n) out.append(text.substr(i));
  return out;
}

std::string RedactionHook::redact(std::string_view text) const {
  // Every pattern and every keyword needs a ":" or "=", so text turned away here could not have
  // matched.
  if (text.find_first_of(":=") == std::string_view::npos &&
      text.find("Bearer ") == std::string_view::npos &&
      text.find("Basic ") == std::string_view::npos) {
    return std::string(text);
  }
  const Patterns& p = patterns();
  // Patterns that failed to compile would let secrets through: mask everything instead.
  if (!p.auth.ok() || !p.doubleQuoted.ok() || !p.singleQuoted.ok() || !p.bare.ok()) {
    return std::string(kRedactedPlaceholder);
  }
  std::string s(text);
  RE2::GlobalReplace(&s, p.auth, R"(\1[REDACTED])");
  RE2::GlobalReplace(&s, p.doubleQuoted, R"(\1"[REDACTED]")");
  RE2::GlobalReplace(&s, p.singleQuoted, R"(\1'[REDACTED]')");
  for (const auto& keyword : keywords()) {
    if (s.find(keyword) != std::string::npos) s = maskKeyword(s, keyword);
  }
  RE2::GlobalReplace(&s, p.bare, R"(\1[REDACTED])");
  return s;
}

std::string redact(std::string_view text) {
  return RedactionHook::standard().redact(text);
}

Error redactedError(const Error& err) {
  return Error::withCause(redact(err.message()), err);
}

// ---------------------------------------------------------------------------------------------
// Records

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only by a number cast to Level that matches none of the enumerators.
  return "unknown";
}

void Fire(const RedactionHook& hook, Record& record) {
  record.message = hook.redact(record.message);
  for (auto& field : record.fields) {
    if (auto* s = std::get_if<std::string>(&field.value)) {
      *s = hook.redact(*s);
    } else if (auto* e = std::get_if<Error>(&field.value)) {
      field.value = Error::withCause(hook.redact(e->message()), *e);
    } else if (auto* st = std::get_if<Stringer>(&field.value)) {
      // The field turns from a Stringer into plain text, so the callback runs once per record even
      // when both writers format it.
      field.value = hook.redact(st->text ? st->text() : std::string());
    } else if (auto* j = std::get_if<Json>(&field.value); j && j->is_string()) {
      *j = hook.redact(j->get<std::string>());
    }
  }
}

std::string formatTimestamp(std::chrono::system_clock::time_point time) {
  return localRFC3339(time);
}

namespace {

// Texts made only of letters, digits and - . _ / @ ^ + stay bare; others are quoted (%q).
std::string quoteIfNeeded(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    // A single other character, such as a space or a byte of a multi-byte UTF-8 letter, quotes the
    // whole text.
    if (!plain) return text::quote(s);
  }
  // Empty text ends up here as well and is written as key= with nothing after it.
  return std::string(s);
}

std::string fieldText(const FieldValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return quoteIfNeeded(*s);
  if (auto* e = std::get_if<Error>(&value)) return quoteIfNeeded(e->message());
  if (auto* st = std::get_if<Stringer>(&value)) {
    return quoteIfNeeded(st->text ? st->text() : std::string());
  }
  const Json& j = std::get<Json>(value);
  // Taken out as text because dump() would wrap it in JSON quotes of its own.
  if (j.is_string()) return quoteIfNeeded(j.get<std::string>());
  return quoteIfNeeded(j.dump());
}

// ANSI colour codes: red, yellow, cyan, and white for the rest. formatRecord adds the reset code,
// so only the level word is coloured.
std::string_view levelColour(Level level) {
  switch (level) {
    case Level::Fatal:
    case Level::Error:
      return "\x1b[31m";
    case Level::Warning:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[36m";
    default:
      return "\x1b[37m";
  }
}

// write() until every byte is out (or the descriptor fails).
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written; try the same bytes again.
      if (errno == EINTR) continue;
      return;
    }
    // write() may take fewer bytes than asked for, so the next pass goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A variable that is set but empty counts as not set.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

LineFormat consoleFormat() {
  // Checked first: when standard error is redirected, the colour variables no longer matter.
  if (!::isatty(STDERR_FILENO)) return LineFormat::KeyValue;
  const char* term = std::getenv("TERM");
  if (envSet("NO_COLOR") || envSet("NIMBRA_CLI_NO_COLOR") ||
      (term != nullptr && text::equalFold(term, "dumb"))) {
    return LineFormat::Terminal;
  }
  return LineFormat::TerminalColour;
}

}  // namespace

std::string formatRecord(const Record& record, LineFormat format) {
  std::string line;
  if (format == LineFormat::KeyValue) {
    line = fmt::format("time=\"{}\" level={} msg={}", formatTimestamp(record.time),
                       levelName(record.level), quoteIfNeeded(record.message));
    for (const auto& f : record.fields) line += fmt::format(" {}={}", f.key, fieldText(f.value));
  } else {
    // Four letters for each level: "warning" becomes WARN, "error" ERRO and "debug" DEBU.
    std::string word = text::toUpper(levelName(record.level).substr(0, 4));
    if (format == LineFormat::TerminalColour) {
      word = fmt::format("{}{}\x1b[0m", levelColour(record.level), word);
    }
    std::string_view msg = record.message;
    // Errorln and FatalLevelln end their text with a line break; without this the fields would
    // land on a line of their own.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    line = fmt::format("{}[{}] {}", word, formatTimestamp(record.time), msg);
    for (const auto& f : record.fields) line += fmt::format(" {}={}", f.key, fieldText(f.value));
  }
  line += '\n';
  return line;
}

// ---------------------------------------------------------------------------------------------
// Logger

struct Logger::FileWriter {
  int fd = -1;
  explicit FileWriter(int f) : fd(f) {}
  ~FileWriter() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would both close the same descriptor.
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
};

Logger::Logger()
    : sink_([](std::string_view line) { writeAll(STDERR_FILENO, line); }),
      format_(consoleFormat()) {}

Logger::Logger(LineSink sink, LineFormat format) : sink_(std::move(sink)), format_(format) {}

// Defined here because unique_ptr needs the complete FileWriter to delete it.
Logger::~Logger() = default;

Result<void> Logger::SetFilePath(const std::string& path) {
  if (path.empty()) {
    std::lock_guard lock(mu_);
    file_.reset();
    return {};
  }
  // O_APPEND keeps what the file already holds, and O_CLOEXEC keeps the descriptor out of programs
  // started by exec. The mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(fmt::format("error opening log file: open {}: {}", path, std::strerror(errno)),
                ErrorKind::Io);
  }
  auto writer = std::make_unique<FileWriter>(fd);
  std::lock_guard lock(mu_);
  // Replaces the former writer, which closes its descriptor. log writes under the same lock, so no
  // line can go to a closed one. A failed open returns earlier and leaves the former file in use.
  file_ = std::move(writer);
  return {};
}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  consoleLevel_ = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mu_);
  return consoleLevel_;
}

void Logger::log(Level level, std::string message, std::vector<Field> fields) {
  bool toConsole = false;
  bool toFile = false;
  {
    std::lock_guard lock(mu_);
    // Smaller values are more severe: at Info, a Warning passes and a Debug record is dropped.
    toConsole = level <= consoleLevel_;
    toFile = file_ != nullptr;  // the file writer takes every level
  }
  if (!toConsole && !toFile) return;
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    // Working on a copy keeps the lock free during formatting, so a Stringer callback may itself
    // log without a deadlock.
    secrets = secrets_;
  }
  // Known secrets go before the patterns. With the secret "ab cd", PASSWORD=ab cd would otherwise
  // lose only "ab", and the remaining "cd" would no longer match the secret.
  Record record{level, std::chrono::system_clock::now(), maskSecrets(message, secrets),
                std::move(fields)};
  Fire(RedactionHook::standard(), record);
  // The second pass covers field values, which have not been compared with the known secrets so
  // far. format_ is read without the lock because only the constructors set it.
  std::string consoleLine =
      toConsole ? maskSecrets(formatRecord(record, format_), secrets) : std::string();
  std::string fileLine =
      toFile ? maskSecrets(formatRecord(record, LineFormat::KeyValue), secrets) : std::string();
  // Held while writing, so lines from different threads do not mix. The sink runs under this lock
  // and must not call back into this logger. file_ is tested again because SetFilePath may have
  // dropped it meanwhile.
  std::lock_guard lock(mu_);
  if (toConsole && sink_) sink_(consoleLine);
  if (toFile && file_) writeAll(file_->fd, fileLine);
}

void Logger::AddSecret(std::string_view value) {
  std::vector<std::string> add;
  // The length is counted in bytes; masking very short values would blot out ordinary text.
  if (value.size() >= 4) add.emplace_back(value);
  // A key may show up line by line (or with its line breaks escaped): each body line counts.
  if (value.find('\n') != std::string_view::npos) {
    size_t start = 0;
    while (start < value.size()) {
      size_t end = value.find('\n', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view line = value.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (line.size() >= 16) add.emplace_back(line);
      // After the last line end equals the size, so start moves beyond it and the loop stops.
      start = end + 1;
    }
  }
  std::lock_guard lock(mu_);
  for (auto& a : add) {
    if (std::find(secrets_.begin(), secrets_.end(), a) == secrets_.end()) {
      secrets_.push_back(std::move(a));
    }
  }
  // Longest first, so a value is masked whole before any part of it.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Logger::ClearSecrets() {
  std::lock_guard lock(mu_);
  secrets_.clear();
}

std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  // Private-key blocks.
  size_t pos = 0;
  // Blocks are handled before the literal secrets: AddSecret may have stored the BEGIN line
  // itself, and once that is replaced the block could no longer be found.
  while ((pos = s.find("-----BEGIN ", pos)) != std::string::npos) {
    // 11 is the length of "-----BEGIN ", so the search finds the dashes that close the header.
    size_t headerEnd = s.find("-----", pos + 11);
    if (headerEnd == std::string::npos) break;
    std::string_view header(s.data() + pos, headerEnd - pos);
    if (header.find("PRIVATE KEY") == std::string_view::npos) {
      // Other blocks, such as certificates, stay; the search resumes after their header.
      pos = headerEnd + 5;
      continue;
    }
    size_t end = s.find("-----END ", headerEnd + 5);
    size_t stop = s.size();
    if (end != std::string::npos) {
      size_t close = s.find("-----", end + 9);
      // An END marker without closing dashes masks the rest of the text.
      stop = close == std::string::npos ? s.size() : close + 5;
    }
    // header points into s and must not be used after this replace.
    s.replace(pos, stop - pos, kRedactedPlaceholder);
    pos += kRedactedPlaceholder.size();
  }
  for (const auto& secret : secrets) {
    // An empty secret would match at every position and the text would grow without end.
    if (secret.empty()) continue;
    size_t at = 0;
    while ((at = s.find(secret, at)) != std::string::npos) {
      s.replace(at, secret.size(), kRedactedPlaceholder);
      // Steps over the placeholder; a secret such as "REDACTED" would otherwise be found inside it
      // again and again.
      at += kRedactedPlaceholder.size();
    }
  }
  return s;
}

Logger& standardLogger() {
  static Logger logger;
  return logger;
}

namespace log {

// Leaves this entry unchanged, so one base entry can be extended in several ways. A repeated key
// is added again, not overwritten.
Entry Entry::WithField(std::string key, FieldValue value) const& {
  Entry copy = *this;
  copy.fields_.push_back({std::move(key), std::move(value)});
  return copy;
}

Entry Entry::WithField(std::string key, FieldValue value) && {
  fields_.push_back({std::move(key), std::move(value)});
  // *this is an lvalue even here; without the move the fields would be copied.
  return std::move(*this);
}

Entry Entry::WithError(Error err) const& {
  return WithField("error", std::move(err));
}

void Entry::Log(Level level, std::string message) const {
  // Passes a copy of the fields, so the entry can be logged again.
  standardLogger().log(level, std::move(message), fields_);
}

Entry WithField(std::string key, FieldValue value) {
  return Entry().WithField(std::move(key), std::move(value));
}

Entry WithError(Error err) {
  return Entry().WithError(std::move(err));
}

}  // namespace log

// ---------------------------------------------------------------------------------------------
// Progress lines

Context Context::withValue(std::string key, std::string value) const {
  // Contexts share their map, so it is copied before the change and other holders keep seeing the
  // old values.
  auto values = values_
                    ? std::make_shared<std::map<std::string, std::string, std::less<>>>(*values_)
                    : std::make_shared<std::map<std::string, std::string, std::less<>>>();
  (*values)[std::move(key)] = std::move(value);
  Context c = *this;
  c.values_ = std::move(values);
  return c;
}

// Replaces any earlier token; the values stay shared with the original.
Context Context::withStopToken(std::stop_token token) const {
  Context c = *this;
  c.stop_ = std::move(token);
  return c;
}

// The pointer leads into the shared map and is valid only while some context still holds that map.
const std::string* Context::value(std::string_view key) const {
  if (!values_) return nullptr;
  auto it = values_->find(key);
  return it == values_->end() ? nullptr : &it->second;
}

void GenerateLogs(std::string_view text) {
  log::Infof("Generate logs {}", text);
}

void GenerateLogsWithContext(std::string_view text, const Context& context) {
  if (const std::string* vm = context.value("vm_id")) {
    // Text "disk" with vm_id "n1" is logged as "Generate logs disk vm_id: n1". The text is passed
    // as an argument, so braces in it are not read as format fields.
    GenerateLogs(fmt::format("{} vm_id: {}", text, *vm));
    return;
  }
  GenerateLogs(text);
}

}  // namespace brevik::bundle
