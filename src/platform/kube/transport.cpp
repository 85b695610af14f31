/*
 * Turns a kubeconfig context into connection settings and carries HTTP requests to the API server
 * through libcurl. restConfigFromKubeconfig gathers host, TLS data and credentials into a
 * RestConfig; newCurlTransport builds a transport from it and runs init, which must succeed before
 * the first request. A request then goes through send, which decides on repeats, and once, which
 * makes a single attempt with a pooled handle. Bodies are either collected whole or handed to a
 * consumer piece by piece through performStreaming. The handle pool, the curl share and the rate
 * limiter are common to the requests of one transport and have their own locks.
 */
#include "kube/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "kube/base64.hpp"
#include "kube/curl_loader.hpp"
#include "kube/errors.hpp"
#include "kube/klog.hpp"
#include "kube/objects.hpp"
#include "util/deadline.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace brevik::kube {
namespace {

constexpr std::string_view kRedacted = "--- REDACTED ---";

// The most a certificate, key or token file may hold.
constexpr size_t kMaxCredentialFile = 16 << 20;

// A certificate, key or token file. Any failure but a file over the limit reads as missing.
Result<std::string> readCredentialFile(const std::string& path) {
  auto content = readWholeFile(path, kMaxCredentialFile);
  if (!content && !content.error().is(kFileTooLarge))
    return fail(fmt::format("open {}: no such file or directory", path), ErrorKind::NotFound);
  return content;
}

// "-data" field (base64) else the file field (path resolved by `resolve`).
template <class Resolve>
Result<std::string> dataOrFile(const Json& obj, const char* dataKey, const char* fileKey,
                               std::string_view what, std::string_view owner, Resolve resolve) {
  // Inline data wins: when it is present the file is not opened. An empty text counts as not
  // given.
  if (auto data = textField(obj, dataKey); !data.empty()) {
    auto decoded = base64Decode(data);
    if (!decoded) {
      return fail(fmt::format("unable to decode {} for {}: illegal base64 data", what, owner),
                  ErrorKind::Invalid);
    }
    return decoded;
  }
  if (auto file = textField(obj, fileKey); !file.empty()) {
    auto path = resolve(file);
    auto content = readCredentialFile(path);
    if (!content) {
      return fail(fmt::format("unable to read {} {} for {} due to {}", what, path, owner,
                              content.error().message()),
                  ErrorKind::Invalid);
    }
    return content;
  }
  // Neither field given is no error; callers test the result for emptiness.
  return std::string();
}

// A server of host:6443/k8s/ under https gives port 6443 and prefix "/k8s", so a request path
// starting with '/' can be appended directly.
struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  bool ipv6 = false;
  int port = 0;
  std::string prefix;  // path after the authority, without trailing '/'
};

Result<UrlParts> splitUrl(const std::string& url) {
  UrlParts u;
  auto sep = url.find("://");
  if (sep == std::string::npos)
    return fail(fmt::format("invalid server URL {}", text::quote(url)), ErrorKind::Invalid);
  // Lower case here lets later code compare the scheme with "https" directly.
  u.scheme = text::toLower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) u.prefix = rest.substr(slash);
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  // User information before the host is dropped. The last '@' is the divider, so an '@' inside
  // that part does no harm.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string portText;
  if (!authority.empty() && authority.front() == '[') {
    // The closing bracket is looked for first because an IPv6 address holds colons of its own,
    // which must not be taken for the port separator.
    auto close = authority.find(']');
    if (close == std::string::npos)
      return fail(fmt::format("invalid server URL {}", text::quote(url)), ErrorKind::Invalid);
    u.host = authority.substr(1, close - 1);
    u.ipv6 = true;
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      portText = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty())
    return fail(fmt::format("invalid server URL {}", text::quote(url)), ErrorKind::Invalid);
  // Every scheme but https gets 80 here; init refuses those that are neither http nor https.
  u.port = u.scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    // stoi throws both for text that does not start with a number and for one too large for int;
    // either becomes an error result.
    try {
      u.port = std::stoi(portText);
    } catch (...) {
      return fail(fmt::format("invalid server URL {}", text::quote(url)), ErrorKind::Invalid);
    }
  }
  return u;
}

