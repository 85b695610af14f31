// The error kind of an HTTP status outside 2xx, for every client that speaks HTTP.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace brevik {

// Which statuses a server gives a meaning of its own.
enum class HttpDialect {
  // Any server: 400 BadRequest, 401 Unauthorized, 403 Forbidden, 404 NotFound, 409 Conflict,
  // 504 Timeout, 408/429/5xx Unavailable, anything else Internal.
  Plain,
  // A Kubernetes API server, as Plain and: 410 (the resource version is gone) NotFound, 422
  // Invalid, 409 AlreadyExists when the Status's reason is "AlreadyExists".
  Kubernetes,
};

// `reason` is the reason the server's answer gave (a Kubernetes Status's "reason"), if any.
ErrorKind httpStatusKind(long status, HttpDialect dialect, std::string_view reason = {});

}  // namespace brevik
