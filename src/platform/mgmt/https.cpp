/*
 * Turns each operation of the management interface into one HTTPS request against a fixed base
 * address and turns the reply into a typed result or an error. Most operations go through a single
 * JSON call helper, which adds the stored session id, traces the exchange and parses the answer;
 * file transfers build their own requests and send raw bytes. Session ids and credentials sit
 * behind one mutex and are filled by the two logins, so a login has to come before the calls that
 * rely on its session. A background thread can keep the management session alive and log in again
 * when it has ended. Downloads run on a thread of their own that shares ownership of the transport
 * and the tracer, so a stream may outlive the client that made it.
 */
#include "mgmt/https.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "kube/klog.hpp"
#include "kube/transport.hpp"
#include "log/log.hpp"
#include "mgmt/trace.hpp"
#include "util/deadline.hpp"
#include "util/file.hpp"
#include "util/httpstatus.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace brevik::mgmt {
namespace {

// The longest a keep-alive touch (or the new login after it) may take.
constexpr auto kTouchLimit = std::chrono::seconds(30);

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) {
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // be released. Clearing afterwards matters too: an empty string is what logout and addSession
  // take to mean that there is no session.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// ---- Addresses and URLs ---------------------------------------------------------------------

bool allOf(std::string_view s, std::string_view allowed) {
  // True for an empty text as well, so callers that need at least one character test for that
  // separately.
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";
// The dot is here for IPv6 forms that end in an IPv4 address, such as ::ffff:10.0.0.5.
constexpr std::string_view kIpv6Chars = "0123456789abcdefABCDEF:.";
constexpr std::string_view kHostChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";

// "https://HOST:PORT" for an address "host", "host:port", "[v6]", "[v6]:port" (or a bare IPv6
// literal, which cannot carry a port).
Result<std::string> baseUrlOf(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid management server address {}: {}", text::quote(address), why),
                ErrorKind::Invalid);
  };
  if (address.empty()) return bad("it is empty");
  if (address.find("://") != std::string_view::npos || address.find('/') != std::string_view::npos)
    return bad("give host or host:port, without a scheme or a path");
  std::string host;
  std::string_view port;
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("the IPv6 address has no closing bracket");
    auto inner = address.substr(1, close - 1);
    if (inner.empty() || !allOf(inner, kIpv6Chars) || inner.find(':') == std::string_view::npos)
      return bad("the text in brackets is not an IPv6 address");
    auto rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("only :port may follow the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) return bad("the port is empty");
    }
    host = fmt::format("[{}]", inner);
  } else if (std::count(address.begin(), address.end(), ':') > 1) {
    // With two or more colons and no brackets, the last group cannot be told from a port, so the
    // whole text is taken as the address: "fe80::1:8443" becomes host "[fe80::1:8443]" with port
    // 443.
    if (!allOf(address, kIpv6Chars)) return bad("write an IPv6 address in brackets");
    host = fmt::format("[{}]", address);
  } else {
    auto colon = address.find(':');
    // Without a colon, find gives npos and substr then takes the whole address as the host.
    host = std::string(address.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = address.substr(colon + 1);
      if (port.empty()) return bad("the port is empty");
    }
    if (host.empty()) return bad("the host is empty");
    if (!allOf(host, kHostChars))
      return bad("a host name holds only letters, digits, dots, hyphens and underscores");
  }
  int number = 443;
  if (!port.empty()) {
    // The length test comes before the conversion so that std::stoi cannot overflow: five digits
    // reach at most 99999, which the range test below then refuses. Leading zeros are accepted, so
    // "00443" is port 443.
    if (!allOf(port, kDigits) || port.size() > 5) return bad("the port must be from 1 to 65535");
    number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return bad("the port must be from 1 to 65535");
  }
  return fmt::format("https://{}:{}", host, number);
}

