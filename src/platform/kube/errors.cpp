#include "kube/errors.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "kube/objects.hpp"
#include "util/httpstatus.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace brevik::kube {
namespace {

// The words a Kubernetes client prints when the server sent no Status message.
std::string genericMessage(long code, std::string_view body) {
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "Unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 409:
      return "the server reported a conflict";
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 500:
      return "an error on the server has prevented the request from succeeding";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      break;
  }
  auto trimmed = text::trimSpace(body);
  if (!trimmed.empty() && trimmed.size() < 512) {
    return fmt::format("an error on the server ({}) has prevented the request from succeeding",
                       text::quote(trimmed));
  }
  return fmt::format(
      "an error on the server (unknown, status {}) has prevented the request from "
      "succeeding",
      code);
}

}  // namespace

bool isDeniedRequestError(const Error& error) {
  if (error.is(ErrorKind::Denied)) return true;
  return text::toLower(error.message()).find("denied the request") != std::string::npos;
}

Error statusError(long httpCode, std::string_view body) {
  std::string message;
  std::string reason;
  if (!body.empty() && body.front() == '{') {
    try {
      auto status = Json::parse(body.begin(), body.end());
      if (status.is_object() && textField(status, "kind") == "Status") {
        if (auto it = status.find("message"); it != status.end() && it->is_string()) {
          message = it->get<std::string>();
        }
        if (auto it = status.find("reason"); it != status.end() && it->is_string()) {
          reason = it->get<std::string>();
        }
      }
    } catch (const Json::exception&) {
      // not a Status: fall back to the generic text below
    }
  }
  if (message.empty()) message = genericMessage(httpCode, body);
  ErrorKind kind = httpStatusKind(httpCode, HttpDialect::Kubernetes, reason);
  // The kind rides on a leaf that marks the error as the server's own answer, so that a "not
  // found" from the API can be told from a local file or context that is missing.
  Error answer = Error::withCause(message, Error::of(kServerAnswer, kind));
  if (text::toLower(message).find("denied the request") != std::string::npos) {
    // Keep the HTTP kind reachable as the cause while the whole error reads as Denied.
    return std::move(answer).withKind(ErrorKind::Denied);
  }
  return answer;
}

bool isNotFound(const Error& error) {
  if (error.cause() == nullptr && error.members().empty()) {
    return error.is(kServerAnswer) && error.kind() == ErrorKind::NotFound;
  }
  if (error.cause() != nullptr && isNotFound(*error.cause())) return true;
  for (const Error& member : error.members()) {
    if (isNotFound(member)) return true;
  }
  return false;
}

Error transportError(int curlCode, std::string_view detail, std::string_view method,
                     std::string_view url) {
  ErrorKind kind = ErrorKind::Unavailable;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::Timeout;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      kind = ErrorKind::Canceled;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = ErrorKind::Invalid;
      break;
    default:
      break;
  }
  std::string what = detail.empty()
                         ? std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode)))
                         : std::string(detail);
  std::string verb = method.empty() ? "Get" : std::string(method);
  // Go's http client prints the method capitalised: Get, Post, Put, Patch, Delete.
  for (size_t i = 1; i < verb.size(); ++i) verb[i] = static_cast<char>(std::tolower(verb[i]));
  return Error(fmt::format("{} {}: {}", verb, text::quote(url), what), kind);
}

}  // namespace brevik::kube
