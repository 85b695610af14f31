// Turning failed API calls into error values.
//
// The API server answers a failed request with a `Status` object; libcurl reports transport
// failures with a CURLcode. Both are mapped here, once, to the error kinds the rest of the plug-in
// asks about (`is(ErrorKind::NotFound)`, `isDeniedRequestError(e)`...).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brevik::kube {

// The error of an HTTP answer with a status outside 2xx. `body` is the response body: a
// Kubernetes `Status` when the server sent one, else anything. The text is the Status message
// (`clusters.cluster.x-k8s.io "c1" not found`) or, without one, the words a Kubernetes client
// uses for that code. Kinds: 404 NotFound, 409 AlreadyExists or Conflict (by reason), 422 Invalid,
// 400 BadRequest, 401 Unauthorized, 403 Forbidden, 408/429/5xx Unavailable, 504 Timeout; a
// message holding "denied the request" is also Denied.
Error statusError(long httpCode, std::string_view body);

// The error of a transport failure (curl code and its detail text), for `method` on `url`:
// `Get "https://h:6443/version": <detail>`. Connect, resolve and TLS failures are Unavailable,
// timeouts Timeout. The URL never carries credentials.
Error transportError(int curlCode, std::string_view detail, std::string_view method,
                     std::string_view url);

// True when the error was an admission webhook's refusal (its text, lowered, contains
// "denied the request"). Such errors are never retried.
bool isDeniedRequestError(const Error& error);

// Marks the errors that are a server's answer (a Status), as opposed to local failures.
inline constexpr Sentinel kServerAnswer{"the server's answer"};

// True when the error holds the server's "not found" answer (HTTP 404). A kubeconfig file or
// context that is missing is not: it is a setup failure, never an object that is already gone.
bool isNotFound(const Error& error);

}  // namespace brevik::kube