// Puts the brackets back that splitUrl took off, since a ":port" follows the host.
std::string hostForUrl(const UrlParts& u) {
  return u.ipv6 ? "[" + u.host + "]" : u.host;
}

// curl treats a return value other than the number of bytes offered as a write error and aborts
// the transfer.
size_t writeBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The received part of a streamed body that its reader has not taken yet. Once it would pass
// kStreamBufferBytes the transfer is paused (curl keeps the piece it offered and stops reading
// the socket) until the reader has taken what is there, so a reader slower than the network
// never makes the process hold more than that of the body.

struct StreamBuffer {
  std::string text;
  // Set by writeStreamed when it refuses a piece; cleared by whoever resumes the transfer, before
  // the resuming call.
  bool paused = false;
};

size_t writeStreamed(char* data, size_t size, size_t n, void* user) {
  auto* buf = static_cast<StreamBuffer*>(user);
  // An empty buffer accepts a piece of any size, otherwise a piece above the limit would pause the
  // transfer for good. With a limit of 100, 90 bytes held and 20 offered make 110, so the transfer
  // pauses; with nothing held, 120 would be taken.
  if (!buf->text.empty() && buf->text.size() + size * n > kStreamBufferBytes) {
    buf->paused = true;
    // Tells curl that none of this piece was consumed; it offers the same bytes again after the
    // transfer is resumed.
    return CURL_WRITEFUNC_PAUSE;
  }
  buf->text.append(data, size * n);
  return size * n;
}

// Owns the easy handles and the share handle of one transport.
class CurlTransport final : public Transport {
 public:
  // The limiter reads cfg_, not the moved-from parameter, which works because cfg_ is declared
  // before limiter_.
  explicit CurlTransport(RestConfig cfg) : cfg_(std::move(cfg)), limiter_(cfg_.qps, cfg_.burst) {}

  // The easy handles go first: curl refuses to free a share that handles still use. Only idle
  // handles are known here, so no request may be running when the transport is destroyed.
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  // The share keeps `this` as its callback argument, so the object has to stay at one address.
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<void> init() {
    // Must come before the other curl calls of the transport.
    BREVIK_CHECK(loadCurl());
    auto u = BREVIK_TRY(splitUrl(cfg_.host));
    if (u.scheme != "https" && u.scheme != "http") {
      return fail(fmt::format("invalid server URL {}: scheme must be https or http",
                              text::quote(cfg_.host)),
                  ErrorKind::Invalid);
    }
    std::string authority = fmt::format("{}:{}", hostForUrl(u), u.port);
    if (!cfg_.tlsServerName.empty() && u.scheme == "https") {
      // Verify (and send SNI for) the configured name while connecting to the real address.
      baseUrl_ = fmt::format("{}://{}:{}{}", u.scheme, cfg_.tlsServerName, u.port, u.prefix);
      // The form is HOST:PORT:CONNECT-HOST:CONNECT-PORT. With server node-a, port 6443 and
      // configured name api, it reads "api:6443:node-a:6443".
      connectTo_ = fmt::format("{}:{}:{}:{}", cfg_.tlsServerName, u.port, hostForUrl(u), u.port);
      // The URL now carries the TLS name, so the Host header is set by hand to the real server.
      hostHeader_ = "Host: " + authority;
      // curl keeps a pointer to this list and does not copy it, so it is a member that lives as
      // long as the handles.
      connectList_.reset(curl_slist_append(nullptr, connectTo_.c_str()));
    } else {
      baseUrl_ = fmt::format("{}://{}{}", u.scheme, authority, u.prefix);
    }
    // The share lets one pooled handle reuse the connections, DNS answers and TLS sessions of
    // another. It also lets a connection outlive the multi handle that performStreaming creates
    // for a single transfer.
    share_ = curl_share_init();
    if (share_ == nullptr) return fail("curl_share_init failed", ErrorKind::Internal);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lockCb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockCb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return {};
  }

  std::string host() const override { return cfg_.host; }

  // Without a consumer the body is collected whole into the response.
  Result<Response> roundTrip(const Request& request) override { return send(request, nullptr); }