// `url` (absolute, maybe with host "*", or a path) on the server at `base`.
Result<std::string> resolveAgainst(const std::string& base, std::string_view url) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid transfer URL {}: {}", text::quote(url), why),
                ErrorKind::Invalid);
  };
  if (url.empty()) return bad("it is empty");
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return bad("it holds spaces or control characters");
  }
  std::string_view path;
  if (url.front() == '/') {
    // A text such as "//other/x" names a host in URL syntax, so it must not be taken for a path.
    if (url.starts_with("//")) return bad("it has no scheme");
    path = url;
  } else {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return bad("it is neither an absolute URL nor a path");
    auto scheme = text::toLower(url.substr(0, sep));
    // http passes as well, because the scheme is dropped along with the host and the request goes
    // out under the base's https.
    if (scheme != "https" && scheme != "http") return bad("the scheme must be https");
    auto rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    if (end == 0 || rest.empty()) return bad("it has no host");
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // A fragment has a meaning only on the client side and is not part of an HTTP request target.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::string out = base;
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

// A text as one path segment or query value: everything but the unreserved characters is
// escaped, and "." and ".." segments too, so that no name can reach another path.
std::string escapeComponent(std::string_view s) {
  // Dots are escaped only when the text consists of nothing else: ".." becomes "%2E%2E", while
  // "corp.local" stays as it is. The test is made once for the whole text, because a single dot
  // does not tell which case applies.
  const bool dots = !s.empty() && allOf(s, ".");
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The cast to unsigned keeps bytes above 0x7F from turning negative, so every byte of a UTF-8
    // sequence is written as two hex digits; "@" becomes "%40".
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// "Post", "Get": the method as a Go client prints it in a transport error.
std::string verbOf(std::string_view method) {
  std::string verb = text::toLower(method);
  // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
  if (!verb.empty()) verb[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(verb[0])));
  return verb;
}

// ---- JSON ------------------------------------------------------------------------------------

// The body text of a request; texts that are not UTF-8 cannot be sent as JSON.
Result<std::string> dumpBody(const Json& body, std::string_view where) {
  try {
    return body.dump();
  } catch (const Json::exception&) {
    // The exception names the offending bytes, which may be a password's.
    return fail(fmt::format("{}: the request holds a text that is not valid UTF-8", where),
                ErrorKind::Invalid);
  }
}

// A parsed answer, with the words that name its call in errors (`Post "https://h:443/x"`).
struct Answer {
  // Stays null when a 2xx answer has an empty body. Calls that need nothing from the answer then
  // succeed, while those that ask for a field get an error, since field finds nothing in a value
  // that is not an object.
  Json doc;
  std::string where;

  Error bad(std::string_view what) const {
    return Error(fmt::format("{}: {}", where, what), ErrorKind::Internal);
  }
  // The returned pointer refers into doc, so it must not be used after this Answer is gone or its
  // doc is replaced.
  const Json* field(std::string_view key) const {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  }
  Result<std::string> text(std::string_view key) const {
    const Json* v = field(key);
    if (v == nullptr || !v->is_string())
      return fail(bad(fmt::format("the answer has no text {}", text::quote(key))));
    return v->get<std::string>();
  }
  // A session id or token: printable, without spaces, as it goes into a header line.
  Result<std::string> secret(std::string_view key) const {
    // The checks keep a value with a line break from adding header lines of its own when
    // addSession puts it into a request. The errors name the key but not the value, so a malformed
    // secret does not end up in an error text.
    const Json* v = field(key);
    if (v == nullptr || !v->is_string())
      return fail(bad(fmt::format("the answer has no text {}", text::quote(key))));
    const auto& s = v->get_ref<const std::string&>();
    bool printable = !s.empty() && s.size() <= 8192 && std::all_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (!printable) return fail(bad(fmt::format("the answer's {} is not usable", key)));
    return s;
  }
};

// Reads an integer from a JSON value that may be absent (a null pointer) and holds it to
// low..high, both included. A number written with a fraction, such as 3.0, parses as floating
// point and is refused.
Result<int64_t> integerOf(const Json* v, std::string_view key, const Answer& answer, int64_t low,
                          int64_t high) {
  if (v == nullptr || !v->is_number_integer())
    return fail(answer.bad(fmt::format("the answer has no integer {}", text::quote(key))));
  // The parser stores non-negative integers as unsigned 64-bit values. Without this test
  // 9223372036854775808, one above INT64_MAX, would turn negative in the conversion below and
  // could pass the range check.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    return fail(answer.bad(fmt::format("{} is out of range", text::quote(key))));
  int64_t n = v->get<int64_t>();
  if (n < low || n > high)
    return fail(answer.bad(fmt::format("{} is out of range", text::quote(key))));
  return n;
}

// The bounds handed to integerOf make the narrowing cast lossless: 2147483648 is refused as out of
// range instead of wrapping to a negative number. obj may be one item of a list, with answer
// serving only to word the error.
Result<int32_t> int32Of(const Json& obj, std::string_view key, const Answer& answer) {
  const Json* v = nullptr;
  if (obj.is_object()) {
    if (auto it = obj.find(key); it != obj.end()) v = &*it;
  }
  return static_cast<int32_t>(BREVIK_TRY(integerOf(v, key, answer, INT32_MIN, INT32_MAX)));
}

Result<int64_t> int64Of(const Json& obj, std::string_view key, const Answer& answer) {
  const Json* v = nullptr;
  if (obj.is_object()) {
    if (auto it = obj.find(key); it != obj.end()) v = &*it;
  }
  return integerOf(v, key, answer, INT64_MIN, INT64_MAX);
}

// The error of an answer outside 2xx: the server's fault, or a transport-style error that names
// the status when the body is not a fault (a proxy's page, an empty body).
Error answerError(std::string_view where, long status, std::string_view body) {
  // Parsing with exceptions turned off gives a discarded value for text that is not JSON. That
  // value is not an object, so an HTML page from a proxy falls through to the error that names the
  // status.
  Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_object()) {
    if (auto f = doc.find("fault"); f != doc.end() && f->is_object()) {
      auto type = f->find("type");
      // The type is what makes a fault, as callers decide by it; the message is optional. An
      // answer {"fault":{"type":"NotFound"}} gives a fault with "NotFound" as both type and
      // message.
      if (type != f->end() && type->is_string()) {
        std::string message;
        if (auto m = f->find("message"); m != f->end() && m->is_string()) {
          message = m->get<std::string>();
        } else {
          message = type->get<std::string>();
        }
        return faultError(type->get<std::string>(), message);
      }
    }
  }
  return Error(fmt::format("{}: the server answered {} without a fault", where, status),
               httpStatusKind(status, HttpDialect::Plain));
}

