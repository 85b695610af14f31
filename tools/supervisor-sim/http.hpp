// Plain request and response records between the HTTPS front end and the handlers (API server
// instances and extra routes), so handlers can be tested without a socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpRequest {
  std::string method;    // "GET", "POST", ...
  std::string path;      // decoded, relative to the handler's prefix ("/api/v1/namespaces")
  std::string fullPath;  // as received, prefix included
  std::string rawQuery;  // without "?"
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
  std::string user;  // authenticated user: certificate CN or the token's user; "" if anonymous

  // The first value of a query parameter, or "" when absent.
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  std::string header(std::string_view name) const;
};

// Receives the chunks of a streamed (chunked) response body.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends one chunk now; false when the client has gone.
  virtual bool write(std::string_view chunk) = 0;
  // False once the client has gone or the server is stopping.
  virtual bool open() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed with chunked encoding by calling this once; the response
  // ends when it returns.
  std::function<void(StreamSink&)> stream;
  // When not empty, the body is these pieces in order, sent without joining them first (large
  // lists); `owner` keeps the memory they point into alive until the response is written.
  std::vector<std::string_view> pieces;
  std::shared_ptr<const void> owner;

  // The body as one text (the pieces joined when there are pieces).
  std::string joinedBody() const;

  static HttpResponse json(int status, std::string body);
  static HttpResponse text(int status, std::string body);
};

// Percent-decoding of a path or query component ('+' is a space only in queries).
std::string urlDecode(std::string_view s, bool query);
// Parses "a=1&b=x%20y" into decoded pairs.
std::multimap<std::string, std::string> parseQuery(std::string_view raw);

}  // namespace sim