  Result<Response> stream(const Request& request, const BodyConsumer& consume) override {
    return send(request, &consume);
  }

 private:
  // A consumer only ever sees a 2xx answer, so the answers retried below never reached it.
  Result<Response> send(const Request& request, const BodyConsumer* consume) {
    std::chrono::seconds retryAfter{0};
    auto resp = once(request, retryAfter, consume);
    // A second 401 is not retried and goes to the caller as it is. Without an exec plug-in there
    // is no newer credential to ask for, so the first one does.
    if (resp && resp->status == 401 && cfg_.exec) {
      // The cached credential may have been revoked: ask the plug-in again, once.
      cfg_.exec->invalidate();
      resp = once(request, retryAfter, consume);
    }
    // A server that is busy (429) or briefly unavailable (503) says when to come back. 429 was
    // not processed, so any request is sent again; after 503 only those that may be repeated.
    for (int retry = 1; resp && retry <= kMaxRetries && shouldRetry(request, resp->status);
         ++retry) {
      // No Retry-After (0) waits 1 second, 3 waits 3, and 60 is cut to 10.
      const auto wait = std::clamp(retryAfter, std::chrono::seconds(1), kMaxRetryWait);
      // No retry once the operation's deadline would pass while waiting for it.
      if (auto left = deadline::remaining(); left && *left <= wait) break;
      logAt(4, fmt::format("Got a Retry-After {}s response for attempt {} to {}{}", wait.count(),
                           retry, baseUrl_, request.path));
      std::this_thread::sleep_for(wait);
      // Goes through the whole attempt again, so the credential, the rate limit and the deadline
      // are looked at afresh.
      resp = once(request, retryAfter, consume);
    }
    // After the last retry this may still be a 429 or 503 answer; it is a response with that
    // status, not an error.
    return resp;
  }