// ---- Downloads -------------------------------------------------------------------------------

// A download read by its caller piece by piece. The transfer runs on a thread of its own, which
// hands over one piece at a time and receives the next only once the reader has taken it, so a
// download holds a few hundred KiB whatever the file's size.
class TransferStream final : public ByteStream {
 public:
  // traceNumber is the number the tracer gave out for the request; run passes it back so that the
  // answer is recorded against the same request. No thread starts here, so start must be called
  // before the first read, which would otherwise wait forever.
  TransferStream(std::shared_ptr<kube::Transport> transport, kube::Request request,
                 std::string where, std::shared_ptr<Tracer> tracer, uint64_t traceNumber)
      : transport_(std::move(transport)),
        request_(std::move(request)),
        where_(std::move(where)),
        tracer_(std::move(tracer)),
        traceNumber_(traceNumber) {}

  ~TransferStream() override { close(); }
  TransferStream(const TransferStream&) = delete;
  TransferStream& operator=(const TransferStream&) = delete;

  // Sends the request and returns once the answer is known: the body has begun (a 2xx answer)
  // or the call has failed.
  Result<void> start() {
    try {
      // The capture is evaluated on the calling thread, so the worker takes over the caller's
      // deadline instead of running without it.
      worker_ = std::thread([this, d = deadline::current()] {
        deadline::Scope scope(d);
        run();
      });
    } catch (const std::system_error& e) {
      return fail(fmt::format("{}: cannot start the transfer: {}", where_, e.what()),
                  ErrorKind::Internal);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ || finished_; });
    // Only a failure before the body began is reported here. Once it has begun, start succeeds and
    // a later failure reaches the caller through read.
    if (!started_ && !outcome_) return fail(outcome_.error());
    return {};
  }

  // Returns as soon as some bytes are there, so a result smaller than size does not mean the end;
  // a piece of 16384 bytes read with a 10000-byte buffer comes out as 10000 and then 6384. A size
  // of 0 also returns 0, which looks the same as the end.
  Result<size_t> read(char* buffer, size_t size) override {
    std::unique_lock lock(mu_);
    if (closed_ || size == 0) return size_t(0);
    cv_.wait(lock, [&] { return offset_ < piece_.size() || finished_; });
    // Bytes in hand go before the outcome: the worker can finish while its last piece is still
    // unread, and that piece must be delivered before the end or the error is reported.
    if (offset_ < piece_.size()) {
      size_t n = std::min(size, piece_.size() - offset_);
      std::memcpy(buffer, piece_.data() + offset_, n);
      offset_ += n;
      if (offset_ == piece_.size()) {
        // An empty piece_ is the signal that the worker may store the next one, so it is cleared
        // only after its last byte has been copied out.
        piece_.clear();
        offset_ = 0;
        lock.unlock();
        cv_.notify_all();
      }
      return n;
    }
    if (!outcome_) return fail(outcome_.error());
    return size_t(0);
  }

  // The worker looks at closed_ only when it has a piece to hand over, so this call can wait for a
  // pending source.next() to return. It may be called repeatedly, and the destructor calls it
  // again.
  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    // The join has a mutex of its own because the worker needs mu_ to finish; joining under mu_
    // would deadlock. It also keeps two concurrent closes from joining the same thread.
    std::lock_guard join(joinMu_);
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    uint64_t size = 0;
    auto consume = [&](kube::BodySource& source) -> Result<void> {
      {
        std::lock_guard lock(mu_);
        // Set before the first piece is fetched, so start returns when the body begins even if its
        // data is slow to arrive.
        started_ = true;
      }
      cv_.notify_all();
      for (;;) {
        auto piece = BREVIK_TRY(source.next());
        if (piece.empty()) return {};
        size += piece.size();
        std::unique_lock lock(mu_);
        // This wait is what holds the transfer back: nothing more is fetched from the source until
        // the reader has emptied the last piece or closed the stream.
        cv_.wait(lock, [&] { return closed_ || piece_.empty(); });
        // Returning an error from the consumer ends the transfer early, so the rest of a large
        // file need not be received.
        if (closed_) return fail("the transfer was ended by its reader", ErrorKind::Canceled);
        piece_.assign(piece);
        offset_ = 0;
        lock.unlock();
        cv_.notify_all();
      }
    };
    auto resp = transport_->stream(request_, consume);
    Result<void> outcome;
    long status = 0;
    std::string body;
    if (!resp) {
      outcome = fail(resp.error());
    } else {
      status = resp->status;
      body = std::move(resp->body);
      if (status < 200 || status > 299) outcome = fail(answerError(where_, status, body));
    }
    // status stays 0 when the transport failed, so a byte count is traced only for a download that
    // ran to its end with a 2xx answer.
    const bool transfer = status >= 200 && status <= 299;
    tracer_->answer(traceNumber_, request_, status, body,
                    transfer ? std::optional<uint64_t>(size) : std::nullopt,
                    outcome ? nullptr : &outcome.error());
    {
      std::lock_guard lock(mu_);
      // Both are set under one lock, so whoever sees finished_ also sees the final outcome_.
      // Tracing comes first because the outcome is moved away here.
      finished_ = true;
      outcome_ = std::move(outcome);
    }
    cv_.notify_all();
  }

  std::shared_ptr<kube::Transport> transport_;
  kube::Request request_;
  std::string where_;
  std::shared_ptr<Tracer> tracer_;
  uint64_t traceNumber_;

  // Guards the fields from piece_ to outcome_, which the reader and the worker share. The members
  // above it are not changed once the worker runs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string piece_;  // received, not yet read past offset_
  size_t offset_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool closed_ = false;
  Result<void> outcome_;

  std::mutex joinMu_;
  std::thread worker_;
};

