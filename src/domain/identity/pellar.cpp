/*
 * Fetches a finished kubeconfig from the server over HTTP and turns each outcome into text or an
 * error. NewClientFromContext combines two sources: the context's kubeconfig file supplies the
 * connection settings, the context's endpoint the address. The client then builds an escaped
 * request path, sends one GET and passes the response to decodeKubeconfigResponse. That function
 * unpacks a base64 field on success and otherwise composes a message from status and body. Two
 * statuses are marked with a sentinel so that a caller can tell a server lacking the API from
 * other failures.
 */
#include "identity/pellar.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "identity/kubeconfig.hpp"
#include "kube/base64.hpp"
#include "kube/kubeconfig.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace brevik::pellar {

namespace {

// The cluster name is appended directly, so the trailing slash has to stay.
constexpr std::string_view kKubeconfigAPIPrefix = "/selvom/v1alpha1/clusters/";

// Percent-encoding of everything outside the unreserved characters.
std::string escape(std::string_view s, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that isalnum gets a value it accepts and both nibbles index hex
  // within 0 to 15; the byte 0xC3 becomes "%C3". As a path segment "a b/c" gives "a%20b%2Fc", as a
  // query value "a+b%2Fc".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

// The views point at string literals and stay valid after the call. The empty default lets the
// error text show the bare number for a code not listed here.
std::string_view statusText(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string kubeconfigRequestPath(std::string_view clusterName,
                                  std::string_view supervisorNamespace,
                                  std::string_view clusterNamespace) {
  // Keys in sorted order: "full_name.supervisor_namespace" < "namespace".
  std::string query = "full_name.supervisor_namespace=" + escape(supervisorNamespace, true);
  // An empty cluster namespace leaves its key out, while an empty supervisor namespace still sends
  // its key with an empty value.
  if (!clusterNamespace.empty()) query += "&namespace=" + escape(clusterNamespace, true);
  // Cluster "wc1" in "ns1" without a cluster namespace gives
  // "/selvom/v1alpha1/clusters/wc1/kubeconfig?full_name.supervisor_namespace=ns1". A slash in the
  // name has to be escaped, or it would split the name into two path segments.
  return std::string(kKubeconfigAPIPrefix) + escape(clusterName, false) + "/kubeconfig?" + query;
}

Result<std::string> decodeKubeconfigResponse(const kube::Response& response) {
  if (response.status >= 200 && response.status <= 299) {
    // The parser's own message quotes the text it stopped at, which here may be part of a
    // kubeconfig with credentials: only the position is reported.
    Json parsed;
    // parse_error derives from nlohmann's general exception, so its handler must come first or the
    // byte position would be lost.
    try {
      parsed = Json::parse(response.body);
    } catch (const nlohmann::json::parse_error& e) {
      return fail(Error(fmt::format("invalid JSON at byte {}", e.byte), ErrorKind::Invalid)
                      .wrap("unable to parse PELLAR kubeconfig API response"));
    } catch (const nlohmann::json::exception&) {
      return fail(Error("invalid JSON", ErrorKind::Invalid)
                      .wrap("unable to parse PELLAR kubeconfig API response"));
    }
    auto body = &parsed;
    if (!body->is_object()) {
      return fail(Error("the answer is not a JSON object", ErrorKind::Invalid)
                      .wrap("unable to parse PELLAR kubeconfig API response"));
    }
    auto it = body->find("kubeconfig");
    std::string encoded = it != body->end() && it->is_string() ? it->get<std::string>() : "";
    auto decoded = kube::base64Decode(encoded);
    if (!decoded) {
      return fail(std::move(decoded).error().wrap(
          "unable to decode kubeconfig returned by PELLAR kubeconfig API"));
    }
    return decoded;
  }
  std::string message;
  // An error body need not be JSON. If it does not parse, is not an object, or has no usable
  // "message", message stays empty and the trimmed raw body stands in.
  if (auto body = json::parse(response.body); body && body->is_object()) {
    if (auto it = body->find("message"); it != body->end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  if (message.empty()) message = std::string(text::trimSpace(response.body));
  // Status 403 gives "403 Forbidden". Status 418 is not in statusText and gives "418 ", whose
  // trailing space the next step removes.
  std::string statusLine = fmt::format("{} {}", response.status, statusText(response.status));
  statusLine = std::string(text::trimRightSpace(statusLine));
  std::string textOut = fmt::format("server has returned {}: {}", statusLine, message);
  // The readable text remains the message while the sentinel travels as the cause, so callers can
  // test with is() and need not compare strings.
  if (response.status == 404 || response.status == 501) {
    return fail(Error::withCause(std::move(textOut), Error::of(kKubeconfigAPINotAvailable)));
  }
  return fail(std::move(textOut));
}

Result<std::string> Client::GetClusterKubeconfig(std::string_view clusterName,
                                                 std::string_view supervisorNamespace,
                                                 std::string_view clusterNamespace) {
  // An empty name would produce "clusters//kubeconfig", a path that names no cluster, so it is
  // refused before a request goes out.
  if (clusterName.empty()) {
    return fail(Error("cluster name is empty").wrap("unable to build kubeconfig request"));
  }
  kube::Request request;
  request.method = "GET";
  request.path = kubeconfigRequestPath(clusterName, supervisorNamespace, clusterNamespace);
  request.accept = "application/json";
  auto response = transport_->roundTrip(request);
  // This covers a round trip that yielded no response. A response with an error status passes on
  // to decodeKubeconfigResponse, which makes the error.
  if (!response) {
    return fail(std::move(response).error().wrap("unable to call PELLAR kubeconfig API"));
  }
  return decodeKubeconfigResponse(*response);
}

Result<Client> NewClientFromContext(const config::Context& ctx) {
  if (!ctx.clusterOpts || ctx.clusterOpts->path.empty()) {
    return fail("context has no kubeconfig configured; re-run `nimbra context create`",
                ErrorKind::Invalid);
  }
  const auto& opts = *ctx.clusterOpts;
  // Loading the file and deriving the connection settings share one lambda, so a failure of either
  // gets the same wrap.
  auto rest = [&]() -> Result<kube::RestConfig> {
    auto cfg = BREVIK_TRY(kube::loadKubeconfigFile(opts.path));
    return kube::restConfigFromKubeconfig(cfg, opts.context);
  }();
  if (!rest) {
    return fail(
        std::move(rest).error().wrap("unable to build rest config from PELLAR context kubeconfig"));
  }
  auto url = identity::parseUrl(opts.endpoint);
  if (!url) {
    return fail(Error::withCause(
        fmt::format("unable to parse PELLAR endpoint {}", text::quote(opts.endpoint)),
        url.error()));
  }
  if (url->scheme.empty() || url->host.empty()) {
    return fail(fmt::format("invalid PELLAR endpoint {}: missing scheme or host",
                            text::quote(opts.endpoint)),
                ErrorKind::Invalid);
  }
  // The request carries the kubeconfig's credentials: they never travel in clear text unless the
  // kubeconfig itself already sends them that way.
  if (text::toLower(url->scheme) != "https" && !text::toLower(rest->host).starts_with("http://")) {
    return fail(fmt::format("invalid PELLAR endpoint {}: credentials are only sent over https",
                            text::quote(opts.endpoint)),
                ErrorKind::Invalid);
  }
  // The order matters: the https check above compares the endpoint with the kubeconfig's original
  // host, which this line overwrites. Assigned earlier, an http endpoint would satisfy its own
  // check. Just scheme and host are taken over, so a path in the endpoint is not used.
  rest->host = url->scheme + "://" + url->host;
  rest->timeout = std::chrono::seconds(30);
  auto transport = kube::newCurlTransport(*rest);
  if (!transport) {
    return fail(
        std::move(transport).error().wrap("unable to build authenticated PELLAR HTTP client"));
  }
  return Client(std::move(*transport));
}

}  // namespace brevik::pellar