  // Shared and exclusive access are treated alike: both take the mutex for themselves. unlockCb
  // must compute the same index from `data`, or it would release a mutex that is not held.
  static void lockCb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[size_t(data) % kLocks].lock();
  }
  static void unlockCb(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[size_t(data) % kLocks].unlock();
  }

  // An easy handle with everything that does not change between requests.
  CURL* acquire() {
    {
      // The lock covers only the pool; a new handle is made outside it. The handle released last
      // is taken first, with the options of its earlier use still set, which is why once sets the
      // per-request ones again.
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    // Keeps curl from using signals for its timeouts, which does not go well with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, cfg_.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip when the server offers it
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    // A redirect is not followed; its 3xx status reaches the caller.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    auto ms = [](Duration d) {
      return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    if (cfg_.connectTimeout.count() > 0) {
      // Zero would select curl's built-in connect timeout, so a positive value below one
      // millisecond is raised to 1.
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms(cfg_.connectTimeout)));
    }
    if (cfg_.stallTimeout.count() > 0) {
      // A server that sends nothing for this long (no answer, or a transfer that stopped) is
      // given up on, so that no request hangs for ever.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // Whole seconds only, and 0 would switch the check off: 500 ms is cut to 0 and raised to 1
      // second.
      curl_easy_setopt(
          h, CURLOPT_LOW_SPEED_TIME,
          std::max(
              1L,
              long(std::chrono::duration_cast<std::chrono::seconds>(cfg_.stallTimeout).count())));
    }
    // Turns off both the check of the certificate chain and that of the host name. With neither
    // this flag nor CA data, curl's default trust store applies.
    if (cfg_.insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!cfg_.caData.empty()) {
      // CURL_BLOB_COPY makes curl take its own copy, so the blob struct may live on the stack.
      curl_blob blob{const_cast<char*>(cfg_.caData.data()), cfg_.caData.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!cfg_.certData.empty()) setClientCert(h, cfg_.certData, cfg_.keyData);
    if (!cfg_.username.empty() || !cfg_.password.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, cfg_.username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, cfg_.password.c_str());
    }
    // Without a configured proxy curl follows its own rules, which include environment variables
    // such as https_proxy.
    if (!cfg_.proxyUrl.empty()) curl_easy_setopt(h, CURLOPT_PROXY, cfg_.proxyUrl.c_str());
    if (connectList_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectList_.get());
    return h;
  }

  static void setClientCert(CURL* h, const std::string& cert, const std::string& key) {
    // Both blobs are copied because the handle stays in the pool after the caller's strings may be
    // gone.
    curl_blob c{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_COPY};
    curl_blob k{const_cast<char*>(key.data()), key.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &c);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &k);
  }

  void release(CURL* h) {
    std::lock_guard lock(poolMu_);
    // Handles are made only when none is idle, so the pool grows to the largest number of requests
    // that ran at once and is emptied by the destructor.
    idle_.push_back(h);
  }

  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

  // Counts the repeats, not the first attempt, and leaves out the extra one after a 401.
  static constexpr int kMaxRetries = 5;
  static constexpr std::chrono::seconds kMaxRetryWait{10};

  static bool shouldRetry(const Request& request, long status) {
    if (status == 429) return true;
    if (status != 503) return false;
    // POST and PATCH are left out: a 503 does not prove that the request had no effect, and
    // repeating these could apply it twice.
    const std::string& m = request.method;
    return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE";
  }

  // One attempt: credential, rate limit, deadline, handle, transfer. An HTTP error status is still
  // a Response; a failed Result means that no complete answer came or that the consumer refused
  // it. `retryAfter` is written only when there is a Response.
  Result<Response> once(const Request& request, std::chrono::seconds& retryAfter,
                        const BodyConsumer* consume) {
    std::string bearer = cfg_.bearerToken;
    ExecCredential execCred;
    if (cfg_.exec) {
      auto cred = cfg_.exec->credential();
      if (!cred) return fail(cred.error());
      execCred = std::move(*cred);
      // A token from the plug-in replaces the configured one; a plug-in that yields only a
      // certificate leaves the configured token in use.
      if (!execCred.token.empty()) bearer = execCred.token;
    }
    // Waits before the deadline is read, so the time spent here counts against it.
    limiter_.acquire();
    // The request ends with the configured timeout or the operation's deadline, the earlier.
    Duration limit = cfg_.timeout;
    if (auto left = deadline::remaining()) {
      if (left->count() <= 0) {
        // Reported with curl's timeout code, so it looks the same to callers as a transfer that
        // ran out of time.
        return fail(transportError(CURLE_OPERATION_TIMEDOUT, "context deadline exceeded",
                                   request.method, baseUrl_ + request.path));
      }
      // A timeout of 0 means none was configured, so the deadline applies alone. With a 30 s
      // timeout and 12 s left the limit is 12 s.
      if (limit.count() <= 0 || *left < limit) limit = *left;
    }
    CURL* h = acquire();
    if (h == nullptr) return fail("curl_easy_init failed", ErrorKind::Internal);
    // Gives the handle back on every way out. It is declared before the headers, the body and the
    // error buffer and so runs after they are gone; the handle must have let go of the pointers to
    // them by then.
    struct Returner {
      CurlTransport* t;
      CURL* h;
      ~Returner() { t->release(h); }
    } returner{this, h};

    std::string url = baseUrl_ + request.path;
    Slist headers;
    auto add = [&](const std::string& line) {
      // curl_slist_append returns the head of the list, so ownership is released for the call and
      // taken back after it. The first call starts from null and creates the list.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    if (!request.accept.empty()) add("Accept: " + request.accept);
    if (!request.contentType.empty()) add("Content-Type: " + request.contentType);
    if (!hostHeader_.empty()) add(hostHeader_);
    if (!bearer.empty()) add("Authorization: Bearer " + bearer);
    for (const std::string& line : request.headers) add(line);
    // A header name with nothing after the colon removes curl's own header. Otherwise curl may ask
    // for "100 Continue" before a larger body and wait for the reply.
    add("Expect:");
    if (!execCred.clientCertificateData.empty()) {
      setClientCert(h, execCred.clientCertificateData, execCred.clientKeyData);
    }

    std::string body;
    // Zeroed because curl may fail without writing a text; an empty buffer then means there is no
    // detail.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // For curl 0 means no limit, so a remaining time below one millisecond is raised to 1 and does
    // not turn into an endless request.
    curl_easy_setopt(
        h, CURLOPT_TIMEOUT_MS,
        limit.count() > 0
            ? std::max(1L,
                       long(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()))
            : 0L);
    // The handle remembers the method of its last request. Without these resets a GET after a
    // DELETE would still be sent as DELETE.
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    if (request.method == "GET") {
      // defaults above
    } else if (request.method == "DELETE" && request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      // POST mode is what makes curl send the body; for the other methods the verb is then
      // replaced, as for PUT or PATCH.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets the body hold zero bytes. curl does not copy the body, so `request`
      // has to outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (request.method != "POST")
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    auto start = std::chrono::steady_clock::now();
    long status = 0;
    Result<void> consumed;
    CURLcode rc = consume == nullptr
                      ? curl_easy_perform(h)
                      : performStreaming(h, body, *consume, status, consumed, request.method, url);
    // The handle goes back to the pool: drop per-request pointers it must not keep.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // No usable answer arrived, so there is no status to report and send does not retry.
    if (rc != CURLE_OK) {
      logAt(6, fmt::format("{} {}  in {} milliseconds", request.method, url, elapsed.count()));
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string();
      return fail(transportError(int(rc), detail, request.method, url));
    }
    // performStreaming reports CURLE_OK when the consumer failed, so that the consumer's own error
    // gets here and is not hidden behind a transport error.
    if (!consumed) {
      logAt(6, fmt::format("{} {} {} in {} milliseconds", request.method, url, status,
                           elapsed.count()));
      return fail(std::move(consumed).error());
    }
    Response resp;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_off_t after = 0;
    curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &after);
    // Seconds, and 0 when the header was absent; send raises that to its minimum wait.
    retryAfter = std::chrono::seconds(std::max<curl_off_t>(after, 0));
    // The text belongs to the handle, so it is copied before the handle is used again; null means
    // the answer had no Content-Type.
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct != nullptr) resp.contentType = ct;
    // Empty for a streamed 2xx answer, whose bytes went to the consumer.
    resp.body = std::move(body);
    logAt(6, fmt::format("{} {} {} in {} milliseconds", request.method, url, resp.status,
                         elapsed.count()));
    return resp;
  }

  // One transfer through a multi handle of its own, driven from the reading side: the body of a
  // 2xx answer is handed to `consume` piece by piece as it arrives; any other answer is read
  // whole into `whole`. The result is the transfer's code; the consumer's in `consumed`.
  static CURLcode performStreaming(CURL* h, std::string& whole, const BodyConsumer& consume,
                                   long& status, Result<void>& consumed, const std::string& method,
                                   const std::string& url) {
    // Declared before the multi handle, which may still deliver to it while it is taken down.
    StreamBuffer buffer;
    std::string& body = buffer.text;
    // The easy handle must be detached before the multi handle is freed, and only if it was added.
    struct Multi {
      CURLM* m = curl_multi_init();
      CURL* h;
      bool added = false;
      ~Multi() {
        if (m == nullptr) return;
        if (added) curl_multi_remove_handle(m, h);
        curl_multi_cleanup(m);
      }
    } multi{.h = h};
    // The handle goes back to its pool writing into `whole` and not paused.
    struct Restore {
      // Declared after `multi`, so it runs first, while the handle is still attached.
      CURL* h;
      StreamBuffer& buffer;
      std::string& whole;
      ~Restore() {
        if (buffer.paused) {
          buffer.paused = false;
          // Resuming may deliver the held piece at once to writeStreamed, which is still
          // installed. The emptied buffer accepts it whatever its size, so the transfer does not
          // pause again.
          buffer.text.clear();
          curl_easy_pause(h, CURLPAUSE_CONT);
        }
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &whole);
      }
    } restore{h, buffer, whole};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeStreamed);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &buffer);
    if (multi.m == nullptr || curl_multi_add_handle(multi.m, h) != CURLM_OK) {
      // Both guards run on this return too, so the handle gets its normal writer back.
      return CURLE_FAILED_INIT;
    }
    multi.added = true;
    bool done = false;
    CURLcode result = CURLE_OK;
    // Runs the transfer until `body` holds something or the transfer has ended.
    auto fill = [&]() {
      // Resumes only once the buffer is empty. `paused` is cleared before the call because the
      // callback may set it again from within.
      if (buffer.paused && body.empty()) {
        // The reader has taken everything: the transfer goes on (curl may hand over the piece it
        // kept at once, from within this call).
        buffer.paused = false;
        if (curl_easy_pause(h, CURLPAUSE_CONT) != CURLE_OK) {
          done = true;
          result = CURLE_RECV_ERROR;
          return;
        }
      }
      // Does nothing when data is waiting or the transfer is over, so callers may call it freely.
      // On return with an empty body the transfer has ended.
      while (!done && body.empty()) {
        int running = 0;
        if (curl_multi_perform(multi.m, &running) != CURLM_OK) {
          done = true;
          result = CURLE_FAILED_INIT;
          break;
        }
        int left = 0;
        // The messages are drained here because curl reports the transfer's own result code only
        // through them; curl_multi_perform returns just the state of the multi handle.
        while (CURLMsg* msg = curl_multi_info_read(multi.m, &left)) {
          if (msg->msg == CURLMSG_DONE) {
            done = true;
            result = msg->data.result;
          }
        }
        // Sleeps until a socket is ready, at most one second, so the loop does not spin.
        if (!done && body.empty()) curl_multi_poll(multi.m, nullptr, 0, 1000, nullptr);
      }
    };
    // Runs up to the first body bytes or the end of the transfer, by which time the final status
    // is known.
    fill();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A failure seen this early is returned before the consumer is called.
    if (result != CURLE_OK) return result;
    if (status < 200 || status > 299) {
      // fill returns with an empty body only when the transfer is over, which ends this loop. A
      // failure halfway is left in `result`.
      while (!body.empty()) {
        whole += body;
        body.clear();
        fill();
      }
      return result;
    }
    // Pulls the transfer from the consumer's side: the network is read only when next finds
    // nothing pending, on the thread of the caller. An empty view marks the end.
    class Source final : public BodySource {
     public:
      Source(std::string& pending, decltype(fill)& pump, bool& finished, CURLcode& code,
             const std::string& m, const std::string& u)
          : pending_(pending), pump_(pump), done_(finished), code_(code), method_(m), url_(u) {}
      Result<std::string_view> next() override {
        out_.clear();
        if (pending_.empty()) pump_();
        // Bytes that arrived before a failure are handed out first; the error comes with the
        // following call.
        if (pending_.empty() && done_ && code_ != CURLE_OK) {
          return fail(transportError(int(code_), curl_easy_strerror(code_), method_, url_));
        }
        // The swap empties the shared buffer, which lets fill resume a paused transfer, and gives
        // it the old memory back for reuse. The returned view is valid until the next call.
        std::swap(out_, pending_);
        return std::string_view(out_);
      }

     private:
      std::string& pending_;
      decltype(fill)& pump_;
      bool& done_;
      CURLcode& code_;
      const std::string& method_;
      const std::string& url_;
      std::string out_;
    } source(body, fill, done, result, method, url);
    consumed = consume(source);
    // After a consumer error the rest is not read; the unfinished transfer is dropped with the
    // multi handle.
    if (consumed) {
      // What the reader left (nothing, from a reader that reads to the end) is read and dropped,
      // so that the connection can serve the next request.
      while (!done) {
        // Cleared before each fill, which returns at once while the body holds something.
        body.clear();
        fill();
      }
    }
    body.clear();
    // A consumer that returns success does not hide a failed transfer, as the curl code is still
    // returned.
    return consumed ? result : CURLE_OK;
  }

  static constexpr size_t kLocks = 8;
  RestConfig cfg_;
  RateLimiter limiter_;
  std::string baseUrl_;
  std::string connectTo_;
  std::string hostHeader_;
  Slist connectList_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  // Guards idle_ and nothing else.
  std::mutex poolMu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::string RestConfig::redacted() const {
  // An empty secret stays empty, so the text still shows whether one was configured.
  auto secret = [](const std::string& s) {
    return s.empty() ? std::string() : std::string(kRedacted);
  };
  return fmt::format(
      "host={} insecure={} tlsServerName={} proxy={} caData={} certData={} keyData={} "
      "bearerToken={} username={} password={} exec={} qps={} burst={}",
      host, insecure, tlsServerName, proxyUrl, caData.empty() ? "" : "<present>",
      certData.empty() ? "" : "<present>", secret(keyData), secret(bearerToken), username,
      secret(password), exec ? "<plugin>" : "", qps, burst);
}