// ---- The client ------------------------------------------------------------------------------

class HttpsApi final : public Api {
 public:
  HttpsApi(std::string address, std::string base, std::shared_ptr<kube::Transport> transport,
           std::string traceDir)
      : address_(std::move(address)),
        base_(std::move(base)),
        transport_(std::move(transport)),
        tracer_(std::make_shared<Tracer>(std::move(traceDir))) {}

  ~HttpsApi() override {
    // The keep-alive thread uses this object, so it has to be joined before anything is torn down.
    // It must also happen before mu_ is taken, because a touch in progress locks mu_ and the join
    // would never return.
    stopKeepAlive();
    std::lock_guard lock(mu_);
    wipe(session_);
    wipe(ssoSession_);
    wipe(password_);
  }
  HttpsApi(const HttpsApi&) = delete;
  HttpsApi& operator=(const HttpsApi&) = delete;

  // --- Session

  Result<void> login(const std::string& user, const std::string& password) override {
    Json body = {{"userName", user}, {"password", password}};
    auto answer = BREVIK_TRY(call("POST", "/sdk/session", &body, Auth::None));
    auto id = BREVIK_TRY(answer.secret("sessionId"));
    // State changes only after the server has accepted the login and sent a usable id, so a failed
    // login leaves the earlier session and credentials in place. Session, user and password change
    // under one lock, which lets touch read a matching pair.
    std::lock_guard lock(mu_);
    wipe(session_);
    session_ = std::move(id);
    user_ = user;
    wipe(password_);
    password_ = password;
    return {};
  }

