/*
 * Writes a pair of JSON files for a management-server call, one when it is sent and one when it
 * ends. Tracer::request comes first: it takes a number from the process-wide counter and returns
 * it, and Tracer::answer needs that number to give its file the matching name. A returned 0 means
 * no request file was completed, and the answer is then skipped too. Parsed bodies pass through
 * redact before they are dumped, and Tracer::write reports failure as an errno value, which ends
 * in at most one warning per Tracer.
 */
#include "mgmt/trace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "log/log.hpp"
#include "util/text.hpp"

namespace brevik::mgmt {
namespace {

// Fields whose values never reach a trace.
constexpr std::string_view kSecretFields[] = {"password", "token", "sessionId", "ssoSession"};

// Trace numbers are taken process-wide, so that two clients writing into one folder never pick
// the same name.
std::atomic<uint64_t> gTraceNumber{0};

// The replace handler swaps invalid UTF-8 for the replacement character. The default handler would
// throw, and tracing would then break the call it records.
std::string dump(const Json& doc) {
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

Json redact(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    // A match replaces the whole value, even an object or array, without looking inside it. Other
    // values are searched further down.
    bool secret = std::find(std::begin(kSecretFields), std::end(kSecretFields), key) !=
                  std::end(kSecretFields);
    out[key] = secret ? Json(kRedacted) : redact(item);
  }
  return out;
}

// For example, "/sdk/vm/vm-12?x=1" gives "sdk-vm-vm-12": the query is cut first and the leading
// slash adds nothing while the name is still empty. A bare "/" gives "root".
std::string traceCallName(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    bool keep =
        (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_';
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    // One turn adds at most one character, so the name never passes 80. A dash left at the cut is
    // trimmed below.
    if (out.size() >= 80) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("root") : out;
}

uint64_t Tracer::request(const kube::Request& req, std::string_view url, const Json* body,
                         std::optional<uint64_t> transferSize) {
  if (dir_.empty()) return 0;
  Json doc = Json::object();
  doc["method"] = req.method;
  doc["url"] = url;
  Json headers = Json::object();
  if (!req.contentType.empty()) headers["Content-Type"] = req.contentType;
  if (!req.accept.empty()) headers["Accept"] = req.accept;
  for (const std::string& line : req.headers) {
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // HTTP header names ignore case, so the session headers are matched the same way.
    bool secret = text::equalFold(name, kSessionHeader) || text::equalFold(name, kSsoHeader);
    headers[name] = secret || colon == std::string::npos
                        ? std::string(kRedacted)
                        : std::string(text::trimSpace(std::string_view(line).substr(colon + 1)));
  }
  doc["headers"] = std::move(headers);
  // A transfer size wins over a body: when both are given, only the size is written.
  if (transferSize) {
    doc["bodySize"] = *transferSize;
  } else if (body != nullptr) {
    doc["body"] = redact(*body);
  }
  const std::string text = dump(doc);
  const std::string stem = fmt::format("{}-{}", req.method, traceCallName(req.path));
  // The counter starts from zero in every process, so a folder with older traces may already hold
  // a name. If 000001 and 000002 exist with this stem, two attempts fail with EEXIST and the third
  // returns 3. Other errors would not go away with a new number and end the loop at once.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint64_t n = ++gTraceNumber;
    int err = write(fmt::format("{:06}-{}.req.json", n, stem), text);
    if (err == 0) return n;
    if (err != EEXIST) {
      warn(err);
      return 0;
    }
  }
  warn(EEXIST);
  return 0;
}

void Tracer::answer(uint64_t n, const kube::Request& req, long status, std::string_view body,
                    std::optional<uint64_t> transferSize, const Error* error) {
  if (n == 0) return;
  Json doc = Json::object();
  // A status of 0 stands for no status and leaves the field out.
  if (status != 0) doc["status"] = status;
  if (transferSize) {
    doc["bodySize"] = *transferSize;
  } else if (!text::trimSpace(body).empty()) {
    // With exceptions off, a parse failure comes back as a discarded value, which is tested next.
    Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) {
      // Text that is not JSON cannot be redacted: a broken answer may still hold a session id.
      doc["bodySize"] = body.size();
    } else {
      doc["body"] = redact(parsed);
    }
  }
  if (error != nullptr) doc["error"] = error->message();
  auto name = fmt::format("{:06}-{}-{}.res.json", n, req.method, traceCallName(req.path));
  // EEXIST is not retried here, because another number would separate the answer from its request.
  if (int err = write(name, dump(doc)); err != 0) warn(err);
}

// 0, or the errno of the failure. Never follows a link and never writes over a file.
int Tracer::write(const std::string& name, const std::string& text) const {
  const std::string path = dir_ + "/" + name;
  // O_EXCL makes an existing name fail with EEXIST, which the retry loop in request relies on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  // The mode whatever the umask.
  if (::fchmod(fd, 0600) != 0) err = errno;
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from what is done. An interrupted
  // write is simply repeated.
  while (err == 0 && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += size_t(n);
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

void Tracer::warn(int err) {
  // The exchange lets just one of several concurrent failing calls log.
  if (warned_.exchange(true)) return;
  log::Warningf("cannot write management-server call traces into {}: {}", dir_,
                std::error_code(err, std::generic_category()).message());
}

}  // namespace brevik::mgmt