// Resolves context, then cluster, then user, and reads the files they name now, so the result
// holds contents and not paths. An empty `context` selects the current one.
Result<RestConfig> restConfigFromKubeconfig(const Kubeconfig& config, std::string_view context) {
  std::string name = context.empty() ? config.currentContext() : std::string(context);
  if (name.empty()) {
    return fail("invalid configuration: no configuration has been provided", ErrorKind::Invalid);
  }
  auto ctx = config.context(name);
  if (!ctx) {
    return fail(fmt::format("context was not found for specified context: {}", name),
                ErrorKind::NotFound);
  }
  const Json* cluster = config.cluster(ctx->cluster);
  if (cluster == nullptr) {
    return fail(fmt::format("cluster {} referenced by context {} was not found",
                            text::quote(ctx->cluster), text::quote(name)),
                ErrorKind::NotFound);
  }
  RestConfig rc;
  rc.host = textField(*cluster, "server");
  if (rc.host.empty()) {
    return fail(fmt::format("invalid configuration: no server found for cluster {}",
                            text::quote(ctx->cluster)),
                ErrorKind::Invalid);
  }
  // A server given without a scheme is taken as https.
  if (rc.host.find("://") == std::string::npos) rc.host = "https://" + rc.host;
  rc.insecure = boolField(*cluster, "insecure-skip-tls-verify");
  rc.tlsServerName = textField(*cluster, "tls-server-name");
  rc.proxyUrl = textField(*cluster, "proxy-url");
  auto resolveCluster = [&](const std::string& p) {
    return config.resolveClusterPath(ctx->cluster, p);
  };
  rc.caData = BREVIK_TRY(dataOrFile(*cluster, "certificate-authority-data", "certificate-authority",
                                    "certificate-authority", ctx->cluster, resolveCluster));
  if (rc.insecure && !rc.caData.empty()) {
    return fail("specifying a root certificates file with the insecure flag is not allowed",
                ErrorKind::Invalid);
  }
  // Without a user entry the credential fields stay empty and requests carry none.
  const Json* user = ctx->user.empty() ? nullptr : config.user(ctx->user);
  if (user != nullptr) {
    auto resolveUser = [&](const std::string& p) { return config.resolveUserPath(ctx->user, p); };
    rc.certData = BREVIK_TRY(dataOrFile(*user, "client-certificate-data", "client-certificate",
                                        "client-certificate", ctx->user, resolveUser));
    rc.keyData = BREVIK_TRY(
        dataOrFile(*user, "client-key-data", "client-key", "client-key", ctx->user, resolveUser));
    // A certificate is of no use without its key, nor a key without its certificate, so half a
    // pair is refused here and not at the first handshake.
    if (rc.certData.empty() != rc.keyData.empty()) {
      return fail(fmt::format("client-cert-data and client-key-data must both be specified for {} "
                              "to use the clientCert authentication method",
                              ctx->user),
                  ErrorKind::Invalid);
    }
    rc.bearerToken = textField(*user, "token");
    // An inline token wins over the file. The file is read once, here, and trimmed because a
    // trailing newline would end up in the Authorization header.
    if (rc.bearerToken.empty()) {
      if (auto file = textField(*user, "tokenFile"); !file.empty()) {
        auto path = resolveUser(file);
        auto content = readCredentialFile(path);
        if (!content) {
          return fail(fmt::format("unable to read tokenFile {} for {}", path, ctx->user),
                      ErrorKind::Invalid);
        }
        rc.bearerToken = std::string(text::trimSpace(*content));
      }
    }
    rc.username = textField(*user, "username");
    rc.password = textField(*user, "password");
    if (auto it = user->find("exec"); it != user->end() && it->is_object()) {
      auto exec = ExecConfig::fromJson(*it);
      if (!exec) return fail(exec.error().wrap(fmt::format("user {}", text::quote(ctx->user))));
      // A command with a directory part sits beside the kubeconfig that names it, like the
      // certificate and token files; a bare name is still looked up on PATH when it runs.
      if (exec->command.find('/') != std::string::npos) exec->command = resolveUser(exec->command);
      // Built this late because it needs the finished host and TLS values. CA data is encoded
      // again even when it came from a file, so the plug-in gets the content and needs no path.
      if (exec->provideClusterInfo) {
        Json ci = Json::object();
        ci["server"] = rc.host;
        if (!rc.tlsServerName.empty()) ci["tls-server-name"] = rc.tlsServerName;
        if (rc.insecure) ci["insecure-skip-tls-verify"] = true;
        if (!rc.caData.empty()) ci["certificate-authority-data"] = base64Encode(rc.caData);
        if (!rc.proxyUrl.empty()) ci["proxy-url"] = rc.proxyUrl;
        if (auto ext = cluster->find("extensions"); ext != cluster->end() && ext->is_array()) {
          // Picks the extension meant for exec plug-ins by its name; one without an "extension"
          // value gives a null config.
          for (const auto& e : *ext) {
            if (textField(e, "name") == "client.authentication.k8s.io/exec")
              ci["config"] = e.value("extension", Json());
          }
        }
        exec->clusterInfo = std::move(ci);
      }
      // Held by shared_ptr, so copies of the config use the same provider and an invalidate
      // through one holds for the others.
      rc.exec = std::make_shared<ExecProvider>(std::move(*exec));
    }
    // Refused with an error, as going on would send requests without the credential the user entry
    // asks for.
    if (auto it = user->find("auth-provider"); it != user->end() && it->is_object()) {
      return fail(fmt::format("user {}: auth-provider plug-ins are not supported; use an exec "
                              "credential plug-in",
                              text::quote(ctx->user)),
                  ErrorKind::Invalid);
    }
  }
  return rc;
}