  // The keep-alive is stopped and the credentials are dropped first, so no touch can log in again
  // behind the logout. session_ has to stay until the request is out, since addSession reads it
  // from there. Without a session this succeeds and sends nothing.
  Result<void> logout() override {
    stopKeepAlive();
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = session_;
      wipe(password_);
      user_.clear();
    }
    if (id.empty()) return {};
    auto done = call("DELETE", "/sdk/session", nullptr, Auth::Mgmt);
    {
      std::lock_guard lock(mu_);
      // The request runs without the lock, so another thread may have logged in meanwhile;
      // comparing with the copied id keeps that newer session.
      if (session_ == id) wipe(session_);
    }
    wipe(id);
    // A session the server has already dropped is as logged out as can be.
    if (!done && faultType(done.error()) != kFaultNotAuthenticated) return fail(done.error());
    return {};
  }

  // Replaces a loop that is already running; an interval of zero or less only stops it. The old
  // thread has to be joined first, because assigning to a joinable std::thread terminates the
  // program. If no thread can be started, a warning is logged and the session goes on without
  // touches.
  void startKeepAlive(std::chrono::milliseconds interval) override {
    std::lock_guard control(keepAliveControl_);
    stopKeepAliveLocked();
    if (interval.count() <= 0) return;
    {
      std::lock_guard lock(keepAliveMu_);
      // Reset only after the old loop has been joined; earlier, that loop could miss its stop and
      // keep the join waiting.
      keepAliveStop_ = false;
    }
    try {
      keepAlive_ = std::thread([this, interval] { keepAliveLoop(interval); });
    } catch (const std::system_error& e) {
      log::Warningf("cannot keep the management-server session alive: {}", e.what());
    }
  }

  std::string address() const override { return address_; }

  // --- Token service and SSO administration

  Result<std::string> issueToken(const std::string& user, const std::string& password) override {
    Json body = {{"userName", user}, {"password", password}};
    auto answer = BREVIK_TRY(call("POST", "/sts/token", &body, Auth::None));
    // The token is only handed to the caller and not stored here; ssoLogin exchanges it for the
    // session that the SSO calls use.
    return answer.secret("token");
  }

  // Keeps the SSO session apart from the management session, so either login can be repeated
  // without disturbing the other. The keep-alive touches only the management session.
  Result<void> ssoLogin(const std::string& token) override {
    Json body = {{"token", token}};
    auto answer = BREVIK_TRY(call("POST", "/sso/login", &body, Auth::None));
    auto id = BREVIK_TRY(answer.secret("ssoSession"));
    std::lock_guard lock(mu_);
    wipe(ssoSession_);
    ssoSession_ = std::move(id);
    return {};
  }

  Result<PasswordPolicy> passwordPolicy() override {
    auto answer = BREVIK_TRY(call("GET", "/sso/password-policy", nullptr, Auth::Sso));
    PasswordPolicy p;
    // Each value is required: one that is missing or not an integer fails the whole call, so a 0
    // in the result is always the server's own and not a default.
    p.minLength = BREVIK_TRY(int32Of(answer.doc, "minLength", answer));
    p.maxLength = BREVIK_TRY(int32Of(answer.doc, "maxLength", answer));
    p.minAlphabeticCount = BREVIK_TRY(int32Of(answer.doc, "minAlphabeticCount", answer));
    p.minUppercaseCount = BREVIK_TRY(int32Of(answer.doc, "minUppercaseCount", answer));
    p.minLowercaseCount = BREVIK_TRY(int32Of(answer.doc, "minLowercaseCount", answer));
    p.minNumericCount = BREVIK_TRY(int32Of(answer.doc, "minNumericCount", answer));
    p.minSpecialCharCount = BREVIK_TRY(int32Of(answer.doc, "minSpecialCharCount", answer));
    p.maxIdenticalAdjacentCharacters =
        BREVIK_TRY(int32Of(answer.doc, "maxIdenticalAdjacentCharacters", answer));
    return p;
  }

  Result<void> createPersonUser(const std::string& name, const PersonDetails& details,
                                const std::string& password) override {
    Json body = {{"name", name},
                 {"details",
                  {{"firstName", details.firstName},
                   {"lastName", details.lastName},
                   {"emailAddress", details.emailAddress},
                   {"description", details.description}}},
                 {"password", password}};
    BREVIK_CHECK(call("POST", "/sso/person-users", &body, Auth::Sso));
    return {};
  }

  Result<PrincipalId> findPersonUser(const std::string& name) override {
    auto answer =
        BREVIK_TRY(call("GET", "/sso/person-users/" + escapeComponent(name), nullptr, Auth::Sso));
    PrincipalId id;
    id.name = BREVIK_TRY(answer.text("name"));
    id.domain = BREVIK_TRY(answer.text("domain"));
    return id;
  }

  Result<void> addUsersToGroup(const std::string& group,
                               const std::vector<PrincipalId>& users) override {
    // Starting from an explicit array makes an empty list go out as [] and not as null, which a
    // default-constructed Json would give.
    Json principals = Json::array();
    for (const auto& u : users) principals.push_back({{"name", u.name}, {"domain", u.domain}});
    Json body = {{"principals", std::move(principals)}};
    BREVIK_CHECK(
        call("POST", "/sso/groups/" + escapeComponent(group) + "/members", &body, Auth::Sso));
    return {};
  }

  Result<void> deletePrincipal(const std::string& name) override {
    BREVIK_CHECK(call("DELETE", "/sso/principals/" + escapeComponent(name), nullptr, Auth::Sso));
    return {};
  }

  // --- Authorization manager

  Result<std::vector<Role>> roleList() override {
    auto answer = BREVIK_TRY(call("GET", "/sdk/roles", nullptr, Auth::Mgmt));
    const Json* roles = answer.field("roles");
    if (roles == nullptr || !roles->is_array())
      return fail(answer.bad("the answer has no list \"roles\""));
    std::vector<Role> out;
    for (const Json& item : *roles) {
      Role role;
      role.id = BREVIK_TRY(int32Of(item, "id", answer));
      // Wrapping the item in an Answer of its own lets the field helpers work on one role while
      // errors still name the call. A role without a usable id or name fails the whole list,
      // whereas missing privileges leave an empty list and entries that are not text are skipped.
      Answer one{item, answer.where};
      role.name = BREVIK_TRY(one.text("name"));
      if (const Json* privileges = one.field("privileges"); privileges && privileges->is_array()) {
        for (const Json& p : *privileges) {
          if (p.is_string()) role.privileges.push_back(p.get<std::string>());
        }
      }
      out.push_back(std::move(role));
    }
    return out;
  }

  Result<int32_t> addRole(const std::string& name,
                          const std::vector<std::string>& privileges) override {
    Json body = {{"name", name}, {"privileges", privileges}};
    auto answer = BREVIK_TRY(call("POST", "/sdk/roles", &body, Auth::Mgmt));
    return int32Of(answer.doc, "id", answer);
  }

  Result<void> removeRole(int32_t roleId, bool failIfUsed) override {
    BREVIK_CHECK(call("DELETE",
                      fmt::format("/sdk/roles/{}?failIfUsed={}", roleId, text::boolv(failIfUsed)),
                      nullptr, Auth::Mgmt));
    return {};
  }

  Result<void> setEntityPermissions(const std::string& entity,
                                    const std::vector<Permission>& perms) override {
    Json list = Json::array();
    for (const auto& p : perms) {
      list.push_back({{"principal", p.principal},
                      {"group", p.group},
                      {"roleId", p.roleId},
                      {"propagate", p.propagate}});
    }
    Json body = {{"permissions", std::move(list)}};
    BREVIK_CHECK(call("POST", "/sdk/permissions/" + escapeComponent(entity), &body, Auth::Mgmt));
    return {};
  }

  Result<void> removeEntityPermission(const std::string& entity, const std::string& principal,
                                      bool group) override {
    BREVIK_CHECK(
        call("DELETE",
             fmt::format("/sdk/permissions/{}?principal={}&group={}", escapeComponent(entity),
                         escapeComponent(principal), text::boolv(group)),
             nullptr, Auth::Mgmt));
    return {};
  }

  // --- Guest operations

  Result<std::string> initiateFileTransferToGuest(const std::string& vmId, const GuestAuth& auth,
                                                  const std::string& guestPath,
                                                  const GuestFileAttributes& attributes,
                                                  int64_t size, bool overwrite) override {
    // An explicit object, so that without permission bits the request carries {} and not null.
    Json attrs = Json::object();
    if (attributes.posixPermissions) attrs["posixPermissions"] = *attributes.posixPermissions;
    Json body = {{"auth", authJson(auth)},
                 {"guestFilePath", guestPath},
                 {"fileAttributes", std::move(attrs)},
                 {"fileSize", size},
                 {"overwrite", overwrite}};
    auto answer = BREVIK_TRY(call("POST", guestCall(vmId, "files/to-guest"), &body, Auth::Mgmt));
    return answer.text("url");
  }

  Result<FileTransferInfo> initiateFileTransferFromGuest(const std::string& vmId,
                                                         const GuestAuth& auth,
                                                         const std::string& guestPath) override {
    Json body = {{"auth", authJson(auth)}, {"guestFilePath", guestPath}};
    auto answer = BREVIK_TRY(call("POST", guestCall(vmId, "files/from-guest"), &body, Auth::Mgmt));
    FileTransferInfo info;
    info.url = BREVIK_TRY(answer.text("url"));
    info.size = BREVIK_TRY(int64Of(answer.doc, "size", answer));
    return info;
  }

  Result<void> moveFile(const std::string& vmId, const GuestAuth& auth, const std::string& source,
                        const std::string& destination, bool overwrite) override {
    Json body = {{"auth", authJson(auth)},
                 {"srcFilePath", source},
                 {"dstFilePath", destination},
                 {"overwrite", overwrite}};
    BREVIK_CHECK(call("POST", guestCall(vmId, "files/move"), &body, Auth::Mgmt));
    return {};
  }

  Result<void> deleteFile(const std::string& vmId, const GuestAuth& auth,
                          const std::string& path) override {
    Json body = {{"auth", authJson(auth)}, {"filePath", path}};
    BREVIK_CHECK(call("POST", guestCall(vmId, "files/delete"), &body, Auth::Mgmt));
    return {};
  }

  Result<std::string> resolveTransferUrl(const std::string& url) override {
    return resolveAgainst(base_, url);
  }

  // Expects a URL from resolveTransferUrl. It does not use call because the body is raw bytes and
  // not JSON, but it keeps the same order: request traced, sent, answer traced on every path, then
  // the error returned. The content is copied into the request, so an upload needs memory for a
  // second copy.
  Result<void> putTransfer(const std::string& resolvedUrl, std::string_view content) override {
    kube::Request req;
    req.method = "PUT";
    req.path = BREVIK_TRY(transferPath(resolvedUrl));
    req.body = std::string(content);
    req.contentType = "application/octet-stream";
    req.accept.clear();
    addSession(req, Auth::Mgmt);
    const std::string where = whereOf(req);
    uint64_t n = tracer_->request(req, base_ + req.path, nullptr, content.size());
    auto resp = transport_->roundTrip(req);
    if (!resp) {
      tracer_->answer(n, req, 0, {}, std::nullopt, &resp.error());
      return fail(std::move(resp).error());
    }
    if (resp->status < 200 || resp->status > 299) {
      Error error = answerError(where, resp->status, resp->body);
      tracer_->answer(n, req, resp->status, resp->body, std::nullopt, &error);
      return fail(std::move(error));
    }
    tracer_->answer(n, req, resp->status, resp->body, std::nullopt, nullptr);
    return {};
  }

  Result<std::unique_ptr<ByteStream>> getTransfer(const std::string& resolvedUrl) override {
    kube::Request req;
    req.method = "GET";
    req.path = BREVIK_TRY(transferPath(resolvedUrl));
    req.accept.clear();
    addSession(req, Auth::Mgmt);
    // Has to be worked out before req is moved into the stream.
    std::string where = whereOf(req);
    uint64_t n = tracer_->request(req, base_ + req.path, nullptr, std::nullopt);
    auto stream =
        std::make_unique<TransferStream>(transport_, std::move(req), std::move(where), tracer_, n);
    // If this fails, the early return destroys the stream, whose destructor joins the worker, so
    // no thread is left behind.
    BREVIK_CHECK(stream->start());
    return std::unique_ptr<ByteStream>(std::move(stream));
  }

  // --- Process manager

  Result<int64_t> startProgram(const std::string& vmId, const GuestAuth& auth,
                               const ProgramSpec& spec) override {
    Json body = {{"auth", authJson(auth)},
                 {"spec",
                  {{"programPath", spec.programPath},
                   {"arguments", spec.arguments},
                   {"workingDirectory", spec.workingDirectory},
                   {"envVariables", spec.envVariables}}}};
    auto answer = BREVIK_TRY(call("POST", guestCall(vmId, "processes/start"), &body, Auth::Mgmt));
    return int64Of(answer.doc, "pid", answer);
  }

  // A process counts as ended only if endTime is a text; a null or absent value leaves it unset.
  // exitCode then stays 0 unless the server sends one, so callers must look at endTime before they
  // trust a 0.
  Result<std::vector<GuestProcessInfo>> listProcesses(const std::string& vmId,
                                                      const GuestAuth& auth,
                                                      const std::vector<int64_t>& pids) override {
    Json body = {{"auth", authJson(auth)}, {"pids", pids}};
    auto answer = BREVIK_TRY(call("POST", guestCall(vmId, "processes/list"), &body, Auth::Mgmt));
    const Json* processes = answer.field("processes");
    if (processes == nullptr || !processes->is_array())
      return fail(answer.bad("the answer has no list \"processes\""));
    std::vector<GuestProcessInfo> out;
    for (const Json& item : *processes) {
      GuestProcessInfo info;
      // Also refuses an item that is not an object, so the lookups below work on a real process
      // entry.
      info.pid = BREVIK_TRY(int64Of(item, "pid", answer));
      if (auto end = item.find("endTime"); end != item.end() && end->is_string()) {
        info.endTime = end->get<std::string>();
      }
      if (item.contains("exitCode")) info.exitCode = BREVIK_TRY(int32Of(item, "exitCode", answer));
      out.push_back(std::move(info));
    }
    return out;
  }

 private:
  // Which stored session id goes with a request. None is for the calls that obtain a session or
  // token and so cannot need one yet.
  enum class Auth { None, Mgmt, Sso };

  static Json authJson(const GuestAuth& auth) {
    return {{"username", auth.username}, {"password", auth.password}};
  }

  // Only the VM id is escaped; call is a fixed path that may hold slashes. "vm-42" with
  // "files/move" gives "/sdk/vm/vm-42/guest/files/move".
  static std::string guestCall(const std::string& vmId, std::string_view call) {
    return fmt::format("/sdk/vm/{}/guest/{}", escapeComponent(vmId), call);
  }

  std::string whereOf(const kube::Request& req) const {
    return fmt::format("{} {}", verbOf(req.method), text::quote(base_ + req.path));
  }

  // The path of a resolved transfer URL, which must be on this server: the session goes with it.
  Result<std::string> transferPath(const std::string& resolvedUrl) const {
    if (!resolvedUrl.starts_with(base_ + "/")) {
      return fail(fmt::format("transfer URL {} is not on the management server {}",
                              text::quote(resolvedUrl), base_),
                  ErrorKind::Invalid);
    }
    for (char c : resolvedUrl) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f)
        return fail(fmt::format("invalid transfer URL {}", text::quote(resolvedUrl)),
                    ErrorKind::Invalid);
    }
    return resolvedUrl.substr(base_.size());
  }

  // Takes mu_ itself, so it must not be called with mu_ held. The id is copied into the request,
  // which keeps it even if a login replaces the session while the request is under way.
  void addSession(kube::Request& req, Auth auth) const {
    if (auth == Auth::None) return;
    std::lock_guard lock(mu_);
    const std::string& id = auth == Auth::Mgmt ? session_ : ssoSession_;
    if (id.empty()) return;  // the server answers NotAuthenticated
    req.headers.push_back(
        fmt::format("{}: {}", auth == Auth::Mgmt ? kSessionHeader : kSsoHeader, id));
  }

  // One JSON call: the answer's body on 2xx, else the fault (or a transport-style error).
  Result<Answer> call(std::string_view method, std::string path, const Json* body, Auth auth) {
    kube::Request req;
    req.method = std::string(method);
    req.path = std::move(path);
    if (body != nullptr) {
      // The method and path are set before this, because whereOf builds the error's wording from
      // them. A body that cannot be encoded returns here, before anything is traced or sent.
      req.body = BREVIK_TRY(dumpBody(*body, whereOf(req)));
      req.contentType = "application/json";
    }
    addSession(req, auth);
    Answer answer{Json(), whereOf(req)};
    uint64_t n = tracer_->request(req, base_ + req.path, body, std::nullopt);
    auto resp = transport_->roundTrip(req);
    if (!resp) {
      tracer_->answer(n, req, 0, {}, std::nullopt, &resp.error());
      return fail(std::move(resp).error());
    }
    // The error is held here instead of returned at once, so that the tracer records the answer
    // together with it before it is moved to the caller.
    std::optional<Error> error;
    if (resp->status < 200 || resp->status > 299) {
      error = answerError(answer.where, resp->status, resp->body);
    } else if (!text::trimSpace(resp->body).empty()) {
      answer.doc = Json::parse(resp->body, nullptr, false);
      // The parser's message would quote the body, which may hold a session id.
      if (answer.doc.is_discarded()) error = answer.bad("the answer is not valid JSON");
    }
    tracer_->answer(n, req, resp->status, resp->body, std::nullopt, error ? &*error : nullptr);
    if (error) return fail(std::move(*error));
    return answer;
  }

  void stopKeepAlive() {
    std::lock_guard control(keepAliveControl_);
    stopKeepAliveLocked();
  }

  // The caller must hold keepAliveControl_, which keeps two threads from joining or replacing
  // keepAlive_ at once. keepAliveMu_ is released before the join because the loop has to take it
  // again to see the flag. A touch in progress is waited for, so stopping can take as long as that
  // touch.
  void stopKeepAliveLocked() {
    {
      std::lock_guard lock(keepAliveMu_);
      keepAliveStop_ = true;
    }
    keepAliveCv_.notify_all();
    if (keepAlive_.joinable()) keepAlive_.join();
  }

  void keepAliveLoop(std::chrono::milliseconds interval) {
    std::unique_lock lock(keepAliveMu_);
    // wait_for returns the predicate's value: false when the interval ran out, which means a touch
    // is due, and true once a stop was asked for. A spurious wake-up does neither. The first touch
    // comes one full interval after the start.
    while (!keepAliveCv_.wait_for(lock, interval, [&] { return keepAliveStop_; })) {
      // The touch does network calls, so the lock is released for it; otherwise a stop could not
      // even set its flag until the calls were over.
      lock.unlock();
      touch();
      lock.lock();
    }
  }

  // Restarts the session's idle time; a session the server has dropped is replaced by a new
  // login with the last credentials.
  void touch() {
    // One deadline spans both the touch and a login that follows it, so the login gets only the
    // time that is left.
    deadline::Scope scope(deadline::in(kTouchLimit));
    auto alive = call("GET", "/sdk/session", nullptr, Auth::Mgmt);
    if (alive) return;
    // Only an ended session is worth a new login. After other failures, such as a broken
    // connection, the session may still be valid, and the next interval tries again.
    if (faultType(alive.error()) != kFaultNotAuthenticated) {
      kube::logAt(2, fmt::format("management-server keep-alive: {}", alive.error().message()));
      return;
    }
    std::string user, password;
    {
      std::lock_guard lock(mu_);
      user = user_;
      // Copies are needed for two reasons: login locks mu_ itself, and it wipes password_ before
      // assigning its argument, so passing password_ directly would store an empty password.
      password = password_;
    }
    // No login has succeeded yet, or a logout has cleared the credentials, so there is nothing to
    // log in with.
    if (user.empty()) return;
    auto again = login(user, password);
    wipe(password);
    if (!again) {
      log::Warningf("the management-server session expired and logging in again failed: {}",
                    again.error().message());
      return;
    }
    kube::logAt(2,
                fmt::format("the management-server session expired; logged in again as {}", user));
  }

  const std::string address_;
  const std::string base_;  // https://host:port
  std::shared_ptr<kube::Transport> transport_;
  std::shared_ptr<Tracer> tracer_;

  // Guards the four strings below. It is held only to read or change them, not across a request;
  // mutable because addSession is const.
  mutable std::mutex mu_;
  std::string session_;
  std::string ssoSession_;
  std::string user_;      // of the last login, for the keep-alive's new login
  std::string password_;  // secret

  // Taken before keepAliveMu_ when both are needed. The loop's own thread must not take it, since
  // a stopping thread holds it while joining.
  std::mutex keepAliveControl_;  // start and stop
  std::mutex keepAliveMu_;
  std::condition_variable keepAliveCv_;
  bool keepAliveStop_ = false;
  std::thread keepAlive_;
};