// Starts with a full bucket, and a burst below 1 counts as 1.
RateLimiter::RateLimiter(double qps, int burst)
    : qps_(qps),
      burst_(std::max(1, burst)),
      tokens_(std::max(1, burst)),
      last_(std::chrono::steady_clock::now()) {}

// Takes a token and returns how long the caller must wait for it. With qps 5 and burst 10, ten
// calls at the same instant wait nothing; the eleventh brings the balance to -1 and waits 0.2 s,
// the twelfth to -2 and waits 0.4 s. A qps of 0 or less means no limit.
Duration RateLimiter::reserve() {
  if (qps_ <= 0) return Duration{0};
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // Capped at the burst, so a long idle time does not save up more than that.
  tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
  tokens_ -= 1;  // taken now, paid back by waiting when negative
  if (tokens_ >= 0) return Duration{0};
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

void RateLimiter::acquire() {
  auto wait = reserve();
  // Sleeps after reserve has released its lock, so other threads can reserve meanwhile; the
  // negative balance already puts them behind this one.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

// Fallback for transports that cannot stream: the body is fetched whole and offered as a single
// piece. As with real streaming, the consumer sees only 2xx answers, and others come back with
// their body.
Result<Response> Transport::stream(const Request& request, const BodyConsumer& consume) {
  auto resp = BREVIK_TRY(roundTrip(request));
  if (resp.status < 200 || resp.status > 299) return resp;
  struct Whole final : BodySource {
    std::string text;
    bool given = false;
    Result<std::string_view> next() override {
      // The second call returns the empty view that marks the end; an empty body gives it on the
      // first.
      if (given) return std::string_view();
      given = true;
      return std::string_view(text);
    }
  } source;
  source.text = std::move(resp.body);
  // A moved-from string has no specified content, so it is cleared to make sure the returned
  // response has an empty body.
  resp.body.clear();
  BREVIK_CHECK(consume(source));
  return resp;
}

Result<std::shared_ptr<Transport>> newCurlTransport(const RestConfig& config) {
  // Created at its final address before init, which registers that address with curl. When init
  // fails the transport is destroyed and only the error is returned.
  auto t = std::make_shared<CurlTransport>(config);
  BREVIK_CHECK(t->init());
  return std::shared_ptr<Transport>(std::move(t));
}

}  // namespace brevik::kube