// The PEM text of the CA file.
Result<std::string> readCaFile(const std::string& path) {
  // Each failure carries kRootCaError as its cause, so callers can recognise a CA problem without
  // looking at the text.
  auto bad = [](std::string text) {
    return fail(Error::withCause(std::move(text), Error::of(kRootCaError, ErrorKind::Invalid)));
  };
  // 16 << 20 is 16777216 bytes, or 16 MiB.
  constexpr size_t kMaxCa = 16 << 20;
  auto read = readWholeFile(path, kMaxCa, FileType::Regular);
  if (!read) {
    if (read.error().is(kFileTooLarge)) return bad("the file is larger than a CA bundle can be");
    if (read.error().is(ErrorKind::Invalid)) return bad("not a regular file");
    return bad(fmt::format("cannot read the file: {}", read.error().root().message()));
  }
  std::string pem = std::move(*read);
  // Looks only for the opening marker of a certificate, so that a binary DER file or a lone key is
  // refused here with a clear message. Whether the certificate itself is well formed is not
  // checked at this point.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return bad("the file holds no PEM certificate");
  return pem;
}

}  // namespace

// Checks the settings in turn, address, CA file and trace folder, and returns the first problem as
// an error before a transport is made. The client starts without a session, so login is the
// caller's next step.
Result<std::unique_ptr<Api>> newHttpsApi(Options options) {
  auto base = BREVIK_TRY(baseUrlOf(options.address));
  kube::RestConfig rc;
  rc.host = base;
  rc.insecure = options.insecure;
  if (!options.caFile.empty()) rc.caData = BREVIK_TRY(readCaFile(options.caFile));
  // The node workers of a run poll their guests; the server is not rate-limited here.
  rc.qps = 0;
  rc.connectTimeout = options.connectTimeout;
  rc.stallTimeout = options.stallTimeout;
  if (!options.traceDir.empty()) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted. The folder must already
    // exist; it is not created here.
    if (::stat(options.traceDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(fmt::format("trace folder {} is not a folder", options.traceDir),
                  ErrorKind::Invalid);
    }
  }
  auto transport = BREVIK_TRY(kube::newCurlTransport(rc));
  return std::unique_ptr<Api>(std::make_unique<HttpsApi>(std::move(options.address),
                                                         std::move(base), std::move(transport),
                                                         std::move(options.traceDir)));
}

}  // namespace brevik::mgmt
